/*
 * Holds the references that the runtime layer shares; two functions fill four of them, each
 * stopping at its first failure.
 */
#include "runtime/state.h"

PyObject *ModuleObject = nullptr;
PyObject *ModuleDict = nullptr;
PyObject *BuiltinsModule = nullptr;
PyObject *RuntimeSupportModule = nullptr;
PyObject *EmptyTuple = nullptr;
PyObject *EmptyBytes = nullptr;
PyObject *ClineInTracebackName = nullptr;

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
    Py_XSETREF(BuiltinsModule, PyImport_AddModuleRef("builtins"));
    if (BuiltinsModule == nullptr) return -1;
    Py_XSETREF(RuntimeSupportModule, PyImport_AddModuleRef(RT_RUNTIME_SUPPORT_MODULE_NAME));
    if (RuntimeSupportModule == nullptr) return -1;
    return 0;
}
