"""The platforms the release has wheels for, and where each one's
interpreters come from; read by tools/dist/__main__.py.

- x86_64: this machine.  The interpreters of python_versions.txt, from
  pyenv or the x86-64 sid root, as the file says.
- aarch64 (64-bit Arm): the arm64 sid root of tools/sid_root.sh
  (VEMRO_SID_ARCH=arm64), run under qemu-user-static.  It holds the versions
  of python_versions.txt that Debian builds for arm64 (the root's marker
  lists them), and the Python libraries of requirements/emulated-root.txt
  in each interpreter's system site; each wheel is built natively inside
  it, and installed and smoke-checked in a fresh venv there.  The others
  get no aarch64 wheel.

Each platform's glibc floor, the tag its wheels carry, is in
build_config.GLIBC_FLOOR under its name.  The library inside a wheel must be
of the platform's machine (its ELF header, as readelf names it).
"""

import os
import re
import subprocess

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SID_SCRIPT = os.path.join(TOOLS, "sid_root.sh")
MARKER = ".vemro-ready"


class Platform:
    def __init__(self, name, debian_arch, elf_machine, emulated):
        self.name = name                  # the machine in wheel tags
        self.debian_arch = debian_arch    # the Debian architecture
        self.elf_machine = elf_machine    # readelf -h's "Machine:"
        self.emulated = emulated          # its interpreters run in its root
        # Part of the venv, log and work folder names of its interpreters:
        # none for the host's, whose names stay as they were.
        self.suffix = "-" + name if emulated else ""



X86_64 = Platform("x86_64", "amd64", "Advanced Micro Devices X86-64", False)
AARCH64 = Platform("aarch64", "arm64", "AArch64", True)
PLATFORMS = [X86_64, AARCH64]
BY_NAME = {platform.name: platform for platform in PLATFORMS}


class Missing(Exception):
    """A platform's interpreters cannot be had; the message says why."""


def root_command(platform):
    """The prefix of a command run inside the platform's emulated root."""
    return ["/usr/bin/env", "VEMRO_SID_ARCH=" + platform.debian_arch, SID_SCRIPT, "run", "--"]


def root_path(platform):
    return subprocess.run(["/usr/bin/env", "VEMRO_SID_ARCH=" + platform.debian_arch, SID_SCRIPT,
                           "path"], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout.strip()


def root_versions(platform, make=True):
    """{(3, X): "3.X.Y"} of the platform's root; with `make`, the root is
    made first when absent (a few minutes under emulation, once), or brought
    up to date when an older recipe or other library pins made it
    (`make` of a current root only says so)."""
    env = dict(os.environ, VEMRO_SID_ARCH=platform.debian_arch)
    if make:
        subprocess.call([SID_SCRIPT, "make"], env=env, stdin=subprocess.DEVNULL)
    marker = os.path.join(root_path(platform), MARKER)
    try:
        with open(marker) as handle:
            text = handle.read()
    except OSError:
        raise Missing("no %s root (VEMRO_SID_ARCH=%s tools/sid_root.sh make)"
                      % (platform.name, platform.debian_arch))
    found = {}
    listed = re.search(r"^versions=(.*)$", text, re.MULTILINE)
    for minor in (listed.group(1).split() if listed else []):
        micro = re.search(r"^python%s=(\d+\.\d+\.\d+)$" % re.escape(minor), text, re.MULTILINE)
        if micro:
            found[tuple(int(part) for part in minor.split("."))] = micro.group(1)
    if not found:
        raise Missing("the %s root lists no interpreter (%s)" % (platform.name, marker))
    return found
