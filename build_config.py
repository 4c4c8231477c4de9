"""The one description of what is compiled and how.

setup.py builds the installed module from it; tools/build_probe.py builds the
test-only probe module from it, so both always link the same runtime layer
with the same flags.
"""

import os

RUNTIME_SOURCES = [
    "runtime/compat.cpp",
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
]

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


def supported_versions(root=os.path.dirname(os.path.abspath(__file__))):
    """The supported minor versions, oldest first, as (3, X) pairs, from the
    first column of python_versions.txt."""
    versions = []
    with open(os.path.join(root, "python_versions.txt")) as handle:
        for line in handle:
            fields = line.split("#", 1)[0].split()
            if fields:
                major, minor = fields[0].split(".")
                versions.append((int(major), int(minor)))
    return versions
