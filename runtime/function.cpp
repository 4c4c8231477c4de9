#include "runtime/function.h"

#include "runtime/ref.h"
#include "runtime/stack.h"
#include "runtime/state.h"

// The type's name, and the attribute under which it is published.
#define RT_FUNCTION_TYPE_NAME "vemro_function"

PyTypeObject *Rt_FunctionType = nullptr;

static inline Rt_Function *as_function(PyObject *op) {
    return reinterpret_cast<Rt_Function *>(op);
}

// Replaces a field: the new value is stored before the old one is released,
// so a finaliser run by the release never sees a dangling field.
static inline void replace_field(PyObject **field, PyObject *value) {
    PyObject *old = *field;
    Py_XINCREF(value);
    *field = value;
    Py_XDECREF(old);
}

// What a cleared function reports as its qualified name.  The collector may
// clear a function while a finaliser of the same cycle can still reach it;
// every reader must then find a str, and a plain empty one holds nothing
// that could close a cycle again.
static PyObject *ClearedName = nullptr;

// --- Creation and type test -----------------------------------------------------

static const int CallConventionBits = METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL;

static inline Rt_FastKeywordsFunction fast_keywords_meth(PyMethodDef *def) {
    return reinterpret_cast<Rt_FastKeywordsFunction>(reinterpret_cast<void (*)(void)>(def->ml_meth));
}

#if RT_HAVE_VECTORCALL
// The vectorcall entry of a function of the fast convention with keywords:
// the caller's array and keyword names go to the C function as they are.
// It guards the C stack, and counts against the recursion limit where the
// interpreter's guard counts (RT_CALLS_COUNT_RECURSION), as the call slot
// does.
static PyObject *function_vectorcall(PyObject *function, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) noexcept {
    Rt_Function *f = reinterpret_cast<Rt_Function *>(function);
    if (Rt_CheckStackHeadroom() < 0) return nullptr;
#if RT_CALLS_COUNT_RECURSION
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
#endif
    PyObject *result = fast_keywords_meth(f->method_def)(f->self, args, Rt_VectorcallArgCount(nargsf), kwnames);
#if RT_CALLS_COUNT_RECURSION
    Py_LeaveRecursiveCall();
#endif
    return result;
}

// The entry for a new function: only the fast convention with keywords has
// one, and only when the function's self is its own (a function that takes
// its self from the arguments binds through the call slot).  Null: calls
// go through the call slot.
static vectorcallfunc vectorcall_entry(PyMethodDef *def, int binding_flags) {
    if ((def->ml_flags & CallConventionBits) != (METH_FASTCALL | METH_KEYWORDS) ||
        Rt_TakesSelfFromArgs(binding_flags)) {
        return nullptr;
    }
    return function_vectorcall;
}
#endif

// The builtins of a function made with `globals`, as the interpreter takes
// them for a def: the globals' __builtins__ (a module stands for its
// dictionary), else the builtins of the running frame.  New reference, or
// null with the error set.
static PyObject *builtins_of(PyObject *globals) {
    PyObject *builtins = PyDict_GetItemWithError(globals, BuiltinsName);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        builtins = PyEval_GetBuiltins();
        if (builtins == nullptr) return nullptr;
    } else if (PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    Py_INCREF(builtins);
    return builtins;
}

PyObject *Rt_FunctionNew(PyMethodDef *def, int binding_flags, PyObject *qualified_name,
                         PyObject *closure, PyObject *module_name, PyObject *globals,
                         PyObject *code) {
    Rt_Function *f = PyObject_GC_New(Rt_Function, Rt_FunctionType);
    if (f == nullptr) return nullptr;
    f->binding_flags = binding_flags;
    f->weak_refs = nullptr;
    f->method_def = def;
    f->self = reinterpret_cast<PyObject *>(f);
    Py_XINCREF(closure);
    f->closure = closure;
    Py_XINCREF(module_name);
    f->module_name = module_name;
    RT_CFUNCTION_TAIL_INIT(f, vectorcall_entry(def, binding_flags));
    f->attr_dict = nullptr;
    f->name = nullptr;
    f->doc = nullptr;
    f->owner_class = nullptr;
    Py_INCREF(qualified_name);
    f->qualified_name = qualified_name;
    Py_INCREF(globals);
    f->globals = globals;
    Py_XINCREF(code);
    f->code = code;
    f->defaults_object_count = 0;
    f->defaults_block = nullptr;
    f->positional_defaults = nullptr;
    f->keyword_defaults = nullptr;
    f->defaults_hook = nullptr;
    f->annotations = nullptr;
    f->annotate = nullptr;
    f->type_params = nullptr;
    f->builtins = builtins_of(globals);
    if (f->builtins == nullptr) {
        Py_DECREF(reinterpret_cast<PyObject *>(f));
        return nullptr;
    }
    // Tracked only now: the collector must never see a half-made object.
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject *>(f);
}

int Rt_FunctionCheck(PyObject *op) {
    PyTypeObject *t = Py_TYPE(op);
    if (t == Rt_FunctionType) return 1;
    PyObject *mro = t->tp_mro;
    if (mro != nullptr) {
        const Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject *>(Rt_FunctionType)) return 1;
        }
        return 0;
    }
    for (; t != nullptr; t = t->tp_base) {
        if (t == Rt_FunctionType) return 1;
    }
    return 0;
}

// --- Calling ------------------------------------------------------------------------

// A call of the fast convention with keywords from a tuple and a keyword
// dictionary.  The dictionary's names and values are copied and held before
// the C function runs, as the interpreter does for a call of its own
// functions: whatever Python code the C function runs (a key's comparison,
// a value's finaliser) then changes nothing of what it binds.  The copy is
// made without running Python code in between: should the allocations run
// some (a collection) that changes the dictionary's size, it starts again.
static PyObject *call_fast_keywords(PyMethodDef *def, PyObject *self, PyObject *args, PyObject *kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *const *positional = &PyTuple_GET_ITEM(args, 0);
    if (kwargs == nullptr || (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0)) {
        return fast_keywords_meth(def)(self, positional, n, nullptr);
    }
    if (!PyDict_Check(kwargs)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyObject *small[8];  // the arguments of most calls
    for (;;) {
        const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
        Ref names = Ref::steal(PyTuple_New(size));
        if (!names) return nullptr;
        const bool fits = n + size <= Py_ssize_t(sizeof small / sizeof *small);
        PyObject **stack = fits ? small : static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * size_t(n + size)));
        if (stack == nullptr) return PyErr_NoMemory();
        if (PyDict_GET_SIZE(kwargs) != size) {
            if (!fits) PyMem_Free(stack);
            continue;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_INCREF(positional[i]);
            stack[i] = positional[i];
        }
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names.get(), k, key);
            Py_INCREF(value);
            stack[n + k] = value;
            ++k;
        }
        PyObject *result = fast_keywords_meth(def)(self, stack, n, names.get());
        for (Py_ssize_t i = 0; i < n + size; ++i) Py_DECREF(stack[i]);
        if (!fits) PyMem_Free(stack);
        return result;
    }
}

PyObject *Rt_FunctionDispatch(PyObject *function, PyObject *self, PyObject *args,
                              PyObject *kwargs) {
    PyMethodDef *def = as_function(function)->method_def;
    PyCFunction meth = def->ml_meth;
    const bool no_keywords = kwargs == nullptr || PyDict_Size(kwargs) == 0;
    switch (def->ml_flags & CallConventionBits) {
    case METH_VARARGS:
        if (no_keywords) return meth(self, args);
        break;
    case METH_VARARGS | METH_KEYWORDS: {
        auto with_keywords =
            reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(meth));
        return with_keywords(self, args, kwargs);
    }
    case METH_FASTCALL | METH_KEYWORDS:
        return call_fast_keywords(def, self, args, kwargs);
    case METH_NOARGS:
        if (no_keywords) {
            const Py_ssize_t n = PyTuple_GET_SIZE(args);
            if (n == 0) return meth(self, nullptr);
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def->ml_name, n);
            return nullptr;
        }
        break;
    case METH_O:
        if (no_keywords) {
            const Py_ssize_t n = PyTuple_GET_SIZE(args);
            if (n == 1) return meth(self, PyTuple_GET_ITEM(args, 0));
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                         def->ml_name, n);
            return nullptr;
        }
        break;
    default:
        PyErr_SetString(PyExc_SystemError,
                        "bad call flags for a vemro_function: "
                        "the old argument convention is no longer supported");
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def->ml_name);
    return nullptr;
}

// (The interpreter's call of the slot counts against the recursion limit.)
static PyObject *function_call(PyObject *function, PyObject *args, PyObject *kwargs) noexcept {
    Rt_Function *f = as_function(function);
    if (Rt_CheckStackHeadroom() < 0) return nullptr;
    if (Rt_TakesSelfFromArgs(f->binding_flags)) {
        Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, PY_SSIZE_T_MAX));
        if (!rest) return nullptr;
        PyObject *self = PyTuple_GetItem(args, 0);
        if (self == nullptr) return nullptr;
        return Rt_FunctionDispatch(function, self, rest.get(), kwargs);
    }
    return Rt_FunctionDispatch(function, f->self, args, kwargs);
}

static PyObject *function_descr_get(PyObject *function, PyObject *instance, PyObject *owner) noexcept {
    const int flags = as_function(function)->binding_flags;
    if (flags & RT_FUNC_STATIC) {
        Py_INCREF(function);
        return function;
    }
    if (flags & RT_FUNC_CLASSMETHOD) {
        PyObject *target = owner;
        if (target == nullptr && instance != nullptr) target = reinterpret_cast<PyObject *>(Py_TYPE(instance));
        if (target == nullptr) {
            Py_INCREF(function);
            return function;
        }
        return PyMethod_New(function, target);
    }
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(function);
        return function;
    }
    return PyMethod_New(function, instance);
}

// --- Representation and pickling ---------------------------------------------

static PyObject *function_repr(PyObject *function) noexcept {
    return PyUnicode_FromFormat("<" RT_FUNCTION_TYPE_NAME " %U at %p>",
                                as_function(function)->qualified_name, function);
}

// Pickled by reference: the name of a global of the function's __module__,
// the one it was defined under whatever __name__ says now.
static PyObject *function_reduce(PyObject *function, PyObject *) noexcept {
    return PyUnicode_FromString(as_function(function)->method_def->ml_name);
}

// --- Collector support ----------------------------------------------------------

static int function_traverse(PyObject *function, visitproc visit, void *arg) noexcept {
    Rt_Function *f = as_function(function);
    Py_VISIT(f->closure);
    Py_VISIT(f->module_name);
    Py_VISIT(f->attr_dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualified_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->owner_class);
    Py_VISIT(f->positional_defaults);
    Py_VISIT(f->keyword_defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->builtins);
    Py_VISIT(f->type_params);
    if (f->defaults_block != nullptr) {
        for (int i = 0; i < f->defaults_object_count; ++i) Py_VISIT(f->defaults_block[i]);
    }
    return 0;
}

static int function_clear(PyObject *function) noexcept {
    Rt_Function *f = as_function(function);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->attr_dict);
    Py_CLEAR(f->name);
    replace_field(&f->qualified_name, ClearedName);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->owner_class);
    Py_CLEAR(f->positional_defaults);
    Py_CLEAR(f->keyword_defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->type_params);
    if (f->defaults_block != nullptr) {
        PyObject **block = f->defaults_block;
        const int count = f->defaults_object_count;
        f->defaults_block = nullptr;
        f->defaults_object_count = 0;
        for (int i = 0; i < count; ++i) Py_CLEAR(block[i]);
        PyObject_Free(block);
    }
    return 0;
}

static void function_dealloc(PyObject *function) noexcept {
    Rt_Function *f = as_function(function);
    PyObject_GC_UnTrack(function);
    if (f->weak_refs != nullptr) PyObject_ClearWeakRefs(function);
    function_clear(function);
    Py_CLEAR(f->qualified_name);
    PyObject_GC_Del(function);
}

// --- Attributes ---------------------------------------------------------------------

static PyObject *new_ref_or_none(PyObject *value) {
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    return value;
}

static PyObject *function_get_doc(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    if (f->doc == nullptr && f->method_def->ml_doc != nullptr) {
        f->doc = PyUnicode_FromString(f->method_def->ml_doc);
        if (f->doc == nullptr) return nullptr;
    }
    return new_ref_or_none(f->doc);
}

static int function_set_doc(PyObject *function, PyObject *value, void *) noexcept {
    replace_field(&as_function(function)->doc, value != nullptr ? value : Py_None);
    return 0;
}

static PyObject *function_get_name(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    if (f->name == nullptr) {
        f->name = PyUnicode_InternFromString(f->method_def->ml_name);
        if (f->name == nullptr) return nullptr;
    }
    Py_INCREF(f->name);
    return f->name;
}

static int function_set_name(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    replace_field(&as_function(function)->name, value);
    return 0;
}

static PyObject *function_get_qualname(PyObject *function, void *) noexcept {
    return new_ref_or_none(as_function(function)->qualified_name);
}

static int function_set_qualname(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    replace_field(&as_function(function)->qualified_name, value);
    return 0;
}

static PyObject *function_get_self(PyObject *function, void *) noexcept {
    return new_ref_or_none(as_function(function)->closure);
}

static PyObject *function_get_dict(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    if (f->attr_dict == nullptr) {
        f->attr_dict = PyDict_New();
        if (f->attr_dict == nullptr) return nullptr;
    }
    Py_INCREF(f->attr_dict);
    return f->attr_dict;
}

static int function_set_dict(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    replace_field(&as_function(function)->attr_dict, value);
    return 0;
}

static PyObject *function_get_globals(PyObject *function, void *) noexcept {
    return new_ref_or_none(as_function(function)->globals);
}

static PyObject *function_get_closure(PyObject *, void *) noexcept {
    Py_RETURN_NONE;
}

static PyObject *function_get_code(PyObject *function, void *) noexcept {
    return new_ref_or_none(as_function(function)->code);
}

// Fills the defaults fields from the hook, on the first read of either.  A
// field that was already set keeps its value: the hook only supplies what
// nobody has given yet.  -1 with the hook's error.
static int fill_defaults(Rt_Function *f) {
    Ref pair = Ref::steal(f->defaults_hook(reinterpret_cast<PyObject *>(f)));
    if (!pair) return -1;
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "defaults hook must return a pair");
        return -1;
    }
    if (f->positional_defaults == nullptr) replace_field(&f->positional_defaults, PyTuple_GET_ITEM(pair.get(), 0));
    if (f->keyword_defaults == nullptr) replace_field(&f->keyword_defaults, PyTuple_GET_ITEM(pair.get(), 1));
    return 0;
}

static PyObject *function_get_defaults(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    if (f->positional_defaults == nullptr && f->defaults_hook != nullptr && fill_defaults(f) < 0) {
        return nullptr;
    }
    return new_ref_or_none(f->positional_defaults);
}

static int function_set_defaults(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace_field(&as_function(function)->positional_defaults, value);
    return 0;
}

static PyObject *function_get_kwdefaults(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    if (f->keyword_defaults == nullptr && f->defaults_hook != nullptr && fill_defaults(f) < 0) {
        return nullptr;
    }
    return new_ref_or_none(f->keyword_defaults);
}

static int function_set_kwdefaults(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace_field(&as_function(function)->keyword_defaults, value);
    return 0;
}

static PyObject *function_get_annotations(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    if (f->annotations == nullptr) {
#if RT_FUNCTION_ANNOTATE
        // Made by __annotate__ when there is one, asked for the values.
        if (f->annotate != nullptr && PyCallable_Check(f->annotate)) {
            Ref annotate = Ref::borrow(f->annotate);
            Ref made = Ref::steal(PyObject_CallFunction(annotate.get(), "i", 1));
            if (!made) return nullptr;
            if (!PyDict_Check(made.get())) {
                PyErr_Format(PyExc_TypeError, RT_ANNOTATE_NOT_DICT, Py_TYPE(made.get())->tp_name);
                return nullptr;
            }
            replace_field(&f->annotations, made.get());
            return new_ref_or_none(f->annotations);
        }
#endif
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}

static int function_set_annotations(PyObject *function, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Rt_Function *f = as_function(function);
    replace_field(&f->annotations, value);
#if RT_FUNCTION_ANNOTATE
    // Annotations given by hand replace the function that would make them.
    replace_field(&f->annotate, nullptr);
#endif
    return 0;
}

#if RT_FUNCTION_ANNOTATE
static PyObject *function_get_annotate(PyObject *function, void *) noexcept {
    return new_ref_or_none(as_function(function)->annotate);
}

static int function_set_annotate(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    Rt_Function *f = as_function(function);
    if (value == Py_None) {
        replace_field(&f->annotate, nullptr);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    // A new one makes the annotations again on the next read.
    replace_field(&f->annotate, value);
    replace_field(&f->annotations, nullptr);
    return 0;
}
#endif

#if RT_FUNCTION_TYPE_PARAMS
static PyObject *function_get_type_params(PyObject *function, void *) noexcept {
    Rt_Function *f = as_function(function);
    return new_ref_or_none(f->type_params != nullptr ? f->type_params : EmptyTuple);
}

static int function_set_type_params(PyObject *function, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    replace_field(&as_function(function)->type_params, value);
    return 0;
}
#endif

// --- The type record ----------------------------------------------------------------

static PyGetSetDef function_getset[] = {
    {RT_TEXT("func_doc"), function_get_doc, function_set_doc, nullptr, nullptr},
    {RT_TEXT("__doc__"), function_get_doc, function_set_doc, nullptr, nullptr},
    {RT_TEXT("func_name"), function_get_name, function_set_name, nullptr, nullptr},
    {RT_TEXT("__name__"), function_get_name, function_set_name, nullptr, nullptr},
    {RT_TEXT("__qualname__"), function_get_qualname, function_set_qualname, nullptr, nullptr},
    {RT_TEXT("__self__"), function_get_self, nullptr, nullptr, nullptr},
    {RT_TEXT("func_dict"), function_get_dict, function_set_dict, nullptr, nullptr},
    {RT_TEXT("__dict__"), function_get_dict, function_set_dict, nullptr, nullptr},
    {RT_TEXT("func_globals"), function_get_globals, nullptr, nullptr, nullptr},
    {RT_TEXT("__globals__"), function_get_globals, nullptr, nullptr, nullptr},
    {RT_TEXT("func_closure"), function_get_closure, nullptr, nullptr, nullptr},
    {RT_TEXT("__closure__"), function_get_closure, nullptr, nullptr, nullptr},
    {RT_TEXT("func_code"), function_get_code, nullptr, nullptr, nullptr},
    {RT_TEXT("__code__"), function_get_code, nullptr, nullptr, nullptr},
    {RT_TEXT("func_defaults"), function_get_defaults, function_set_defaults, nullptr, nullptr},
    {RT_TEXT("__defaults__"), function_get_defaults, function_set_defaults, nullptr, nullptr},
    {RT_TEXT("__kwdefaults__"), function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {RT_TEXT("__annotations__"), function_get_annotations, function_set_annotations, nullptr, nullptr},
#if RT_FUNCTION_ANNOTATE
    {RT_TEXT("__annotate__"), function_get_annotate, function_set_annotate, nullptr, nullptr},
#endif
#if RT_FUNCTION_TYPE_PARAMS
    {RT_TEXT("__type_params__"), function_get_type_params, function_set_type_params, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMemberDef function_members[] = {
    {RT_TEXT("__module__"), T_OBJECT, offsetof(Rt_Function, module_name), PY_WRITE_RESTRICTED, nullptr},
#if RT_FUNCTION_BUILTINS
    {RT_TEXT("__builtins__"), T_OBJECT, offsetof(Rt_Function, builtins), READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No constructor and not a base type: instances come only from
// Rt_FunctionNew, and Python code can neither make nor subclass them.
// Slots not named here are empty on purpose (PyType_Ready inherits them
// from object), so the record names only those it sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionTypeRecord = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = RT_FUNCTION_TYPE_NAME,
    .tp_basicsize = sizeof(Rt_Function),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    RT_TYPE_VECTORCALL(Rt_Function, vectorcall)
    .tp_repr = function_repr,
    .tp_call = function_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | RT_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Rt_Function, weak_refs),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Rt_Function, attr_dict),
};
#pragma GCC diagnostic pop

// --- Sharing the type ---------------------------------------------------------------

// The refusals of a published object name the module table entry it was
// found in, and the type's name in their one placeholder.
#define RT_SHARED_TYPE_REFUSAL(what)                                                      \
    "the shared function type %.200s of the Vemro runtime, in the module table entry " \
    RT_SHARED_TYPE_MODULE_NAME ", " what

// Whether `type`, published under the record's name, is a function type that
// a runtime layer of this version made: as the record, a static type (every
// class that Python code makes is a heap type, so none can pass), with the
// collector's support and not a base type, readied, with the record's name
// and offsets.  The size is checked before, with a message of its own.
static bool made_by_runtime(PyTypeObject *type, const PyTypeObject *record) {
    const unsigned long kind = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_READY;
    return (PyType_GetFlags(type) & kind) == (Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_READY) &&
           type->tp_base == &PyBaseObject_Type && type->tp_itemsize == record->tp_itemsize &&
           type->tp_dictoffset == record->tp_dictoffset &&
           type->tp_weaklistoffset == record->tp_weaklistoffset && strcmp(type->tp_name, record->tp_name) == 0;
}

PyTypeObject *Rt_FetchSharedType(PyTypeObject *record, PyObject *shared_module) {
    Ref shared = Ref::borrow(shared_module);
    PyObject *found = PyObject_GetAttrString(shared.get(), record->tp_name);
    if (found != nullptr) {
        Ref published = Ref::steal(found);
        if (!PyType_Check(found)) {
            PyErr_Format(PyExc_TypeError, RT_SHARED_TYPE_REFUSAL("is not a type object"), record->tp_name);
            return nullptr;
        }
        auto *type = reinterpret_cast<PyTypeObject *>(found);
        if (type->tp_basicsize != record->tp_basicsize) {
            PyErr_Format(PyExc_TypeError, RT_SHARED_TYPE_REFUSAL("has the wrong size, try recompiling"),
                         record->tp_name);
            return nullptr;
        }
        if (!made_by_runtime(type, record)) {
            PyErr_Format(PyExc_TypeError, RT_SHARED_TYPE_REFUSAL("is a type that the Vemro runtime did not make"),
                         record->tp_name);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject *>(published.release());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (PyType_Ready(record) < 0) return nullptr;
    if (PyObject_SetAttrString(shared.get(), record->tp_name, reinterpret_cast<PyObject *>(record)) < 0) {
        return nullptr;
    }
    Py_INCREF(record);
    return record;
}

int Rt_FunctionTypeInit() {
    if (ClearedName == nullptr) {
        ClearedName = PyUnicode_FromStringAndSize("", 0);
        if (ClearedName == nullptr) return -1;
    }

    Ref shared = Ref::steal(PyImport_AddModuleRef(RT_SHARED_TYPE_MODULE_NAME));
    if (!shared) {
        Rt_FunctionType = nullptr;
        return -1;
    }
    Rt_FunctionType = Rt_FetchSharedType(&FunctionTypeRecord, shared.get());
    return Rt_FunctionType == nullptr ? -1 : 0;
}
