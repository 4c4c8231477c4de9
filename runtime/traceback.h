// Failure locations and the traceback entries made from them.
#pragma once

#include "runtime/python.h"

// One function of a module as its traceback entries name it.  The module
// defines one for each function that records entries and keeps it for the
// life of the process; the runtime learns the module's file names only from
// here.
// An entry's code object describes the function as its own code object
// does: its first line, and with the locals of a function's frame its
// arguments, the first `argument_count` of those locals; its instructions
// are on the line of the failure.
struct TracebackFunction {
    const char *name;                 // the entry's function name
    const char *source_file;          // the file that the source lines are in, fs-encoded
    const char *implementation_file;  // the file that failure sites are lines of
    int first_line = 0;               // the function's first line; 0: each entry's own line
    int argument_count = 0;           // how many of its locals are arguments
    int cache_id = 0;                 // the function's part of cache keys; 0: none yet
};

// Where a statement of the module failed.  Each failing call fills its own
// record at the failure site and hands it to its error exit, so a finaliser
// that runs while the exit releases temporaries (and may fail elsewhere in
// the module) can never change the location being reported.
struct ErrorLocation {
    int source_line = 0;  // 1-based line of the statement
    int impl_line = 0;    // failure site in the implementation; 0: none
};

// Appends one entry for the pending exception, naming the function, its
// source file and the line of `where`, and the failure site when the
// process-wide setting "cline_in_traceback" is true.  The entry's frame
// shows `locals` (a mapping, borrowed) as its f_locals; without it, no
// locals.  The exception stays pending.  When the entry cannot be made,
// none is added, and the exception stays pending all the same.
void Rt_RecordTraceback(TracebackFunction &function, const ErrorLocation &where,
                        PyObject *locals = nullptr);

// The same, for a function's frame: its local slots hold the locals bound
// so far, values[i] under names[i] (a tuple of interned str) for every
// value that is not null, and f_locals shows them as it shows the locals
// of the interpreter's own function frames.
void Rt_RecordTraceback(TracebackFunction &function, const ErrorLocation &where, PyObject *names,
                        PyObject *const *values);

// The code objects made for entries, kept sorted by key for the life of the
// process so that each failure site makes its code object once.  A key is
// the site: the function's cache id times 2^32, plus the negated
// implementation line when the entry shows it, else the source line; line 0
// has key 0, which is never stored.
typedef long long CodeCacheKey;

struct CodeCacheEntry {
    CodeCacheKey key;
    PyObject *code;  // owned
};

struct CodeCache {
    CodeCacheEntry *entries = nullptr;  // PyMem_Malloc'd, grown in steps of 64
    int count = 0;
    int capacity = 0;
};

extern CodeCache CodeObjectCache;

// The key of a line of `function`, giving the function its cache id on
// first use.
CodeCacheKey Rt_CodeCacheKey(TracebackFunction &function, int line);
// The first position whose key is not less than `key` (or count).
int Rt_CodeCachePosition(const CodeCache &cache, CodeCacheKey key);
// The cached code object for `key` (borrowed), or null.
PyObject *Rt_CodeCacheFind(const CodeCache &cache, CodeCacheKey key);
// Stores `code` under `key`; an allocation failure stores nothing, silently.
void Rt_CodeCacheInsert(CodeCache &cache, CodeCacheKey key, PyObject *code);
// Releases every cached code object and the entries themselves.
void Rt_CodeCacheClear(CodeCache &cache);

// Whether entries show implementation lines, read from the support module
// (and created there as False when missing).  Never raises: the pending
// exception is kept as it was.
bool Rt_ShowImplementationLines();
