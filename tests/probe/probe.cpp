// _vemro_probe: a test-only module that links the same runtime layer (and
// constant tables) as Vemro and exposes its functions to the tests.  It is
// never installed.
//
// It initialises the runtime's module-wide state for itself: its own
// module dictionary as the globals of lookups (replaceable with
// set_globals), the shared support module, and the shared function type,
// which it fetches from (or publishes to) the same registry as Vemro.
#include "module/constants.h"
#include "runtime/call.h"
#include "runtime/function.h"
#include "runtime/imports.h"
#include "runtime/lookup.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "runtime/strings.h"
#include "runtime/traceback.h"
#include "runtime/version_check.h"

// System headers only after the interpreter's (runtime/python.h says why).
#include <string.h>

#include <string>
#include <utility>
#include <vector>

// --- Argument helpers ----------------------------------------------------------

// An interned copy of a str argument, its hash stored, as the module's
// names are made.  New reference.
static PyObject *interned(PyObject *name) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "name must be a str");
        return nullptr;
    }
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    if (PyObject_Hash(name) == -1) {
        Py_DECREF(name);
        return nullptr;
    }
    return name;
}

static PyObject *none_to_null(PyObject *o) { return o == Py_None ? nullptr : o; }

// --- Version check and imports --------------------------------------------------

static PyObject *probe_check_version(PyObject *, PyObject *args) {
    const char *module_name, *version;
    if (!PyArg_ParseTuple(args, "ss", &module_name, &version)) return nullptr;
    const int status = Rt_CheckInterpreterVersion(module_name, version);
    if (status < 0) return nullptr;
    return PyLong_FromLong(status);
}

static PyObject *probe_import_module(PyObject *, PyObject *args) {
    PyObject *name, *fromlist = Py_None;
    int level = -1;
    if (!PyArg_ParseTuple(args, "U|Oi", &name, &fromlist, &level)) return nullptr;
    return Rt_ImportModule(name, none_to_null(fromlist), level);
}

static PyObject *probe_import_name(PyObject *, PyObject *args) {
    PyObject *module, *name;
    if (!PyArg_ParseTuple(args, "OU", &module, &name)) return nullptr;
    return Rt_ImportName(module, name);
}

// --- Strings and constants --------------------------------------------------------

// Builds a table given as rows (text: bytes, size, encoding or None,
// is_unicode, is_str, intern); a None row ends the table there, as a null
// target does.  Returns the objects made, in order; on failure raises with
// the made objects attached as the exception's `made` attribute.
static PyObject *probe_build_strings(PyObject *, PyObject *rows) {
    Rt_Ref seq = Rt_Ref::steal(PySequence_Fast(rows, "rows must be a sequence"));
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    auto *table = static_cast<StringTableEntry *>(PyMem_Calloc(static_cast<size_t>(n + 1), sizeof(StringTableEntry)));
    auto *slots = static_cast<PyObject **>(PyMem_Calloc(static_cast<size_t>(n + 1), sizeof(PyObject *)));
    Rt_Ref result;
    Py_ssize_t used = n;
    if (table == nullptr || slots == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (row == Py_None) {
            used = i;
            break;
        }
        const char *text, *encoding;
        Py_ssize_t text_len, size;
        int is_unicode, is_str, intern;
        if (!PyArg_ParseTuple(row, "y#nzppp", &text, &text_len, &size, &encoding, &is_unicode, &is_str,
                              &intern)) {
            goto done;
        }
        table[i] = StringTableEntry{&slots[i], text, size, encoding, static_cast<char>(is_unicode),
                                    static_cast<char>(is_str), static_cast<char>(intern)};
    }
    {
        // Rows past `used` keep a null target: the walk must stop there.
        for (Py_ssize_t i = used; i <= n; ++i) table[i].target = nullptr;
        const int status = Rt_BuildStrings(table);
        Rt_Ref made = Rt_Ref::steal(PyList_New(0));
        if (!made) goto done;
        for (Py_ssize_t i = 0; i < used && slots[i] != nullptr; ++i) {
            if (PyList_Append(made.get(), slots[i]) < 0) goto done;
        }
        if (status < 0) {
            PyObject *pending = PyErr_GetRaisedException();
            if (pending != nullptr) PyObject_SetAttrString(pending, "made", made.get());
            PyErr_SetRaisedException(pending);
            goto done;
        }
        result = std::move(made);
    }
done:
    if (slots != nullptr) {
        for (Py_ssize_t i = 0; i <= n; ++i) Py_XDECREF(slots[i]);
    }
    PyMem_Free(slots);
    PyMem_Free(table);
    return result.release();
}

// Vemro's string table as rows (text, size, encoding, is_unicode, is_str, intern).
static PyObject *probe_module_string_table(PyObject *, PyObject *) {
    Rt_Ref rows = Rt_Ref::steal(PyList_New(0));
    if (!rows) return nullptr;
    for (const StringTableEntry *e = ModuleStringTable; e->target != nullptr; ++e) {
        Rt_Ref row = Rt_Ref::steal(Py_BuildValue("(ynziii)", e->text, e->size, e->encoding, e->is_unicode,
                                           e->is_str, e->intern));
        if (!row || PyList_Append(rows.get(), row.get()) < 0) return nullptr;
    }
    return rows.release();
}

static PyObject *probe_docstring_bytes(PyObject *, PyObject *) {
    return PyBytes_FromString(MainDocstring);
}

// --- Traceback records and the code cache --------------------------------------

// The functions that records name, one per (name, source file), made on
// first use and kept for the life of the process, as a module keeps its own.
struct ProbeFunction {
    std::string name, file;
    Rt_TracebackFunction function;
};
static std::vector<ProbeFunction *> ProbeFunctions;

static Rt_TracebackFunction &probe_function(const char *name, const char *file) {
    for (ProbeFunction *known : ProbeFunctions) {
        if (known->name == name && known->file == file) return known->function;
    }
    auto *made = new ProbeFunction{name, file, {}};
    made->function = Rt_TracebackFunction{made->name.c_str(), made->file.c_str(), "tests/probe/probe.cpp"};
    ProbeFunctions.push_back(made);
    return made->function;
}

// raise_with_record(exc, function_name, source_line, impl_line=0, file="Vemro.py",
// names=None, values=None): raises `exc` after adding one record for it;
// with `names` (a tuple of str) the entry shows the locals of `values` (a
// list as long, None for unbound).
static PyObject *probe_raise_with_record(PyObject *, PyObject *args) {
    PyObject *exc, *names = Py_None, *values = Py_None;
    const char *function_name, *file = "Vemro.py";
    int source_line, impl_line = 0;
    if (!PyArg_ParseTuple(args, "Osi|isOO", &exc, &function_name, &source_line, &impl_line, &file,
                          &names, &values)) {
        return nullptr;
    }
    std::vector<PyObject *> bound;
    if (names != Py_None) {
        if (!PyTuple_Check(names) || !PyList_Check(values) || PyList_GET_SIZE(values) != PyTuple_GET_SIZE(names)) {
            PyErr_SetString(PyExc_TypeError, "names: a tuple; values: a list as long");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
            PyObject *value = PyList_GET_ITEM(values, i);
            bound.push_back(value == Py_None ? nullptr : value);
        }
    }
    Rt_TracebackFunction &function = probe_function(function_name, file);
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    } else {
        PyErr_SetObject(exc, nullptr);
    }
    // The list holds the values while the record runs.
    if (names != Py_None) {
        Rt_RecordTraceback(function, ErrorLocation{source_line, impl_line}, names, bound.data());
    } else {
        Rt_RecordTraceback(function, ErrorLocation{source_line, impl_line});
    }
    return nullptr;
}

// cache_key(function_name, line, file="Vemro.py"): the cache key of that
// line of that function (the negated failure site when sites are shown).
static PyObject *probe_cache_key(PyObject *, PyObject *args) {
    const char *function_name, *file = "Vemro.py";
    int line;
    if (!PyArg_ParseTuple(args, "si|s", &function_name, &line, &file)) return nullptr;
    return PyLong_FromLongLong(Rt_CodeCacheKey(probe_function(function_name, file), line));
}

static PyObject *probe_cache_state(PyObject *, PyObject *) {
    Rt_Ref keys = Rt_Ref::steal(PyList_New(0));
    if (!keys) return nullptr;
    for (int i = 0; i < CodeObjectCache.count; ++i) {
        Rt_Ref key = Rt_Ref::steal(PyLong_FromLongLong(CodeObjectCache.entries[i].key));
        if (!key || PyList_Append(keys.get(), key.get()) < 0) return nullptr;
    }
    return Py_BuildValue("{sOsisi}", "keys", keys.get(), "count", CodeObjectCache.count, "capacity",
                         CodeObjectCache.capacity);
}

static PyObject *probe_cache_find(PyObject *, PyObject *arg) {
    const Rt_CodeSiteKey key = PyLong_AsLongLong(arg);
    if (key == -1 && PyErr_Occurred()) return nullptr;
    PyObject *code = Rt_CodeCacheFind(CodeObjectCache, key);
    if (code == nullptr) Py_RETURN_NONE;
    Py_INCREF(code);
    return code;
}

static PyObject *probe_cache_position(PyObject *, PyObject *arg) {
    const Rt_CodeSiteKey key = PyLong_AsLongLong(arg);
    if (key == -1 && PyErr_Occurred()) return nullptr;
    if (CodeObjectCache.entries == nullptr) Py_RETURN_NONE;
    return PyLong_FromLong(Rt_CodeCachePosition(CodeObjectCache, key));
}

static PyObject *probe_cache_insert(PyObject *, PyObject *args) {
    long long key;
    PyObject *code;
    if (!PyArg_ParseTuple(args, "LO", &key, &code)) return nullptr;
    Rt_CodeCacheInsert(CodeObjectCache, key, code);
    Py_RETURN_NONE;
}

static PyObject *probe_show_impl_lines(PyObject *, PyObject *) {
    return PyBool_FromLong(Rt_ShowImplementationLines());
}

// --- Function objects ------------------------------------------------------------

// C functions of each convention; each reports what it received.
static PyObject *echo_varargs(PyObject *self, PyObject *args) {
    return Py_BuildValue("(sOO)", "varargs", self, args);
}

static PyObject *echo_keywords(PyObject *self, PyObject *args, PyObject *kwargs) {
    return Py_BuildValue("(sOOO)", "keywords", self, args, kwargs ? kwargs : Py_None);
}

static PyObject *echo_noargs(PyObject *self, PyObject *arg) {
    return Py_BuildValue("(sOO)", "noargs", self, arg ? Py_True : Py_False);
}

static PyObject *echo_o(PyObject *self, PyObject *arg) {
    return Py_BuildValue("(sOO)", "o", self, arg);
}

static PyObject *echo_fast(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    Rt_Ref tuple = Rt_Ref::steal(PyTuple_New(n));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    return Py_BuildValue("(sOO)", "fast", self ? self : Py_None, tuple.get());
}

static PyObject *echo_fast_keywords(PyObject *self, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
    Rt_Ref tuple = Rt_Ref::steal(PyTuple_New(n));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    return Py_BuildValue("(sOOO)", "fast_keywords", self ? self : Py_None, tuple.get(),
                         kwnames ? kwnames : Py_None);
}

static PyObject *null_without_error(PyObject *, PyObject *) { return nullptr; }

static PyObject *defaults_pair(PyObject *) {
    return Py_BuildValue("((ii){si})", 1, 2, "k", 3);
}

// The method definitions of made functions live as long as the process,
// as a function's definition must.  One is kept per (flags, name, doc) and
// shared by every function made with them, so that making functions again
// and again holds no more memory than making them once.  Each entry is a
// tuple (definition bytes, name bytes, doc bytes or None); the bytes never
// move, and the definition points into the other two.
static PyMethodDef *method_definition(int flags, const char *name, const char *doc) {
    static PyObject *Definitions = nullptr;
    if (Definitions == nullptr && (Definitions = PyDict_New()) == nullptr) return nullptr;
    Rt_Ref key = Rt_Ref::steal(Py_BuildValue("(iyz)", flags, name, doc));
    if (!key) return nullptr;
    PyObject *entry = PyDict_GetItemWithError(Definitions, key.get());
    if (entry != nullptr) {
        return reinterpret_cast<PyMethodDef *>(PyBytes_AS_STRING(PyTuple_GET_ITEM(entry, 0)));
    }
    if (PyErr_Occurred()) return nullptr;

    Rt_Ref storage = Rt_Ref::steal(PyBytes_FromStringAndSize(nullptr, sizeof(PyMethodDef)));
    Rt_Ref name_copy = Rt_Ref::steal(PyBytes_FromString(name));
    Rt_Ref doc_copy = Rt_Ref::steal(doc ? PyBytes_FromString(doc) : Rt_Ref::borrow(Py_None).release());
    if (!storage || !name_copy || !doc_copy) return nullptr;
    auto *def = reinterpret_cast<PyMethodDef *>(PyBytes_AS_STRING(storage.get()));
    def->ml_name = PyBytes_AS_STRING(name_copy.get());
    def->ml_doc = doc ? PyBytes_AS_STRING(doc_copy.get()) : nullptr;
    def->ml_flags = flags;
    switch (flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) {
    case METH_VARARGS | METH_KEYWORDS:
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(echo_keywords));
        break;
    case METH_FASTCALL | METH_KEYWORDS:
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(echo_fast_keywords));
        break;
    case METH_NOARGS: def->ml_meth = echo_noargs; break;
    case METH_O: def->ml_meth = echo_o; break;
    default: def->ml_meth = echo_varargs; break;
    }
    Rt_Ref made = Rt_Ref::steal(PyTuple_Pack(3, storage.get(), name_copy.get(), doc_copy.get()));
    if (!made || PyDict_SetItem(Definitions, key.get(), made.get()) < 0) return nullptr;
    return def;
}

// make_function(flags, binding=0, name="f", qualname=None, module=None,
//               doc=None, code=None, closure=None, defaults_hook=False):
// an Rt_Function whose C function echoes its arguments in the convention
// that `flags` names.
static PyObject *probe_make_function(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"flags", "binding", "name", "qualname", "module", "doc",
                                     "code", "closure", "defaults_hook", nullptr};
    int flags, binding = 0, hook = 0;
    const char *name = "f", *doc = nullptr;
    PyObject *qualname = Py_None, *module = Py_None, *code = Py_None, *closure = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|isOOzOOp", const_cast<char **>(keywords), &flags,
                                     &binding, &name, &qualname, &module, &doc, &code, &closure, &hook)) {
        return nullptr;
    }
    Rt_Ref qual = qualname == Py_None ? Rt_Ref::steal(PyUnicode_FromString(name)) : Rt_Ref::borrow(qualname);
    if (!qual) return nullptr;
    PyMethodDef *def = method_definition(flags, name, doc);
    if (def == nullptr) return nullptr;
    PyObject *f = Rt_FunctionNew(def, binding, qual.get(), none_to_null(closure), none_to_null(module),
                                 ModuleDict, none_to_null(code));
    if (f != nullptr && hook) reinterpret_cast<Rt_Function *>(f)->defaults_hook = defaults_pair;
    return f;
}

// builtin(kind): an exact built-in function (PyCFunction_Type) of a given
// convention, bound to `self` when given: "o", "noargs", "varargs",
// "keywords", "fast", "fast_keywords", "null_noargs", "null_o",
// "null_varargs".
static PyMethodDef BuiltinDefs[] = {
    {"b_o", echo_o, METH_O, nullptr},
    {"b_noargs", echo_noargs, METH_NOARGS, nullptr},
    {"b_varargs", echo_varargs, METH_VARARGS, nullptr},
    {"b_keywords", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(echo_keywords)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"b_fast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(echo_fast)), METH_FASTCALL,
     nullptr},
    {"b_fast_keywords",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(echo_fast_keywords)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"b_null_noargs", null_without_error, METH_NOARGS, nullptr},
    {"b_null_o", null_without_error, METH_O, nullptr},
    {"b_null_varargs", null_without_error, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyObject *probe_builtin(PyObject *, PyObject *args) {
    const char *kind;
    PyObject *self = Py_None;
    if (!PyArg_ParseTuple(args, "s|O", &kind, &self)) return nullptr;
    for (PyMethodDef *def = BuiltinDefs; def->ml_name != nullptr; ++def) {
        if (strcmp(def->ml_name + 2, kind) == 0) return PyCFunction_NewEx(def, self, nullptr);
    }
    PyErr_Format(PyExc_ValueError, "no built-in of kind %s", kind);
    return nullptr;
}

static PyObject *probe_function_type(PyObject *, PyObject *) {
    Py_INCREF(Rt_FunctionType);
    return reinterpret_cast<PyObject *>(Rt_FunctionType);
}

static PyObject *probe_function_record_size(PyObject *, PyObject *) {
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(sizeof(Rt_Function)));
}

static PyObject *probe_function_check(PyObject *, PyObject *arg) {
    return PyBool_FromLong(Rt_FunctionCheck(arg));
}

static PyObject *probe_fetch_shared_type(PyObject *, PyObject *module) {
    return reinterpret_cast<PyObject *>(Rt_FetchSharedType(&FunctionTypeRecord, module));
}

static PyObject *probe_dispatch(PyObject *, PyObject *args) {
    PyObject *function, *self, *call_args, *kwargs = Py_None;
    if (!PyArg_ParseTuple(args, "OOO!|O", &function, &self, &PyTuple_Type, &call_args, &kwargs)) return nullptr;
    if (!Rt_FunctionCheck(function)) {
        PyErr_SetString(PyExc_TypeError, "not a vemro_function");
        return nullptr;
    }
    return Rt_FunctionDispatch(function, self, call_args, none_to_null(kwargs));
}

// --- Calls ----------------------------------------------------------------------------

static PyObject *probe_call_object(PyObject *, PyObject *args) {
    PyObject *callable, *call_args, *kwargs = Py_None;
    if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs)) return nullptr;
    return Rt_CallObject(callable, call_args, none_to_null(kwargs));
}

static PyObject *probe_call_without_args(PyObject *, PyObject *callable) {
    return Rt_CallWithoutArgs(callable);
}

static PyObject *probe_call_with_one_arg(PyObject *, PyObject *args) {
    PyObject *callable, *arg;
    if (!PyArg_ParseTuple(args, "OO", &callable, &arg)) return nullptr;
    return Rt_CallWithOneArg(callable, arg);
}

// call_cfunction_o(f[, arg]): without arg the entry point gets null.
static PyObject *probe_call_cfunction_o(PyObject *, PyObject *args) {
    PyObject *function, *arg = nullptr;
    if (!PyArg_ParseTuple(args, "O|O", &function, &arg)) return nullptr;
    if (!PyCFunction_Check(function) && !Rt_FunctionCheck(function)) {
        PyErr_SetString(PyExc_TypeError, "not a C function");
        return nullptr;
    }
    return Rt_CallCFunctionO(function, arg);
}

static PyObject *probe_call_python_function(PyObject *, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || !PyFunction_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_SetString(PyExc_TypeError, "a plain Python function comes first");
        return nullptr;
    }
    return Rt_CallPythonFunction(PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 1), n - 1);
}

static PyObject *probe_call_cfunction_array(PyObject *, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || Py_TYPE(PyTuple_GET_ITEM(args, 0)) != &PyCFunction_Type ||
        !(PyCFunction_GET_FLAGS(PyTuple_GET_ITEM(args, 0)) & METH_FASTCALL)) {
        PyErr_SetString(PyExc_TypeError, "a fast built-in function comes first");
        return nullptr;
    }
    return Rt_CallCFunctionArray(PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 1), n - 1);
}

static PyObject *probe_call_array(PyObject *, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "a callee comes first");
        return nullptr;
    }
    return Rt_CallArray(PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 1), n - 1);
}

// call_unpacking(callee, *args) with 0, 1 or 2 args: the call sequence of
// the module's call sites (the callee reference they take is our own).
static PyObject *probe_call_unpacking(PyObject *, PyObject *args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || n > 3) {
        PyErr_SetString(PyExc_TypeError, "call_unpacking(callee, *args) takes 0 to 2 args");
        return nullptr;
    }
    PyObject *callee = PyTuple_GET_ITEM(args, 0);
    Py_INCREF(callee);
    switch (n) {
    case 1: return Rt_CallUnpacking0(Rt_Give(callee));
    case 2: return Rt_CallUnpacking1(Rt_Give(callee), PyTuple_GET_ITEM(args, 1));
    default: return Rt_CallUnpacking2(Rt_Give(callee), PyTuple_GET_ITEM(args, 1), PyTuple_GET_ITEM(args, 2));
    }
}

// --- Lookups and items -----------------------------------------------------------------

// set_globals(d): the dictionary that lookup_global reads first.
static PyObject *probe_set_globals(PyObject *, PyObject *d) {
    if (!PyDict_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "globals must be a dict");
        return nullptr;
    }
    Py_INCREF(d);
    Py_XSETREF(ModuleDict, d);
    // As the module does with its own dictionary; the answer is what
    // globals_followed reports.
    (void)Rt_FollowDictChanges(d);
    Py_RETURN_NONE;
}

// globals_followed(): whether cached reads of the globals may keep values.
static PyObject *probe_globals_followed(PyObject *, PyObject *) {
    return PyBool_FromLong(Rt_DictChangeStamp(ModuleDict) != 0);
}

// globals_stamp(): the change stamp of the globals (0: not followed).
static PyObject *probe_globals_stamp(PyObject *, PyObject *) {
    return PyLong_FromUnsignedLongLong(Rt_DictChangeStamp(ModuleDict));
}

// stop_following(): gives the runtime's dictionary watcher back.
static PyObject *probe_stop_following(PyObject *, PyObject *) {
    Rt_StopFollowingDictChanges();
    Py_RETURN_NONE;
}

// A few independent read sites for the cached lookup.
static Rt_GlobalCache ReadSites[4];

static Rt_GlobalCache *read_site(int site) {
    if (site < 0 || site >= static_cast<int>(sizeof(ReadSites) / sizeof(ReadSites[0]))) {
        PyErr_SetString(PyExc_IndexError, "no such read site");
        return nullptr;
    }
    return &ReadSites[site];
}

// lookup_global_cached(name, site): the cached global read at read site `site`.
static PyObject *probe_lookup_global_cached(PyObject *, PyObject *args) {
    PyObject *name;
    int site;
    if (!PyArg_ParseTuple(args, "Ui", &name, &site)) return nullptr;
    Rt_GlobalCache *cache = read_site(site);
    if (cache == nullptr) return nullptr;
    Rt_Ref n = Rt_Ref::steal(interned(name));
    if (!n) return nullptr;
    return Rt_LookupModuleGlobal(n.get(), *cache);
}

// kept_global(site): what read site `site` would answer without a lookup,
// or None when its next read looks the name up.
static PyObject *probe_kept_global(PyObject *, PyObject *arg) {
    const long site = PyLong_AsLong(arg);
    if (site == -1 && PyErr_Occurred()) return nullptr;
    Rt_GlobalCache *cache = read_site(static_cast<int>(site));
    if (cache == nullptr) return nullptr;
    const uint64_t stamp = Rt_DictChangeStamp(ModuleDict);
    PyObject *kept = cache->value != nullptr && stamp != 0 && cache->version == stamp ? cache->value : Py_None;
    Py_INCREF(kept);
    return kept;
}

// take_dict_watchers(): takes every dictionary watcher id still free and
// returns how many it took (None where the interpreter has no watchers);
// give_back_dict_watchers() returns them.
#if RT_DICT_WATCHERS
static int TakenWatchers[64];
static int TakenWatcherCount = 0;

static int ignore_dict_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    return 0;
}
#endif

static PyObject *probe_take_dict_watchers(PyObject *, PyObject *) {
#if RT_DICT_WATCHERS
    int taken = 0;
    while (TakenWatcherCount < static_cast<int>(sizeof(TakenWatchers) / sizeof(TakenWatchers[0]))) {
        const int id = PyDict_AddWatcher(ignore_dict_change);
        if (id < 0) {
            PyErr_Clear();
            break;
        }
        TakenWatchers[TakenWatcherCount++] = id;
        ++taken;
    }
    return PyLong_FromLong(taken);
#else
    Py_RETURN_NONE;
#endif
}

static PyObject *probe_give_back_dict_watchers(PyObject *, PyObject *) {
#if RT_DICT_WATCHERS
    while (TakenWatcherCount > 0) {
        if (PyDict_ClearWatcher(TakenWatchers[--TakenWatcherCount]) < 0) return nullptr;
    }
#endif
    Py_RETURN_NONE;
}

static PyObject *probe_lookup_global(PyObject *, PyObject *name) {
    Rt_Ref n = Rt_Ref::steal(interned(name));
    if (!n) return nullptr;
    return Rt_LookupModuleGlobal(n.get());
}

static PyObject *probe_lookup_builtin(PyObject *, PyObject *name) {
    Rt_Ref n = Rt_Ref::steal(interned(name));
    if (!n) return nullptr;
    return Rt_LookupBuiltin(n.get());
}

static PyObject *probe_get_attribute(PyObject *, PyObject *args) {
    PyObject *object, *name;
    if (!PyArg_ParseTuple(args, "OU", &object, &name)) return nullptr;
    return Rt_GetAttribute(object, name);
}

static PyObject *probe_get_item(PyObject *, PyObject *args) {
    PyObject *object, *key;
    if (!PyArg_ParseTuple(args, "OO", &object, &key)) return nullptr;
    return Rt_GetItem(object, key);
}

static PyObject *probe_get_item_by_sequence(PyObject *, PyObject *args) {
    PyObject *object, *key;
    if (!PyArg_ParseTuple(args, "OO", &object, &key)) return nullptr;
    return Rt_GetItemBySequence(object, key);
}

static PyObject *probe_index_to_size(PyObject *, PyObject *arg) {
    const Py_ssize_t value = Rt_IndexToSize(arg);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromSsize_t(value);
}

static PyObject *probe_get_item_index(PyObject *, PyObject *args) {
    PyObject *object;
    Py_ssize_t index;
    int wraparound;
    if (!PyArg_ParseTuple(args, "Onp", &object, &index, &wraparound)) return nullptr;
    return Rt_GetItemIndex(object, index, wraparound);
}

static PyObject *probe_slices(PyObject *, PyObject *) {
    return Py_BuildValue("(OO)", ReverseSlice, DropLastSlice);
}

// --- The module ------------------------------------------------------------------------

#define ROW_O(name) {#name, probe_##name, METH_O, nullptr}
#define ROW_VARARGS(name) {#name, probe_##name, METH_VARARGS, nullptr}
#define ROW_NOARGS(name) {#name, probe_##name, METH_NOARGS, nullptr}

static PyMethodDef ProbeMethods[] = {
    ROW_VARARGS(check_version),
    ROW_VARARGS(import_module),
    ROW_VARARGS(import_name),
    ROW_O(build_strings),
    ROW_NOARGS(module_string_table),
    ROW_NOARGS(docstring_bytes),
    ROW_VARARGS(raise_with_record),
    ROW_NOARGS(cache_state),
    ROW_O(cache_find),
    ROW_VARARGS(cache_key),
    ROW_O(cache_position),
    ROW_VARARGS(cache_insert),
    ROW_NOARGS(show_impl_lines),
    {"make_function", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(probe_make_function)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    ROW_VARARGS(builtin),
    ROW_NOARGS(function_type),
    ROW_NOARGS(function_record_size),
    ROW_O(function_check),
    ROW_O(fetch_shared_type),
    ROW_VARARGS(dispatch),
    ROW_VARARGS(call_object),
    ROW_O(call_without_args),
    ROW_VARARGS(call_with_one_arg),
    ROW_VARARGS(call_cfunction_o),
    ROW_VARARGS(call_python_function),
    ROW_VARARGS(call_cfunction_array),
    ROW_VARARGS(call_array),
    ROW_VARARGS(call_unpacking),
    ROW_O(set_globals),
    ROW_O(lookup_global),
    ROW_NOARGS(globals_followed),
    ROW_NOARGS(globals_stamp),
    ROW_NOARGS(stop_following),
    ROW_VARARGS(lookup_global_cached),
    ROW_O(kept_global),
    ROW_NOARGS(take_dict_watchers),
    ROW_NOARGS(give_back_dict_watchers),
    ROW_O(lookup_builtin),
    ROW_VARARGS(get_attribute),
    ROW_VARARGS(get_item),
    ROW_VARARGS(get_item_by_sequence),
    ROW_O(index_to_size),
    ROW_VARARGS(get_item_index),
    ROW_NOARGS(slices),
    {nullptr, nullptr, 0, nullptr},
};

// The layout reports of the compat layer's mirrors (tests/probe/layout.cpp).
extern PyMethodDef ProbeLayoutMethods[];

static PyModuleDef ProbeDefinition = {
    PyModuleDef_HEAD_INIT, "_vemro_probe", nullptr, -1, ProbeMethods, nullptr, nullptr, nullptr, nullptr,
};

RT_MODULE_INIT PyInit__vemro_probe(void) {
    if (Rt_BuildEmptyConstants() < 0) return nullptr;
    if (BuildNamesAndNumbers() < 0) return nullptr;
    if (BuildDerivedConstants() < 0) return nullptr;
    if (Rt_FunctionTypeInit() < 0) return nullptr;
    PyObject *module = PyModule_Create(&ProbeDefinition);
    if (module == nullptr) return nullptr;
    if (PyModule_AddFunctions(module, ProbeLayoutMethods) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // Which build this is: "fast", or "public-only" where no private read
    // of the interpreter is compiled in (the tests of those reads skip).
    if (PyModule_AddStringConstant(module, "build_mode", RT_PRIVATE_READS ? "fast" : "public-only") < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    ModuleObject = module;
    ModuleDict = PyModule_GetDict(module);
    Py_INCREF(ModuleDict);
    (void)Rt_FollowDictChanges(ModuleDict);
    if (Rt_TakeSupportModules() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
