// Calls of classes, as the interpreter's own specialised class call makes
// them: a class whose metatype calls like `type`, whose __new__ is
// object's, which is not abstract and whose __init__ is a plain Python
// function (or object's own) is called as the allocation of an instance
// and a call of that __init__, without the generic machinery of the class
// call (the call slot of `type`, the slot that looks __init__ up again and
// binds it, the keyword dictionary).  Everything else takes the generic
// call.
#pragma once

#include "runtime/python.h"
#include "runtime/ref.h"

// What one class-call site learnt last: for the class `type` (compared,
// never read) while it had the version `version` (Rt_TypeVersion), whether
// its calls may take the direct way, and the __init__ to call then (a
// reference of the cache's own; null for object's own __init__).  A
// version is never given twice, and any change to the class or its bases
// (its __init__ or __new__ rebound, its bases or abstract methods set)
// takes it away, so the facts hold while it stays.
struct Rt_ClassCallCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    bool direct = false;
    PyObject *init = nullptr;
};

// `callee(*args[:nargs], **dict(zip(kwnames, args[nargs:])))`, the direct
// way where `cache` says the callee allows it, else as Rt_CallKeywords
// (with keywords or arguments) or Rt_CallUnpacking0 (without) would call
// it.  `args[-1]` is a slot of the caller's that the call may use for the
// instance while __init__ runs, and gives back as it was.  Takes over the
// reference to `callee`; new reference, or null with the error set.
PyObject *Rt_CallClass(Rt_Stolen callee, PyObject **args, Py_ssize_t nargs, PyObject *kwnames,
                       Rt_ClassCallCache &cache);
