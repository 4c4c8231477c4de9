// Binding the arguments of main: the keyword matcher and the raisers of the
// binding errors, with the interpreter's rules and the module's messages.
#pragma once

#include "runtime/python.h"

// The parameters of main, in order, ended by null.
extern PyObject **const MainParameters[];
constexpr Py_ssize_t MainParameterCount = 3;

// Places every item of `kwargs` into `values`, where the parameters from
// index `npositional` on are still open.  0, or -1 with an error set.
int Rt_BindKeywords(PyObject *kwargs, PyObject **values, Py_ssize_t npositional);

// TypeError: main() takes exactly 3 positional arguments (<count> given).
void Rt_RaiseArgCountError(const char *function_name, Py_ssize_t count);

// TypeError: main() got multiple values for keyword argument '<keyword>'.
void Rt_RaiseDuplicateArgError(PyObject *keyword);
