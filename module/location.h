// Where the module was loaded from, told to Python code before the module
// body runs.
#pragma once

#include "runtime/python.h"

// Sets __file__ and __spec__ in the module's dictionary as the import system
// sets them once the entry point has returned, and SourceFileName to the
// path of the source file beside the library when it is there.  Never
// fails: what cannot be made is left to the import system.
void SetLocation(PyObject *module_dict);
