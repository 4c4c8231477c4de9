// Where the module was loaded from, told to Python code before the module
// body runs.
#pragma once

#include "runtime/python.h"

// Sets __file__ and __spec__ in the module's dictionary as the import system
// sets them once the entry point has returned, and registers the source file
// beside the library with linecache.  0, or -1 with an exception set.
int SetLocation(PyObject *module_dict);
