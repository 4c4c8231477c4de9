// Exceptions: the pending exception as one object, the name on a NameError.
// Part of the compat layer; included by runtime/compat.h only.
#pragma once

// Backport of PyErr_GetRaisedException (3.12): the pending exception,
// normalised, with its traceback attached; no error is left set.
#if PY_VERSION_HEX < 0x030C0000
static inline PyObject *PyErr_GetRaisedException(void) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Backport of PyErr_SetRaisedException (3.12): steals the exception.
static inline void PyErr_SetRaisedException(PyObject *exc) {
    if (exc == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

// From 3.10 the interpreter stores the missing name on the NameError of a
// failed lookup, and its traceback display offers the close names it finds
// from it.  Earlier NameErrors have no such attribute.
static inline void Rt_RaiseNameError(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
#if PY_VERSION_HEX >= 0x030A0000
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(exc, "name", name) < 0) {
        Py_DECREF(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
#endif
}

// The interpreter's check of what a C callee returned: a result with an
// exception set is released and becomes a SystemError caused by that
// exception, null without one a SystemError of its own; `result` as it
// stands otherwise.  3.10 says "exception" where 3.6 to 3.9 say "error".
#if PY_VERSION_HEX >= 0x030A0000
#define RT_RESULT_ERROR_WORD "exception"
#else
#define RT_RESULT_ERROR_WORD "error"
#endif
static inline PyObject *Rt_CheckCallResult(PyObject *callable, PyObject *result) {
    if (result == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an " RT_RESULT_ERROR_WORD, callable);
        }
        return nullptr;
    }
    if (PyErr_Occurred()) {
        Py_DECREF(result);
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_SystemError, "%R returned a result with an " RT_RESULT_ERROR_WORD " set", callable);
        PyObject *raised = PyErr_GetRaisedException();
        if (raised != nullptr && cause != nullptr) {
            Py_INCREF(cause);
            PyException_SetContext(raised, cause);
            PyException_SetCause(raised, cause);  // takes the reference kept
        } else {
            Py_XDECREF(cause);
        }
        PyErr_SetRaisedException(raised);
        return nullptr;
    }
    return result;
}
#undef RT_RESULT_ERROR_WORD
