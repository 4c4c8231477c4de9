// Objects: the plain attribute fetch, type version tags, where an instance
// keeps its attributes (its dict, or values inside it laid out by its
// class's shared key table), the type's own attribute lookup and what a
// module's dictionary holds.  Part of the compat layer; included by
// runtime/compat.h only, before compat_calls.h, which fetches with it.
#pragma once

// --- The attribute fetch ---------------------------------------------------------
// `object.name` for an interned str `name`: through the type's own fetch,
// as the interpreter's attribute fetch makes it once it has checked the
// name's type.  A new reference, or null with the error set.  The one
// plain fetch of the runtime (lookup.h's cached one falls back to it, and
// so do the imports, the traceback setting and, without unbound methods,
// the method lookup below).
static inline PyObject *Rt_GetAttribute(PyObject *object, PyObject *name) {
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    return getattro ? getattro(object, name) : PyObject_GetAttr(object, name);
}

// --- Type version tags -----------------------------------------------------------
// A number that the interpreter gives a type and replaces whenever an
// attribute of the type or of one of its bases is set or deleted, or its
// bases change: a read site may keep what it found on the type while the
// number stays the same.  0 when the type has no valid number (never looked
// up yet, too many types, or a type that cannot be followed).
// Up to 3.12 a flag says whether the number is valid; 3.13 no longer sets
// the flag, and a number of 0 means none.  The field is the interpreter's
// own (its method cache), as are the two private functions below; the
// public-only build has none of the three, and its read sites look up in
// full.
#if RT_PRIVATE_READS
RT_CHECKED_UP_TO(3, 15, "tp_version_tag, a type's version (0: none from 3.13)");
static inline unsigned int Rt_TypeVersion(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// The attribute `name` of the type and its bases in method resolution order,
// as the generic attribute fetch finds it: borrowed, or null (no error set).
RT_CHECKED_UP_TO(3, 15, "_PyType_Lookup, the attribute of a type and its bases");
static inline PyObject *Rt_TypeLookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}
#endif

// The instance dictionary slot of `object`, or null when its type has none
// or, in the public-only build, when it cannot be known: the caller then
// fetches the attribute it wants.
static inline PyObject **Rt_ObjectDictSlot(PyObject *object) {
#if RT_PRIVATE_READS
    RT_CHECKED_UP_TO(3, 15, "_PyObject_GetDictPtr, the slot of an object's dict");
    return _PyObject_GetDictPtr(object);
#else
    (void)object;
    return nullptr;
#endif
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
// mark that they are current, per version).  The method-call and
// attribute-read sites read them, and the type's version, to keep what they
// found; for instances with a dict of their own, and up to 3.10, keeping
// would not pay, and the sites look up in full every time, as they do in
// the public-only build (docs/benchmarks-method.md, "Kept reads, measured
// against looking up again").
#if RT_PRIVATE_READS
RT_CHECKED_UP_TO(3, 15, "the head and entries of a class's shared key table (PyDictKeysObject), 3.11 on");
RT_CHECKED_UP_TO(3, 15, "the values inside an object and their head (_PyDictValues), 3.13 on");
#endif
#if RT_INSTANCE_VALUE_READS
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

// Whether `value` is 3.15's placeholder of a lazy import (the built-in type
// "lazy_import", which the C API does not export), which a global read
// resolves.  Never one before 3.15.
static inline bool Rt_IsLazyImport(PyObject *value) {
#if PY_VERSION_HEX >= 0x030F0000
    PyTypeObject *type = Py_TYPE(value);
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && strcmp(type->tp_name, "lazy_import") == 0;
#else
    (void)value;
    return false;
#endif
}
