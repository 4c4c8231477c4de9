#include "runtime/lookup.h"

#include "runtime/function.h"
#include "runtime/ref.h"
#include "runtime/state.h"

#if RT_INSTANCE_VALUE_READS
// Whether a fetch of `name` from an instance of `type`, which had the
// version `version` before the fetch, is answered by the instance's own
// attributes alone: the type fetches generically, kept its version through
// the fetch (which can run Python code), and neither it nor its bases have
// the name.  The type's lookup then answers from the interpreter's own
// cache of the fetch just made.
static bool leaves_name_to_instance(PyTypeObject *type, unsigned int version, PyObject *name) {
    return type->tp_getattro == PyObject_GenericGetAttr && Rt_TypeVersion(type) == version &&
           Rt_TypeLookup(type, name) == nullptr;
}
#endif

#if RT_TYPE_VERSION_READS
// The slot that a fetch of `name` from an instance of `type`, which had the
// version `version` before the fetch, reads: the type fetches generically,
// kept its version through the fetch and its lookup (which can run Python
// code), and finds a member descriptor of __slots__ for one of its bases
// (a data descriptor, which an instance's dictionary could not shadow
// either).  Its offset, or -1.
static Py_ssize_t slot_read(PyTypeObject *type, unsigned int version, PyObject *name) {
    if (type->tp_getattro != PyObject_GenericGetAttr || Rt_TypeVersion(type) != version) return -1;
    PyObject *descr = Rt_TypeLookup(type, name);
    if (descr == nullptr || Rt_TypeVersion(type) != version) return -1;
    const Py_ssize_t offset = Rt_SlotMemberOffset(descr);
    return offset >= 0 && PyType_IsSubtype(type, Rt_MemberOwner(descr)) ? offset : -1;
}
#endif

// Fills `cache` for instances of `type` while it keeps `version`: the slot
// at `index` (keys null), or the value at `index` of the shared key table
// `keys`.
static inline void keep(Rt_AttributeCache &cache, PyTypeObject *type, unsigned int version, const void *keys,
                        Py_ssize_t index) {
    cache.type = type;
    cache.version = version;
    cache.keys = keys;
    cache.index = index;
}

PyObject *Rt_GetAttributeAndKeep(PyObject *object, PyObject *name, Rt_AttributeCache &cache) {
#if RT_TYPE_VERSION_READS
    PyTypeObject *type = Py_TYPE(object);
    const unsigned int version = Rt_TypeVersion(type);
    if (Rt_InstancesHaveNoDict(type)) {
        // The slot that the type's member descriptor reads.
        PyObject *value = Rt_GetAttribute(object, name);
        if (value != nullptr && version != 0) {
            const Py_ssize_t offset = slot_read(type, version, name);
            if (offset >= 0) keep(cache, type, version, nullptr, offset);
        }
        return value;
    }
#endif
#if RT_INSTANCE_VALUE_READS
    // The position of the name in the type's shared key table, for an
    // instance whose values are its attributes, kept only for a name that
    // the table holds.
    PyObject *const *values = Rt_InstanceValues(object);
    const void *keys = values != nullptr ? Rt_SharedKeys(type) : nullptr;
    PyObject *value = Rt_GetAttribute(object, name);
    if (keys != nullptr && value != nullptr && version != 0 && leaves_name_to_instance(type, version, name) &&
        Rt_SharedKeys(type) == keys) {
        const Py_ssize_t index = Rt_SharedKeyIndex(keys, name);
        if (index >= 0) keep(cache, type, version, keys, index);
    }
    return value;
#else
    (void)cache;
    return Rt_GetAttribute(object, name);
#endif
}

#if RT_INSTANCE_DICT_ERRORS_PASS
// What the fetch of a module's attribute does once its dictionary search
// gave "not there": the module's own __getattr__, called with the name,
// else the interpreter's AttributeError, which names a module whose spec
// says it is still initialising as partially initialised.  (3.13 adds a
// hint to a module that shadows one of the standard library or of a
// package: not given here.)
static PyObject *module_getattr_fallback(PyObject *module, PyObject *name) {
    Rt_Ref dict = Rt_Ref::borrow(PyModule_GetDict(module));
    Rt_Ref getattr = Rt_Ref::borrow(PyDict_GetItemWithError(dict.get(), ModuleGetattrName));
    if (getattr) return PyObject_CallFunctionObjArgs(getattr.get(), name, nullptr);
    if (PyErr_Occurred()) return nullptr;
    Rt_Ref module_name = Rt_Ref::borrow(PyDict_GetItemWithError(dict.get(), ModuleNameName));
    if (!module_name && PyErr_Occurred()) return nullptr;
    if (!module_name || !PyUnicode_Check(module_name.get())) {
        PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name);
        return nullptr;
    }
    bool initializing = false;
    Rt_Ref spec = Rt_Ref::borrow(PyDict_GetItemWithError(dict.get(), ModuleSpecName));
    if (spec) {
        Rt_Ref flag = Rt_Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
        initializing = flag && PyObject_IsTrue(flag.get()) > 0;
    }
    PyErr_Clear();
    if (initializing) {
        PyErr_Format(PyExc_AttributeError,
                     "partially initialized module '%U' has no attribute '%U' (most likely due to a circular import)",
                     module_name.get(), name);
    } else {
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module_name.get(), name);
    }
    return nullptr;
}
#endif

PyObject *Rt_GetModuleAttribute(PyObject *object, PyObject *name, Rt_ModuleAttributeCache &cache) {
#if RT_INSTANCE_DICT_ERRORS_PASS
    if (Py_TYPE(object) == &PyModule_Type) {
        // The fetch of an exact module's attribute that its type lacks (the
        // module type is immutable, so that holds for good) is the lookup in
        // its dictionary, an error of a key's comparison passed on; only a
        // name not found, or a value that may be a lazy import (3.15), goes
        // on to the full fetch.  A value is kept while a stamp follows the
        // dictionary and no comparison changed it meanwhile; without a stamp
        // the dictionary is read each time.
        PyObject *dict = PyModule_GetDict(object);
        uint64_t stamp = Rt_DictChangeStamp(dict);
        if (stamp != 0 && cache.dict == dict && cache.version == stamp && cache.value != nullptr) {
            Py_INCREF(cache.value);
            return cache.value;
        }
        if (stamp == 0) stamp = Rt_DictChangeStampFollowing(dict, FollowedForAttributes);
        Py_INCREF(dict);
        PyObject *value = Rt_DictGetStr(dict, name);
        Py_XINCREF(value);
        Py_DECREF(dict);
        if (value == nullptr && PyErr_Occurred()) {
            // The module's fetch takes an AttributeError of its search for
            // "not there", and goes on to the module's __getattr__.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            return module_getattr_fallback(object, name);
        }
        if (value != nullptr) {
            if (Rt_IsAttributeAsStored(value)) {
                if (stamp != 0 && Rt_DictChangeStamp(dict) == stamp) {
                    // The cache holds the value it hands out: whatever
                    // becomes of the dictionary, or of our watcher, the
                    // value stays alive.  The old one goes last.
                    PyObject *old = cache.value;
                    Py_INCREF(value);
                    cache.dict = dict;
                    cache.version = stamp;
                    cache.value = value;
                    Py_XDECREF(old);
                }
                return value;
            }
            Py_DECREF(value);
        }
    }
#else
    (void)cache;
#endif
    return Rt_GetAttribute(object, name);
}

// The builtins of a frame of main's code as they are now: up to 3.9 what
// the globals' __builtins__ holds, read as the interpreter reads it for a
// new frame (3.6 and 3.7 drop an error of a key's comparison, later ones
// pass it on); from 3.10 those that main was made with, the dictionary of
// the interpreter's builtins.  A module stands for its dictionary.  0 with
// *builtins a new reference or null (none), or -1 with the error set.
static int frame_builtins(PyObject *function, PyObject **builtins) {
#if RT_BUILTINS_AT_CALL
    (void)function;
    Rt_Ref globals = Rt_Ref::borrow(ModuleDict);
    PyObject *found = Rt_FrameGlobalsBuiltins(globals.get(), BuiltinsName);
    if (found == nullptr && PyErr_Occurred()) return -1;
#else
    PyObject *found = function != nullptr && Rt_FunctionCheck(function)
                          ? reinterpret_cast<Rt_Function *>(function)->builtins
                          : BuiltinsDict;
#endif
    if (found != nullptr && PyModule_Check(found)) found = PyModule_GetDict(found);
    Py_XINCREF(found);
    *builtins = found;
    return 0;
}

int Rt_TakeFrameBuiltins(PyObject *function, PyObject **builtins) {
    return frame_builtins(function, builtins);
}

PyObject *Rt_LookupBuiltin(PyObject *name) {
    PyObject *builtins;
    if (frame_builtins(nullptr, &builtins) < 0) return nullptr;
    Rt_Ref held = Rt_Ref::steal(builtins);
    return Rt_LookupBuiltin(name, builtins);
}

// A global bound to the placeholder of a lazy import (3.15), resolved as
// the interpreter's global read resolves it: the import runs, and the
// module's dictionary gets what it gave in place of the placeholder, when
// it still holds that placeholder.  Takes over `placeholder`; a new
// reference, or null with the error set.
static PyObject *resolve_lazy_global(PyObject *name, PyObject *placeholder) {
    Rt_Ref held = Rt_Ref::steal(placeholder);
    Rt_Ref resolved = Rt_Ref::steal(PyObject_CallMethod(held.get(), "resolve", nullptr));
    if (!resolved) return nullptr;
    Rt_Ref globals = Rt_Ref::borrow(ModuleDict);
    PyObject *now = Rt_DictGetStr(globals.get(), name);
    if (now == held.get() && PyDict_SetItem(globals.get(), name, resolved.get()) < 0) return nullptr;
    if (now == nullptr && PyErr_Occurred()) return nullptr;
    return resolved.release();
}

PyObject *Rt_LookupModuleGlobal(PyObject *name) {
    PyObject *value = Rt_DictGetStr(ModuleDict, name);
    if (value != nullptr) {
        Py_INCREF(value);
        if (Rt_IsLazyImport(value)) return resolve_lazy_global(name, value);
        return value;
    }
    if (PyErr_Occurred()) return nullptr;
    return Rt_LookupBuiltin(name);
}

PyObject *Rt_LookupModuleGlobalAgain(PyObject *name, Rt_GlobalCache &cache, PyObject *builtins, bool now) {
    PyObject *kept;
    PyObject *value = Rt_DictGetStr(ModuleDict, name);
    if (value == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        // A deleted global is not kept alive by the site.
        kept = cache.value;
        cache.value = nullptr;
        Py_XDECREF(kept);
        return now ? Rt_LookupBuiltin(name) : Rt_LookupBuiltin(name, builtins);
    }
    if (Rt_IsLazyImport(value)) {
        // Resolved and stored anew (which changes the stamp); kept from
        // the next read on.
        Py_INCREF(value);
        return resolve_lazy_global(name, value);
    }
    // Held before anything else can run: the reference handed out and, while
    // the dictionary's changes are followed, the cache's own.  The stamp is
    // read after the lookup, so that it describes the dictionary as the
    // lookup left it (a key comparison may have changed it).  The value kept
    // before is released last: its finaliser may run Python code, which then
    // finds the site already updated.
    Py_INCREF(value);
    const uint64_t stamp = Rt_DictChangeStamp(ModuleDict);
    kept = cache.value;
    cache.value = nullptr;
    if (stamp != 0) {
        Py_INCREF(value);
        cache.version = stamp;
        cache.value = value;
    }
    Py_XDECREF(kept);
    return value;
}

PyObject *Rt_LookupBuiltin(PyObject *name, PyObject *builtins) {
    PyObject *value;
    if (builtins == nullptr) {
        // The table that stands in for missing builtins holds only None,
        // which Python code never reads by name.
        value = nullptr;
    } else if (PyDict_CheckExact(builtins)) {
        Rt_Ref held = Rt_Ref::borrow(builtins);
        value = Rt_DictGetStr(builtins, name);
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        Py_XINCREF(value);
    } else {
        // Any other mapping is subscripted; only its KeyError means "not there".
        value = PyObject_GetItem(builtins, name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
        }
    }
    if (value == nullptr) Rt_RaiseNameError(name);
    return value;
}

// The interpreter's subscription: the type's mapping slot, else its
// sequence slot with the interpreter's message for a key that is no index,
// else a class's __class_getitem__.
PyObject *Rt_GetItem(PyObject *object, PyObject *key) {
    return PyObject_GetItem(object, key);
}

PyObject *Rt_GetItemBySequence(PyObject *object, PyObject *key) {
    PySequenceMethods *sequence = Py_TYPE(object)->tp_as_sequence;
    if (sequence == nullptr || sequence->sq_item == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    const Py_ssize_t index = Rt_IndexToSize(key);
    if (index == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                         Py_TYPE(key)->tp_name);
        }
        return nullptr;
    }
    return Rt_GetItemIndex(object, index, 1);
}

Py_ssize_t Rt_IndexToSize(PyObject *object) {
    if (PyLong_CheckExact(object)) return PyLong_AsSsize_t(object);
    Rt_Ref index = Rt_Ref::steal(PyNumber_Index(object));
    if (!index) return -1;
    return PyLong_AsSsize_t(index.get());
}

PyObject *Rt_GetItemIndex(PyObject *object, Py_ssize_t i, int wraparound) {
    PyTypeObject *type = Py_TYPE(object);
    if (type == &PyList_Type || type == &PyTuple_Type) {
        const Py_ssize_t length = Py_SIZE(object);
        const Py_ssize_t position = (wraparound && i < 0) ? i + length : i;
        if (0 <= position && position < length) {
            PyObject *item = type == &PyList_Type ? PyList_GET_ITEM(object, position)
                                                  : PyTuple_GET_ITEM(object, position);
            Py_INCREF(item);
            return item;
        }
    }
    // Anything else is subscripted as the interpreter subscripts it, with
    // the index as an int: the mapping slot first, so that the object's own
    // rules for negative indices and its own IndexError apply.
    Rt_Ref key = Rt_Ref::steal(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return PyObject_GetItem(object, key.get());
}
