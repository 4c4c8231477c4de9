#include "runtime/call.h"

#include "runtime/function.h"
#include "runtime/ref.h"
#include "runtime/state.h"

static inline bool enter_guard() {
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

// A C callee's result, as the interpreter checks it.
static inline PyObject *checked(PyObject *callable, PyObject *result) {
    return Rt_CheckCallResult(callable, result);
}

// The self handed to a C function: none for a static method.
static inline PyObject *c_self(PyObject *function) {
    return (Rt_CFunctionMethod(function)->ml_flags & METH_STATIC) ? nullptr : Rt_CFunctionBoundSelf(function);
}

static inline int c_flags(PyObject *function) {
    return Rt_CFunctionMethod(function)->ml_flags;
}

PyObject *Rt_CallObject(PyObject *callable, PyObject *args, PyObject *kwargs) {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) return PyObject_Call(callable, args, kwargs);
    if (!enter_guard()) return nullptr;
    PyObject *result = call(callable, args, kwargs);
    Py_LeaveRecursiveCall();
    return checked(callable, result);
}

PyObject *Rt_CallCFunctionO(PyObject *function, PyObject *arg) {
    PyCFunction meth = Rt_CFunctionMethod(function)->ml_meth;
    PyObject *self = c_self(function);
    if (!enter_guard()) return nullptr;
    PyObject *result = meth(self, arg);
    Py_LeaveRecursiveCall();
    return checked(function, result);
}

PyObject *Rt_CallWithoutArgs(PyObject *callable) {
    PyTypeObject *type = Py_TYPE(callable);
    if (type == &PyFunction_Type) return Rt_CallPythonFunction(callable, nullptr, 0);
    if (type == &PyCFunction_Type) {
        if (c_flags(callable) & METH_NOARGS) return Rt_CallCFunctionO(callable, nullptr);
    } else if (Rt_FunctionCheck(callable)) {
        // One of ours that takes its self from the arguments has none to
        // take here: its call slot raises the interpreter's error for that.
        const int binding = reinterpret_cast<Rt_Function *>(callable)->binding_flags;
        if ((c_flags(callable) & METH_NOARGS) && !Rt_TakesSelfFromArgs(binding)) {
            return Rt_CallCFunctionO(callable, nullptr);
        }
    }
    return Rt_CallObject(callable, EmptyTuple, nullptr);
}

PyObject *Rt_CallWithOneArg(PyObject *callable, PyObject *arg) {
    PyTypeObject *type = Py_TYPE(callable);
    if (type == &PyFunction_Type) return Rt_CallPythonFunction(callable, &arg, 1);
    if (type == &PyCFunction_Type) {
        const int flags = c_flags(callable);
        if (flags & METH_O) return Rt_CallCFunctionO(callable, arg);
        if (RT_FAST_C_CALLS && (flags & METH_FASTCALL)) return Rt_CallCFunctionArray(callable, &arg, 1);
    }
    PyObject *args = PyTuple_New(1);
    if (args == nullptr) return nullptr;
    Py_INCREF(arg);
    PyTuple_SET_ITEM(args, 0, arg);
    PyObject *result = Rt_CallObject(callable, args, nullptr);
    Py_DECREF(args);
    return result;
}

// Runs the plain Python function `function` on a frame of our own, with the
// arguments put straight into its local slots, when that is the same as a
// call: true with *result set (null on failure), false when the call must
// bind as usual.  Only for a function whose parameters are all positional,
// with no cells, no star parameters and no generator, called with exactly
// its parameters or with all its defaults; and only where the frame that
// PyFrame_New makes is the one a call makes, builtins included (up to 3.9,
// where both take the globals' __builtins__ as it is at the call).  From
// 3.10 a call gives the frame the builtins that the function was made with
// (func.__builtins__), which PyFrame_New cannot be given, so 3.10 calls the
// function as usual; from 3.11 frames are opaque.
#if RT_OWN_CALL_FRAMES
static bool run_on_own_frame(PyObject *function, PyObject *const *args, Py_ssize_t n, PyObject **result) {
    const int count = Rt_PlainPositionalCount(reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function)));
    if (count < 0) return false;
    PyObject *defaults = PyFunction_GET_DEFAULTS(function);
    if (defaults == nullptr && count == n) {
        // the arguments as given
    } else if (n == 0 && defaults != nullptr && count == PyTuple_GET_SIZE(defaults)) {
        args = &PyTuple_GET_ITEM(defaults, 0);
        n = PyTuple_GET_SIZE(defaults);
    } else {
        return false;
    }
    PyFrameObject *frame = Rt_CallFrameNew(function);
    if (frame == nullptr) {
        *result = nullptr;
        return true;
    }
    PyObject **slots = Rt_CallFrameSlots(frame);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    *result = Rt_RunCallFrame(frame);
    return true;
}
#endif

// The callee's frame counts itself against the recursion limit, as in a
// call from Python code: the call adds no count of its own.
PyObject *Rt_CallPythonFunction(PyObject *function, PyObject *const *args, Py_ssize_t n) {
#if RT_OWN_CALL_FRAMES
    // Where the interpreter allows it, the arguments go straight into a
    // frame; everything else binds as a call from Python code would.
    PyObject *result;
    if (run_on_own_frame(function, args, n, &result)) return result;
#endif
    return Rt_FastCallPythonFunction(function, args, n);
}

PyObject *Rt_CallCFunctionArray(PyObject *function, PyObject *const *args, Py_ssize_t n) {
#if RT_FAST_C_CALLS
    PyMethodDef *def = Rt_CFunctionMethod(function);
    return checked(function, Rt_EnterFastCFunction(def->ml_meth, def->ml_flags, c_self(function), args, n));
#else
    // The type's call slot, with the arguments in a tuple.
    return Rt_CallArray(function, args, n);
#endif
}

// --- Calls with a bound method unpacked -----------------------------------------

// An exact built-in function of the fast convention (its binding and
// keyword bits aside).
static inline bool is_fast_c_function(PyObject *callee) {
    return RT_FAST_C_CALLS && Py_TYPE(callee) == &PyCFunction_Type &&
           (c_flags(callee) & ~(METH_CLASS | METH_STATIC | METH_COEXIST | METH_KEYWORDS)) == METH_FASTCALL;
}

PyObject *Rt_CallArray(PyObject *callee, PyObject *const *args, Py_ssize_t n) {
    if (Py_TYPE(callee) == &PyFunction_Type) return Rt_CallPythonFunction(callee, args, n);
    if (is_fast_c_function(callee)) return Rt_CallCFunctionArray(callee, args, n);
    PyObject *tuple = PyTuple_New(n);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject *result = Rt_CallObject(callee, tuple, nullptr);
    Py_DECREF(tuple);
    return result;
}

// A bound method with a self becomes its function and that self.
struct Unpacked {
    Ref function;
    Ref self;
};

static inline Unpacked unpack(Rt_Stolen stolen) {
    PyObject *callee = stolen.take();
    if (Py_TYPE(callee) == &PyMethod_Type && PyMethod_GET_SELF(callee) != nullptr) {
        Unpacked u{Ref::borrow(PyMethod_GET_FUNCTION(callee)), Ref::borrow(PyMethod_GET_SELF(callee))};
        Py_DECREF(callee);
        return u;
    }
    return Unpacked{Ref::steal(callee), Ref()};
}

PyObject *Rt_CallUnpacking0(Rt_Stolen callee) {
    Unpacked u = unpack(callee);
    if (u.self) return Rt_CallWithOneArg(u.function.get(), u.self.get());
    return Rt_CallWithoutArgs(u.function.get());
}

PyObject *Rt_CallKeywords(Rt_Stolen callee, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref held = Ref::steal(callee);
    return checked(held.get(), Rt_CallWithKeywordNames(held.get(), args, nargs, kwnames));
}

PyObject *Rt_CallUnpacking1(Rt_Stolen callee, PyObject *a) {
    Unpacked u = unpack(callee);
    if (!u.self) return Rt_CallWithOneArg(u.function.get(), a);
    PyObject *args[2] = {u.self.get(), a};
    return Rt_CallArray(u.function.get(), args, 2);
}

PyObject *Rt_CallUnpacking2(Rt_Stolen callee, PyObject *a, PyObject *b) {
    Unpacked u = unpack(callee);
    PyObject *args[3] = {u.self.get(), a, b};
    const Py_ssize_t offset = u.self ? 1 : 0;
    return Rt_CallArray(u.function.get(), args + 1 - offset, 2 + offset);
}

// --- Method calls ---------------------------------------------------------------

PyObject *Rt_LookupMethod(PyObject *object, PyObject *name, PyObject **self) {
    PyObject *method = nullptr;
    const int unbound = Rt_GetMethodUnbound(object, name, &method);
    *self = (unbound && method != nullptr) ? object : nullptr;
    return method;
}

PyObject *Rt_LookupMethod(PyObject *object, PyObject *name, PyObject **self, MethodCache &cache) {
#if RT_INSTANCE_VALUE_READS
    // While the object's values are its attributes, the method kept for its
    // type stands unless its own value under the name (at the position the
    // shared key table gives it, when the table has not grown since) is set.
    // Nothing between the checks and the reference taken can run Python
    // code.  Any other state takes the full lookup, which reads the
    // attributes without making a dict.
    PyObject *const *values = Rt_InstanceValues(object);
    PyTypeObject *type = Py_TYPE(object);
    const void *keys = values != nullptr ? Rt_SharedKeys(type) : nullptr;
    if (keys == nullptr) return Rt_LookupMethod(object, name, self);
    const unsigned int version = Rt_TypeVersion(type);
    if (version != 0 && cache.type == type && cache.version == version && cache.keys == keys &&
        cache.key_count == Rt_SharedKeyCount(keys) &&
        (cache.shadow_index < 0 || values[cache.shadow_index] == nullptr)) {
        Py_INCREF(cache.method);
        *self = object;
        return cache.method;
    }
    PyObject *method = Rt_LookupMethod(object, name, self);
    // An unbound result came from the type (the generic fetch, not
    // shadowed).  It is kept only if the type kept its version throughout:
    // code that ran during the lookup may have changed the type.  A type
    // without a version gets one from its first lookup, and so the site
    // keeps its method from the second call on.
    if (*self != nullptr && version != 0 && Rt_TypeVersion(type) == version && Rt_SharedKeys(type) == keys) {
        cache.type = type;
        cache.version = version;
        cache.method = method;
        cache.keys = keys;
        cache.key_count = Rt_SharedKeyCount(keys);
        cache.shadow_index = Rt_SharedKeyIndex(keys, name);
    }
    return method;
#else
    (void)cache;
    return Rt_LookupMethod(object, name, self);
#endif
}

// `method` was found unbound on the type of args[0]: a plain function, a
// method descriptor, or whatever else the type marks as binding like one.
static PyObject *call_unbound(PyObject *method, PyObject *const *args, Py_ssize_t n) {
    if (Py_TYPE(method) == &PyFunction_Type) return Rt_CallPythonFunction(method, args, n);
    if (!enter_guard()) return nullptr;
    PyObject *result;
    const bool called = Rt_TryVectorcall(method, args, n, &result);
    Py_LeaveRecursiveCall();
    if (called) return checked(method, result);
    // Without a vectorcall entry: bound, as the attribute fetch would have
    // bound it, and called with the remaining arguments.
    PyObject *self = args[0];
    descrgetfunc bind = Py_TYPE(method)->tp_descr_get;
    if (bind == nullptr) return Rt_CallArray(method, args, n);
    PyObject *bound = bind(method, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
    if (bound == nullptr) return nullptr;
    switch (n) {
    case 1: return Rt_CallUnpacking0(Rt_Give(bound));
    case 2: return Rt_CallUnpacking1(Rt_Give(bound), args[1]);
    default: return Rt_CallUnpacking2(Rt_Give(bound), args[1], args[2]);
    }
}

PyObject *Rt_CallMethod0(Rt_Stolen method, PyObject *self) {
    if (self == nullptr) return Rt_CallUnpacking0(method);
    Ref held = Ref::steal(method);
    return call_unbound(held.get(), &self, 1);
}

PyObject *Rt_CallMethod1(Rt_Stolen method, PyObject *self, PyObject *a) {
    if (self == nullptr) return Rt_CallUnpacking1(method, a);
    Ref held = Ref::steal(method);
    PyObject *args[2] = {self, a};
    return call_unbound(held.get(), args, 2);
}

PyObject *Rt_CallMethod2(Rt_Stolen method, PyObject *self, PyObject *a, PyObject *b) {
    if (self == nullptr) return Rt_CallUnpacking2(method, a, b);
    Ref held = Ref::steal(method);
    PyObject *args[3] = {self, a, b};
    return call_unbound(held.get(), args, 3);
}
