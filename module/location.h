// Where the module was loaded from, told to Python code before the module
// body runs.
#pragma once

#include "runtime/python.h"

// Sets __file__ and __spec__ in the module's dictionary as the import system
// sets them once the entry point has returned, then RegisterSource.  Never
// fails: what cannot be made is left to the import system.
void SetLocation(PyObject *module_dict);

// Registers the source file beside the library (by the dictionary's
// __file__) with linecache, if linecache is loaded.  Never fails.
void RegisterSource(PyObject *module_dict);
