// Attribute fetches, global and built-in lookups and subscription, as the
// interpreter does them for the same source, with shortcuts for exact ints,
// lists and tuples.  Arguments are borrowed; results are new references, or
// null (-1 for an int) with the error set.
#pragma once

#include "runtime/python.h"

PyObject *Rt_GetAttribute(PyObject *object, PyObject *name);
// `name` is an interned str whose hash is stored: the module's dictionary,
// then builtins.
PyObject *Rt_LookupModuleGlobal(PyObject *name);
PyObject *Rt_LookupBuiltin(PyObject *name);
PyObject *Rt_GetItem(PyObject *object, PyObject *key);
PyObject *Rt_GetItemBySequence(PyObject *object, PyObject *key);
Py_ssize_t Rt_IndexToSize(PyObject *object);
// `wraparound`: a negative index counts from the end.
PyObject *Rt_GetItemIndex(PyObject *object, Py_ssize_t index, int wraparound);
