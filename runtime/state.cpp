#include "runtime/state.h"

PyObject *ModuleObject = nullptr;
PyObject *ModuleDict = nullptr;
PyObject *BuiltinsModule = nullptr;
PyObject *RuntimeSupportModule = nullptr;
PyObject *EmptyTuple = nullptr;
PyObject *EmptyBytes = nullptr;
PyObject *ClineInTracebackName = nullptr;

int Rt_BuildEmptyConstants() {
    Py_XSETREF(EmptyTuple, PyTuple_New(0));
    if (EmptyTuple == nullptr) return -1;
    Py_XSETREF(EmptyBytes, PyBytes_FromStringAndSize("", 0));
    if (EmptyBytes == nullptr) return -1;
    return 0;
}
