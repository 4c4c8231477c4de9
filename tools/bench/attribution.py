"""Where the instructions of one callgrind dump of the compiled glue go.

    attribution.py DUMP MAIN_CPP LOOPS    prints one JSON object

Read from the dump's line-level costs and call arcs:

- module_own: instructions executed in the module's own shared library
  (its self cost, wherever it was called from);
- callees: the inclusive cost of the calls that the module's call helpers
  (runtime/call.cpp, the method lookup there excepted, and the parts of
  runtime/call.h and compat_calls.h placed inline at main's call sites)
  make out of the library into what they call: the stand-ins, json.dumps
  and the interpreter's entry into them from C, not the helpers' own
  recursion guard, argument tuples and their release, nor the class calls'
  making of their instances (runtime/class_call.cpp);
- statements: per source line of main (17 to 26, as marked by the "// NN:"
  comments of module/main.cpp), the instructions spent on that statement's
  lines of main.cpp, self cost plus the inclusive cost of every call made
  there, and, of that, the part spent in the calls of the callee (arcs into
  the call helpers of runtime/call.cpp and class_call.cpp, the method
  lookup excepted, and calls out of the library made by the helpers' code
  placed inline); the code that headers place inline in main (the read
  sites' hit paths, the method calls), whose statement callgrind does not
  record, under "0";
- statement_work: the inclusive cost of the calls that the module's library
  makes into the list slicing and the item stores of lines 24 and 25
  (list_subscript, PyList_GetSlice, PyObject_SetItem, PyDict_SetItem) and
  into the deallocators of the objects it releases: work that the
  interpreter does in the same C functions for the same statements and its
  frame's locals;
- entries: the self cost of the interpreter's functions that enter a
  Python function called from C (ENTRY below: making, filling and freeing
  its frame, binding its arguments), wherever they run.  The plain side
  enters most of its callees from its own loop without them from 3.11 on,
  so this is the part of `callees` that the compiled side pays and the
  plain one need not; `entry_cost` gives the same figure for any dump.

All figures are per call of main (divided by LOOPS).
"""

import json
import os
import re
import sys

# The interpreter's functions that slice a list and store an item, which
# lines 24 and 25 reach on both sides, and that free the objects the body
# made when its last reference goes, as the plain function's frame does.
STATEMENT_WORK = ("list_subscript", "PyList_GetSlice", "PyObject_SetItem", "PyDict_SetItem",
                  "_Py_Dealloc")


def is_statement_work(function):
    name = base_name(function)
    return name in STATEMENT_WORK or name.endswith("_dealloc")

# The interpreter's entry into a Python function called from C, on every
# version (3.6-3.10: a frame object per call; 3.11 on: a frame record on
# the thread's stack).  Interpreters stripped of their static functions
# (Debian's) name only the exported ones among them.
ENTRY = ("_PyFunction_Vectorcall", "_PyFunction_FastCallDict", "_PyFunction_FastCallKeywords",
         "function_code_fastcall", "_PyEval_EvalCodeWithName", "_PyEval_EvalCode",
         "_PyEval_MakeFrameVector", "_PyFrame_New_NoTrack", "PyFrame_New", "frame_dealloc",
         "PyEval_EvalFrameEx", "_PyEval_EvalFrame", "_PyEval_Vector", "_PyEvalFramePushAndInit",
         "_PyEvalFramePushAndInit_Ex", "_PyThreadState_PushFrame", "_PyThreadState_PopFrame",
         "_PyEvalFrameClearAndPop", "_PyEval_FrameClearAndPop", "clear_thread_frame",
         "_PyFrame_Clear", "_PyFrame_ClearExceptCode", "_PyFrame_ClearLocals",
         "initialize_locals")


def is_entry(function):
    return base_name(function) in ENTRY


# The method lookup lives in runtime/call.cpp beside the calls, but what it
# calls (the type's and the instance's lookups) is not a callee.
METHOD_LOOKUP = ("Rt_LookupMethod", "lookup_method_inside")

# Where the call helpers are: their file, and the headers whose calls are
# placed inline at the call sites of main (a method's plain function
# entered there, through its vectorcall entry), where callgrind names the
# header as the file of the calling instruction.
CALL_HELPERS = "runtime/call.cpp"
INLINE_CALL_HELPERS = ("runtime/call.h", "runtime/compat_calls.h")
# The class calls, which make the instance themselves and call __init__
# through the call helpers.
CLASS_CALLS = "runtime/class_call.cpp"


# What the call helpers call besides the callee: the recursion guard, the
# argument tuples they make and free, the thread state.  Counted as the
# module's, not as the callees'.
CALL_OVERHEAD = ("Py_EnterRecursiveCall", "Py_LeaveRecursiveCall", "PyTuple_New",
                 "PyThreadState_Get", "_PyThreadState_GetCurrent", "_Py_Dealloc")


def is_call_overhead(function):
    name = base_name(function)
    return name in CALL_OVERHEAD or name.endswith("_dealloc")


def base_name(function):
    """A C function's name without the suffix that an optimising build gives
    its copies (list_subscript.lto_priv.0, encoder_listencode_obj.isra.0)."""
    return function.split(".", 1)[0]


NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


class Names(object):
    def __init__(self):
        self.table = {}

    def get(self, text):
        m = NAMED.match(text.strip())
        if not m:
            return text.strip()
        key, name = m.group(1), m.group(2)
        if name is not None:
            self.table[key] = name
        return self.table.get(key, "")


def line_constants(main_cpp):
    """LINE_name -> source line, as the build makes them from Vemro.py
    (build_config.py, at the root of the tree that holds `main_cpp`)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(main_cpp)))
    if root not in sys.path:
        sys.path.insert(0, root)
    import build_config
    with open(build_config.MODULE_SOURCE, encoding="utf-8") as handle:
        return dict(("LINE_" + name, line) for name, line in build_config.source_lines(handle.read()))


def statement_lines(main_cpp):
    """main.cpp line number -> statement's source line, inside main_body:
    each statement is a block of lines between blank ones, whose failure
    sites name its line (FAIL_AT(LINE_name)).  The comment line on top is
    the block's too: the debug information may place a statement's first
    instructions on it."""
    constants = None
    out = {}
    block = []
    current = None
    inside = False
    with open(main_cpp) as handle:
        for number, text in enumerate(handle, start=1):
            if "main_body(" in text and text.startswith("static"):
                inside = True
                continue
            if not inside:
                continue
            if text.startswith("error:") or not text.strip():
                if current is not None:
                    out.update((n, current) for n in block)
                block, current = [], None
                if text.startswith("error:"):
                    break
                continue
            block.append(number)
            m = re.search(r"FAIL_AT\((LINE_\w+|\d+)\)", text)
            if m and current is None:
                if m.group(1).isdigit():
                    current = int(m.group(1))
                else:
                    constants = constants or line_constants(main_cpp)
                    current = constants[m.group(1)]
    return out


# The statement under which `parse` counts the code that headers place
# inline in main (the hit paths of the read sites, the method calls).
INLINED = 0


def parse(path, main_cpp, loops):
    """The split of one dump; with `main_cpp` None, no statement lines."""
    lines = statement_lines(main_cpp) if main_cpp else {}
    objects, files, functions = Names(), Names(), Names()
    ob = fl = fi = fn = ""
    cob = cfi = cfn = None
    pending_call = False
    last = 0
    total = 0
    module_own = 0
    callees = 0
    statement_work = 0
    entries = 0
    per = {}

    def is_module(obj):
        return "/Vemro." in obj or obj.startswith("Vemro.")

    def stmt(line):
        here = fi or fl
        if fn.split("(")[0] not in ("main_body", "main_wrapper"):
            return None
        if here.endswith("module/main.cpp"):
            return lines.get(line)
        # Code of a header placed inline in main, whose statement callgrind
        # does not record: counted together, as "statement" 0.
        return INLINED if lines else None

    with open(path) as handle:
        for raw in handle:
            text = raw.rstrip("\n")
            if not text or text[0] == "#":
                continue
            c = text[0]
            if c.isdigit() or c in "+-*":
                parts = text.split()
                pos = parts[0]
                if pos == "*":
                    line = last
                elif pos[0] in "+-":
                    line = last + int(pos)
                else:
                    line = int(pos)
                last = line
                cost = int(parts[1]) if len(parts) > 1 else 0
                s = stmt(line)
                if pending_call:
                    target_ob = cob if cob is not None else ob
                    target_file = cfi if cfi is not None else (fi or fl)
                    from_helpers = fl.endswith(CALL_HELPERS) or (fi or fl).endswith(INLINE_CALL_HELPERS)
                    if (is_module(ob) and not is_module(target_ob) and from_helpers
                            and not fn.startswith(METHOD_LOOKUP) and not is_call_overhead(cfn or "")):
                        callees += cost
                    if is_module(ob) and is_statement_work(cfn or ""):
                        statement_work += cost
                    if s is not None:
                        entry = per.setdefault(s, [0, 0])
                        entry[0] += cost
                        # The method lookup lives beside the calls, but is not one.
                        # (callgrind may name the file of a helper's first
                        # line, a header placed inline there, as the target's)
                        into_helpers = (target_file.endswith((CALL_HELPERS, CLASS_CALLS))
                                        or (is_module(target_ob) and (cfn or "").startswith("Rt_Call")))
                        inline_call = ((fi or fl).endswith(INLINE_CALL_HELPERS)
                                       and not is_module(target_ob))
                        if ((into_helpers or inline_call)
                                and not (cfn or "").startswith(METHOD_LOOKUP)):
                            entry[1] += cost
                    pending_call = False
                    cob = cfi = cfn = None
                else:
                    total += cost
                    if is_module(ob):
                        module_own += cost
                    if is_entry(fn):
                        entries += cost
                    if s is not None:
                        per.setdefault(s, [0, 0])[0] += cost
                continue
            key, _, value = text.partition("=")
            if key == "ob":
                ob = objects.get(value)
            elif key == "fl":
                fl = files.get(value)
                fi = ""
            elif key in ("fi", "fe"):
                fi = files.get(value)
                if fi == fl:
                    fi = ""
            elif key == "fn":
                fn = functions.get(value)
                fi = ""
            elif key == "cob":
                cob = objects.get(value)
            elif key in ("cfi", "cfl"):
                cfi = files.get(value)
            elif key == "cfn":
                cfn = functions.get(value)
            elif key == "calls":
                pending_call = True
    scale = float(loops)
    return {
        "total": total / scale,
        "module_own": module_own / scale,
        "callees": callees / scale,
        "statement_work": statement_work / scale,
        "entries": entries / scale,
        "statements": dict((str(k), {"instr": v[0] / scale, "calls": v[1] / scale})
                           for k, v in sorted(per.items())),
    }


def entry_cost(path, loops):
    """The self cost of the ENTRY functions in one dump, per call."""
    return parse(path, None, loops)["entries"]


def main(argv):
    print(json.dumps(parse(argv[0], argv[1], int(argv[2])), sort_keys=True))


if __name__ == "__main__":
    main(sys.argv[1:])
