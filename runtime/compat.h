// Everything that differs between the interpreters we support lives in the
// compat layer: this header and the concept headers it includes, beside it.
//
// Code above the layer is written once, against the newest interface; a
// backport keeps the newer public name and is guarded by the version that
// introduced it.  Only the layer tests PY_VERSION_HEX, reads fields of the
// interpreter's own records (code objects, frames, dictionaries, types,
// thread state) or calls its private functions.  Code above
// it tests the named switches below, never a version.
//
// This header holds the supported range and the switches, each defined
// once from PY_VERSION_HEX; the concept headers hold what each interface
// looks like per version:
//   compat_errors.h   pending exceptions, NameError's name
//   compat_calls.h    vectorcall, method lookup, the fast C convention,
//                     the built-in function record
//   compat_objects.h  type versions, attribute storage, what a module's
//                     dictionary holds
//   compat_dicts.h    lookups by a str, change stamps and watchers (their
//                     state in compat_dicts.cpp)
//   compat_frames.h   code objects, frames and their records
//   compat_module.h   the running interpreter, the module table, static
//                     tables, entry points
// They are included here only, in this order (a later one may use an
// earlier one), so that every file sees the same switches; python.h
// includes this header after <Python.h>.
#pragma once

// The supported range comes from python_versions.txt, through the -D flags
// that build_config.py adds to every build.
#if !defined(VEMRO_PY_OLDEST) || !defined(VEMRO_PY_PAST_NEWEST)
#error "VEMRO_PY_OLDEST and VEMRO_PY_PAST_NEWEST are not defined: build with the flags of build_config.py"
#elif PY_VERSION_HEX < VEMRO_PY_OLDEST || PY_VERSION_HEX >= VEMRO_PY_PAST_NEWEST
#error "this CPython is outside the range Vemro supports (python_versions.txt)"
#endif

// --- Named switches ----------------------------------------------------------

// 3.7: `o.name(...)` can be looked up without making a bound method.
#define RT_UNBOUND_METHODS (PY_VERSION_HEX >= 0x03070000)

// 3.8: callables may carry a vectorcall entry, which takes an array of
// arguments and a tuple of keyword names.
#define RT_HAVE_VECTORCALL (PY_VERSION_HEX >= 0x03080000)

// Up to 3.13 the interpreter guards its own C recursion by counting it (up
// to 3.11 in the count of the recursion limit, which Python frames share),
// and a call of one of our functions counts there too, as a Python frame
// would: the interpreter's counts then leave room for the C stack that our
// calls use.  From 3.14 it guards by the C stack pointer itself, which
// sees our calls as they are, and they need no count: our own stack guard
// (runtime/stack.h) covers them everywhere.
#define RT_CALLS_COUNT_RECURSION (PY_VERSION_HEX < 0x030E0000)

// 3.8: the generic attribute fetch and the method lookup pass on an error
// raised while the instance dictionary is searched (a key's comparison);
// 3.6 and 3.7 drop it and go on.  A read site searches an object's
// dictionary itself (a module's) only where the error is passed on.
#define RT_INSTANCE_DICT_ERRORS_PASS (PY_VERSION_HEX >= 0x03080000)

// 3.10: a code object's line table gives ranges of bytes, each with a line
// delta; before, pairs of byte and line increments (co_lnotab).  3.11
// changed the encoding again (RT_EXCEPTION_TABLES).
#define RT_LINE_RANGES (PY_VERSION_HEX >= 0x030A0000)

// Up to 3.9 the frame of a call takes its builtins from the globals'
// __builtins__ as it is when the call starts (a module stands for its
// dictionary; without one, a table that holds only None).  From 3.10 it
// takes those that the function was made with, which the function took
// from the same place when it was made.
#define RT_BUILTINS_AT_CALL (PY_VERSION_HEX < 0x030A0000)

// Frames were open structs up to 3.10: their line number and local slots
// could be written directly.  From 3.11 they are opaque, and a frame object
// points at the interpreter's own frame record.
#define RT_OPEN_FRAMES (PY_VERSION_HEX < 0x030B0000)

// A frame that PyFrame_New makes for a function's code is the one a call of
// the function makes, builtins included, and its local slots can be filled
// before it runs: open frames whose builtins are taken at the call.
#define RT_OWN_CALL_FRAMES (RT_OPEN_FRAMES && RT_BUILTINS_AT_CALL)

// 3.11: code objects name their handlers in an exception table, and every
// body starts with RESUME.
#define RT_EXCEPTION_TABLES (PY_VERSION_HEX >= 0x030B0000)

// 3.11: an instance of a plain class may keep its attributes in an array
// of values laid out by its class's shared key table, until something asks
// for its dict.
#define RT_INLINE_VALUES (PY_VERSION_HEX >= 0x030B0000)

// 3.13: those values sit inside the object, after its fixed part, with a
// head of their own and a flag on the type; 3.11 and 3.12 keep them before
// the object's header.
#define RT_VALUES_INSIDE_OBJECT (PY_VERSION_HEX >= 0x030D0000)

// 3.12: dictionaries can be watched; the change stamps of the module's
// dictionary come from a watcher of ours (compat_dicts.h).
#define RT_DICT_WATCHERS (PY_VERSION_HEX >= 0x030C0000)

// 3.14: a frame that ends releases its local variables last one first;
// before, in their order.
#define RT_LOCALS_RELEASED_LAST_FIRST (PY_VERSION_HEX >= 0x030E0000)

// Attributes that a plain function has from a version on: __builtins__,
// the builtins it runs with (3.10); __type_params__ (3.12); __annotate__,
// the function that makes its annotations on demand (3.14).  3.15 words
// the error of an __annotate__ that returns no dict anew.
#define RT_FUNCTION_BUILTINS (PY_VERSION_HEX >= 0x030A0000)
#define RT_FUNCTION_TYPE_PARAMS (PY_VERSION_HEX >= 0x030C0000)
#define RT_FUNCTION_ANNOTATE (PY_VERSION_HEX >= 0x030E0000)
#if PY_VERSION_HEX >= 0x030F0000
#define RT_ANNOTATE_NOT_DICT "__annotate__() must return a dict, not %.100s"
#else
#define RT_ANNOTATE_NOT_DICT "__annotate__ returned non-dict of type '%.100s'"
#endif

#include "runtime/compat_errors.h"
#include "runtime/compat_calls.h"
#include "runtime/compat_objects.h"
#include "runtime/compat_dicts.h"
#include "runtime/compat_frames.h"
#include "runtime/compat_module.h"
