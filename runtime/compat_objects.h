// Objects: type version tags, where an instance keeps its attributes (its
// dict, or values inside it laid out by its class's shared key table), the
// type's own attribute lookup and the digits of small ints.  Part of the
// compat layer; included by runtime/compat.h only.
#pragma once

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

// The instance dictionary of `object` when it can be read without making it:
// true with *dict set (borrowed; null while the object has none); false for
// a dictionary that the object keeps inside itself (3.11 on) or at an offset
// from its end.
static inline bool Rt_PeekInstanceDict(PyObject *object, PyObject **dict) {
    PyTypeObject *type = Py_TYPE(object);
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
    const Py_ssize_t offset = type->tp_dictoffset;
    if (offset < 0) return false;
    *dict = offset == 0 ? nullptr : *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + offset);
    return true;
}

// The instance dictionary slot of `object`, or null when its type has none.
static inline PyObject **Rt_ObjectDictSlot(PyObject *object) {
    return _PyObject_GetDictPtr(object);
}

// The attribute `name` of the type and its bases in method resolution order,
// as the generic attribute fetch finds it: borrowed, or null (no error set).
static inline PyObject *Rt_TypeLookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}

// --- Attributes kept inside the object -----------------------------------------
// From 3.11 an instance of a plain class keeps its attributes in an array of
// values, inside the object (3.13) or before its header (3.11, 3.12), until
// something asks for its dict.  The array is laid out by the class's shared
// key table: the attribute whose name is entry i of the table is values[i],
// null while unset.  The table only ever grows by appending entries, and a
// class keeps its table for its lifetime, so an entry's position holds.  The
// interpreter's own specialised reads rely on exactly that; these mirror
// its records (the table's head, 3.11 to 3.15; the values' place and the
// mark that they are current, per version).
#if RT_INLINE_VALUES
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
#if RT_VALUES_INSIDE_OBJECT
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
#if RT_VALUES_INSIDE_OBJECT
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
#endif

// --- Exact int digits -------------------------------------------------------
// Small exact ints converted without a call: up to two 30-bit digits read
// from the digit array up to 3.11, the compact value from 3.12.  Returns
// false when the value needs the general conversion.
static inline bool Rt_SmallIntValue(PyObject *o, Py_ssize_t *out) {
#if PY_VERSION_HEX >= 0x030C0000
    auto *v = reinterpret_cast<PyLongObject *>(o);
    if (!PyUnstable_Long_IsCompact(v)) return false;
    *out = PyUnstable_Long_CompactValue(v);
    return true;
#else
    static_assert(PyLong_SHIFT == 30, "the shortcut reads 30-bit digits");
    auto *v = reinterpret_cast<PyLongObject *>(o);
    const Py_ssize_t size = Py_SIZE(o);
    switch (size) {
    case 0: *out = 0; return true;
    case 1: *out = static_cast<Py_ssize_t>(v->ob_digit[0]); return true;
    case -1: *out = -static_cast<Py_ssize_t>(v->ob_digit[0]); return true;
    case 2:
        *out = static_cast<Py_ssize_t>(v->ob_digit[0] | (static_cast<size_t>(v->ob_digit[1]) << 30));
        return true;
    case -2:
        *out = -static_cast<Py_ssize_t>(v->ob_digit[0] | (static_cast<size_t>(v->ob_digit[1]) << 30));
        return true;
    default: return false;
    }
#endif
}

