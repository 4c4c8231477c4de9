"""Each method call and attribute read of main keeps what it found while the
type it found it on keeps its version.  Every change that the interpreter
sees after warm-up must be seen too: a class attribute replaced, an instance
attribute shadowing a method, a data descriptor or __getattribute__ added
later (also on a base class), an instance's class swapped; and the order of
every lookup, call and comparison stays the interpreter's.  (json.dumps,
read from a module, is in the table of global changes of
tests/test_hot_paths.py.)"""

import sys
import types

import pytest

import Vemro
import oracle
from _support_outcomes import outcome

plain_main = oracle.main
X, Y = [[1.0], [2.0]], [[3.0], [4.0]]
WARM = 4  # calls before the change: every site has filled its cache


# What the stand-ins' instances derive from: a plain class, whose instances
# keep their attributes inside themselves from 3.11 on (a dict of their own
# before), or a namespace, whose instances keep them in a dict of their own
# on every interpreter.
ROOTS = {"attributes inside": object, "own dict": types.SimpleNamespace}


@pytest.fixture(params=list(ROOTS))
def root(request):
    return ROOTS[request.param]


def fresh_classes(root=object):
    """New classes for every test, deriving from `root`: a change made to
    one cannot leak into the next, and every cache meets types it has not
    seen."""

    class Values(root):
        def __init__(self, value):
            self.value = value

        def tolist(self):
            return self.value

    class Base(root):
        pass

    class Features(Base):
        def __init__(self, degree=2):
            self.degree = degree

        def fit_transform(self, x):
            return x

    class Model(Base):
        def fit(self, x, y):
            self.intercept_ = Values([0.5])
            self.coef_ = Values([[0.0, -2.0, 3.0]])
            return self

    return Values, Base, Features, Model


def replace_method(c):
    c["Features"].fit_transform = lambda self, x: [[7.0]]
    c["Values"].tolist = lambda self: [[1.0, 2.0, 3.0, 4.0]]


def replace_fit(c):
    def fit(self, x, y):
        self.intercept_ = c["Values"]([9.0])
        self.coef_ = c["Values"]([[0.0, 8.0]])
    c["Model"].fit = fit


def shadow_method(c):
    values = c["Values"]
    old_init = values.__init__

    def init(self, value):
        old_init(self, value)
        self.tolist = lambda: [[6.0, 5.0]]
    values.__init__ = init


def shadow_on_instance_only(c):
    # The class stays as it was: only the instances made from now on differ.
    model = c["Model"]

    def fit(self, x, y):
        self.intercept_ = c["Values"]([0.25])
        coef = c["Values"]([[0.0, 1.0]])
        coef.__dict__["tolist"] = lambda: [[3.0, 2.0, 1.0]]
        self.coef_ = coef
    model.fit = fit


def data_descriptor_on_class(c):
    c["Model"].coef_ = property(lambda self: c["Values"]([[0.0, 4.0, 5.0]]),
                                lambda self, value: None)


def data_descriptor_on_base(c):
    c["Base"].intercept_ = property(lambda self: c["Values"]([42.0]), lambda self, value: None)


def getattribute_added(c):
    def getattribute(self, name):
        if name in ("coef_", "fit", "fit_transform"):
            if name == "coef_":
                return c["Values"]([[0.0, 11.0]])
            return lambda *args: None if name == "fit" else [[0.0]]
        return object.__getattribute__(self, name)
    c["Base"].__getattribute__ = getattribute


def getattr_added_and_attribute_gone(c):
    def fit(self, x, y):
        self.coef_ = c["Values"]([[0.0, 1.5]])
    c["Model"].fit = fit
    c["Model"].__getattr__ = lambda self, name: c["Values"]([name])


def attribute_deleted(c):
    def fit(self, x, y):
        self.coef_ = c["Values"]([[0.0, 1.5]])
    c["Model"].fit = fit


def class_swapped(c):
    class Other(c["Root"]):
        def tolist(self):
            return [[2.0, 2.0]]

    def fit(self, x, y):
        self.intercept_ = c["Values"]([0.5])
        coef = c["Values"]([[0.0]])
        coef.__class__ = Other
        self.coef_ = coef
    c["Model"].fit = fit


def slots_instead_of_dict(c):
    class Slotted(object):
        __slots__ = ("value",)

        def __init__(self, value):
            self.value = value

        def tolist(self):
            return self.value

    def fit(self, x, y):
        self.intercept_ = Slotted([1.0])
        self.coef_ = Slotted([[0.0, 3.0]])
    c["Model"].fit = fit


def attributes_written_through_the_dict(c):
    # The instance's dict is made and written: from 3.13 it shares the
    # values kept inside the object, before that it takes them over.
    def fit(self, x, y):
        self.intercept_ = c["Values"]([0.5])
        self.__dict__.update(intercept_=c["Values"]([7.5]), coef_=c["Values"]([[0.0, 2.5]]))
    c["Model"].fit = fit


def shared_key_table_full(c):
    # More names than a shared key table takes: the instance's attributes
    # move to a dict of its own, and a method shadowed there must be seen.
    values = c["Values"]

    def init(self, value):
        for i in range(40):
            setattr(self, "extra%d" % i, i)
        self.value = value
        self.tolist = lambda: [[1.0, 0.5]]
    values.__init__ = init


def data_descriptors_beside_instance_values(c):
    # The instances' own dicts hold coef_ and tolist; the classes gain data
    # descriptors of the same names, which come before them.
    values = c["Values"]

    def fit(self, x, y):
        self.intercept_ = values([0.5])
        coef = values([[0.0, -2.0, 3.0]])
        coef.__dict__["tolist"] = lambda: [[0.0, 9.0, 9.0]]
        self.__dict__["coef_"] = coef
    c["Model"].fit = fit
    c["Model"].coef_ = property(lambda self: values([[0.0, 4.0, 5.0]]), lambda self, value: None)
    values.tolist = property(lambda self: lambda: self.value + [6.0])


CHANGES = [replace_method, replace_fit, shadow_method, shadow_on_instance_only,
           data_descriptor_on_class, data_descriptor_on_base,
           data_descriptors_beside_instance_values, getattribute_added,
           getattr_added_and_attribute_gone, attribute_deleted, class_swapped,
           slots_instead_of_dict, attributes_written_through_the_dict, shared_key_table_full]


@pytest.mark.parametrize("change", CHANGES, ids=[f.__name__ for f in CHANGES])
def test_a_change_after_warm_up_is_seen(bind_both, root, change):
    values, base, features, model = fresh_classes(root)
    bind_both(PolynomialFeatures=features, LinearRegression=model)
    before = outcome(plain_main, 2, X, Y)
    for _ in range(WARM):
        assert outcome(Vemro.main, 2, X, Y) == before
    change({"Values": values, "Base": base, "Features": features, "Model": model, "Root": root})
    after = outcome(plain_main, 2, X, Y)
    assert after != before, "the change must make a difference for the test to mean anything"
    for _ in range(WARM):
        assert outcome(Vemro.main, 2, X, Y) == after


@pytest.mark.parametrize("seeded", [True, False], ids=["name already in the key table", "name new"])
def test_instances_start_shadowing_with_no_change_to_a_class(bind_both, root, seeded):
    # With `seeded`, one instance set "tolist" before warm-up, so the name
    # has its place in the class's shared key table (3.11 on) while the
    # instances that main sees leave it unset; without, the name comes to
    # the table only when instances set it.  No class changes meanwhile.
    values, base, features, model = fresh_classes(root)
    shadowing = []

    class Shadowable(values):
        def __init__(self, value):
            self.value = value
            if shadowing:
                self.tolist = lambda: [[1.0, 0.25]]

    def fit(self, x, y):
        self.intercept_ = Shadowable([0.5])
        self.coef_ = Shadowable([[0.0, -2.0, 3.0]])
    model.fit = fit
    if seeded:
        seed = Shadowable([[0.0]])
        seed.tolist = lambda: [[9.0]]
    bind_both(PolynomialFeatures=features, LinearRegression=model)
    before = outcome(plain_main, 2, X, Y)
    for _ in range(WARM):
        assert outcome(Vemro.main, 2, X, Y) == before
    shadowing.append(True)
    after = outcome(plain_main, 2, X, Y)
    assert after != before
    for _ in range(WARM):
        assert outcome(Vemro.main, 2, X, Y) == after


def recording_classes(log):
    """Stand-ins that write down every attribute read and every call, in
    order, including the reads that the caches would answer."""

    class Recorder(object):
        def __getattribute__(self, name):
            log.append(("get", type(self).__name__, name))
            return object.__getattribute__(self, name)

    class Values(Recorder):
        def __init__(self, value):
            self.value = value

        def tolist(self):
            log.append(("call", "tolist"))
            return self.value

    class Features(Recorder):
        def __init__(self, degree=2):
            log.append(("call", "Features", degree))

        def fit_transform(self, x):
            log.append(("call", "fit_transform"))
            return x

    class Model(Recorder):
        def __init__(self):
            log.append(("call", "Model"))

        def fit(self, x, y):
            log.append(("call", "fit"))
            self.intercept_ = Values([0.5])
            self.coef_ = Values([[0.0, -2.0, 3.0]])

    return Features, Model


def test_lookups_and_calls_in_the_interpreters_order(bind_both):
    for which in ("recording from the start", "recording after warm-up"):
        logs = {}
        for name, f in (("compiled", Vemro.main), ("plain", plain_main)):
            log = []
            features, model = recording_classes(log)
            bind_both(PolynomialFeatures=features, LinearRegression=model)
            if which == "recording after warm-up":
                # The same classes first run without recording: the caches
                # fill, then the types change and every read is seen again.
                del log[:]
                recorder = features.__mro__[1]
                saved = recorder.__getattribute__
                del recorder.__getattribute__
                for _ in range(WARM):
                    f(2, X, Y)
                recorder.__getattribute__ = saved
                del log[:]
            results = [outcome(f, 2, X, Y) for _ in range(3)]
            logs[name] = (results, log)
        assert logs["compiled"] == logs["plain"]
        assert ("get", "Values", "tolist") in logs["plain"][1]


class CountingKey(str):
    """A key equal to `name` that hashes like it: every comparison counts."""

    calls = 0

    def __hash__(self):
        return str.__hash__(str(self))

    def __eq__(self, other):
        type(self).calls += 1
        return str.__eq__(str(self), other)

    __ne__ = object.__ne__


class RaisingKey(CountingKey):
    def __eq__(self, other):
        type(self).calls += 1
        raise LookupError("compared")


def unspecialised(function):
    """`function`, each call run from a fresh copy of its code.  From 3.11
    the interpreter specialises an attribute read after its first runs, and
    the specialiser's probes of an instance dictionary compare keys too, as
    often as the code's history (other tests included) makes it try; a fresh
    copy always takes the plain attribute fetch, which is what is compared."""
    if sys.version_info < (3, 11):
        return function

    def run(*args, **kwargs):
        # The copy is the function in all but its code object: its defaults
        # and closure with it.
        fresh = types.FunctionType(function.__code__.replace(), function.__globals__, function.__name__,
                                   function.__defaults__, function.__closure__)
        fresh.__kwdefaults__ = function.__kwdefaults__
        return fresh(*args, **kwargs)
    return run


def test_a_fresh_copy_calls_as_the_function_does():
    seen = "closure"

    def function(a, b=2, *, c=3):
        return a, b, c, seen
    copy = unspecialised(function)
    assert [copy(1), copy(1, 5, c=6)] == [function(1), function(1, 5, c=6)] == [
        (1, 2, 3, "closure"), (1, 5, 6, "closure")]


@pytest.mark.parametrize("key_type", [CountingKey, RaisingKey])
@pytest.mark.parametrize("name", ["coef_", "tolist"])
def test_instance_dict_keys_that_compare(bind_both, root, key_type, name):
    """A key of the instance dictionary that collides with a name read by a
    cached site is compared as often, and its error passed on, as by the
    interpreter."""
    values, base, features, model = fresh_classes(root)
    bind_both(PolynomialFeatures=features, LinearRegression=model)
    for _ in range(WARM):
        Vemro.main(2, X, Y)
        plain_main(2, X, Y)

    def fit(self, x, y):
        self.intercept_ = values([0.5])
        coef = values([[0.0, -2.0, 3.0]])
        if name == "coef_":
            self.__dict__[key_type("coef_")] = coef
        else:
            self.coef_ = coef
            coef.__dict__[key_type("tolist")] = lambda: [[0.0, 1.0]]
    model.fit = fit
    got = {}
    for label, f in (("compiled", Vemro.main), ("plain", unspecialised(plain_main))):
        key_type.calls = 0
        got[label] = ([outcome(f, 2, X, Y) for _ in range(3)], key_type.calls)
    assert got["compiled"] == got["plain"]
