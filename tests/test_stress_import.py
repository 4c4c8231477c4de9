"""Import failures under stress: every dependency blocked in turn within one
process, the entry point after the interpreter dropped its module, and an
allocation failure injected at every allocation of `import Vemro`.

The allocation sweep is tests/_support_nomemory.py, run here in full, not
sampled: a whole import (stand-ins for the heavy dependencies in place)
makes some 370 to 480 allocations on 3.6 to 3.13, and each k runs in a copy
of one prepared interpreter forked for it, a few seconds for all of them.
"""

import shutil
import sys

import pytest

from _support_foundation import LINE, line_of, run_child

import _support_nomemory as nomemory

# The stand-ins of tests/_support_standins.py (the child runs in the project
# folder); collections and json stay real.
STAND_INS = '''
sys.path.append("tests")
from _support_standins import LinearRegression, PolynomialFeatures, install
install()

with open("tests/oracle.py", encoding="utf-8") as source:
    plain = {"__name__": "Vemro_plain"}
    exec(compile(source.read(), "Vemro.py", "exec"), plain)
ARGS = (3, [1.0, 2.0, 3.0, 4.0], [2.0, 3.0, 5.0, 7.0])
EXPECTED = plain["main"](*ARGS)

import collections
def real_objects():
    return {
        "LinearRegression": LinearRegression,
        "PolynomialFeatures": PolynomialFeatures,
        "np": sys.modules["numpy"],
        "defaultdict": collections.defaultdict,
        "json": sys.modules["json"],
        "plt": sys.modules["matplotlib.pyplot"],
    }

def bound_as_expected(names):
    """The body's globals in `names` that are the objects their import gives."""
    return sorted(n for n, obj in real_objects().items() if names.get(n) is obj)
'''

# statement, the module it imports, the global it binds: in source order.
IMPORTS = [
    ("from sklearn.linear_model import LinearRegression", "sklearn.linear_model",
     "LinearRegression"),
    ("from sklearn.preprocessing import PolynomialFeatures", "sklearn.preprocessing",
     "PolynomialFeatures"),
    ("import numpy as np", "numpy", "np"),
    ("from collections import defaultdict", "collections", "defaultdict"),
    ("import json", "json", "json"),
    ("import matplotlib.pyplot as plt", "matplotlib.pyplot", "plt"),
]


def test_each_dependency_blocked_in_turn_then_imported_in_one_process(python):
    # Each attempt after the first is the retry of a failed one, after the
    # block of the line before was lifted: it must get past that line and
    # bind the real object there (the attempt's globals are those of its
    # traceback entry's frame), then fail at the next blocked line.  The
    # last retry succeeds.  After that the module body is not run again:
    # an import finds the module, and one after the module was taken out
    # of the module table gets it back from the entry point.
    found = run_child(python, STAND_INS + '''
IMPORTS = %r
attempts = []
for statement, module, global_name in IMPORTS:
    saved = sys.modules.pop(module)
    sys.modules[module] = None
    try:
        exec(statement, {})
    except BaseException as exc:
        oracle = [type(exc).__name__, str(exc)]
    try:
        import Vemro
    except BaseException as exc:
        failure = exc
    else:
        raise SystemExit("the import of Vemro did not fail with %%s blocked" %% module)
    sys.modules[module] = saved
    frames = [frame for frame, _ in traceback.walk_tb(failure.__traceback__)
              if frame.f_code.co_name == "init Vemro"]
    attempts.append({
        "failed": [type(failure).__name__, str(failure)],
        "oracle": oracle,
        "entries": [e for e in entries(failure) if e[2] == "init Vemro"],
        "bound": bound_as_expected(frames[0].f_globals) if frames else None,
        "registered": "Vemro" in sys.modules,
    })
    del failure, frames

import Vemro
first = Vemro
result = {"attempts": attempts, "bound": bound_as_expected(vars(Vemro)),
          "main": Vemro.main(*ARGS) == EXPECTED, "test": Vemro.__test__ == {},
          "registered": sys.modules.get("Vemro") is Vemro}

# Every dependency blocked again: nothing is imported any more.
saved = {module: sys.modules[module] for _, module, _ in IMPORTS}
for module in saved:
    sys.modules[module] = None
import Vemro
result["found_again"] = Vemro is first
del sys.modules["Vemro"]
import Vemro
result["remade"] = {"same_object": Vemro is first,
                    "bound": sorted(n for n, obj in vars(first).items()
                                    if n in real_objects() and vars(Vemro).get(n) is obj),
                    "main": Vemro.main(*ARGS) == EXPECTED,
                    "registered": sys.modules.get("Vemro") is first}
sys.modules.update(saved)
report(result)
''' % (IMPORTS,))
    bound_before = []
    for (statement, module, global_name), attempt in zip(IMPORTS, found["attempts"]):
        assert attempt["failed"] == attempt["oracle"], statement
        assert attempt["failed"][0] == "ModuleNotFoundError"
        assert attempt["entries"] == [["Vemro.py", line_of(statement), "init Vemro"]], statement
        assert attempt["bound"] == sorted(bound_before), statement
        assert attempt["registered"] is False
        bound_before.append(global_name)
    everything = sorted(g for _, _, g in IMPORTS)
    assert found["bound"] == everything
    assert found["main"] and found["test"] and found["registered"]
    assert found["found_again"] is True
    assert found["remade"] == {"same_object": True, "bound": everything, "main": True,
                               "registered": True}


def test_entry_point_after_the_interpreter_freed_the_module(python):
    # The import system may drop the module after the entry point returned
    # it, when one of its own later steps fails (seen on 3.6 under an
    # allocation failure in exec_module).  The entry point must then make
    # a new module, not hand out the freed one.
    found = run_child(python, STAND_INS + '''
import ctypes, gc, importlib.machinery, weakref
origin = importlib.machinery.PathFinder.find_spec("Vemro").origin
init = ctypes.PyDLL(origin).PyInit_Vemro
init.restype = ctypes.py_object
init.argtypes = []
module = init()
gone = weakref.ref(module)
del sys.modules["Vemro"], module
gc.collect()
freed = gone() is None
# Objects of the freed one's size are made, so that its memory is reused.
filler = [types.ModuleType("filler%d" % i) for i in range(50)] + [(i,) for i in range(50)]
again = init()
report({
    "freed": freed,
    "module": type(again) is types.ModuleType and again.__name__ == "Vemro",
    "bound": bound_as_expected(vars(again)),
    "main": again.main.__globals__ is vars(again) and again.main(*ARGS) == EXPECTED,
    "registered": sys.modules.get("Vemro") is again,
})
''')
    assert found == {"freed": True, "module": True,
                     "bound": sorted(g for _, _, g in IMPORTS), "main": True,
                     "registered": True}


@pytest.fixture(scope="module")
def sweep():
    try:
        import _testcapi
        _testcapi.set_nomemory
    except (ImportError, AttributeError):
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    records = nomemory.run_ks(sys.executable, ["sweep", 0], timeout=600)
    if any(r["outcome"] == "crash" for r in records) and shutil.which("gdb") is None:
        pytest.fail("a run crashed and gdb is missing to tell whose frames it has")
    return records, nomemory.summarise(records, sys.executable)


def test_allocation_failure_at_every_step_of_the_import(sweep):
    records, summary = sweep
    # The sweep ended where a failure falls after the whole import.
    assert records[-1]["outcome"] == "beyond"
    assert summary["allocations"] == summary["runs"] == len(records) - 1
    assert summary["allocations"] > 100
    problems = "\n\n".join(
        "k=%d: %s\n%s" % (p["k"], "; ".join(p["broken"]),
                          "\n".join(p["ours"] or []) if "ours" in p else p["record"])
        for p in summary["problems"])
    assert summary["problems"] == [], problems
    assert summary["retry_failures"] == 0
    # A crash with a frame of ours is allowed only when the interpreter
    # shows, on its own, the fault that explains it.
    assert summary["crashes_in_module"] == summary["interpreter_faults"], problems
    assert (summary["clean_errors"] + summary["successes"] + summary["crashes"]
            == summary["runs"])


def test_sweep_reaches_every_statement_of_the_module_body(sweep):
    # Failures raised inside the module body carry one entry, at the line
    # of their statement: the sweep made the body's statements fail.
    records, _ = sweep
    lines = {entry[1] for r in records if r["outcome"] == "error" for entry in r["entries"]}
    body = {line_of(statement) for statement, _, _ in IMPORTS}
    # The binding of __test__ fails at line 1, where the body begins.  A
    # statement whose import finds its module in place and whose binding
    # needs no room may allocate nothing (`import numpy as np`, its
    # stand-in already imported), so not every line needs to be met.
    body.add(LINE.MAIN)
    assert lines <= body
    assert len(lines) >= 5 and LINE.MAIN in lines


# Frames as gdb prints them, and whether the sweep counts them as ours: by
# function and place only, since the arguments of the interpreter's import
# frames quote the path of our shared object.
FRAMES = [
    ("#2  0x00007ffff76a1234 in Rt_FunctionTypeInit () at runtime/function.cpp:340", True),
    ("#6  0x00007ffff76a5678 in bind (name=0x1, value=0x2) at module/init.cpp:44", True),
    ("#3  0x00007ffff76a1234 in PyInit_Vemro () from /v/lib/Vemro.cpython-314-x86_64-linux-gnu.so",
     True),
    ("#4  0x00007ffff76a1234 in ?? () from /v/lib/Vemro.cpython-314-x86_64-linux-gnu.so", True),
    ("#5  import_run_extension.isra.0 (tstate=0xbed8e0, spec=<ModuleSpec(name='Vemro', "
     "origin='/v/lib/Vemro.cpython-314-x86_64-linux-gnu.so') at remote 0x7f>, modules=<optimized out>)"
     " at ../Python/import.c:2156", False),
    ("#1  0x00000000006f53a2 in hashtable_hash_str (key=0x0) at ../Python/import.c:1281", False),
    ("#0  __strlen_avx2 () at ../sysdeps/x86_64/multiarch/strlen-avx2.S:76", False),
]


@pytest.mark.parametrize("line, ours", FRAMES)
def test_sweep_tells_our_frames_by_function_and_place(line, ours):
    assert nomemory.frame_is_ours(line) == ours
