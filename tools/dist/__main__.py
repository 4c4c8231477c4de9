"""Build the release into dist/ and check that it installs without a compiler.

    python3 tools/dist                 # sdist, the wheels of every platform, twine check, install check
    python3 tools/dist -p 3.6,3.13     # only these interpreters' wheels and checks
    python3 tools/dist --platform aarch64   # only this platform's (x86_64, aarch64)
    python3 tools/dist --no-check      # build and repair only
    python3 tools/dist --jobs 2        # interpreters at once (default: the cores)

1. The release tools (requirements/dist-tools.txt) go into .venvs/dist-tools,
   a venv of the newest pyenv interpreter of python_versions.txt (else of the
   one that runs this command, which then must be 3.9 or later).
2. The sdist is built from the tree into dist/, and its file list is checked
   against what git tracks under the folders the build and the tests read.
3. From that sdist, one wheel per interpreter and platform
   (tools/dist/platforms.py): for x86_64 every interpreter of
   python_versions.txt, for aarch64 those that the arm64 root of
   tools/sid_root.sh holds (made first when absent), built natively inside
   it under qemu-user-static.  Each is built with the interpreter's pinned
   pip, setuptools and wheel (from its requirements/test-py3X.txt) in
   .venvs/dist-build-py3X (-aarch64 for the Arm ones), 3.14 and 3.15 of
   x86_64 inside the sid root; then repaired by auditwheel to the platform
   tag that `auditwheel show` reports for it, into dist/.  The tag must be
   one of the wheel's platform, no newer than the platform's glibc floor,
   and the library of that machine.
4. `twine check --strict` on every artefact.
5. Each wheel is installed into a fresh venv of its interpreter with no
   compiler reachable (PATH holds only the venv, CC and CXX are `false`),
   after that interpreter's pinned test requirements and the type checker of
   requirements/dist-check.txt, and tools/dist/smoke.py runs there (an
   aarch64 wheel in a venv of the arm64 root, emulated).  The oldest and the
   newest x86_64 interpreter then install the unpacked sdist editable
   (`pip install -e`), run the smoke check on it, and the newest one
   rebuilds it after a source changes.
6. After a full run (no -p, no --platform) that passed, the README's wheel
   table is written from the wheels in dist/ (tools/dist/wheel_table.py).

One line per interpreter and step, with its time; logs in build/logs/dist-*
(dist-py3X-aarch64-* for the Arm ones).
The exit status is non-zero if anything failed.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import threading
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

import build_config  # noqa: E402
import platforms  # noqa: E402  (tools/dist/platforms.py)
import wheel_table  # noqa: E402  (tools/dist/wheel_table.py)

DIST = os.path.join(ROOT, "dist")
WORK = os.path.join(ROOT, "build", "dist")
LOGS = os.path.join(ROOT, "build", "logs")
VENVS = os.path.join(ROOT, ".venvs")
TOOLS_REQUIREMENTS = os.path.join(ROOT, "requirements", "dist-tools.txt")
CHECK_REQUIREMENTS = os.path.join(ROOT, "requirements", "dist-check.txt")
SID_SCRIPT = os.path.join(ROOT, "tools", "sid_root.sh")
SMOKE = os.path.join(ROOT, "tools", "dist", "smoke.py")
# The folders of the tree whose files the build or the tests read: the
# sdist must carry every one of them that git tracks.
SDIST_FOLDERS = ["module", "runtime", "tests", "requirements", "examples"]
# What pip needs to build a wheel without isolation, taken from the
# interpreter's test requirements (the newest releases that support it).
BUILD_PINS = ("pip", "setuptools", "wheel")
STEP_TIMEOUT = 1800

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


class Failed(Exception):
    pass


# --------------------------------------------------------------------------
# interpreters


class Interpreter:
    """One interpreter of one platform (tools/dist/platforms.py): its source
    is "pyenv" or "sid" for the host's, "root" for an emulated platform's."""

    def __init__(self, version, source, platform=platforms.X86_64):
        self.version = version
        self.source = source
        self.platform = platform
        self.text = "%d.%d" % version
        # The requirements file's name; `key` names its venvs, logs and work
        # folders, `label` its lines.
        self.tag = "py%d%d" % version
        self.key = self.tag + platform.suffix
        self.label = self.text + (" " + platform.name if platform.emulated else "")
        # Emulated, compiling every installed module ahead costs minutes;
        # what runs is compiled when first imported.
        self.pip_options = ["--no-compile"] if platform.emulated else []
        if source == "root":
            self.python = "/usr/bin/python%d.%d" % version
            self.prefix = platforms.root_command(platform)
        elif source == "sid":
            self.python = "/usr/bin/python%d.%d" % version
            self.prefix = [SID_SCRIPT, "run", "--"]
        else:
            self.python = newest_pyenv(version)
            self.prefix = []

    def command(self, cmd):
        return self.prefix + list(cmd)


def python_versions():
    """((3, X), source) for each line of python_versions.txt."""
    return [(tuple(int(part) for part in version.split(".")), source)
            for version, source in build_config.supported_pythons()]


def newest_pyenv(version):
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for folder in glob.glob(os.path.join(root, "versions", "%d.%d.*" % version)):
        match = re.match(r"^\d+\.\d+\.(\d+)$", os.path.basename(folder))
        if match and os.path.exists(os.path.join(folder, "bin", "python3")):
            found.append((int(match.group(1)), os.path.join(folder, "bin", "python3")))
    return max(found)[1] if found else None


# --------------------------------------------------------------------------
# commands


def run(cmd, log, env=None, cwd=ROOT, check=True, what=None):
    """Runs cmd with its output appended to log; returns (status, output)."""
    log.write("\n$ %s\n" % " ".join(cmd))
    log.flush()
    proc = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=STEP_TIMEOUT)
    log.write(proc.stdout)
    log.flush()
    if check and proc.returncode != 0:
        raise Failed("%s exited with status %d (log: %s)"
                     % (what or os.path.basename(cmd[0]), proc.returncode,
                        os.path.relpath(log.name, ROOT)))
    return proc.returncode, proc.stdout


def child_env(extra=None):
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYENV_VERSION"):
        env.pop(name, None)
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", PYTHONNOUSERSITE="1")
    env.update(extra or {})
    return env


def venv_python(venv):
    return os.path.join(venv, "bin", "python")


def make_venv(interp, venv, pins_text, log, keep):
    """Makes venv for interp with its pip pinned first (the pip that comes
    with 3.6 picks releases that do not run there); with keep, a venv made
    before from the same pins is reused."""
    stamp = os.path.join(venv, "vemro-dist-env.txt")
    wanted = "%s\n%s" % (interp.python, pins_text)
    if keep and os.path.exists(stamp):
        with open(stamp) as handle:
            if handle.read() == wanted:
                log.write("%s unchanged; reused\n" % venv)
                return False
    if os.path.isdir(venv):
        run(interp.command(["rm", "-rf", venv]), log)
    env = child_env()
    run(interp.command([interp.python, "-m", "venv", venv]), log, env, what="venv")
    pip = re.search(r"^pip==\S+", pins_text, re.MULTILINE)
    if pip:
        run(interp.command([venv_python(venv), "-m", "pip", "install", "-q"] + interp.pip_options
                           + [pip.group(0)]),
            log, env, what="installing " + pip.group(0))
    return wanted, stamp


def finish_venv(made):
    if made:
        wanted, stamp = made
        with open(stamp, "w") as handle:
            handle.write(wanted)


def pins(requirements, names):
    with open(requirements) as handle:
        text = handle.read()
    lines = []
    for name in names:
        match = re.search(r"^%s==\S+" % re.escape(name), text, re.MULTILINE)
        if not match:
            raise Failed("%s pins no %s" % (os.path.relpath(requirements, ROOT), name))
        lines.append(match.group(0))
    return lines


# --------------------------------------------------------------------------
# steps


def tools_python():
    """The newest pyenv interpreter of python_versions.txt (its pip and venv
    are complete, which a distribution's python3 need not be), else the one
    running this command."""
    for version, source in reversed(python_versions()):
        if source == "pyenv" and newest_pyenv(version):
            return newest_pyenv(version)
    return sys.executable


def tools_venv(log):
    venv = os.path.join(VENVS, "dist-tools")
    with open(TOOLS_REQUIREMENTS) as handle:
        text = handle.read()

    class Host:
        python = tools_python()

        @staticmethod
        def command(cmd):
            return list(cmd)

    made = make_venv(Host, venv, text, log, keep=True)
    if made:
        run([venv_python(venv), "-m", "pip", "install", "-q", "--only-binary", ":all:",
             "-r", TOOLS_REQUIREMENTS], log, child_env(), what="installing the release tools")
        finish_venv(made)
    return os.path.join(venv, "bin")


def build_sdist(tools, log):
    run([os.path.join(tools, "python"), "-m", "build", "--sdist", "--no-isolation",
         "--outdir", DIST, ROOT], log, child_env(), what="python -m build --sdist")
    [sdist] = glob.glob(os.path.join(DIST, "*.tar.gz"))
    tracked = subprocess.run(["git", "ls-files", "--"] + SDIST_FOLDERS, cwd=ROOT,
                             stdout=subprocess.PIPE, universal_newlines=True)
    if tracked.returncode == 0:
        with tarfile.open(sdist) as archive:
            top = os.path.basename(sdist)[:-len(".tar.gz")]
            carried = {name[len(top) + 1:] for name in archive.getnames()}
        missing = sorted(set(tracked.stdout.split()) - carried)
        if missing:
            raise Failed("the sdist lacks %s (MANIFEST.in)" % ", ".join(missing))
    return sdist


def unpack(sdist, into):
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    with tarfile.open(sdist) as archive:
        archive.extractall(into)
    [tree] = glob.glob(os.path.join(into, "*"))
    return tree


def build_wheel(interp, sdist, tools):
    """The raw wheel from the sdist, then repaired into dist/; returns its path."""
    with open(os.path.join(LOGS, "dist-%s-build.log" % interp.key), "w") as log:
        venv = os.path.join(VENVS, "dist-build-" + interp.key)
        lines = pins(os.path.join(ROOT, "requirements", "test-%s.txt" % interp.tag), BUILD_PINS)
        made = make_venv(interp, venv, "\n".join(lines), log, keep=True)
        env = child_env({build_config.STRICT_ENV: "1"})
        if made:
            run(interp.command([venv_python(venv), "-m", "pip", "install", "-q",
                                "--only-binary", ":all:"] + interp.pip_options + lines[1:]), log, env,
                what="installing the build backend")
            finish_venv(made)
        raw = os.path.join(WORK, "raw-" + interp.key)
        shutil.rmtree(raw, ignore_errors=True)
        run(interp.command([venv_python(venv), "-m", "pip", "wheel", "--no-deps",
                            "--no-build-isolation", "-w", raw, sdist]), log, env,
            what="pip wheel")
        [wheel] = glob.glob(os.path.join(raw, "*.whl"))
        auditwheel = os.path.join(tools, "auditwheel")
        _, shown = run([auditwheel, "show", wheel], log, child_env(), what="auditwheel show")
        match = re.search(r'platform\s+tag:\s*"([^"]+)"', shown)
        if not match:
            raise Failed("auditwheel show named no platform tag (log: %s)"
                         % os.path.relpath(log.name, ROOT))
        policy = match.group(1)
        glibc = re.match(r"manylinux_(\d+)_(\d+)_%s$" % interp.platform.name, policy)
        newest = interp.platform.glibc_floor(interp.version)
        if not glibc:
            raise Failed("auditwheel allows no manylinux tag for %s, only %s (log: %s)"
                         % (interp.platform.name, policy, os.path.relpath(log.name, ROOT)))
        if (int(glibc.group(1)), int(glibc.group(2))) > newest:
            raise Failed("the wheel needs %s, newer than glibc %d.%d (log: %s)"
                         % ((policy,) + newest + (os.path.relpath(log.name, ROOT),)))
        repaired = os.path.join(WORK, "repaired-" + interp.key)
        shutil.rmtree(repaired, ignore_errors=True)
        # Tools on PATH: auditwheel runs patchelf.
        # auditwheel runs here for every platform: it reads the wheel's
        # machine from its name, but offers --plat values of this machine
        # only, so another platform's wheel is repaired with "auto" and the
        # tag it got is checked below.
        plat = "auto" if interp.platform.emulated else policy
        run([auditwheel, "repair", "--plat", plat, "-w", repaired, wheel], log,
            child_env({"PATH": tools + os.pathsep + os.environ.get("PATH", "")}),
            what="auditwheel repair")
        [fixed] = glob.glob(os.path.join(repaired, "*.whl"))
        tags = os.path.basename(fixed)[:-len(".whl")].split("-")[-1].split(".")
        if policy not in tags:
            raise Failed("the repaired %s lacks the tag %s" % (os.path.basename(fixed), policy))
        check_library(fixed, log, interp.platform)
        target = os.path.join(DIST, os.path.basename(fixed))
        shutil.move(fixed, target)
        return target, policy


def check_library(wheel, log, platform):
    """The library in the wheel is of the platform's machine, and carries
    nothing of the build machine: no run-time search path, no dependency on
    a libpython, no debug sections."""
    with zipfile.ZipFile(wheel) as archive:
        [name] = [n for n in archive.namelist() if n.startswith("Vemro.") and n.endswith(".so")]
        library = os.path.join(os.path.dirname(wheel), name)
        with open(library, "wb") as handle:
            handle.write(archive.read(name))
    _, dynamic = run(["readelf", "-d", library], log, what="readelf -d")
    _, sections = run(["readelf", "-S", "-W", library], log, what="readelf -S")
    _, header = run(["readelf", "-h", library], log, what="readelf -h")
    machine = re.search(r"^\s*Machine:\s*(.*?)\s*$", header, re.MULTILINE)
    if not machine or machine.group(1) != platform.elf_machine:
        raise Failed("%s is for %s, not %s" % (name, machine and machine.group(1), platform.elf_machine))
    found = [line.strip() for line in dynamic.splitlines()
             if "(RPATH)" in line or "(RUNPATH)" in line or
             ("(NEEDED)" in line and "libpython" in line)]
    found += ["section " + section for section in re.findall(r"\s(\.debug_\w+)", sections)]
    if found:
        raise Failed("%s carries %s" % (name, "; ".join(found)))


def check_wheel(interp, wheel, version, editable, rebuild, sdist):
    """Installs the wheel into a fresh venv with no compiler reachable and
    runs the smoke check; then, if asked, the editable install."""
    with open(os.path.join(LOGS, "dist-%s-check.log" % interp.key), "w") as log:
        venv = os.path.join(VENVS, "dist-check-" + interp.key)
        requirements = os.path.join(ROOT, "requirements", "test-%s.txt" % interp.tag)
        with open(requirements) as handle:
            made = make_venv(interp, venv, handle.read(), log, keep=False)
        env = child_env()
        if interp.platform.emulated:
            # Emulated, every package costs minutes: only what the wheel
            # needs (its Requires-Dist), at the versions the tests pin.
            wanted = ["-c", requirements] + wheel_requirements(wheel)
        else:
            wanted = ["-r", requirements]
        run(interp.command([venv_python(venv), "-m", "pip", "install", "-q", "--only-binary",
                            ":all:"] + interp.pip_options + wanted + ["-r", CHECK_REQUIREMENTS]),
            log, env, what="installing the pinned requirements")
        finish_venv(made)
        # No compiler: the venv's own scripts are all that PATH holds.
        bare = ["/usr/bin/env", "PATH=" + os.path.join(venv, "bin"), "CC=false", "CXX=false"]
        run(interp.command(bare + [venv_python(venv), "-m", "pip", "install", "--no-index",
                                   "--find-links", DIST, "--only-binary", "vemro",
                                   "vemro==" + version]),
            log, env, what="installing the wheel without a compiler")
        scratch = os.path.join(WORK, "smoke-" + interp.key)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        run(interp.command(bare + [venv_python(venv), SMOKE, "--wheel", wheel]), log, env,
            cwd=scratch, what="the smoke check")
        if editable:
            check_editable(interp, venv, sdist, rebuild, log, scratch)


def wheel_requirements(wheel):
    """The Requires-Dist lines of the wheel's metadata."""
    with zipfile.ZipFile(wheel) as archive:
        [name] = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        metadata = archive.read(name).decode("utf-8")
    return re.findall(r"^Requires-Dist:\s*(.+?)\s*$", metadata, re.MULTILINE)


def check_editable(interp, venv, sdist, rebuild, log, scratch):
    tree = unpack(sdist, os.path.join(WORK, "editable-" + interp.key))
    env = child_env()
    python = venv_python(venv)
    run(interp.command([python, "-m", "pip", "uninstall", "-y", "vemro"]), log, env)
    # The documented commands: the install, and the same again to rebuild.
    install = [python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-e", tree]
    run(interp.command(install), log, env, what="pip install -e")
    library = os.path.join(tree, "build", "editable")
    run(interp.command([python, SMOKE, "--editable", library]), log, env, cwd=scratch,
        what="the smoke check of the editable install")
    if rebuild:
        [built] = glob.glob(os.path.join(library, "Vemro.*.so"))
        before = os.stat(built).st_mtime_ns
        os.utime(os.path.join(tree, "module", "main.cpp"))
        run(interp.command(install), log, env, what="the rebuild (pip install -e again)")
        if os.stat(built).st_mtime_ns == before:
            raise Failed("the rebuild left %s as it was" % os.path.relpath(built, ROOT))
        run(interp.command([python, SMOKE, "--editable", library]), log, env, cwd=scratch,
            what="the smoke check after the rebuild")


def write_wheel_table(entries):
    """The README's wheel table, from the wheels in dist/ (tools/dist/wheel_table.py)."""
    def reason(platform):
        if platform.emulated:
            return "Debian's sid has no such CPython for %s" % platform.debian_arch
        return "not built"
    names = [platform.name for platform in platforms.PLATFORMS]
    table = wheel_table.rows(sorted(os.path.basename(path) for path in glob.glob(os.path.join(DIST, "*.whl"))),
                             names, [version for version, _ in entries],
                             lambda name: reason(platforms.BY_NAME[name]))
    readme = os.path.join(ROOT, "README.md")
    changed = wheel_table.write(readme, table)
    say("README.md wheel table: %s" % ("rewritten" if changed else "unchanged"))
    return True


def timed(label, work):
    began = time.monotonic()
    try:
        result = work()
    except (Failed, subprocess.TimeoutExpired, OSError, ValueError,
            wheel_table.TableError) as error:
        say("%s FAILED in %.0f s: %s" % (label, time.monotonic() - began, error))
        return None
    say("%s ok in %.0f s" % (label, time.monotonic() - began))
    return result or True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-p", "--python", action="append", default=[],
                        help="minor versions to build for (default: all of python_versions.txt)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="interpreters built or checked at once (default: the cores)")
    parser.add_argument("--platform", action="append", default=[],
                        help="platforms to build for: %s (default: all)"
                             % ", ".join(platform.name for platform in platforms.PLATFORMS))
    parser.add_argument("--no-check", action="store_true", help="build only")
    args = parser.parse_args()

    wanted = {part.strip() for option in args.python for part in option.split(",") if part.strip()}
    entries = python_versions()
    known = {"%d.%d" % version for version, _ in entries}
    if wanted - known:
        parser.error("not in python_versions.txt: %s" % ", ".join(sorted(wanted - known)))
    chosen = {part.strip() for option in args.platform for part in option.split(",") if part.strip()}
    if chosen - set(platforms.BY_NAME):
        parser.error("no such platform: %s" % ", ".join(sorted(chosen - set(platforms.BY_NAME))))
    chosen = [platform for platform in platforms.PLATFORMS if not chosen or platform.name in chosen]
    interps = []
    if platforms.X86_64 in chosen:
        interps += [Interpreter(version, source) for version, source in entries
                    if not wanted or "%d.%d" % version in wanted]
    os.makedirs(LOGS, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(DIST, exist_ok=True)
    for old in glob.glob(os.path.join(DIST, "vemro-*")):
        os.remove(old)
    began = time.monotonic()
    failures = 0
    missing = [interp for interp in interps if interp.python is None]
    for interp in missing:
        say("%s: MISSING: no CPython %s under pyenv" % (interp.text, interp.text))
    failures += len(missing)
    interps = [interp for interp in interps if interp.python is not None]
    if any(interp.source == "sid" for interp in interps):
        status = subprocess.call([SID_SCRIPT, "status"], stdout=subprocess.DEVNULL)
        if status != 0:
            subprocess.call([SID_SCRIPT, "make"], cwd=ROOT, stdin=subprocess.DEVNULL)
    for platform in chosen:
        if not platform.emulated:
            continue
        # Its root's versions that python_versions.txt lists (and -p asks for).
        try:
            found = platforms.root_versions(platform)
        except platforms.Missing as error:
            say("%s: MISSING: %s" % (platform.name, error))
            failures += 1
            continue
        interps += [Interpreter(version, "root", platform) for version, _ in entries
                    if version in found and (not wanted or "%d.%d" % version in wanted)]

    with open(os.path.join(LOGS, "dist-tools.log"), "w") as log:
        tools = timed("release tools (.venvs/dist-tools)", lambda: tools_venv(log))
        sdist = tools and timed("sdist", lambda: build_sdist(tools, log))
    if not sdist:
        return 1
    version = os.path.basename(sdist)[len("vemro-"):-len(".tar.gz")]

    wheels = {}
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        futures = {interp: pool.submit(timed, "%s: wheel" % interp.label,
                                       lambda interp=interp: build_wheel(interp, sdist, tools))
                   # The emulated builds first: they take longest.
                   for interp in sorted(interps, key=lambda interp: not interp.platform.emulated)}
        for interp, future in futures.items():
            if future.result():
                wheels[interp] = future.result()
    failures += len(interps) - len(wheels)
    for interp, (wheel, policy) in wheels.items():
        say("%s: %s (auditwheel: %s)" % (interp.label, os.path.basename(wheel), policy))

    artefacts = sorted(glob.glob(os.path.join(DIST, "vemro-*")))
    with open(os.path.join(LOGS, "dist-twine.log"), "w") as log:
        if not timed("twine check --strict (%d files)" % len(artefacts),
                     lambda: run([os.path.join(tools, "twine"), "check", "--strict"] + artefacts,
                                 log, child_env(), what="twine check --strict")):
            failures += 1

    if not args.no_check and wheels:
        # The emulated checks first: they take longest, and the others fill
        # the places beside them.
        checked = sorted(wheels, key=lambda interp: (not interp.platform.emulated, interp.version))
        # The editable installs on the host only: under emulation they
        # would test the same source again, slowly.
        native = [interp for interp in checked if not interp.platform.emulated]
        editable = {native[0], native[-1]} if native else set()
        newest = native[-1] if native else None
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            futures = [pool.submit(timed, "%s: install check%s" % (
                interp.label, " and editable install" if interp in editable else ""),
                lambda interp=interp: check_wheel(interp, wheels[interp][0], version,
                                                  interp in editable, interp is newest,
                                                  sdist))
                for interp in checked]
            failures += sum(1 for future in futures if not future.result())

    if not failures and not wanted and not args.platform:
        # A full release that passed: the README's table from its wheels.
        if not timed("README.md wheel table", lambda: write_wheel_table(entries)):
            failures += 1

    files = len(glob.glob(os.path.join(DIST, "vemro-*")))
    say("dist: %d files in %s in %.0f s; %s" % (
        files, os.path.relpath(DIST, ROOT), time.monotonic() - began,
        "%d step(s) FAILED" % failures if failures else "every step passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
