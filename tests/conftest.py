"""Shared fixtures of the test suite.

The suite runs inside a virtual environment where Vemro is installed; the
test-only extension `_vemro_probe` (built by tools/build_probe.py) lives in
the folder named by VEMRO_PROBE_DIR.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from _support_foundation import ROOT_DIR as ROOT
from _support_functype import KEPT_ATTRIBUTES, METH_VARARGS

PROBE_DIR = os.environ.get("VEMRO_PROBE_DIR")
if PROBE_DIR:
    sys.path.insert(0, os.path.abspath(PROBE_DIR))

# Shown instead of a run when this interpreter lacks what the suite tests.
HOW_TO_RUN = """the suite cannot run here: {problem}.

It tests the compiled module installed in the running interpreter, and needs
the test-only probe extension in the folder named by VEMRO_PROBE_DIR.  The
runner sets up both, in one virtual environment per interpreter with the
pinned packages, and runs pytest there:

    python3 tools/test_matrix.py -p 3.11                 # one interpreter
    python3 tools/test_matrix.py -p 3.11 -- -k traceback  # pytest arguments after --
    python3 tools/test_matrix.py                          # every interpreter found

In an environment of your own that has the packages of
requirements/test-py3X.txt:

    pip install --no-build-isolation .
    python tools/build_probe.py --out build/probe
    VEMRO_PROBE_DIR=build/probe python -m pytest tests

(tools/README-tests.md has the details.)"""


def missing_requirement():
    """What this interpreter lacks for the suite, or None."""
    import importlib.machinery
    import importlib.util
    spec = importlib.util.find_spec("Vemro")
    if spec is None:
        return "Vemro is not installed in %s" % sys.executable
    if not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        return "the Vemro that %s finds, %s, is not the compiled module" % (
            sys.executable, spec.origin)
    if not PROBE_DIR:
        return "VEMRO_PROBE_DIR does not name the folder of the probe extension"
    if importlib.util.find_spec("_vemro_probe") is None:
        return "the probe extension _vemro_probe is not in VEMRO_PROBE_DIR (%s)" % PROBE_DIR
    return None


def pytest_configure(config):
    problem = missing_requirement()
    if problem is not None:
        pytest.exit(HOW_TO_RUN.format(problem=problem), 4)
    config.addinivalue_line(
        "markers", "fast_build: tests what a private read of the interpreter gives, which the "
                   "public-only build (VEMRO_PUBLIC_ONLY=1) does not compile in")


def build_mode():
    """"fast", or "public-only" when the module and the probe were built
    without any private read of the interpreter (VEMRO_PUBLIC_ONLY=1, or an
    interpreter newer than python_versions.txt lists)."""
    import _vemro_probe
    return _vemro_probe.build_mode


def pytest_collection_modifyitems(config, items):
    if build_mode() == "fast":
        return
    skip = pytest.mark.skip(reason="tests a private read, not in the public-only build")
    for item in items:
        if item.get_closest_marker("fast_build") is not None:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def probe():
    """The probe module; the suite cannot run its runtime tests without it."""
    try:
        import _vemro_probe
    except ImportError as exc:
        pytest.fail("the probe extension is missing (set VEMRO_PROBE_DIR, "
                    "see tools/build_probe.py): %s" % exc)
    return _vemro_probe


def run_python(code, *args, env=None, check=True):
    """Run `code` in a fresh interpreter (this one) and return the finished
    process.  The probe folder is on its path, as it is on ours; output is
    captured as text."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (PROBE_DIR and os.path.abspath(PROBE_DIR),
                    child_env.get("PYTHONPATH")) if p)
    child_env.setdefault("MPLBACKEND", "Agg")
    if env:
        child_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, env=child_env, cwd=ROOT, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError("child failed with %d\n--- stdout\n%s\n--- stderr\n%s"
                             % (proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def python():
    """Run code in a fresh interpreter: python(code, env=..., check=...)."""
    return run_python


@pytest.fixture(scope="session")
def vemro():
    os.environ.setdefault("MPLBACKEND", "Agg")
    import Vemro
    return Vemro


@pytest.fixture
def main(vemro):
    """Vemro.main, with every attribute it keeps put back after the test."""
    func = vemro.main
    saved = {name: getattr(func, name) for name in KEPT_ATTRIBUTES}
    contents = {name: dict(value) for name, value in saved.items() if isinstance(value, dict)}
    yield func
    for name, value in saved.items():
        if getattr(func, name) is not value:
            setattr(func, name, value)
    for name, items in contents.items():
        saved[name].clear()
        saved[name].update(items)


@pytest.fixture
def probe_globals(probe):
    """A new dictionary as the globals of the functions the probe makes
    (and of its lookups); the previous one is put back afterwards."""
    previous = probe.make_function(METH_VARARGS).__globals__
    mine = {"__name__": "functype_globals"}
    probe.set_globals(mine)
    yield mine
    probe.set_globals(previous)


class BothSides:
    """Binds globals of Vemro and of its plain twin (tests/oracle.py) alike,
    through `monkeypatch`, which puts everything back after the test."""

    def __init__(self, monkeypatch):
        import Vemro
        import oracle
        self.modules = (Vemro, oracle)
        self.monkeypatch = monkeypatch
        # Every global main reads is put back, also one a test changes
        # through the module itself.
        self.names = tuple(name for name in oracle.main.__code__.co_names if name in vars(oracle))
        for module in self.modules:
            for name in self.names:
                monkeypatch.setattr(module, name, getattr(module, name))

    def __call__(self, **values):
        for module in self.modules:
            for name, value in values.items():
                self.monkeypatch.setattr(module, name, value, raising=False)

    def delete(self, *names):
        for module in self.modules:
            for name in names:
                self.monkeypatch.delattr(module, name)


@pytest.fixture
def bind_both(monkeypatch):
    """bind_both(name=value, ...) binds globals of Vemro and of the oracle
    alike, bind_both.delete(name, ...) removes them from both; `.names` are
    the globals that main reads."""
    return BothSides(monkeypatch)
