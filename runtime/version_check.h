// The check that the running interpreter is the one the module was built for.
#pragma once

#include "runtime/python.h"

// Warns when the interpreter running us is not the major.minor version that
// the module was compiled for.  `runtime_version` is the interpreter's
// version text (Py_GetVersion() in production).  0 when the versions agree
// or the warning was only issued; -1 when issuing it raised.
int Rt_CheckInterpreterVersion(const char *module_name, const char *runtime_version);
