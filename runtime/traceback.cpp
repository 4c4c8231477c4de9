#include "runtime/traceback.h"

#include "runtime/code.h"
#include "runtime/ref.h"
#include "runtime/state.h"

Rt_CodeCache CodeObjectCache;

static constexpr int CacheStep = 64;

// The cache id given to the next function that records an entry.
static int NextCacheId = 1;

Rt_CodeSiteKey Rt_CodeCacheKey(Rt_TracebackFunction &function, int line) {
    // Line 0 names no line: its entries are made each time, never cached.
    if (line == 0) return 0;
    if (function.cache_id == 0) function.cache_id = NextCacheId++;
    return static_cast<Rt_CodeSiteKey>(function.cache_id) * (Rt_CodeSiteKey{1} << 32) + line;
}

int Rt_CodeCachePosition(const Rt_CodeCache &cache, Rt_CodeSiteKey key) {
    const Rt_CodeCacheEntry *e = cache.entries;
    const int count = cache.count;
    if (count > 0 && key > e[count - 1].key) return count;
    int low = 0, high = count - 1, middle = 0;
    while (low < high) {
        middle = low + (high - low) / 2;
        if (key < e[middle].key) {
            high = middle;
        } else if (key > e[middle].key) {
            low = middle + 1;
        } else {
            return middle;
        }
    }
    if (count == 0) return 0;
    return key <= e[middle].key ? middle : middle + 1;
}

PyObject *Rt_CodeCacheFind(const Rt_CodeCache &cache, Rt_CodeSiteKey key) {
    if (key == 0 || cache.entries == nullptr) return nullptr;
    const int pos = Rt_CodeCachePosition(cache, key);
    if (pos < cache.count && cache.entries[pos].key == key) return cache.entries[pos].code;
    return nullptr;
}

void Rt_CodeCacheInsert(Rt_CodeCache &cache, Rt_CodeSiteKey key, PyObject *code) {
    if (key == 0) return;
    if (cache.entries == nullptr) {
        auto *entries = static_cast<Rt_CodeCacheEntry *>(PyMem_Malloc(CacheStep * sizeof(Rt_CodeCacheEntry)));
        if (entries == nullptr) return;
        entries[0] = Rt_CodeCacheEntry{key, Rt_Ref::borrow(code).release()};
        cache.entries = entries;
        cache.count = 1;
        cache.capacity = CacheStep;
        return;
    }
    const int pos = Rt_CodeCachePosition(cache, key);
    if (pos < cache.count && cache.entries[pos].key == key) {
        // The new one is stored before the old one goes.
        Py_SETREF(cache.entries[pos].code, Rt_Ref::borrow(code).release());
        return;
    }
    if (cache.count == cache.capacity) {
        const int capacity = cache.capacity + CacheStep;
        auto *grown = static_cast<Rt_CodeCacheEntry *>(
            PyMem_Realloc(cache.entries, static_cast<size_t>(capacity) * sizeof(Rt_CodeCacheEntry)));
        if (grown == nullptr) return;
        cache.entries = grown;
        cache.capacity = capacity;
    }
    for (int i = cache.count; i > pos; --i) cache.entries[i] = cache.entries[i - 1];
    cache.entries[pos] = Rt_CodeCacheEntry{key, Rt_Ref::borrow(code).release()};
    ++cache.count;
}

void Rt_CodeCacheClear(Rt_CodeCache &cache) {
    Rt_CodeCacheEntry *entries = cache.entries;
    const int count = cache.count;
    cache = Rt_CodeCache{};
    for (int i = 0; i < count; ++i) Py_DECREF(entries[i].code);
    PyMem_Free(entries);
}

// The setting as last read from the support module's dictionary, while
// that had the change stamp `version` (Rt_DictChangeStamp) and the setting
// was True or False itself: any other value's truth is asked every time.
struct SettingCache {
    PyObject *dict = nullptr;  // compared, never read
    uint64_t version = 0;
    bool show = false;
};
static SettingCache ShowSettingCache;

// Reads the setting with no exception pending; whatever the reading raises
// is dropped.
static bool read_show_setting() {
    bool show = false;
    bool missing = true;

    // (An exact module's dictionary is always there.)
    PyObject *module_dict_of_exact =
        PyModule_CheckExact(RuntimeSupportModule) ? PyModule_GetDict(RuntimeSupportModule) : nullptr;
    PyObject **dictptr =
        module_dict_of_exact != nullptr ? &module_dict_of_exact : Rt_ObjectDictSlot(RuntimeSupportModule);
    if (dictptr != nullptr && *dictptr != nullptr) {
        PyObject *const module_dict = *dictptr;
        const uint64_t stamp = Rt_DictChangeStampFollowing(module_dict, FollowedForSetting);
        SettingCache &cache = ShowSettingCache;
        if (stamp != 0 && cache.dict == module_dict && cache.version == stamp) return cache.show;
        // Held: a key's comparison may run in the lookup, and the value's
        // truth test is a call.
        Rt_Ref dict = Rt_Ref::borrow(module_dict);
        Rt_Ref value = Rt_Ref::borrow(Rt_DictGetStr(dict.get(), ClineInTracebackName));
        if (value) {
            missing = false;
            show = PyObject_Not(value.get()) == 0;
            // Kept only for True or False, and a dictionary that no key's
            // comparison or truth test changed meanwhile.
            if ((value.get() == Py_True || value.get() == Py_False) && stamp != 0 &&
                Rt_DictChangeStamp(module_dict) == stamp) {
                cache = SettingCache{module_dict, stamp, show};
            }
        }
    } else if (dictptr == nullptr) {
        Rt_Ref value = Rt_Ref::steal(Rt_GetAttribute(RuntimeSupportModule, ClineInTracebackName));
        if (value) {
            missing = false;
            show = PyObject_Not(value.get()) == 0;
        }
    }
    if (missing) {
        PyErr_Clear();
        (void)PyObject_SetAttr(RuntimeSupportModule, ClineInTracebackName, Py_False);
        show = false;
    }
    PyErr_Clear();
    return show;
}

bool Rt_ShowImplementationLines() {
    // The exception being reported is set aside and goes back in place.
    Rt_Ref pending = Rt_Ref::steal(PyErr_GetRaisedException());
    const bool show = read_show_setting();
    PyErr_SetRaisedException(pending.release());
    return show;
}

// The code object of an entry: file, function name, the function's first
// line, and the failing line, which its instructions are on.  Without
// `varnames` its flags make it a frame whose f_locals is the mapping the
// frame was given, on every interpreter; with them it is a function's code,
// with one local slot per name, the first ones the function's arguments
// when there are as many names.
static PyObject *make_record_code(const Rt_TracebackFunction &function, const ErrorLocation &where,
                                  int impl_line, PyObject *varnames) {
    // With the implementation line the name is formatted as a str, so that
    // a name of any length or script arrives whole.
    Rt_Ref name = Rt_Ref::steal(impl_line != 0 ? PyUnicode_FromFormat("%s (%s:%d)", function.name,
                                                                function.implementation_file,
                                                                impl_line)
                                         : PyUnicode_FromString(function.name));
    if (!name) return nullptr;
    Rt_Ref file = Rt_Ref::steal(PyUnicode_DecodeFSDefault(function.source_file));
    if (!file) return nullptr;
    const int line = where.source_line;
    // A line before the function's first one (line 0: none) starts the code.
    const int first = function.first_line != 0 && function.first_line <= line ? function.first_line
                                                                              : line;
    const bool arguments = varnames != nullptr && PyTuple_GET_SIZE(varnames) >= function.argument_count;
    return Rt_DescriptiveCodeNew(arguments ? function.argument_count : 0,
                                 varnames != nullptr ? CO_OPTIMIZED | CO_NEWLOCALS : 0,
                                 varnames != nullptr ? varnames : EmptyTuple, file.get(), name.get(),
                                 first, line, nullptr);
}

// The code object last found to have the local slots `names`, both held,
// so that a site that fails again and again compares its names once.
static PyObject *CheckedCode = nullptr;
static PyObject *CheckedNames = nullptr;

static bool has_locals(PyObject *code, PyObject *names) {
    if (code == CheckedCode && names == CheckedNames) return true;
    if (!Rt_CodeHasLocals(reinterpret_cast<PyCodeObject *>(code), names)) return false;
    PyObject *old_code = CheckedCode, *old_names = CheckedNames;
    Py_INCREF(code);
    Py_XINCREF(names);
    CheckedCode = code;
    CheckedNames = names;
    // The old ones go last (a code object's release runs no Python code).
    Py_XDECREF(old_code);
    Py_XDECREF(old_names);
    return true;
}

// Both forms of Rt_RecordTraceback: the frame shows `locals` as it is, or,
// when it is null, is a function's frame whose local slots hold `values`
// under `names` (none without them), so that a frame never shows another
// frame's mapping and the interpreter makes the dict of its locals only if
// someone reads them.
static void record(Rt_TracebackFunction &function, const ErrorLocation &where, PyObject *locals,
                   PyObject *names, PyObject *const *values) {
    // Reading the setting, making the code object and the frame run with
    // the exception set aside: some interpreters refuse to create a frame
    // while an error is pending, and the entry would then be lost without a
    // word.  When no entry can be made, the exception being reported goes
    // back without it, and the error of that failure is dropped.
    Rt_Ref pending = Rt_Ref::steal(PyErr_GetRaisedException());
    int impl_line = where.impl_line;
    if (impl_line != 0 && !read_show_setting()) impl_line = 0;
    PyObject *const slot_names = locals != nullptr ? nullptr : names != nullptr ? names : EmptyTuple;
    const Rt_CodeSiteKey key = Rt_CodeCacheKey(function, impl_line != 0 ? -impl_line : where.source_line);
    Rt_Ref code = Rt_Ref::borrow(Rt_CodeCacheFind(CodeObjectCache, key));
    if (!code || !has_locals(code.get(), slot_names)) {
        // A site recorded before with other locals keeps its code object,
        // and this record makes its own.
        const bool store = !code;
        code = Rt_Ref::steal(make_record_code(function, where, impl_line, slot_names));
        if (!code) {
            PyErr_Clear();
            PyErr_SetRaisedException(pending.release());
            return;
        }
        if (store) Rt_CodeCacheInsert(CodeObjectCache, key, code.get());
    }
    Rt_Ref frame = Rt_Ref::steal(reinterpret_cast<PyObject *>(
        Rt_NewRecordFrame(reinterpret_cast<PyCodeObject *>(code.get()), ModuleDict, locals,
                          where.source_line)));
    if (!frame) {
        // (From 3.8 the frame reads the globals' __builtins__, and a key
        // whose comparison raises fails it.)
        PyErr_Clear();
        PyErr_SetRaisedException(pending.release());
        return;
    }
    Rt_LinkRecordFrameToCaller(reinterpret_cast<PyFrameObject *>(frame.get()));
    if (values != nullptr) {
        Rt_FillRecordSlots(reinterpret_cast<PyFrameObject *>(frame.get()),
                           reinterpret_cast<PyCodeObject *>(code.get()), slot_names, values);
    }
    PyErr_SetRaisedException(pending.release());
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

void Rt_RecordTraceback(Rt_TracebackFunction &function, const ErrorLocation &where, PyObject *locals) {
    record(function, where, locals, nullptr, nullptr);
}

void Rt_RecordTraceback(Rt_TracebackFunction &function, const ErrorLocation &where, PyObject *names,
                        PyObject *const *values) {
    record(function, where, nullptr, names, values);
}
