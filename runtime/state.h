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
// The interpreter's builtins, the dictionary of its builtins module, as the
// frame that imports the module has them (the interpreter's own, whatever
// the module table's "builtins" holds), by a reference of our own.
extern PyObject *BuiltinsDict;
// The process-wide support module that holds the traceback setting, as the
// module table had it when the module initialised; by a reference of our
// own, so that a module table restored or emptied by Python code leaves it
// in place.
extern PyObject *RuntimeSupportModule;

extern PyObject *EmptyTuple;
extern PyObject *EmptyBytes;

// Interned "cline_in_traceback", the name of the traceback setting.
extern PyObject *ClineInTracebackName;
// Interned "__builtins__", "__getattr__", "__name__" and "__spec__": the
// names under which globals and modules hold what the lookups ask for.
extern PyObject *BuiltinsName;
extern PyObject *ModuleGetattrName;
extern PyObject *ModuleNameName;
extern PyObject *ModuleSpecName;

// Names under which the support module and the shared function type are
// registered in the interpreter's module table.  The second one carries the
// runtime layer's version: only modules built from the same layout share it.
#define RT_RUNTIME_SUPPORT_MODULE_NAME "_vemro_runtime"
#define RT_SHARED_TYPE_MODULE_NAME "_vemro_runtime_types_2"

// Creates EmptyTuple and EmptyBytes.
int Rt_BuildEmptyConstants();
// Takes BuiltinsDict from the running frame and RuntimeSupportModule from
// the module table (making the support module when it has none).  0, or -1 with the error
// set.
int Rt_TakeSupportModules();
