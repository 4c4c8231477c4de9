// Binding the arguments of main: the keyword matcher and the raisers of the
// binding errors, with the interpreter's rules and the module's messages.
#pragma once

#include "module/constants.h"
#include "runtime/python.h"

// The parameters of main, in order, ended by null.
extern PyObject **const MainParameters[];
constexpr Py_ssize_t MainParameterCount = 3;

// The binding of a call written with keywords: when the keys of `kwargs`
// are exactly the interned names of the parameters from index `npositional`
// on, stores a new reference to each value in `values` and returns true.
// Otherwise returns false and stores nothing.  Runs no Python code, so the
// borrowed items stay valid until they are taken at the end.  Inline: it
// is the whole binding of most keyword calls.
static inline bool BindInternedKeywords(PyObject *kwargs, PyObject **values,
                                           Py_ssize_t npositional) {
    const Py_ssize_t open = MainParameterCount - npositional;
    if (PyDict_GET_SIZE(kwargs) != open) return false;
    // The keys differ, so `open` keys that each name a different open
    // parameter fill them all.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyObject *found[MainParameterCount] = {nullptr, nullptr, nullptr};
    for (Py_ssize_t k = 0; k < open; ++k) {
        if (!PyDict_Next(kwargs, &pos, &key, &value)) return false;  // (the size was read)
        Py_ssize_t i = key == Names.degree ? 0 : key == Names.x ? 1 : key == Names.y ? 2 : -1;
        if (i < npositional) return false;
        found[i] = value;
    }
    switch (npositional) {
    case 0: values[0] = found[0]; Py_INCREF(found[0]); [[fallthrough]];
    case 1: values[1] = found[1]; Py_INCREF(found[1]); [[fallthrough]];
    case 2: values[2] = found[2]; Py_INCREF(found[2]); break;
    default: break;
    }
    return true;
}

// The value of the keyword `name` (an interned str) in `kwargs` as a new
// reference; null when there is none, with the error set when looking it up
// raised one.
PyObject *TakeKeyword(PyObject *kwargs, PyObject *name);

// Checks every key of `kwargs` against the parameters, where those before
// index `npositional` came by position: each key must be a str naming an
// open parameter, each parameter named once.  0, or -1 with the error of
// the first key that fails.
int CheckKeywords(PyObject *kwargs, Py_ssize_t npositional);

// TypeError: main() takes exactly 3 positional arguments (<count> given).
void RaiseArgCountError(const char *function_name, Py_ssize_t count);

// TypeError: main() got multiple values for keyword argument '<keyword>'.
void RaiseDuplicateArgError(PyObject *keyword);
