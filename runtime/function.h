// The module's own function object type.
//
// Its leading fields are laid out as the interpreter's built-in function
// record, so that code reading a built-in function's method definition and
// self reads ours the same way.  The type is shared across the process:
// the first module of this runtime version to initialise publishes it, and
// every later one uses that type.  Its slots therefore serve every calling
// convention and binding flag, not only those of our own functions.
#pragma once

#include <stddef.h>

#include "runtime/python.h"

enum : int {
    RT_FUNC_STATIC = 0x01,       // never bound to an instance or class
    RT_FUNC_CLASSMETHOD = 0x02,  // bound to the class
    RT_FUNC_TYPE_METHOD = 0x04,  // a call takes its first positional argument as self
};

// Whether a function of these binding flags takes its self from the first
// positional argument of each call: a type's method that is not static.
static inline bool Rt_TakesSelfFromArgs(int binding_flags) {
    return (binding_flags & RT_FUNC_TYPE_METHOD) && !(binding_flags & RT_FUNC_STATIC);
}

// The fast convention with keywords (METH_FASTCALL | METH_KEYWORDS): the
// positional arguments, then the values of the keywords named by the tuple
// `kwnames` (null when there are none), in one array.  A function of ours
// with this convention is entered through its vectorcall entry from 3.8 on,
// and through the call slot everywhere.
typedef PyObject *(*Rt_FastKeywordsFunction)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames);

// Computes both kinds of defaults on demand: a new (tuple, dict) pair.
typedef PyObject *(*Rt_DefaultsHook)(PyObject *function);

struct Rt_Function {
    PyObject_HEAD
    PyMethodDef *method_def;  // borrowed, static
    PyObject *self;           // the object itself; not counted
    PyObject *module_name;
    PyObject *weak_refs;
    RT_CFUNCTION_TAIL
    PyObject *attr_dict;
    PyObject *name;
    PyObject *qualified_name;  // a str, never empty
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *closure;
    PyObject *owner_class;
    PyObject **defaults_block;  // PyObject_Malloc'd; the first entries are owned
    int defaults_object_count;
    int binding_flags;
    PyObject *positional_defaults;
    PyObject *keyword_defaults;
    Rt_DefaultsHook defaults_hook;
    PyObject *annotations;
    PyObject *annotate;     // null: none (__annotate__ reads None)
    PyObject *builtins;     // the builtins it was made with, a dict (or what stood in for one)
    PyObject *type_params;  // null: the empty tuple
};

static_assert(offsetof(Rt_Function, method_def) == offsetof(PyCFunctionObject, m_ml), "layout");
static_assert(offsetof(Rt_Function, self) == offsetof(PyCFunctionObject, m_self), "layout");
static_assert(offsetof(Rt_Function, module_name) == offsetof(PyCFunctionObject, m_module), "layout");
static_assert(offsetof(Rt_Function, weak_refs) == offsetof(PyCFunctionObject, m_weakreflist), "layout");
static_assert(offsetof(Rt_Function, attr_dict) >= sizeof(PyCFunctionObject), "layout");

// The function type in use; set once by Rt_FunctionTypeInit.
extern PyTypeObject *Rt_FunctionType;
// This module's own type record (used only when no other module of the same
// runtime version published one first).
extern PyTypeObject FunctionTypeRecord;

// Readies or fetches the shared type.  0, or -1 with an error set.
int Rt_FunctionTypeInit();
// The type published under the record's name in `shared_module`, or the
// record itself, readied and published.  New reference, or null.
PyTypeObject *Rt_FetchSharedType(PyTypeObject *record, PyObject *shared_module);

// A new function object.  Qualified name and globals are required; closure,
// module name and code may be null.
PyObject *Rt_FunctionNew(PyMethodDef *def, int binding_flags, PyObject *qualified_name,
                         PyObject *closure, PyObject *module_name, PyObject *globals,
                         PyObject *code);

// 1 for an instance of the function type or of a subtype, else 0.
int Rt_FunctionCheck(PyObject *op);

// Calls the method definition's C function with `self` by its convention.
PyObject *Rt_FunctionDispatch(PyObject *function, PyObject *self, PyObject *args,
                              PyObject *kwargs);
