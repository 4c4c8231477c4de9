"""The one description of what is compiled and how.

setup.py builds the installed module from it; tools/build_probe.py builds the
test-only probe module from it, so both always link the same runtime layer
with the same flags.
"""

import os

# The supported CPython minor versions, oldest first, and where the tests
# take each from; the build, setup.py's metadata and every tool read it.
PYTHON_VERSIONS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "python_versions.txt")
PYTHON_SOURCES = ("pyenv", "sid")


def supported_pythons(path=PYTHON_VERSIONS_FILE):
    """[("3.6", "pyenv"), ..., ("3.15", "sid")]: each supported minor version
    and where the tests take it from, oldest first.  A line that is not
    "3.N source", a source other than PYTHON_SOURCES, or versions that are
    not consecutive minors of 3 raise ValueError naming the file and line."""
    found = []
    with open(path) as lines:
        for number, line in enumerate(lines, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            where = "%s:%d: " % (path, number)
            if len(fields) != 2 or fields[1] not in PYTHON_SOURCES:
                raise ValueError(where + "want '3.N pyenv' or '3.N sid', not %r" % line.strip())
            major, _, minor = fields[0].partition(".")
            if major != "3" or not minor.isdigit():
                raise ValueError(where + "want a version such as 3.12, not %r" % fields[0])
            if found and int(minor) != int(found[-1][0].split(".")[1]) + 1:
                raise ValueError(where + "%s does not follow %s" % (fields[0], found[-1][0]))
            found.append((fields[0], fields[1]))
    if not found:
        raise ValueError("%s: lists no version" % path)
    return found


def version_hex(version):
    """The PY_VERSION_HEX of a minor version's first release: 3.6 -> 0x03060000."""
    major, minor = (int(part) for part in version.split("."))
    return (major << 24) | (minor << 16)


def python_requires(pythons=None):
    """The range as package metadata wants it: ">=3.6,<3.16"."""
    pythons = pythons or supported_pythons()
    major, minor = pythons[-1][0].split(".")
    return ">=%s,<%s.%d" % (pythons[0][0], major, int(minor) + 1)


def range_defines(pythons=None):
    """The -D flags that give runtime/compat.h the supported range: the
    oldest version and the one past the newest, as PY_VERSION_HEX values."""
    pythons = pythons or supported_pythons()
    newest = version_hex(pythons[-1][0])
    return ["-DVEMRO_PY_OLDEST=0x%08X" % version_hex(pythons[0][0]),
            "-DVEMRO_PY_PAST_NEWEST=0x%08X" % (newest + (1 << 16))]


RUNTIME_SOURCES = [
    "runtime/compat_dicts.cpp",
    "runtime/state.cpp",
    "runtime/strings.cpp",
    "runtime/imports.cpp",
    "runtime/version_check.cpp",
    "runtime/code.cpp",
    "runtime/traceback.cpp",
    "runtime/function.cpp",
    "runtime/call.cpp",
    "runtime/lookup.cpp",
]

MODULE_SOURCES = [
    "module/init.cpp",
    "module/location.cpp",
    "module/constants.cpp",
    "module/main.cpp",
    "module/main_binding.cpp",
]

PROBE_SOURCES = [
    "tests/probe/probe.cpp",
    "tests/probe/layout.cpp",
]

INCLUDE_DIRS = ["."]

# Symbols are hidden so that the only export of each shared library is its
# PyInit_ function.
COMPILE_ARGS = [
    "-std=c++20",
    "-Wall",
    "-Wextra",
    "-fvisibility=hidden",
    "-fno-exceptions",
    "-fno-rtti",
] + range_defines()

# Only libraries whose symbols are used are recorded as needed (g++ would
# name libstdc++ and libm, of which the module uses nothing).
LINK_ARGS = ["-Wl,--as-needed"]

# The project's own builds (the test matrix, the probe, the reliability
# builds, the release wheels) set this to 1 and make every warning an error,
# on every interpreter and compiler they use.  A user's `pip install` leaves
# it unset: a warning that a newer compiler adds must not stop an install.
STRICT_ENV = "VEMRO_STRICT"
STRICT_ARGS = ["-Werror"]

# Builds carry no debug information unless this is set to 1 (the
# interpreter's own CFLAGS say -g, which would make the library seven times
# its size): `VEMRO_DEBUG_INFO=1 pip install .` keeps it, for gdb.
DEBUG_INFO_ENV = "VEMRO_DEBUG_INFO"
RELEASE_COMPILE_ARGS = ["-g0"]
RELEASE_LINK_ARGS = ["-s"]


def compile_args(environ=os.environ):
    strict = STRICT_ARGS if environ.get(STRICT_ENV) == "1" else []
    release = [] if environ.get(DEBUG_INFO_ENV) == "1" else RELEASE_COMPILE_ARGS
    return COMPILE_ARGS + strict + release


def link_args(environ=os.environ):
    release = [] if environ.get(DEBUG_INFO_ENV) == "1" else RELEASE_LINK_ARGS
    return LINK_ARGS + release
