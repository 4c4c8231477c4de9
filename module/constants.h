// The module's constant objects: made once at initialisation, kept for the
// life of the process, never made again by a call.
#pragma once

#include "runtime/python.h"
#include "runtime/strings.h"

// The interned names (all but `Vemro_py`, the source file name).  Members
// are named after their text, dots and stars spelled out.
struct ModuleNames {
    PyObject *LinearRegression;
    PyObject *Vemro;
    PyObject *Vemro_py;
    PyObject *PolynomialFeatures;
    PyObject *star;
    PyObject *coef_;
    PyObject *coef;
    PyObject *collections;
    PyObject *defaultdict;
    PyObject *degree;
    PyObject *dumps;
    PyObject *fit;
    PyObject *fit_transform;
    PyObject *intercept_;
    PyObject *intercept;
    PyObject *json;
    PyObject *main;
    PyObject *matplotlib_pyplot;
    PyObject *model;
    PyObject *np;
    PyObject *numpy;
    PyObject *plt;
    PyObject *poly;
    PyObject *result;
    PyObject *sklearn_linear_model;
    PyObject *sklearn_preprocessing;
    PyObject *dunder_test;  // "__test__"
    PyObject *tolist;
    PyObject *x;
    PyObject *y;
};

extern ModuleNames Names;

extern PyObject *NegativeOne;    // -1
extern PyObject *ReverseSlice;   // [::-1]
extern PyObject *DropLastSlice;  // [:-1]
extern PyObject *DegreeKeyword;  // ("degree",): the keyword names of line 18's call
extern PyObject *MainVarNames;   // the local variable names of main
extern PyObject *MainCode;       // the code object describing main

// The name of the source file, and what traceback entries and main's code
// object call it: that name, or the path of the file beside the library
// once SetLocation has found it there.
extern const char SourceName[];
constexpr size_t SourceFileNameCapacity = 4096;
extern char SourceFileName[SourceFileNameCapacity];

// The line of `def main` in that file: main's first line, and the line of
// its binding errors.
constexpr int MainFirstLine = 9;

// The docstring of main.
extern const char MainDocstring[];

// Rows of the string table, for the tests' probe.
extern const StringTableEntry ModuleStringTable[];

// The string table, then the numbers.  0, or -1 with an exception set.
int BuildNamesAndNumbers();
// The slices, the tuple of names and the code object of main.
int BuildDerivedConstants();
