// The module's constant objects: made once at initialisation, kept for the
// life of the process, never made again by a call.
#pragma once

#include "runtime/python.h"
#include "runtime/strings.h"
#include "source_lines.h"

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

// The variables of main, one row each, in the order of its code object's
// variable names: the parameters (PARAMETER rows, in parameter order), then
// the locals of its body (LOCAL rows).  Each row names the variable as the
// source does; that is also its member of Names and, in the body, the C++
// variable that holds it.  Everything about the parameters follows from
// here: their count, names and order, the binding, the code object, and
// the locals a failing statement's entry shows.
#define MAIN_VARIABLES(PARAMETER, LOCAL) \
    PARAMETER(degree)                    \
    PARAMETER(x)                         \
    PARAMETER(y)                         \
    LOCAL(result)                        \
    LOCAL(poly)                          \
    LOCAL(model)                         \
    LOCAL(intercept)                     \
    LOCAL(coef)

#define MAIN_ROW_NONE(name)
#define MAIN_ROW_INDEX(name) MainParameter_##name,
#define MAIN_ROW_MEMBER(name) &ModuleNames::name,

// MainParameter_degree, ...: each parameter's position.
enum MainParameterIndex : int { MAIN_VARIABLES(MAIN_ROW_INDEX, MAIN_ROW_NONE) MainParameterCount };

// Each variable's member of Names, parameters first.
constexpr PyObject *ModuleNames::*const MainVariables[] = {
    MAIN_VARIABLES(MAIN_ROW_MEMBER, MAIN_ROW_MEMBER)};
constexpr int MainVariableCount = int(sizeof MainVariables / sizeof *MainVariables);

// The interned name of parameter (or variable) `i`.
static inline PyObject *MainVariableName(int i) {
    return Names.*MainVariables[i];
}

extern PyObject *NegativeOne;    // -1
extern PyObject *ReverseSlice;   // [::-1]
extern PyObject *DropLastSlice;  // [:-1]
extern PyObject *DegreeKeyword;  // ("degree",): the keyword names of PolynomialFeatures(degree=degree)
extern PyObject *MainVarNames;   // the variable names of main, from MAIN_VARIABLES
extern PyObject *MainCode;       // the code object describing main

// The name of the source file, and what traceback entries and main's code
// object call it: that name, or the path of the file beside the library
// once SetLocation has found it there, as the file system encodes it.
extern const char SourceName[];
constexpr size_t SourceFileNameCapacity = 4096;
extern char SourceFileName[SourceFileNameCapacity];

// The line of `def main` in that file: main's first line, and the line of
// its binding errors.
constexpr int MainFirstLine = LINE_MAIN;

// The docstring of main.
extern const char MainDocstring[];

// Rows of the string table, for the tests' probe.
extern const StringTableEntry ModuleStringTable[];

// The string table, then the numbers.  0, or -1 with an exception set.
int BuildNamesAndNumbers();
// The slices, the tuple of names and the code object of main.
int BuildDerivedConstants();
