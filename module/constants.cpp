/*
 * Holds the module's constant Python objects and builds them in two steps. BuildNamesAndNumbers
 * makes the str objects and the integer -1; BuildDerivedConstants makes the slices, tuples and
 * code object out of those, so it has to run second. PyInit_Vemro calls SetLocation before either,
 * because the code object takes its file name from SourceFileName. A failing step returns -1 and
 * leaves what it already made in the globals, where the next attempt replaces it.
 */
#include "module/constants.h"

#include "runtime/code.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "runtime/strings.h"

ModuleNames Names;
PyObject *NegativeOne = nullptr;
PyObject *ReverseSlice = nullptr;
PyObject *DropLastSlice = nullptr;
PyObject *DegreeKeyword = nullptr;
PyObject *MainVarNames = nullptr;
PyObject *MainCode = nullptr;

#define SOURCE_NAME "Vemro.py"
const char SourceName[] = SOURCE_NAME;
// Writable, unlike SourceName: find_source overwrites it in place, so the traceback descriptions
// that point at this buffer show the new path too.
char SourceFileName[SourceFileNameCapacity] = SOURCE_NAME;
#undef SOURCE_NAME

// Seven lines: empty, then five of text, then four blanks with no line feed.
const char MainDocstring[] =
    "\n"
    "    Vemro:回归函数\n"
    "    degree:回归多项式的最高次数\n"
    "    x:输入数据,一维矩阵\n"
    "    y:输出数据,一维矩阵\n"
    "    返回值为各项的系数\n"
    "    ";

static_assert(sizeof(MainDocstring) == 166 + 1, "the docstring is 166 bytes of UTF-8");

// A str row: native string type, UTF-8, interned or not.
#define STR_ROW(slot, text, interned) {&(slot), text, sizeof(text), nullptr, 0, 1, interned}

// Names starts zeroed, so a member without a row here would stay null. Each size counts the
// terminating NUL: "x" gives 2.
const StringTableEntry ModuleStringTable[] = {
    STR_ROW(Names.LinearRegression, "LinearRegression", 1),
    STR_ROW(Names.Vemro, "Vemro", 1),
    STR_ROW(Names.Vemro_py, "Vemro.py", 0),
    STR_ROW(Names.PolynomialFeatures, "PolynomialFeatures", 1),
    STR_ROW(Names.star, "*", 1),
    STR_ROW(ClineInTracebackName, "cline_in_traceback", 1),
    STR_ROW(BuiltinsName, "__builtins__", 1),
    STR_ROW(ModuleGetattrName, "__getattr__", 1),
    STR_ROW(ModuleNameName, "__name__", 1),
    STR_ROW(ModuleSpecName, "__spec__", 1),
    STR_ROW(Names.coef_, "coef_", 1),
    STR_ROW(Names.coef, "coef", 1),
    STR_ROW(Names.collections, "collections", 1),
    STR_ROW(Names.defaultdict, "defaultdict", 1),
    STR_ROW(Names.degree, "degree", 1),
    STR_ROW(Names.dumps, "dumps", 1),
    STR_ROW(Names.fit, "fit", 1),
    STR_ROW(Names.fit_transform, "fit_transform", 1),
    STR_ROW(Names.intercept_, "intercept_", 1),
    STR_ROW(Names.intercept, "intercept", 1),
    STR_ROW(Names.json, "json", 1),
    STR_ROW(Names.main, "main", 1),
    STR_ROW(Names.matplotlib_pyplot, "matplotlib.pyplot", 1),
    STR_ROW(Names.model, "model", 1),
    STR_ROW(Names.np, "np", 1),
    STR_ROW(Names.numpy, "numpy", 1),
    STR_ROW(Names.plt, "plt", 1),
    STR_ROW(Names.poly, "poly", 1),
    STR_ROW(Names.result, "result", 1),
    STR_ROW(Names.sklearn_linear_model, "sklearn.linear_model", 1),
    STR_ROW(Names.sklearn_preprocessing, "sklearn.preprocessing", 1),
    STR_ROW(Names.dunder_test, "__test__", 1),
    STR_ROW(Names.tolist, "tolist", 1),
    STR_ROW(Names.x, "x", 1),
    STR_ROW(Names.y, "y", 1),
    {nullptr, nullptr, 0, nullptr, 0, 0, 0},
};

#undef STR_ROW

int BuildNamesAndNumbers() {
    if (Rt_BuildStrings(ModuleStringTable) < 0) return -1;
    // Py_XSETREF accepts the null of a first run and drops the old object on a later one; a failed
    // creation leaves null, which the return tests.
    Py_XSETREF(NegativeOne, PyLong_FromLong(-1));
    return NegativeOne == nullptr ? -1 : 0;
}

int BuildDerivedConstants() {
    Py_XSETREF(ReverseSlice, PySlice_New(Py_None, Py_None, NegativeOne));
    if (ReverseSlice == nullptr) return -1;
    // With ReverseSlice applied first, [0, 2, 3] becomes [3, 2, 0] and then [3, 2].
    Py_XSETREF(DropLastSlice, PySlice_New(Py_None, NegativeOne, Py_None));
    if (DropLastSlice == nullptr) return -1;
    Py_XSETREF(DegreeKeyword, PyTuple_Pack(1, Names.degree));
    if (DegreeKeyword == nullptr) return -1;
    Py_XSETREF(MainVarNames, PyTuple_New(MainVariableCount));
    if (MainVarNames == nullptr) return -1;
    for (int i = 0; i < MainVariableCount; ++i) {
        // PyTuple_SET_ITEM steals a reference, so this one is taken for the tuple and Names keeps
        // its own.
        Py_INCREF(MainVariableName(i));
        PyTuple_SET_ITEM(MainVarNames, i, MainVariableName(i));
    }
    // Describes main to Python code (argument names, file, first line,
    // docstring); its body only raises.
    Ref doc = Ref::steal(PyUnicode_DecodeUTF8(MainDocstring, sizeof(MainDocstring) - 1, nullptr));
    if (!doc) return -1;
    Ref file = Ref::steal(PyUnicode_DecodeFSDefault(SourceFileName));
    if (!file) return -1;
    // MainVarNames lists the parameters first, so a count of 3 marks degree, x and y as the
    // arguments among its 8 names.
    Py_XSETREF(MainCode, Rt_DescriptiveCodeNew(MainParameterCount, CO_OPTIMIZED | CO_NEWLOCALS | RT_CO_HAS_DOCSTRING,
                                               MainVarNames, file.get(), Names.main, MainFirstLine,
                                               MainFirstLine, doc.get()));
    return MainCode == nullptr ? -1 : 0;
}
