"""Building the module as pip does: what goes into the wheel beside the
compiled module, and that the build leaves nothing in the source tree."""

import email.parser
import os
import shutil
import subprocess
import sys
import zipfile

from conftest import ROOT

# What a source distribution carries (MANIFEST.in), copied so that the
# build runs in a tree of its own.
SOURCE_ITEMS = ["setup.py", "pyproject.toml", "build_config.py", "MANIFEST.in", "README.md",
                "LICENSE", "python_versions.txt", "module", "runtime"]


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


def supported_versions():
    with open(os.path.join(ROOT, "python_versions.txt")) as handle:
        return [line.split()[0] for line in handle if line.split() and not line.startswith("#")]


def test_installed_metadata_follows_the_tree():
    """What a package index shows, as the installed distribution records it:
    the version of the changelog's newest entry, the range and classifiers of
    python_versions.txt, the README, the licence."""
    import Vemro
    folder = os.path.dirname(os.path.abspath(Vemro.__file__))
    [info] = [name for name in os.listdir(folder)
              if name.lower().startswith("vemro-") and name.endswith(".dist-info")]
    with open(os.path.join(folder, info, "METADATA"), encoding="utf-8") as handle:
        metadata = email.parser.Parser().parse(handle)
    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as handle:
        [newest] = [line.split()[1] for line in handle if line.startswith("## ")][:1]
    versions = supported_versions()
    last = versions[-1].split(".")

    assert metadata["Name"] == "vemro"
    assert metadata["Version"] == newest
    assert set(metadata["Requires-Python"].split(",")) == {
        ">=" + versions[0], "<%s.%d" % (last[0], int(last[1]) + 1)}
    assert sorted(c.rsplit(" :: ", 1)[1] for c in metadata.get_all("Classifier")
                  if c.startswith("Programming Language :: Python :: 3.")) == sorted(versions)
    assert metadata["License"] == "MIT" and metadata["License-File"] == "LICENSE"
    assert metadata["Description-Content-Type"] == "text/markdown"
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
        assert metadata.get_payload().strip() == handle.read().strip()
