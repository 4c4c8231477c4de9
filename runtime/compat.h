// Everything that differs between the interpreters we support lives here.
//
// Code above this header is written once, against the newest interface;
// a backport keeps the newer public name and is guarded by the version
// that introduced it.  Only this file tests PY_VERSION_HEX, reads fields of
// the interpreter's own records (code objects, frames, dictionaries, types,
// thread state) or calls its private functions; compat.cpp beside it holds
// the state that some of these need.
#pragma once

// The supported range comes from python_versions.txt, through the -D flags
// that build_config.py adds to every build.
#if !defined(VEMRO_PY_OLDEST) || !defined(VEMRO_PY_PAST_NEWEST)
#error "VEMRO_PY_OLDEST and VEMRO_PY_PAST_NEWEST are not defined: build with the flags of build_config.py"
#elif PY_VERSION_HEX < VEMRO_PY_OLDEST || PY_VERSION_HEX >= VEMRO_PY_PAST_NEWEST
#error "this CPython is outside the range Vemro supports (python_versions.txt)"
#endif

// Frames were open structs up to 3.10: their line number and local slots
// could be written directly.  From 3.11 they are opaque.
#if PY_VERSION_HEX < 0x030B0000
#define RT_OPEN_FRAMES 1
#else
#define RT_OPEN_FRAMES 0
#endif

// --- Pending exception as one object (3.12) --------------------------------
#if PY_VERSION_HEX < 0x030C0000
// Backport of 3.12's PyErr_GetRaisedException: the pending exception,
// normalised, with its traceback attached; no error is left set.
static inline PyObject *PyErr_GetRaisedException(void) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Backport of 3.12's PyErr_SetRaisedException: steals the exception.
static inline void PyErr_SetRaisedException(PyObject *exc) {
    if (exc == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

// --- A module of the module table, by a reference of our own (3.13) --------
#if PY_VERSION_HEX < 0x030D0000
// Backport of 3.13's PyImport_AddModuleRef: the module registered under
// `name`, made and registered when there is none; a new reference, or null
// with the error set.  The module table holds what PyImport_AddModule gives
// only for as long as Python code leaves the entry in place.
static inline PyObject *PyImport_AddModuleRef(const char *name) {
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
}
#endif

// --- Calling a plain Python function without a tuple ------------------------
// The interpreter's own fast call: the same binding, defaults, errors and
// frame (name, qualified name) as a call from Python code.
static inline PyObject *Rt_FastCallPythonFunction(PyObject *func, PyObject *const *args,
                                                  Py_ssize_t n) {
#if PY_VERSION_HEX < 0x03080000
    return _PyFunction_FastCallDict(func, const_cast<PyObject **>(args), n, nullptr);
#elif PY_VERSION_HEX < 0x03090000
    return _PyObject_Vectorcall(func, args, static_cast<size_t>(n), nullptr);
#else
    return PyObject_Vectorcall(func, args, static_cast<size_t>(n), nullptr);
#endif
}

// From 3.11 the evaluation loop counts every frame it runs against the
// recursion limit itself, including one entered from C: a call into a plain
// Python function needs no count of its own around it.
#if PY_VERSION_HEX >= 0x030B0000
#define RT_PYTHON_FRAMES_COUNT_THEMSELVES 1
#else
#define RT_PYTHON_FRAMES_COUNT_THEMSELVES 0
#endif

// --- Method lookup without a bound method (3.7) ---------------------------
// From 3.7 the interpreter calls `o.name(...)` without making a bound
// method: a plain function (or method descriptor) found on the type, and not
// shadowed by the instance, comes back unbound (result 1) for a call with
// `o` in front of the arguments.  Its lookup is exported, though declared in
// a header only in 3.9 to 3.12.  3.6 has none: the attribute itself (0).
#if PY_VERSION_HEX >= 0x03070000 && (PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030D0000)
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif

static inline int Rt_GetMethodUnbound(PyObject *obj, PyObject *name, PyObject **method) {
#if PY_VERSION_HEX >= 0x03070000
    return _PyObject_GetMethod(obj, name, method);
#else
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    *method = getattro ? getattro(obj, name) : PyObject_GetAttr(obj, name);
    return 0;
#endif
}

// Calls `callable` through its vectorcall entry (3.8) when its type has one:
// true with *result set (null on failure); false when there is none.
static inline bool Rt_TryVectorcall(PyObject *callable, PyObject *const *args, Py_ssize_t n,
                                    PyObject **result) {
#if PY_VERSION_HEX >= 0x03090000
    vectorcallfunc call = PyVectorcall_Function(callable);
#elif PY_VERSION_HEX >= 0x03080000
    vectorcallfunc call = _PyVectorcall_Function(callable);
#endif
#if PY_VERSION_HEX >= 0x03080000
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

// --- The fast C calling convention -----------------------------------------
// 3.6 passes (self, args, nargs, kwnames) to every METH_FASTCALL function.
// From 3.7 a function without METH_KEYWORDS takes (self, args, nargs) only,
// so the four-argument form is used just where the function declares it.
// (3.9's METH_METHOD functions, which take the defining class as well, are
// instances of a subtype and so never pass an exact-type test.)
static inline PyObject *Rt_EnterFastCFunction(PyCFunction meth, int flags, PyObject *self,
                                              PyObject *const *args, Py_ssize_t n) {
#if PY_VERSION_HEX < 0x03070000
    (void)flags;
    auto fast = reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)(void)>(meth));
    return fast(self, const_cast<PyObject **>(args), n, nullptr);
#else
    if (flags & METH_KEYWORDS) {
        auto fast = reinterpret_cast<_PyCFunctionFastWithKeywords>(
            reinterpret_cast<void (*)(void)>(meth));
        return fast(self, args, n, nullptr);
    }
    auto fast = reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)(void)>(meth));
    return fast(self, args, n);
#endif
}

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
#if PY_VERSION_HEX >= 0x03080000
#define RT_HAVE_VECTORCALL 1
#define RT_CFUNCTION_TAIL vectorcallfunc vectorcall;
#define RT_CFUNCTION_TAIL_INIT(f, entry) ((f)->vectorcall = (entry))
#define RT_TYPE_VECTORCALL(type, field) .tp_vectorcall_offset = offsetof(type, field),
#if PY_VERSION_HEX >= 0x03090000
#define RT_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
#define RT_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif
static inline Py_ssize_t Rt_VectorcallArgCount(size_t nargsf) {
    return PyVectorcall_NARGS(nargsf);
}
#else
#define RT_HAVE_VECTORCALL 0
#define RT_CFUNCTION_TAIL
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

// --- The name on a NameError (3.10) -------------------------------------------
// From 3.10 the interpreter stores the missing name on the NameError of a
// failed lookup, and its traceback display offers the close names it finds
// from it.  Earlier NameErrors have no such attribute.
static inline void Rt_RaiseNameError(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
#if PY_VERSION_HEX >= 0x030A0000
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(exc, "name", name) < 0) {
        Py_DECREF(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
#endif
}

// --- Dict size without a call (3.7) -------------------------------------------
#if PY_VERSION_HEX < 0x03070000
#define PyDict_GET_SIZE(mp) (reinterpret_cast<PyDictObject *>(mp)->ma_used)
#endif

// --- Dictionary lookups by a str ---------------------------------------------
// The value under `key`, an exact str (its hash is stored in it after the
// first use): borrowed, or null (with an error set only when a key
// comparison raised).
static inline PyObject *Rt_DictGetStr(PyObject *dict, PyObject *key) {
    return PyDict_GetItemWithError(dict, key);
}

// The instance dictionary slot of `object`, or null when its type has none.
static inline PyObject **Rt_ObjectDictSlot(PyObject *object) {
    return _PyObject_GetDictPtr(object);
}

// --- Type version tags -----------------------------------------------------------
// A number that the interpreter gives a type and replaces whenever an
// attribute of the type or of one of its bases is set or deleted, or its
// bases change: a read site may keep what it found on the type while the
// number stays the same.  0 when the type has no valid number (never looked
// up yet, too many types, or a type that cannot be followed).
// Up to 3.12 a flag says whether the number is valid; 3.13 no longer sets
// the flag, and a number of 0 means none.
static inline unsigned int Rt_TypeVersion(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// --- Attributes kept inside the object (3.11) ------------------------------------
// From 3.11 an instance of a plain class keeps its attributes in an array of
// values, inside the object (3.13) or before its header (3.11, 3.12), until
// something asks for its dict.  The array is laid out by the class's shared
// key table: the attribute whose name is entry i of the table is values[i],
// null while unset.  The table only ever grows by appending entries, and a
// class keeps its table for its lifetime, so an entry's position holds.  The
// interpreter's own specialised reads rely on exactly that; these mirror
// its records (the table's head, 3.11 to 3.15; the values' place and the
// mark that they are current, per version).  The method-call and
// attribute-read sites read them, and the type's version, to keep what they
// found (measured: 2.3 to 2.5 % of the instructions of a call of main with
// light callees); for instances with a dict of their own, and up to 3.10,
// keeping saved less than 1 %, and the sites look up in full every time.
#if PY_VERSION_HEX >= 0x030B0000
#define RT_INLINE_VALUES 1
struct Rt_SharedKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
#if defined(Py_GIL_DISABLED)
    uint8_t dk_mutex;
#endif
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
struct Rt_SharedKeyEntry {
    PyObject *me_key;
    PyObject *me_value;  // unused in a shared table
};
#if PY_VERSION_HEX >= 0x030D0000
struct Rt_InlineValuesHead {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject *values[1];
};
#endif

// The shared key table of `type` (an opaque pointer, to compare), or null.
static inline const void *Rt_SharedKeys(PyTypeObject *type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys;
}

// How many names the shared table `keys` holds.
static inline Py_ssize_t Rt_SharedKeyCount(const void *keys) {
    return static_cast<const Rt_SharedKeysHead *>(keys)->dk_nentries;
}

// The position of the exact str `name` in the shared table `keys`, or -1.
// Runs no Python code: the table's keys are exact str.
static inline Py_ssize_t Rt_SharedKeyIndex(const void *keys, PyObject *name) {
    const auto *head = static_cast<const Rt_SharedKeysHead *>(keys);
    const auto *entries = reinterpret_cast<const Rt_SharedKeyEntry *>(
        head->dk_indices + (size_t{1} << head->dk_log2_index_bytes));
    for (Py_ssize_t i = 0; i < head->dk_nentries; ++i) {
        PyObject *key = entries[i].me_key;
        if (key == name) return i;
        if (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return i;
    }
    return -1;
}

// The values of `object`, laid out by its type's shared table, while they
// are its attributes (no dict made from them has taken over); null for any
// other object.
static inline PyObject *const *Rt_InstanceValues(PyObject *object) {
    PyTypeObject *type = Py_TYPE(object);
#if PY_VERSION_HEX >= 0x030D0000
    if (!(type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    const auto *values =
        reinterpret_cast<const Rt_InlineValuesHead *>(reinterpret_cast<char *>(object) + type->tp_basicsize);
    return values->valid ? values->values : nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    // The word before the weak-reference slot holds the values' address
    // minus one (odd), or the dict.
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    const uintptr_t held = reinterpret_cast<uintptr_t *>(object)[-3];
    return (held & 1) ? reinterpret_cast<PyObject *const *>(held + 1) : nullptr;
#else
    // Four words before the object: the values, or null once a dict holds
    // the attributes.
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    return reinterpret_cast<PyObject *const **>(object)[-4];
#endif
}
#else
#define RT_INLINE_VALUES 0
#endif

// The attribute `name` of the type and its bases in method resolution order,
// as the generic attribute fetch finds it: borrowed, or null (no error set).
static inline PyObject *Rt_TypeLookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}

// --- What a module's dictionary holds (3.15) ----------------------------------------
// Up to 3.14 the value under a name in a module's dictionary is the module's
// attribute of that name.  3.15's lazy imports put a placeholder there, which
// the attribute fetch replaces by what it imports; no public interface tells
// a placeholder, so from 3.15 only a function is known to be the attribute as
// it stands, and anything else is left to the fetch.
static inline bool Rt_IsAttributeAsStored(PyObject *value) {
#if PY_VERSION_HEX >= 0x030F0000
    PyTypeObject *type = Py_TYPE(value);
    return type == &PyFunction_Type || type == &PyCFunction_Type;
#else
    (void)value;
    return true;
#endif
}

// From 3.8 the generic attribute fetch and the method lookup pass on an
// error raised while the instance dictionary is searched (a key's
// comparison); 3.6 and 3.7 drop it and go on.  A read site searches an
// object's dictionary itself (a module's) only where the error is passed on.
#define RT_INSTANCE_DICT_ERRORS_PASS (PY_VERSION_HEX >= 0x03080000)

// --- The builtins of a function's frame (3.10) -----------------------------------
// Up to 3.9 the frame of a call takes its builtins from the globals'
// __builtins__ as it is when the call starts (a module stands for its
// dictionary; without one, a table that holds only None).  From 3.10 it
// takes those that the function was made with, which the function took
// from the same place when it was made.
#define RT_BUILTINS_AT_CALL (PY_VERSION_HEX < 0x030A0000)

// --- Calls with keyword names (vectorcall, 3.8; the same call in 3.6 and 3.7) ----
// Calls `callable` with `nargs` positional arguments followed by the values
// of the keywords named in the tuple `kwnames`, without a dictionary where
// the callee takes its arguments as an array.
static inline PyObject *Rt_CallWithKeywordNames(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                                                PyObject *kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#elif PY_VERSION_HEX >= 0x03070000
    return _PyObject_FastCallKeywords(callable, args, nargs, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject **>(args), nargs, kwnames);
#endif
}

// --- Change stamps of the module's dictionary ----------------------------------
// A read site may keep what it found in the module's dictionary while the
// dictionary's stamp stays the same: any change to the dictionary changes it.
//
// From 3.12 the stamp is a counter of our own, advanced by a dictionary
// watcher on every change of the followed dictionary: 3.12 deprecates the
// version tag that every dictionary carries and 3.14 removes it, and using
// watchers wherever they exist keeps one mechanism for all the newer
// interpreters, tested on each of them.  Watcher ids are few and shared by
// the whole interpreter; with none left, nothing is followed, the stamp is 0
// and every read looks the name up again.  3.11 has no watchers, and the
// stamp is the dictionary's version tag, a private field that pays for its
// read there (measured: 1.6 % of the instructions of a call of main with
// light callees); up to 3.10 it saves less than 1 %, and the stamp is 0: the
// reads look their names up every time.
//
// Rt_FollowDictChanges(dict) makes `dict` the followed dictionary (false when
// it cannot be followed); Rt_StopFollowingDictChanges() gives the watcher back.
bool Rt_FollowDictChanges(PyObject *dict);
void Rt_StopFollowingDictChanges();
#if PY_VERSION_HEX >= 0x030C0000
#define RT_DICT_WATCHERS 1
extern PyObject *Rt_FollowedDict;
extern uint64_t Rt_FollowedDictStamp;
// The bit of our watcher among a dictionary's watcher bits.
extern uint64_t Rt_FollowedDictWatchBit;
// The head of a dictionary: its watcher bits are bits 0 to 7 of the word
// after its size, named ma_version_tag in 3.12 and 3.13 and _ma_watcher_tag
// from 3.14 (which the interpreter's own watch and unwatch set and clear).
struct Rt_DictWatchHead {
    PyObject_HEAD
    Py_ssize_t ma_used;
    uint64_t watcher_tag;
};
// Called when the followed dictionary has lost our watcher's bit: another
// party unwatched it (PyDict_Unwatch takes any id).  Forgets what read sites
// kept and watches the dictionary again; the stamp then, or 0.
uint64_t Rt_FollowAgainAfterUnwatch();
// Nonzero, and changed by every change of `dict`, while `dict` is followed; 0
// otherwise.
static inline uint64_t Rt_DictChangeStamp(PyObject *dict) {
    if (dict != Rt_FollowedDict) return 0;
    if (!(reinterpret_cast<Rt_DictWatchHead *>(dict)->watcher_tag & Rt_FollowedDictWatchBit)) {
        return Rt_FollowAgainAfterUnwatch();
    }
    return Rt_FollowedDictStamp;
}
#elif PY_VERSION_HEX >= 0x030B0000
#define RT_DICT_WATCHERS 0
static inline uint64_t Rt_DictChangeStamp(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#else
#define RT_DICT_WATCHERS 0
static inline uint64_t Rt_DictChangeStamp(PyObject *) {
    return 0;
}
#endif

// --- Code objects that raise when run -----------------------------------------
// A code object that describes compiled code (arguments, names, file, first
// line) and whose bytecode, should Python code run it, raises a TypeError
// whose args are the tuple consts[2].  It is made of nothing that marshal
// cannot write, so it does the same as
//
//     try:
//         raise None          # the interpreter's own TypeError
//     except:
//         e.args = consts[2]
//         e.__traceback__ = None
//         raise e
//
// with consts[1] None, names[0] "args" and names[1] "__traceback__".  The
// raise runs no name lookup, so it needs no builtins.  Every instruction is
// on `line`, which the line table gives as an offset from `firstlineno`.
//
// Per version: 3.6 and 3.7 open the handler with SETUP_EXCEPT, 3.8 to 3.10
// with SETUP_FINALLY (jumps count bytes up to 3.9, instructions in 3.10),
// and the handler finds the exception's type on top of the value; from 3.11
// an exception table names the handler, which finds the value alone, every
// body starts with RESUME, and STORE_ATTR is followed by four inline cache
// entries (RESUME by one from 3.15).  The line table: byte and line
// increments up to 3.9 (co_lnotab), ranges of bytes with a line delta in
// 3.10, ranges of up to eight code units with a varint line delta from 3.11.
static inline PyCodeObject *Rt_RaisingCodeNew(int argcount, int nlocals, int flags,
                                              PyObject *consts, PyObject *names,
                                              PyObject *varnames, PyObject *filename,
                                              PyObject *name, int firstlineno, int line) {
    const int delta = line - firstlineno;
    unsigned char lines[64];  // room for any int delta
    Py_ssize_t line_bytes = 0;
#if PY_VERSION_HEX >= 0x030B0000
#if PY_VERSION_HEX >= 0x030F0000
#define RT_RESUME RESUME, 0, CACHE, 0
    const int resume_units = 2;
#else
#define RT_RESUME RESUME, 0
    const int resume_units = 1;
#endif
#define RT_STORE_ATTR(i) STORE_ATTR, i, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0
    static const unsigned char body[] = {
        RT_RESUME,
        LOAD_CONST, 1, RAISE_VARARGS, 1,
        COPY, 1, LOAD_CONST, 2, SWAP, 2, RT_STORE_ATTR(0),
        COPY, 1, LOAD_CONST, 1, SWAP, 2, RT_STORE_ATTR(1),
        RAISE_VARARGS, 1};
#undef RT_STORE_ATTR
#undef RT_RESUME
    const int stacksize = 3;
    // One entry: the two instructions of the raise, handled at the next
    // one with an empty stack.  Every number fits one byte.
    const unsigned char handlers[] = {static_cast<unsigned char>(0x80 | resume_units), 2,
                                      static_cast<unsigned char>(resume_units + 2), 0};
    // Entries without columns (kind 13); the first one moves to the line.
    int units = static_cast<int>(sizeof body / 2);
    int step = delta;
    while (units > 0) {
        const int covered = units < 8 ? units : 8;
        lines[line_bytes++] = static_cast<unsigned char>(0x80 | (13 << 3) | (covered - 1));
        unsigned int zigzag = step < 0 ? (static_cast<unsigned int>(-(step + 1)) + 1) << 1 | 1
                                       : static_cast<unsigned int>(step) << 1;
        while (zigzag >= 64) {
            lines[line_bytes++] = static_cast<unsigned char>(64 | (zigzag & 63));
            zigzag >>= 6;
        }
        lines[line_bytes++] = static_cast<unsigned char>(zigzag);
        units -= covered;
        step = 0;
    }
#else
#if PY_VERSION_HEX >= 0x030A0000
    static const unsigned char body[] = {SETUP_FINALLY, 2, LOAD_CONST, 1, RAISE_VARARGS, 1,
#elif PY_VERSION_HEX >= 0x03080000
    static const unsigned char body[] = {SETUP_FINALLY, 4, LOAD_CONST, 1, RAISE_VARARGS, 1,
#else
    static const unsigned char body[] = {SETUP_EXCEPT, 4, LOAD_CONST, 1, RAISE_VARARGS, 1,
#endif
        POP_TOP, 0, DUP_TOP, 0, LOAD_CONST, 2, ROT_TWO, 0, STORE_ATTR, 0,
        DUP_TOP, 0, LOAD_CONST, 1, ROT_TWO, 0, STORE_ATTR, 1, RAISE_VARARGS, 1};
    // The handler starts with the three values of the exception handled
    // before and the three of this one on the stack.
    const int stacksize = 8;
    // Line increments are signed bytes, taken a few at a time when large.
    const int largest = 127, smallest = PY_VERSION_HEX >= 0x030A0000 ? -127 : -128;
    int rest = delta;
    while (rest > largest || rest < smallest) {
        const int part = rest > 0 ? largest : smallest;
        lines[line_bytes++] = 0;
        lines[line_bytes++] = static_cast<unsigned char>(static_cast<signed char>(part));
        rest -= part;
    }
#if PY_VERSION_HEX >= 0x030A0000
    // 3.10: the last range covers the whole body.
    lines[line_bytes++] = sizeof body;
    lines[line_bytes++] = static_cast<unsigned char>(static_cast<signed char>(rest));
#else
    if (rest != 0) {
        lines[line_bytes++] = 0;
        lines[line_bytes++] = static_cast<unsigned char>(static_cast<signed char>(rest));
    }
#endif
#endif
    PyObject *code = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(body), sizeof body);
    PyObject *linetable = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(lines), line_bytes);
    PyObject *empty = PyTuple_New(0);
    PyCodeObject *result = nullptr;
    if (code != nullptr && linetable != nullptr && empty != nullptr) {
#if PY_VERSION_HEX >= 0x030B0000
        PyObject *handler_table =
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(handlers), sizeof handlers);
        if (handler_table != nullptr) {
#if PY_VERSION_HEX >= 0x030C0000
            result = PyUnstable_Code_New(
#else
            result = PyCode_New(
#endif
                argcount, 0, nlocals, stacksize, flags, code, consts, names, varnames, empty,
                empty, filename, name, name, firstlineno, linetable, handler_table);
            Py_DECREF(handler_table);
        }
#else
        result = PyCode_New(argcount, 0, nlocals, stacksize, flags, code, consts, names, varnames,
                            empty, empty, filename, name, firstlineno, linetable);
#endif
    }
    Py_XDECREF(empty);
    Py_XDECREF(linetable);
    Py_XDECREF(code);
    return result;
}

// The code flag that says "this function has a docstring, the first
// constant" (3.14); without it, the interpreter takes the first constant
// when it is a str.  Either way a function made from the code object gets
// the docstring, and the flags are those of the interpreter's own def.
#ifdef CO_HAS_DOCSTRING
#define RT_CO_HAS_DOCSTRING CO_HAS_DOCSTRING
#else
#define RT_CO_HAS_DOCSTRING 0
#endif

// --- Frames --------------------------------------------------------------------
// A frame for a traceback entry of `code`, at `line`, with `globals` and
// `locals` (null for a function's code; a mapping: the frame's f_locals on
// every interpreter): new reference, or null with the error set.  The
// entry's line is read from the frame's instruction, whose place in the
// code's line table tools such as pytest and IPython read beside the code's
// first line; the record code objects put every instruction on `line`.
// Up to 3.10 a new frame has run no instruction, and its line is the
// code's first line: the open frame's instruction is set to the first one,
// and its line field with it.  From 3.11 a new frame counts as having run
// its first instruction (the RESUME that starts every body).
static inline PyFrameObject *Rt_NewRecordFrame(PyCodeObject *code, PyObject *globals,
                                               PyObject *locals, int line) {
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, locals);
#if RT_OPEN_FRAMES
    if (frame != nullptr) {
        frame->f_lasti = 0;
        frame->f_lineno = line;
    }
#else
    (void)line;
#endif
    return frame;
}

// Whether `code` is a record code object of a function's frame whose local
// variables are the names of the tuple `varnames` (null: a code object for
// a given mapping, with no local slots).
static inline bool Rt_CodeHasLocals(PyCodeObject *code, PyObject *varnames) {
    const bool function_frame = (code->co_flags & CO_OPTIMIZED) != 0;
    if (varnames == nullptr) return !function_frame && code->co_nlocals == 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(varnames);
    if (!function_frame || code->co_nlocals != count) return false;
#if RT_OPEN_FRAMES
    PyObject *names = code->co_varnames;
#else
    PyObject *names = code->co_localsplusnames;
#endif
    if (names == varnames) return true;
    if (PyTuple_GET_SIZE(names) != count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(names, i) != PyTuple_GET_ITEM(varnames, i)) return false;
    }
    return true;
}

// Stores a reference to each value (null: unbound) in the local slot of its
// name, names[i] (a tuple of exact str: the local variables of the new
// frame's code, in order), so that the frame ends as the function's would
// and the interpreter makes the mapping of its locals only when f_locals is
// read.  Up to 3.10 the slots are fields of the open frame object.
//
// From 3.11 the frame object points at the interpreter's frame record, and
// the slots follow the record's head, which these mirror (the interpreter's
// own layout, one per version); 3.14 made each slot a tagged reference
// whose low bit says "no count held", set for immortal objects and in an
// empty slot.  The record is checked to be one of `code` with all its
// slots empty, and otherwise the entry shows no locals; no Python code runs
// between the frame's creation and these stores, and each value stored is
// a reference of the frame's own.  The public ways make the failing call of
// the line-24 benchmark a tenth to a half dearer (instructions a call,
// public against these): on 3.11 and 3.12 the frame's f_locals dict copied
// back with PyFrame_LocalsToFast (3.11.7 21125 against 12503, 3.12.1 32018
// against 15673), from 3.13 the view that f_locals is, whose stores look
// every name up (3.13.0 16680 against 14881, 3.14.10 13943 against 10432,
// 3.15.2 14227 against 10922).
#if !RT_OPEN_FRAMES
struct Rt_FrameObjectHead {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
};
#if PY_VERSION_HEX >= 0x030E0000
typedef uintptr_t Rt_FrameSlot;
struct Rt_InterpreterFrameHead {
    Rt_FrameSlot f_executable;
    void *previous;
    Rt_FrameSlot f_funcobj;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyFrameObject *frame_obj;
    void *instr_ptr;
    Rt_FrameSlot *stackpointer;
#ifdef Py_GIL_DISABLED
    int32_t tlbc_index;
#endif
    uint16_t return_offset;
    char owner;
    uint8_t visited;
    Rt_FrameSlot localsplus[1];
};
static const Rt_FrameSlot RtEmptySlot = 1;
static inline PyObject *rt_frame_code(const Rt_InterpreterFrameHead *f) {
    return reinterpret_cast<PyObject *>(f->f_executable & ~Rt_FrameSlot{3});
}
// Takes over the reference.  64-bit objects carry the immortal mark in
// their flags, which is what the interpreter reads; 32-bit ones do not.
static inline Rt_FrameSlot rt_slot_of(PyObject *value) {
#if SIZEOF_VOID_P > 4
    return reinterpret_cast<Rt_FrameSlot>(value) | (value->ob_flags & _Py_IMMORTAL_FLAGS);
#else
    return reinterpret_cast<Rt_FrameSlot>(value) | (PyUnstable_IsImmortal(value) ? 1 : 0);
#endif
}
#else
typedef PyObject *Rt_FrameSlot;
struct Rt_InterpreterFrameHead {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *f_code;  // 3.13: f_executable, the code object here
    void *previous;
    PyObject *f_funcobj;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyFrameObject *frame_obj;
    void *prev_instr;  // 3.13: instr_ptr
    int stacktop;
    uint16_t return_offset;
    char owner;
#else
    PyObject *f_func;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyObject *f_code;
    PyFrameObject *frame_obj;
    void *previous;
    void *prev_instr;
    int stacktop;
    bool is_entry;
    char owner;
#endif
    Rt_FrameSlot localsplus[1];
};
static const Rt_FrameSlot RtEmptySlot = nullptr;
static inline PyObject *rt_frame_code(const Rt_InterpreterFrameHead *f) {
    return f->f_code;
}
static inline Rt_FrameSlot rt_slot_of(PyObject *value) {
    return value;
}
#endif
#endif


static inline void Rt_FillRecordSlots(PyFrameObject *frame, PyCodeObject *code, PyObject *names,
                                      PyObject *const *values) {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
#if RT_OPEN_FRAMES
    (void)code;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_XINCREF(values[i]);
        frame->f_localsplus[i] = values[i];
    }
#else
    auto *record = static_cast<Rt_InterpreterFrameHead *>(
        reinterpret_cast<Rt_FrameObjectHead *>(frame)->f_frame);
    if (record == nullptr || rt_frame_code(record) != reinterpret_cast<PyObject *>(code)) return;
    Rt_FrameSlot *slots = record->localsplus;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (slots[i] != RtEmptySlot) return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) continue;
        Py_INCREF(values[i]);
        slots[i] = rt_slot_of(values[i]);
    }
#endif
}

// Runs the plain Python function `function` on a frame of our own, with the
// arguments put straight into its local slots, when that is the same as a
// call: true with *result set (null on failure), false when the call must
// bind as usual.  Only for a function whose parameters are all positional,
// with no cells, no star parameters and no generator, called with exactly
// its parameters or with all its defaults; and only up to 3.9, where the
// frame that PyFrame_New makes is the one a call makes, builtins included
// (both take the globals' __builtins__ as it is at the call).  From 3.10 a
// call gives the frame the builtins that the function was made with
// (func.__builtins__), which PyFrame_New cannot be given, so 3.10 calls the
// function as usual; from 3.11 frames are opaque.
static inline bool Rt_RunOnOwnFrame(PyObject *function, PyObject *const *args, Py_ssize_t n,
                                    PyObject **result) {
#if PY_VERSION_HEX < 0x030A0000
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
    if (code->co_kwonlyargcount != 0 || code->co_flags != (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE)) {
        return false;
    }
    PyObject *defaults = PyFunction_GET_DEFAULTS(function);
    if (defaults == nullptr && code->co_argcount == n) {
        // the arguments as given
    } else if (n == 0 && defaults != nullptr && code->co_argcount == PyTuple_GET_SIZE(defaults)) {
        args = &PyTuple_GET_ITEM(defaults, 0);
        n = PyTuple_GET_SIZE(defaults);
    } else {
        return false;
    }
    PyThreadState *tstate = PyThreadState_GET();
    PyFrameObject *frame = PyFrame_New(tstate, code, PyFunction_GET_GLOBALS(function), nullptr);
    if (frame == nullptr) {
        *result = nullptr;
        return true;
    }
    PyObject **locals = frame->f_localsplus;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        locals[i] = args[i];
    }
    *result = PyEval_EvalFrameEx(frame, 0);
    // The frame is released one recursion level deeper, so that finalisers
    // it runs count against the limit as they would inside the call.
    ++tstate->recursion_depth;
    Py_DECREF(frame);
    --tstate->recursion_depth;
    return true;
#else
    (void)function;
    (void)args;
    (void)n;
    (void)result;
    return false;
#endif
}

// --- The running interpreter (3.9) ----------------------------------------------
static inline PyInterpreterState *Rt_CurrentInterpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_GET()->interp;
#endif
}

// --- Static tables ------------------------------------------------------------
// 3.6 declares the name and doc fields of member and get/set rows as
// `char *`; later versions as `const char *`.  Either accepts this.
#define RT_TEXT(s) const_cast<char *>(s)

// --- Module entry points --------------------------------------------------------
// The build hides every symbol; an entry point must be exported explicitly,
// which PyMODINIT_FUNC does itself only from 3.9 on.
#define RT_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject *
