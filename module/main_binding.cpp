#include "module/main_binding.h"

#include "module/constants.h"
#include "runtime/ref.h"

#include <string.h>

PyObject **const MainParameters[] = {&Names.degree, &Names.x, &Names.y, nullptr};

static const char FunctionName[] = "main";

static PyObject *format_count_error(const char *function_name, Py_ssize_t count) {
    return PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                                function_name, "exactly", MainParameterCount, "s", count);
}

// The count error of main for the counts a wrong call reports most often,
// each text made on first use and kept: formatting it costs more than all
// the rest of a failed call.
static PyObject *CountErrorTexts[8];

void RaiseArgCountError(const char *function_name, Py_ssize_t count) {
    const Py_ssize_t kept = Py_ssize_t(sizeof CountErrorTexts / sizeof *CountErrorTexts);
    const bool cached = count >= 0 && count < kept &&
                        strcmp(function_name, FunctionName) == 0;
    // As PyErr_Format does: a pending error is dropped before the new one.
    PyErr_Clear();
    Ref text = Ref::borrow(cached ? CountErrorTexts[count] : nullptr);
    if (!text) {
        text = Ref::steal(format_count_error(function_name, count));
        if (!text) return;
        // The table keeps a reference of its own for the life of the process.
        if (cached) CountErrorTexts[count] = Ref::borrow(text.get()).release();
    }
    PyErr_SetObject(PyExc_TypeError, text.get());
}

void RaiseDuplicateArgError(PyObject *keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", FunctionName,
                 keyword);
}

// 1 when the two strs are equal, 0 when not, -1 when comparing raised.
// Identity first, then lengths, so that interned names never compare text.
static int same_text(PyObject *key, PyObject *name) {
    if (key == name) return 1;
    if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return 0;
    const int order = PyUnicode_Compare(key, name);
    if (order < 0 && PyErr_Occurred()) return -1;
    return order == 0;
}

// Index of the parameter in [first, end) whose name equals `key`, end when
// none does, -1 when comparing raised.
static Py_ssize_t find_by_text(PyObject *key, Py_ssize_t first, Py_ssize_t end) {
    for (Py_ssize_t i = first; i < end; ++i) {
        const int same = same_text(key, *MainParameters[i]);
        if (same < 0) return -1;
        if (same) return i;
    }
    return end;
}

PyObject *TakeKeyword(PyObject *kwargs, PyObject *name) {
    return Ref::borrow(Rt_DictGetStr(kwargs, name)).release();
}

int CheckKeywords(PyObject *kwargs, Py_ssize_t npositional) {
    // Runs no Python code: keys are compared as text, never by their own
    // __eq__, and the dictionary is only read.
    bool seen[MainParameterCount] = {false, false, false};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t i = npositional;
        while (i < MainParameterCount && key != *MainParameters[i]) ++i;
        if (i == MainParameterCount) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", FunctionName);
                return -1;
            }
            i = find_by_text(key, npositional, MainParameterCount);
            if (i < 0) return -1;
        }
        if (i < MainParameterCount) {
            // Two keys of one text: a str subclass with a hash of its own
            // can sit in the dictionary beside the name itself.
            if (seen[i]) {
                RaiseDuplicateArgError(key);
                return -1;
            }
            seen[i] = true;
            continue;
        }
        const Py_ssize_t filled = find_by_text(key, 0, npositional);
        if (filled < 0) return -1;
        if (filled < npositional) {
            RaiseDuplicateArgError(key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", FunctionName,
                         key);
        }
        return -1;
    }
    return 0;
}
