"""The reliability checks of Vemro, from one command, and their figures.

    python3 tools/reliability                 # everything
    python3 tools/reliability growth refleak  # some stages
    python3 tools/reliability report          # only rewrite the document
    python3 tools/reliability asan valgrind --reuse  # figures of earlier runs
    python3 tools/reliability refleak asan --ci      # the narrower runs of CI
    python3 tools/reliability ci growth -p 3.14,3.15 # only these interpreters

`-p 3.X` (repeat, or separate with commas) limits the stages that run per
interpreter (ci, hostile, growth) to those versions, and runs the sampling
ones (asan, valgrind) on them in place of their sample; refleak always takes
the newest debug interpreter.  The document keeps the rows of
the interpreters a run did not measure, with the date of the run they come
from: every figure is also kept in docs/reliability.json, which `report`
reads and updates.  What the figures mean, and what was found behind them,
is written by hand in docs/reliability-notes.md.

Stages (each writes build/reliability/<stage>.json; `report` turns all of
them into the one-screen docs/reliability.md and the details of the run,
every path and test, into build/reliability/details.md):

  ci        the stress tests (tests/test_stress_*.py) on every interpreter,
            through tools/test_matrix.py (they also run in CI)
  hostile   the hostile-input table (tests/test_stress_hostile.py), each case in
            an interpreter of its own under the debug allocator, on every
            interpreter in .venvs/: cases, crashes, wrong outcomes
  growth    allocated blocks and reference counts over thousands of calls
            of every path of main, on every interpreter in .venvs/
  refleak   the whole test suite on the newest of Debian's debug
            interpreters available (DEBUG_PYTHONS: those of the sid root of
            tools/sid_root.sh, newest first, else the host's python3.11-dbg),
            with the module built against its headers,
            each test re-run and counted by tools/reliability/refleak_plugin.py;
            plus the exact total-reference growth of every path
  asan      the module and probe built with AddressSanitizer and
            UndefinedBehaviorSanitizer (build/reliability/asan-py3X), the
            suite run under PYTHONMALLOC=malloc with the runtimes preloaded,
            on the sampled interpreters but the oldest (CI: the newest)
  valgrind  memcheck on the sampled interpreters (SAMPLED: the oldest, 3.11,
            the newest of pyenv and the newest; PYTHONMALLOC=malloc) of
            tools/reliability/workload.py, against two baselines: the bare
            interpreter and the same calls to the plain Python main

Uses only the standard library; needs the venvs that tools/test_matrix.py
makes, g++ and valgrind.  The interpreters of the sid root (and their debug
builds) and everything run with them (their builds with the
root's g++ and libasan, valgrind) run inside the root, through
`tools/sid_root.sh run`; the root is found as tools/test_matrix.py finds it
($VEMRO_SID_ROOT, else ~/.cache/vemro/sid-root).
"""

import glob
import json
import os
import re
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from reliability import build  # noqa: E402
from interpreters import NEWEST, OLDEST, PYENV_MINORS, SID_MINORS  # noqa: E402
from test_matrix import available_cores  # noqa: E402

OUT = os.path.join(ROOT, "build", "reliability")
DOC = os.path.join(ROOT, "docs", "reliability.md")
STRESS_TESTS = sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "tests", "test_stress_*.py")))
# The interpreters the heavy stages sample, from the supported range
# (python_versions.txt): the oldest, 3.11 (the first with opaque frames and
# the specialising interpreter), the newest that pyenv builds and the newest.
SAMPLED = sorted({OLDEST, (3, 11), PYENV_MINORS[-1], NEWEST})
# Newest first: the refleak stage takes the first one present (the sid
# root's debug builds, else the host's own, Debian 12's python3.11-dbg).
DEBUG_PYTHONS = ["/usr/bin/python%d.%d-dbg" % m for m in reversed(SID_MINORS)] + ["/usr/bin/python3.11-dbg"]
# The sanitizers run on the sampled interpreters (the oldest among them:
# 3.6's binding and call slot, and its buffers, differ most from the
# newest's) and on 3.8, the first with the vectorcall protocol; CI runs them
# on the oldest and the newest.
ASAN_VERSIONS = ["%d%d" % m for m in sorted(set(SAMPLED) | {(3, 8)})]
# What the debug-interpreter and sanitizer stages run, and how often the
# refleak plugin repeats each test (warm-up:counted).  --ci narrows them to
# what fits beside the test matrix on a small machine.
SETTINGS = {"refleak_tests": ["tests"], "refleak_runs": "3:4", "asan_versions": ASAN_VERSIONS,
            "asan_tests": ["tests"]}
# In CI: the exact total-reference growth of every path of main on the
# debug interpreter, and the in-process tests of the module's own code
# under the sanitizers (the fresh-interpreter tests would each start a
# sanitized interpreter with scikit-learn; the hostile-input children use
# stand-ins and start in a fraction of a second).
CI_SETTINGS = {"refleak_tests": [], "refleak_runs": "2:3", "asan_versions": [ASAN_VERSIONS[0], ASAN_VERSIONS[-1]],
               "asan_tests": ["tests/test_stress_leaks.py", "tests/test_stress_gc.py", "tests/test_errors_passed_on.py",
                              "tests/test_stress_hostile.py",
                              "tests/test_stress_threads.py", "tests/test_binding.py",
                              "tests/test_call.py", "tests/test_lookup.py", "tests/test_main.py",
                              "tests/test_site_caches.py",
                              "tests/test_function_type.py", "tests/test_function_dispatch.py"]}
VALGRIND_VERSIONS = ["%d%d" % m for m in SAMPLED]
OUR_SOURCES = ("/module/", "/runtime/")
SID_SCRIPT = os.path.join(ROOT, "tools", "sid_root.sh")
# Runs the measurements of the tests' support modules in an interpreter.
MEASURE = os.path.join(ROOT, "tools", "reliability", "measure.py")


# --- Where a program runs ----------------------------------------------------------------

def sid_root():
    return os.environ.get("VEMRO_SID_ROOT") or os.path.expanduser("~/.cache/vemro/sid-root")


def in_sid_root(python):
    """Whether `python` (an interpreter, or a venv's python that links to
    one) exists only inside the sid root, so it and what runs with it must
    run there.  The venvs live in the project folder, which the root sees at
    the same path, but their links point at the root's /usr/bin."""
    real = os.path.realpath(python)
    if os.path.exists(real):
        return False
    return os.path.exists(os.path.join(sid_root(), real.lstrip("/")))


def present(python):
    return os.path.exists(os.path.realpath(python)) or in_sid_root(python)


def command_for(python, command, env=None):
    """(command, env) that run `command`, a command line of `python` or of a
    tool working with it, where `python` lives.  In the root the variables
    of `env` that differ from this process's are set by `env` inside it,
    so that a preloaded library meant for the root's programs is not
    loaded into the host's programs that start them."""
    env = dict(os.environ) if env is None else env
    if not in_sid_root(python):
        return list(command), env
    inner = ["%s=%s" % (k, v) for k, v in sorted(env.items()) if os.environ.get(k) != v]
    outer = dict(os.environ)
    outer["VEMRO_SID_ROOT"] = sid_root()
    for k in os.environ:
        if k not in env:
            outer.pop(k)
    return [SID_SCRIPT, "run", "--", "env"] + inner + list(command), outer


def run_with(python, command, env=None, **kwargs):
    command, env = command_for(python, command, env)
    return subprocess.run(command, env=env, **kwargs)


# A long run shows its output as it comes, and what it has done so far this
# often at most when no line ends (pytest -q ends a line of dots every 72
# tests, which can take minutes under the sanitizers).
PROGRESS_EVERY = 20


def run_shown(python, command, label, env=None):
    """Run a long command (a pytest run) of `python` from the project root,
    showing its lines as they come, prefixed by `label`, and every
    PROGRESS_EVERY seconds without a new line the time and the line so far;
    return (status, output)."""
    env = dict(os.environ if env is None else env)
    env["PYTHONUNBUFFERED"] = "1"  # each dot as pytest writes it
    command, env = command_for(python, command, env)
    proc = subprocess.Popen(command, env=env, cwd=ROOT, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    started = time.time()
    state = {"partial": b"", "last": started, "done": False}
    lock = threading.Lock()
    chunks = []

    def show(text):
        print("%s: %s" % (label, text), flush=True)

    def ticker():
        while True:
            time.sleep(1)
            with lock:
                if state["done"]:
                    return
                now = time.time()
                if now - state["last"] >= PROGRESS_EVERY:
                    state["last"] = now
                    so_far = state["partial"].decode("utf-8", "replace").strip()
                    show("still running, %.0f s%s" % (now - started, "; so far: " + so_far if so_far else ""))

    beat = threading.Thread(target=ticker, daemon=True)
    beat.start()
    try:
        while True:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            chunks.append(chunk)
            with lock:
                state["partial"] += chunk
                *lines, state["partial"] = state["partial"].split(b"\n")
                if lines:
                    state["last"] = time.time()
                for line in lines:
                    show(line.decode("utf-8", "replace").rstrip("\r"))
        status = proc.wait()
    finally:
        with lock:
            state["done"] = True
            if state["partial"]:
                show(state["partial"].decode("utf-8", "replace"))
        proc.stdout.close()
    return status, b"".join(chunks).decode("utf-8", "replace")


# Version tags ("314") chosen with -p; None: every interpreter.
CHOSEN = None


def chosen(tag):
    return CHOSEN is None or tag in CHOSEN


def chosen_of(stage, tags):
    """The versions that a sampling stage runs on: its sample `tags`, or the
    versions that -p names, sampled or not."""
    if CHOSEN is None:
        return list(tags)
    left = sorted(CHOSEN, key=int)
    if not set(left) <= set(tags):
        print("%s: on %s (-p; its sample is %s)" % (stage, ", ".join(label(t) for t in left),
                                                    ", ".join(label(t) for t in tags)))
    return left


def venvs():
    found = []
    for path in glob.glob(os.path.join(ROOT, ".venvs", "py3*", "bin", "python")):
        tag = path.split(os.sep)[-3][2:]
        if chosen(tag):
            found.append((tag, path))
    return sorted(found, key=lambda t: int(t[0][1:]))


def label(tag):
    return "3." + tag[1:]


def save(stage, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, stage + ".json"), "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)


def load(stage):
    try:
        with open(os.path.join(OUT, stage + ".json")) as f:
            return json.load(f)
    except OSError:
        return None


def env_with(**extra):
    env = dict(os.environ)
    env.setdefault("MPLBACKEND", "Agg")
    env.update(extra)
    return env


# --- Stages ----------------------------------------------------------------------------

def stage_ci():
    only = [] if CHOSEN is None else ["-p", ",".join(label(t) for t in sorted(CHOSEN, key=lambda t: int(t[1:])))]
    command = [sys.executable, os.path.join(ROOT, "tools", "test_matrix.py")] + only + ["--"] + STRESS_TESTS
    status, output = run_shown(sys.executable, command, "ci")
    lines = {}
    for line in output.splitlines():
        m = re.match(r"^(3\.\d+)\.\d+: (\d+) passed, (\d+) failed, (\d+) skipped, (\d+) warnings \(([\d.]+) s",
                     line)
        if m:
            lines[m.group(1)] = {"passed": int(m.group(2)), "failed": int(m.group(3)),
                                 "skipped": int(m.group(4)), "warnings": int(m.group(5)),
                                 "seconds": float(m.group(6))}
    save("ci", lines)
    return status == 0


def stage_hostile():
    figures = {}
    for tag, python in venvs():
        command, env = command_for(python, [python, MEASURE, "hostile"], env_with())
        proc = subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=env)
        if proc.returncode != 0:
            figures[label(tag)] = {"error": proc.stderr[-2000:]}
            continue
        figures[label(tag)] = json.loads(proc.stdout.splitlines()[-1])
        print("hostile", label(tag), figures[label(tag)])
    save("hostile", figures)
    return all("error" not in f and not f["crashes"] and not f["wrong"] for f in figures.values())


def stage_growth():
    figures = {}
    for tag, python in venvs():
        if not present(python):
            figures[label(tag)] = {"error": "%s: the interpreter of this venv is gone" % python}
            continue
        proc = run_with(python, [python, MEASURE, "growth"], cwd=ROOT,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                        env=env_with())
        if proc.returncode != 0:
            figures[label(tag)] = {"error": proc.stderr[-2000:]}
            continue
        figures[label(tag)] = json.loads(proc.stdout.splitlines()[-1])
        print("growth", label(tag), "done")
    save("growth", figures)
    return True


def debug_python():
    """The newest debug interpreter present, and its version tag ("315")."""
    for python in DEBUG_PYTHONS:
        if present(python):
            return python, "3" + re.search(r"python3\.(\d+)-dbg", python).group(1)
    return None, None


def debug_site_packages(tag):
    """The packages of the release interpreter of the same version: a
    debug build of 3.8 or later loads release-built extensions."""
    found = glob.glob(os.path.join(ROOT, ".venvs", "py" + tag, "lib", "python3.*", "site-packages"))
    if not found:
        raise RuntimeError("no .venvs/py%s: run python3 tools/test_matrix.py -p %s first" % (tag, label(tag)))
    return found[0]


# The calls of each round of the scikit-learn row of measure.py total-refs
# (tests/_support_reliab.py, measure_total_refs).
REAL_CALLS = 30


def judge_library_rounds(rounds, calls):
    """"leak" or "loss" when the median of the rounds' differences reaches
    half a reference per call either way, None otherwise."""
    ordered = sorted(rounds)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    if median >= calls / 2:
        return "leak"
    if median <= -calls / 2:
        return "loss"
    return None


def stage_refleak():
    python, tag = debug_python()
    if python is None:
        print("no debug interpreter (%s): tools/sid_root.sh make, or apt-get install python3.11-dbg"
              % ", ".join(DEBUG_PYTHONS))
        return False
    print("debug interpreter:", python, "(sid root)" if in_sid_root(python) else "")
    out_dir = os.path.join(OUT, "dbg-py" + tag)
    os.makedirs(OUT, exist_ok=True)
    print("refleak: building the module against its headers (log: %s)"
          % os.path.relpath(os.path.join(OUT, "dbg-build.log"), ROOT), flush=True)
    with open(os.path.join(OUT, "dbg-build.log"), "w") as log:
        build.build(python, out_dir, cflags=["-O0"], log=log, prefix=command_for(python, [])[0])
    path = os.pathsep.join([out_dir, os.path.join(ROOT, "tools", "reliability"),
                            os.path.join(ROOT, "tests"), debug_site_packages(tag)])
    env = env_with(PYTHONPATH=path, VEMRO_PROBE_DIR=out_dir)
    totals = run_with(python, [python, MEASURE, "total-refs"],
                      cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      universal_newlines=True)
    paths = (json.loads(totals.stdout.splitlines()[-1]) if totals.returncode == 0 else
             {"error": totals.stderr[-2000:]})
    # Every row is the module's growth less the plain Python main's on the
    # same calls: NumPy's release-built code leaves some of its own
    # references uncounted (an object array's tolist() loses 2 a call),
    # which both show alike.  The stand-in rows are then exact: a round
    # that moves either way is a reference kept or dropped.  The real
    # scikit-learn row is the difference of two counts of a library whose
    # own caches still move by a few references per round (on 3.15, 30
    # calls a round, on two busy cores: 7 0 1 0 -2, 16 -2 1 0 0, 17 -1 2 -2
    # -1); a reference kept or dropped per call moves every round by the
    # number of calls.  That row is judged by its median round against half
    # a reference per call: far above the noise, far below a leak or a loss
    # of one per call (judge_library_rounds).
    def moved(name, rounds):
        if "scikit-learn" in name:
            return judge_library_rounds(rounds, REAL_CALLS) is not None
        return any(rounds)
    paths_ok = "error" not in paths and not any(moved(n, r) for n, r in paths.items())
    print("total references per path, beyond the plain main:", "none moved" if paths_ok else paths)
    if not SETTINGS["refleak_tests"]:
        save("refleak", {"tests": {}, "summary": "per-path totals only", "paths": paths,
                         "version": label(tag), "python": os.path.basename(python)})
        return paths_ok
    per_test = os.path.join(OUT, "refleak-tests.json")
    status, output = run_shown(python, [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
                                         "refleak_plugin", "--refleak=" + SETTINGS["refleak_runs"],
                                         "--refleak-refs=report", "--refleak-json=" + per_test]
                               + SETTINGS["refleak_tests"], "refleak", env)
    with open(per_test) as f:
        tests = json.load(f)
    summary = output.strip().splitlines()[-1] if output.strip() else ""
    save("refleak", {"tests": tests, "summary": summary, "paths": paths,
                     "version": label(tag), "python": os.path.basename(python)})
    return status == 0 and paths_ok


SANITIZER_FLAGS = ["-O1", "-fno-omit-frame-pointer", "-fsanitize=address,undefined",
                   "-fno-sanitize-recover=undefined"]


def runtime_library(python, name):
    """The sanitizer runtime of the g++ that builds for `python`."""
    command, env = command_for(python, ["g++", "-print-file-name=" + name])
    return subprocess.check_output(command, env=env, universal_newlines=True).strip()


def parse_sanitizer_logs(paths):
    """Errors of either sanitizer, and leak records: all, and those
    allocated by the module's own sources (the probe keeps its method
    definitions for the process on purpose and is not counted)."""
    result = {"asan_errors": 0, "ubsan_errors": 0, "leaks": 0, "leaked_bytes": 0,
              "our_leaks": 0, "our_leaked_bytes": 0, "reports": []}
    for path in paths:
        text = open(path, errors="replace").read()
        result["asan_errors"] += len(re.findall(r"ERROR: AddressSanitizer", text))
        result["ubsan_errors"] += len(re.findall(r"runtime error:", text))
        for record in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            m = re.match(r"(?:Direct|Indirect) leak of (\d+) byte", record)
            if not m:
                continue
            result["leaks"] += 1
            result["leaked_bytes"] += int(m.group(1))
            # Ours when one of the frames nearest the allocation is: deeper
            # down, every import the module's initialisation runs passes
            # through its frames.
            top = [line for line in record.splitlines() if re.match(r"\s+#\d+ ", line)][:8]
            if any(s in line for line in top for s in OUR_SOURCES):
                result["our_leaks"] += 1
                result["our_leaked_bytes"] += int(m.group(1))
                result["reports"].append(record[:1500])
        if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
            result["reports"].append(text[:3000])
    return result


def asan_run(tag):
    """The sanitizers' figures for one interpreter: the module and the probe
    built with them, the chosen tests run under them, their logs read."""
    python = os.path.join(ROOT, ".venvs", "py" + tag, "bin", "python")
    out_dir = os.path.join(OUT, "asan-py" + tag)
    logs = os.path.join(OUT, "asan-logs-py" + tag)
    os.makedirs(logs, exist_ok=True)
    if REUSE:  # the figures of the logs of an earlier run
        previous = (load("asan") or {}).get(label(tag), {})
        figures = parse_sanitizer_logs(glob.glob(os.path.join(logs, "*")))
        for key in ("tests", "seconds", "processes"):
            figures[key] = previous.get(key)
        return figures
    for old in glob.glob(os.path.join(logs, "*")):
        os.remove(old)
    if not present(python):
        return {"error": "no venv %s: run tools/test_matrix.py -p %s" % (python, label(tag))}
    preload = ":".join(runtime_library(python, n) for n in ("libasan.so", "libubsan.so"))
    print("asan %s: building the module and the probe with the sanitizers (log: %s)"
          % (label(tag), os.path.relpath(os.path.join(OUT, "asan-build-py%s.log" % tag), ROOT)), flush=True)
    with open(os.path.join(OUT, "asan-build-py%s.log" % tag), "w") as log:
        build.build(python, out_dir, SANITIZER_FLAGS, ["-fsanitize=address,undefined"], log=log,
                    prefix=command_for(python, [])[0])
    suppressions = os.path.join(ROOT, "tools", "reliability", "lsan-py%s.supp" % tag)
    lsan = "exitcode=0"
    if os.path.exists(suppressions):
        lsan += ":suppressions=" + suppressions
    env = env_with(
        LD_PRELOAD=preload, PYTHONMALLOC="malloc",
        # The allocation stacks come from the frame-pointer unwinder: the
        # slow one made every allocation of a run under the sanitizers
        # dearer, 25 times for test_binding on 3.6 (77 s against 3 s).  A
        # buffer leaked on purpose in our code was still reported as ours,
        # with its frames, on 3.6 (the keyword call's argument stack) and
        # 3.15 (the class call); a leaked object that the collector tracks
        # stays reachable through its lists under either unwinder, and is
        # the refleak stage's to find.
        ASAN_OPTIONS="detect_leaks=1:malloc_context_size=40:log_path="
                     + os.path.join(logs, "asan"),
        LSAN_OPTIONS=lsan,
        UBSAN_OPTIONS="print_stacktrace=1:log_path=" + os.path.join(logs, "ubsan"),
        PYTHONPATH=out_dir, VEMRO_PROBE_DIR=out_dir)
    started = time.time()
    print("asan %s: pytest %s under the sanitizers" % (label(tag), " ".join(SETTINGS["asan_tests"])),
          flush=True)
    status, output = run_shown(python, [python, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
                               + SETTINGS["asan_tests"], "asan " + label(tag), env)
    figures = parse_sanitizer_logs(glob.glob(os.path.join(logs, "*")))
    figures["pytest_status"] = status
    figures["tests"] = (output.strip().splitlines() or [""])[-1]
    figures["seconds"] = round(time.time() - started, 1)
    figures["processes"] = len(glob.glob(os.path.join(logs, "*")))
    figures["suite"] = "whole" if SETTINGS["asan_tests"] == ["tests"] else "ci"
    print("asan", label(tag), figures["tests"])
    return figures


def stage_asan():
    # Each interpreter's run keeps about one core busy (pytest runs its
    # tests one after another), so they go side by side, one per core.
    tags = chosen_of("asan", SETTINGS["asan_versions"])
    with ThreadPoolExecutor(max_workers=max(1, min(len(tags), available_cores()))) as pool:
        results = list(pool.map(asan_run, tags))
    figures = {label(tag): result for tag, result in zip(tags, results)}
    save("asan", figures)
    # A test that fails under the sanitizers fails the stage, as a report does.
    return all("error" not in f and f["asan_errors"] == 0 and f["ubsan_errors"] == 0 and f["our_leaks"] == 0
               and f.get("pytest_status", 0) == 0 for f in figures.values())


def parse_valgrind(xml_path):
    result = {"errors": 0, "definitely_lost": 0, "our_errors": 0, "our_definitely_lost": 0,
              "kinds": {}}
    try:
        root = ET.parse(xml_path).getroot()
    except (OSError, ET.ParseError) as exc:
        result["failed"] = str(exc)
        return result
    for error in root.iter("error"):
        kind = error.findtext("kind")
        # Ours when one of the frames nearest the fault or allocation is
        # (every import of the module's initialisation passes through it).
        stack = error.find("stack")
        frames = list(stack.iter("frame"))[:8] if stack is not None else []
        objs = [(f.findtext("obj") or "") + " " + (f.findtext("dir") or "") for f in frames]
        ours = any("Vemro" in o or any(s.rstrip("/") in o for s in OUR_SOURCES) for o in objs)
        lost = 0
        xwhat = error.find("xwhat")
        if xwhat is not None and xwhat.findtext("leakedbytes"):
            lost = int(xwhat.findtext("leakedbytes"))
        if kind == "Leak_DefinitelyLost":
            result["definitely_lost"] += lost
            if ours:
                result["our_definitely_lost"] += lost
        else:
            result["errors"] += 1
            result["kinds"][kind] = result["kinds"].get(kind, 0) + 1
            if ours:
                result["our_errors"] += 1
    return result


def valgrind_run(tag, mode):
    python = os.path.join(ROOT, ".venvs", "py" + tag, "bin", "python")
    args = {"module": [os.path.join(ROOT, "tools", "reliability", "workload.py")],
            "plain": [os.path.join(ROOT, "tools", "reliability", "workload.py"), "--plain"],
            "bare": ["-c", "pass"]}[mode]
    xml_path = os.path.join(OUT, "vg", "py%s-%s.xml" % (tag, mode))
    os.makedirs(os.path.dirname(xml_path), exist_ok=True)
    command = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
               "--errors-for-leak-kinds=definite", "--error-exitcode=99", "--num-callers=40",
               "--xml=yes", "--xml-file=" + xml_path, python] + args
    started = time.time()
    proc = run_with(python, command, cwd=ROOT, env=env_with(PYTHONMALLOC="malloc"),
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    result = parse_valgrind(xml_path)
    result["exit"] = proc.returncode
    result["seconds"] = round(time.time() - started, 1)
    return result


def reused_run(tag, mode):
    """The figures of an earlier run whose XML is complete (--reuse)."""
    base = os.path.join(OUT, "vg", "py%s-%s" % (tag, mode))
    result = parse_valgrind(base + ".xml")
    if "failed" in result:
        return valgrind_run(tag, mode)
    try:
        result["exit"] = int(open(base + ".rc").read())
    except (OSError, ValueError):
        result["exit"] = None
    return result


def valgrind_run_recorded(tag, mode):
    result = valgrind_run(tag, mode)
    with open(os.path.join(OUT, "vg", "py%s-%s.rc" % (tag, mode)), "w") as f:
        f.write(str(result["exit"]))
    print("valgrind %s %s: %d errors, %d bytes definitely lost (%.0f s)" % (
        label(tag), mode, result["errors"], result["definitely_lost"], result["seconds"]), flush=True)
    return result


def stage_valgrind():
    runs = [(tag, mode) for tag in chosen_of("valgrind", VALGRIND_VERSIONS) for mode in ("bare", "plain", "module")]
    run = reused_run if REUSE else valgrind_run_recorded
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda r: run(*r), runs))
    figures = {}
    for (tag, mode), result in zip(runs, results):
        figures.setdefault(label(tag), {})[mode] = result
    save("valgrind", figures)
    return all(f["module"]["our_errors"] == 0 and f["module"]["our_definitely_lost"] == 0
               for f in figures.values())


# --- The document ------------------------------------------------------------------------

def _max_growth(figures):
    worst_blocks, worst_refs, paths = 0, 0, 0
    for name, f in figures.items():
        if "scikit-learn" in name:
            continue
        paths += 1
        worst_blocks = max(worst_blocks, min(f["blocks"]))
        worst_refs = max([worst_refs] + [abs(r) for r in f["refcounts"]])
    return paths, worst_blocks, worst_refs


FIGURES = os.path.join(ROOT, "docs", "reliability.json")
NOTES = "reliability-notes.md"  # beside the summary, written by hand
DETAILS = os.path.join(OUT, "details.md")
REPORTED_STAGES = ("ci", "hostile", "growth", "refleak", "asan", "valgrind")


def by_version(items):
    return sorted(items, key=lambda t: int(t[0].split(".")[1]))


def refleak_counts(refleak):
    """The per-test counts of a debug run, summed: tests counted, grown in
    every counted run, and how many of those are plain-Python twins (a test
    run once on the module and once on its twin, "[Vemro-..." and
    "[oracle-...": growth that the twin shows too belongs to the test)."""
    tests = refleak.get("tests") or {}
    counted = [k for k, t in tests.items() if "blocks" in t]
    grown = [k for k in counted if min(tests[k]["blocks"]) > 0]
    return {"counted": len(counted), "grown": len(grown),
            "twins": len([k for k in grown if "[oracle-" in k])}


def merged_figures():
    """Every figure the summary shows, per stage and interpreter, with the
    date of the run it comes from: the figures kept in docs/reliability.json,
    with those of this machine's runs (build/reliability/<stage>.json, dated
    by when the stage wrote them) in place of the same interpreters' older
    ones.  A run limited to some interpreters so leaves the rows of the
    others as they were.  Per-test counts stay in build/: the kept figures of
    a debug run are their sums."""
    try:
        with open(FIGURES) as f:
            kept = json.load(f)
    except OSError:
        kept = {}
    for stage in REPORTED_STAGES:
        fresh = load(stage)
        if not fresh:
            continue
        when = time.strftime("%Y-%m-%d %H:%M UTC",
                             time.gmtime(os.path.getmtime(os.path.join(OUT, stage + ".json"))))
        if stage == "refleak":  # one debug interpreter per run
            fresh = {fresh.get("version", "3.11"): fresh}
        figures = kept.setdefault(stage, {})
        runs = kept.setdefault("runs", {}).setdefault(stage, {})
        for version, data in fresh.items():
            figures[version] = data
            runs[version] = when
    for version, data in kept.get("refleak", {}).items():
        if "tests" in data:
            if data["tests"]:
                data.update(refleak_counts(data))
            del data["tests"]
    with open(FIGURES, "w") as f:
        json.dump(kept, f, indent=1, sort_keys=True)
        f.write("\n")
    return kept


def day_span(runs, v):
    """The days of the runs the figures of interpreter `v` come from."""
    days = sorted({runs[s][v][:10] for s in REPORTED_STAGES if v in runs.get(s, {})})
    return "—" if not days else days[0] if len(days) == 1 else "%s to %s" % (days[0], days[-1])


def summary_row(v, figures):
    ci, growth, hostile, asan, vg = (figures.get(s, {}).get(v) for s in ("ci", "growth", "hostile", "asan",
                                                                          "valgrind"))
    cells = [v]
    cells.append("%(passed)d passed, %(failed)d failed" % ci if ci else "—")
    if growth and "error" not in growth:
        paths, blocks, refs = _max_growth(growth)
        cells.append("%d blocks, %d refs (%d paths)" % (blocks, refs, paths))
    else:
        cells.append("error" if growth else "—")
    if hostile and "error" not in hostile:
        cells.append("%d / %d of %d" % (len(hostile["crashes"]), len(hostile["wrong"]), hostile["cases"]))
    else:
        cells.append("error" if hostile else "—")
    if asan and "error" not in asan:
        cells.append("%d / %d / %d" % (asan["asan_errors"], asan["ubsan_errors"], asan["our_leaks"]))
    else:
        cells.append("error" if asan else "—")
    if vg:
        m, p = vg["module"], vg["plain"]
        cells.append("%d / %d B (ours %d / %d B)" % (m["errors"] - p["errors"],
                                                     m["definitely_lost"] - p["definitely_lost"],
                                                     m["our_errors"], m["our_definitely_lost"]))
    else:
        cells.append("—")
    cells.append(day_span(figures.get("runs", {}), v))
    return "| " + " | ".join(cells) + " |"


def debug_summary(v, refleak, when):
    paths = refleak["paths"]
    if "error" in paths:
        totals = "per-path totals: error"
    else:
        # The unserialisable path loses references to NumPy, and the
        # scikit-learn row is the difference of two moving counts (see the
        # notes); the other, stand-in paths are exact and must not move.
        exact = [d for n, d in paths.items() if n != "LINE_RETURN: not serialisable" and "scikit-learn" not in n]
        totals = "total refs of %d stand-in paths: largest change %d" % (
            len(exact), max([0] + [max(abs(x) for x in d) for d in exact]))
    if "counted" in refleak:
        tests = "%d tests counted, %d grew in every run (%d of them plain-Python twins); " % (
            refleak["counted"], refleak["grown"], refleak["twins"])
    else:
        tests = "per-path totals only (CI's form); "
    return "- %s, %s: %s%s" % (refleak.get("python", "python%s-dbg" % v), when, tests, totals)


def report():
    """docs/reliability.md, one screen of the figures, and this run's
    details in build/reliability/details.md."""
    figures = merged_figures()
    runs = figures.get("runs", {})
    versions = sorted(set().union(*(figures.get(s, {}).keys() for s in REPORTED_STAGES)),
                      key=lambda v: int(v.split(".")[1]))
    lines = ["# Reliability figures", "",
             "Made by `python3 tools/reliability` from docs/reliability.json; do not edit by hand.",
             "What each check counts, how to read it, and what was found behind the figures:",
             "[%s](%s).  Target for every count: 0." % (NOTES, NOTES), "",
             "| Interpreter | stress tests | block growth per path (max) | hostile: crashes / wrong "
             "| ASan / UBSan errors / leaks in module | valgrind beyond baseline: errors / lost "
             "| runs |",
             "|---|---|---|---|---|---|---|"]
    lines += [summary_row(v, figures) for v in versions]
    lines += ["", "Debug interpreters (module built against their headers):", ""]
    for v, refleak in by_version(figures.get("refleak", {}).items()):
        lines.append(debug_summary(v, refleak, runs.get("refleak", {}).get(v, "—")))
    lines += ["", "A row keeps the figures of the last run that measured each of its checks (the",
              "days in the last column); `python3 tools/reliability -p 3.X` measures only some.",
              "A run's details (every path, every test, the sanitizer and valgrind records) stay",
              "in build/reliability/details.md of the machine that ran it."]
    os.makedirs(os.path.dirname(DOC), exist_ok=True)
    with open(DOC, "w") as f:
        f.write("\n".join(lines) + "\n")
    write_details(figures)
    print("wrote", os.path.relpath(DOC, ROOT), "and", os.path.relpath(DETAILS, ROOT))
    return True


def write_details(figures):
    """Everything behind the summary that the figures hold, and the per-test
    counts of this machine's last debug run."""
    versions = lambda stage: [v for v, _ in by_version(figures.get(stage, {}).items())]  # noqa: E731
    lines = ["# Reliability details", "",
             "Made by `python3 tools/reliability report`; the summary is docs/reliability.md.", ""]
    growth = figures.get("growth", {})
    if growth:
        lines += ["## Block growth per path (blocks per round; refs when they moved)", ""]
        names = []
        for f in growth.values():
            names += [n for n in f if n not in names and n != "error"]
        vs = versions("growth")
        lines += ["| path | " + " | ".join(vs) + " |", "|---|" + "---|" * len(vs)]
        for n in names:
            row = [n]
            for v in vs:
                f = growth[v].get(n)
                row.append(" ".join(str(b) for b in f["blocks"])
                           + ("" if not any(f["refcounts"]) else " refs %s" % f["refcounts"]) if f else "—")
            lines.append("| " + " | ".join(row) + " |")
    hostile = figures.get("hostile", {})
    if hostile:
        lines += ["", "## Hostile input", "", "| interpreter | cases | interpreters started | crashes | wrong |",
                  "|---|---|---|---|---|"]
        for v, h in by_version(hostile.items()):
            lines.append("| %s | error | — | — | — |" % v if "error" in h else "| %s | %d | %d | %s | %s |" % (
                v, h["cases"], h["children"], ", ".join(h["crashes"]) or 0, ", ".join(h["wrong"]) or 0))
    for v, refleak in by_version(figures.get("refleak", {}).items()):
        lines += ["", "## %s: total reference growth per path" % refleak.get("python", v), "",
                  "| path | total refs per round |", "|---|---|"]
        for n, d in refleak["paths"].items():
            lines.append("| %s | %s |" % (n, " ".join(map(str, d)) if n != "error"
                                          else "error: " + d.splitlines()[-1]))
    fresh = load("refleak")
    if fresh and fresh.get("tests"):
        tests = fresh["tests"]
        lines += ["", "## %s, this machine's last run: per test (refs / blocks per counted run)"
                  % fresh.get("python"), "", fresh.get("summary", ""), "", "| test | refs | blocks |",
                  "|---|---|---|"]
        for k, t in sorted(tests.items()):
            name = k.split("::", 1)[-1]
            lines.append("| `%s` | %s | %s |" % (name, " ".join(map(str, t["refs"])), " ".join(map(str, t["blocks"])))
                         if "refs" in t else "| `%s` | fresh interpreter | — |" % name)
    asan = figures.get("asan", {})
    if asan:
        lines += ["", "## Sanitizers", ""]
        for v, a in by_version(asan.items()):
            if "error" in a:
                lines.append("- %s: %s" % (v, a["error"]))
                continue
            lines.append("- %s%s: %s; %d processes; ASan errors %d, UBSan errors %d; leak records %d "
                         "(%d bytes), of them in module code %d (%d bytes); %.0f s" % (
                             v, " (the test files of CI's run, `--ci`)" if a.get("suite") == "ci" else "",
                             a["tests"], a["processes"], a["asan_errors"], a["ubsan_errors"], a["leaks"],
                             a["leaked_bytes"], a["our_leaks"], a["our_leaked_bytes"], a["seconds"]))
            for report_text in a.get("reports", []):
                lines += ["", "```", report_text, "```"]
    vg = figures.get("valgrind", {})
    if vg:
        lines += ["", "## valgrind memcheck", ""]
        for v, w in by_version(vg.items()):
            for mode in ("bare", "plain", "module"):
                r = w[mode]
                lines.append("- %s %s: exit %s, errors %d %s, definitely lost %d bytes; in module code: "
                             "errors %d, lost %d bytes; %.0f s" % (
                                 v, mode, r.get("exit"), r["errors"], r["kinds"] or "", r["definitely_lost"],
                                 r["our_errors"], r["our_definitely_lost"], r.get("seconds", 0)))
    os.makedirs(OUT, exist_ok=True)
    with open(DETAILS, "w") as f:
        f.write("\n".join(lines) + "\n")


STAGES = {"ci": stage_ci, "hostile": stage_hostile, "growth": stage_growth, "refleak": stage_refleak, "asan": stage_asan,
          "valgrind": stage_valgrind, "report": report}


REUSE = False


def parse_versions(argv):
    """(argv without the -p options, the chosen version tags or None)."""
    rest, tags = [], None
    words = iter(argv)
    for word in words:
        if word in ("-p", "--python") or word.startswith("-p3") or word.startswith("--python="):
            text = (next(words, "") if word in ("-p", "--python")
                    else word.split("=", 1)[1] if word.startswith("--python=") else word[2:])
            tags = tags or set()
            for part in filter(None, text.split(",")):
                m = re.match(r"^3\.(\d+)$", part.strip())
                if not m:
                    sys.exit("-p wants a version such as 3.14, not %r" % part)
                tags.add("3" + m.group(1))
            if not text:
                sys.exit("-p wants a version such as 3.14")
        else:
            rest.append(word)
    return rest, tags


def main(argv):
    global REUSE, CHOSEN
    argv, CHOSEN = parse_versions(argv)
    REUSE = "--reuse" in argv  # asan, valgrind: take the figures of earlier runs
    ci = "--ci" in argv  # the narrower runs of CI; the document is not rewritten
    if ci:
        SETTINGS.update(CI_SETTINGS)
    argv = [a for a in argv if a not in ("--reuse", "--ci")]
    chosen = argv or ["ci", "hostile", "growth", "refleak", "asan", "valgrind"]
    unknown = [s for s in chosen if s not in STAGES]
    if unknown:
        sys.exit("unknown stage(s) %s; choose from %s" % (unknown, ", ".join(STAGES)))
    ok = True
    for stage in chosen:
        started = time.time()
        passed = STAGES[stage]()
        print("== %s: %s (%.0f s)" % (stage, "ok" if passed else "FAILED", time.time() - started))
        ok = ok and passed
    if "report" not in chosen and not ci:
        report()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
