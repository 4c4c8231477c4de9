// Calls of Python-level objects, with shortcuts for the callees met most
// often: plain Python functions get their arguments without a tuple, C
// functions of the one-argument, no-argument and fast conventions are
// entered directly, everything else goes through the callee's call slot.
//
// The helpers borrow their arguments, but those that take over the callee
// (an Rt_Stolen parameter, below), and return a new reference, or null with
// the error set.  Every call except the direct entry into a fast C
// function counts against the recursion limit (from 3.11 a plain Python
// function's by its own frame, as the interpreter counts it).
#pragma once

#include "runtime/python.h"
#include "runtime/ref.h"

PyObject *Rt_CallObject(PyObject *callable, PyObject *args, PyObject *kwargs);
// Enters the C function of a built-in function (or one of ours) with one
// argument slot; `arg` may be null for the no-argument convention.
PyObject *Rt_CallCFunctionO(PyObject *function, PyObject *arg);
PyObject *Rt_CallWithoutArgs(PyObject *callable);
PyObject *Rt_CallWithOneArg(PyObject *callable, PyObject *arg);
// `function` is exactly a plain Python function.
PyObject *Rt_CallPythonFunction(PyObject *function, PyObject *const *args, Py_ssize_t n);
// `function` is exactly a plain Python function; `nargs` positional
// arguments, then the values of the keywords that the tuple `kwnames` names.
PyObject *Rt_CallFunctionWithKeywords(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames);
// `function` is exactly a built-in function of the fast convention.
PyObject *Rt_CallCFunctionArray(PyObject *function, PyObject *const *args, Py_ssize_t n);

// --- Calls with a bound method unpacked -----------------------------------------
//
// The call sites of the module fetch a callee (attribute or global) and call
// it at once.  A bound method is first split into its function and its self,
// so that the function can take a shortcut with the self as its first
// argument.  These helpers take over the reference to the callee (Rt_Stolen)
// and release everything they hold, on success and on failure.

// Calls `callee` (borrowed) with `args`, choosing the shortcut for plain
// Python functions and fast C functions, else a tuple.  `args[-1]` need not
// exist.
PyObject *Rt_CallArray(PyObject *callee, PyObject *const *args, Py_ssize_t n);

PyObject *Rt_CallUnpacking0(Rt_Stolen callee);
// `nargs` positional arguments, then the values of the keywords named by the
// tuple `kwnames`, without a dictionary wherever the callee takes an array.
PyObject *Rt_CallKeywords(Rt_Stolen callee, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Rt_CallUnpacking1(Rt_Stolen callee, PyObject *a);
// The same, where `tuple_of_a` is a tuple holding just `a`, made once: a
// callee that would be given a new one (a class, say) gets that instead.
PyObject *Rt_CallUnpacking1(Rt_Stolen callee, PyObject *a, PyObject *tuple_of_a);
PyObject *Rt_CallUnpacking2(Rt_Stolen callee, PyObject *a, PyObject *b);

// --- Method calls ---------------------------------------------------------------
//
// `o.name(args)` as the interpreter runs it: the lookup finds the method the
// way an attribute fetch would, but a function on the type comes back
// unbound, with *self set to `o` (borrowed), so that no bound method is made
// only to be taken apart again; anything else comes back as the attribute,
// *self null.  New reference, or null with the error set.
PyObject *Rt_LookupMethod(PyObject *object, PyObject *name, PyObject **self);

// What one method-call site found last, for instances whose own attributes
// cannot shadow a method without the site seeing it: the method that the
// lookup gave unbound for an instance of `type` (compared, never read)
// while the type had the version `version` (Rt_TypeVersion), by a
// reference of the cache's own.  For instances without a dictionary
// (__slots__) that is all (`keys` null); for those that keep their
// attributes inside themselves (3.11 on) also the type's shared key table
// as it was (`keys`, `key_count` names) and the name's position in it
// (-1: absent), which tell whether an instance's own attribute shadows the
// method.  Only types with the generic attribute fetch are kept.
struct Rt_MethodCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    PyObject *method = nullptr;
    const void *keys = nullptr;
    Py_ssize_t key_count = 0;
    Py_ssize_t shadow_index = -1;
};

// Rt_LookupMethod, answered from `cache` while `object` has no dictionary
// or keeps its attributes inside itself, its type is the one kept with the
// same version and its own attributes do not hold the name; any other case
// takes the full lookup and keeps what it finds (Rt_LookupMethodAndKeep,
// which also answers instances without a dictionary).
PyObject *Rt_LookupMethodAndKeep(PyObject *object, PyObject *name, PyObject **self, Rt_MethodCache &cache);

static inline PyObject *Rt_LookupMethod(PyObject *object, PyObject *name, PyObject **self, Rt_MethodCache &cache) {
    // The method kept for the object's type stands while the type keeps its
    // version and the object's own attributes cannot shadow it: it has none
    // (a type without instance dictionaries), or, while its values are its
    // attributes, none set under the name (at the position the shared key
    // table gives it, when the table has not grown since).  Nothing between
    // the checks and the reference taken can run Python code.
#if RT_UNBOUND_METHODS
    PyTypeObject *type = Py_TYPE(object);
    if (cache.type == type && cache.version != 0 && cache.version == Rt_TypeVersion(type)) {
        bool shadowed = cache.keys != nullptr;
#if RT_INSTANCE_VALUE_READS
        if (shadowed) {
            PyObject *const *values = Rt_InstanceValues(object);
            shadowed = values == nullptr || Rt_SharedKeys(type) != cache.keys ||
                       cache.key_count != Rt_SharedKeyCount(cache.keys) ||
                       (cache.shadow_index >= 0 && values[cache.shadow_index] != nullptr);
        }
#endif
        if (!shadowed) {
            Py_INCREF(cache.method);
            *self = object;
            return cache.method;
        }
    }
#endif
    return Rt_LookupMethodAndKeep(object, name, self, cache);
}

// Call what Rt_LookupMethod returned, with `self` (or null) as it set it; they
// take over the reference to `method` like the unpacking calls above.  The
// usual case, a plain function found on the type, enters it at the call
// site (where no frame of our own runs it: RT_OWN_CALL_FRAMES); the others
// go through Rt_CallMethodArray, which takes the arguments with `self`
// first.
PyObject *Rt_CallMethodArray(Rt_Stolen method, PyObject *self, PyObject *const *args, Py_ssize_t n);

static inline PyObject *Rt_CallMethodArgs(Rt_Stolen handed, PyObject *self, PyObject *const *args, Py_ssize_t n) {
#if !RT_OWN_CALL_FRAMES
    PyObject *method = handed.take();
    if (self != nullptr && Py_TYPE(method) == &PyFunction_Type) {
        PyObject *result = Rt_FastCallPythonFunction(method, args, n);
        Py_DECREF(method);
        return result;
    }
    return Rt_CallMethodArray(Rt_Give(method), self, args, n);
#else
    return Rt_CallMethodArray(handed, self, args, n);
#endif
}

static inline PyObject *Rt_CallMethod0(Rt_Stolen method, PyObject *self) {
    return Rt_CallMethodArgs(method, self, &self, 1);
}

static inline PyObject *Rt_CallMethod1(Rt_Stolen method, PyObject *self, PyObject *a) {
    PyObject *args[2] = {self, a};
    return Rt_CallMethodArgs(method, self, args, 2);
}

static inline PyObject *Rt_CallMethod2(Rt_Stolen method, PyObject *self, PyObject *a, PyObject *b) {
    PyObject *args[3] = {self, a, b};
    return Rt_CallMethodArgs(method, self, args, 3);
}
