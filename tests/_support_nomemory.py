"""Allocation failures injected into `import Vemro`, one allocation at a time.

    python3 tools/reliability/measure.py nomemory .venvs/py311/bin/python

The interpreter's test C API (`_testcapi.set_nomemory(start, stop)`) makes
chosen allocations of the memory allocators fail.  For every index k from 0
to the number of allocations that one whole import makes, the k-th
allocation after the start of `import Vemro` fails, and the run must end in
one of two ways:

  * the import raises (MemoryError, or what the failing step raised), the
    module table holds no "Vemro", and after the hooks are removed a second
    `import Vemro` in the same process succeeds with a whole module;
  * the import succeeds (the failure was absorbed) with a whole module.

A whole module is registered in sys.modules, has every global of its body
bound to the object the import gave, and its `main` returns what the plain
Python main (tests/oracle.py) returns on the same stand-ins.

Each k runs in its own process, forked from one prepared interpreter (the
light stand-ins for scikit-learn, NumPy and matplotlib already in
sys.modules, collections and json imported, the import path's caches warm):
a successful initialisation cannot be undone, and a forked copy starts from
exactly the same state, so the allocation sequence up to the failure is the
same in every run.  The sweep ends at the first k whose failure falls after
the import has finished: that k is the number of allocations of a whole
import.

A run that dies of a signal is re-run under gdb (under qemu-user, which
cannot trace a process, gdb reads the core file of the run made again); it
counts against the module when the backtrace has a frame of Vemro's shared
object or of its module/ or runtime/ sources, or when no backtrace could be
had.

The last line printed is a JSON summary:
{"allocations": N, "runs": N, "clean_errors": N, "successes": N,
 "crashes": N, "crashes_in_module": N, "retry_failures": N}
plus "interpreter_faults" (crashes with frames of ours that a known fault of
the interpreter explains, shown on that interpreter by a plain Python
statement; see INTERPRETER_FAULTS) and "problems", the first runs that broke
a rule.  The exit status is 1
when a run broke a rule.  Standard library only; the target interpreter
needs `_testcapi` and the module installed.  tests/test_stress_import.py
runs a sample of the same sweep.
"""

import json
import os
import re
import subprocess
import sys

HERE = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(HERE))
ORACLE = os.path.join(ROOT, "tests", "oracle.py")

# Frames of our code in a gdb backtrace, told by the frame's function and its
# source file or library.
OUR_FRAME_MARKS = ("Vemro.cpython", "/module/", "/runtime/", "PyInit_Vemro", " Rt_")

# "#5  0x00007f... in function (arguments) at file:line" or "... from library";
# the address and the place are optional.
_FRAME_FUNCTION = re.compile(r"^#\d+\s+(?:0x[0-9a-fA-F]+ in )?(\S+)")
_FRAME_PLACE = re.compile(r"\) (?:at|from) (\S+)$")


def frame_is_ours(line):
    """Whether a backtrace line is a frame of ours.  Only the function and
    the place count, never the argument values: those may quote paths of
    ours (the module spec of the import names its file) in a frame
    of the interpreter."""
    function = _FRAME_FUNCTION.match(line)
    place = _FRAME_PLACE.search(line)
    # The place may be a relative path ("module/init.cpp"): a slash in front
    # lets the marks of our folders match it too.
    text = " %s /%s" % (function.group(1) if function else "", place.group(1) if place else "")
    return any(mark in text for mark in OUR_FRAME_MARKS)


# --- The prepared interpreter (runs inside the interpreter under test) -----------------

def prepare():
    """Stand-ins for the heavy dependencies, the real light ones imported, and
    the result that main must give; returns what a run checks against."""
    import collections  # noqa: F401
    import importlib.machinery
    import ctypes  # noqa: F401
    import _testcapi  # noqa: F401

    import _support_standins

    _support_standins.install()
    assert "Vemro" not in sys.modules
    # The path finder's caches are warm, as any earlier import leaves them.

    with open(ORACLE, encoding="utf-8") as source:
        plain = {"__name__": "Vemro_plain"}
        exec(compile(source.read(), "Vemro.py", "exec"), plain)
    args = (3, [1.0, 2.0, 3.0, 4.0], [2.0, 3.0, 5.0, 7.0])
    origin = importlib.machinery.PathFinder.find_spec("Vemro").origin
    return {"args": args, "expected": plain["main"](*args), "origin": origin}


def whole(module, context):
    """What is wrong with an imported module (empty when nothing is)."""
    import collections
    wrong = []
    if sys.modules.get("Vemro") is not module:
        wrong.append("not the module in sys.modules")
    expected = {
        "LinearRegression": sys.modules["sklearn.linear_model"].LinearRegression,
        "PolynomialFeatures": sys.modules["sklearn.preprocessing"].PolynomialFeatures,
        "np": sys.modules["numpy"],
        "defaultdict": collections.defaultdict,
        "json": sys.modules["json"],
        "plt": sys.modules["matplotlib.pyplot"],
    }
    names = vars(module)
    for name, obj in expected.items():
        if names.get(name) is not obj:
            wrong.append("global %s is %r" % (name, names.get(name)))
    if names.get("__test__") != {}:
        wrong.append("__test__ is %r" % (names.get("__test__"),))
    main = names.get("main")
    if type(main).__name__ != "vemro_function":
        wrong.append("main is %r" % (main,))
    else:
        try:
            got = main(*context["args"])
        except BaseException as exc:
            wrong.append("main raised %r" % (exc,))
        else:
            if got != context["expected"]:
                wrong.append("main returned %r" % (got,))
        body = set(expected) | {"main", "__test__"}
        found = getattr(main, "__globals__", None)
        # A module that the import system made again from its copy of the
        # first module's dictionary (after it dropped the first one) has
        # a dictionary of its own; main keeps the first one, with the same
        # bindings.
        if found is not names and (
                type(found) is not dict or [n for n in body if found.get(n) is not names.get(n)]):
            wrong.append("main's globals are not the module's and differ from it")
    return wrong


def entry_point_again(context):
    """What is wrong with the module that the entry point, called once more,
    returns: a live module of the module's own definition (the one the
    import system holds when that is still alive)."""
    import ctypes
    init = ctypes.PyDLL(context["origin"]).PyInit_Vemro
    init.restype = ctypes.py_object
    init.argtypes = []
    try:
        module = init()
    except BaseException as exc:
        return ["the entry point called again raised %r" % (exc,)]
    if type(module).__name__ != "module" or module.__name__ != "Vemro":
        return ["the entry point called again returned %r" % (module,)]
    main = vars(module).get("main")
    if type(main).__name__ != "vemro_function" or main.__globals__ is not vars(module):
        return ["the entry point called again returned a module without its main"]
    return []


def init_entries(exc):
    """(file, line) of the traceback entries "init Vemro" of `exc`."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == "init Vemro":
            found.append((code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return found


# Allocations made after the import to meet a failure that it did not meet.
AFTER_ALLOCATIONS = 4000


def innermost(exc):
    """(file, line, function) of the innermost traceback entry of `exc`."""
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    if tb is None:
        return None
    code = tb.tb_frame.f_code
    return (os.path.basename(code.co_filename), tb.tb_lineno, code.co_name)


def run_one(k, context):
    """The k-th allocation of `import Vemro` made to fail, then the checks;
    the record of the run."""
    import gc
    import _testcapi
    failure = None
    stage = "import"
    _testcapi.set_nomemory(k, k + 1)
    try:
        import Vemro
        stage = "after"
        # The failure, when the import did not meet it, falls here (when
        # it comes no more than some thousand allocations later).
        for _ in range(AFTER_ALLOCATIONS):
            bytearray(64)
        stage = "done"
    except BaseException as exc:
        failure = exc
    _testcapi.remove_mem_hooks()

    record = {"k": k}
    # Whether the module's definition of main had been made (it stays in
    # the module's globals even when a later step fails).
    record["main_made"] = any(type(o).__name__ == "vemro_function" for o in gc.get_objects())
    if stage == "after":
        record["outcome"] = "beyond"
        return record
    if failure is None:
        record["outcome"] = "success"
        record["wrong"] = whole(Vemro, context) + entry_point_again(context)
        return record
    record["outcome"] = "error"
    record["type"] = type(failure).__name__
    record["message"] = str(failure)[:200]
    record["entries"] = init_entries(failure)
    record["where"] = innermost(failure)
    record["registered"] = "Vemro" in sys.modules
    del failure
    try:
        import Vemro
    except BaseException as exc:
        record["retry"] = "%s: %s" % (type(exc).__name__, exc)
    else:
        record["retry"] = None
        record["wrong"] = whole(Vemro, context) + entry_point_again(context)
    return record


def serve(ks):
    """Runs each k of `ks` in a forked copy of this prepared interpreter and
    prints one JSON record per line; with `stop_beyond`, stops after the
    first run whose failure fell after the import."""
    context = prepare()
    stop_beyond = ks and ks[0] == "sweep"
    if stop_beyond:
        ks = range(int(ks[1]), 1 << 30)
    for k in ks:
        record = fork_one(int(k), context)
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
        if stop_beyond and record["outcome"] == "beyond":
            break


def fork_one(k, context):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            data = json.dumps(run_one(k, context))
        except BaseException as exc:
            data = json.dumps({"k": k, "outcome": "driver", "detail": repr(exc)})
        data = data.encode()
        while data:
            data = data[os.write(write_end, data):]
        os._exit(0)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return {"k": k, "outcome": "crash", "signal": os.WTERMSIG(status)}
    if not chunks or os.WEXITSTATUS(status) != 0:
        return {"k": k, "outcome": "crash", "status": os.WEXITSTATUS(status)}
    return json.loads(b"".join(chunks).decode())


# --- Driving a sweep (runs in any Python 3) ------------------------------------------

def child_env():
    env = dict(os.environ)
    # One hash secret for every run: the allocation sequence stays the same.
    env["PYTHONHASHSEED"] = "0"
    env.pop("PYTHONMALLOC", None)
    return env


def run_ks(python, ks, timeout=1800):
    """Records of the runs of `ks` (a list of k, or ["sweep", start])."""
    proc = subprocess.run([python, HERE, "--serve"] + [str(k) for k in ks],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=child_env(), cwd=ROOT, timeout=timeout)
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0:
        raise RuntimeError("the sweep's interpreter failed with %d:\n%s"
                           % (proc.returncode, proc.stderr[-3000:]))
    return records


def backtrace(python, k):
    """gdb's backtrace of run k, and the frames of it that are ours.  gdb
    runs the sweep's interpreter itself; where it cannot trace a process
    (under qemu-user, which has no ptrace), it reads the core file of the
    run instead."""
    # gdb adds LINES and COLUMNS to the environment; without them the run
    # makes the same allocations as in the sweep.
    command = ["gdb", "-batch", "-nx", "-ex", "unset environment LINES",
               "-ex", "unset environment COLUMNS", "-ex", "set follow-fork-mode child",
               "-ex", "set detach-on-fork on", "-ex", "run", "-ex", "bt",
               "--args", python, HERE, "--serve", str(k)]
    try:
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, env=child_env(), cwd=ROOT, timeout=600)
    except OSError as exc:
        return "gdb could not run: %s" % exc, None
    frames = [line for line in proc.stdout.splitlines() if line.startswith("#")]
    if not frames and "ptrace" in proc.stdout:
        frames = core_frames(python, k)
    ours = [line for line in frames if frame_is_ours(line)]
    return "\n".join(frames) or proc.stdout[-2000:], ours if frames else None


def core_frames(python, k):
    """The frames of run k from its core file, read by gdb: the run is made
    again in a folder of its own with core files allowed.  qemu-user writes
    the core of the program it runs there itself (qemu_<program>_<time>_<pid>.core),
    whatever the host's core_pattern says; natively a core_pattern that
    pipes cores elsewhere leaves none, and the frames are then empty."""
    import glob
    import resource
    import shutil
    import tempfile

    def allow_cores():
        _, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

    folder = tempfile.mkdtemp(prefix="vemro-core-")
    try:
        subprocess.run([python, HERE, "--serve", str(k)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=child_env(), cwd=folder, timeout=600,
                       preexec_fn=allow_cores)
        # Under qemu-user the kernel then writes a core of qemu itself
        # ("core" or "core.<pid>", as core_pattern says), of the host's
        # machine: the program's own is qemu's.
        cores = (glob.glob(os.path.join(folder, "qemu_*.core"))
                 or glob.glob(os.path.join(folder, "core*")))
        if not cores:
            return []
        core = max(cores, key=os.path.getmtime)
        proc = subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt", python, core],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=600)
        return [line for line in proc.stdout.splitlines() if line.startswith("#")]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Faults of the interpreter itself that a failed allocation inside a call of
# ours can trigger: (name, a frame that the crash passes through, code that
# prints True in an interpreter that has the fault).  A crash is put down to
# one only when the interpreter under test shows the fault on its own.
INTERPRETER_FAULTS = [
    ("dict.setdefault goes on after its table failed to grow (3.13.0), and "
     "PyType_Ready fills a type's dictionary through it",
     "PyDict_SetDefaultRef",
     "import _testcapi\n"
     "d = {'k%d' % i: i for i in range(5)}\n"
     "_testcapi.set_nomemory(0, 1)\n"
     "try:\n"
     "    d.setdefault('new', None)\n"
     "    kind = 'none'\n"
     "except MemoryError:\n"
     "    kind = 'memory'\n"
     "except SystemError:\n"
     "    kind = 'system'\n"
     "_testcapi.remove_mem_hooks()\n"
     "print(kind != 'memory')\n"),
]


def interpreter_faults(python):
    """The faults of INTERPRETER_FAULTS that `python` shows."""
    shown = []
    for name, frame, code in INTERPRETER_FAULTS:
        proc = subprocess.run([python, "-c", code], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        if proc.stdout.strip().endswith("True") or proc.returncode < 0:
            shown.append((name, frame))
    return shown


def problems_of(record):
    """The rules that a run broke (empty when none)."""
    outcome = record["outcome"]
    if outcome == "crash":
        return ["crashed (%s)" % record.get("signal", record.get("status"))]
    if outcome == "driver":
        return ["the run itself failed: %s" % record["detail"]]
    broken = list(record.get("wrong", ()))
    if outcome == "error":
        if record["type"] == "SystemError":
            broken.append("SystemError: %s" % record["message"])
        if len(record["entries"]) > 1:
            broken.append("%d entries init Vemro" % len(record["entries"]))
        # A failure in the import system's own steps after the module was
        # complete may leave it registered: then the retry finds it, and
        # it must be whole.  A module that failed to initialise is never
        # found there (the retry would get it unfinished).
        if record["retry"] is not None:
            broken.append("retry failed: %s" % record["retry"])
    return broken


def summarise(records, python):
    """The figures of a sweep, with the crashes examined under gdb."""
    summary = {"allocations": None, "runs": 0, "clean_errors": 0, "successes": 0, "crashes": 0,
               "crashes_in_module": 0, "retry_failures": 0, "interpreter_faults": 0}
    problems = []
    faults = None
    for record in records:
        if record["outcome"] == "beyond":
            summary["allocations"] = record["k"]
            continue
        summary["runs"] += 1
        broken = problems_of(record)
        outcome = record["outcome"]
        if outcome == "crash":
            summary["crashes"] += 1
            frames, ours = backtrace(python, record["k"])
            record["backtrace"] = frames
            if ours is None or ours:
                summary["crashes_in_module"] += 1
                if faults is None:
                    faults = interpreter_faults(python)
                known = [name for name, frame in faults if frame in frames]
                if ours and known:
                    # Counted among crashes_in_module, explained by the
                    # interpreter's own fault.
                    summary["interpreter_faults"] += 1
                    record["interpreter_fault"] = known[0]
                else:
                    problems.append({"k": record["k"], "broken": broken, "ours": ours,
                                     "backtrace": frames[-4000:]})
            continue
        if outcome == "error":
            if record.get("retry") is not None or record.get("wrong"):
                summary["retry_failures"] += 1
            if not [b for b in broken if b.startswith("retry") or b in record.get("wrong", ())]:
                summary["clean_errors"] += 1
        elif outcome == "success":
            summary["successes"] += 1
        if broken:
            problems.append({"k": record["k"], "broken": broken, "record": record})
    summary["problems"] = problems[:20]
    return summary


# The children of run_ks: `python _support_nomemory.py --serve K...`.
if __name__ == "__main__" and sys.argv[1:2] == ["--serve"]:
    serve(sys.argv[2:])
