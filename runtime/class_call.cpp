#include "runtime/class_call.h"

#include "runtime/call.h"
#include "runtime/ref.h"
#include "runtime/state.h"

#if RT_TYPE_VERSION_READS
static PyObject *InitName = nullptr;  // interned "__init__", made on first use

// The facts that are checked on every call, each a few instructions: the
// callee is a class whose metatype calls like `type` (a metaclass with a
// __call__ of its own does not), whose __new__ is object's and which is not
// abstract.  A metatype's change is not a change of the class, so these
// are not left to the version.
static inline bool plain_class(PyObject *callee) {
    if (!PyType_Check(callee) || Py_TYPE(callee)->tp_call != PyType_Type.tp_call) return false;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(callee);
    return type->tp_new == PyBaseObject_Type.tp_new && !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT);
}

// Looks the class's __init__ up and keeps in `cache` whether the direct
// way applies: object's own __init__, or a plain Python function that
// the class's init slot calls.  The lookup searches dictionaries, whose
// keys' comparisons can run Python code; what it found is kept only if the
// class kept its version throughout.  A class without a version gets one
// from its first lookup, and is learnt from its second call on.
static void learn(PyTypeObject *type, Rt_ClassCallCache &cache) {
    const unsigned int version = Rt_TypeVersion(type);
    if (InitName == nullptr) {
        InitName = PyUnicode_InternFromString("__init__");
        if (InitName == nullptr) {
            PyErr_Clear();
            return;
        }
    }
    Rt_Ref found = Rt_Ref::borrow(Rt_TypeLookup(type, InitName));
    if (version == 0 || Rt_TypeVersion(type) != version) return;
    PyObject *init = nullptr;
    bool direct = false;
    if (type->tp_init == PyBaseObject_Type.tp_init) {
        direct = true;
    } else if (found && Py_TYPE(found.get()) == &PyFunction_Type) {
        direct = true;
        init = found.release();
    }
    // The old __init__ goes last: its release may run Python code, which
    // finds the new facts in place (and the version guarding them).
    PyObject *old = cache.init;
    cache.type = type;
    cache.version = version;
    cache.direct = direct;
    cache.init = init;
    Py_XDECREF(old);
}

// What the class call does once __new__ has made `instance`, when the
// class changed while it was made: the init slot of the class as it is now,
// with the arguments in a tuple and the keywords in a dictionary.  Takes
// over `instance`; new reference, or null with the error set.
static PyObject *init_as_class_call(PyTypeObject *type, PyObject *instance, PyObject *const *args,
                                    Py_ssize_t nargs, PyObject *kwnames) {
    Rt_Ref made = Rt_Ref::steal(instance);
    Rt_Ref tuple = Rt_Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    Rt_Ref keywords;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = Rt_Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
        }
    }
    initproc init = type->tp_init;
    if (init != nullptr && init(made.get(), tuple.get(), keywords.get()) < 0) return nullptr;
    return made.release();
}

// `__init__(instance, *args, **keywords)` where __init__ is a plain Python
// function, with the check of its result that the class call makes, while
// the class keeps `version`.
static PyObject *construct(PyTypeObject *type, unsigned int version, PyObject *init, PyObject **args,
                           Py_ssize_t nargs, PyObject *kwnames) {
    // The cache's reference may go while the instance is made (an
    // allocation can collect, and a finaliser call main, which learns the
    // class anew) or while __init__ runs (it can change its own class, and
    // call main again): the call holds one of its own from here.
    Py_XINCREF(init);
    // As object's __new__ makes it, without arguments (the class is not
    // abstract).
    PyObject *instance = Rt_NewPlainInstance(type, EmptyTuple);
    if (instance != nullptr && Rt_TypeVersion(type) != version) {
        // A finaliser that the allocation ran changed the class: its
        // __init__ is what the class call finds after __new__, which may no
        // longer be the one held here (up to 3.11; later collections wait
        // for the evaluation loop).
        Py_XDECREF(init);
        return init_as_class_call(type, instance, args, nargs, kwnames);
    }
    if (instance == nullptr || init == nullptr) {
        Py_XDECREF(init);
        return instance;
    }
    // The instance goes in front of the arguments, in the slot the caller
    // keeps for it, as the vectorcall convention's offset lets a callee do.
    PyObject **with_instance = args - 1;
    PyObject *const kept = with_instance[0];
    with_instance[0] = instance;
    PyObject *returned = kwnames == nullptr ? Rt_CallPythonFunction(init, with_instance, 1 + nargs)
                                            : Rt_CallFunctionWithKeywords(init, with_instance, 1 + nargs, kwnames);
    with_instance[0] = kept;
    Py_DECREF(init);
    if (returned == nullptr) {
        Py_DECREF(instance);
        return nullptr;
    }
    if (returned != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(returned)->tp_name);
        Py_DECREF(returned);
        Py_DECREF(instance);
        return nullptr;
    }
    Py_DECREF(returned);
    return instance;
}
#endif

PyObject *Rt_CallClass(Rt_Stolen handed, PyObject **args, Py_ssize_t nargs, PyObject *kwnames,
                       Rt_ClassCallCache &cache) {
    PyObject *callee = handed.take();
#if RT_TYPE_VERSION_READS
    if (plain_class(callee)) {
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(callee);
        unsigned int version = Rt_TypeVersion(type);
        if (version == 0 || cache.type != type || cache.version != version) {
            learn(type, cache);
            version = Rt_TypeVersion(type);
        }
        // object's own __init__ takes no arguments: with some, the generic
        // call raises the interpreter's error.
        if (version != 0 && cache.type == type && cache.version == version && cache.direct &&
            (cache.init != nullptr || (nargs == 0 && kwnames == nullptr))) {
            PyObject *instance = construct(type, version, cache.init, args, nargs, kwnames);
            Py_DECREF(callee);
            return instance;
        }
    }
#else
    (void)cache;
#endif
    if (nargs == 0 && kwnames == nullptr) return Rt_CallUnpacking0(Rt_Give(callee));
    return Rt_CallKeywords(Rt_Give(callee), args, nargs, kwnames);
}
