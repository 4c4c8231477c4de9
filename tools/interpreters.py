"""Where the tools find the supported interpreters and their test venvs.

Shared by the test runner (tools/test_matrix.py), the benchmarks
(tools/bench) and the reliability checks (tools/reliability), so that each
finds the same interpreters the same way.  Not a command itself.

The supported minor versions and where each comes from ("pyenv": the pyenv
versions folder, "sid": the Debian sid root that tools/sid_root.sh makes)
are those of python_versions.txt, read through build_config.py.
"""

import os
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import build_config  # noqa: E402

# [((3, 6), "pyenv"), ..., ((3, 15), "sid")], oldest first.
SUPPORTED = [(tuple(int(part) for part in version.split(".")), source)
             for version, source in build_config.supported_pythons()]
MINORS = [minor for minor, _ in SUPPORTED]
OLDEST, NEWEST = MINORS[0], MINORS[-1]
# The versions that pyenv does not build here: taken from the sid root.
SID_MINORS = tuple(minor for minor, source in SUPPORTED if source == "sid")
PYENV_MINORS = tuple(minor for minor, source in SUPPORTED if source == "pyenv")
SID_SCRIPT = ROOT / "tools" / "sid_root.sh"
SID_MARKER = ".vemro-ready"


def text(minor):
    """(3, 14) -> "3.14"."""
    return "%d.%d" % minor


def span(minors):
    """(3, 6)...(3, 13) -> "3.6-3.13" (or "3.14" alone)."""
    minors = list(minors)
    if not minors:
        return "none"
    return text(minors[0]) if len(minors) == 1 else "%s-%s" % (text(minors[0]), text(minors[-1]))


class Interpreter:
    def __init__(self, executable, version, wrapper=(), where="pyenv"):
        self.executable = executable
        self.version = version  # (major, minor, micro)
        # Prefix of every command run with this interpreter or its venv
        # (the sid root's `run`); empty for one on this machine.
        self.wrapper = list(wrapper)
        self.where = where
        # Extra options of its `pip install`s: an emulated one compiles no
        # module ahead (minutes under emulation; each is compiled when first
        # imported).
        self.pip_options = []

    def command(self, cmd):
        return self.wrapper + [str(part) for part in cmd]

    @property
    def minor_tag(self):
        return "py%d%d" % self.version[:2]

    @property
    def version_text(self):
        return "%d.%d.%d" % self.version


_VERSION_DIR_RE = re.compile(r"^(\d+)\.(\d+)\.(\d+)$")


def default_pyenv_root():
    for candidate in (os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv"),
                      "/root/.pyenv"):
        if candidate and os.path.isdir(os.path.join(candidate, "versions")):
            return candidate
    return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def find_interpreters(pyenv_root):
    """Newest CPython of each supported minor version under pyenv_root."""
    versions_dir = Path(pyenv_root) / "versions"
    best = {}
    try:
        entries = list(versions_dir.iterdir())
    except OSError:  # absent, or another user's
        return []
    for entry in entries:
        # Plain "3.X.Y" folders only: pypy, free-threaded "3.13.0t", release
        # candidates and virtualenvs made by pyenv have other names.
        match = _VERSION_DIR_RE.match(entry.name)
        if not match:
            continue
        version = tuple(int(part) for part in match.groups())
        if version[:2] not in MINORS:
            continue
        executable = entry / "bin" / "python3"
        if not executable.exists():
            executable = entry / "bin" / "python"
        if not executable.exists():
            continue
        key = version[:2]
        if key not in best or best[key].version < version:
            best[key] = Interpreter(str(executable), version)
    return [best[key] for key in sorted(best)]


def default_sid_root():
    return os.environ.get("VEMRO_SID_ROOT") or os.path.expanduser("~/.cache/vemro/sid-root")


def find_sid_interpreters(sid_root):
    """The interpreters of SID_MINORS in a ready sid root (see tools/sid_root.sh),
    with their versions as the root recorded them when it was made."""
    sid_root = Path(sid_root)
    try:
        marker = (sid_root / SID_MARKER).read_text()
    except OSError:
        return []
    found = []
    for minor in SID_MINORS:
        name = "python%d.%d" % minor
        match = re.search(r"^%s=(\d+)\.(\d+)\.(\d+)" % re.escape(name), marker, re.MULTILINE)
        if not match or not (sid_root / "usr" / "bin" / name).exists():
            continue
        version = tuple(int(part) for part in match.groups())
        if version[:2] != minor:
            continue
        wrapper = [str(SID_SCRIPT), "run", "--"]
        found.append(Interpreter("/usr/bin/" + name, version, wrapper,
                                 "sid root %s" % sid_root))
    return found


# Roots of another architecture (tools/sid_root.sh with VEMRO_SID_ARCH),
# run under qemu-user-static, by the Debian architecture's name.
EMULATED_ARCHES = ("arm64",)


def arch_root(arch):
    """Where tools/sid_root.sh keeps the root of `arch`."""
    import subprocess
    return subprocess.run(["/usr/bin/env", "VEMRO_SID_ARCH=" + arch, str(SID_SCRIPT), "path"],
                          stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout.strip()


def find_arch_interpreters(arch):
    """The interpreters that the root of another architecture holds (its
    marker's versions= line: those of python_versions.txt that Debian builds
    for it), oldest first; run through the script's `run` in that root."""
    root = Path(arch_root(arch))
    try:
        marker = (root / SID_MARKER).read_text()
    except OSError:
        return []
    listed = re.search(r"^versions=(.*)$", marker, re.MULTILINE)
    found = []
    for minor_text in (listed.group(1).split() if listed else []):
        minor = parse_minor(minor_text)
        name = "python%d.%d" % minor
        match = re.search(r"^%s=(\d+)\.(\d+)\.(\d+)" % re.escape(name), marker, re.MULTILINE)
        if minor not in MINORS or not match or not (root / "usr" / "bin" / name).exists():
            continue
        wrapper = ["/usr/bin/env", "VEMRO_SID_ARCH=" + arch, str(SID_SCRIPT), "run", "--"]
        interp = Interpreter("/usr/bin/" + name, tuple(int(part) for part in match.groups()),
                             wrapper, "%s root %s" % (arch, root))
        interp.pip_options = ["--no-compile"]
        found.append(interp)
    return sorted(found, key=lambda interp: interp.version)


def parse_minor(text):
    """'3.11', '3.11.7', '311', 'py311' -> (3, 11); ValueError otherwise."""
    text = text.strip()
    if text.startswith("py"):
        text = text[2:]
    match = re.match(r"^(\d)\.(\d+)(?:\.\d+)?$", text) or re.match(r"^(\d)(\d+)$", text)
    if not match:
        raise ValueError("not a Python version: %r" % text)
    return int(match.group(1)), int(match.group(2))


def child_env(venv=None, extra=None):
    """The environment of a command run for an interpreter or its venv: none
    of this process's Python settings, pip quiet and non-interactive."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VIRTUAL_ENV",
                 "PYENV_VERSION", "__PYVENV_LAUNCHER__"):
        env.pop(name, None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_INPUT"] = "1"
    env["PYTHONNOUSERSITE"] = "1"
    env["PYTHONUNBUFFERED"] = "1"
    if venv is not None:
        env["VIRTUAL_ENV"] = str(venv)
        env["PATH"] = str(Path(venv) / "bin") + os.pathsep + env.get("PATH", "")
    if extra:
        env.update(extra)
    return env


def venv_python(venv):
    return Path(venv) / "bin" / "python"


def display_path(path):
    try:
        return str(Path(path).resolve().relative_to(ROOT))
    except ValueError:
        return str(path)
