// Calls: the vectorcall entry and its forerunners, method lookup without a
// bound method, the fast C calling convention and the built-in function
// record.  Part of the compat layer; included by runtime/compat.h only.
// When a call may take a shortcut is decided by the call helpers
// (runtime/call.cpp); this header says how each shortcut is made.
#pragma once

// Backports of PyObject_Vectorcall, PyVectorcall_Function and
// Py_TPFLAGS_HAVE_VECTORCALL (3.9), which 3.8 has under a leading underscore.
#if RT_HAVE_VECTORCALL && PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#define PyVectorcall_Function _PyVectorcall_Function
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

#if !RT_HAVE_VECTORCALL && !RT_PRIVATE_READS
// The public way to make the call below: a tuple of the positional
// arguments and a dictionary of the keywords.
static inline PyObject *rt_call_through_tuple(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) {
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject *kwargs = nullptr;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs != nullptr && i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
        }
        if (kwargs == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *result = PyObject_Call(callable, tuple, kwargs);
    Py_XDECREF(kwargs);
    Py_DECREF(tuple);
    return result;
}
#endif

// Calls `callable` with `nargs` positional arguments followed by the values
// of the keywords named in the tuple `kwnames` (or null), without a
// dictionary where the callee takes its arguments as an array.  3.6 and 3.7
// make the same call with a private function, with the same dispatch; the
// public-only build makes it with a tuple there (and on 3.8).
static inline PyObject *Rt_CallWithKeywordNames(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                                                PyObject *kwnames) {
#if RT_HAVE_VECTORCALL
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#elif RT_PRIVATE_READS
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject **>(args), nargs, kwnames);
#else
    return rt_call_through_tuple(callable, args, nargs, kwnames);
#endif
}

// Calls the plain Python function `func` without a tuple: the interpreter's
// own fast call, with the same binding, defaults, errors and frame (name,
// qualified name) as a call from Python code.
static inline PyObject *Rt_FastCallPythonFunction(PyObject *func, PyObject *const *args,
                                                  Py_ssize_t n) {
#if RT_HAVE_VECTORCALL || (!RT_PRIVATE_READS && PY_VERSION_HEX >= 0x03070000)
    return Rt_CallWithKeywordNames(func, args, n, nullptr);
#elif !RT_PRIVATE_READS
    // 3.6's call slot of a function runs it without its qualified name (a
    // generator it makes would show the bare name); the public calls with
    // arguments as C arguments take the interpreter's fast path, which has it.
    switch (n) {
    case 0: return PyObject_CallFunctionObjArgs(func, nullptr);
    case 1: return PyObject_CallFunctionObjArgs(func, args[0], nullptr);
    case 2: return PyObject_CallFunctionObjArgs(func, args[0], args[1], nullptr);
    case 3: return PyObject_CallFunctionObjArgs(func, args[0], args[1], args[2], nullptr);
    case 4: return PyObject_CallFunctionObjArgs(func, args[0], args[1], args[2], args[3], nullptr);
    default: return Rt_CallWithKeywordNames(func, args, n, nullptr);
    }
#else
    return _PyFunction_FastCallDict(func, const_cast<PyObject **>(args), n, nullptr);
#endif
}

// Calls `callable` through its vectorcall entry when its type has one: true
// with *result set (null on failure); false when there is none.
static inline bool Rt_TryVectorcall(PyObject *callable, PyObject *const *args, Py_ssize_t n,
                                    PyObject **result) {
#if RT_HAVE_VECTORCALL
    vectorcallfunc call = PyVectorcall_Function(callable);
    if (call == nullptr) return false;
    *result = call(callable, args, static_cast<size_t>(n), nullptr);
    return true;
#else
    (void)callable;
    (void)args;
    (void)n;
    (void)result;
    return false;
#endif
}

// --- Method lookup without a bound method ----------------------------------
// From 3.7 the interpreter calls `o.name(...)` without making a bound
// method: a plain function (or method descriptor) found on the type, and not
// shadowed by the instance, comes back unbound (result 1) for a call with
// `o` in front of the arguments.  Its lookup is exported, though declared in
// a header only in 3.9 to 3.12.  3.6 has none, nor has the public-only build:
// the attribute itself (0), a bound method when the type's function binds.
#if RT_PRIVATE_READS
RT_CHECKED_UP_TO(3, 15, "_PyObject_GetMethod, the method lookup without a bound method");
#endif
#if RT_UNBOUND_METHODS && (PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030D0000)
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif

static inline int Rt_GetMethodUnbound(PyObject *obj, PyObject *name, PyObject **method) {
#if RT_UNBOUND_METHODS
    return _PyObject_GetMethod(obj, name, method);
#else
    *method = Rt_GetAttribute(obj, name);
    return 0;
#endif
}

// --- The fast C calling convention -----------------------------------------
// 3.6 passes (self, args, nargs, kwnames) to every METH_FASTCALL function.
// From 3.7 a function without METH_KEYWORDS takes (self, args, nargs) only,
// so the four-argument form is used just where the function declares it.
// (3.9's METH_METHOD functions, which take the defining class as well, are
// instances of a subtype and so never pass an exact-type test.)  3.6's form
// is undocumented: the public-only build calls such a function through its
// type's call slot (RT_FAST_C_CALLS).
#if RT_FAST_C_CALLS
static inline PyObject *Rt_EnterFastCFunction(PyCFunction meth, int flags, PyObject *self,
                                              PyObject *const *args, Py_ssize_t n) {
#if PY_VERSION_HEX < 0x03070000
    (void)flags;
    typedef PyObject *(*FastCall)(PyObject *, PyObject **, Py_ssize_t, PyObject *);
    auto fast = reinterpret_cast<FastCall>(reinterpret_cast<void (*)(void)>(meth));
    return fast(self, const_cast<PyObject **>(args), n, nullptr);
#else
    if (flags & METH_KEYWORDS) {
        typedef PyObject *(*FastCallWithKeywords)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
        auto fast = reinterpret_cast<FastCallWithKeywords>(reinterpret_cast<void (*)(void)>(meth));
        return fast(self, args, n, nullptr);
    }
    typedef PyObject *(*FastCall)(PyObject *, PyObject *const *, Py_ssize_t);
    auto fast = reinterpret_cast<FastCall>(reinterpret_cast<void (*)(void)>(meth));
    return fast(self, args, n);
#endif
}
#endif

// --- Built-in function record and the vectorcall entry ----------------------
// The leading fields of our function record mirror PyCFunctionObject.  3.8
// appended a vectorcall pointer to it; our record has its own there, at the
// same place, so that a reader of the built-in record reads our entry as it
// would read a built-in function's.  3.6 and 3.7 have no such entry: the
// field is absent and calls go through the call slot.
// RT_CFUNCTION_TAIL_INIT(f, entry) sets the tail of a new record;
// RT_TYPE_VECTORCALL(type, field) gives the type record's vectorcall offset
// (a designated initialiser, placed after tp_dealloc) and
// RT_TPFLAGS_HAVE_VECTORCALL the flag that goes with it (0 before 3.8).
// Rt_VectorcallArgCount is the positional count of a vectorcall's `nargsf`.
//
// Rt_CFunctionMethod and Rt_CFunctionBoundSelf read the method row and the
// bound self of a built-in function, or of one of ours.
// (The public-only build keeps 3.8's field, empty, for the layout.)
#if PY_VERSION_HEX >= 0x03080000
#define RT_CFUNCTION_TAIL vectorcallfunc vectorcall;
#else
#define RT_CFUNCTION_TAIL
#endif
#if RT_HAVE_VECTORCALL
#define RT_CFUNCTION_TAIL_INIT(f, entry) ((f)->vectorcall = (entry))
#define RT_TYPE_VECTORCALL(type, field) .tp_vectorcall_offset = offsetof(type, field),
#define RT_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
static inline Py_ssize_t Rt_VectorcallArgCount(size_t nargsf) {
    return PyVectorcall_NARGS(nargsf);
}
#elif PY_VERSION_HEX >= 0x03080000
#define RT_CFUNCTION_TAIL_INIT(f, entry) ((f)->vectorcall = nullptr)
#define RT_TYPE_VECTORCALL(type, field)
#define RT_TPFLAGS_HAVE_VECTORCALL 0
#else
#define RT_CFUNCTION_TAIL_INIT(f, entry) ((void)(f))
#define RT_TYPE_VECTORCALL(type, field)
#define RT_TPFLAGS_HAVE_VECTORCALL 0
#endif

static inline PyMethodDef *Rt_CFunctionMethod(PyObject *function) {
    return reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
}

static inline PyObject *Rt_CFunctionBoundSelf(PyObject *function) {
    return reinterpret_cast<PyCFunctionObject *>(function)->m_self;
}
