// Attribute fetches, global and built-in lookups and subscription, as the
// interpreter does them for the same source, with shortcuts for exact ints,
// lists and tuples.  Arguments are borrowed; results are new references, or
// null (-1 for an int) with the error set.
#pragma once

#include "runtime/python.h"

// Rt_GetAttribute(object, name), the plain fetch, is in the compat layer
// (runtime/compat_objects.h), whose method lookup uses it too where it has
// no unbound methods.

// What one attribute-read site found last, for instances that keep their
// attributes inside themselves (3.11 on): that instances of `type`, while it
// had the version `version` (Rt_TypeVersion), fetch attributes generically
// and that neither the type nor its bases have one of the name, so that the
// instance's own attributes alone answer; the type's shared key table and
// the name's position in it.
struct AttributeCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    const void *keys = nullptr;
    Py_ssize_t index = -1;
};

// Rt_GetAttribute, reading the value kept inside the object at the cached
// position directly while `cache` holds for `object`'s type; anything else
// (no such attribute, a dict of the object's own) takes the full fetch,
// which also fills the cache.
PyObject *Rt_GetAttribute(PyObject *object, PyObject *name, AttributeCache &cache);

// What one read site of a module's attribute found last: the value that the
// module's dictionary `dict` held (borrowed from it) while the dictionary had
// the change stamp `version` (Rt_DictChangeStamp).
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
// dictionary held under the name, by a reference of the cache's own, while
// the dictionary had the change stamp `version` (Rt_DictChangeStamp).  Any
// change to the dictionary that its stamp sees changes the stamp, so a
// rebound or deleted global is looked up again; a change the stamp cannot
// see (our watcher taken off and put back by other code in between) leaves
// the value kept, which is then stale but alive, never freed memory.  The
// reference is released when the site keeps another value.
struct GlobalCache {
    uint64_t version = 0;
    PyObject *value = nullptr;  // owned
};

// Rt_LookupModuleGlobal, answered from `cache` while the module's
// dictionary is unchanged; a value from builtins is not kept, nor anything
// while the dictionary's changes are not followed.  Builtins are read as
// they are now.
PyObject *Rt_LookupModuleGlobal(PyObject *name, GlobalCache &cache);

// The builtins that a call of `function` (one of ours, made with the
// module's globals) runs with, taken when it starts, as a plain function's
// frame takes them: up to 3.9 what the globals' __builtins__ holds then,
// from 3.10 those it was made with; a module stands for its dictionary.
// 0 with *builtins a new reference, or null for none; -1 with the error set
// when reading them raised (3.8 and 3.9, as the interpreter's frame).
int Rt_TakeCallBuiltins(PyObject *function, PyObject **builtins);

// The same, within such a call: a name that the module's dictionary lacks
// is read from `builtins` (what Rt_TakeCallBuiltins gave, borrowed).
PyObject *Rt_LookupModuleGlobal(PyObject *name, GlobalCache &cache, PyObject *builtins);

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
