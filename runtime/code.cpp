#include "runtime/code.h"

#include "runtime/ref.h"

const char CodeNotRunnableText[] =
    "this code object describes compiled code and cannot be run; call the function itself";

// What the body reads: the arguments of the TypeError it raises, and the two
// attribute names it sets on it.  Made on first use and kept for the life of
// the process, as the code objects that hold them may be.
static PyObject *RaisedArgs = nullptr;
static PyObject *BodyNames = nullptr;

static bool make_body_objects() {
    if (BodyNames != nullptr) return true;
    Rt_Ref text = Rt_Ref::steal(PyUnicode_FromString(CodeNotRunnableText));
    if (!text) return false;
    Rt_Ref args = Rt_Ref::steal(PyTuple_Pack(1, text.get()));
    if (!args) return false;
    Rt_Ref names = Rt_Ref::steal(Py_BuildValue("(ss)", "args", "__traceback__"));
    if (!names) return false;
    RaisedArgs = args.release();
    BodyNames = names.release();
    return true;
}

PyObject *Rt_DescriptiveCodeNew(int argcount, int flags, PyObject *varnames, PyObject *filename,
                                PyObject *name, int firstlineno, int line, PyObject *docstring) {
    if (!make_body_objects()) return nullptr;
    // The docstring, or None, comes first, as in the interpreter's own code
    // objects; the body reads None and the arguments after it.
    Rt_Ref consts = Rt_Ref::steal(
        PyTuple_Pack(3, docstring != nullptr ? docstring : Py_None, Py_None, RaisedArgs));
    if (!consts) return nullptr;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    return reinterpret_cast<PyObject *>(Rt_RaisingCodeNew(argcount, nlocals, flags, consts.get(),
                                                          BodyNames, varnames, filename, name,
                                                          firstlineno, line));
}
