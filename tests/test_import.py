"""Importing Vemro: the globals its module body binds, the entry point called
again, and imports that fail (each in a fresh interpreter, since a failed
initialisation is retried by the next import)."""

import builtins
import collections
import inspect
import json
import re
import sys
import warnings

import matplotlib.pyplot
import numpy
import pytest
import sklearn.linear_model
import sklearn.preprocessing

import Vemro
from _support_foundation import SHARED_TYPE_MODULE, SHARED_TYPE_NAME, line_of, run_child

# What module creation and the import machinery put into any extension
# module's dictionary, besides what the module body binds.
MACHINERY_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


# --- After a successful import ------------------------------------------------------


def test_globals_are_the_imported_objects():
    expected = {
        "LinearRegression": sklearn.linear_model.LinearRegression,
        "PolynomialFeatures": sklearn.preprocessing.PolynomialFeatures,
        "np": numpy,
        "defaultdict": collections.defaultdict,
        "json": json,
        "plt": matplotlib.pyplot,
    }
    for name, obj in expected.items():
        assert getattr(Vemro, name) is obj, name
    # The fromlist ["*"] of line 6 makes the import return the submodule.
    assert Vemro.plt is not matplotlib


def test_module_dictionary_holds_exactly_the_bound_names():
    names = set(vars(Vemro))
    body = {"LinearRegression", "PolynomialFeatures", "np", "defaultdict", "json", "plt", "main",
            "__test__"}
    assert names - MACHINERY_NAMES == body | {"__builtins__"}
    assert type(Vemro.__test__) is dict and Vemro.__test__ == {}
    # The interpreter's builtins, as an imported source module has them.
    assert Vemro.__builtins__ is builtins.__dict__
    assert Vemro.__name__ == "Vemro"
    assert Vemro.__doc__ is None
    assert sys.modules["Vemro"] is Vemro


def test_bound_names_are_the_interned_strings():
    # The module stores under its interned names: each key is the one
    # object that sys.intern gives for a fresh copy of its text.
    for key in vars(Vemro):
        assert key is sys.intern("".join(list(key))), key


def test_import_under_warnings_as_errors_gives_no_version_warning(python):
    # Built for this interpreter, the version check must stay silent.
    found = run_child(python, """
        import warnings
        for name in ("sklearn.linear_model", "sklearn.preprocessing", "numpy",
                     "matplotlib.pyplot"):
            stand_in(name, LinearRegression=1, PolynomialFeatures=2)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import Vemro
        report([str(w.message) for w in caught])
    """)
    assert not [m for m in found if m.startswith("compiletime version")]


def test_file_and_spec_are_those_of_the_import_while_the_body_runs(python):
    # A finder asked for a dependency of line 1 looks at Vemro as code run by
    # the imports may: it sees __file__ and __spec__ as the import system
    # leaves them once the import is done, and importlib can find the module.
    found = run_child(python, """
        import importlib.machinery, importlib.util
        stand_in("sklearn").__path__ = []
        for name in ("sklearn.preprocessing", "numpy", "matplotlib.pyplot"):
            stand_in(name, PolynomialFeatures=2)
        seen = {}

        class StandInLoader:
            def create_module(self, spec):
                return None
            def exec_module(self, module):
                module.LinearRegression = 1

        class Watcher:
            def find_spec(self, name, path=None, target=None):
                if name != "sklearn.linear_model":
                    return None
                module = sys.modules["Vemro"]
                seen["file"] = getattr(module, "__file__", None)
                seen["spec"] = getattr(module, "__spec__", None)
                try:
                    seen["found"] = importlib.util.find_spec("Vemro")
                except ValueError as exc:
                    seen["found"] = exc
                return importlib.machinery.ModuleSpec(name, StandInLoader())

        sys.meta_path.insert(0, Watcher())
        import Vemro
        report({"file": [seen["file"], Vemro.__file__],
                "spec": [repr(seen["spec"]), repr(Vemro.__spec__)],
                "same_spec": seen["spec"] == Vemro.__spec__,
                "found": seen["found"] == Vemro.__spec__,
                "loader": type(seen["spec"].loader).__name__,
                "library": Vemro.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])})
    """)
    assert found["file"][0] == found["file"][1], found
    assert found["same_spec"] and found["found"], found["spec"]
    assert found["loader"] == "ExtensionFileLoader" and found["library"], found


def test_entry_point_called_again_returns_the_module_and_runs_nothing(python):
    found = run_child(python, """
        import ctypes
        for name in ("sklearn.linear_model", "sklearn.preprocessing", "numpy",
                     "matplotlib.pyplot"):
            stand_in(name, LinearRegression=1, PolynomialFeatures=2)
        import Vemro
        init = ctypes.PyDLL(Vemro.__file__).PyInit_Vemro
        init.restype = ctypes.c_void_p
        init.argtypes = []

        # Anything the body or the registration would redo shows: a global
        # rebound, one deleted, the module table entry gone, the imports
        # made to fail.
        globals_before = vars(Vemro)
        test_dict = Vemro.__test__
        marker = object()
        Vemro.np = marker
        del Vemro.json
        del sys.modules["Vemro"]
        sys.modules["collections"] = None

        before = sys.getrefcount(Vemro)
        address = init()
        after = sys.getrefcount(Vemro)
        ctypes.pythonapi.Py_DecRef(ctypes.py_object(Vemro))
        report({
            "same": address == id(Vemro),
            "raised_by": after - before,
            "restored": sys.getrefcount(Vemro) - before,
            "np_kept": Vemro.np is marker,
            "json_absent": "json" not in vars(Vemro),
            "dict_same": vars(Vemro) is globals_before,
            "test_same": Vemro.__test__ is test_dict,
            "registered": "Vemro" in sys.modules,
        })
    """)
    assert found == {"same": True, "raised_by": 1, "restored": 0, "np_kept": True,
                     "json_absent": True, "dict_same": True, "test_same": True,
                     "registered": False}


def test_existing_module_table_entry_is_not_replaced(python):
    # The entry point called directly (the import machinery would store
    # the module itself), with an entry "Vemro" already in the table: a
    # failed and then a successful initialisation both leave it as it was.
    found = run_child(python, """
        import ctypes, importlib.machinery
        for name in ("sklearn.linear_model", "sklearn.preprocessing", "matplotlib.pyplot"):
            stand_in(name, LinearRegression=1, PolynomialFeatures=2)
        occupant = types.ModuleType("Vemro")
        sys.modules["Vemro"] = occupant
        init = ctypes.PyDLL(importlib.machinery.PathFinder.find_spec("Vemro").origin).PyInit_Vemro
        init.restype = ctypes.py_object
        init.argtypes = []
        sys.modules["numpy"] = None
        try:
            init()
        except ImportError as exc:
            failed = [type(exc).__name__, entries(exc)[-1]]
        kept_after_failure = sys.modules["Vemro"] is occupant
        del sys.modules["numpy"]
        module = init()
        report({
            "failed": failed,
            "kept_after_failure": kept_after_failure,
            "kept": sys.modules["Vemro"] is occupant,
            "made": module is not occupant and module.np is sys.modules["numpy"],
        })
    """)
    assert found == {"failed": ["ModuleNotFoundError", ["Vemro.py", line_of("import numpy as np"),
                                                        "init Vemro"]],
                     "kept_after_failure": True, "kept": True, "made": True}


# --- Imported again, and reloaded ----------------------------------------------------------

# Vemro and its source (tests/oracle.py, as the module "oracle"), each
# imported, taken out of the module table and imported again, then
# reloaded: what the main of each module object reads.  Stand-ins replace
# the heavy dependencies.
IMPORTED_AGAIN = """
import importlib
sys.path.append("tests")
from _support_standins import install
install()
ARGS = (2, [1.0, 2.0, 3.0], [1.0, 4.0, 9.0])

def refusing(label):
    def defaultdict(factory):
        raise LookupError(label)
    return defaultdict

def reads(module):
    try:
        return module.main(*ARGS)
    except LookupError as exc:
        return str(exc)

def imported_again(name):
    first = importlib.import_module(name)
    expected = reads(first)
    first.defaultdict = refusing("first")
    del sys.modules[name]
    again = importlib.import_module(name)
    found = {"same_object": again is first, "patch_kept": reads(again) == "first"}
    again.defaultdict = refusing("again")
    found["again"] = reads(again)
    found["first"] = reads(first)
    again.vemro_added = True
    reloaded = importlib.reload(again)
    found["reloaded"] = {"same_object": reloaded is again,
                         "reads": "its own globals" if reads(again) == expected else reads(again),
                         "added_kept": getattr(again, "vemro_added", False),
                         "registered": sys.modules[name] is again}
    return found

report({name: imported_again(name) for name in ("oracle", "Vemro")})
"""


def test_imported_again_main_reads_the_globals_of_the_module_it_came_with(python):
    found = run_child(python, IMPORTED_AGAIN)
    # The source runs its body again into a new module, at a new import and
    # at a reload; each main reads the globals of the module it was made in.
    assert found["oracle"] == {"same_object": False, "patch_kept": False, "again": "again",
                               "first": "first",
                               "reloaded": {"same_object": True, "reads": "its own globals",
                                            "added_kept": True, "registered": True}}
    # Vemro is one module per process: importing it again gives that module
    # back, as it is, and a reload leaves it so.  Its main reads its globals.
    assert found["Vemro"] == {"same_object": True, "patch_kept": True, "again": "again",
                              "first": "again",
                              "reloaded": {"same_object": True, "reads": "again",
                                           "added_kept": True, "registered": True}}


SUBINTERPRETER_IMPORT = """
import sys
sys.path.append("tests")
from _support_standins import install
install()
try:
    import Vemro
except ImportError as exc:
    message = str(exc)
else:
    message = "imported"
with open(%r, "w") as out:
    out.write(message)
"""


def test_import_in_a_subinterpreter_is_refused(python, tmp_path):
    # The module's objects belong to the interpreter that imported it: a
    # subinterpreter that used them could leave them broken for it (seen
    # on 3.13: a crash in the json module after the subinterpreter ended).
    found = run_child(python, """
        try:
            from _testcapi import run_in_subinterp
        except ImportError:
            report(None)
            raise SystemExit
        sys.path.append("tests")
        from _support_standins import install
        install()
        import Vemro
        ARGS = (2, [1.0, 2.0, 3.0], [1.0, 4.0, 9.0])
        expected = Vemro.main(*ARGS)
        globals_before = dict(vars(Vemro))
        status = run_in_subinterp(sys.argv[1] % (sys.argv[2],))
        with open(sys.argv[2]) as seen:
            message = seen.read()
        report({"status": status, "message": message, "main": Vemro.main(*ARGS) == expected,
                "globals_kept": vars(Vemro) == globals_before})
    """, SUBINTERPRETER_IMPORT, str(tmp_path / "sub.txt"))
    if found is None:
        pytest.skip("this interpreter has no _testcapi.run_in_subinterp")
    assert found == {"status": 0, "main": True, "globals_kept": True,
                     "message": "Vemro can only be imported in the main interpreter: it keeps "
                                "its state for the whole process"}


# --- The version check ------------------------------------------------------------------

BUILT_FOR = "%d.%d" % sys.version_info[:2]
VERSION_WARNING = "compiletime version %s of module '%.100s' does not match runtime version %s"

# Version texts as Py_GetVersion gives them; a mismatch is any difference in
# the full major.minor, which prefixes share ("3.1" and "3.10") or not.
VERSION_TEXTS = [
    sys.version, BUILT_FOR, BUILT_FOR + ".0rc1", BUILT_FOR + "+ (heads/main)",
    "3.1.0 (default)", "3.1", "3.10.13 (main, Jan 1 2024)", "3.11.7", "3.12.1", "3.13.0",
    "3.6.15", "3.7.16", "3.8.18", "3.9.18", "3.60.0", "3.100.0", "3.16", "2.7.18", "4.6.0",
    "13.6.0",
]


def checked(probe, version, module_name="Vemro"):
    """(status, warnings issued, the line of the call) of one check."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        status = probe.check_version(module_name, version)
    return status, caught, line


@pytest.mark.parametrize("version", VERSION_TEXTS)
def test_version_check_warns_on_any_other_major_minor(probe, version):
    runtime = re.match(r"\d+\.\d+", version).group()
    status, caught, line = checked(probe, version)
    assert status == 0
    if runtime == BUILT_FOR:
        assert caught == []
        return
    [w] = caught
    assert w.category is RuntimeWarning
    assert str(w.message) == VERSION_WARNING % (BUILT_FOR, "Vemro", runtime)
    # Stack level 1: the warning points at the Python code that ran the check.
    assert (w.filename, w.lineno) == (__file__, line)


def test_version_warning_cuts_the_module_name_at_100_characters(probe):
    name = "M" * 150
    status, [w], _ = checked(probe, "2.7.18", name)
    assert str(w.message) == VERSION_WARNING % (BUILT_FOR, name, "2.7")
    assert "'" + "M" * 100 + "'" in str(w.message)


@pytest.mark.parametrize("version", ["2.7.18", "3.1.0" if BUILT_FOR != "3.1" else "3.10.0"])
def test_version_warning_as_error_fails_the_check(probe, version):
    runtime = re.match(r"\d+\.\d+", version).group()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert probe.check_version("Vemro", sys.version) == 0
        with pytest.raises(RuntimeWarning) as info:
            probe.check_version("Vemro", version)
    assert type(info.value) is RuntimeWarning
    assert str(info.value) == VERSION_WARNING % (BUILT_FOR, "Vemro", runtime)


# --- Failing imports ------------------------------------------------------------------

# The heavy modules; each case replaces those it does not need for real by
# stand-ins (a real import of the blocked module on retry needs its own
# dependencies real).
HEAVY = ("sklearn.linear_model", "sklearn.preprocessing", "numpy", "matplotlib.pyplot")
STAND_IN_ATTRIBUTES = {"sklearn.linear_model": "LinearRegression",
                       "sklearn.preprocessing": "PolynomialFeatures"}

# statement, module it imports, global it binds, attribute taken (None:
# the module itself), heavy modules that stay real besides the module itself
# (which the retry imports for real).
IMPORTS = [
    ("from sklearn.linear_model import LinearRegression", "sklearn.linear_model",
     "LinearRegression", "LinearRegression", ("sklearn.preprocessing", "numpy")),
    ("from sklearn.preprocessing import PolynomialFeatures", "sklearn.preprocessing",
     "PolynomialFeatures", "PolynomialFeatures", ("numpy",)),
    ("import numpy as np", "numpy", "np", None, ()),
    ("from collections import defaultdict", "collections", "defaultdict", "defaultdict", ()),
    ("import json", "json", "json", None, ()),
    ("import matplotlib.pyplot as plt", "matplotlib.pyplot", "plt", None, ("numpy",)),
]


def stand_ins_code(real):
    lines = []
    for name in HEAVY:
        if name not in real:
            attribute = STAND_IN_ATTRIBUTES.get(name)
            extra = "%s=type(%r, (), {})" % (attribute, attribute) if attribute else ""
            lines.append("stand_in(%r%s)" % (name, ", " + extra if extra else ""))
    return "\n".join(lines)


# Run after the failed import: what it raised, its entries, the module
# table, then the retry and what it bound.
OBSERVE_FAILURE = """
try:
    import Vemro
except BaseException as exc:
    failure = exc
else:
    raise SystemExit("the import of Vemro did not fail")
failed = {
    "type": type(failure).__name__,
    "message": str(failure),
    "name": getattr(failure, "name", None),
    "entries": entries(failure),
    "registered": "Vemro" in sys.modules,
}
"""

RETRY = """
# Formatting may import modules, so it waits until the block is lifted.
failed["formatted"] = "".join(
    traceback.format_exception(type(failure), failure, failure.__traceback__))
import Vemro
imported = sys.modules[MODULE]
expected = imported if ATTRIBUTE is None else getattr(imported, ATTRIBUTE)
failed["retry_bound"] = getattr(Vemro, GLOBAL) is expected
failed["retry_registered"] = sys.modules.get("Vemro") is Vemro
failed["retry_test"] = Vemro.__test__ == {}
report(failed)
"""


def check_failure_entries(found, line):
    """One entry "init Vemro" in "Vemro.py" at `line`, inside the frame of
    the child's import statement."""
    names = [entry[2] for entry in found["entries"]]
    assert names.count("init Vemro") == 1, found["entries"]
    position = names.index("init Vemro")
    assert found["entries"][position][:2] == ["Vemro.py", line]
    assert found["entries"][0][0] == "<string>" and position >= 1
    assert 'Vemro.py", line %d, in init Vemro\n' % line in found["formatted"]
    assert not [e for e in found["entries"] if e[0] == "Vemro.py" and e[2] != "init Vemro"]


@pytest.mark.parametrize("statement, module, global_name, attribute, real", IMPORTS,
                         ids=[row[1] for row in IMPORTS])
def test_blocked_dependency_fails_at_its_line(python, statement, module, global_name,
                                              attribute, real):
    code = stand_ins_code(real + (module,)) + """
MODULE, GLOBAL, ATTRIBUTE = %r, %r, %r
# The same statement as plain Python, in the same state, says how it fails.
saved = sys.modules.get(MODULE)
sys.modules[MODULE] = None
try:
    exec(%r, {})
except BaseException as exc:
    oracle = [type(exc).__name__, str(exc), getattr(exc, "name", None)]
""" % (module, global_name, attribute, statement) + OBSERVE_FAILURE + """
failed["oracle"] = oracle
if saved is None:
    del sys.modules[MODULE]
else:
    sys.modules[MODULE] = saved
""" + RETRY
    found = run_child(python, code)
    assert [found["type"], found["message"], found["name"]] == found["oracle"]
    assert found["type"] == "ModuleNotFoundError"
    check_failure_entries(found, line_of(statement))
    assert not found["registered"]
    assert found["retry_bound"] and found["retry_registered"] and found["retry_test"]


# Only the "from ... import" statements take a name from a module.
FROM_IMPORTS = [row for row in IMPORTS if row[3] is not None]


@pytest.mark.parametrize("statement, module, global_name, attribute, real", FROM_IMPORTS,
                         ids=[row[1] for row in FROM_IMPORTS])
def test_module_lacking_the_name_fails_at_its_line(python, statement, module, global_name,
                                                   attribute, real):
    # The module is a stand-in without the name, except collections: the
    # real package with the name taken away.  The retry puts the name back.
    if module == "collections":
        prepare = "import collections\nMISSING = collections.__dict__.pop('defaultdict')\n"
        restore = "collections.defaultdict = MISSING\n"
    else:
        prepare = "stand_in(%r)\n" % module
        restore = "setattr(sys.modules[%r], %r, type('Restored', (), {}))\n" % (module, attribute)
    code = (stand_ins_code(()) + "\n" + prepare
            + "MODULE, GLOBAL, ATTRIBUTE = %r, %r, %r\n" % (module, global_name, attribute)
            + OBSERVE_FAILURE + restore + RETRY)
    found = run_child(python, code)
    assert found["type"] == "ImportError"
    assert found["message"] == "cannot import name " + attribute
    check_failure_entries(found, line_of(statement))
    assert not found["registered"]
    assert found["retry_bound"] and found["retry_registered"] and found["retry_test"]


def test_failure_before_the_module_exists_adds_no_entry(python):
    # A shared function type that is not a type fails the readying of the
    # type, before the module is created: the error passes unchanged, with
    # no entry of Vemro, and nothing is registered.  Taking the impostor
    # away lets the next import succeed and publish the real type.
    found = run_child(python, stand_ins_code(()) + """
shared = stand_in(%r)
setattr(shared, %r, 42)
try:
    import Vemro
except BaseException as exc:
    failure = exc
found = {"type": type(failure).__name__,
         "entries": entries(failure),
         "registered": "Vemro" in sys.modules}
delattr(shared, %r)
import Vemro
found["published"] = getattr(shared, %r) is type(Vemro.main)
report(found)
""" % (SHARED_TYPE_MODULE, SHARED_TYPE_NAME, SHARED_TYPE_NAME, SHARED_TYPE_NAME))
    assert found["type"] == "TypeError"
    assert [e for e in found["entries"] if e[0] == "Vemro.py" or "Vemro" in e[2]] == []
    assert found["registered"] is False
    assert found["published"] is True


# --- The import helpers -----------------------------------------------------------------


class Attributes:
    """Answers every attribute with `answer`, or raises it when it is an
    exception."""

    def __init__(self, answer):
        self.answer = answer

    def __getattr__(self, name):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def test_import_name_turns_only_attribute_errors_into_import_errors(probe):
    assert probe.import_name(Attributes("found"), "anything") == "found"
    with pytest.raises(ImportError) as info:
        probe.import_name(Attributes(AttributeError("no")), "LinearRegression")
    assert type(info.value) is ImportError
    assert str(info.value) == "cannot import name LinearRegression"
    other = KeyError("passes through")
    with pytest.raises(KeyError) as info:
        probe.import_name(Attributes(other), "LinearRegression")
    assert info.value is other


@pytest.mark.parametrize("name, fromlist", [
    ("xml.dom", None), ("xml.dom", ["*"]), ("xml.dom", ["minidom"]), ("json", None),
])
def test_import_module_returns_what_the_interpreter_import_returns(probe, name, fromlist):
    # A null fromlist stands for an empty one: the top-level package.
    expected = __import__(name, {}, {}, fromlist or [], 0)
    assert probe.import_module(name, fromlist, -1) is expected
    assert probe.import_module(name, fromlist, 0) is expected


def test_import_module_tries_relative_first_inside_a_package(python, tmp_path):
    # The probe plays a module inside package "pkg" by its __name__: level
    # -1 then tries pkg.<name> first and falls back to the absolute import
    # only on an ImportError.
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "helper.py").write_text("WHERE = 'pkg.helper'\n")
    (pkg / "broken.py").write_text("1 / 0\n")
    (tmp_path / "helper.py").write_text("WHERE = 'helper'\n")
    (tmp_path / "top_only.py").write_text("WHERE = 'top_only'\n")
    (tmp_path / "broken.py").write_text("WHERE = 'broken'\n")
    found = run_child(python, """
        sys.path.insert(0, sys.argv[1])
        import _vemro_probe as probe
        def where(name, level=-1):
            try:
                return probe.import_module(name, ["*"], level).WHERE
            except Exception as exc:
                return type(exc).__name__
        probe.__name__, probe.__package__, probe.__spec__ = "pkg.probe", "pkg", None
        inside = [where("helper"), where("top_only"), where("broken"), where("helper", 0)]
        probe.__name__, probe.__package__ = "_vemro_probe", ""
        report({"inside": inside, "outside": where("helper")})
    """, str(tmp_path))
    assert found == {"inside": ["pkg.helper", "top_only", "ZeroDivisionError", "helper"],
                     "outside": "helper"}
