// Attribute fetches, global and built-in lookups and subscription, as the
// interpreter does them for the same source, with shortcuts for exact ints,
// lists and tuples.  Arguments are borrowed; results are new references, or
// null (-1 for an int) with the error set.
#pragma once

#include "runtime/python.h"

PyObject *Rt_GetAttribute(PyObject *object, PyObject *name);

// What one attribute-read site found last, for instances of `type`
// (compared, never read) while it had the version `version`
// (Rt_TypeVersion):
// - `keys` null: instances without a dictionary, whose attribute is the
//   object slot at offset `index` that a member descriptor of __slots__ on
//   the type reads;
// - else (3.11 on) instances that keep their attributes inside themselves,
//   which fetch attributes generically, where neither the type nor its
//   bases have one of the name, so that the instance's own attributes alone
//   answer: `keys` is the type's shared key table and `index` the name's
//   position in it.
struct AttributeCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    const void *keys = nullptr;
    Py_ssize_t index = -1;
};

// Rt_GetAttribute, reading the slot or the value kept inside the object at
// the cached position directly while `cache` holds for `object`'s type;
// anything else (no such attribute, a dict of the object's own) takes the
// full fetch, which also fills the cache (Rt_GetAttributeAndKeep).
PyObject *Rt_GetAttributeAndKeep(PyObject *object, PyObject *name, AttributeCache &cache);

static inline PyObject *Rt_GetAttribute(PyObject *object, PyObject *name, AttributeCache &cache) {
    // Nothing between the checks and the reference taken can run Python
    // code.  An empty slot or value goes to the full fetch, which raises
    // the error (or finds what a class attribute or __getattr__ gives).
#if RT_TYPE_VERSION_READS
    PyTypeObject *type = Py_TYPE(object);
    if (cache.type == type && cache.version != 0 && cache.version == Rt_TypeVersion(type)) {
        PyObject *value = nullptr;
        if (cache.keys == nullptr) {
            // A type without instance dictionaries: the slot at the offset
            // its member descriptor reads.
            value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + cache.index);
        }
#if RT_INSTANCE_VALUE_READS
        else {
            // The values of an instance that are its attributes, laid out by
            // the shared key table that the name's position was taken from.
            PyObject *const *values = Rt_InstanceValues(object);
            if (values != nullptr && Rt_SharedKeys(type) == cache.keys) value = values[cache.index];
        }
#endif
        if (value != nullptr) {
            Py_INCREF(value);
            return value;
        }
    }
#endif
    return Rt_GetAttributeAndKeep(object, name, cache);
}

// What one read site of a module's attribute found last: the value that the
// module's dictionary `dict` (compared, never read) held while the
// dictionary had the change stamp `version` (Rt_DictChangeStamp), by a
// reference of the cache's own.  The dictionary is followed from the first
// read on (Rt_DictChangeStampFollowing).
struct ModuleAttributeCache {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    PyObject *value = nullptr;
};

// Rt_GetAttribute for `module.name`, answered from `cache` while `object` is
// an exact module whose dictionary is unchanged; `name` is an interned str
// that the module type itself does not have.  Anything else takes the full
// fetch.
PyObject *Rt_GetModuleAttribute(PyObject *object, PyObject *name, ModuleAttributeCache &cache);
// `name` is an interned str whose hash is stored: the module's dictionary,
// then builtins.
PyObject *Rt_LookupModuleGlobal(PyObject *name);

// What one read site of a global found last: the value that the module's
// dictionary held under the name (borrowed from it) while the dictionary
// had the change stamp `version` (Rt_DictChangeStamp).  Any change to the
// dictionary changes the stamp, so a rebound or deleted global is looked up
// again.
struct GlobalCache {
    uint64_t version = 0;
    PyObject *value = nullptr;
};

// Rt_LookupModuleGlobal, answered from `cache` while the module's
// dictionary is unchanged; a value from builtins is not kept, nor anything
// while the dictionary's changes are not followed.
PyObject *Rt_LookupModuleGlobal(PyObject *name, GlobalCache &cache);
PyObject *Rt_LookupBuiltin(PyObject *name);
PyObject *Rt_GetItem(PyObject *object, PyObject *key);
PyObject *Rt_GetItemBySequence(PyObject *object, PyObject *key);
Py_ssize_t Rt_IndexToSize(PyObject *object);
// `wraparound`: a negative index counts from the end.
PyObject *Rt_GetItemIndex(PyObject *object, Py_ssize_t index, int wraparound);
