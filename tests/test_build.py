"""Building the module as pip does: what goes into the wheel beside the
compiled module, and that the build leaves nothing in the source tree."""

import os
import shutil
import subprocess
import sys
import zipfile

from conftest import ROOT

# What a source distribution carries (MANIFEST.in), copied so that the
# build runs in a tree of its own.
SOURCE_ITEMS = ["setup.py", "pyproject.toml", "build_config.py", "python_versions.txt",
                "MANIFEST.in", "README.md", "module", "runtime"]


def files_below(top):
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, _, names in os.walk(top) for name in names)


def test_wheel_holds_the_companions_and_the_tree_stays_clean(tmp_path):
    tree = tmp_path / "src"
    tree.mkdir()
    for item in SOURCE_ITEMS:
        source = os.path.join(ROOT, item)
        if os.path.isdir(source):
            shutil.copytree(source, str(tree / item))
        else:
            shutil.copy(source, str(tree / item))
    before = files_below(str(tree))
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
         "-w", str(tmp_path / "wheel"), str(tree)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env,
        cwd=str(tmp_path), timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:]
    # No build/, no Vemro.egg-info, nothing else left behind.
    assert files_below(str(tree)) == before

    [wheel] = os.listdir(str(tmp_path / "wheel"))
    with zipfile.ZipFile(str(tmp_path / "wheel" / wheel)) as archive:
        names = set(archive.namelist())
        with open(os.path.join(ROOT, "module", "Vemro.py"), "rb") as source:
            assert archive.read("Vemro.py") == source.read()
    assert {"Vemro.pyi", "Vemro-stubs/__init__.pyi"} <= names
    assert [n for n in names if n.startswith("Vemro.") and n.endswith(".so")]
