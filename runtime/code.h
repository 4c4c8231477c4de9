// Code objects of compiled code: what Python's tools read about a compiled
// function or a traceback entry (arguments, names, file, first line, the
// line of the entry), with a body that raises a TypeError should Python
// code run it.  They hold nothing that marshal cannot write.
#pragma once

#include "runtime/python.h"

// A new code object, or null with an exception set.  `varnames` is a tuple
// of str whose first `argcount` items name the arguments; `docstring` is a
// str or null (with a str, `flags` should carry RT_CO_HAS_DOCSTRING).  Its
// instructions are all on `line`, which is `firstlineno` for a function's
// own code object and the line of the failing statement for an entry's.
PyObject *Rt_DescriptiveCodeNew(int argcount, int flags, PyObject *varnames, PyObject *filename,
                                PyObject *name, int firstlineno, int line, PyObject *docstring);

// The text of the TypeError that running one of them raises.
extern const char CodeNotRunnableText[];
