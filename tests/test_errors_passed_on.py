"""Every error of a lookup or a callee reaches main's caller as itself.

Each row puts something that raises in the way of one kind of site of main
(a global, a builtin, an attribute, a method, a module's attribute, a call,
a subscription, a store): a key whose hash meets the name and whose
comparison raises, a mapping or a descriptor that raises, a callee that
raises.  The same arrangement is made for Vemro and for its plain twin
(tests/oracle.py), and both must give the same exception type and message,
from the same line, with the same frames below it and the same context.

Each row runs twice: cold, on the first call after the arrangement, and
warm, after two good calls, so that the sites that keep what they found
(from 3.11 the global reads and the module attribute read; the attribute
and method sites on every version) meet the arrangement through what they
kept.  The rows span the families of the interpreter: builtins read at the
call from the globals' __builtins__ (up to 3.9) or fixed when main was made
(3.10 on), dictionaries without change stamps (up to 3.10), with version tags
(3.11) and with watchers (3.12 on), instances with values inside them (3.11
on); the plain twin says what each family does.
"""

import builtins
import collections
import sys
import types

import pytest

import Vemro
import oracle
from _support_foundation import LINE
from _support_outcomes import entries
from _support_reliab import table_refusing
from _support_standins import LinearRegression, PolynomialFeatures, Values

MODULES = (Vemro, oracle)
X, Y = [1.0, 2.0], [3.0]


class Refused(Exception):
    """What the hostile objects below raise: no other code raises it."""


def refused(name):
    return Refused("no %s" % name)


class Colliding:
    """A key with the hash of `name` whose first comparison once armed
    raises: placed ahead of the name in a dictionary, every lookup of the
    name compares it first.  Only the first raises, so that a site that
    drops the error and looks again finds the name, which its plain twin,
    looking once, does not."""

    armed = []

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if Colliding.armed:
            Colliding.armed.pop()
            raise Refused("comparing with %s" % self.name)
        return self is other


class Ahead:
    """place(d, name): a Colliding key put ahead of `name` in the dictionary
    `d`; arm() before each measured call, so that each call meets one
    raising comparison."""

    def __init__(self):
        self.placed = []

    def __call__(self, d, name):
        # (Placed while a call runs too: the arming is kept.)
        armed, Colliding.armed[:] = list(Colliding.armed), []
        key = Colliding(name)
        value = d.pop(name, None)
        d[key] = None
        if value is not None:
            d[name] = value
        self.placed.append((d, key))
        Colliding.armed[:] = armed

    def arm(self):
        Colliding.armed[:] = [True]


@pytest.fixture
def ahead():
    """An Ahead; every key it placed is taken out again after the test."""
    placer = Ahead()
    yield placer
    Colliding.armed[:] = []
    for d, key in placer.placed:
        d.pop(key, None)


@pytest.fixture
def sites(monkeypatch):
    """Light callees for main in both modules, everything put back after."""
    for module in MODULES:
        space = vars(module)
        for name in ("defaultdict", "PolynomialFeatures", "LinearRegression", "json", "__builtins__"):
            monkeypatch.setitem(space, name, space[name])
        space["PolynomialFeatures"] = PolynomialFeatures
        space["LinearRegression"] = LinearRegression
    return monkeypatch


def outcome_of(module):
    """("returned", text) or ("raised", type, message, line of main's entry,
    the entries below it, the type of the exception's context)."""
    try:
        return ("returned", module.main(1, X, Y))
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        found = entries(exc)
        if module is Vemro:
            own = [i for i, e in enumerate(found) if e[0] == "Vemro.py"]
        else:
            own = [i for i, e in enumerate(found) if e[0] == oracle.main.__code__.co_filename
                   and e[2] == "main"]
        assert len(own) == 1, found
        i = own[0]
        return ("raised", type(exc), str(exc), found[i][1], found[i + 1:],
                type(exc.__context__))


# --- What raises --------------------------------------------------------------------


def raising(*args, **kwargs):
    raise Refused("called")


class RaisingGet:
    """A descriptor whose __get__ raises."""

    def __get__(self, instance, owner=None):
        raise Refused("descriptor")


class DataRaisingGet(RaisingGet):
    def __set__(self, instance, value):
        pass


# The builtins below hold `int`: the plain main reads it at line 17, where
# Vemro passes the int type itself.


class RaisingMapping(collections.abc.Mapping):
    """Builtins that refuse every lookup but that of int with `error`."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, name):
        if name == "int":
            return int
        raise self.error("no builtin %s" % name)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


class RaisingDict(dict):
    def __getitem__(self, name):
        if name == "int":
            return int
        raise Refused("no builtin %s" % name)


class LookupRefused(KeyError):
    """A KeyError of another name: for builtins, a name not there."""


def model_with(**members):
    return type("Model", (LinearRegression,), members)


def model_whose(attribute, value):
    """A model whose fit sets `attribute` to `value`."""
    def fit(self, x, y):
        LinearRegression.fit(self, x, y)
        setattr(self, attribute, value)
    return model_with(fit=fit)


class RaisingItems:
    def __getitem__(self, index):
        raise Refused("item %r" % (index,))


class Dumps(types.ModuleType):
    dumps = RaisingGet()


def with_own_dict(cls):
    """An instance of `cls` whose attributes are in a dict of its own."""
    def make(*args):
        obj = cls(*args)
        vars(obj)["_"] = None
        return obj
    return make


# --- The arrangements, one per row --------------------------------------------------
# Each takes (module, space, ahead) and changes the module's globals `space`
# (or builtins) so that one site raises.


def global_ahead(name):
    return lambda module, space, ahead: ahead(space, name)


def builtin_ahead(module, space, ahead):
    # json found in the builtins module's dictionary, behind a raising key.
    # (The builtins module is shared: it is arranged once.)
    del space["json"]
    if module is Vemro:
        builtins.json = types.SimpleNamespace(dumps=lambda table: "from builtins")
        ahead(vars(builtins), "json")


def module_of(**members):
    module = types.ModuleType("members")
    vars(module).update(members)
    return module


def builtins_replaced(make):
    def arrange(module, space, ahead):
        del space["json"]
        space["__builtins__"] = make()
    return arrange


def bind(name, value):
    def arrange(module, space, ahead):
        space[name] = value
    return arrange


def instance_ahead(attribute):
    """The model's own dict holds a raising key ahead of `attribute`."""
    def arrange(module, space, ahead):
        def fit(self, x, y):
            LinearRegression.fit(self, x, y)
            ahead(vars(self), attribute)
        space["LinearRegression"] = model_with(fit=fit)
    return arrange


def features_ahead(module, space, ahead):
    class Features(PolynomialFeatures):
        def __init__(self, degree):
            PolynomialFeatures.__init__(self, degree)
            ahead(vars(self), "fit_transform")
    space["PolynomialFeatures"] = Features


def dumps_ahead(module, space, ahead):
    encoder = types.ModuleType("encoder")
    encoder.dumps = lambda table: "encoded"
    ahead(vars(encoder), "dumps")
    space["json"] = encoder


def module_getattr_raises(module, space, ahead):
    encoder = types.ModuleType("encoder")
    encoder.__getattr__ = raising
    space["json"] = encoder


class Tolist:
    """An intercept_ whose tolist is missing and whose __getattr__ raises."""

    def __getattr__(self, name):
        raise Refused("no %s" % name)


class Coef:
    def tolist(self):
        return RaisingItems()


class RaisingCall:
    __call__ = RaisingGet()


class RaisingInit:
    def __init__(self, *args):
        raise Refused("init")


class RaisingNew:
    def __new__(cls, *args):
        raise Refused("new")


class Getattribute(LinearRegression):
    def __getattribute__(self, name):
        if name in ("coef_", "intercept_"):
            raise Refused("getattribute %s" % name)
        return LinearRegression.__getattribute__(self, name)


# (id, arrangement, the statement that fails, by its LINE name[, the first
# version on which it fails: before it, both succeed])
ROWS = [
    # globals of the module, each read site
    ("global defaultdict, key ahead", global_ahead("defaultdict"), LINE.RESULT),
    ("global PolynomialFeatures, key ahead", global_ahead("PolynomialFeatures"), LINE.POLY),
    ("global LinearRegression, key ahead", global_ahead("LinearRegression"), LINE.MODEL),
    ("global json, key ahead", global_ahead("json"), LINE.RETURN),
    # builtins, after the globals
    ("builtin json, key ahead in the builtins module", builtin_ahead, LINE.RETURN),
    ("builtins a mapping raising its own error",
     builtins_replaced(lambda: RaisingMapping(Refused)), LINE.RETURN),
    ("builtins a mapping raising a KeyError subclass",
     builtins_replaced(lambda: RaisingMapping(LookupRefused)), LINE.RETURN),
    ("builtins a mapping raising LookupError",
     builtins_replaced(lambda: RaisingMapping(LookupError)), LINE.RETURN),
    ("builtins a dict subclass raising", builtins_replaced(lambda: RaisingDict(vars(builtins))), LINE.RETURN),
    ("builtins a module without json", builtins_replaced(lambda: module_of(int=int)), LINE.RETURN),
    # calls
    ("table factory raises", bind("defaultdict", raising), LINE.RESULT),
    ("features __init__ raises", bind("PolynomialFeatures", RaisingInit), LINE.POLY),
    ("model __new__ raises", bind("LinearRegression", RaisingNew), LINE.MODEL),
    ("model's __call__ descriptor raises", bind("LinearRegression", RaisingCall()), LINE.MODEL),
    ("dumps raises", bind("json", types.SimpleNamespace(dumps=raising)), LINE.RETURN),
    # methods
    # (Up to 3.7 the interpreter's own fetch drops an error of the instance
    # dict's lookup: the method is then found on the class.)
    ("fit_transform, key ahead in the instance dict", features_ahead, LINE.X, (3, 8)),
    ("fit_transform a raising descriptor",
     bind("PolynomialFeatures", type("F", (PolynomialFeatures,), {"fit_transform": RaisingGet()})), LINE.X),
    ("fit a raising data descriptor", bind("LinearRegression", model_with(fit=DataRaisingGet())), LINE.FIT),
    ("fit raises", bind("LinearRegression", model_with(fit=raising)), LINE.FIT),
    ("fit, instance with a dict of its own", bind("LinearRegression", with_own_dict(model_with(fit=raising))),
     LINE.FIT),
    ("tolist missing, __getattr__ raises",
     bind("LinearRegression", model_whose("intercept_", Tolist())), LINE.RESULT_INTERCEPT),
    ("tolist a raising descriptor",
     bind("LinearRegression", model_whose("coef_", type("C", (), {"tolist": RaisingGet()})())),
     LINE.RESULT_COEF),
    # attributes
    ("intercept_, key ahead in the instance dict", instance_ahead("intercept_"), LINE.INTERCEPT),
    ("coef_, key ahead in the instance dict", instance_ahead("coef_"), LINE.COEF),
    ("intercept_ a raising property",
     bind("LinearRegression", model_with(intercept_=DataRaisingGet())), LINE.INTERCEPT),
    ("coef_ a raising non-data descriptor, absent from the instance",
     bind("LinearRegression", type("M", (), {"fit": lambda self, x, y: None, "intercept_": Values(1.0),
                                            "coef_": RaisingGet()})), LINE.COEF),
    ("coef_ by a raising __getattribute__", bind("LinearRegression", Getattribute), LINE.INTERCEPT),
    ("coef_ missing, __getattr__ raises",
     bind("LinearRegression", type("M", (), {"fit": lambda self, x, y: None, "intercept_": Values(1.0),
                                            "__getattr__": lambda self, name: raising()})), LINE.COEF),
    # module attributes
    ("json.dumps, key ahead in the module's dict", dumps_ahead, LINE.RETURN),
    ("json.dumps missing, module __getattr__ raises", module_getattr_raises, LINE.RETURN),
    ("json.dumps a raising descriptor of a module subclass", bind("json", Dumps("encoder")), LINE.RETURN),
    # subscriptions and stores
    ("coef row's subscription raises",
     bind("LinearRegression", model_whose("coef_", Coef())), LINE.RESULT_COEF),
    ("store of coef refused", bind("defaultdict", table_refusing("coef", refused)), LINE.RESULT_COEF),
    ("store of intercept refused", bind("defaultdict", table_refusing("intercept", refused)),
     LINE.RESULT_INTERCEPT),
]


@pytest.fixture
def no_builtin_json():
    yield
    vars(builtins).pop("json", None)


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("arrange, line, since", [(r[1:] + (None,))[:3] for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_error_comes_back_as_itself(sites, no_builtin_json, ahead, arrange, line, since, warm):
    if warm:
        good = [outcome_of(module) for module in MODULES for _ in range(2)]
        assert good[0][0] == "returned" and good == good[:1] * 4, good
    for module in MODULES:
        arrange(module, vars(module), ahead)
    ahead.arm()
    mine = outcome_of(Vemro)
    ahead.arm()
    plain = outcome_of(oracle)
    assert mine == plain
    # Every row fails at its statement: a row that stopped raising (on both
    # sides) would show nothing.
    if since is not None and sys.version_info < since:
        assert mine[0] == "returned", mine
    else:
        assert mine[0] == "raised" and mine[3] == line, mine
