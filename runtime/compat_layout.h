// What the mirrors of the interpreter's private records (compat_frames.h,
// compat_objects.h) read from live objects, for the tests to compare with
// what the interpreter itself says about the same objects.  The mirrors are
// written from the interpreter's sources for one compiler's layout; a field
// that lands elsewhere on another architecture, compiler or interpreter
// build then fails a test instead of being misread in silence.  Where the
// interpreter's public headers hold the record itself, the mirror is checked
// at compile time instead (compat_dicts.h).
//
// Part of the compat layer; unlike its concept headers it is not included by
// compat.h, only by the test probe, since nothing else needs it.  Every
// report is a dict of addresses (ints, 0 for null) and counts: nothing read
// through a mirror is used as an object, so a misread shows as a wrong
// number, not as a crash.
#pragma once

#include "runtime/python.h"

namespace rt_layout {

inline bool put(PyObject *report, const char *key, PyObject *value) {
    if (value == nullptr) return false;
    const int status = PyDict_SetItemString(report, key, value);
    Py_DECREF(value);
    return status == 0;
}

inline bool put_address(PyObject *report, const char *key, const void *address) {
    return put(report, key, PyLong_FromVoidPtr(const_cast<void *>(address)));
}

inline bool put_size(PyObject *report, const char *key, Py_ssize_t size) {
    return put(report, key, PyLong_FromSsize_t(size));
}

}  // namespace rt_layout

// --- Frame records (3.11 and later) ------------------------------------------------
// For a frame object of a plain Python function: its record's address
// ("record"), and through the mirrors the record's code ("code"), function
// ("function"), globals, builtins and locals mapping ("locals", 0 for a
// function's frame), the frame object it names ("frame_obj"), the record of
// its caller ("previous", 0 once the function has returned) and its first
// `count` local slots ("slots", a tuple; the tag bits of 3.14's tagged
// references cleared).  None where no record is mirrored: up to 3.10, and
// in the public-only build.
static inline PyObject *Rt_FrameRecordReport(PyObject *frame, Py_ssize_t count) {
    if (!PyFrame_Check(frame)) {
        PyErr_SetString(PyExc_TypeError, "a frame object is wanted");
        return nullptr;
    }
#if RT_OPEN_FRAMES || !RT_PRIVATE_READS
    (void)count;
    Py_RETURN_NONE;
#else
    auto *code = reinterpret_cast<PyCodeObject *>(PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame)));
    const int nlocals = code->co_nlocals;
    Py_DECREF(code);
    if (count < 0 || count > nlocals) {
        PyErr_SetString(PyExc_ValueError, "count is more than the code's local variables");
        return nullptr;
    }
    PyObject *report = PyDict_New();
    if (report == nullptr) return nullptr;
    const auto *record = static_cast<const Rt_InterpreterFrameHead *>(
        reinterpret_cast<Rt_FrameObjectHead *>(frame)->f_frame);
#if PY_VERSION_HEX >= 0x030E0000
    const void *function = reinterpret_cast<const void *>(record->f_funcobj & ~Rt_FrameSlot{3});
#elif PY_VERSION_HEX >= 0x030C0000
    const void *function = record->f_funcobj;
#else
    const void *function = record->f_func;
#endif
    PyObject *slots = PyTuple_New(count);
    bool ok = slots != nullptr;
    for (Py_ssize_t i = 0; ok && i < count; ++i) {
#if PY_VERSION_HEX >= 0x030E0000
        const void *value = reinterpret_cast<const void *>(record->localsplus[i] & ~Rt_FrameSlot{3});
#else
        const void *value = record->localsplus[i];
#endif
        PyObject *address = PyLong_FromVoidPtr(const_cast<void *>(value));
        ok = address != nullptr;
        if (ok) PyTuple_SET_ITEM(slots, i, address);
    }
    if (!ok) {
        Py_XDECREF(slots);
        Py_DECREF(report);
        return nullptr;
    }
    // put() takes the value it is given, whether it succeeds or not.
    ok = rt_layout::put(report, "slots", slots) && rt_layout::put_address(report, "record", record) &&
         rt_layout::put_address(report, "code", Rt_FrameCode(record)) &&
         rt_layout::put_address(report, "function", function) &&
         rt_layout::put_address(report, "globals", record->f_globals) &&
         rt_layout::put_address(report, "builtins", record->f_builtins) &&
         rt_layout::put_address(report, "locals", record->f_locals) &&
         rt_layout::put_address(report, "frame_obj", record->frame_obj) &&
         rt_layout::put_address(report, "previous", record->previous);
    if (!ok) {
        Py_DECREF(report);
        return nullptr;
    }
    return report;
#endif
}

// --- Values kept inside the object (3.11 and later) --------------------------------------
// For an instance of a plain class, through the mirrors: its class's shared
// key table ("keys", its address), how many names it holds ("count"), the
// position of each of `names` (a tuple of exact str: names the instance has
// set, or that the table lacks) in it ("positions", -1 when absent), and
// the instance's values at those positions ("values", addresses; None when
// the values are not the instance's attributes any more).  None where no
// such record is mirrored: up to 3.10, and in the public-only build.
static inline PyObject *Rt_InstanceValuesReport(PyObject *object, PyObject *names) {
    if (!PyTuple_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "names must be a tuple of str");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) {
            PyErr_SetString(PyExc_TypeError, "names must be a tuple of str");
            return nullptr;
        }
    }
#if !RT_INSTANCE_VALUE_READS
    (void)object;
    Py_RETURN_NONE;
#else
    const void *keys = Rt_SharedKeys(Py_TYPE(object));
    if (keys == nullptr) {
        PyErr_SetString(PyExc_TypeError, "the object's class has no shared key table");
        return nullptr;
    }
    PyObject *const *values = Rt_InstanceValues(object);
    const Py_ssize_t size = PyTuple_GET_SIZE(names);
    PyObject *report = PyDict_New();
    PyObject *positions = PyTuple_New(size);
    PyObject *found = values != nullptr ? PyTuple_New(size) : (Py_INCREF(Py_None), Py_None);
    bool ok = report != nullptr && positions != nullptr && found != nullptr;
    for (Py_ssize_t i = 0; ok && i < size; ++i) {
        const Py_ssize_t position = Rt_SharedKeyIndex(keys, PyTuple_GET_ITEM(names, i));
        PyObject *number = PyLong_FromSsize_t(position);
        ok = number != nullptr;
        if (!ok) break;
        PyTuple_SET_ITEM(positions, i, number);
        if (values == nullptr) continue;
        PyObject *address = PyLong_FromVoidPtr(position < 0 ? nullptr : values[position]);
        ok = address != nullptr;
        if (ok) PyTuple_SET_ITEM(found, i, address);
    }
    if (!ok) {
        Py_XDECREF(positions);
        Py_XDECREF(found);
        Py_XDECREF(report);
        return nullptr;
    }
    // put() takes the value it is given, whether it succeeds or not.
    const bool put_positions = rt_layout::put(report, "positions", positions);
    const bool put_values = rt_layout::put(report, "values", found);
    if (!(put_positions && put_values && rt_layout::put_address(report, "keys", keys) &&
          rt_layout::put_size(report, "count", Rt_SharedKeyCount(keys)))) {
        Py_DECREF(report);
        return nullptr;
    }
    return report;
#endif
}
