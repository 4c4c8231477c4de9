"""The shortcuts on main's hot path: method calls without a bound method,
global reads (and json.dumps read from its module) answered while the
dictionary is unchanged, the slice and the two stores into the result, and the
count error's kept texts.  Each must leave behaviour exactly as the interpreter
has it for the same statements."""

import builtins
import collections
import json

import pytest

import Vemro
import oracle
from _support_foundation import LINE, MAIN_PARAMETERS, count_error
from _support_outcomes import innermost, outcome, source_file
from _support_standins import Values


# The statements of Vemro.main, run by the interpreter: the oracle.
plain_main = oracle.main


class Features(object):
    def __init__(self, degree):
        self.degree = degree

    def fit_transform(self, x):
        return [[1.0, v[0], v[0] ** self.degree] for v in x]


class ListRow(list):
    # A method descriptor of a built-in type, found unbound on the type.
    tolist = list.copy


def make_model(coef, intercept, fit=None):
    class Model(object):
        def fit(self, x, y):
            self.coef_ = coef
            self.intercept_ = intercept
            return self
    if fit is not None:
        Model.fit = fit
    return Model


class ShadowedFeatures(Features):
    def __init__(self, degree):
        Features.__init__(self, degree)
        # The instance's own attribute wins over the method of the type.
        self.fit_transform = lambda x: [[0.0, 1.0, 2.0]]


class DynamicFeatures(Features):
    def __getattribute__(self, name):
        if name == "fit_transform":
            return lambda x: [[9.0, 9.0, 9.0]]
        return object.__getattribute__(self, name)


class StaticFeatures(Features):
    fit_transform = staticmethod(lambda x: [[5.0, 6.0, 7.0]])


class NoTransform(object):
    def __init__(self, degree):
        pass


class PropertyRow(object):
    # A data descriptor that hands out a function: called as it is.
    @property
    def tolist(self):
        return lambda: [[4.0, 3.0, 2.0]]


def fit_on_class(model, x, y):
    model.coef_ = Values([[0.0, 7.0, 8.0]])
    model.intercept_ = Values([1.0])


ROW = Values([[0.0, -2.0, 3.0]])
CASES = [
    ("plain methods", Features, make_model(ROW, Values([0.5]))),
    ("instance attribute shadows the method", ShadowedFeatures, make_model(ROW, Values([0.5]))),
    ("own attribute lookup", DynamicFeatures, make_model(ROW, Values([0.5]))),
    ("static method", StaticFeatures, make_model(ROW, Values([0.5]))),
    ("method descriptor of a built-in type", Features,
     make_model(ListRow([[0.0, 1.0, 2.0]]), ListRow([3.0]))),
    ("property handing out a function", Features, make_model(PropertyRow(), Values([0.5]))),
    ("fit replaced on the class", Features, make_model(ROW, Values([0.5]), fit=fit_on_class)),
    ("missing method", NoTransform, make_model(ROW, Values([0.5]))),
    ("fit that raises", Features, make_model(ROW, Values([0.5]), fit=lambda self, x, y: 1 / 0)),
    ("flat coef_", Features, make_model(Values([0.0, 1.0]), Values(0.5))),
]


@pytest.mark.parametrize("what, features, model", CASES, ids=[c[0] for c in CASES])
def test_method_calls_match_the_interpreter(bind_both, what, features, model):
    bind_both(PolynomialFeatures=features, LinearRegression=model)
    x, y = [[1.0], [2.0]], [[3.0], [4.0]]
    assert outcome(Vemro.main, 2, x, y) == outcome(plain_main, 2, x, y)


# --- The slice and the stores of result["coef"] and result["intercept"] ----------------
#
# An exact list is sliced, and a dict (or a subclass that keeps the dict's
# own store, as defaultdict does) stored into, through their own C
# functions; every other kind through its own subscript, as the interpreter
# does.  SEEN records what the subscripts and stores of the table's kinds
# were asked, so that the two sides can be compared call by call.

SEEN = []


class Sliced(list):
    def __getitem__(self, index):
        SEEN.append(("get", repr(index)))
        return Sliced(list.__getitem__(self, index))


class KeepsStore(dict):
    """A dict subclass with the dict's own store."""


class OwnStore(dict):
    def __setitem__(self, key, value):
        SEEN.append(("set", key))
        dict.__setitem__(self, key, value)


class RefusesStore(dict):
    def __setitem__(self, key, value):
        raise KeyError("refused " + key)


class Mapping(object):
    """Not a dict at all: json.dumps refuses it."""

    def __setitem__(self, key, value):
        SEEN.append(("set", key))


TABLES = [("defaultdict", collections.defaultdict), ("dict", lambda factory: {}),
          ("dict subclass keeping the store", lambda factory: KeepsStore()),
          ("dict subclass with its own __setitem__", lambda factory: OwnStore()),
          ("dict subclass refusing stores", lambda factory: RefusesStore()),
          ("defaultdict subclass with its own __setitem__",
           type("OwnDefault", (collections.defaultdict,), {"__setitem__": OwnStore.__setitem__})),
          ("not a dict", lambda factory: Mapping())]
ROWS = [("three", [0.0, -2.0, 3.0]), ("two", [1.0, 2.0]), ("one", [5.0]), ("empty", []),
        ("list subclass", Sliced([0.0, -2.0, 3.0])), ("tuple", (0.0, -2.0, 3.0))]


@pytest.mark.parametrize("table", [t[1] for t in TABLES], ids=[t[0] for t in TABLES])
@pytest.mark.parametrize("row", [r[1] for r in ROWS], ids=[r[0] for r in ROWS])
def test_slices_and_stores_match_the_interpreter(bind_both, table, row):
    bind_both(defaultdict=table, PolynomialFeatures=Features,
                 LinearRegression=make_model(Values([row]), Values([0.5])))
    x, y = [[1.0]], [[1.0]]
    seen = {}
    for side, main in (("compiled", Vemro.main), ("plain", plain_main)):
        SEEN[:] = []
        seen[side] = (outcome(main, 2, x, y), list(SEEN))
    assert seen["compiled"] == seen["plain"]


def test_a_global_moved_to_builtins_and_back(bind_both):
    bind_both(PolynomialFeatures=Features, LinearRegression=make_model(ROW, Values([0.5])))
    x, y = [[1.0]], [[1.0]]
    Vemro.main(2, x, y)  # the read sites remember the module's values

    made = []

    def counting_defaultdict(factory):
        made.append(factory)
        return collections.defaultdict(factory)
    del Vemro.defaultdict
    builtins.defaultdict = counting_defaultdict
    try:
        Vemro.main(2, x, y)
        Vemro.main(2, x, y)
        assert made == [int, int]
        Vemro.defaultdict = collections.defaultdict  # the module's own wins again
        Vemro.main(2, x, y)
        assert made == [int, int]
    finally:
        del builtins.defaultdict


@pytest.mark.parametrize("count", [0, 1, len(MAIN_PARAMETERS) - 1, len(MAIN_PARAMETERS) + 1, 11])
def test_count_error_text_is_the_same_every_time(count):
    args = tuple(range(count))
    texts = set()
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            Vemro.main(*args)
        texts.add(str(info.value))
        tb = innermost(info.value)
        assert (source_file(tb.tb_frame.f_code), tb.tb_lineno) == ("Vemro.py", LINE.MAIN)
        assert tb.tb_frame.f_code.co_name.startswith("Vemro.main")
    assert texts == {count_error(count)}


# --- A rebound global is seen at the next call -----------------------------------------
#
# One table of changes to the globals that main reads (rebinding, deletion,
# builtins, the module json's own attribute), each run by main and by the
# oracle in a fresh interpreter with the real scikit-learn: once as usual,
# once with every dictionary watcher id taken before Vemro is imported, so
# that its reads cannot be cached at all.

GLOBAL_CHANGES = r"""
import builtins, collections, json, sys, types
sys.path.insert(0, "tests")
import _vemro_probe as probe
taken = probe.take_dict_watchers() if sys.argv[1] == "exhausted" else 0
import Vemro
import oracle
from _support_outcomes import outcome
from _support_standins import Values

plain = oracle.main
left = probe.take_dict_watchers()

class Dumps(object):
    def __init__(self, label):
        self.label = label
    def dumps(self, obj):
        calls["json"] += 1
        return "%s %s" % (self.label, sorted(obj))

class StaticDumps(object):
    @staticmethod
    def dumps(obj):
        return "dumped %s" % sorted(obj)

class FixedModel(object):
    def fit(self, x, y):
        self.coef_ = Values([[0.0, 7.0, 8.0]])
        self.intercept_ = Values([1.0])

def bind(name, value):
    setattr(Vemro, name, value)
    oracle.__dict__[name] = value

def unbind(name):
    delattr(Vemro, name)
    del oracle.__dict__[name]

calls = collections.Counter()

def counted(name, original):
    # Hands every call on to what was bound before: the same result.
    def call(*args, **kwargs):
        calls[name] += 1
        return original(*args, **kwargs)
    return call

features, model, dumps = Vemro.PolynomialFeatures, Vemro.LinearRegression, json.dumps
other_json = types.ModuleType("json")
other_json.dumps = lambda obj: "other module"
steps = [
    ("as imported", lambda: None),
    ("features counted",
     lambda: bind("PolynomialFeatures", counted("PolynomialFeatures", features))),
    ("features back", lambda: bind("PolynomialFeatures", features)),
    ("model counted", lambda: bind("LinearRegression", counted("LinearRegression", model))),
    ("model rebound", lambda: bind("LinearRegression", FixedModel)),
    ("model back", lambda: bind("LinearRegression", model)),
    ("rebound", lambda: bind("json", Dumps("module"))),
    ("rebound again", lambda: bind("json", Dumps("module again"))),
    ("rebound to a class", lambda: bind("json", StaticDumps)),
    ("deleted", lambda: unbind("json")),
    ("builtin added", lambda: setattr(builtins, "json", Dumps("builtin"))),
    ("builtin changed", lambda: setattr(builtins, "json", Dumps("changed builtin"))),
    ("bound over the builtin", lambda: bind("json", json)),
    ("builtin removed", lambda: delattr(builtins, "json")),
    ("json's dumps replaced", lambda: setattr(json, "dumps", lambda obj: "replaced %d" % len(obj))),
    ("another module as json", lambda: bind("json", other_json)),
    ("its dumps deleted", lambda: delattr(other_json, "dumps")),
    ("json back", lambda: (setattr(json, "dumps", dumps), bind("json", json))),
    ("other global counted",
     lambda: bind("defaultdict", counted("defaultdict", collections.defaultdict))),
    ("other global deleted", lambda: unbind("defaultdict")),
    ("other global from builtins",
     lambda: setattr(builtins, "defaultdict", counted("defaultdict", collections.defaultdict))),
    ("module value back", lambda: bind("defaultdict", collections.defaultdict)),
]

def reported(f):
    result = outcome(f, 2, [[1.0], [2.0], [3.0]], [[3.0], [4.0], [6.0]])
    return [result[0], result[1].__name__, result[2]] if result[0] == "raised" else list(result)

results = []
for step, change in steps:
    change()
    # Twice: a read site that kept a value must still answer the same.
    results.append([step, reported(Vemro.main), reported(Vemro.main), reported(plain)])
print(json.dumps({"taken": taken, "left": left, "calls": calls, "results": results}))
"""


@pytest.mark.parametrize("watchers", ["available", "exhausted"])
def test_global_changes_seen_with_and_without_a_watcher(python, watchers):
    proc = python(GLOBAL_CHANGES, watchers)
    report = json.loads(proc.stdout.splitlines()[-1])
    if watchers == "exhausted":
        if report["taken"] is None:
            pytest.skip("the interpreter has no dictionary watchers")
        assert report["taken"] >= 1 and report["left"] == 0
    for step, first, second, plain in report["results"]:
        assert first == second == plain, step
    texts = dict((step, first) for step, first, _, _ in report["results"])
    fitted = texts["as imported"]
    assert fitted[0] == "returned"
    # What was bound, was called: stand-ins that hand on give the same
    # result, the others their own.
    for step in ("features counted", "features back", "model counted", "model back",
                 "bound over the builtin", "json back", "other global counted",
                 "other global from builtins", "module value back"):
        assert texts[step] == fitted, step
    assert texts["model rebound"] == ["returned", '{"coef": [8.0, 7.0], "intercept": [1.0]}']
    assert texts["model rebound"] != fitted
    assert texts["rebound"] == ["returned", "module ['coef', 'intercept']"]
    assert texts["rebound again"] == ["returned", "module again ['coef', 'intercept']"]
    assert texts["rebound to a class"] == ["returned", "dumped ['coef', 'intercept']"]
    assert texts["deleted"] == ["raised", "NameError", "name 'json' is not defined"]
    assert texts["builtin changed"] == ["returned", "changed builtin ['coef', 'intercept']"]
    assert texts["json's dumps replaced"] == ["returned", "replaced 2"]
    assert texts["another module as json"] == ["returned", "other module"]
    assert texts["its dumps deleted"][:2] == ["raised", "AttributeError"]
    assert texts["other global deleted"] == ["raised", "NameError",
                                             "name 'defaultdict' is not defined"]
    # Each stand-in was called once by each call while it was bound (two
    # calls of main and one of the oracle), and never after it was put back.
    assert report["calls"] == {"PolynomialFeatures": 3, "LinearRegression": 3,
                               "defaultdict": 2 * 3, "json": 4 * 3}
