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

PROBE_DIR = os.environ.get("VEMRO_PROBE_DIR")
if PROBE_DIR:
    sys.path.insert(0, os.path.abspath(PROBE_DIR))

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
