"""Vemro.main against its plain-Python twin (tests/oracle.py) on the real
scikit-learn of this interpreter.

The oracle holds the same statements at the same line numbers as Vemro.py,
so for every input both must give the same JSON text, or the same exception
type and message raised from the same line, with the same frames below that
line (scikit-learn's own, or those of a stand-in defined here).
"""

import builtins
import collections
import dis
import functools
import gc
import json
import sys
import types

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import PolynomialFeatures

import Vemro
import oracle
from _support_calls import BUILTINS_REBINDINGS, builtins_with, rebind_builtins
from _support_foundation import LINE
from _support_outcomes import entries, innermost, outcome_with, traceback_objects

MODULES = (Vemro, oracle)


def _own_entry(module, entries):
    """The position of the one entry that `module`'s main left in the
    traceback, checking that there is exactly one."""
    if module is Vemro:
        mine = [i for i, e in enumerate(entries) if e[0] == "Vemro.py"]
        assert len(mine) == 1, entries
        assert entries[mine[0]][2] == "Vemro.main", entries
    else:
        filename = oracle.main.__code__.co_filename
        mine = [i for i, e in enumerate(entries) if e[0] == filename and e[2] == "main"]
        assert len(mine) == 1, entries
    return mine[0]


def where_main_failed(module, exc):
    """The line of `module`'s main in the traceback of `exc`, and the
    entries below it."""
    found = entries(exc)
    i = _own_entry(module, found)
    return found[i][1], found[i + 1:]


def main_outcome(module, *args, **kwargs):
    """What `module.main(*args, **kwargs)` did: ("returned", text) or
    ("raised", type, message, line of main, the frames below main)."""
    return outcome_with(lambda exc: where_main_failed(module, exc), module.main, *args, **kwargs)


def both(*args):
    """The outcomes of Vemro and of the oracle, checked to be equal."""
    mine, reference = main_outcome(Vemro, *args), main_outcome(oracle, *args)
    assert mine == reference
    return mine


def samples(n, dtype=np.float64, seed=0):
    rng = np.random.RandomState(seed + n)
    x = rng.uniform(-3, 3, size=(n, 1))
    y = 0.5 * x ** 3 - x ** 2 + 2 * x + 1 + rng.normal(0, 0.3, size=(n, 1))
    if np.issubdtype(np.dtype(dtype), np.integer):
        return np.round(x * 3).astype(dtype), np.round(y).astype(dtype)
    return x.astype(dtype), y.astype(dtype)


# --- results -------------------------------------------------------------------


def code_lines(code):
    """The source lines that the interpreter runs instructions of `code` at."""
    return {line for _, line in dis.findlinestarts(code) if line}


def test_named_lines_are_the_lines_the_interpreter_runs():
    # The line mapping of every other test, and of the module's failure
    # sites, rests on this: LINE (the header's table) names exactly the lines
    # of the oracle's statements, each after words of its own text.
    main_code = oracle.main.__code__
    assert main_code.co_firstlineno == Vemro.main.__code__.co_firstlineno == LINE.MAIN
    assert main_code.co_varnames == Vemro.main.__code__.co_varnames
    named = vars(LINE)
    with open(oracle.__file__, encoding="utf-8") as f:
        source = f.read()
    module_code = compile(source, oracle.__file__, "exec")
    assert sorted(named.values()) == sorted(code_lines(main_code) | code_lines(module_code))
    lines = source.lower().splitlines()
    for name, line in named.items():
        words = name.lower().split("_")
        assert all(word in lines[line - 1] for word in words), (name, line)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64], ids=["float64", "float32", "int"])
@pytest.mark.parametrize("n", [1, 4, 30])
@pytest.mark.parametrize("degree", range(6))
def test_same_json_as_oracle(degree, n, dtype):
    x, y = samples(n, dtype)
    result = both(degree, x, y)
    assert result[0] == "returned", result
    decoded = json.loads(result[1], object_pairs_hook=list)
    assert [key for key, _ in decoded] == ["coef", "intercept"]
    assert len(decoded[0][1]) == degree
    assert len(decoded[1][1]) == 1


@pytest.mark.parametrize("degree", [1, 3])
def test_same_json_for_lists_of_lists(degree):
    x, y = samples(12)
    result = both(degree, x.tolist(), y.tolist())
    assert result[0] == "returned", result
    # The list input fits what the array input fits.
    assert result == main_outcome(Vemro, degree, x, y)


def test_coefficients_run_from_highest_power_down():
    # A check independent of the oracle: an exact quadratic.
    x = np.arange(-4.0, 5.0).reshape(-1, 1)
    y = 3 * x ** 2 - 2 * x + 7
    decoded = json.loads(Vemro.main(2, x, y))
    assert list(decoded) == ["coef", "intercept"]
    assert decoded["coef"] == pytest.approx([3.0, -2.0])
    assert decoded["intercept"] == pytest.approx([7.0])
    assert json.loads(Vemro.main(0, x, y))["coef"] == []


# --- bad input -----------------------------------------------------------------

x5, y5 = samples(5)
with_nan = x5.copy()
with_nan[2, 0] = np.nan
y_nan = y5.copy()
y_nan[0, 0] = np.nan
with_inf = x5.copy()
with_inf[1, 0] = np.inf

BAD_INPUT = [
    # (id, degree, x, y, the line it fails at: the messages differ between
    # scikit-learn versions, the statement that rejects the input does not)
    ("1-d y", 2, x5, y5.ravel(), LINE.RESULT_COEF),
    ("1-d x", 2, x5.ravel(), y5, LINE.X),
    ("str degree", "2", x5, y5, LINE.X),
    ("negative degree", -1, x5, y5, LINE.X),
    ("float degree", 2.5, x5, y5, LINE.X),
    ("None degree", None, x5, y5, LINE.X),
    ("nan in x", 2, with_nan, y5, LINE.X),
    ("nan in y", 2, x5, y_nan, LINE.FIT),
    ("inf in x", 2, with_inf, y5, LINE.X),
    ("more x than y", 2, x5, y5[:4], LINE.FIT),
    ("more y than x", 2, x5[:3], y5, LINE.FIT),
    ("empty", 2, np.empty((0, 1)), np.empty((0, 1)), LINE.X),
    ("x None", 2, None, y5, LINE.X),
    ("y None", 2, x5, None, LINE.FIT),
    ("x str", 2, "abc", y5, LINE.X),
]


@pytest.mark.parametrize("degree, x, y, line", [c[1:] for c in BAD_INPUT],
                         ids=[c[0] for c in BAD_INPUT])
def test_bad_input_raises_like_oracle(degree, x, y, line):
    result = both(degree, x, y)
    assert result[0] == "raised" and result[3] == line, result


def test_one_dimensional_y_fails_subscripting_a_float():
    result = both(2, x5, y5.ravel())
    assert result[:4] == ("raised", TypeError, "'float' object is not subscriptable", LINE.RESULT_COEF)
    assert result[4] == []  # raised by main itself, not below it


# --- stand-ins for the module globals ---------------------------------------------


class OwnModel:
    """A least-squares model of our own, with a bound fit."""

    def fit(self, x, y):
        solution = np.linalg.lstsq(np.asarray(x, float), np.asarray(y, float), rcond=None)[0]
        self.coef_ = solution.T
        self.intercept_ = np.zeros(1)
        return self


class OwnPowers:
    """Powers 0..degree of a column, as PolynomialFeatures makes them."""

    def __init__(self, degree):
        self.degree = degree

    def fit_transform(self, x):
        x = np.asarray(x, float)
        return np.hstack([x ** k for k in range(self.degree + 1)])


class FlatCoefModel(OwnModel):
    def fit(self, x, y):
        OwnModel.fit(self, x, y)
        self.coef_ = self.coef_.ravel().tolist()  # a list has no tolist


class NoInterceptModel:
    def fit(self, x, y):
        self.coef_ = np.ones((1, 2))


class NoCoefModel:
    def fit(self, x, y):
        self.intercept_ = np.zeros(1)


class FailingModel:
    def fit(self, x, y):
        raise ValueError("no fit for %d rows" % len(x))


def model_without_intercept(fit_intercept=False, copy_X=True):
    return LinearRegression(fit_intercept=fit_intercept, copy_X=copy_X)


def powers_without_bias(degree, include_bias=False):
    return PolynomialFeatures(degree=degree, include_bias=include_bias)


def defaultdict_with_defaults(factory, unused=None):
    return collections.defaultdict(factory)


class Factory:
    def model(self):
        return LinearRegression()

    def powers(self, degree):
        return PolynomialFeatures(degree=degree)

    def table(self, factory):
        return collections.defaultdict(factory)


class Encoder:
    def __init__(self, **options):
        self.options = options

    def dumps(self, obj):
        return json.dumps(obj, **self.options)


def not_a_factory(factory):
    raise LookupError("refused %r" % (factory,))


STAND_INS = [
    # (id, {global: stand-in}, the line it must fail at or None for success)
    ("class model", {"LinearRegression": OwnModel}, None),
    ("class features", {"PolynomialFeatures": OwnPowers}, None),
    ("class whose coef_ has no tolist", {"LinearRegression": FlatCoefModel}, LINE.RESULT_COEF),
    ("class whose fit raises", {"LinearRegression": FailingModel}, LINE.FIT),
    ("class without intercept_", {"LinearRegression": NoInterceptModel}, LINE.INTERCEPT),
    ("class without coef_", {"LinearRegression": NoCoefModel}, LINE.COEF),
    # fit_intercept=False leaves intercept_ the float 0.0: its defaults were used
    ("function with defaults, model", {"LinearRegression": model_without_intercept}, LINE.RESULT_INTERCEPT),
    ("function with defaults, features", {"PolynomialFeatures": powers_without_bias}, None),
    ("function with defaults, table", {"defaultdict": defaultdict_with_defaults}, None),
    ("function that raises", {"defaultdict": not_a_factory}, LINE.RESULT),
    ("bound method, model", {"LinearRegression": Factory().model}, None),
    ("bound method, features", {"PolynomialFeatures": Factory().powers}, None),
    ("bound method, table", {"defaultdict": Factory().table}, None),
    ("bound method, dumps", {"json": Encoder(indent=2, sort_keys=True)}, None),
    ("built-in dict as table", {"defaultdict": dict}, LINE.RESULT),
    ("built-in object as model", {"LinearRegression": object}, LINE.FIT),
    ("built-in repr as dumps", {"json": types.SimpleNamespace(dumps=repr)}, None),
    ("built-in sorted as dumps", {"json": types.SimpleNamespace(dumps=sorted)}, None),
    ("partial as dumps", {"json": types.SimpleNamespace(
        dumps=functools.partial(json.dumps, separators=(",", ":")))}, None),
    ("lambda as features", {"PolynomialFeatures": lambda degree: OwnPowers(degree)}, None),
    ("json module without dumps", {"json": types.ModuleType("json")}, LINE.RETURN),
    ("non-callable table", {"defaultdict": None}, LINE.RESULT),
    ("non-callable features", {"PolynomialFeatures": "PolynomialFeatures"}, LINE.POLY),
    ("non-callable model", {"LinearRegression": 42}, LINE.MODEL),
    ("non-callable dumps", {"json": types.SimpleNamespace(dumps=3.5)}, LINE.RETURN),
    ("features without fit_transform", {"PolynomialFeatures": lambda degree: degree}, LINE.X),
]


@pytest.mark.parametrize("replacements, line", [c[1:] for c in STAND_INS],
                         ids=[c[0] for c in STAND_INS])
def test_stand_in_globals_act_as_in_oracle(bind_both, replacements, line):
    bind_both(**replacements)
    x, y = samples(8)
    result = both(3, x, y)
    if line is None:
        assert result[0] == "returned", result
    else:
        assert result[0] == "raised" and result[3] == line, result


@pytest.mark.parametrize("name, line", [("defaultdict", LINE.RESULT), ("PolynomialFeatures", LINE.POLY),
                                        ("LinearRegression", LINE.MODEL), ("json", LINE.RETURN)])
def test_deleted_global_is_a_name_error(bind_both, name, line):
    bind_both.delete(name)
    x, y = samples(4)
    result = both(1, x, y)
    assert result[:4] == ("raised", NameError, "name '%s' is not defined" % name, line)


# --- builtins rebound ----------------------------------------------------------------

# Callees made in a namespace of their own: a plain function called with
# one argument, and a class whose method main calls.
CALLEES = """
def dumps(table):
    return marker

class Powers:
    def __init__(self, degree):
        pass

    def fit_transform(self, x):
        raise LookupError(marker)
"""

REBINDINGS = dict(BUILTINS_REBINDINGS)


@pytest.mark.parametrize("how", list(REBINDINGS))
def test_callees_read_the_builtins_a_call_gives_them(bind_both, how):
    make = REBINDINGS[how]
    space = {"__builtins__": builtins_with(marker="as made")}
    exec(CALLEES, space)
    rebind_builtins(space, make, marker="rebound")
    x, y = samples(4)
    bind_both(json=types.SimpleNamespace(dumps=space["dumps"]))
    returned = both(1, x, y)
    bind_both(PolynomialFeatures=space["Powers"])
    raised = both(1, x, y)
    if sys.version_info >= (3, 10):
        assert returned == ("returned", "as made")
        assert raised[:4] == ("raised", LookupError, "as made", LINE.X)
    elif make is None:
        # A frame without builtins gets a table that holds only None.
        assert returned[:4] == ("raised", NameError, "name 'marker' is not defined", LINE.RETURN)
    else:
        assert returned == ("returned", "rebound")
        assert raised[:4] == ("raised", LookupError, "rebound", LINE.X)


@pytest.mark.parametrize("how", [how for how, make in BUILTINS_REBINDINGS if make is not None])
def test_missing_global_falls_back_to_the_builtins_of_mains_frame(monkeypatch, bind_both, how):
    # Rebound builtins that hold a json of their own, beside one in the
    # builtins module.  (With __builtins__ deleted the source fails at
    # the defaultdict(int) already: Vemro does not read `int`.)
    make = REBINDINGS[how]
    def encoder(text):
        return types.SimpleNamespace(dumps=lambda table: text)

    monkeypatch.setattr(builtins, "json", encoder("builtins module"), raising=False)
    bind_both.delete("json")
    for module in MODULES:
        space = vars(module)
        monkeypatch.setitem(space, "__builtins__", space["__builtins__"])
        rebind_builtins(space, make, json=encoder("rebound"))
    x, y = samples(4)
    seen = "rebound" if sys.version_info < (3, 10) else "builtins module"
    assert both(1, x, y) == ("returned", seen)


# --- the failing frame, as a debugger sees it -------------------------------------


def failing_entry(module, *args):
    """The traceback entry of `module`'s main for the failure of main(*args)."""
    with pytest.raises(Exception) as info:
        module.main(*args)
    return traceback_objects(info.value)[_own_entry(module, entries(info.value))]


def described_locals(frame, args):
    """The frame's locals in their order, each value told by what it is:
    one of the arguments itself, an array's contents, a dict's items, or
    the type's name (models and features differ by address only)."""
    described = []
    for name, value in frame.f_locals.items():
        if any(value is arg for arg in args):
            what = ("argument", [i for i, arg in enumerate(args) if value is arg][0])
        elif isinstance(value, np.ndarray):
            what = ("array", value.tolist())
        elif isinstance(value, dict):
            what = (type(value).__name__, sorted(value.items()))
        else:
            what = type(value).__name__
        described.append((name, what))
    return described


FAILING = [c for c in STAND_INS if c[2] is not None]


@pytest.mark.parametrize("replacements, line", [c[1:] for c in FAILING], ids=[c[0] for c in FAILING])
def test_failing_frame_shows_the_locals_bound_so_far(bind_both, replacements, line):
    bind_both(**replacements)
    args = (3,) + samples(8)
    mine, reference = failing_entry(Vemro, *args), failing_entry(oracle, *args)
    assert mine.tb_lineno == reference.tb_lineno == line
    assert described_locals(mine.tb_frame, args) == described_locals(reference.tb_frame, args)
    assert mine.tb_frame.f_globals is vars(Vemro)


def test_failing_frame_under_pdb_post_mortem(bind_both):
    # The same debugger session on both: what it prints after each command
    # (the location lines name different files and functions).
    import io
    import pdb
    bind_both(LinearRegression=FlatCoefModel)
    args = (2,) + samples(6)
    commands = ["p degree", "p sorted(locals())", "p x.shape", "p coef is model.coef_",
                "p len(intercept)", "p result", "p poly.degree", "!degree = 5", "p degree", "q"]
    sessions = []
    for module in MODULES:
        out = io.StringIO()
        debugger = pdb.Pdb(stdin=io.StringIO("\n".join(commands) + "\n"), stdout=out)
        debugger.use_rawinput = False
        debugger.reset()
        debugger.interaction(None, failing_entry(module, *args))
        answers = out.getvalue().split("(Pdb) ")[1:]
        sessions.append([a for a in answers])
    assert sessions[0] == sessions[1]
    assert sessions[0][:7] == [
        "2\n", "['coef', 'degree', 'intercept', 'model', 'poly', 'result', 'x', 'y']\n",
        "(6, 3)\n", "True\n", "1\n", "defaultdict(<class 'int'>, {})\n", "2\n"]


def test_failing_frame_locals_are_a_function_frames(bind_both):
    # The entry's frame keeps the locals in its own slots: f_locals is the
    # interpreter's mapping for a function frame (a dict remade from the
    # slots on each read up to 3.12, a view that writes through from 3.13),
    # and an assignment through it lasts exactly as long as it does for the
    # plain function's frame.
    bind_both(LinearRegression=FlatCoefModel)
    args = (2,) + samples(6)
    seen = []
    for module in MODULES:
        frame = failing_entry(module, *args).tb_frame
        view = frame.f_locals
        view["degree"] = 7
        seen.append((type(view), view["degree"], frame.f_locals["degree"], list(frame.f_locals)))
    assert seen[0] == seen[1]


def test_failing_frame_releases_its_locals_with_the_traceback(bind_both):
    import weakref
    bind_both(LinearRegression=FlatCoefModel)
    args = (2,) + samples(6)
    for module in MODULES:
        tb = failing_entry(module, *args)
        model = weakref.ref(tb.tb_frame.f_locals["model"])
        del tb
        gc.collect()
        assert model() is None, module


def test_binding_error_entry_shows_no_locals():
    # Not the module's globals either, which a frame without a function's
    # code would show.
    with pytest.raises(TypeError) as info:
        Vemro.main(1, 2)
    tb = innermost(info.value)
    assert (tb.tb_lineno, dict(tb.tb_frame.f_locals)) == (LINE.MAIN, {})
    assert tb.tb_frame.f_globals is vars(Vemro)


def test_table_is_a_defaultdict_of_builtin_int_even_with_a_global_int(monkeypatch):
    tables, factories = [], []

    def recording_defaultdict(factory):
        factories.append(factory)
        return collections.defaultdict(factory)

    monkeypatch.setattr(Vemro, "int", float, raising=False)
    monkeypatch.setattr(Vemro, "json", types.SimpleNamespace(
        dumps=lambda table: tables.append(table) or "done"))
    x, y = samples(5)
    assert Vemro.main(1, x, y) == "done"
    table, = tables
    assert type(table) is collections.defaultdict
    assert table.default_factory is builtins.int
    assert list(table) == ["coef", "intercept"]

    monkeypatch.setattr(Vemro, "defaultdict", recording_defaultdict)
    Vemro.main(1, x, y)
    assert factories == [builtins.int] and factories[0] is builtins.int


# --- references ----------------------------------------------------------------

# Each maker gives fresh degree, x and y objects, none of them cached or
# immortal, so that their counts belong to this test alone.
REFCOUNT_CASES = [
    ("success", lambda x, y: (np.int64(2), x, y), {}),
    ("lists", lambda x, y: (np.int64(2), x.tolist(), y.tolist()), {}),
    ("1-d y, fails at RESULT_COEF", lambda x, y: (np.int64(2), x, y.ravel()), {}),
    ("1-d x, fails at X", lambda x, y: (np.int64(2), x.ravel(), y), {}),
    ("lengths, fails at FIT", lambda x, y: (np.int64(2), x, y[:-1]), {}),
    ("str degree, fails at X", lambda x, y: ("".join(["tw", "o"]), x, y), {}),
    ("no table, fails at RESULT", lambda x, y: (np.int64(2), x, y), {"defaultdict": None}),
    ("no dumps, fails at RETURN", lambda x, y: (np.int64(2), x, y),
     {"json": types.SimpleNamespace(dumps=None)}),
]


@pytest.mark.parametrize("make, replacements", [c[1:] for c in REFCOUNT_CASES],
                         ids=[c[0] for c in REFCOUNT_CASES])
@pytest.mark.parametrize("module", MODULES, ids=["Vemro", "oracle"])
def test_caller_references_unchanged(bind_both, module, make, replacements):
    # The oracle shows the measurement itself is sound: a Python function
    # leaves the counts as they were, so Vemro must too.
    bind_both(**replacements)
    degree, x, y = make(*samples(7))
    x_before, y_before = np.array(x, dtype=object), np.array(y, dtype=object)
    gc.collect()
    counts = sys.getrefcount(degree), sys.getrefcount(x), sys.getrefcount(y)
    for _ in range(3):
        main_outcome(module, degree, x, y)
    gc.collect()
    assert (sys.getrefcount(degree), sys.getrefcount(x), sys.getrefcount(y)) == counts
    assert np.array_equal(np.array(x, dtype=object), x_before)
    assert np.array_equal(np.array(y, dtype=object), y_before)
