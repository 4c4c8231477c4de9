"""The one description of what is compiled and how.

setup.py builds the installed module from it; tools/build_probe.py builds the
test-only probe module from it, so both always link the same runtime layer
with the same flags.
"""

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

# Warnings are errors on every interpreter; symbols are hidden so that the
# only export of each shared library is its PyInit_ function.
COMPILE_ARGS = [
    "-std=c++20",
    "-Wall",
    "-Wextra",
    "-Werror",
    "-fvisibility=hidden",
    "-fno-exceptions",
    "-fno-rtti",
]

LINK_ARGS = []
