#include "runtime/traceback.h"

#include "runtime/code.h"
#include "runtime/ref.h"
#include "runtime/state.h"

CodeCache CodeObjectCache;

static constexpr int CacheStep = 64;

// The cache id given to the next function that records an entry.
static int NextCacheId = 1;

CodeCacheKey Rt_CodeCacheKey(TracebackFunction &function, int line) {
    // Line 0 names no line: its entries are made each time, never cached.
    if (line == 0) return 0;
    if (function.cache_id == 0) function.cache_id = NextCacheId++;
    return static_cast<CodeCacheKey>(function.cache_id) * (CodeCacheKey{1} << 32) + line;
}

int Rt_CodeCachePosition(const CodeCache &cache, CodeCacheKey key) {
    const CodeCacheEntry *e = cache.entries;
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

PyObject *Rt_CodeCacheFind(const CodeCache &cache, CodeCacheKey key) {
    if (key == 0 || cache.entries == nullptr) return nullptr;
    const int pos = Rt_CodeCachePosition(cache, key);
    if (pos < cache.count && cache.entries[pos].key == key) return cache.entries[pos].code;
    return nullptr;
}

void Rt_CodeCacheInsert(CodeCache &cache, CodeCacheKey key, PyObject *code) {
    if (key == 0) return;
    if (cache.entries == nullptr) {
        auto *entries = static_cast<CodeCacheEntry *>(PyMem_Malloc(CacheStep * sizeof(CodeCacheEntry)));
        if (entries == nullptr) return;
        entries[0] = CodeCacheEntry{key, Ref::borrow(code).release()};
        cache.entries = entries;
        cache.count = 1;
        cache.capacity = CacheStep;
        return;
    }
    const int pos = Rt_CodeCachePosition(cache, key);
    if (pos < cache.count && cache.entries[pos].key == key) {
        // The new one is stored before the old one goes.
        Py_SETREF(cache.entries[pos].code, Ref::borrow(code).release());
        return;
    }
    if (cache.count == cache.capacity) {
        const int capacity = cache.capacity + CacheStep;
        auto *grown = static_cast<CodeCacheEntry *>(
            PyMem_Realloc(cache.entries, static_cast<size_t>(capacity) * sizeof(CodeCacheEntry)));
        if (grown == nullptr) return;
        cache.entries = grown;
        cache.capacity = capacity;
    }
    for (int i = cache.count; i > pos; --i) cache.entries[i] = cache.entries[i - 1];
    cache.entries[pos] = CodeCacheEntry{key, Ref::borrow(code).release()};
    ++cache.count;
}

void Rt_CodeCacheClear(CodeCache &cache) {
    CodeCacheEntry *entries = cache.entries;
    const int count = cache.count;
    cache = CodeCache{};
    for (int i = 0; i < count; ++i) Py_DECREF(entries[i].code);
    PyMem_Free(entries);
}

// Reads the setting with no exception pending; whatever the reading raises
// is dropped.
static bool read_show_setting() {
    bool show = false;
    bool missing = true;

    PyObject **dictptr = Rt_ObjectDictSlot(RuntimeSupportModule);
    if (dictptr != nullptr && *dictptr != nullptr) {
        // Held: a key's comparison may run in the lookup, and the value's
        // truth test is a call.
        Ref dict = Ref::borrow(*dictptr);
        Ref value = Ref::borrow(Rt_DictGetStr(dict.get(), ClineInTracebackName));
        if (value) {
            missing = false;
            show = PyObject_Not(value.get()) == 0;
        }
    } else if (dictptr == nullptr) {
        Ref value = Ref::steal(Rt_GetAttribute(RuntimeSupportModule, ClineInTracebackName));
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
    Ref pending = Ref::steal(PyErr_GetRaisedException());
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
static PyObject *make_record_code(const TracebackFunction &function, const ErrorLocation &where,
                                  int impl_line, PyObject *varnames) {
    // With the implementation line the name is formatted as a str, so that
    // a name of any length or script arrives whole.
    Ref name = Ref::steal(impl_line != 0 ? PyUnicode_FromFormat("%s (%s:%d)", function.name,
                                                                function.implementation_file,
                                                                impl_line)
                                         : PyUnicode_FromString(function.name));
    if (!name) return nullptr;
    Ref file = Ref::steal(PyUnicode_DecodeFSDefault(function.source_file));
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

// Both forms of Rt_RecordTraceback: the frame shows `locals` as it is, or,
// when it is null, is a function's frame whose local slots hold `values`
// under `names` (none without them), so that a frame never shows another
// frame's mapping and the interpreter makes the dict of its locals only if
// someone reads them.
static void record(TracebackFunction &function, const ErrorLocation &where, PyObject *locals,
                   PyObject *names, PyObject *const *values) {
    // Reading the setting, making the code object and the frame run with
    // the exception set aside: some interpreters refuse to create a frame
    // while an error is pending, and the entry would then be lost without a
    // word.  When no entry can be made, the exception being reported goes
    // back without it, and the error of that failure is dropped.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    int impl_line = where.impl_line;
    if (impl_line != 0 && !read_show_setting()) impl_line = 0;
    PyObject *const slot_names = locals != nullptr ? nullptr : names != nullptr ? names : EmptyTuple;
    const CodeCacheKey key = Rt_CodeCacheKey(function, impl_line != 0 ? -impl_line : where.source_line);
    Ref code = Ref::borrow(Rt_CodeCacheFind(CodeObjectCache, key));
    if (!code || !Rt_CodeHasLocals(reinterpret_cast<PyCodeObject *>(code.get()), slot_names)) {
        // A site recorded before with other locals keeps its code object,
        // and this record makes its own.
        const bool store = !code;
        code = Ref::steal(make_record_code(function, where, impl_line, slot_names));
        if (!code) {
            PyErr_Clear();
            PyErr_SetRaisedException(pending.release());
            return;
        }
        if (store) Rt_CodeCacheInsert(CodeObjectCache, key, code.get());
    }
    Ref frame = Ref::steal(reinterpret_cast<PyObject *>(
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

void Rt_RecordTraceback(TracebackFunction &function, const ErrorLocation &where, PyObject *locals) {
    record(function, where, locals, nullptr, nullptr);
}

void Rt_RecordTraceback(TracebackFunction &function, const ErrorLocation &where, PyObject *names,
                        PyObject *const *values) {
    record(function, where, nullptr, names, values);
}
