#include "module/main_binding.h"

#include "module/constants.h"
#include "runtime/ref.h"

#include <string.h>

static const char FunctionName[] = "main";

static PyObject *format_count_error(const char *function_name, Py_ssize_t count) {
    return PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                                function_name, "exactly", Py_ssize_t(MainParameterCount), "s", count);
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
    Rt_Ref text = Rt_Ref::borrow(cached ? CountErrorTexts[count] : nullptr);
    if (!text) {
        text = Rt_Ref::steal(format_count_error(function_name, count));
        if (!text) return;
        // The table keeps a reference of its own for the life of the process.
        if (cached) CountErrorTexts[count] = Rt_Ref::borrow(text.get()).release();
    }
    PyErr_SetObject(PyExc_TypeError, text.get());
}

void RaiseDuplicateArgError(PyObject *keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", FunctionName,
                 keyword);
}

void RaiseKeywordNotStrError() {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", FunctionName);
}

void RaiseUnexpectedKeywordError(PyObject *keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", FunctionName, keyword);
}

// 1 when the two strs are equal, 0 when not, -1 when comparing raised.
// Identity first, then lengths, so that interned names never compare text;
// an exact str compares as text, which runs no Python code.
static int same_text(PyObject *key, PyObject *name) {
    if (key == name) return 1;
    if (!PyUnicode_CheckExact(key)) return PyObject_RichCompareBool(key, name, Py_EQ);
    if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return 0;
    const int order = PyUnicode_Compare(key, name);
    if (order < 0 && PyErr_Occurred()) return -1;
    return order == 0;
}

int FindParameterByText(PyObject *key, int first, int end) {
    for (int i = first; i < end; ++i) {
        const int same = same_text(key, MainVariableName(i));
        if (same < 0) return -1;
        if (same) return i;
    }
    return end;
}
