// Module-wide references that the runtime layer reads.  The module that
// links the layer sets them once while it initialises and keeps them until
// the process ends.
#pragma once

#include "runtime/python.h"

// The module, null before it exists, after a failed initialisation and once
// the interpreter freed it.  It holds no reference of its own: the
// interpreter owns the module.
extern PyObject *ModuleObject;
// The module's dictionary, its globals (an owned reference).
extern PyObject *ModuleDict;
// The interpreter's builtins module (borrowed from the module table).
extern PyObject *BuiltinsModule;
// The process-wide support module that holds the traceback setting
// (borrowed from the module table).
extern PyObject *RuntimeSupportModule;

extern PyObject *EmptyTuple;
extern PyObject *EmptyBytes;

// Interned "cline_in_traceback", the name of the traceback setting.
extern PyObject *ClineInTracebackName;

// Names under which the support module and the shared function type are
// registered in the interpreter's module table.  The second one carries the
// runtime layer's version: only modules built from the same layout share it.
#define RT_RUNTIME_SUPPORT_MODULE_NAME "_vemro_runtime"
#define RT_SHARED_TYPE_MODULE_NAME "_vemro_runtime_types_1"

// Creates EmptyTuple and EmptyBytes.
int Rt_BuildEmptyConstants();
