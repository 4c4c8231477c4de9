// Binding the arguments of main: matching keyword names against the
// parameters of MAIN_VARIABLES, and the raisers of the binding errors, with
// the interpreter's rules and the module's messages.  The binding itself
// (module/main.cpp) loops over the parameters with these.
#pragma once

#include "module/constants.h"
#include "runtime/python.h"

// The parameter in [first, end) whose name is the object `key`; end when
// none is.  Runs no Python code: interned names meet this way.
static inline int FindParameterByIdentity(PyObject *key, int first, int end) {
    int i = first;
    while (i < end && key != MainVariableName(i)) ++i;
    return i;
}

// The parameter in [first, end) whose name equals the str `key` (the object
// itself, else by text; a str subclass's own comparison decides for it, as
// in the interpreter's binding); end when none does, -1 when a comparison
// raised.
int FindParameterByText(PyObject *key, int first, int end);

// TypeError: main() takes exactly 3 positional arguments (<count> given).
void RaiseArgCountError(const char *function_name, Py_ssize_t count);

// TypeError: main() got multiple values for keyword argument '<keyword>'.
void RaiseDuplicateArgError(PyObject *keyword);

// TypeError: main() keywords must be strings.
void RaiseKeywordNotStrError();

// TypeError: main() got an unexpected keyword argument '<keyword>'.
void RaiseUnexpectedKeywordError(PyObject *keyword);
