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
PyObject *Rt_CallUnpacking2(Rt_Stolen callee, PyObject *a, PyObject *b);

// --- Method calls ---------------------------------------------------------------
//
// `o.name(args)` as the interpreter runs it: the lookup finds the method the
// way an attribute fetch would, but a function on the type comes back
// unbound, with *self set to `o` (borrowed), so that no bound method is made
// only to be taken apart again; anything else comes back as the attribute,
// *self null.  New reference, or null with the error set.
PyObject *Rt_LookupMethod(PyObject *object, PyObject *name, PyObject **self);

// What one method-call site found last, for instances that keep their
// attributes inside themselves (3.11 on): the method that the lookup gave
// unbound for an instance of `type` while the type had the version
// `version` (Rt_TypeVersion), borrowed from the type's dictionary, which
// holds it while the version stays; the type's shared key table as it was
// (`keys`, `key_count` names) and the name's position in it (-1: absent),
// which tell whether an instance's own attribute shadows the method.  Only
// types with the generic attribute fetch are kept.
struct MethodCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    PyObject *method = nullptr;
    const void *keys = nullptr;
    Py_ssize_t key_count = 0;
    Py_ssize_t shadow_index = -1;
};

// Rt_LookupMethod, answered from `cache` while `object` keeps its attributes
// inside itself, its type is the one kept with the same version and its own
// attributes do not hold the name; any other case takes the full lookup and
// keeps what it finds.
PyObject *Rt_LookupMethod(PyObject *object, PyObject *name, PyObject **self, MethodCache &cache);

// Call what Rt_LookupMethod returned, with `self` (or null) as it set it; they
// take over the reference to `method` like the unpacking calls above.
PyObject *Rt_CallMethod0(Rt_Stolen method, PyObject *self);
PyObject *Rt_CallMethod1(Rt_Stolen method, PyObject *self, PyObject *a);
PyObject *Rt_CallMethod2(Rt_Stolen method, PyObject *self, PyObject *a, PyObject *b);
