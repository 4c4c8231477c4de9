// The module's definition: the running interpreter, static tables, the
// entry point.  Part of the compat layer; included by runtime/compat.h only.
#pragma once

// Backport of PyInterpreterState_Get (3.9).
#if PY_VERSION_HEX < 0x03090000
static inline PyInterpreterState *PyInterpreterState_Get(void) {
    return PyThreadState_GET()->interp;
}
#endif

// 3.6 declares the name and doc fields of member and get/set rows as
// `char *`; later versions as `const char *`.  Either accepts this.
#define RT_TEXT(s) const_cast<char *>(s)

// The build hides every symbol; an entry point must be exported explicitly,
// which PyMODINIT_FUNC does itself only from 3.9 on.
#define RT_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject *
