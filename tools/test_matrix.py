#!/usr/bin/env python3
"""Run the test suite once per supported CPython interpreter.

The supported minor versions, and where each comes from, are those of
python_versions.txt: "pyenv" ones from the pyenv versions folder, "sid" ones
from the Debian sid root that tools/sid_root.sh makes (unless pyenv has them
too); those of the root are run inside it, through `tools/sid_root.sh run`,
so their venvs, the module build (with the root's g++) and pytest all happen
there.  Every supported interpreter that is asked for (all of them when no
-p is given) and cannot be found is reported as MISSING and counts as a
failure.  When one of the root's is asked for and the root is not there, it
is made first (that needs root; --no-sid-make leaves it out).

For every interpreter this script

1. keeps a virtual environment in .venvs/py3X (made once, reused later) with
   the pinned packages of requirements/test-py3X.txt, made anew when that
   file changes;
2. builds and installs the module into it, then builds the test-only probe
   extension with tools/build_probe.py into build/probe-py3X;
3. runs pytest on tests/ with the project root as working directory, and
   counts its tests from the JUnit XML that pytest writes
   (build/logs/py3X-junit.xml), never from its text: a run whose results
   cannot be read, or in which no test ran, fails.

Environments are prepared several at a time (that part waits on the
network).  Builds and test runs go --jobs interpreters at a time (by default
as many as the cores and the memory allow, see default_jobs), oldest first,
each starting as soon as its environment is ready and a place is free.  With
one job pytest's output is shown as it runs; with several, one line is
printed per interpreter as it ends, and a line of what is still running once
a minute.  Everything is kept in build/logs/py3X.log (pytest),
build/logs/py3X-setup.log and build/logs/py3X-build.log, whose last lines are
shown when a step fails.

The summary keeps version order, one line per interpreter; the last line
printed is the sum over all interpreters,
"N passed, N failed, N skipped, N warnings"; the exit status is 1 if anything
failed (a failed setup or a crashed pytest counts as at least one failure).

Usage:
    python3 tools/test_matrix.py                    # every interpreter
    python3 tools/test_matrix.py -p 3.6 -p 3.15     # just these (or -p 3.6,3.15)
    python3 tools/test_matrix.py -p 3.11 -- -k bind -x   # args after -- go to pytest
    python3 tools/test_matrix.py -p 3.11 -- tests/test_x.py   # a path replaces tests/
    python3 tools/test_matrix.py -j 1               # one at a time, output streamed
    python3 tools/test_matrix.py --arch arm64 -p 3.13,3.15   # in the arm64 root, emulated

With --arch arm64 the interpreters are those of the arm64 root that
tools/sid_root.sh makes with VEMRO_SID_ARCH=arm64 (made first when absent,
like the sid root, and brought up to date when an older recipe made it),
run under qemu-user-static; their venvs are in
.venvs/arm64/, their logs and probes in build/arm64/, and pytest's time limit
is --emulated-test-timeout.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from interpreters import (ROOT, MINORS, SID_MINORS, SID_SCRIPT, EMULATED_ARCHES,  # noqa: E402
                          arch_root, child_env, default_pyenv_root, default_sid_root,
                          display_path, find_arch_interpreters, find_interpreters,
                          find_sid_interpreters, parse_minor, span, text, venv_python)
STAMP_NAME = "vemro-test-env.json"
# Part of the stamp: bump it when the way environments are installed changes,
# so that existing environments are brought up to date on the next run.
INSTALL_RECIPE = "1"
LOG_TAIL_LINES = 40

_print_lock = threading.Lock()


def say(text=""):
    with _print_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


# --------------------------------------------------------------------------
# interpreters


def make_sid_root(sid_root):
    """Make the sid root when one of its interpreters is wanted and it is not there yet
    (about two minutes and 2 GB, once).  It needs root; without, or when it
    fails, the interpreters stay missing and are reported so."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        say("note: the sid root %s is not there, and making it needs root "
            "(sudo tools/sid_root.sh make)" % sid_root)
        return
    say("making the sid root for %s in %s (tools/sid_root.sh make, once)"
        % (", ".join(text(m) for m in SID_MINORS), sid_root))
    began = time.monotonic()
    status = subprocess.call([str(SID_SCRIPT), "make"], cwd=str(ROOT), stdin=subprocess.DEVNULL)
    say("sid root %s in %.0f s" % ("made" if status == 0 else "NOT made (status %d)" % status,
                                   time.monotonic() - began))


def missing_hint(minor, args):
    if args.arch:
        return "MISSING: no CPython %d.%d in the %s root %s" % (minor + (args.arch, arch_root(args.arch)))
    if minor in SID_MINORS:
        return ("MISSING: no CPython %d.%d under %s/versions nor in the sid root %s "
                "(make it with: tools/sid_root.sh make)" % (minor + (args.pyenv_root, args.sid_root)))
    return "MISSING: no CPython %d.%d under %s/versions" % (minor + (args.pyenv_root,))


# --------------------------------------------------------------------------
# subprocesses


class StepFailed(Exception):
    """A setup or build step failed; the message says which and why."""


# Children run in their own process groups (so that a timeout can end a
# compiler that pip started, too); these are the ones still running, ended
# when this script is interrupted.
_live = set()
_live_lock = threading.Lock()


def _start(cmd, **kwargs):
    proc = subprocess.Popen([str(part) for part in cmd], cwd=str(ROOT),
                            stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                            start_new_session=True, **kwargs)
    with _live_lock:
        _live.add(proc)
    return proc


def _finish(proc):
    with _live_lock:
        _live.discard(proc)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass


def kill_children():
    with _live_lock:
        procs = list(_live)
    for proc in procs:
        _kill_group(proc)


def run_logged(cmd, log, env, timeout):
    """Run cmd in the project root with its output appended to the open file
    log; return the exit status, or None if it ran past timeout seconds (then
    it is killed)."""
    log.write("\n$ %s\n" % " ".join(str(part) for part in cmd))
    log.flush()
    proc = _start(cmd, env=env, stdout=log)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        proc.wait()
        log.write("\n[test_matrix] killed after %d s\n" % timeout)
        return None
    except BaseException:
        _kill_group(proc)
        proc.wait()
        raise
    finally:
        _finish(proc)


_ERROR_LINE_RE = re.compile(r"(?:\berror:|\bError\b|Traceback \(most recent)")


def tail(path, count=LOG_TAIL_LINES):
    """The end of a log, led by its first few error lines (a compiler's first
    error is the telling one, and it may lie far above the end)."""
    try:
        with open(str(path), "r", errors="replace") as handle:
            lines = handle.read().splitlines()
    except OSError:
        return ""
    shown = lines[-count:]
    head = [line for line in lines[:-count] if _ERROR_LINE_RE.search(line)][:8]
    if head:
        shown = ["  (first errors)"] + head + ["  ..."] + shown
    return "\n".join(shown)


def check_step(status, what, log_path, timeout):
    if status == 0:
        return
    if status is None:
        reason = "%s did not finish within %d s" % (what, timeout)
    elif status < 0:
        reason = "%s was killed by signal %d" % (what, -status)
    else:
        reason = "%s exited with status %d" % (what, status)
    raise StepFailed("%s (log: %s)" % (reason, display_path(log_path)))


# --------------------------------------------------------------------------
# environments


def requirements_file(interp):
    return ROOT / "requirements" / ("test-%s.txt" % interp.minor_tag)


def pinned_pip(requirements_text):
    match = re.search(r"^\s*pip\s*==\s*([^\s#;]+)", requirements_text, re.MULTILINE)
    return "pip==" + match.group(1) if match else None


def read_stamp(venv):
    try:
        with open(str(Path(venv) / STAMP_NAME)) as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def venv_is_usable(venv, interp):
    """The venv exists, runs, and belongs to this very interpreter."""
    python = venv_python(venv)
    if not (python.exists() or python.is_symlink()):
        return False
    try:
        out = subprocess.run(
            interp.command([python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=child_env(), timeout=60, universal_newlines=True)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0 and out.stdout.strip() == interp.version_text


def prepare_env(interp, venv_root, logs_dir, recreate, timeout):
    """Make or refresh the venv of interp; return (venv, seconds, what was done)."""
    start = time.monotonic()
    venv = Path(venv_root) / interp.minor_tag
    log_path = Path(logs_dir) / ("%s-setup.log" % interp.minor_tag)
    req = requirements_file(interp)
    if not req.is_file():
        raise StepFailed("no requirements file %s" % display_path(req))
    req_bytes = req.read_bytes()
    digest = hashlib.sha256(req_bytes).hexdigest()
    wanted = {
        "requirements": display_path(req),
        "requirements_sha256": digest,
        "recipe": INSTALL_RECIPE,
        "python": interp.version_text,
        "interpreter": interp.executable,
    }

    done = []
    with open(str(log_path), "w") as log:
        log.write("\n===== %s  %s =====\n" % (time.strftime("%Y-%m-%d %H:%M:%S"),
                                             interp.executable))
        if venv.exists():
            if not recreate and read_stamp(venv) == wanted and venv_is_usable(venv, interp):
                log.write("requirements unchanged (%s); nothing to install\n" % digest)
                return venv, time.monotonic() - start, "reused"
            # Changed requirements, another interpreter, an install that did
            # not finish: start again from an empty venv, so that it holds
            # exactly what the file pins and nothing left from before.
            if not (venv / "pyvenv.cfg").exists():
                raise StepFailed("%s exists and is not a virtual environment; "
                                 "remove it or choose another --venv-dir" % venv)
            log.write("removing %s\n" % venv)
            shutil.rmtree(str(venv))
            done.append("recreated")
        else:
            done.append("created")
        status = run_logged(interp.command([interp.executable, "-m", "venv", venv]), log,
                            child_env(), timeout)
        check_step(status, "creating the venv", log_path, timeout)

        stamp = venv / STAMP_NAME
        python = venv_python(venv)
        env = child_env(venv)
        pip = pinned_pip(req_bytes.decode("utf-8", "replace"))
        if pip:
            # The pip that ships with an old interpreter may not understand
            # today's index or wheels: move to the pinned one first.
            status = run_logged(interp.command([python, "-m", "pip", "install"] + interp.pip_options
                                               + [pip]),
                                log, env, timeout)
            check_step(status, "installing %s" % pip, log_path, timeout)
        status = run_logged(interp.command([python, "-m", "pip", "install", "--only-binary",
                                            ":all:"] + interp.pip_options + ["-r", req]),
                            log, env, timeout)
        check_step(status, "installing %s" % display_path(req), log_path, timeout)
        status = run_logged(interp.command([python, "-m", "pip", "check"]), log, env, timeout)
        check_step(status, "pip check", log_path, timeout)
        with open(str(stamp), "w") as handle:
            json.dump(wanted, handle, indent=2, sort_keys=True)
            handle.write("\n")
        done.append("installed")
    return venv, time.monotonic() - start, " and ".join(done)


def build_project(interp, venv, logs_dir, build_dir, timeout, public_only=False):
    """Install the module into venv and build the probe; return (probe dir or
    None, seconds, note).  public_only: both built without any private read
    of the interpreter (build_config.PUBLIC_ONLY_ENV)."""
    start = time.monotonic()
    log_path = Path(logs_dir) / ("%s-build.log" % interp.minor_tag)
    python = venv_python(venv)
    # The project's own builds make warnings errors (build_config.STRICT_ENV).
    env = child_env(venv, {"VEMRO_STRICT": "1", "VEMRO_PUBLIC_ONLY": "1" if public_only else "0"})
    note = ""
    probe_dir = None
    with open(str(log_path), "w") as log:
        status = run_logged(interp.command([python, "-m", "pip", "install",
                                            "--no-build-isolation", "--no-deps",
                                            "--force-reinstall", "."]), log, env, timeout)
        check_step(status, "building and installing the module (pip install .)",
                   log_path, timeout)
        script = ROOT / "tools" / "build_probe.py"
        if script.is_file():
            out = Path(build_dir) / ("probe-%s" % interp.minor_tag)
            status = run_logged(interp.command([python, display_path(script), "--out",
                                                display_path(out)]), log, env, timeout)
            check_step(status, "building the probe (tools/build_probe.py)",
                       log_path, timeout)
            probe_dir = out.resolve()
        else:
            note = "tools/build_probe.py not found: probe not built, VEMRO_PROBE_DIR not set"
    return probe_dir, time.monotonic() - start, note


# --------------------------------------------------------------------------
# pytest


_ANSI_RE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# The warnings count of pytest's summary line, "3 passed, 2 warnings in
# 1.23s": the only figure taken from pytest's text (a quieter run has no such
# line, and then no warnings are counted).  Everything the verdict rests on
# comes from the JUnit XML that pytest writes (parse_junit).
_WARNINGS_RE = re.compile(r"^=*\s*(?:\d+ [a-z]+, )*(\d+) warnings?(?:, \d+ [a-z]+)* in [0-9.]+ ?s")


def parse_warnings(output_lines):
    """The number of warnings of pytest's last summary line, 0 without one."""
    for raw in reversed(output_lines):
        match = _WARNINGS_RE.match(_ANSI_RE.sub("", raw).strip())
        if match:
            return int(match.group(1))
    return 0


def parse_junit(path):
    """{"tests", "failed", "errors", "skipped"} summed over the test suites
    of the JUnit XML file that pytest wrote, or None when there is no such
    file or it cannot be read as one."""
    import xml.etree.ElementTree as ET
    try:
        root = ET.parse(str(path)).getroot()
    except (OSError, ET.ParseError):
        return None
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    if root.tag not in ("testsuite", "testsuites") or not suites:
        return None
    counts = {"tests": 0, "failed": 0, "errors": 0, "skipped": 0}
    try:
        for suite in suites:
            for key, attribute in (("tests", "tests"), ("failed", "failures"),
                                   ("errors", "errors"), ("skipped", "skipped")):
                counts[key] += int(suite.get(attribute, "0"))
    except ValueError:
        return None
    if counts["failed"] + counts["errors"] + counts["skipped"] > counts["tests"]:
        return None
    return counts


class Result:
    def __init__(self, interp, missing=None):
        self.interp = interp
        self.passed = self.failed = self.skipped = self.warnings = 0
        self.problem = None  # text for a setup failure or a pytest crash
        self.setup_failed = False
        self.notes = []
        self.setup_seconds = self.build_seconds = self.test_seconds = None
        # (minor, text) of an interpreter that was expected and not found;
        # interp is then None.  It counts as one failure.
        self.missing = missing
        if missing:
            self.failed = 1

    def line(self):
        if self.missing:
            return "%d.%d: %s" % (self.missing[0] + (self.missing[1],))
        head = "%s: " % self.interp.version_text
        if self.setup_failed:
            return head + "setup failed: " + self.problem
        out = head + counts_text(self.passed, self.failed, self.skipped, self.warnings)
        if self.problem:
            out += " [%s]" % self.problem
        times = ["%.1f s" % self.test_seconds]
        if self.setup_seconds is not None:
            times.append("env %.1f s" % self.setup_seconds)
        if self.build_seconds is not None:
            times.append("build %.1f s" % self.build_seconds)
        out += " (" + ", ".join(times) + ")"
        if self.notes:
            out += "; " + "; ".join(self.notes)
        return out


def counts_text(passed, failed, skipped, warnings):
    """"N passed, N failed, N skipped, N warnings", the form of every summary
    line (CI and tools/reliability read it)."""
    return "%d passed, %d failed, %d skipped, %d warnings" % (passed, failed, skipped, warnings)


def interpret_pytest(result, status, counts, warnings=0):
    """Fill result from pytest's exit status and the counts of its JUnit XML
    (parse_junit; None when they could not be read).  A run without counts,
    or in which no test ran, fails."""
    result.warnings = warnings
    if counts is None:
        result.problem = "pytest's results could not be read"
        if status is None:
            result.problem = "pytest did not finish in time and was killed"
        elif status < 0:
            result.problem = "pytest killed by signal %d" % -status
        result.failed = max(result.failed, 1)
        return
    result.failed = counts["failed"] + counts["errors"]
    result.skipped = counts["skipped"]
    result.passed = counts["tests"] - result.failed - result.skipped
    if counts["errors"]:
        result.notes.append("%d of the failures are errors" % counts["errors"])
    if counts["tests"] == 0:
        result.problem = "pytest ran no test"
    elif status == 0:
        if not result.failed:
            return
        result.problem = "pytest exited with status 0 but its results hold failures"
    elif status is None:
        result.problem = "pytest did not finish in time and was killed"
    elif status < 0:
        result.problem = "pytest killed by signal %d" % -status
    elif status in (1, 2) and result.failed:
        return  # tests failed, or collection errors interrupted the run
    elif status == 1:
        result.problem = "pytest exited with status 1 but reported no failure"
    else:
        result.problem = "pytest exited with status %d" % status
    result.failed = max(result.failed, 1)


def junit_path(logs_dir, interp):
    return Path(logs_dir) / ("%s-junit.xml" % interp.minor_tag)


def run_pytest(interp, venv, probe_dir, logs_dir, pytest_args, timeout, stream, shared=False):
    log_path = Path(logs_dir) / ("%s.log" % interp.minor_tag)
    # The counts come from this file alone: one left by an earlier run must
    # not stand in for a run that wrote none.
    results_path = junit_path(logs_dir, interp)
    if results_path.exists():
        results_path.unlink()
    extra = {"VEMRO_PROBE_DIR": str(probe_dir)} if probe_dir else {}
    env = child_env(venv, extra)
    if not probe_dir:
        env.pop("VEMRO_PROBE_DIR", None)
    env.setdefault("MPLBACKEND", "Agg")
    if shared:
        # Several runs share the cores: one BLAS thread each, not one per core.
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env.setdefault(name, "1")
    # Paths among the extra arguments (tests/test_x.py, tests/test_x.py::name)
    # choose what runs in place of the whole tests/ folder.
    chosen = [arg for arg in pytest_args if not arg.startswith("-")
              and (ROOT / arg.split("::", 1)[0]).exists()]
    cmd = interp.command([str(venv_python(venv)), "-m", "pytest"] + ([] if chosen else ["tests"]) + [
        "-q", "-p", "no:cacheprovider", "--junitxml=" + str(results_path.resolve())] + list(pytest_args))
    lines = []
    with open(str(log_path), "w") as log:
        log.write("$ %s\n" % " ".join(cmd))
        proc = _start(cmd, env=env, stdout=subprocess.PIPE)
        timed_out = threading.Event()

        def on_timeout():
            timed_out.set()
            _kill_group(proc)

        timer = threading.Timer(timeout, on_timeout) if timeout else None
        if timer:
            timer.daemon = True
            timer.start()
        try:
            for raw in iter(proc.stdout.readline, b""):
                text = raw.decode("utf-8", "replace").rstrip("\r\n")
                lines.append(text)
                log.write(text + "\n")
                if stream:
                    say("  " + text)
            status = proc.wait()
        except BaseException:
            _kill_group(proc)
            proc.wait()
            raise
        finally:
            if timer:
                timer.cancel()
            proc.stdout.close()
            _finish(proc)
    if timed_out.is_set():
        status = None
    return status, lines, log_path


# --------------------------------------------------------------------------
# main


# What one interpreter's build and pytest run take at once: about one core
# (pytest runs the tests one after another; the fresh interpreters some tests
# start come and go within it: 185 % of a core for 3.6's whole suite) and
# well under this much memory (its largest process: 150 MB).
MEMORY_PER_JOB_MB = 1000


def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def available_memory_mb():
    """MemAvailable of /proc/meminfo, or None where there is none."""
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def default_jobs(cores=None, memory_mb=None):
    """Interpreters tested at once: one per two cores (a run keeps about two
    busy), no more than the memory holds; 1 on a machine of one to three
    cores, where the runs go one after another as they always did."""
    cores = available_cores() if cores is None else cores
    memory_mb = available_memory_mb() if memory_mb is None else memory_mb
    jobs = max(1, cores // 2)
    if memory_mb is not None:
        jobs = min(jobs, max(1, memory_mb // MEMORY_PER_JOB_MB))
    return jobs


def parse_args(argv):
    if "--" in argv:
        cut = argv.index("--")
        argv, pytest_args = argv[:cut], argv[cut + 1:]
    else:
        pytest_args = []
    parser = argparse.ArgumentParser(
        description="Run the tests under every supported CPython (%s, python_versions.txt) "
                    "in its own venv." % span(MINORS),
        epilog="Arguments after -- are passed to pytest.")
    parser.add_argument("-p", "--python", action="append", default=[], metavar="3.X",
                        help="only this minor version (repeat, or separate with commas)")
    parser.add_argument("--venv-dir", default=str(ROOT / ".venvs"),
                        help="where the venvs live (default: .venvs/ in the repo root)")
    parser.add_argument("--pyenv-root", default=default_pyenv_root(),
                        help="pyenv root holding versions/ (default: $PYENV_ROOT, "
                             "else ~/.pyenv, else /root/.pyenv)")
    parser.add_argument("--sid-root", default=default_sid_root(),
                        help="the Debian sid root of tools/sid_root.sh, for %s "
                             "(default: $VEMRO_SID_ROOT, else ~/.cache/vemro/sid-root)"
                             % " and ".join(text(m) for m in SID_MINORS))
    parser.add_argument("--no-sid-make", action="store_true",
                        help="do not make the sid root when one of its interpreters is wanted "
                             "and it is absent")
    jobs = default_jobs()
    parser.add_argument("-j", "--jobs", type=int, default=jobs,
                        help="interpreters built and tested at once (default here: %d, from "
                             "%d cores and the free memory); 1 streams pytest's output"
                             % (jobs, available_cores()))
    parser.add_argument("--setup-jobs", type=int, default=3,
                        help="environments prepared at once (default: 3, or --jobs if more)")
    parser.add_argument("--recreate", action="store_true",
                        help="remove and remake the venvs before installing")
    parser.add_argument("--no-stream", action="store_true",
                        help="do not echo pytest's output; show its tail on failure")
    parser.add_argument("--setup-timeout", type=int, default=1800, metavar="S",
                        help="limit for each install or build command (default: 1800 s)")
    parser.add_argument("--test-timeout", type=int, default=1200, metavar="S",
                        help="limit for each pytest run, 0 for none (default: 1200 s)")
    parser.add_argument("--arch", choices=EMULATED_ARCHES,
                        help="run in the root of this Debian architecture instead, emulated "
                             "(tools/sid_root.sh with VEMRO_SID_ARCH; made when absent)")
    parser.add_argument("--emulated-test-timeout", type=int, default=7200, metavar="S",
                        help="limit for each pytest run with --arch (default: 7200 s)")
    parser.add_argument("--public-only", action="store_true",
                        help="build the module and the probe without any private read of the "
                             "interpreter (VEMRO_PUBLIC_ONLY=1); the tests of those reads skip")
    parser.add_argument("--list", action="store_true",
                        help="list the interpreters that would be used, and stop")
    args = parser.parse_args(argv)
    wanted = []
    for item in args.python:
        for part in item.split(","):
            if part.strip():
                try:
                    wanted.append(parse_minor(part))
                except ValueError as exc:
                    parser.error(str(exc))
    args.wanted = wanted
    args.pytest_args = pytest_args
    if args.jobs < 1 or args.setup_jobs < 1:
        parser.error("--jobs and --setup-jobs must be at least 1")
    return args


# Seconds between two lines of what is still running, when the output of
# the runs is not streamed.
PROGRESS_EVERY = 60


class Progress:
    """What each interpreter is doing, for the line printed once a minute
    while several run unseen."""

    def __init__(self):
        self.lock = threading.Lock()
        self.steps = {}  # version text -> (step, since)

    def set(self, interp, step):
        with self.lock:
            if step is None:
                self.steps.pop(interp.version_text, None)
            else:
                self.steps[interp.version_text] = (step, time.monotonic())

    def line(self):
        now = time.monotonic()
        with self.lock:
            items = sorted(self.steps.items(), key=lambda t: tuple(int(p) for p in t[0].split(".")))
        return ", ".join("%s %s %.0f s" % (v, step, now - since) for v, (step, since) in items)


def test_one(interp, setup_future, args, logs_dir, build_dir, stream, shared, progress):
    """Wait for interp's environment, build, run pytest; return its Result.
    Prints a block when it ends (the whole block at once, so that blocks of
    interpreters that end together do not mix)."""
    result = Result(interp)
    progress.set(interp, "env")
    try:
        try:
            venv, result.setup_seconds, _ = setup_future.result()
        except StepFailed as exc:
            result.setup_failed, result.problem, result.failed = True, str(exc), 1
            say("\n=== %s: environment setup failed; end of its log:\n%s" % (
                interp.version_text, tail(logs_dir / ("%s-setup.log" % interp.minor_tag))))
            return result
        except Exception as exc:  # an unexpected error in this script
            result.setup_failed, result.failed = True, 1
            result.problem = "%s: %s" % (type(exc).__name__, exc)
            say("=== " + result.line())
            return result
        if stream:
            say("\n=== %s: build" % interp.version_text)
        progress.set(interp, "build")
        try:
            probe_dir, result.build_seconds, note = build_project(
                interp, venv, logs_dir, build_dir, args.setup_timeout, args.public_only)
        except StepFailed as exc:
            result.setup_failed, result.problem, result.failed = True, str(exc), 1
            say("\n=== %s: build failed; end of its log:\n%s" % (
                interp.version_text, tail(logs_dir / ("%s-build.log" % interp.minor_tag))))
            return result
        if note:
            say("note: %s: %s" % (interp.version_text, note))
        if stream:
            say("=== %s: pytest" % interp.version_text)
        progress.set(interp, "pytest")
        t0 = time.monotonic()
        status, lines, log_path = run_pytest(
            interp, venv, probe_dir, logs_dir, args.pytest_args,
            args.test_timeout or None, stream, shared=shared)
        result.test_seconds = time.monotonic() - t0
        interpret_pytest(result, status, parse_junit(junit_path(logs_dir, interp)),
                         parse_warnings(lines))
        block = []
        if not stream and (result.failed or result.problem):
            block += ["", "=== %s: end of %s:" % (interp.version_text, display_path(log_path)),
                      tail(log_path)]
        say("\n".join(block + ["=== " + result.line()]))
        return result
    finally:
        progress.set(interp, None)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    began = time.monotonic()
    # The commands of the sid root's interpreters go through its script,
    # which reads the root's place from the environment.
    os.environ["VEMRO_SID_ROOT"] = str(Path(args.sid_root).expanduser().resolve())
    args.sid_root = os.environ["VEMRO_SID_ROOT"]
    if args.arch:
        return run_emulated(args, began)
    found = find_interpreters(args.pyenv_root)
    by_minor = {interp.version[:2]: interp for interp in found}
    expected = sorted(set(args.wanted)) if args.wanted else list(MINORS)
    for minor in expected:
        if minor not in MINORS:
            say("error: %s is outside the supported %s (python_versions.txt)"
                % (text(minor), span(MINORS)))
            return 2
    wanted_from_sid = [m for m in expected if m in SID_MINORS and m not in by_minor]
    if (wanted_from_sid and not args.list and not args.no_sid_make
            and not find_sid_interpreters(args.sid_root)):
        make_sid_root(args.sid_root)
    for interp in find_sid_interpreters(args.sid_root):
        by_minor.setdefault(interp.version[:2], interp)
    chosen, absent = choose(args, expected, by_minor)
    if args.list:
        return 1 if absent else 0

    return run_chosen(args, chosen, absent, began, Path(args.venv_dir).resolve(), ROOT / "build")


def choose(args, expected, by_minor):
    """The interpreters of `by_minor` that `expected` names, and the minor
    versions it names that are not there, each said with how to get it;
    with --list, the chosen ones are listed too."""
    chosen = [by_minor[m] for m in expected if m in by_minor]
    absent = [m for m in expected if m not in by_minor]
    for minor in absent:
        say("%s: %s" % (text(minor), missing_hint(minor, args)))
    if args.list:
        for interp in chosen:
            say("%s  %s  (%s)" % (interp.version_text, interp.executable, interp.where))
    return chosen, absent


def run_emulated(args, began):
    """The matrix over the interpreters of the root of args.arch, those of
    them that -p names (all by default)."""
    found = find_arch_interpreters(args.arch)
    if not args.list and not args.no_sid_make:
        # Made when absent; a root of an older recipe (the sweep's crashes
        # need its gdb) brought up to date; a current one only says so.
        if not found:
            say("making the %s root in %s (VEMRO_SID_ARCH=%s tools/sid_root.sh make, once)"
                % (args.arch, arch_root(args.arch), args.arch))
        subprocess.call(["/usr/bin/env", "VEMRO_SID_ARCH=" + args.arch, str(SID_SCRIPT), "make"],
                        cwd=str(ROOT), stdin=subprocess.DEVNULL)
        found = find_arch_interpreters(args.arch)
    by_minor = {interp.version[:2]: interp for interp in found}
    expected = sorted(set(args.wanted)) if args.wanted else sorted(by_minor)
    if not expected:
        say("%s: MISSING: the %s root %s has no interpreter (VEMRO_SID_ARCH=%s tools/sid_root.sh make)"
            % (args.arch, args.arch, arch_root(args.arch), args.arch))
        say(counts_text(0, 1, 0, 0))
        return 1
    chosen, absent = choose(args, expected, by_minor)
    if args.list:
        return 1 if absent else 0
    args.test_timeout = args.emulated_test_timeout
    default_venvs = str(ROOT / ".venvs")
    venv_root = Path(args.venv_dir).resolve()
    if args.venv_dir == default_venvs:
        venv_root = venv_root / args.arch
    return run_chosen(args, chosen, absent, began, venv_root, ROOT / "build" / args.arch)


def run_chosen(args, chosen, absent, began, venv_root, build_dir):
    logs_dir = build_dir / "logs"
    venv_root.mkdir(parents=True, exist_ok=True)
    logs_dir.mkdir(parents=True, exist_ok=True)
    jobs = max(1, min(args.jobs, len(chosen)))
    stream = jobs == 1 and not args.no_stream
    say("interpreters: %s%s" % (", ".join(i.version_text for i in chosen) or "none",
                                "; missing: " + ", ".join(text(m) for m in absent)
                                if absent else ""))
    say("venvs in %s, logs in %s; %d at a time" % (venv_root, display_path(logs_dir), jobs))

    def setup(interp):
        try:
            venv, seconds, what = prepare_env(interp, venv_root, logs_dir,
                                              args.recreate, args.setup_timeout)
        except StepFailed as exc:
            say("[env] %s: failed: %s" % (interp.version_text, exc))
            raise
        say("[env] %s: %s in %.1f s" % (interp.version_text, what, seconds))
        return venv, seconds, what

    progress = Progress()
    setup_pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(args.setup_jobs, jobs))
    test_pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        # Oldest first into both pools: with one job this is the order of the
        # runs, with several it is the order in which they start.
        setups = [(interp, setup_pool.submit(setup, interp)) for interp in chosen]
        runs = [test_pool.submit(test_one, interp, future, args, logs_dir, build_dir, stream,
                                 jobs > 1, progress) for interp, future in setups]
        pending = set(runs)
        while pending:
            _, pending = concurrent.futures.wait(pending, timeout=PROGRESS_EVERY)
            line = progress.line()
            if pending and not stream and line:
                say("... %.0f s: %s" % (time.monotonic() - began, line))
        results = [run.result() for run in runs]
    except KeyboardInterrupt:
        say("\ninterrupted")
        kill_children()
        os._exit(130)  # the worker threads may still be between two commands
    setup_pool.shutdown(wait=True)
    test_pool.shutdown(wait=True)
    results.extend(Result(None, (minor, missing_hint(minor, args))) for minor in absent)
    results.sort(key=lambda r: r.missing[0] if r.missing else r.interp.version[:2])

    say("")
    say("=" * 72)
    for result in results:
        say(result.line())
    say("total time %.1f s" % (time.monotonic() - began))
    say(counts_text(*(sum(getattr(r, name) for r in results)
                      for name in ("passed", "failed", "skipped", "warnings"))))
    return 1 if any(r.failed for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
