// The module's definition: the running interpreter, the module table,
// static tables, the entry point.  Part of the compat layer; included by runtime/compat.h only.
#pragma once

// Backport of PyInterpreterState_Get (3.9).
#if PY_VERSION_HEX < 0x03090000
static inline PyInterpreterState *PyInterpreterState_Get(void) {
    return PyThreadState_GET()->interp;
}
#endif

// Backport of PyInterpreterState_Main (3.7): the interpreter that the
// process started with.  3.6 puts each new interpreter at the head of its
// list, so the first one is the last of the list.
#if PY_VERSION_HEX < 0x03070000
static inline PyInterpreterState *PyInterpreterState_Main(void) {
    PyInterpreterState *interp = PyInterpreterState_Head();
    while (interp != nullptr && PyInterpreterState_Next(interp) != nullptr) interp = PyInterpreterState_Next(interp);
    return interp;
}
#endif

// Backport of PyImport_AddModuleRef (3.13): the module registered under
// `name`, made and registered when there is none; a new reference, or null
// with the error set.  The module table holds what PyImport_AddModule gives
// only for as long as Python code leaves the entry in place.
#if PY_VERSION_HEX < 0x030D0000
static inline PyObject *PyImport_AddModuleRef(const char *name) {
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
}
#endif

// 3.6 declares the name and doc fields of member and get/set rows as
// `char *`; later versions as `const char *`.  Either accepts this.
#define RT_TEXT(s) const_cast<char *>(s)

// The build hides every symbol; an entry point must be exported explicitly,
// which PyMODINIT_FUNC does itself only from 3.9 on.
#define RT_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject *
