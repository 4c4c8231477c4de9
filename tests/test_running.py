"""`pytest tests` where the suite cannot run: one screen that says why and
how to run it, and no test collected or run."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT

# Code run before pytest starts in the child: hide the installed module, as
# an interpreter without it would.
HIDE_VEMRO = "import sys; sys.modules['Vemro'] = None\n"


def run_pytest(tmp_path, prelude="", probe_dir=None, path=None):
    env = {name: value for name, value in os.environ.items()
           if name not in ("VEMRO_PROBE_DIR", "PYTHONPATH")}
    if probe_dir is not None:
        env["VEMRO_PROBE_DIR"] = str(probe_dir)
    if path is not None:
        env["PYTHONPATH"] = str(path)
    code = prelude + "import pytest; sys.exit(pytest.main(['tests', '-p', 'no:cacheprovider']))"
    return subprocess.run([sys.executable, "-c", "import sys\n" + code], cwd=ROOT, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=120)


def plain_source_folder(tmp_path):
    (tmp_path / "Vemro.py").write_text("raise SystemExit('the plain source was imported')\n")
    return tmp_path


def probe_dir_of_this_run():
    return os.environ["VEMRO_PROBE_DIR"]


# (id, what the child lacks, the problem the screen must name)
CASES = [
    ("no-module", lambda tmp: dict(prelude=HIDE_VEMRO, probe_dir=probe_dir_of_this_run()),
     "Vemro is not installed in " + sys.executable),
    ("plain-source-first", lambda tmp: dict(path=plain_source_folder(tmp),
                                            probe_dir=probe_dir_of_this_run()),
     "is not the compiled module"),
    ("no-probe-folder", lambda tmp: dict(), "VEMRO_PROBE_DIR does not name"),
    ("probe-not-in-folder", lambda tmp: dict(probe_dir=tmp),
     "the probe extension _vemro_probe is not in VEMRO_PROBE_DIR"),
]


@pytest.mark.parametrize("setup, problem", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_suite_stops_at_once_with_how_to_run_it(tmp_path, setup, problem):
    proc = run_pytest(tmp_path, **setup(tmp_path))
    out = proc.stdout
    assert proc.returncode == 4, out
    lines = out.splitlines()
    assert lines[0].startswith("Exit: the suite cannot run here: "), out
    assert problem in lines[0], out
    assert "python3 tools/test_matrix.py -p 3.11" in out
    assert len(lines) <= 24, out
    # Stopped before collecting: no test reported, no error per test.
    for word in ("collected", "error", "passed", "failed", "Traceback"):
        assert word not in out, out
