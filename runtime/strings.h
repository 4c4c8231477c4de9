// Building a table of constant strings once, at initialisation.
#pragma once

#include "runtime/python.h"

// One row of a string table; a table ends with a row whose target is null.
struct StringTableEntry {
    PyObject **target;     // where the made object is stored
    const char *text;      // NUL-terminated
    Py_ssize_t size;       // bytes of text, the NUL included
    const char *encoding;  // null: UTF-8
    char is_unicode;       // the row yields a str
    char is_str;           // the row yields a str (the native string type)
    char intern;           // the str is interned
};

// Builds every row from `first` up to the terminating row and computes each
// object's hash, so that later lookups find it stored.  0, or -1 with an
// exception set; objects made before a failure stay in their slots.
int Rt_BuildStrings(const StringTableEntry *first);
