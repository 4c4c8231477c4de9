// The probe's functions that report what the compat layer's mirrors of the
// interpreter's private records read (runtime/compat_layout.h), for
// tests/test_layout.py to compare with what the interpreter says.
#include "runtime/compat_layout.h"

// Added to the module by the probe's init function (probe.cpp).
extern PyMethodDef ProbeLayoutMethods[];

static PyObject *probe_frame_record(PyObject *, PyObject *args) {
    PyObject *frame;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "On", &frame, &count)) return nullptr;
    return Rt_FrameRecordReport(frame, count);
}

static PyObject *probe_instance_values(PyObject *, PyObject *args) {
    PyObject *object, *names;
    if (!PyArg_ParseTuple(args, "OO!", &object, &PyTuple_Type, &names)) return nullptr;
    return Rt_InstanceValuesReport(object, names);
}

PyMethodDef ProbeLayoutMethods[] = {
    {"frame_record", probe_frame_record, METH_VARARGS, nullptr},
    {"instance_values", probe_instance_values, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
