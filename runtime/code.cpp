#include "runtime/code.h"

#include "runtime/ref.h"

const char CodeNotRunnableText[] =
    "this code object describes compiled code and cannot be run; call the function itself";

// The constant that the body raises.  Raising a class calls it with no
// arguments; this one is an exception class whose construction makes a
// fresh TypeError with the text above, so that each run gets its own
// exception and the code object keeps no traceback or context alive.
static PyObject *NotRunnableClass = nullptr;

static PyObject *not_runnable_new(PyTypeObject *, PyObject *, PyObject *) noexcept {
    return PyObject_CallFunction(PyExc_TypeError, "s", CodeNotRunnableText);
}

static PyType_Slot NotRunnableSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(not_runnable_new)},
    {Py_tp_doc, const_cast<char *>("Raised by the body of a compiled code object.")},
    {0, nullptr},
};

static PyType_Spec NotRunnableSpec = {
    "Vemro.CompiledCode",  // name
    0,                     // basicsize: TypeError's
    0,                     // itemsize
    Py_TPFLAGS_DEFAULT,    // flags: not a base type
    NotRunnableSlots,      // slots
};

// Made on first use and kept for the life of the process, as the code
// objects that hold it may be.
static PyObject *not_runnable_class() {
    if (NotRunnableClass != nullptr) return NotRunnableClass;
    // The bases as a tuple: 3.6 takes nothing else.
    Ref bases = Ref::steal(PyTuple_Pack(1, PyExc_TypeError));
    if (!bases) return nullptr;
    NotRunnableClass = PyType_FromSpecWithBases(&NotRunnableSpec, bases.get());
    // 3.11 can fail here on an allocation without saying so.
    if (NotRunnableClass == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
    return NotRunnableClass;
}

PyObject *Rt_DescriptiveCodeNew(int argcount, int flags, PyObject *varnames, PyObject *filename,
                                PyObject *name, int firstlineno, PyObject *docstring) {
    PyObject *raised = not_runnable_class();
    if (raised == nullptr) return nullptr;
    // The docstring, or None, comes first, as in the interpreter's own code
    // objects; the body reads the second constant.
    Ref consts = Ref::steal(PyTuple_Pack(2, docstring != nullptr ? docstring : Py_None, raised));
    if (!consts) return nullptr;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    return reinterpret_cast<PyObject *>(Rt_RaisingCodeNew(argcount, nlocals, flags, consts.get(),
                                                          varnames, filename, name, firstlineno));
}
