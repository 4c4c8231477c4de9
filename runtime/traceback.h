// Failure locations and the traceback entries made from them.
#pragma once

#include "runtime/python.h"

// Where a statement of the module failed.  Each failing call fills its own
// record at the failure site and hands it to its error exit, so a finaliser
// that runs while the exit releases temporaries (and may fail elsewhere in
// the module) can never change the location being reported.
struct ErrorLocation {
    const char *file_name = nullptr;  // source file of the statement
    int source_line = 0;              // 1-based line of the statement
    int impl_line = 0;                // failure site in the implementation; 0: none
};

// Appends one entry for the pending exception, naming `function_name`, the
// file and line of `where`, and the failure site when the process-wide
// setting "cline_in_traceback" is true.  The exception stays pending.  When
// the entry cannot be made, none is added and the error of that failure is
// pending instead.
void Rt_RecordTraceback(const char *function_name, const ErrorLocation &where);

// The code objects made for entries, kept sorted by key for the life of the
// process so that each failure site makes its code object once.  The key is
// the negated implementation line when the entry shows it, else the source
// line; 0 is never stored.
struct CodeCacheEntry {
    int key;
    PyObject *code;  // owned
};

struct CodeCache {
    CodeCacheEntry *entries = nullptr;  // PyMem_Malloc'd, grown in steps of 64
    int count = 0;
    int capacity = 0;
};

extern CodeCache CodeObjectCache;

// The first position whose key is not less than `key` (or count).
int Rt_CodeCachePosition(const CodeCache &cache, int key);
// The cached code object for `key` (borrowed), or null.
PyObject *Rt_CodeCacheFind(const CodeCache &cache, int key);
// Stores `code` under `key`; an allocation failure stores nothing, silently.
void Rt_CodeCacheInsert(CodeCache &cache, int key, PyObject *code);
// Releases every cached code object and the entries themselves.
void Rt_CodeCacheClear(CodeCache &cache);

// Whether entries show implementation lines, read from the support module
// (and created there as False when missing).  Never raises: the pending
// exception is kept as it was.
bool Rt_ShowImplementationLines();
