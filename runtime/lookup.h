// Attribute fetches, global and built-in lookups and subscription, as the
// interpreter does them for the same source, with shortcuts for exact ints,
// lists and tuples.  Arguments are borrowed; results are new references, or
// null (-1 for an int) with the error set.
#pragma once

#include "runtime/function.h"
#include "runtime/python.h"
#include "runtime/state.h"

// Rt_GetAttribute(object, name), the plain fetch, is in the compat layer
// (runtime/compat_objects.h), whose method lookup uses it too where it has
// no unbound methods.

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
struct Rt_AttributeCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    const void *keys = nullptr;
    Py_ssize_t index = -1;
};

// Rt_GetAttribute, reading the slot or the value kept inside the object at
// the cached position directly while `cache` holds for `object`'s type;
// anything else (no such attribute, a dict of the object's own) takes the
// full fetch, which also fills the cache (Rt_GetAttributeAndKeep).
PyObject *Rt_GetAttributeAndKeep(PyObject *object, PyObject *name, Rt_AttributeCache &cache);

static inline PyObject *Rt_GetAttribute(PyObject *object, PyObject *name, Rt_AttributeCache &cache) {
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
struct Rt_ModuleAttributeCache {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    PyObject *value = nullptr;
};

// Rt_GetAttribute for `module.name`, answered from `cache` while `object` is
// an exact module whose dictionary is unchanged; `name` is an interned str
// that the module type itself does not have.  Anything else takes the full
// fetch.
PyObject *Rt_GetModuleAttribute(PyObject *object, PyObject *name, Rt_ModuleAttributeCache &cache);
// `name` is an interned str whose hash is stored: the module's dictionary,
// then builtins.
PyObject *Rt_LookupModuleGlobal(PyObject *name);

// What one read site of a global found last: the value that the module's
// dictionary held under the name, by a reference of the cache's own, while
// the dictionary had the change stamp `version` (Rt_DictChangeStamp).  Any
// change to the dictionary that its stamp sees changes the stamp, so a
// rebound or deleted global is looked up again; a change the stamp cannot
// see (our watcher taken off and put back by other code in between) leaves
// the value kept, which is then stale but alive, never freed memory.  The
// reference is released when the site keeps another value, or none.
struct Rt_GlobalCache {
    uint64_t version = 0;
    PyObject *value = nullptr;  // owned
};

// The value kept by `cache`, a new reference, while the module's dictionary
// has the stamp it had when the value was kept; else null (no error set).
// Nothing here can run Python code.  Placed inline at the read sites: a
// hit is a few loads and compares.
static inline PyObject *Rt_KeptGlobal(const Rt_GlobalCache &cache) {
    // A stamp of 0 says that changes are not followed: a value is kept only
    // under another stamp, which then differs from it.
    const uint64_t stamp = Rt_DictChangeStamp(ModuleDict);
    PyObject *value = cache.value;
    if (value == nullptr || cache.version != stamp) return nullptr;
    Py_INCREF(value);
    return value;
}

// The read of a global that Rt_KeptGlobal did not answer: looked up in the
// module's dictionary (and kept there), else in `builtins` (what
// Rt_TakeCallBuiltins gave, borrowed), or with `now` in the builtins as
// they are now.
PyObject *Rt_LookupModuleGlobalAgain(PyObject *name, Rt_GlobalCache &cache, PyObject *builtins, bool now);

// Rt_LookupModuleGlobal, answered from `cache` while the module's
// dictionary is unchanged; a value from builtins is not kept, nor anything
// while the dictionary's changes are not followed.  Builtins are read as
// they are now.
static inline PyObject *Rt_LookupModuleGlobal(PyObject *name, Rt_GlobalCache &cache) {
    PyObject *value = Rt_KeptGlobal(cache);
    return value != nullptr ? value : Rt_LookupModuleGlobalAgain(name, cache, nullptr, true);
}

// The builtins that a call of `function` (one of ours, made with the
// module's globals) runs with, taken when it starts, as a plain function's
// frame takes them: up to 3.9 what the globals' __builtins__ holds then,
// from 3.10 those it was made with; a module stands for its dictionary.
// 0 with *builtins a new reference, or null for none; -1 with the error set
// when reading them raised (3.8 and 3.9, as the interpreter's frame).
int Rt_TakeFrameBuiltins(PyObject *function, PyObject **builtins);

// Rt_TakeFrameBuiltins, placed inline for the usual case from 3.10: one of
// our functions whose builtins are an exact dict.
static inline int Rt_TakeCallBuiltins(PyObject *function, PyObject **builtins) {
#if !RT_BUILTINS_AT_CALL
    if (function != nullptr && Py_TYPE(function) == Rt_FunctionType) {
        PyObject *found = reinterpret_cast<Rt_Function *>(function)->builtins;
        if (found != nullptr && PyDict_CheckExact(found)) {
            Py_INCREF(found);
            *builtins = found;
            return 0;
        }
    }
#endif
    return Rt_TakeFrameBuiltins(function, builtins);
}

// The same, within such a call: a name that the module's dictionary lacks
// is read from `builtins` (what Rt_TakeCallBuiltins gave, borrowed).
static inline PyObject *Rt_LookupModuleGlobal(PyObject *name, Rt_GlobalCache &cache, PyObject *builtins) {
    PyObject *value = Rt_KeptGlobal(cache);
    return value != nullptr ? value : Rt_LookupModuleGlobalAgain(name, cache, builtins, false);
}

// A name read from builtins as they are now.
PyObject *Rt_LookupBuiltin(PyObject *name);
// A name read from `builtins`: a dict, any other mapping, or null for none.
PyObject *Rt_LookupBuiltin(PyObject *name, PyObject *builtins);
PyObject *Rt_GetItem(PyObject *object, PyObject *key);
PyObject *Rt_GetItemBySequence(PyObject *object, PyObject *key);
Py_ssize_t Rt_IndexToSize(PyObject *object);
// `wraparound`: on an exact list or tuple a negative index counts from the
// end; anything else is subscripted with the index as given.
PyObject *Rt_GetItemIndex(PyObject *object, Py_ssize_t index, int wraparound);
