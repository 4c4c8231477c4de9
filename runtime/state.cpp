#include "runtime/state.h"

PyObject *ModuleObject = nullptr;
PyObject *ModuleDict = nullptr;
PyObject *BuiltinsDict = nullptr;
PyObject *RuntimeSupportModule = nullptr;
PyObject *EmptyTuple = nullptr;
PyObject *EmptyBytes = nullptr;
PyObject *ClineInTracebackName = nullptr;
PyObject *BuiltinsName = nullptr;
PyObject *ModuleGetattrName = nullptr;
PyObject *ModuleNameName = nullptr;
PyObject *ModuleSpecName = nullptr;

int Rt_BuildEmptyConstants() {
    // The new object is stored before the old one is released, so a repeated call leaks nothing
    // and a failure leaves null.
    Py_XSETREF(EmptyTuple, PyTuple_New(0));
    if (EmptyTuple == nullptr) return -1;
    Py_XSETREF(EmptyBytes, PyBytes_FromStringAndSize("", 0));
    if (EmptyBytes == nullptr) return -1;
    return 0;
}

int Rt_TakeSupportModules() {
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init Vemro: no builtins");
        return -1;
    }
    Py_INCREF(builtins);
    Py_XSETREF(BuiltinsDict, builtins);
    Py_XSETREF(RuntimeSupportModule, PyImport_AddModuleRef(RT_RUNTIME_SUPPORT_MODULE_NAME));
    if (RuntimeSupportModule == nullptr) return -1;
    return 0;
}
