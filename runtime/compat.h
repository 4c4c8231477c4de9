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
// that build_config.py adds to every build.  An interpreter older than the
// range is refused; one newer than the range gets the public-only build
// (below), which build_config.py selects and announces for it.
#if !defined(VEMRO_PY_OLDEST) || !defined(VEMRO_PY_PAST_NEWEST)
#error "VEMRO_PY_OLDEST and VEMRO_PY_PAST_NEWEST are not defined: build with the flags of build_config.py"
#elif PY_VERSION_HEX < VEMRO_PY_OLDEST
#error "this CPython is older than the oldest version Vemro supports (the first line of python_versions.txt)"
#endif

// --- Private reads and their ceilings ------------------------------------------
// A few fast paths read what the interpreter keeps to itself: a mirror of
// one of its private layouts, or one of its private functions.  Each one
// names the newest interpreter it was checked against, at its site:
//
//     RT_CHECKED_UP_TO(3, 15, "what it mirrors");
//
// A range (python_versions.txt) that goes past a ceiling stops the build
// with an error at each such site, its file and line and what it mirrors,
// so that adding an interpreter forces a look at every one of them.  Sites
// whose reads end at an older version (their #if says up to which) need no
// ceiling: no new interpreter reaches them.
//
// RT_PRIVATE_READS is 0 in the public-only build, which uses nothing but
// the public interfaces (the PyUnstable_ ones among them): VEMRO_PUBLIC_ONLY=1
// (build_config.py sets it from the environment's VEMRO_PUBLIC_ONLY=1 or for
// an interpreter newer than the range).  There every private read is
// compiled out and each fast path takes its public way; no ceiling applies.
#if (defined(VEMRO_PUBLIC_ONLY) && VEMRO_PUBLIC_ONLY) || PY_VERSION_HEX >= VEMRO_PY_PAST_NEWEST
#define RT_PRIVATE_READS 0
#else
#define RT_PRIVATE_READS 1
#endif
#define RT_CEILING_HOLDS(major, minor) (VEMRO_PY_PAST_NEWEST <= ((major) << 24 | ((minor) + 1) << 16))
#define RT_LINE_TEXT(line) #line
#define RT_SITE_TEXT(file, line) file ":" RT_LINE_TEXT(line)
#define RT_CEILING_TEXT(major, minor, what)                                                   \
    "unchecked mirror at " RT_SITE_TEXT(__FILE__, __LINE__) ": " what ": checked up to " #major \
    "." #minor " only, and python_versions.txt goes further (check it against each newer "    \
    "interpreter, then raise its ceiling)"
#define RT_CHECKED_UP_TO(major, minor, what) \
    static_assert(!RT_PRIVATE_READS || RT_CEILING_HOLDS(major, minor), RT_CEILING_TEXT(major, minor, what))
// The same for a mirror that the public-only build uses as well: the
// bytecode of the code objects that describe compiled code, for which the
// interpreter has no public alternative.
#define RT_ALWAYS_CHECKED_UP_TO(major, minor, what) \
    static_assert(RT_CEILING_HOLDS(major, minor), RT_CEILING_TEXT(major, minor, what))

// --- Named switches ----------------------------------------------------------

// 3.7: `o.name(...)` can be looked up without making a bound method, by a
// private function of the interpreter.
#define RT_UNBOUND_METHODS (RT_PRIVATE_READS && PY_VERSION_HEX >= 0x03070000)

// 3.8: callables may carry a vectorcall entry, which takes an array of
// arguments and a tuple of keyword names; public from 3.9 (3.8 names it
// with a leading underscore).
#define RT_HAVE_VECTORCALL (PY_VERSION_HEX >= 0x03090000 || (RT_PRIVATE_READS && PY_VERSION_HEX >= 0x03080000))

// The fast C convention (an array of arguments): documented from 3.7; 3.6
// has it with another signature, undocumented.
#define RT_FAST_C_CALLS (RT_PRIVATE_READS || PY_VERSION_HEX >= 0x03070000)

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
// before it runs: open frames whose builtins are taken at the call.  Running
// one counts the recursion depth in the thread state, a private field.
#define RT_OWN_CALL_FRAMES (RT_PRIVATE_READS && RT_OPEN_FRAMES && RT_BUILTINS_AT_CALL)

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

// The read sites read those values, through mirrors of the interpreter's
// records (compat_objects.h), to keep what they found.
#define RT_INSTANCE_VALUE_READS (RT_PRIVATE_READS && RT_INLINE_VALUES)

// 3.12: dictionaries can be watched; the change stamps of the module's
// dictionary come from a watcher of ours (compat_dicts.h).
#define RT_DICT_WATCHERS (PY_VERSION_HEX >= 0x030C0000)

// The change stamps of the module's dictionary read its head (3.11: the
// version tag; from 3.12 the watcher bits); without them, every read looks
// its name up.
#define RT_MODULE_DICT_STAMPS (RT_PRIVATE_READS && PY_VERSION_HEX >= 0x030B0000)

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
#include "runtime/compat_objects.h"
#include "runtime/compat_calls.h"
#include "runtime/compat_dicts.h"
#include "runtime/compat_frames.h"
#include "runtime/compat_module.h"
