// PyInit_Vemro: creates the module, its constants, and runs the module body
// (the imports, the definition of main and __test__, each failure at the
// LINE_ of its statement in source_lines.h).  There is one module per
// process, in the main interpreter: a later call, such as the import after
// `del sys.modules["Vemro"]`, returns it as it is; one from a
// subinterpreter fails before anything is made.
//
// A failure before the module exists returns null with the error set (an
// ImportError "init Vemro" when nothing said why).  A failure after it
// exists adds one traceback entry "init Vemro" at the line of the failing
// statement and leaves the module unset, so the next import starts over.
#include "module/constants.h"
#include "module/location.h"
#include "module/main.h"
#include "runtime/function.h"
#include "runtime/imports.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "runtime/traceback.h"
#include "runtime/version_check.h"
#include "source_lines.h"

static PyMethodDef ModuleMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// Called by the interpreter when it frees a module of this definition.  The
// import system may drop the module after the entry point returned it (a
// failure in its own steps that follow), and the next call of the entry
// point must then start over instead of handing out the freed object.
static void forget_module(void *module) {
    if (module == ModuleObject) {
        ModuleObject = nullptr;
        Rt_StopFollowingDictChanges();
    }
}

static PyModuleDef ModuleDefinition = {
    PyModuleDef_HEAD_INIT,
    "Vemro",        // m_name
    nullptr,        // m_doc
    // m_size: no per-module state (it is process-wide, in globals).  0, not
    // -1: for -1 the interpreter answers an import after the first (once
    // the module left the module table) with a new module holding a copy of
    // the first one's dictionary, whose main would still read the first
    // one's globals; for 0 it calls the entry point again, which gives the
    // one module back.
    0,
    ModuleMethods,  // m_methods: main is an object of the module dictionary
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    forget_module,  // m_free
};

// Binds `value` (empty after a failure) as a global.
static int bind(PyObject *name, const Ref &value) {
    if (!value) return -1;
    return PyDict_SetItem(ModuleDict, name, value.get());
}

// import `module_name`, with `fromlist_name` as the one name of its fromlist
// (null for none); the module that the import returns.
static Ref import_module(PyObject *module_name, PyObject *fromlist_name) {
    Ref fromlist;
    if (fromlist_name != nullptr) {
        fromlist = Ref::steal(PyList_New(1));
        if (!fromlist) return Ref();
        // The list takes over the reference that borrow makes.
        PyList_SET_ITEM(fromlist.get(), 0, Ref::borrow(fromlist_name).release());
    }
    return Ref::steal(Rt_ImportModule(module_name, fromlist.get(), -1));
}

// from `module_name` import `name`
static int import_from(PyObject *module_name, PyObject *name) {
    Ref module = import_module(module_name, name);
    if (!module) return -1;
    return bind(name, Ref::steal(Rt_ImportName(module.get(), name)));
}

// The definition of main: our function object, bound as a global.
static int define_main() {
    return bind(Names.main, Ref::steal(Rt_FunctionNew(&MainMethodDef, 0, Names.main, nullptr,
                                                      Names.Vemro, ModuleDict, MainCode)));
}

// The module body as its traceback entries name it, from line 1 as a
// module's code.  It records no failure sites.
constexpr int ModuleFirstLine = 1;
static TracebackFunction InitTraceback = {"init Vemro", SourceFileName, "module/init.cpp", ModuleFirstLine};

// Whether the module table entry "Vemro" is ours, made by this attempt.
static bool RegisteredHere = false;

RT_MODULE_INIT PyInit_Vemro(void) {
    // The module-wide state (the constants, the shared function type, the
    // module and its caches) belongs to the main interpreter, before
    // anything of it is made: a subinterpreter that made or used it would
    // leave its objects there when it ends, cleared or freed.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "Vemro can only be imported in the main interpreter: it keeps its "
                        "state for the whole process");
        return nullptr;
    }
    if (ModuleObject != nullptr) return Ref::borrow(ModuleObject).release();
    int line = ModuleFirstLine;
    PyObject *modules;

    if (Rt_CheckInterpreterVersion("Vemro", Py_GetVersion()) < 0) goto no_module;
    if (Rt_BuildEmptyConstants() < 0) goto no_module;
    if (Rt_FunctionTypeInit() < 0) goto no_module;
    ModuleObject = PyModule_Create2(&ModuleDefinition, PYTHON_API_VERSION);
    if (ModuleObject == nullptr) goto no_module;

    // The dictionary is kept by a reference of our own (module state, raw).
    Py_XSETREF(ModuleDict, Ref::borrow(PyModule_GetDict(ModuleObject)).release());
    if (ModuleDict == nullptr) goto error;
    // Without a way to follow its changes, global reads are not cached.
    (void)Rt_FollowDictChanges(ModuleDict);
    if (Rt_TakeSupportModules() < 0) goto error;
    if (PyObject_SetAttrString(ModuleObject, "__builtins__", BuiltinsDict) < 0) goto error;
    // Before the module is in the module table and before the body runs,
    // so that code run by the imports sees it as an imported module.
    SetLocation(ModuleDict);
    if (BuildNamesAndNumbers() < 0) goto error;

    modules = PyImport_GetModuleDict();
    RegisteredHere = false;
    if (PyDict_GetItemString(modules, "Vemro") == nullptr) {
        if (PyDict_SetItemString(modules, "Vemro", ModuleObject) < 0) goto error;
        RegisteredHere = true;
    }
    if (BuildDerivedConstants() < 0) goto error;

    // The module body, in source order.
    line = LINE_LINEAR_REGRESSION;
    if (import_from(Names.sklearn_linear_model, Names.LinearRegression) < 0) goto error;
    line = LINE_POLYNOMIAL_FEATURES;
    if (import_from(Names.sklearn_preprocessing, Names.PolynomialFeatures) < 0) goto error;
    line = LINE_NP;
    if (bind(Names.np, import_module(Names.numpy, nullptr)) < 0) goto error;
    line = LINE_DEFAULTDICT;
    if (import_from(Names.collections, Names.defaultdict) < 0) goto error;
    line = LINE_JSON;
    if (bind(Names.json, import_module(Names.json, nullptr)) < 0) goto error;
    line = LINE_PLT;
    // A non-empty fromlist makes the import return the submodule itself.
    if (bind(Names.plt, import_module(Names.matplotlib_pyplot, Names.star)) < 0) goto error;
    line = LINE_MAIN;
    if (define_main() < 0) goto error;
    // (Not a statement of Vemro.py: its entry names the module's first line.)
    line = ModuleFirstLine;
    if (bind(Names.dunder_test, Ref::steal(PyDict_New())) < 0) goto error;
    return ModuleObject;

error:
    if (ModuleDict != nullptr) {
        // The module body's frame shows the module's globals as its locals,
        // as the interpreter's does.
        Rt_RecordTraceback(InitTraceback, ErrorLocation{line, 0}, ModuleDict);
    }
    // A module that failed to initialise must not be found by the next
    // import: that one would get a module without its globals.
    if (RegisteredHere) {
        Ref pending = Ref::steal(PyErr_GetRaisedException());
        PyObject *modules_now = PyImport_GetModuleDict();
        if (PyDict_GetItemString(modules_now, "Vemro") == ModuleObject &&
            PyDict_DelItemString(modules_now, "Vemro") < 0) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending.release());
        RegisteredHere = false;
    }
    Py_CLEAR(ModuleObject);
    return nullptr;

no_module:
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init Vemro");
    return nullptr;
}
