#include "runtime/traceback.h"

#include "runtime/code.h"
#include "runtime/ref.h"
#include "runtime/state.h"

CodeCache CodeObjectCache;

static constexpr int CacheStep = 64;

int Rt_CodeCachePosition(const CodeCache &cache, int key) {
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

PyObject *Rt_CodeCacheFind(const CodeCache &cache, int key) {
    if (key == 0 || cache.entries == nullptr) return nullptr;
    const int pos = Rt_CodeCachePosition(cache, key);
    if (pos < cache.count && cache.entries[pos].key == key) return cache.entries[pos].code;
    return nullptr;
}

void Rt_CodeCacheInsert(CodeCache &cache, int key, PyObject *code) {
    if (key == 0) return;
    if (cache.entries == nullptr) {
        auto *entries = static_cast<CodeCacheEntry *>(PyMem_Malloc(CacheStep * sizeof(CodeCacheEntry)));
        if (entries == nullptr) return;
        Py_INCREF(code);
        entries[0] = CodeCacheEntry{key, code};
        cache.entries = entries;
        cache.count = 1;
        cache.capacity = CacheStep;
        return;
    }
    const int pos = Rt_CodeCachePosition(cache, key);
    if (pos < cache.count && cache.entries[pos].key == key) {
        PyObject *old = cache.entries[pos].code;
        Py_INCREF(code);
        cache.entries[pos].code = code;
        Py_DECREF(old);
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
    Py_INCREF(code);
    cache.entries[pos] = CodeCacheEntry{key, code};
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
        PyObject *value = Rt_DictGetStr(*dictptr, ClineInTracebackName);
        if (value != nullptr) {
            missing = false;
            show = PyObject_Not(value) == 0;
        }
    } else if (dictptr == nullptr) {
        getattrofunc getattro = Py_TYPE(RuntimeSupportModule)->tp_getattro;
        Ref value = Ref::steal(getattro ? getattro(RuntimeSupportModule, ClineInTracebackName)
                                        : PyObject_GetAttr(RuntimeSupportModule, ClineInTracebackName));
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
    PyObject *pending = PyErr_GetRaisedException();
    const bool show = read_show_setting();
    PyErr_SetRaisedException(pending);
    return show;
}

// A code object that only names a place: file, function and first line,
// with no arguments and no locals.
static PyObject *make_record_code(const char *function_name, const ErrorLocation &where,
                                  int impl_line) {
    // With the implementation line the name is formatted as a str, so that
    // a name of any length or script arrives whole.
    Ref name = Ref::steal(impl_line != 0 ? PyUnicode_FromFormat("%s (%s:%d)", function_name,
                                                                ImplementationFileName, impl_line)
                                         : PyUnicode_FromString(function_name));
    if (!name) return nullptr;
    Ref file = Ref::steal(PyUnicode_FromString(where.file_name));
    if (!file) return nullptr;
    return Rt_DescriptiveCodeNew(0, 0, EmptyTuple, file.get(), name.get(), where.source_line, nullptr);
}

void Rt_RecordTraceback(const char *function_name, const ErrorLocation &where) {
    // Reading the setting, making the code object and the frame run with
    // the exception set aside: some interpreters refuse to create a frame
    // while an error is pending, and the entry would then be lost without a
    // word.
    PyObject *pending = PyErr_GetRaisedException();
    int impl_line = where.impl_line;
    if (impl_line != 0 && !read_show_setting()) impl_line = 0;
    const int key = impl_line != 0 ? -impl_line : where.source_line;
    Ref code = Ref::borrow(Rt_CodeCacheFind(CodeObjectCache, key));
    if (!code) {
        code = Ref::steal(make_record_code(function_name, where, impl_line));
        if (!code) {
            Py_XDECREF(pending);
            return;
        }
        Rt_CodeCacheInsert(CodeObjectCache, key, code.get());
    }
    PyFrameObject *frame = Rt_NewRecordFrame(reinterpret_cast<PyCodeObject *>(code.get()), ModuleDict,
                                             where.source_line);
    if (frame == nullptr) {
        Py_XDECREF(pending);
        return;
    }
    PyErr_SetRaisedException(pending);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
