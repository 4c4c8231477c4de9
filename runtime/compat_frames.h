// Code objects and frames: code objects that raise when run, frames for
// traceback entries with their local slots filled (and the mirrors of the
// interpreter's frame records that this needs), and the frame a call of a
// plain Python function runs on.  Part of the compat layer; included by
// runtime/compat.h only.
#pragma once

// Backport of PyUnstable_Code_New (3.12), which 3.11 has as PyCode_New with
// the same parameters.
#if RT_EXCEPTION_TABLES && PY_VERSION_HEX < 0x030C0000
#define PyUnstable_Code_New PyCode_New
#endif

// --- Code objects that raise when run -----------------------------------------
// A code object that describes compiled code (arguments, names, file, first
// line) and whose bytecode, should Python code run it, raises a TypeError
// whose args are the tuple consts[2].  It is made of nothing that marshal
// cannot write, so it does the same as
//
//     try:
//         raise None          # the interpreter's own TypeError
//     except:
//         e.args = consts[2]
//         e.__traceback__ = None
//         raise e
//
// with consts[1] None, names[0] "args" and names[1] "__traceback__".  The
// raise runs no name lookup, so it needs no builtins.  Every instruction is
// on `line`, which the line table gives as an offset from `firstlineno`.
//
// Per version: 3.6 and 3.7 open the handler with SETUP_EXCEPT, 3.8 to 3.10
// with SETUP_FINALLY (jumps count bytes up to 3.9, instructions in 3.10),
// and the handler finds the exception's type on top of the value; from 3.11
// an exception table names the handler, which finds the value alone, every
// body starts with RESUME, and STORE_ATTR is followed by four inline cache
// entries (RESUME by one from 3.15).  The line table: byte and line
// increments up to 3.9 (co_lnotab), ranges of bytes with a line delta in
// 3.10, ranges of up to eight code units with a varint line delta from 3.11.
// The instructions, their inline cache entries and both tables mirror the
// interpreter's own formats: the public-only build makes the same code
// objects, through the public (unstable) constructor.
RT_ALWAYS_CHECKED_UP_TO(3, 15, "the bytecode of the raising code objects: opcodes, inline cache entries (RESUME, "
                        "STORE_ATTR), exception table and line table");
static inline PyCodeObject *Rt_RaisingCodeNew(int argcount, int nlocals, int flags,
                                              PyObject *consts, PyObject *names,
                                              PyObject *varnames, PyObject *filename,
                                              PyObject *name, int firstlineno, int line) {
    const int delta = line - firstlineno;
    unsigned char lines[64];  // room for any int delta
    Py_ssize_t line_bytes = 0;
#if RT_EXCEPTION_TABLES
#if PY_VERSION_HEX >= 0x030F0000
#define RT_RESUME RESUME, 0, CACHE, 0
    const int resume_units = 2;
#else
#define RT_RESUME RESUME, 0
    const int resume_units = 1;
#endif
#define RT_STORE_ATTR(i) STORE_ATTR, i, CACHE, 0, CACHE, 0, CACHE, 0, CACHE, 0
    static const unsigned char body[] = {
        RT_RESUME,
        LOAD_CONST, 1, RAISE_VARARGS, 1,
        COPY, 1, LOAD_CONST, 2, SWAP, 2, RT_STORE_ATTR(0),
        COPY, 1, LOAD_CONST, 1, SWAP, 2, RT_STORE_ATTR(1),
        RAISE_VARARGS, 1};
#undef RT_STORE_ATTR
#undef RT_RESUME
    const int stacksize = 3;
    // One entry: the two instructions of the raise, handled at the next
    // one with an empty stack.  Every number fits one byte.
    const unsigned char handlers[] = {static_cast<unsigned char>(0x80 | resume_units), 2,
                                      static_cast<unsigned char>(resume_units + 2), 0};
    // Entries without columns (kind 13); the first one moves to the line.
    int units = static_cast<int>(sizeof body / 2);
    int step = delta;
    while (units > 0) {
        const int covered = units < 8 ? units : 8;
        lines[line_bytes++] = static_cast<unsigned char>(0x80 | (13 << 3) | (covered - 1));
        unsigned int zigzag = step < 0 ? (static_cast<unsigned int>(-(step + 1)) + 1) << 1 | 1
                                       : static_cast<unsigned int>(step) << 1;
        while (zigzag >= 64) {
            lines[line_bytes++] = static_cast<unsigned char>(64 | (zigzag & 63));
            zigzag >>= 6;
        }
        lines[line_bytes++] = static_cast<unsigned char>(zigzag);
        units -= covered;
        step = 0;
    }
#else
#if PY_VERSION_HEX >= 0x030A0000
    static const unsigned char body[] = {SETUP_FINALLY, 2, LOAD_CONST, 1, RAISE_VARARGS, 1,
#elif PY_VERSION_HEX >= 0x03080000
    static const unsigned char body[] = {SETUP_FINALLY, 4, LOAD_CONST, 1, RAISE_VARARGS, 1,
#else
    static const unsigned char body[] = {SETUP_EXCEPT, 4, LOAD_CONST, 1, RAISE_VARARGS, 1,
#endif
        POP_TOP, 0, DUP_TOP, 0, LOAD_CONST, 2, ROT_TWO, 0, STORE_ATTR, 0,
        DUP_TOP, 0, LOAD_CONST, 1, ROT_TWO, 0, STORE_ATTR, 1, RAISE_VARARGS, 1};
    // The handler starts with the three values of the exception handled
    // before and the three of this one on the stack.
    const int stacksize = 8;
    // Line increments are signed bytes, taken a few at a time when large.
    const int largest = 127, smallest = RT_LINE_RANGES ? -127 : -128;
    int rest = delta;
    while (rest > largest || rest < smallest) {
        const int part = rest > 0 ? largest : smallest;
        lines[line_bytes++] = 0;
        lines[line_bytes++] = static_cast<unsigned char>(static_cast<signed char>(part));
        rest -= part;
    }
#if RT_LINE_RANGES
    // 3.10: the last range covers the whole body.
    lines[line_bytes++] = sizeof body;
    lines[line_bytes++] = static_cast<unsigned char>(static_cast<signed char>(rest));
#else
    if (rest != 0) {
        lines[line_bytes++] = 0;
        lines[line_bytes++] = static_cast<unsigned char>(static_cast<signed char>(rest));
    }
#endif
#endif
    PyObject *code = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(body), sizeof body);
    PyObject *linetable = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(lines), line_bytes);
    PyObject *empty = PyTuple_New(0);
    PyCodeObject *result = nullptr;
    if (code != nullptr && linetable != nullptr && empty != nullptr) {
#if RT_EXCEPTION_TABLES
        PyObject *handler_table =
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(handlers), sizeof handlers);
        if (handler_table != nullptr) {
            result = PyUnstable_Code_New(
                argcount, 0, nlocals, stacksize, flags, code, consts, names, varnames, empty,
                empty, filename, name, name, firstlineno, linetable, handler_table);
            Py_DECREF(handler_table);
        }
#else
        result = PyCode_New(argcount, 0, nlocals, stacksize, flags, code, consts, names, varnames,
                            empty, empty, filename, name, firstlineno, linetable);
#endif
    }
    Py_XDECREF(empty);
    Py_XDECREF(linetable);
    Py_XDECREF(code);
    return result;
}

// The code flag that says "this function has a docstring, the first
// constant" (3.14); without it, the interpreter takes the first constant
// when it is a str.  Either way a function made from the code object gets
// the docstring, and the flags are those of the interpreter's own def.
#ifdef CO_HAS_DOCSTRING
#define RT_CO_HAS_DOCSTRING CO_HAS_DOCSTRING
#else
#define RT_CO_HAS_DOCSTRING 0
#endif

// --- Frames --------------------------------------------------------------------
// A frame for a traceback entry of `code`, at `line`, with `globals` and
// `locals` (null for a function's code; a mapping: the frame's f_locals on
// every interpreter): new reference, or null with the error set.  The
// entry's line is read from the frame's instruction, whose place in the
// code's line table tools such as pytest and IPython read beside the code's
// first line; the record code objects put every instruction on `line`.
// Up to 3.10 a new frame has run no instruction, and its line is the
// code's first line: the open frame's instruction is set to the first one,
// and its line field with it.  From 3.11 a new frame counts as having run
// its first instruction (the RESUME that starts every body).
static inline PyFrameObject *Rt_NewRecordFrame(PyCodeObject *code, PyObject *globals,
                                               PyObject *locals, int line) {
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, locals);
#if RT_OPEN_FRAMES
    if (frame != nullptr) {
        frame->f_lasti = 0;
        frame->f_lineno = line;
    }
#else
    (void)line;
#endif
    return frame;
}

// Whether `code` is a record code object of a function's frame whose local
// variables are the names of the tuple `varnames` (null: a code object for
// a given mapping, with no local slots).
static inline bool Rt_CodeHasLocals(PyCodeObject *code, PyObject *varnames) {
    const bool function_frame = (code->co_flags & CO_OPTIMIZED) != 0;
    if (varnames == nullptr) return !function_frame && code->co_nlocals == 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(varnames);
    if (!function_frame || code->co_nlocals != count) return false;
#if RT_OPEN_FRAMES
    PyObject *names = code->co_varnames;
#else
    PyObject *names = code->co_localsplusnames;
#endif
    if (names == varnames) return true;
    if (PyTuple_GET_SIZE(names) != count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(names, i) != PyTuple_GET_ITEM(varnames, i)) return false;
    }
    return true;
}

// Stores a reference to each value (null: unbound) in the local slot of its
// name, names[i] (a tuple of exact str: the local variables of the new
// frame's code, in order), so that the frame ends as the function's would
// and the interpreter makes the mapping of its locals only when f_locals is
// read.  Up to 3.10 the slots are fields of the open frame object.
//
// From 3.11 the frame object points at the interpreter's frame record, and
// the slots follow the record's head, which these mirror (the interpreter's
// own layout, one per version); 3.14 made each slot a tagged reference
// whose low bit says "no count held", set for immortal objects and in an
// empty slot.  The record is checked to be one of `code` with all its
// slots empty, and otherwise the entry shows no locals; no Python code runs
// between the frame's creation and these stores, and each value stored is
// a reference of the frame's own.  The public-only build takes the public
// ways (on 3.11 and 3.12 the frame's f_locals dict copied back with
// PyFrame_LocalsToFast, from 3.13 the view that f_locals is, whose stores
// look every name up), which make the failing call dearer:
// docs/benchmarks-method.md, "Private layouts, measured against the public
// ways".
#if RT_PRIVATE_READS
RT_CHECKED_UP_TO(3, 15, "the frame object's head (f_back, f_frame) and the interpreter's frame record "
                        "(_PyInterpreterFrame) up to its local slots, 3.11 on");
RT_CHECKED_UP_TO(3, 15, "tagged local slots and the immortal mark (_Py_IMMORTAL_FLAGS in ob_flags), 3.14 on");
#endif
#if !RT_OPEN_FRAMES && RT_PRIVATE_READS
struct Rt_FrameObjectHead {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
};
#if PY_VERSION_HEX >= 0x030E0000
typedef uintptr_t Rt_FrameSlot;
struct Rt_InterpreterFrameHead {
    Rt_FrameSlot f_executable;
    void *previous;
    Rt_FrameSlot f_funcobj;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyFrameObject *frame_obj;
    void *instr_ptr;
    Rt_FrameSlot *stackpointer;
#ifdef Py_GIL_DISABLED
    int32_t tlbc_index;
#endif
    uint16_t return_offset;
    char owner;
    uint8_t visited;
    Rt_FrameSlot localsplus[1];
};
static const Rt_FrameSlot RtEmptySlot = 1;
static inline PyObject *rt_frame_code(const Rt_InterpreterFrameHead *f) {
    return reinterpret_cast<PyObject *>(f->f_executable & ~Rt_FrameSlot{3});
}
// The slot that holds `value`: the record then owns the reference that the
// caller gave the slot.  64-bit objects carry the immortal mark in their
// flags, which is what the interpreter reads; 32-bit ones do not.
static inline Rt_FrameSlot rt_slot_of(PyObject *value) {
#if SIZEOF_VOID_P > 4
    return reinterpret_cast<Rt_FrameSlot>(value) | (value->ob_flags & _Py_IMMORTAL_FLAGS);
#else
    return reinterpret_cast<Rt_FrameSlot>(value) | (PyUnstable_IsImmortal(value) ? 1 : 0);
#endif
}
#else
typedef PyObject *Rt_FrameSlot;
struct Rt_InterpreterFrameHead {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *f_code;  // 3.13: f_executable, the code object here
    void *previous;
    PyObject *f_funcobj;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyFrameObject *frame_obj;
    void *prev_instr;  // 3.13: instr_ptr
    int stacktop;
    uint16_t return_offset;
    char owner;
#else
    PyObject *f_func;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyObject *f_code;
    PyFrameObject *frame_obj;
    void *previous;
    void *prev_instr;
    int stacktop;
    bool is_entry;
    char owner;
#endif
    Rt_FrameSlot localsplus[1];
};
static const Rt_FrameSlot RtEmptySlot = nullptr;
static inline PyObject *rt_frame_code(const Rt_InterpreterFrameHead *f) {
    return f->f_code;
}
static inline Rt_FrameSlot rt_slot_of(PyObject *value) {
    return value;
}
#endif
#endif

static inline void Rt_FillRecordSlots(PyFrameObject *frame, PyCodeObject *code, PyObject *names,
                                      PyObject *const *values) {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
#if RT_OPEN_FRAMES
    (void)code;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_XINCREF(values[i]);
        frame->f_localsplus[i] = values[i];
    }
#elif !RT_PRIVATE_READS
    // Through the frame's f_locals: on 3.11 and 3.12 a dict made from the
    // slots and copied back into them, from 3.13 a view whose stores go to
    // the slots.  Should any step fail, the entry shows what it got so far.
    (void)code;
    PyObject *locals = PyFrame_GetLocals(frame);
    if (locals == nullptr) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) continue;
        if (PyObject_SetItem(locals, PyTuple_GET_ITEM(names, i), values[i]) < 0) {
            PyErr_Clear();
            break;
        }
    }
#if PY_VERSION_HEX < 0x030D0000
    PyFrame_LocalsToFast(frame, 0);
    PyErr_Clear();
#endif
    Py_DECREF(locals);
#else
    auto *record = static_cast<Rt_InterpreterFrameHead *>(
        reinterpret_cast<Rt_FrameObjectHead *>(frame)->f_frame);
    if (record == nullptr || rt_frame_code(record) != reinterpret_cast<PyObject *>(code)) return;
    Rt_FrameSlot *slots = record->localsplus;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (slots[i] != RtEmptySlot) return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) continue;
        Py_INCREF(values[i]);
        slots[i] = rt_slot_of(values[i]);
    }
#endif
}

// Links a frame for a traceback entry to the frame of the code that called
// the function it describes, the innermost running Python frame, as the
// function's own frame would be linked (frame.f_back, which
// traceback.extract_stack and the debuggers walk).  Up to 3.10 PyFrame_New
// links it to the running frame itself.  From 3.11 a new frame links to
// nothing: the link is the frame object's f_back field, which the frame
// reads before its own record's chain and releases when it goes, and which
// holds a reference of its own to the caller's frame object, as any frame
// object may (the caller's record moves into it when the call ends).  A
// frame object that cannot be made for the caller leaves the entry
// unlinked, with no error set; so does the public-only build, which has no
// way to set the link.
static inline void Rt_LinkRecordFrameToCaller(PyFrameObject *frame) {
#if RT_OPEN_FRAMES || !RT_PRIVATE_READS
    (void)frame;
#else
    auto *head = reinterpret_cast<Rt_FrameObjectHead *>(frame);
    if (head->f_back != nullptr) return;
    PyFrameObject *caller = PyEval_GetFrame();
    if (caller == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_INCREF(caller);
    head->f_back = caller;
#endif
}

// --- The frame of a call ----------------------------------------------------------
// Where RT_OWN_CALL_FRAMES holds, the call helpers may run a plain Python
// function on a frame of their own, made and run as a call would; they
// decide when (runtime/call.cpp).  These are the steps.
#if RT_OWN_CALL_FRAMES
// How many parameters `code` binds when they are all positional, with no
// cells, no star parameters and no generator (the flags of such a def); -1
// for any other code.
static inline int Rt_PlainPositionalCount(PyCodeObject *code) {
    if (code->co_kwonlyargcount != 0 || code->co_flags != (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE)) {
        return -1;
    }
    return code->co_argcount;
}

// A new frame for a call of the plain Python function `function`, as a call
// makes it (builtins taken from its globals now), no instruction run yet:
// new reference, or null with the error set.
static inline PyFrameObject *Rt_CallFrameNew(PyObject *function) {
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
    return PyFrame_New(PyThreadState_GET(), code, PyFunction_GET_GLOBALS(function), nullptr);
}

// The local slots of a frame, its parameters first; all empty in a new one.
static inline PyObject **Rt_CallFrameSlots(PyFrameObject *frame) {
    return frame->f_localsplus;
}

// Runs `frame` and releases it; the result.  The frame is released one
// recursion level deeper, so that finalisers it runs count against the
// limit as they would inside the call.
static inline PyObject *Rt_RunCallFrame(PyFrameObject *frame) {
    PyObject *result = PyEval_EvalFrameEx(frame, 0);
    PyThreadState *tstate = PyThreadState_GET();
    ++tstate->recursion_depth;
    Py_DECREF(frame);
    --tstate->recursion_depth;
    return result;
}
#endif
