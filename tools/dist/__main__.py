"""Build the release into dist/ and check that it installs without a compiler.

    python3 tools/dist                 # sdist, every platform's wheels, their checks, install checks
    python3 tools/dist -p 3.6,3.13     # only these interpreters' wheels and checks
    python3 tools/dist --platform aarch64   # only this platform's (x86_64, aarch64)
    python3 tools/dist --no-check      # build and repair only
    python3 tools/dist --jobs 2        # interpreters at once (default: the cores)

1. The release tools (requirements/dist-tools.txt) go into .venvs/dist-tools,
   a venv of the newest pyenv interpreter of python_versions.txt (else of the
   one that runs this command, which then must be 3.9 or later).
2. The sdist is built from the tree into dist/.  check-manifest compares
   what it carries with what git tracks (MANIFEST.in says why they are the
   same; outside a git checkout, such as an unpacked sdist, this part is
   skipped and says so); the sdist is unpacked, and its own test runner lists the
   interpreters (`tools/test_matrix.py --list`) and its probe build runs.
3. From that sdist, one wheel per interpreter and platform
   (tools/dist/platforms.py): for x86_64 every interpreter of
   python_versions.txt, for aarch64 those that the arm64 root of
   tools/sid_root.sh holds (made first when absent, brought up to date when
   older), built natively inside it under qemu-user-static.  Each is built
   with the interpreter's pinned pip, setuptools and wheel (from its
   requirements/test-py3X.txt) in .venvs/dist-build-py3X, 3.14 and 3.15 of
   x86_64 inside the sid root; an Arm one in a fresh
   .venvs/dist-build-py3X-aarch64 that sees the root's own pip and backend,
   at those pins (requirements/emulated-root.txt).  `auditwheel show` must find the library
   within the glibc floor of build_config.GLIBC_FLOOR for its machine (2.5
   on x86-64, manylinux1; 2.17 on aarch64, manylinux2014), auditwheel
   repairs it to exactly that tag, into dist/, and `auditwheel show` of the
   repaired wheel and the tags of its name must say the same; the library
   must be of the platform's machine.
4. `twine check --strict` on every artefact, check-wheel-contents on every
   wheel (pyproject.toml names the checks it leaves out, and why), and
   every wheel's stub (Vemro.pyi, Vemro-stubs/__init__.pyi) the sdist's
   module/Vemro.pyi byte for byte.
5. Each wheel is installed as a user installs it, `pip install` of the wheel
   with its dependencies from the package index (held to the interpreter's
   pins of requirements/test-py3X.txt as constraints), with no compiler
   reachable (PATH holds only the venv, CC and CXX are `false`), into
   .venvs/dist-check-py3X beside the type checker of
   requirements/dist-check.txt; tools/dist/smoke.py runs there.  The oldest
   and the newest interpreter then install the unpacked sdist editable
   (`pip install --no-build-isolation -e`), run the smoke check on it, and
   run the same command again, which must rebuild nothing; the newest one
   then rebuilds it after a source changes (x86_64 only: under emulation
   that would test the same source again, slowly).  An aarch64 wheel is
   installed and checked in the arm64 root, emulated, into a fresh venv
   that sees the libraries the root holds (requirements/emulated-root.txt,
   at the same pins): the wheel alone is installed, with no index, and the
   smoke check leaves out mypy, whose stub check says the same on every
   machine and is made with the x86-64 wheels.
6. After a full run (no -p, no --platform) that passed, the README's wheel
   table is written from the wheels in dist/ (tools/dist/wheel_table.py).

With -p, only the wheels of those interpreters (and the sdist) are replaced
in dist/; the others stay, and are named.  The venvs are kept and reused by
the next run as long as their pins are the same (the check venvs hold the
libraries Vemro imports and mypy, 360 to 470 MB each: with the build venvs
and the tools about 4.5 GB; `rm -rf .venvs/dist-*` frees them), except the
aarch64 ones, made afresh each time and small; the last line says how much
they hold.

One line per interpreter and step, with its time; logs in build/logs/dist-*
(dist-py3X-aarch64-* for the Arm ones), with the status and time of each
command.
The exit status is non-zero if anything failed.
"""

import argparse
import glob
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
# What pip needs to build a wheel without isolation, taken from the
# interpreter's test requirements (the newest releases that support it).
BUILD_PINS = ("pip", "setuptools", "wheel")
# The manylinux tags that name a glibc version by an older name.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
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
    began = time.monotonic()
    proc = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=STEP_TIMEOUT)
    log.write(proc.stdout)
    log.write("(status %d in %.1f s)\n" % (proc.returncode, time.monotonic() - began))
    log.flush()
    if check and proc.returncode != 0:
        raise Failed("%s exited with status %d (log: %s)"
                     % (what or os.path.basename(cmd[0]), proc.returncode,
                        os.path.relpath(log.name, ROOT)))
    return proc.returncode, proc.stdout


def child_env(extra=None):
    env = dict(os.environ)
    # The byte code an interpreter compiles is written, whatever the
    # caller's shell says: under emulation each import of the arm64 root's
    # libraries would otherwise compile them again (half a minute a check).
    for name in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYENV_VERSION",
                 "PYTHONDONTWRITEBYTECODE"):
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
    # What the venv is made of: the interpreter and the pins, not the
    # comments beside them.
    wanted = "\n".join([interp.python] + [
        line.split("#", 1)[0].strip() for line in pins_text.splitlines()
        if line.split("#", 1)[0].strip()]) + "\n"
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
        run(interp.command([venv_python(venv), "-m", "pip", "install", "-q", pip.group(0)]),
            log, env, what="installing " + pip.group(0))
    return wanted, stamp


def root_site_venv(interp, venv, log):
    """A fresh venv of an emulated root's interpreter that sees the root's
    system site, which holds pip, the build backend and the libraries the
    module imports (requirements/emulated-root.txt, installed when the root
    is made): nothing is installed into it, and nothing from before is left
    in it."""
    if os.path.isdir(venv):
        shutil.rmtree(venv)
    run(interp.command([interp.python, "-m", "venv", "--system-site-packages", "--without-pip",
                        venv]), log, child_env(), what="venv")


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
    [sdist] = glob.glob(os.path.join(DIST, "vemro-*.tar.gz"))
    return sdist


def check_sdist(tools, sdist, log):
    """What the sdist carries is what git tracks, and its own commands run:
    the runner lists the interpreters, the probe builds."""
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=ROOT,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True)
    # (An unpacked sdist may lie inside another checkout, ignored there.)
    if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(ROOT):
        # Tools on PATH: check-manifest runs git and the build frontend.
        env = child_env({"PATH": tools + os.pathsep + os.environ.get("PATH", "")})
        run([os.path.join(tools, "check-manifest"), "--no-build-isolation", ROOT], log, env,
            what="check-manifest")
    else:
        say("sdist check: check-manifest SKIPPED: %s is not a git checkout, so there is "
            "nothing to compare the sdist with" % ROOT)
    tree = unpack(sdist, os.path.join(WORK, "sdist-tree"))
    python = os.path.join(tools, "python")
    _, listed = run([python, os.path.join("tools", "test_matrix.py"), "--list"], log,
                    child_env(), cwd=tree, what="the unpacked sdist's test_matrix.py --list")
    newest = python_versions()[-1][0]
    if "%d.%d" % newest not in listed:
        raise Failed("the unpacked sdist's runner does not list %d.%d" % newest)
    probe = os.path.join(WORK, "sdist-probe")
    shutil.rmtree(probe, ignore_errors=True)
    run([python, os.path.join("tools", "build_probe.py"), "--out", probe,
         "--build-temp", os.path.join(WORK, "sdist-probe-temp")], log, child_env(),
        cwd=tree, what="the unpacked sdist's build_probe.py")
    if not glob.glob(os.path.join(probe, "_vemro_probe.*.so")):
        raise Failed("the unpacked sdist's probe build made no library")


def unpack(sdist, into):
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    with tarfile.open(sdist) as archive:
        archive.extractall(into)
    [tree] = glob.glob(os.path.join(into, "*"))
    return tree


def wheel_tags(wheel):
    """The platform tags of a wheel's name: ["manylinux1_x86_64", ...]."""
    return os.path.basename(wheel)[:-len(".whl")].split("-")[-1].split(".")


def wheel_machine(wheel):
    """The machine a raw wheel is for, from its platform tag: linux_x86_64."""
    match = re.match(r"^linux_(\w+)$", wheel_tags(wheel)[0])
    if not match:
        raise Failed("%s names no Linux machine" % os.path.basename(wheel))
    return match.group(1)


def glibc_floor(machine):
    floor = build_config.GLIBC_FLOOR.get(machine)
    if floor is None:
        raise Failed("build_config.GLIBC_FLOOR names no glibc floor for %s" % machine)
    return floor


def floor_policy(machine):
    """The auditwheel policy of the floor: manylinux_2_5_x86_64."""
    return "manylinux_%d_%d_%s" % (glibc_floor(machine) + (machine,))


def tag_glibc(tag, machine):
    """The glibc version that a platform tag for the machine names, or None."""
    match = re.match(r"^manylinux_(\d+)_(\d+)_%s$" % re.escape(machine), tag)
    if match:
        return int(match.group(1)), int(match.group(2))
    legacy = re.match(r"^(manylinux\w+?)_%s$" % re.escape(machine), tag)
    return LEGACY_TAGS.get(legacy.group(1)) if legacy else None


def auditwheel_policy(tools, wheel, log):
    _, shown = run([os.path.join(tools, "auditwheel"), "show", wheel], log, child_env(),
                   what="auditwheel show")
    match = re.search(r'platform\s+tag:\s*"([^"]+)"', shown)
    if not match:
        raise Failed("auditwheel show named no platform tag for %s (log: %s)"
                     % (os.path.basename(wheel), os.path.relpath(log.name, ROOT)))
    return match.group(1)


def check_tags(tools, wheel, machine, log):
    """The repaired wheel: auditwheel finds it at the floor, and every
    platform tag of its name names the floor."""
    floor = glibc_floor(machine)
    policy = auditwheel_policy(tools, wheel, log)
    tags = wheel_tags(wheel)
    wrong = [tag for tag in tags if tag_glibc(tag, machine) != floor]
    if policy != floor_policy(machine) or wrong:
        raise Failed("%s: auditwheel show says %s, its name %s; the floor is glibc %d.%d"
                     % ((os.path.basename(wheel), policy, ".".join(tags)) + floor))
    return policy


def build_wheel(interp, sdist, tools):
    """The raw wheel from the sdist, then repaired into dist/; returns its
    path and the policy that auditwheel shows for it."""
    with open(os.path.join(LOGS, "dist-%s-build.log" % interp.key), "w") as log:
        venv = os.path.join(VENVS, "dist-build-" + interp.key)
        env = child_env({build_config.STRICT_ENV: "1"})
        if interp.platform.emulated:
            # pip and the build backend are the root's, at the same pins.
            root_site_venv(interp, venv, log)
        else:
            lines = pins(os.path.join(ROOT, "requirements", "test-%s.txt" % interp.tag), BUILD_PINS)
            made = make_venv(interp, venv, "\n".join(lines), log, keep=True)
            if made:
                run(interp.command([venv_python(venv), "-m", "pip", "install", "-q",
                                    "--only-binary", ":all:"] + lines[1:]),
                    log, env, what="installing the build backend")
                finish_venv(made)
        raw = os.path.join(WORK, "raw-" + interp.key)
        shutil.rmtree(raw, ignore_errors=True)
        run(interp.command([venv_python(venv), "-m", "pip", "wheel", "--no-deps",
                            "--no-build-isolation", "-w", raw, sdist]), log, env,
            what="pip wheel")
        [wheel] = glob.glob(os.path.join(raw, "*.whl"))
        machine = wheel_machine(wheel)
        if machine != interp.platform.name:
            raise Failed("the wheel built for %s is for %s" % (interp.platform.name, machine))
        policy = auditwheel_policy(tools, wheel, log)
        needed = tag_glibc(policy, machine)
        if needed is None or needed > glibc_floor(machine):
            raise Failed("the library needs %s, above the floor %s (auditwheel show in %s)"
                         % (policy, floor_policy(machine), os.path.relpath(log.name, ROOT)))
        repaired = os.path.join(WORK, "repaired-" + interp.key)
        shutil.rmtree(repaired, ignore_errors=True)
        # auditwheel runs here for every platform: it reads the wheel's
        # machine from its name, but offers --plat values of this machine
        # only, so another platform's wheel is repaired with "auto" (the
        # lowest tag its library allows), which check_tags then holds to
        # the floor.  Tools on PATH: auditwheel runs patchelf.
        plat = "auto" if interp.platform.emulated else floor_policy(machine)
        run([os.path.join(tools, "auditwheel"), "repair", "--plat", plat,
             "-w", repaired, wheel], log,
            child_env({"PATH": tools + os.pathsep + os.environ.get("PATH", "")}),
            what="auditwheel repair")
        [fixed] = glob.glob(os.path.join(repaired, "*.whl"))
        policy = check_tags(tools, fixed, machine, log)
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


def check_venv(interp, venv, log):
    """The install check's venv, made once and kept while its pins stay the
    same: the pinned installer, the type checker and, for the editable
    install, the build backend; the libraries come with the wheel."""
    requirements = os.path.join(ROOT, "requirements", "test-%s.txt" % interp.tag)
    with open(requirements) as handle, open(CHECK_REQUIREMENTS) as check:
        made = make_venv(interp, venv, handle.read() + check.read(), log, keep=True)
    if made:
        backend = pins(requirements, BUILD_PINS)[1:]
        run(interp.command([venv_python(venv), "-m", "pip", "install", "-q", "--only-binary",
                            ":all:", "-c", requirements, "-r", CHECK_REQUIREMENTS] + backend),
            log, child_env(), what="installing the type checker")
        finish_venv(made)


def check_wheel(interp, wheel, version, editable, rebuild, sdist):
    """Installs the wheel with no compiler reachable, as a user does, and
    runs the smoke check; then, if asked, the editable install.  An
    emulated platform's wheel goes into a fresh venv that sees the root's
    libraries: only the wheel is installed, with no index (a dependency
    the root lacks, or holds at other pins, fails the install), and the
    smoke check leaves mypy out (smoke.py --no-stub-check)."""
    with open(os.path.join(LOGS, "dist-%s-check.log" % interp.key), "w") as log:
        venv = os.path.join(VENVS, "dist-check-" + interp.key)
        if interp.platform.emulated:
            root_site_venv(interp, venv, log)
            where = ["--no-index"]
            smoke = ["--no-stub-check"]
        else:
            check_venv(interp, venv, log)
            where = []
            smoke = []
        python = venv_python(venv)
        requirements = os.path.join(ROOT, "requirements", "test-%s.txt" % interp.tag)
        env = child_env()
        if not interp.platform.emulated:
            # What an earlier run installed, wheel or editable.
            run(interp.command([python, "-m", "pip", "uninstall", "-y", "vemro"]), log, env)
        # No compiler: the venv's own scripts are all that PATH holds.
        bare = ["/usr/bin/env", "PATH=" + os.path.join(venv, "bin"), "CC=false", "CXX=false"]
        run(interp.command(bare + [python, "-m", "pip", "install"] + where + [
                                   "-c", requirements,
                                   "--find-links", DIST, "--only-binary", "vemro",
                                   "vemro==" + version]),
            log, env, what="installing the wheel without a compiler")
        scratch = os.path.join(WORK, "smoke-" + interp.key)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        run(interp.command(bare + [python, SMOKE, "--wheel", wheel] + smoke), log, env,
            cwd=scratch, what="the smoke check")
        if editable:
            check_editable(interp, venv, sdist, rebuild, log, scratch)


def check_editable(interp, venv, sdist, rebuild, log, scratch):
    tree = unpack(sdist, os.path.join(WORK, "editable-" + interp.key))
    env = child_env()
    python = venv_python(venv)
    run(interp.command([python, "-m", "pip", "uninstall", "-y", "vemro"]), log, env)
    # The documented command: the install, the same again with nothing
    # changed (which builds nothing), and after a change (which rebuilds).
    install = [python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-e", tree]
    run(interp.command(install), log, env, what="pip install -e")
    library = os.path.join(tree, "build", "editable")
    run(interp.command([python, SMOKE, "--editable", library]), log, env, cwd=scratch,
        what="the smoke check of the editable install")
    [built] = glob.glob(os.path.join(library, "Vemro.*.so"))
    before = os.stat(built).st_mtime_ns
    run(interp.command(install), log, env, what="pip install -e again")
    if os.stat(built).st_mtime_ns != before:
        raise Failed("pip install -e again, with nothing changed, rebuilt %s"
                     % os.path.relpath(built, ROOT))
    if rebuild:
        os.utime(os.path.join(tree, "module", "main.cpp"))
        run(interp.command(install), log, env, what="the rebuild (pip install -e again)")
        if os.stat(built).st_mtime_ns == before:
            raise Failed("the rebuild left %s as it was" % os.path.relpath(built, ROOT))
        run(interp.command([python, SMOKE, "--editable", library]), log, env, cwd=scratch,
            what="the smoke check after the rebuild")


def write_wheel_table(entries):
    """The README's wheel table, from the wheels in dist/ (tools/dist/wheel_table.py)."""
    def reason(name):
        platform = platforms.BY_NAME[name]
        if platform.emulated:
            return "Debian's sid has no such CPython for %s" % platform.debian_arch
        return "not built"
    names = [platform.name for platform in platforms.PLATFORMS]
    wheels = sorted(os.path.basename(path) for path in glob.glob(os.path.join(DIST, "*.whl")))
    table = wheel_table.rows(wheels, names, [version for version, _ in entries], reason)
    changed = wheel_table.write(os.path.join(ROOT, "README.md"), table)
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


def clear_dist(interps):
    """Removes the sdist and the wheels of the interpreters (and platforms)
    about to be built; returns the names of the other wheels, which stay
    ("3.11", or "3.13 aarch64" for another platform's)."""
    tags = {("cp%d%d" % interp.version, interp.platform.name) for interp in interps}
    kept = []
    for old in sorted(glob.glob(os.path.join(DIST, "vemro-*"))):
        name = os.path.basename(old)
        parts = name[:-len(".whl")].split("-") if name.endswith(".whl") else []
        machine = next((platform for platform in platforms.PLATFORMS
                        if parts and parts[-1].endswith("_" + platform.name)), None)
        if len(parts) >= 5 and machine and (parts[-3], machine.name) not in tags:
            kept.append(re.sub(r"^cp3(\d+)$", r"3.\1", parts[-3])
                        + (" " + machine.name if machine.emulated else ""))
        else:
            os.remove(old)
    return kept


def check_artefacts(tools, log):
    """twine's check of what an index would show, on every artefact, and
    check-wheel-contents on every wheel."""
    artefacts = sorted(glob.glob(os.path.join(DIST, "vemro-*")))
    run([os.path.join(tools, "twine"), "check", "--strict"] + artefacts, log, child_env(),
        what="twine check --strict")
    wheels = [path for path in artefacts if path.endswith(".whl")]
    if wheels:
        # It reads its configuration from pyproject.toml in the folder it runs in.
        run([os.path.join(tools, "check-wheel-contents")] + wheels, log, child_env(),
            what="check-wheel-contents")
        check_stubs(wheels, [path for path in artefacts if path.endswith(".tar.gz")])
    return len(artefacts)


def check_stubs(wheels, sdists):
    """Every wheel carries the sdist's stub byte for byte, as Vemro.pyi and
    as Vemro-stubs/__init__.pyi: mypy reads it in the install checks of the
    x86-64 wheels only, and this is what makes that hold for the others."""
    [sdist] = sdists
    with tarfile.open(sdist) as archive:
        [member] = [m for m in archive.getmembers() if m.name.endswith("/module/Vemro.pyi")]
        stub = archive.extractfile(member).read()
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as archive:
            names = set(archive.namelist())
            for name in ("Vemro.pyi", "Vemro-stubs/__init__.pyi"):
                if name not in names or archive.read(name) != stub:
                    raise Failed("%s: %s is not the sdist's module/Vemro.pyi"
                                 % (os.path.basename(wheel), name))


def disk_use(paths):
    total = 0
    for top in paths:
        for folder, _, names in os.walk(top):
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    total += os.lstat(path).st_size
    return total


def builds_then_checks(jobs, interps, build, check):
    """Runs build(interp) for each interpreter, in their order, and
    check(interp, built) for each whose build returned something other than
    True, `jobs` at a time: a worker takes the next build while there is
    one, else a check that is ready, so that no core waits for the last
    build before the checks begin, nor while builds remain.  Returns the
    number of builds and checks that failed (returned nothing)."""
    ready = threading.Condition()
    builds = list(interps)
    checks = []
    state = {"running": 0, "failed": 0}

    def worker():
        while True:
            with ready:
                while not builds and not checks and state["running"]:
                    ready.wait()
                if builds:
                    task = (build, (builds.pop(0),))
                elif checks:
                    task = (check, checks.pop(0))
                else:
                    return
                state["running"] += 1
            result = None
            try:
                result = task[0](*task[1])
            finally:
                with ready:
                    state["running"] -= 1
                    if not result:
                        state["failed"] += 1
                    elif task[0] is build and result is not True:
                        checks.append((task[1][0], result))
                    ready.notify_all()

    workers = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return state["failed"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-p", "--python", action="append", default=[],
                        help="minor versions to build for (default: all of python_versions.txt); "
                        "the wheels of the others in dist/ stay")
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
    failures = 0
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
    # The emulated ones first, builds and checks: they take longest.
    interps.sort(key=lambda interp: not interp.platform.emulated)
    os.makedirs(LOGS, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(DIST, exist_ok=True)
    kept = clear_dist(interps)
    if kept:
        kept.sort(key=lambda text: [int(part) for part in re.findall(r"\d+", text)])
        say("dist: keeping the wheels of %s in dist/, from an earlier run" % ", ".join(kept))
    began = time.monotonic()
    missing = [interp for interp in interps if interp.python is None]
    for interp in missing:
        say("%s: MISSING: no CPython %s under pyenv" % (interp.text, interp.text))
    failures += len(missing)
    interps = [interp for interp in interps if interp.python is not None]
    if any(interp.source == "sid" for interp in interps):
        status = subprocess.call([SID_SCRIPT, "status"], stdout=subprocess.DEVNULL)
        if status != 0:
            subprocess.call([SID_SCRIPT, "make"], cwd=ROOT, stdin=subprocess.DEVNULL)

    with open(os.path.join(LOGS, "dist-tools.log"), "w") as log:
        tools = timed("release tools (.venvs/dist-tools)", lambda: tools_venv(log))
        sdist = tools and timed("sdist", lambda: build_sdist(tools, log))
    if not sdist:
        return 1
    with open(os.path.join(LOGS, "dist-sdist.log"), "w") as log:
        if not timed("sdist check (check-manifest; its runner's --list and probe build)",
                     lambda: check_sdist(tools, sdist, log)):
            failures += 1
    version = os.path.basename(sdist)[len("vemro-"):-len(".tar.gz")]

    # The editable installs on the host only: under emulation they would
    # test the same source again, slowly.
    native = [interp for interp in interps if not interp.platform.emulated]
    editable = {native[0], native[-1]} if native and not args.no_check else set()
    newest = native[-1] if native else None

    def build(interp):
        built = timed("%s: wheel" % interp.label, lambda: build_wheel(interp, sdist, tools))
        if not built:
            return None
        wheel, policy = built
        say("%s: %s (auditwheel show: %s)" % (interp.label, os.path.basename(wheel), policy))
        return True if args.no_check else wheel

    def check(interp, wheel):
        label = "%s: install check%s" % (
            interp.label, " and editable install" if interp in editable else "")
        return timed(label, lambda: check_wheel(interp, wheel, version, interp in editable,
                                                interp is newest, sdist))

    failures += builds_then_checks(args.jobs, interps, build, check)

    with open(os.path.join(LOGS, "dist-twine.log"), "w") as log:
        if not timed("twine check --strict, check-wheel-contents, the stubs",
                     lambda: check_artefacts(tools, log)):
            failures += 1

    if not failures and not wanted and not args.platform:
        # A full release that passed: the README's table from its wheels.
        if not timed("README.md wheel table", lambda: write_wheel_table(entries)):
            failures += 1

    venvs = sorted(glob.glob(os.path.join(VENVS, "dist-*")))
    files = len(glob.glob(os.path.join(DIST, "vemro-*")))
    say("dist: %d files in %s in %.0f s; %s" % (
        files, os.path.relpath(DIST, ROOT), time.monotonic() - began,
        "%d step(s) FAILED" % failures if failures else "every step passed"))
    say("dist: its venvs (.venvs/dist-*, kept for the next run) hold %.1f GB"
        % (disk_use(venvs) / 1e9))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
