// main(degree, x, y): the argument wrapper and the body, statement by
// statement as in Vemro.py.  Each statement's source line is its LINE_
// constant (source_lines.h, made from Vemro.py at build time), named after
// what the statement binds or calls.
//
// Both follow one failure protocol: a failing operation records its
// statement's source line and its own line in this file, jumps to the one
// error exit, which releases the statement's temporaries, adds the traceback
// entry "Vemro.main", and then releases the locals as on success.
//
// Ownership here is written out with raw pointers and explicit decrefs,
// where the rest of the module holds references in Rt_Ref: the body and the
// wrapper are the hot path, and every statement's references are taken and
// dropped on the line that shows them.  A call that takes over its callee
// gets it by Rt_Give(t1), which empties t1.
#include "module/main.h"

#include "module/constants.h"
#include "module/main_binding.h"
#include "runtime/call.h"
#include "runtime/class_call.h"
#include "runtime/lookup.h"
#include "runtime/state.h"
#include "runtime/traceback.h"
#include "source_lines.h"

// main as its traceback entries name it.  Failure sites are this file's
// own line numbers.
static Rt_TracebackFunction MainTraceback = {"Vemro.main", SourceFileName, "module/main.cpp",
                                           MainFirstLine, MainParameterCount};

#define FAIL_AT(source_line)                                \
    do {                                                    \
        where = ErrorLocation{source_line, __LINE__};       \
        goto error;                                         \
    } while (0)

// The read sites of the four globals that main looks up on every call.
static Rt_GlobalCache DefaultdictCache, PolynomialFeaturesCache, LinearRegressionCache, JsonCache;
// The method-call and attribute-read sites, one cache each.
static Rt_MethodCache FitTransformSite, FitSite, CoefTolistSite, InterceptTolistSite;
static Rt_AttributeCache InterceptSite, CoefSite;
static Rt_ModuleAttributeCache DumpsSite;
// The class-call sites.
static Rt_ClassCallCache PolynomialFeaturesCall, LinearRegressionCall;

// `list[:-1]` of an exact list, as its own subscript makes it.
static inline PyObject *drop_last(PyObject *list) {
    return PyList_GetSlice(list, 0, PyList_GET_SIZE(list) - 1);
}

// `mapping[key] = value`.  A dict, or a subclass that keeps the dict's own
// store (a defaultdict does), stores as that store would; anything else,
// a subclass with a __setitem__ of its own among them, through its slot.
static inline int store_item(PyObject *mapping, PyObject *key, PyObject *value) {
    PyMappingMethods *methods = Py_TYPE(mapping)->tp_as_mapping;
    if (PyDict_Check(mapping) && methods != nullptr &&
        methods->mp_ass_subscript == PyDict_Type.tp_as_mapping->mp_ass_subscript) {
        return PyDict_SetItem(mapping, key, value);
    }
    return PyObject_SetItem(mapping, key, value);
}

// The rows of MAIN_VARIABLES as the body declares, shows and releases them.
#define MAIN_TAKE_PARAMETER(name)                          \
    PyObject *name = arguments[MainParameter_##name];      \
    Py_INCREF(name);
#define MAIN_START_LOCAL(name) PyObject *name = nullptr;
#define MAIN_VALUE(name) name,

// The body takes over one reference to each parameter, as a frame holds
// its arguments, so that no argument can go away under it while the calls
// it makes run Python code; it releases them on every exit.
static PyObject *main_body(PyObject *function, PyObject *const *arguments) {
    // The builtins are fixed when the call starts, as a frame fixes them;
    // failing to read them fails the call before it has a frame.
    PyObject *builtins;
    if (Rt_TakeCallBuiltins(function, &builtins) < 0) return nullptr;
    MAIN_VARIABLES(MAIN_TAKE_PARAMETER, MAIN_START_LOCAL)
    PyObject *t1 = nullptr, *t2 = nullptr;  // the temporaries of one statement
    PyObject *value = nullptr;
    PyObject *self = nullptr;  // borrowed: the object whose method is called
    ErrorLocation where;

    // result = defaultdict(int)
    t1 = Rt_LookupModuleGlobal(Names.defaultdict, DefaultdictCache, builtins);
    if (t1 == nullptr) FAIL_AT(LINE_RESULT);
    result = Rt_CallUnpacking1(Rt_Give(t1), reinterpret_cast<PyObject *>(&PyLong_Type), IntArgument);
    if (result == nullptr) FAIL_AT(LINE_RESULT);

    // poly = PolynomialFeatures(degree=degree)
    t1 = Rt_LookupModuleGlobal(Names.PolynomialFeatures, PolynomialFeaturesCache, builtins);
    if (t1 == nullptr) FAIL_AT(LINE_POLY);
    {
        // The arguments of __init__: a slot for the instance, then degree.
        PyObject *init_args[] = {nullptr, degree};
        poly = Rt_CallClass(Rt_Give(t1), init_args + 1, 0, DegreeKeyword, PolynomialFeaturesCall);
    }
    if (poly == nullptr) FAIL_AT(LINE_POLY);

    // x = poly.fit_transform(x)
    t1 = Rt_LookupMethod(poly, Names.fit_transform, &self, FitTransformSite);
    if (t1 == nullptr) FAIL_AT(LINE_X);
    t2 = Rt_CallMethod1(Rt_Give(t1), self, x);
    if (t2 == nullptr) FAIL_AT(LINE_X);
    Py_SETREF(x, t2);  // x takes over t2's reference
    t2 = nullptr;

    // model = LinearRegression()
    t1 = Rt_LookupModuleGlobal(Names.LinearRegression, LinearRegressionCache, builtins);
    if (t1 == nullptr) FAIL_AT(LINE_MODEL);
    {
        PyObject *init_args[] = {nullptr};  // a slot for the instance
        model = Rt_CallClass(Rt_Give(t1), init_args + 1, 0, nullptr, LinearRegressionCall);
    }
    if (model == nullptr) FAIL_AT(LINE_MODEL);

    // model.fit(x, y)
    t1 = Rt_LookupMethod(model, Names.fit, &self, FitSite);
    if (t1 == nullptr) FAIL_AT(LINE_FIT);
    t2 = Rt_CallMethod2(Rt_Give(t1), self, x, y);
    if (t2 == nullptr) FAIL_AT(LINE_FIT);
    Py_CLEAR(t2);

    // intercept = model.intercept_
    intercept = Rt_GetAttribute(model, Names.intercept_, InterceptSite);
    if (intercept == nullptr) FAIL_AT(LINE_INTERCEPT);

    // coef = model.coef_
    coef = Rt_GetAttribute(model, Names.coef_, CoefSite);
    if (coef == nullptr) FAIL_AT(LINE_COEF);

    // result["coef"] = coef.tolist()[0][::-1][:-1]
    t1 = Rt_LookupMethod(coef, Names.tolist, &self, CoefTolistSite);
    if (t1 == nullptr) FAIL_AT(LINE_RESULT_COEF);
    t2 = Rt_CallMethod0(Rt_Give(t1), self);
    if (t2 == nullptr) FAIL_AT(LINE_RESULT_COEF);
    t1 = Rt_GetItemIndex(t2, 0, 0);
    Py_CLEAR(t2);
    if (t1 == nullptr) FAIL_AT(LINE_RESULT_COEF);
    t2 = Rt_GetItem(t1, ReverseSlice);
    Py_CLEAR(t1);
    if (t2 == nullptr) FAIL_AT(LINE_RESULT_COEF);
    t1 = PyList_CheckExact(t2) ? drop_last(t2) : Rt_GetItem(t2, DropLastSlice);
    Py_CLEAR(t2);
    if (t1 == nullptr) FAIL_AT(LINE_RESULT_COEF);
    if (store_item(result, Names.coef, t1) < 0) FAIL_AT(LINE_RESULT_COEF);
    Py_CLEAR(t1);

    // result["intercept"] = intercept.tolist()
    t1 = Rt_LookupMethod(intercept, Names.tolist, &self, InterceptTolistSite);
    if (t1 == nullptr) FAIL_AT(LINE_RESULT_INTERCEPT);
    t2 = Rt_CallMethod0(Rt_Give(t1), self);
    if (t2 == nullptr) FAIL_AT(LINE_RESULT_INTERCEPT);
    if (store_item(result, Names.intercept, t2) < 0) FAIL_AT(LINE_RESULT_INTERCEPT);
    Py_CLEAR(t2);

    // return json.dumps(result)
    t1 = Rt_LookupModuleGlobal(Names.json, JsonCache, builtins);
    if (t1 == nullptr) FAIL_AT(LINE_RETURN);
    t2 = Rt_GetModuleAttribute(t1, Names.dumps, DumpsSite);
    Py_CLEAR(t1);
    if (t2 == nullptr) FAIL_AT(LINE_RETURN);
    value = Rt_CallUnpacking1(Rt_Give(t2), result);
    if (value == nullptr) FAIL_AT(LINE_RETURN);
    goto done;

error:
    Py_XDECREF(t1);
    Py_XDECREF(t2);
    {
        // The frame of the entry shows the locals bound so far, in the
        // order of main's variable names.
        PyObject *const locals[] = {MAIN_VARIABLES(MAIN_VALUE, MAIN_VALUE)};
        Rt_RecordTraceback(MainTraceback, where, MainVarNames, locals);
    }
done:
    {
        // Released in the order in which the interpreter releases a
        // frame's locals, so that their finalisers run in the same order.
        PyObject *const held[] = {MAIN_VARIABLES(MAIN_VALUE, MAIN_VALUE)};
        if (RT_LOCALS_RELEASED_LAST_FIRST) {
            for (int i = MainVariableCount; i-- > 0;) Py_XDECREF(held[i]);
        } else {
            for (int i = 0; i < MainVariableCount; ++i) Py_XDECREF(held[i]);
        }
    }
    Py_XDECREF(builtins);
    return value;
}

// The keyword among `names` (nkw of them) that names parameter `i`: one
// that is its interned name, else the first str equal to it.  nkw when none
// does, -1 when a comparison raised.
static Py_ssize_t find_keyword(PyObject *const *names, Py_ssize_t nkw, int i) {
    PyObject *name = MainVariableName(i);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (names[k] == name) return k;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(names[k])) continue;
        const int found = FindParameterByText(names[k], i, i + 1);
        if (found < 0) return -1;
        if (found == i) return k;
    }
    return nkw;
}

// Binds the parameters from the call's positional arguments and keywords
// (see main_wrapper), storing a borrowed value in each of values[].  0, or
// -1 with the error set and `where` the failure site.  Kept out of line,
// so that the usual calls stay short.
__attribute__((noinline)) static int bind_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                                    PyObject **values, ErrorLocation *where) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs > MainParameterCount || (nkw == 0 && nargs != MainParameterCount)) {
        RaiseArgCountError("main", nargs);
        *where = ErrorLocation{MainFirstLine, __LINE__};
        return -1;
    }
    const int npositional = int(nargs);
    PyObject *const *names = nkw == 0 ? nullptr : &PyTuple_GET_ITEM(kwnames, 0);
    PyObject *const *keyword_values = args + nargs;

    // The usual call by keyword: each parameter after the positional ones
    // named once, in order, by its interned name itself.  The steps below
    // match those by identity alone, run no comparison and bind the same:
    // the values in the order the call gave them.
    if (nargs + nkw == MainParameterCount) {
        int i = npositional;
        while (i < MainParameterCount && names[i - npositional] == MainVariableName(i)) ++i;
        if (i == MainParameterCount) {
            for (i = 0; i < MainParameterCount; ++i) values[i] = args[i];
            return 0;
        }
    }

    // 1. The parameters that position left open, in order: the first one
    //    that no keyword names gives the count error, which counts those
    //    before it.
    for (int i = npositional; i < MainParameterCount; ++i) {
        const Py_ssize_t k = find_keyword(names, nkw, i);
        if (k < 0) goto keyword_error;
        if (k == nkw) {
            RaiseArgCountError("main", i);
            *where = ErrorLocation{MainFirstLine, __LINE__};
            return -1;
        }
    }
    // 2. Every keyword in its order, matched as the interpreter matches it,
    //    so that a str subclass's comparisons run in the same order and
    //    decide the same way: against every parameter, by identity, then by
    //    comparison in parameter order.  A parameter that already has its
    //    value (by position, or from an earlier keyword) is given twice.
    for (int i = 0; i < MainParameterCount; ++i) values[i] = i < npositional ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = names[k];
        int i = FindParameterByIdentity(key, 0, MainParameterCount);
        if (i == MainParameterCount) {
            if (!PyUnicode_Check(key)) {
                RaiseKeywordNotStrError();
                goto keyword_error;
            }
            i = FindParameterByText(key, 0, MainParameterCount);
            if (i < 0) goto keyword_error;
            if (i == MainParameterCount) {
                RaiseUnexpectedKeywordError(key);
                goto keyword_error;
            }
        }
        // Also two keywords of one text: a str subclass with a hash of its
        // own can sit in a dictionary beside the name itself.
        if (values[i] != nullptr) {
            RaiseDuplicateArgError(key);
            goto keyword_error;
        }
        values[i] = keyword_values[k];
    }
    // 3. A keyword that step 1 found for a parameter may have matched an
    //    earlier one here (a str subclass equal to several names).
    for (int i = npositional; i < MainParameterCount; ++i) {
        if (values[i] == nullptr) {
            RaiseArgCountError("main", i);
            *where = ErrorLocation{MainFirstLine, __LINE__};
            return -1;
        }
    }
    return 0;

keyword_error:
    *where = ErrorLocation{MainFirstLine, __LINE__};
    return -1;
}

// Binds degree, x and y from a call in the fast convention with keywords:
// `nargs` positional arguments, then the values of the keywords that the
// tuple `kwnames` names (null when there are none), then runs the body.
//
// The interpreter hands over the call's arguments as it holds them (from
// 3.8 through the function's vectorcall entry); the call slot of the
// function type makes the same of a tuple and a dictionary, holding a copy
// of the dictionary's names and values (3.6 and 3.7, and PyObject_Call on
// 3.8).  The binding reads only those: whatever a key's comparison does to
// the caller's dictionary changes nothing of it.  Three positional
// arguments go straight to the body.
static PyObject *main_wrapper(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *const *arguments = args;
    PyObject *values[MainParameterCount];
    if (kwnames != nullptr || nargs != MainParameterCount) {
        ErrorLocation where;
        if (bind_arguments(args, nargs, kwnames, values, &where) < 0) {
            // A binding error comes before the interpreter would start a
            // frame for the function: the entry shows no locals.
            Rt_RecordTraceback(MainTraceback, where);
            return nullptr;
        }
        arguments = values;
    }
    // One call of the body, which the compiler can then place inline.
    return main_body(self, arguments);
}

PyMethodDef MainMethodDef = {
    "main",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(main_wrapper)),
    METH_FASTCALL | METH_KEYWORDS,
    MainDocstring,
};
