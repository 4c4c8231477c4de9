// Code objects of compiled code: what Python's tools read about a compiled
// function or a traceback entry (arguments, names, file, first line), with
// a body that raises a TypeError should Python code run it.
#pragma once

#include "runtime/python.h"

// A new code object, or null with an exception set.  `varnames` is a tuple
// of str whose first `argcount` items name the arguments; `docstring` is a
// str or null (with a str, `flags` should carry RT_CO_HAS_DOCSTRING).
PyObject *Rt_DescriptiveCodeNew(int argcount, int flags, PyObject *varnames, PyObject *filename,
                                PyObject *name, int firstlineno, PyObject *docstring);

// The text of the TypeError that running one of them raises.
extern const char CodeNotRunnableText[];
