// main(degree, x, y): the argument wrapper and the body, statement by
// statement as lines 9 and 17 to 26 of Vemro.py.
//
// Both follow one failure protocol: a failing operation records its
// statement's source line and its own line in this file, jumps to the one
// error exit, which releases the statement's temporaries, adds the traceback
// entry "Vemro.main", and then releases the locals as on success.
//
// Ownership here is written out with raw pointers and explicit decrefs,
// where the rest of the module holds references in Ref: the body and the
// wrapper are the hot path, and every statement's references are taken and
// dropped on the line that shows them.
#include "module/main.h"

#include "module/constants.h"
#include "module/main_binding.h"
#include "runtime/call.h"
#include "runtime/lookup.h"
#include "runtime/state.h"
#include "runtime/traceback.h"

// main as its traceback entries name it.  Failure sites are this file's
// own line numbers.
static TracebackFunction MainTraceback = {"Vemro.main", SourceFileName, "module/main.cpp",
                                           MainFirstLine, MainParameterCount};

#define FAIL_AT(source_line)                                \
    do {                                                    \
        where = ErrorLocation{source_line, __LINE__};       \
        goto error;                                         \
    } while (0)

// The read sites of the four globals that main looks up on every call.
static GlobalCache DefaultdictCache, PolynomialFeaturesCache, LinearRegressionCache, JsonCache;
// The method-call and attribute-read sites, one cache each.
static MethodCache FitTransformSite, FitSite, CoefTolistSite, InterceptTolistSite;
static AttributeCache InterceptSite, CoefSite;
static ModuleAttributeCache DumpsSite;

// Hands a held reference over to a call that takes it.
static inline PyObject *give(PyObject *&held) {
    PyObject *p = held;
    held = nullptr;
    return p;
}

// The body takes over one reference to each parameter, as a frame holds
// its arguments, so that no argument can go away under it while the calls
// it makes run Python code; it releases them on every exit.
static PyObject *main_body(PyObject *, PyObject *degree, PyObject *x, PyObject *y) {
    PyObject *result = nullptr, *poly = nullptr, *model = nullptr, *intercept = nullptr,
             *coef = nullptr;
    PyObject *t1 = nullptr, *t2 = nullptr;  // the temporaries of one statement
    PyObject *value = nullptr;
    PyObject *self = nullptr;  // borrowed: the object whose method is called
    ErrorLocation where;

    // 17: result = defaultdict(int)
    t1 = Rt_LookupModuleGlobal(Names.defaultdict, DefaultdictCache);
    if (t1 == nullptr) FAIL_AT(17);
    result = Rt_CallUnpacking1(give(t1), reinterpret_cast<PyObject *>(&PyLong_Type));
    if (result == nullptr) FAIL_AT(17);

    // 18: poly = PolynomialFeatures(degree=degree)
    t1 = Rt_LookupModuleGlobal(Names.PolynomialFeatures, PolynomialFeaturesCache);
    if (t1 == nullptr) FAIL_AT(18);
    poly = Rt_CallKeywords(give(t1), &degree, 0, DegreeKeyword);
    if (poly == nullptr) FAIL_AT(18);

    // 19: x = poly.fit_transform(x)
    t1 = Rt_LookupMethod(poly, Names.fit_transform, &self, FitTransformSite);
    if (t1 == nullptr) FAIL_AT(19);
    t2 = Rt_CallMethod1(give(t1), self, x);
    if (t2 == nullptr) FAIL_AT(19);
    Py_SETREF(x, give(t2));

    // 20: model = LinearRegression()
    t1 = Rt_LookupModuleGlobal(Names.LinearRegression, LinearRegressionCache);
    if (t1 == nullptr) FAIL_AT(20);
    model = Rt_CallUnpacking0(give(t1));
    if (model == nullptr) FAIL_AT(20);

    // 21: model.fit(x, y)
    t1 = Rt_LookupMethod(model, Names.fit, &self, FitSite);
    if (t1 == nullptr) FAIL_AT(21);
    t2 = Rt_CallMethod2(give(t1), self, x, y);
    if (t2 == nullptr) FAIL_AT(21);
    Py_CLEAR(t2);

    // 22: intercept = model.intercept_
    intercept = Rt_GetAttribute(model, Names.intercept_, InterceptSite);
    if (intercept == nullptr) FAIL_AT(22);

    // 23: coef = model.coef_
    coef = Rt_GetAttribute(model, Names.coef_, CoefSite);
    if (coef == nullptr) FAIL_AT(23);

    // 24: result["coef"] = coef.tolist()[0][::-1][:-1]
    t1 = Rt_LookupMethod(coef, Names.tolist, &self, CoefTolistSite);
    if (t1 == nullptr) FAIL_AT(24);
    t2 = Rt_CallMethod0(give(t1), self);
    if (t2 == nullptr) FAIL_AT(24);
    t1 = Rt_GetItemIndex(t2, 0, 0);
    Py_CLEAR(t2);
    if (t1 == nullptr) FAIL_AT(24);
    t2 = Rt_GetItem(t1, ReverseSlice);
    Py_CLEAR(t1);
    if (t2 == nullptr) FAIL_AT(24);
    t1 = Rt_GetItem(t2, DropLastSlice);
    Py_CLEAR(t2);
    if (t1 == nullptr) FAIL_AT(24);
    if (PyObject_SetItem(result, Names.coef, t1) < 0) FAIL_AT(24);
    Py_CLEAR(t1);

    // 25: result["intercept"] = intercept.tolist()
    t1 = Rt_LookupMethod(intercept, Names.tolist, &self, InterceptTolistSite);
    if (t1 == nullptr) FAIL_AT(25);
    t2 = Rt_CallMethod0(give(t1), self);
    if (t2 == nullptr) FAIL_AT(25);
    if (PyObject_SetItem(result, Names.intercept, t2) < 0) FAIL_AT(25);
    Py_CLEAR(t2);

    // 26: return json.dumps(result)
    t1 = Rt_LookupModuleGlobal(Names.json, JsonCache);
    if (t1 == nullptr) FAIL_AT(26);
    t2 = Rt_GetModuleAttribute(t1, Names.dumps, DumpsSite);
    Py_CLEAR(t1);
    if (t2 == nullptr) FAIL_AT(26);
    value = Rt_CallUnpacking1(give(t2), result);
    if (value == nullptr) FAIL_AT(26);
    goto done;

error:
    Py_XDECREF(t1);
    Py_XDECREF(t2);
    {
        // The frame of the entry shows the locals bound so far, in the
        // order of main's variable names.
        PyObject *const locals[] = {degree, x, y, result, poly, model, intercept, coef};
        Rt_RecordTraceback(MainTraceback, where, MainVarNames, locals);
    }
done:
    Py_XDECREF(result);
    Py_XDECREF(poly);
    Py_XDECREF(model);
    Py_XDECREF(intercept);
    Py_XDECREF(coef);
    Py_DECREF(x);
    Py_DECREF(y);
    Py_DECREF(degree);
    return value;
}

// Binds the parameters from index `n` on from a keyword dictionary whose
// keys are not just the parameters' interned names: each is looked up by
// name and held as soon as it is found, the first one missing deciding the
// count error; then every key is checked.  0, or -1 with the error set and
// `where` the failure site.  Kept out of line, so that the usual calls stay
// short.
__attribute__((noinline)) static int bind_by_name(PyObject *kwargs, PyObject **values, Py_ssize_t n, ErrorLocation *where) {
    Py_ssize_t missing = MainParameterCount;  // the first parameter not found
    switch (n) {
    case 0:
        values[0] = TakeKeyword(kwargs, Names.degree);
        if (values[0] == nullptr) {
            if (PyErr_Occurred()) goto lookup_error;
            missing = 0;
            *where = ErrorLocation{MainFirstLine, __LINE__};
            goto raise_count;
        }
        [[fallthrough]];
    case 1:
        values[1] = TakeKeyword(kwargs, Names.x);
        if (values[1] == nullptr) {
            if (PyErr_Occurred()) goto lookup_error;
            missing = 1;
            *where = ErrorLocation{MainFirstLine, __LINE__};
            goto raise_count;
        }
        [[fallthrough]];
    case 2:
        values[2] = TakeKeyword(kwargs, Names.y);
        if (values[2] == nullptr) {
            if (PyErr_Occurred()) goto lookup_error;
            missing = 2;
            *where = ErrorLocation{MainFirstLine, __LINE__};
            goto raise_count;
        }
        break;
    default:
        break;
    }
    if (CheckKeywords(kwargs, n) < 0) {
        *where = ErrorLocation{MainFirstLine, __LINE__};
        return -1;
    }
    return 0;

lookup_error:
    *where = ErrorLocation{MainFirstLine, __LINE__};
    return -1;
raise_count:
    // The count names the parameters before the first one missing: those
    // given by position, and those found by name.
    RaiseArgCountError("main", missing);
    return -1;
}

// Binds degree, x and y from the caller's tuple and keyword dictionary (null
// when the call had no keywords), then runs the body.
//
// Each value is held from the moment it is found.  Looking a name up in the
// dictionary can run Python code (the comparison of a key whose hash
// collides, the finaliser of a value that code drops), and that code may
// change or empty the dictionary before the next name is looked up; an
// error it raises is passed on as it is.
//
// 1. Keys that are the parameters' own interned names, one for each open
//    parameter, bind in one pass over the dictionary that runs no Python
//    code: every call written with keywords.
// 2. Otherwise the open parameters are looked up by name, and then every
//    key is checked as text, which runs no Python code: a key that is not
//    a str, a name that is not a parameter, a parameter given twice.
static PyObject *main_wrapper(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *values[MainParameterCount] = {nullptr, nullptr, nullptr};  // owned
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    ErrorLocation where;

    if (kwargs == nullptr) {
        if (n != MainParameterCount) goto unbound_count_error;
        values[0] = PyTuple_GET_ITEM(args, 0);
        values[1] = PyTuple_GET_ITEM(args, 1);
        values[2] = PyTuple_GET_ITEM(args, 2);
        Py_INCREF(values[0]);
        Py_INCREF(values[1]);
        Py_INCREF(values[2]);
    } else {
        if (n > MainParameterCount) goto unbound_count_error;
        for (Py_ssize_t i = 0; i < n; ++i) {
            values[i] = PyTuple_GET_ITEM(args, i);
            Py_INCREF(values[i]);
        }
        if (!BindInternedKeywords(kwargs, values, n) && bind_by_name(kwargs, values, n, &where) < 0) {
            goto record;
        }
    }
    // One call of the body, which the compiler can then place inline.
    return main_body(self, values[0], values[1], values[2]);

record:
    // A binding error comes before the interpreter would start a frame for
    // the function: the entry shows no locals.
    Rt_RecordTraceback(MainTraceback, where);
    // Released last: a value's finaliser may run Python code, which finds
    // the error already in place.
    for (PyObject *value : values) Py_XDECREF(value);
    return nullptr;

unbound_count_error:  // nothing held yet
    RaiseArgCountError("main", n);
    Rt_RecordTraceback(MainTraceback, ErrorLocation{MainFirstLine, __LINE__});
    return nullptr;
}

PyMethodDef MainMethodDef = {
    "main",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(main_wrapper)),
    METH_VARARGS | METH_KEYWORDS,
    MainDocstring,
};
