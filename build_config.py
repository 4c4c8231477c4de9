"""The one description of what is compiled and how.

setup.py builds the installed module from it; tools/build_probe.py builds the
test-only probe module from it, so both always link the same runtime layer
with the same flags.
"""

import ast
import os
import re
import sys

# The supported CPython minor versions (the file says what they are and what
# reads them).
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
    """The range as package metadata wants it: ">=3.6".  No upper bound: an
    interpreter newer than the newest listed gets the public-only build
    (public_only), which needs only the interpreter's public C API."""
    pythons = pythons or supported_pythons()
    return ">=%s" % pythons[0][0]


def version_tuple(version):
    return tuple(int(part) for part in version.split("."))


def newer_than_range(version_info=sys.version_info, pythons=None):
    """Whether the interpreter of `version_info` is newer than the newest
    version of python_versions.txt."""
    pythons = pythons or supported_pythons()
    return tuple(version_info[:2]) > version_tuple(pythons[-1][0])


def older_than_range(version_info=sys.version_info, pythons=None):
    pythons = pythons or supported_pythons()
    return tuple(version_info[:2]) < version_tuple(pythons[0][0])


def newer_interpreter_note(version_info=sys.version_info, pythons=None):
    """The one line a build on an interpreter newer than the range prints."""
    pythons = pythons or supported_pythons()
    return ("warning: CPython %d.%d is newer than %s, the newest that python_versions.txt lists: "
            "building the public-only module (%s=1), which reads none of the interpreter's "
            "private layouts" % (version_info[0], version_info[1], pythons[-1][0], PUBLIC_ONLY_ENV))


def older_interpreter_refusal(version_info=sys.version_info, pythons=None):
    pythons = pythons or supported_pythons()
    return ("Vemro needs CPython %s or newer (python_versions.txt); this is %d.%d"
            % (pythons[0][0], version_info[0], version_info[1]))


def range_defines(pythons=None):
    """The -D flags that give runtime/compat.h the supported range: the
    oldest version and the one past the newest, as PY_VERSION_HEX values."""
    pythons = pythons or supported_pythons()
    newest = version_hex(pythons[-1][0])
    return ["-DVEMRO_PY_OLDEST=0x%08X" % version_hex(pythons[0][0]),
            "-DVEMRO_PY_PAST_NEWEST=0x%08X" % (newest + (1 << 16))]


# The Python source that the module is the compiled form of.  Its statements'
# lines reach the C++ side through a header made from it at build time
# (write_source_lines), never by hand.
MODULE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "module", "Vemro.py")
SOURCE_LINES_HEADER = "source_lines.h"


def _upper_words(name):
    """LinearRegression -> LINEAR_REGRESSION, fit_transform -> FIT_TRANSFORM."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).upper()


def _string(node):
    """The text of a string literal, else None (up to 3.7 the parser makes
    ast.Str of it, from 3.8 ast.Constant)."""
    kind = type(node).__name__
    if kind not in ("Constant", "Str"):
        return None
    text = node.s if kind == "Str" else node.value
    return text if isinstance(text, str) else None


def _statement_name(node):
    """What a statement is called by: the name it binds (an import, a def,
    `x = ...`; `result["coef"] = ...` is RESULT_COEF), else the function or
    method that it calls (`model.fit(x, y)` is FIT), else RETURN."""
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        [alias] = node.names
        return _upper_words(alias.asname or alias.name)
    if isinstance(node, ast.FunctionDef):
        return _upper_words(node.name)
    if isinstance(node, ast.Assign) and len(node.targets) == 1:
        target = node.targets[0]
        if isinstance(target, ast.Name):
            return _upper_words(target.id)
        if isinstance(target, ast.Subscript) and isinstance(target.value, ast.Name):
            # (Up to 3.8 the key is wrapped in an ast.Index.)
            key = target.slice.value if type(target.slice).__name__ == "Index" else target.slice
            if _string(key) is not None:
                return _upper_words(target.value.id) + "_" + _upper_words(_string(key))
    if isinstance(node, ast.Expr) and isinstance(node.value, ast.Call):
        func = node.value.func
        return _upper_words(func.attr if isinstance(func, ast.Attribute) else func.id)
    if isinstance(node, ast.Return):
        return "RETURN"
    raise ValueError("line %d: no rule names this statement" % node.lineno)


def source_lines(text):
    """[("LINEAR_REGRESSION", 1), ..., ("MAIN", 9), ("RESULT", 17), ...,
    ("RETURN", 26)]: each statement of the module body and of its functions
    (docstrings aside), named by _statement_name, with its line.  Two
    statements of one name raise ValueError."""
    named = []
    for node in ast.parse(text).body:
        named.append((_statement_name(node), node.lineno))
        if isinstance(node, ast.FunctionDef):
            body = node.body
            if body and isinstance(body[0], ast.Expr) and _string(body[0].value) is not None:
                body = body[1:]
            named += [(_statement_name(statement), statement.lineno) for statement in body]
    seen = {}
    for name, line in named:
        if name in seen:
            raise ValueError("lines %d and %d are both %s: rename one of them" % (seen[name], line, name))
        seen[name] = line
    return named


def write_source_lines(folder, source=MODULE_SOURCE):
    """Writes SOURCE_LINES_HEADER into `folder`, one `LINE_name` per
    statement of `source`; returns `folder`, for the include path."""
    with open(source, encoding="utf-8") as handle:
        named = source_lines(handle.read())
    text = ["// The lines of module/Vemro.py's statements, made from it by",
            "// build_config.py at build time.  Not kept in the tree.",
            "#pragma once", ""]
    text += ["constexpr int LINE_%s = %d;" % row for row in named]
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, SOURCE_LINES_HEADER)
    content = "\n".join(text) + "\n"
    try:
        with open(path, encoding="utf-8") as handle:
            unchanged = handle.read() == content
    except OSError:
        unchanged = False
    if not unchanged:
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(content)
    return folder


RUNTIME_SOURCES = [
    "runtime/compat_dicts.cpp",
    "runtime/state.cpp",
    "runtime/stack.cpp",
    "runtime/strings.cpp",
    "runtime/imports.cpp",
    "runtime/version_check.cpp",
    "runtime/code.cpp",
    "runtime/traceback.cpp",
    "runtime/function.cpp",
    "runtime/call.cpp",
    "runtime/class_call.cpp",
    "runtime/lookup.cpp",
]

MODULE_SOURCES = [
    "module/init.cpp",
    "module/location.cpp",
    "module/constants.cpp",
    "module/main.cpp",
    "module/main_binding.cpp",
]

# Every header the sources include, for the builds' checks of what changed.
HEADERS = sorted(os.path.join(folder, name) for folder in ("runtime", "module")
                 for name in os.listdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), folder))
                 if name.endswith(".h"))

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

# The oldest glibc the compiled module runs on, per machine: on x86-64 glibc
# 2.5, the manylinux1 tag that every pip knows.  The library may need no
# newer symbol version (tests/test_build.py checks the one it builds), and
# tools/dist fails a wheel whose tag is above it.
# On aarch64 glibc begins at 2.17, so its floor is manylinux2014 (the
# oldest aarch64 tag), for the wheels built in the arm64 root.
GLIBC_FLOOR = {"x86_64": (2, 5), "aarch64": (2, 17)}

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


# The public-only build: VEMRO_PUBLIC_ONLY=1 compiles out every read of the
# interpreter's private layouts and every private function
# (runtime/compat.h, RT_PRIVATE_READS); each fast path then takes its public
# way.  An interpreter newer than the range always gets it.
PUBLIC_ONLY_ENV = "VEMRO_PUBLIC_ONLY"
PUBLIC_ONLY_ARGS = ["-DVEMRO_PUBLIC_ONLY=1"]


def public_only(environ=os.environ, version_info=sys.version_info):
    return environ.get(PUBLIC_ONLY_ENV) == "1" or newer_than_range(version_info)


def compile_args(environ=os.environ, version_info=sys.version_info):
    strict = STRICT_ARGS if environ.get(STRICT_ENV) == "1" else []
    release = [] if environ.get(DEBUG_INFO_ENV) == "1" else RELEASE_COMPILE_ARGS
    public = PUBLIC_ONLY_ARGS if public_only(environ, version_info) else []
    return COMPILE_ARGS + public + strict + release


def link_args(environ=os.environ):
    release = [] if environ.get(DEBUG_INFO_ENV) == "1" else RELEASE_LINK_ARGS
    return LINK_ARGS + release
