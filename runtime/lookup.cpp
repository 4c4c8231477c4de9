#include "runtime/lookup.h"

#include "runtime/ref.h"
#include "runtime/state.h"

PyObject *Rt_GetAttribute(PyObject *object, PyObject *name) {
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    return getattro ? getattro(object, name) : PyObject_GetAttr(object, name);
}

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

PyObject *Rt_GetAttribute(PyObject *object, PyObject *name, AttributeCache &cache) {
#if RT_INSTANCE_VALUE_READS
    // While the object's values are its attributes, the value at the
    // position that the type's shared key table gives the name answers, when
    // it is set.  Nothing between the checks and the reference taken can run
    // Python code.
    PyObject *const *values = Rt_InstanceValues(object);
    PyTypeObject *type = Py_TYPE(object);
    const void *keys = values != nullptr ? Rt_SharedKeys(type) : nullptr;
    if (keys == nullptr) return Rt_GetAttribute(object, name);
    const unsigned int version = Rt_TypeVersion(type);
    if (version != 0 && cache.type == type && cache.version == version && cache.keys == keys) {
        PyObject *value = values[cache.index];
        if (value != nullptr) {
            Py_INCREF(value);
            return value;
        }
    }
    PyObject *value = Rt_GetAttribute(object, name);
    // Kept only for a name that the shared table holds.
    if (value != nullptr && version != 0 && leaves_name_to_instance(type, version, name) &&
        Rt_SharedKeys(type) == keys) {
        const Py_ssize_t index = Rt_SharedKeyIndex(keys, name);
        if (index >= 0) {
            cache.type = type;
            cache.version = version;
            cache.keys = keys;
            cache.index = index;
        }
    }
    return value;
#else
    (void)cache;
    return Rt_GetAttribute(object, name);
#endif
}

PyObject *Rt_GetModuleAttribute(PyObject *object, PyObject *name, ModuleAttributeCache &cache) {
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
        const uint64_t stamp = Rt_DictChangeStamp(dict);
        if (stamp != 0 && cache.dict == dict && cache.version == stamp && cache.value != nullptr) {
            Py_INCREF(cache.value);
            return cache.value;
        }
        Py_INCREF(dict);
        PyObject *value = Rt_DictGetStr(dict, name);
        Py_XINCREF(value);
        Py_DECREF(dict);
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        if (value != nullptr) {
            if (Rt_IsAttributeAsStored(value)) {
                if (stamp != 0 && Rt_DictChangeStamp(dict) == stamp) {
                    cache.dict = dict;
                    cache.version = stamp;
                    cache.value = value;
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

// The end of a global lookup: `value` is what the module's dictionary holds
// under `name` (borrowed), or null, when builtins are asked next unless the
// dictionary lookup itself raised.
static PyObject *found_or_builtin(PyObject *name, PyObject *value) {
    if (value != nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred()) return nullptr;
    return Rt_LookupBuiltin(name);
}

PyObject *Rt_LookupModuleGlobal(PyObject *name) {
    return found_or_builtin(name, Rt_DictGetStr(ModuleDict, name));
}

PyObject *Rt_LookupModuleGlobal(PyObject *name, GlobalCache &cache) {
    // A stamp of 0 says that changes are not followed: nothing is kept.
    const uint64_t stamp = Rt_DictChangeStamp(ModuleDict);
    if (cache.value != nullptr && stamp != 0 && cache.version == stamp) {
        Py_INCREF(cache.value);
        return cache.value;
    }
    PyObject *value = Rt_DictGetStr(ModuleDict, name);
    // The stamp is read after the lookup: it describes the dictionary as the
    // lookup left it (a key comparison may have changed it).
    cache.version = Rt_DictChangeStamp(ModuleDict);
    cache.value = value;
    return found_or_builtin(name, value);
}

// The builtins of main's frame: up to 3.9 what the module's __builtins__
// holds now, read as the interpreter reads it for a frame (PyDict_GetItem
// drops an error of a key's comparison); from 3.10 the dictionary of the
// builtins module, which __builtins__ held when main was made.
static Ref frame_builtins() {
#if RT_BUILTINS_AT_CALL
    Ref builtins = Ref::borrow(PyDict_GetItemString(ModuleDict, "__builtins__"));
#else
    Ref builtins = Ref::borrow(BuiltinsModule);
#endif
    if (builtins && PyModule_Check(builtins.get())) builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
    return builtins;
}

PyObject *Rt_LookupBuiltin(PyObject *name) {
    Ref builtins = frame_builtins();
    PyObject *value;
    if (!builtins) {
        // The table that stands in for missing builtins holds only None,
        // which Python code never reads by name.
        value = nullptr;
    } else if (PyDict_CheckExact(builtins.get())) {
        value = Rt_DictGetStr(builtins.get(), name);
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        Py_XINCREF(value);
    } else {
        // Any other mapping is subscripted; only its KeyError means "not there".
        value = PyObject_GetItem(builtins.get(), name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
        }
    }
    if (value == nullptr) Rt_RaiseNameError(name);
    return value;
}

PyObject *Rt_GetItem(PyObject *object, PyObject *key) {
    PyMappingMethods *mapping = Py_TYPE(object)->tp_as_mapping;
    if (mapping != nullptr && mapping->mp_subscript != nullptr) return mapping->mp_subscript(object, key);
    return Rt_GetItemBySequence(object, key);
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
    Ref index = Ref::steal(PyNumber_Index(object));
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
    } else if (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_item != nullptr) {
        PySequenceMethods *sequence = type->tp_as_sequence;
        if (wraparound && i < 0 && sequence->sq_length != nullptr) {
            const Py_ssize_t length = sequence->sq_length(object);
            if (length >= 0) return sequence->sq_item(object, i + length);
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
            PyErr_Clear();
        }
        return sequence->sq_item(object, i);
    }
    // The object's own subscription, with the index as given, so that its own
    // rules for negative indices and its own IndexError apply.
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return PyObject_GetItem(object, key.get());
}
