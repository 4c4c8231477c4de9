"""Plants faults in copies of the module's sources, one at a time, and says
which test kills each.

    python3 tools/mutate                      # every fault of tools/mutate/faults/
    python3 tools/mutate -p 3.8 -p 3.12       # only on these interpreters
    python3 tools/mutate -k store -j 2        # faults whose name holds "store", two at a time
    python3 tools/mutate --list               # the faults and where they run

Run by hand, not in CI: each fault is a build of the module and the probe
and a pytest run per interpreter.  The faults are written in the files of
tools/mutate/faults/ (their format is described in faults/README).  For
each fault, and each interpreter it names that is present, the sources are
copied to build/mutate/<fault>/src, the fault is put into the copy (its
code snippet must occur exactly once in its file, so that it survives
edits elsewhere), the module and the probe are built from the copy with the
project's own flags, and the fault's test files run against that build in
the interpreter's test venv (.venvs/py3X, made by tools/test_matrix.py),
stopping at the first failure.  Before the faults, the unchanged sources are
built and run the same way: a fault counts as killed only where the
unchanged build passes.

A fault is *killed* on an interpreter when a test fails there (the first
failing test is named, from pytest's JUnit XML) or the run crashes, and
*survives* when every test passes.  The exit status is 1 when a fault
survives on some interpreter (or a snippet is not found, or the unchanged
build fails), else 0.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, ROOT)

import build_config  # noqa: E402
from interpreters import (child_env, default_pyenv_root, default_sid_root, find_interpreters,  # noqa: E402
                          find_sid_interpreters, parse_minor, text)

FAULTS = os.path.join(HERE, "faults")
OUT = os.path.join(ROOT, "build", "mutate")
# What a build of the module and the probe reads from the tree.
COPIED = ["module", "runtime", os.path.join("tests", "probe"), "build_config.py", "python_versions.txt"]
PROBE_SHARED_SOURCES = ["module/constants.cpp"]
TEST_TIMEOUT = 20 * 60


class Fault:
    def __init__(self, name, origin):
        self.name = name
        self.origin = origin
        self.file = None
        self.versions = None  # [(3, X)], None for every supported one
        self.tests = []
        self.why = ""
        self.find = None
        self.replace = None

    def planted(self, source):
        """`source` with the fault put in; ValueError when the snippet is
        not found exactly once."""
        count = source.count(self.find)
        if count != 1:
            raise ValueError("%s: the snippet occurs %d times in %s" % (self.name, count, self.file))
        return source.replace(self.find, self.replace)


def _block(lines):
    """The lines of an indented block, less the block's own four spaces
    (the code keeps its indentation)."""
    while lines and not lines[-1].strip():
        lines.pop()
    return "\n".join(l[4:] if l.startswith("    ") else l.lstrip() for l in lines)


def read_faults(path):
    """The faults of one file: blocks that begin with "fault: NAME", then
    "file:", "versions:" (e.g. "3.6-3.9, 3.11"; all when absent), "tests:",
    "why:" lines and the indented "find:" and "replace:" blocks."""
    faults, fault, block = [], None, None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        if block is not None and (line.startswith((" ", "\t")) or not line.strip()):
            block.append(line)
            continue
        if block is not None:
            setattr(fault, block_name, _block(block))
            block = None
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(":")
        key, value = key.strip(), value.strip()
        if key == "fault":
            fault = Fault(value, "%s:%d" % (os.path.relpath(path, ROOT), number))
            faults.append(fault)
        elif fault is None:
            raise ValueError("%s:%d: a fault begins with 'fault: NAME'" % (path, number))
        elif key in ("find", "replace"):
            block, block_name = [], key
        elif key == "file":
            fault.file = value
        elif key == "tests":
            fault.tests = value.split()
        elif key == "why":
            fault.why = value
        elif key == "versions":
            fault.versions = parse_versions(value)
        else:
            raise ValueError("%s:%d: unknown key %r" % (path, number, key))
    if block is not None:
        setattr(fault, block_name, _block(block))
    for fault in faults:
        if not (fault.file and fault.tests and fault.find is not None and fault.replace is not None):
            raise ValueError("%s: a fault needs file, tests, find and replace" % fault.origin)
    return faults


def parse_versions(value):
    from interpreters import MINORS
    chosen = []
    for part in value.split(","):
        part = part.strip()
        if "-" in part:
            first, last = (parse_minor(p) for p in part.split("-"))
            chosen += [m for m in MINORS if first <= m <= last]
        elif part:
            chosen.append(parse_minor(part))
    return chosen


def all_faults():
    found = []
    for name in sorted(os.listdir(FAULTS)):
        if name.endswith(".txt"):
            found += read_faults(os.path.join(FAULTS, name))
    names = [f.name for f in found]
    duplicates = sorted(set(n for n in names if names.count(n) > 1))
    if duplicates:
        raise ValueError("faults named twice: %s" % ", ".join(duplicates))
    return found


# --- Building and running ------------------------------------------------------------


def copy_sources(destination):
    if os.path.exists(destination):
        shutil.rmtree(destination)
    for item in COPIED:
        source = os.path.join(ROOT, item)
        target = os.path.join(destination, item)
        if os.path.isdir(source):
            shutil.copytree(source, target)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)


def run(interp, command, log, env=None, timeout=None):
    """Runs `command` (a command line of `interp`'s, or a tool's that works
    with it) where `interp` lives; its exit status (negative for a signal,
    None when it timed out)."""
    env = dict(env or child_env())
    if interp.wrapper:
        # Inside the sid root the settings go through env(1).
        extra = ["%s=%s" % (k, v) for k, v in sorted(env.items()) if os.environ.get(k) != v]
        command = interp.command(["env"] + extra + list(command))
        env = dict(os.environ, VEMRO_SID_ROOT=default_sid_root())
    log.write("$ %s\n" % " ".join(command))
    log.flush()
    try:
        return subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return None


def build(interp, python, tree, out_dir, log):
    """The module and the probe of the sources in `tree`, built for `python`
    into `out_dir`; False when a step failed."""
    code = ("import sysconfig; print(sysconfig.get_paths()['include']); "
            "print(sysconfig.get_config_var('EXT_SUFFIX'))")
    config = os.path.join(out_dir, "config.txt")
    os.makedirs(os.path.join(out_dir, "obj"), exist_ok=True)
    with open(config, "w") as f:
        if run(interp, [python, "-c", code], f) != 0:
            return False
    with open(config) as f:
        include, suffix = f.read().split()[-2:]
    base = (["g++", "-fPIC", "-O2", "-g0"] + build_config.COMPILE_ARGS + build_config.STRICT_ARGS
            + ["-I" + os.path.join(tree, d) for d in build_config.INCLUDE_DIRS] + ["-I" + include]
            + ["-I" + build_config.write_source_lines(os.path.join(out_dir, "generated"),
                                                      os.path.join(tree, "module", "Vemro.py"))])
    targets = {
        "Vemro": build_config.MODULE_SOURCES + build_config.RUNTIME_SOURCES,
        "_vemro_probe": build_config.PROBE_SOURCES + PROBE_SHARED_SOURCES + build_config.RUNTIME_SOURCES,
    }
    objects = {}
    for name, sources in targets.items():
        for source in sources:
            if source in objects:
                continue
            obj = os.path.join(out_dir, "obj", source.replace("/", "_") + ".o")
            if run(interp, base + ["-c", os.path.join(tree, source), "-o", obj], log) != 0:
                return False
            objects[source] = obj
        target = os.path.join(out_dir, name + suffix)
        if run(interp, ["g++", "-shared", "-o", target] + [objects[s] for s in sources]
               + build_config.LINK_ARGS, log) != 0:
            return False
    shutil.copy2(os.path.join(tree, "module", "Vemro.py"), os.path.join(out_dir, "Vemro.py"))
    return True


def first_failure(junit):
    """The id of the first failing test of a JUnit XML file ("" when none
    failed), or None when the file cannot be read."""
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError):
        return None
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            name = case.get("name", "")
            classname = case.get("classname", "")
            return "%s::%s" % (classname.replace(".", "/") + ".py", name) if classname else name
    return ""


def run_tests(interp, out_dir, tests, log):
    """("passed"|"failed"|"crashed", detail) of the tests against the build
    in `out_dir`."""
    python = os.path.join(ROOT, ".venvs", interp.minor_tag, "bin", "python")
    junit = os.path.join(out_dir, "junit.xml")
    if os.path.exists(junit):
        os.remove(junit)
    env = child_env(extra={"PYTHONPATH": out_dir, "VEMRO_PROBE_DIR": out_dir, "MPLBACKEND": "Agg",
                           "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    status = run(interp, [python, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                          "--junitxml=" + junit] + tests, log, env, TEST_TIMEOUT)
    failed = first_failure(junit)
    if status is None:
        return "crashed", "timed out"
    if status < 0 or failed is None:
        return "crashed", "exit status %s" % status
    if failed:
        return "failed", failed
    if status != 0:
        return "crashed", "exit status %s, no failing test" % status
    return "passed", ""


def venv_present(interp):
    # (The sid root's venvs link to its own /usr/bin: lexists.)
    return os.path.lexists(os.path.join(ROOT, ".venvs", interp.minor_tag, "bin", "python"))


def prepared(name, fault, interp):
    """The sources (with `fault` put in, unless it is None) copied to
    build/mutate/<name> and built for `interp`: (build folder, log file),
    the folder None when the build failed."""
    work = os.path.join(OUT, name)
    tree = os.path.join(work, "src")
    out_dir = os.path.join(work, interp.minor_tag)
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(tree, "module")):
        copy_sources(tree)
        if fault is not None:
            path = os.path.join(tree, fault.file)
            with open(path) as f:
                source = f.read()
            with open(path, "w") as f:
                f.write(fault.planted(source))
    log = open(os.path.join(work, interp.minor_tag + ".log"), "w")
    python = os.path.join(ROOT, ".venvs", interp.minor_tag, "bin", "python")
    return (out_dir if build(interp, python, tree, out_dir, log) else None), log


def trial(name, fault, interp, test_sets):
    """Builds (prepared) and runs each of `test_sets` (lists of test files);
    [(outcome, detail)] in their order."""
    out_dir, log = prepared(name, fault, interp)
    with log:
        if out_dir is None:
            return [("build failed", os.path.relpath(log.name, ROOT))] * len(test_sets)
        return [run_tests(interp, out_dir, tests, log) for tests in test_sets]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-p", "--python", action="append", default=[],
                        help="only these minor versions (repeat, or 3.8,3.12)")
    parser.add_argument("-k", dest="keyword", default=None, help="only faults whose name holds this")
    parser.add_argument("-j", "--jobs", type=int, default=2, help="trials at a time (default 2)")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args(argv)
    wanted = {parse_minor(v) for part in args.python for v in part.split(",")} or None

    faults = [f for f in all_faults() if args.keyword is None or args.keyword in f.name]
    found = find_interpreters(default_pyenv_root()) + find_sid_interpreters(default_sid_root())
    by_minor = {}
    for interp in found:
        by_minor.setdefault(interp.version[:2], interp)
    from interpreters import MINORS

    def interpreters_of(fault):
        minors = fault.versions if fault.versions is not None else MINORS
        return [by_minor[m] for m in minors if m in by_minor and (wanted is None or m in wanted)
                and venv_present(by_minor[m])]

    if args.list:
        for fault in faults:
            print("%-44s %-26s %s" % (fault.name, fault.file,
                                      ", ".join(text(i.version[:2]) for i in interpreters_of(fault))))
        return 0

    broken = False
    for fault in faults:
        path = os.path.join(ROOT, fault.file)
        try:
            with open(path) as f:
                fault.planted(f.read())
        except (OSError, ValueError) as exc:
            print("fault %s (%s): %s" % (fault.name, fault.origin, exc))
            broken = True
    if broken:
        return 1

    # The unchanged sources first: one build per interpreter, running each
    # set of tests that a fault names.
    sets = {}
    for fault in faults:
        for interp in interpreters_of(fault):
            sets.setdefault(interp.version[:2], set()).add(tuple(fault.tests))
    pool = concurrent.futures.ThreadPoolExecutor(max(1, args.jobs))
    for old in os.listdir(OUT) if os.path.isdir(OUT) else ():
        shutil.rmtree(os.path.join(OUT, old))
    copy_sources(os.path.join(OUT, "unchanged", "src"))  # once, before the builds share it
    minors = sorted(sets)
    baselines = {}
    for minor, outcomes in zip(minors, pool.map(
            lambda m: trial("unchanged", None, by_minor[m], [list(t) for t in sorted(sets[m])]), minors)):
        for tests, outcome in zip(sorted(sets[minor]), outcomes):
            baselines[(minor, tests)] = outcome
            if outcome[0] != "passed":
                print("unchanged sources on %s, %s: %s %s" % (text(minor), " ".join(tests), *outcome))
                broken = True
    print("unchanged sources: %d runs on %d interpreters, %d passed" % (
        len(baselines), len(minors), sum(1 for o in baselines.values() if o[0] == "passed")), flush=True)

    jobs = [(fault, interp) for fault in faults for interp in interpreters_of(fault)
            if baselines[(interp.version[:2], tuple(fault.tests))][0] == "passed"]
    def one(job):
        fault, interp = job
        outcome, = trial(fault.name, fault, interp, [fault.tests])
        print("  %s on %s: %s %s" % (fault.name, text(interp.version[:2]), outcome[0], outcome[1]),
              flush=True)
        return outcome

    # One fault's interpreters one after another (they share the copy).
    by_fault = {}
    for fault, interp in jobs:
        by_fault.setdefault(fault.name, []).append((fault, interp))
    results = {}
    for name, outcomes in zip(by_fault, pool.map(lambda js: [one(j) for j in js], by_fault.values())):
        for (fault, interp), outcome in zip(by_fault[name], outcomes):
            results[(fault.name, interp.version[:2])] = outcome
    pool.shutdown()

    print()
    print("%-44s %-8s %-9s %s" % ("fault", "python", "result", "killed by"))
    survived = 0
    for fault in faults:
        for interp in interpreters_of(fault):
            minor = interp.version[:2]
            if (fault.name, minor) not in results:
                continue
            outcome, detail = results[(fault.name, minor)]
            verdict = {"failed": "killed", "crashed": "killed", "passed": "SURVIVED"}.get(outcome, outcome)
            if outcome == "crashed":
                detail = "crash: " + detail
            if verdict != "killed":
                survived += 1
            print("%-44s %-8s %-9s %s" % (fault.name, text(minor), verdict, detail))
    killed = sum(1 for o in results.values() if o[0] in ("failed", "crashed"))
    print("%d killed, %d survived or not built, of %d trials" % (killed, survived, len(results)))
    return 1 if broken or survived else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
