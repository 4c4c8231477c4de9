/*
 * Wraps the interpreter's import call and attribute fetch for the module's import statements,
 * leaving any failure as a null result with the error set.
 */
#include "runtime/imports.h"

#include <string.h>

#include "runtime/ref.h"
#include "runtime/state.h"

PyObject *Rt_ImportModule(PyObject *name, PyObject *fromlist, int level) {
    // Declared at function level so that the borrowed `fromlist` stays alive through both import
    // attempts.
    Ref empty_list;
    if (fromlist == nullptr) {
        empty_list = Ref::steal(PyList_New(0));
        if (!empty_list) return nullptr;
        fromlist = empty_list.get();
    }
    PyObject *globals = PyModule_GetDict(ModuleObject);
    if (globals == nullptr) return nullptr;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;

    if (level == -1) {
        const char *own_name = PyModule_GetName(ModuleObject);
        if (own_name == nullptr) return nullptr;
        // From "pkg.mod" level 1 is tried first; a name without a dot, such as "mod", goes
        // straight to level 0.
        if (strchr(own_name, '.') != nullptr) {
            PyObject *relative = PyImport_ImportModuleLevelObject(name, globals, locals.get(),
                                                                  fromlist, 1);
            if (relative != nullptr) return relative;
            // Only an ImportError, subclasses included, leads to the absolute attempt; it must be
            // cleared before that call.
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
            PyErr_Clear();
        }
        level = 0;
    }
    return PyImport_ImportModuleLevelObject(name, globals, locals.get(), fromlist, level);
}

PyObject *Rt_ImportName(PyObject *module, PyObject *name) {
    PyObject *value = Rt_GetAttribute(module, name);
    // Other errors pass through unchanged.
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    }
    return value;
}
