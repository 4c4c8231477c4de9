"""Building the module as pip does: what goes into the wheel beside the
compiled module, and that the build leaves nothing in the source tree."""

import email.parser
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import ROOT, build_mode


def source_items():
    """What a source distribution carries, as MANIFEST.in's include and graft
    lines name it: copied, so that the build runs in a tree of its own."""
    items = []
    with open(os.path.join(ROOT, "MANIFEST.in")) as handle:
        for line in handle:
            words = line.split("#", 1)[0].split()
            if words and words[0] in ("include", "graft"):
                items += words[1:]
    return items


def files_below(top):
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, _, names in os.walk(top) for name in names)


def source_tree(tmp_path):
    """A copy of what the source distribution carries."""
    tree = tmp_path / "src"
    tree.mkdir()
    for item in source_items():
        source = os.path.join(ROOT, item)
        if os.path.isdir(source):
            shutil.copytree(source, str(tree / item),
                            ignore=shutil.ignore_patterns("__pycache__", "*.so"))
        else:
            shutil.copy(source, str(tree / item))
    return tree


def build_wheel(tmp_path, tree, *pip_options, env=None):
    """pip wheel of `tree` into tmp_path/wheel: the finished process."""
    env = dict(env or os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    return subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation"] +
        list(pip_options) + ["-w", str(tmp_path / "wheel"), str(tree)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env,
        cwd=str(tmp_path), timeout=600)


def test_wheel_holds_the_companions_and_the_tree_stays_clean(tmp_path):
    tree = source_tree(tmp_path)
    before = files_below(str(tree))
    proc = build_wheel(tmp_path, tree)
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


def test_an_interpreter_newer_than_the_range_builds_the_public_only_module(tmp_path, python):
    # The range of the copy ends one version before this interpreter: its
    # build says so in one line, the module reads nothing private, and it
    # runs main as the plain function does.
    tree = source_tree(tmp_path)
    lines = (tree / "python_versions.txt").read_text().splitlines(True)
    this = "%d.%d" % sys.version_info[:2]

    def version_of(line):
        fields = line.split("#", 1)[0].split()
        return tuple(int(part) for part in fields[0].split(".")) if fields else None

    kept = [line for line in lines if version_of(line) is None or version_of(line) < sys.version_info[:2]]
    if not [line for line in kept if version_of(line) is not None]:
        pytest.skip("no range ends before the oldest interpreter")
    (tree / "python_versions.txt").write_text("".join(kept))
    env = dict(os.environ)
    env.pop("VEMRO_PUBLIC_ONLY", None)
    proc = build_wheel(tmp_path, tree, "-v", env=env)
    assert proc.returncode == 0, proc.stdout[-3000:]
    notes = [line for line in proc.stdout.splitlines() if "newer than" in line]
    assert len(notes) == 1 and "public-only" in notes[0] and this in notes[0], notes
    assert "VEMRO_PUBLIC_ONLY=1" in proc.stdout  # (the compiler's command lines)
    [wheel] = os.listdir(str(tmp_path / "wheel"))
    with zipfile.ZipFile(str(tmp_path / "wheel" / wheel)) as archive:
        archive.extractall(str(tmp_path / "installed"))
        [info] = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        metadata = email.parser.Parser().parsestr(archive.read(info).decode("utf-8"))
    assert metadata["Requires-Python"] == ">=" + supported_versions()[0]
    child = python("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import Vemro, oracle
        assert Vemro.__file__.startswith(sys.argv[1]), Vemro.__file__
        args = (2, [[1.0], [2.0], [3.0], [5.0]], [[1.0], [4.0], [9.0], [26.0]])
        print(Vemro.main(*args) == oracle.main(*args))
    """, str(tmp_path / "installed"), env={"PYTHONPATH": os.path.join(ROOT, "tests")})
    assert child.stdout.split() == ["True"]


def supported_versions():
    with open(os.path.join(ROOT, "python_versions.txt")) as handle:
        return [line.split()[0] for line in handle if line.split() and not line.startswith("#")]


def test_installed_metadata_follows_the_tree():
    """What a package index shows, as the installed distribution records it:
    the version of the changelog's newest entry, the range and classifiers of
    python_versions.txt, the description written for the index, the licence
    (as an SPDX expression where the build's setuptools writes one), the
    authors, the typing classifier."""
    import Vemro
    folder = os.path.dirname(os.path.abspath(Vemro.__file__))
    [info] = [name for name in os.listdir(folder)
              if name.lower().startswith("vemro-") and name.endswith(".dist-info")]
    with open(os.path.join(folder, info, "METADATA"), encoding="utf-8") as handle:
        metadata = email.parser.Parser().parse(handle)
    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as handle:
        [newest] = [line.split()[1] for line in handle if line.startswith("## ")][:1]
    versions = supported_versions()

    assert metadata["Name"] == "vemro"
    assert metadata["Version"] == newest
    # No upper bound: a newer interpreter builds the public-only module.
    assert metadata["Requires-Python"] == ">=" + versions[0]
    assert sorted(c.rsplit(" :: ", 1)[1] for c in metadata.get_all("Classifier")
                  if c.startswith("Programming Language :: Python :: 3.")) == sorted(versions)
    import setuptools
    if int(setuptools.__version__.split(".")[0]) >= 77:
        assert metadata["License-Expression"] == "MIT" and metadata["License"] is None
    else:
        assert metadata["License"] == "MIT"
    assert metadata["License-File"] == "LICENSE"
    assert metadata["Author"] == metadata["Maintainer"] == "the Vemro developers"
    assert "Typing :: Typed" in metadata.get_all("Classifier")
    assert metadata["Description-Content-Type"] == "text/markdown"
    with open(os.path.join(ROOT, "docs", "package-index.md"), encoding="utf-8") as handle:
        description = handle.read()
    assert metadata.get_payload().strip() == description.strip()
    # On an index page a link into the source tree leads nowhere.
    assert [link for link in re.findall(r"\]\(([^)]*)\)", description)
            if not link.startswith("https://")] == []
    assert "pip install vemro" in description


def load_build_config():
    spec = importlib.util.spec_from_file_location("build_config", os.path.join(ROOT, "build_config.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Files of supported versions that the reader must refuse, and the line it
# names.
BAD_VERSION_FILES = [
    ("3.6 pyenv\n3.7\n", 2, "want '3.N pyenv' or '3.N sid'"),
    ("3.6 pyenv\n3.7 conda\n", 2, "want '3.N pyenv' or '3.N sid'"),
    ("# comment\n3.6 pyenv\n3.8 pyenv\n", 3, "3.8 does not follow 3.6"),
    ("3.7 pyenv\n3.6 pyenv\n", 2, "3.6 does not follow 3.7"),
    ("3.x pyenv\n", 1, "want a version such as"),
    ("4.0 sid\n", 1, "want a version such as"),
]


@pytest.mark.parametrize("text,line,message", BAD_VERSION_FILES)
def test_version_file_refused_with_its_line(tmp_path, text, line, message):
    path = tmp_path / "python_versions.txt"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        load_build_config().supported_pythons(str(path))
    assert "%s:%d: " % (path, line) in str(info.value) and message in str(info.value)


def test_version_file_read_with_comments_and_blank_lines(tmp_path):
    path = tmp_path / "python_versions.txt"
    path.write_text("# head\n\n3.9   pyenv  # note\n3.10 sid\n")
    config = load_build_config()
    pythons = config.supported_pythons(str(path))
    assert pythons == [("3.9", "pyenv"), ("3.10", "sid")]
    assert config.python_requires(pythons) == ">=3.9"
    assert config.range_defines(pythons) == ["-DVEMRO_PY_OLDEST=0x03090000",
                                             "-DVEMRO_PY_PAST_NEWEST=0x030B0000"]


def test_the_running_interpreter_is_in_the_range():
    # A test environment exists only for a supported interpreter, or for a
    # newer one, which has the public-only build; each supported one has
    # the pins of its environment.
    config = load_build_config()
    pythons = config.supported_pythons()
    versions = [version for version, _ in pythons]
    if config.newer_than_range(sys.version_info, pythons):
        assert build_mode() == "public-only"
    else:
        assert "%d.%d" % sys.version_info[:2] in versions
    for version in versions:
        assert os.path.isfile(os.path.join(ROOT, "requirements", "test-py%s.txt"
                                           % version.replace(".", ""))), version


def test_the_build_is_public_only_when_asked_or_on_a_newer_interpreter():
    config = load_build_config()
    versions = supported_versions()
    oldest, newest = (tuple(int(p) for p in v.split(".")) for v in (versions[0], versions[-1]))
    newer, older = (newest[0], newest[1] + 1), (oldest[0], oldest[1] - 1)
    cases = [({}, newest, False), ({"VEMRO_PUBLIC_ONLY": "0"}, newest, False),
             ({"VEMRO_PUBLIC_ONLY": "1"}, newest, True), ({"VEMRO_PUBLIC_ONLY": "1"}, oldest, True),
             ({}, newer, True), ({"VEMRO_PUBLIC_ONLY": "0"}, newer, True)]
    for environ, version, public in cases:
        assert config.public_only(environ, version) is public, (environ, version)
        assert ("-DVEMRO_PUBLIC_ONLY=1" in config.compile_args(environ, version)) is public
    assert not config.newer_than_range(newest) and config.newer_than_range(newer)
    assert config.older_than_range(older) and not config.older_than_range(oldest)
    refusal = config.older_interpreter_refusal(older)
    assert "%s or newer" % versions[0] in refusal and "this is %d.%d" % older in refusal
    note = config.newer_interpreter_note(newer)
    assert len(note.splitlines()) == 1 and "%d.%d is newer than %s" % (newer + (versions[-1],)) in note


def compile_against_this_python(tmp_path, flags):
    source = tmp_path / "range.cpp"
    source.write_text('#include "runtime/python.h"\n')
    command = [os.environ.get("CXX", "g++"), "-fsyntax-only", "-std=c++20", "-I", ROOT,
               "-I", sysconfig.get_paths()["include"], str(source)] + flags
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=300)


def minor_version(offset):
    return "%d.%d" % (sys.version_info[0], sys.version_info[1] + offset)


def test_compat_takes_its_range_from_the_build(tmp_path):
    config = load_build_config()
    cases = [
        (config.range_defines(), None),
        ([], "VEMRO_PY_OLDEST and VEMRO_PY_PAST_NEWEST are not defined"),
        # An interpreter newer than the range builds (the public-only way);
        # an older one is refused.
        (config.range_defines([(minor_version(-1), "pyenv")]), None),
        (config.range_defines([(minor_version(1), "pyenv")]), "older than the oldest version Vemro supports"),
        (config.range_defines([(minor_version(0), "pyenv")]), None),
    ]
    for flags, error in cases:
        proc = compile_against_this_python(tmp_path, flags)
        if error is None:
            assert proc.returncode == 0, (flags, proc.stdout[-2000:])
        else:
            assert proc.returncode != 0 and error in proc.stdout, (flags, proc.stdout[-2000:])


def mirror_sites():
    """Every site of the compat layer that names a ceiling: {"file:line": macro}."""
    sites = {}
    folder = os.path.join(ROOT, "runtime")
    for name in sorted(os.listdir(folder)):
        if not name.startswith("compat"):
            continue
        with open(os.path.join(folder, name)) as handle:
            for number, line in enumerate(handle, 1):
                code = line.split("//", 1)[0].strip()
                if code.startswith("#"):
                    continue
                if "RT_ALWAYS_CHECKED_UP_TO(" in code:
                    sites["runtime/%s:%d" % (name, number)] = "RT_ALWAYS_CHECKED_UP_TO"
                elif "RT_CHECKED_UP_TO(" in code:
                    sites["runtime/%s:%d" % (name, number)] = "RT_CHECKED_UP_TO"
    return sites


def unchecked_mirrors(output):
    return sorted(set(re.findall(r"unchecked mirror at (?:\S*/)?(runtime/compat\w*\.h:\d+): ", output)))


@pytest.mark.parametrize("public_only", [False, True], ids=["fast", "public-only"])
def test_a_range_past_the_ceilings_stops_at_every_mirror(tmp_path, public_only):
    # The range grows one version past the newest listed (or past this
    # interpreter, when it is newer): every mirror of a private layout or
    # function is reported with its file and line, the public-only build's
    # only the one it keeps (the bytecode).
    config = load_build_config()
    pythons = config.supported_pythons()
    newest = max(config.version_tuple(pythons[-1][0]), tuple(sys.version_info[:2]))
    grown = list(pythons)
    while config.version_tuple(grown[-1][0]) <= newest:
        major, minor = grown[-1][0].split(".")
        grown.append(("%s.%d" % (major, int(minor) + 1), "sid"))
    extra = ["-DVEMRO_PUBLIC_ONLY=1"] if public_only else []
    sites = mirror_sites()
    wanted = sorted(site for site, macro in sites.items()
                    if not public_only or macro == "RT_ALWAYS_CHECKED_UP_TO")
    assert len(sites) >= 10 and wanted
    proc = compile_against_this_python(tmp_path, config.range_defines(grown) + extra)
    assert proc.returncode != 0
    assert unchecked_mirrors(proc.stdout) == wanted, proc.stdout[-3000:]
    # Within the range, nothing is reported.
    proc = compile_against_this_python(tmp_path, config.range_defines(pythons) + extra)
    assert proc.returncode == 0 and not unchecked_mirrors(proc.stdout), proc.stdout[-3000:]


def version_needs(library):
    """The symbol versions the library needs, as readelf lists them:
    {"libc.so.6": ["GLIBC_2.2.5", ...], ...}."""
    proc = subprocess.run(["readelf", "-V", "-W", library], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
    assert proc.returncode == 0, proc.stdout
    needs = {}
    current = None
    for line in proc.stdout.split("Version needs section", 1)[-1].splitlines():
        match = re.search(r"File: (\S+)", line)
        if match:
            current = needs.setdefault(match.group(1), [])
        match = re.search(r"Name: (\S+)", line)
        if match and current is not None:
            current.append(match.group(1))
    return needs


def test_library_needs_no_glibc_above_the_floor():
    """The installed library needs symbols of libc alone, none of a version
    newer than the floor its wheels are tagged with (a newer compiler may
    call a function that glibc versioned anew, as memcpy in 2.14)."""
    import platform
    import Vemro
    floor = load_build_config().GLIBC_FLOOR[platform.machine()]
    needs = version_needs(Vemro.__file__)
    assert set(needs) == {"libc.so.6"}, needs
    versions = [tuple(int(part) for part in name[len("GLIBC_"):].split("."))
                for name in needs["libc.so.6"] if name.startswith("GLIBC_2")]
    assert versions and len(versions) == len(needs["libc.so.6"]), needs
    assert max(versions) <= floor, (needs, floor)


# What a build without isolation may find in place of setuptools and wheel
# (None: the import fails), and what the build backend then says.
FAKE_SETUPTOOLS = "type(sys)('setuptools'); sys.modules['setuptools'].__version__ = %r"
BACKEND_CASES = [
    ("sys.modules['setuptools'] = None", "building needs setuptools in"),
    (FAKE_SETUPTOOLS % "40.6.2", "building needs setuptools 40.8.0 or later, not 40.6.2"),
    (FAKE_SETUPTOOLS % "68.0.0" + "; sys.modules['wheel'] = None",
     "building with setuptools 68.0.0 needs the wheel package"),
]


@pytest.mark.parametrize("setup, message", BACKEND_CASES,
                         ids=["no-setuptools", "old-setuptools", "no-wheel"])
def test_build_backend_names_what_is_missing(setup, message):
    code = "import sys; %s; sys.path.insert(0, %r); import build_backend" % (
        setup.replace("type(sys)", "sys.modules['setuptools'] = type(sys)", 1), ROOT)
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 1 and proc.stdout == "", proc
    [line] = proc.stderr.splitlines()
    assert line.startswith("vemro: " + message), line
    assert line.endswith(": python -m pip install --upgrade setuptools wheel"), line


def test_build_backend_is_setuptools_where_it_is_complete():
    code = ("import sys; sys.path.insert(0, %r); import build_backend, setuptools.build_meta as m;"
            "print(build_backend.build_wheel is m.build_wheel,"
            " hasattr(build_backend, 'build_editable') == hasattr(m, 'build_editable'))" % ROOT)
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
    assert proc.stdout.split() == ["True", "True"], proc.stdout


# How build_config names the statements whose lines the module's header
# holds: (source, the names and lines it gives, or the error it raises).
STATEMENT_NAMES = [
    ("import a.b as c\nfrom d import EfGh\n\n\ndef f(x):\n    '''doc\n    more'''\n    x = 1\n"
     "    t['k_v'] = x\n    obj.go(x)\n    g()\n    return x\n",
     [("C", 1), ("EF_GH", 2), ("F", 5), ("X", 8), ("T_K_V", 9), ("GO", 10), ("G", 11), ("RETURN", 12)]),
    ("x = 1\ndef f():\n    x = 2\n", "lines 1 and 3 are both X"),
    ("def f():\n    for i in y:\n        pass\n", "line 2: no rule names this statement"),
]


@pytest.mark.parametrize("source, expected", STATEMENT_NAMES, ids=["named", "clash", "unnamed"])
def test_statements_are_named_after_what_they_bind_or_call(source, expected):
    config = load_build_config()
    if isinstance(expected, str):
        with pytest.raises(ValueError, match="^%s" % expected):
            config.source_lines(source)
    else:
        assert config.source_lines(source) == expected
