// Binding the arguments of main: the keyword matcher and the raisers of the
// binding errors, with the interpreter's rules and the module's messages.
#pragma once

#include "runtime/python.h"

// The parameters of main, in order, ended by null.
extern PyObject **const MainParameters[];
constexpr Py_ssize_t MainParameterCount = 3;

// The fast binding of a call written with keywords: when the keys of
// `kwargs` are exactly the interned names of the parameters from index
// `npositional` on, stores a new reference to each value in `values` and
// returns true.  Otherwise returns false and stores nothing.
bool Rt_BindInternedKeywords(PyObject *kwargs, PyObject **values, Py_ssize_t npositional);

// The value of the keyword `name` (an interned str) in `kwargs` as a new
// reference; null when there is none, with the error set when looking it up
// raised one.
PyObject *Rt_TakeKeyword(PyObject *kwargs, PyObject *name);

// Checks every key of `kwargs` against the parameters, where those before
// index `npositional` came by position: each key must be a str naming an
// open parameter, each parameter named once.  0, or -1 with the error of
// the first key that fails.
int Rt_CheckKeywords(PyObject *kwargs, Py_ssize_t npositional);

// TypeError: main() takes exactly 3 positional arguments (<count> given).
void Rt_RaiseArgCountError(const char *function_name, Py_ssize_t count);

// TypeError: main() got multiple values for keyword argument '<keyword>'.
void Rt_RaiseDuplicateArgError(PyObject *keyword);
