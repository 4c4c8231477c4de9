// Import helpers of the module body.
#pragma once

#include "runtime/python.h"

// The module that the interpreter's import returns for `name`, imported with
// the module's own globals.  A null fromlist stands for an empty one.  Level
// -1 tries a relative import first when the module lives in a package, then
// an absolute one.  New reference, or null with the error set.
PyObject *Rt_ImportModule(PyObject *name, PyObject *fromlist, int level);

// The attribute `name` of `module`; an AttributeError becomes the ImportError
// "cannot import name <name>".
PyObject *Rt_ImportName(PyObject *module, PyObject *name);
