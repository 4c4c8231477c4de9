"""Wrong calls and hostile values: every call shape binds or fails exactly
as a plain `def main(degree, x, y)` does, hostile values raise what the
same statements raise as plain Python, at the same line, and none of it
crashes or keeps memory."""

import gc
import itertools
import json
import math
import sys

import numpy as np
import pytest

import _support_reliab as S
from _support_foundation import LINE, MAIN_PARAMETERS
from _support_outcomes import (KEYWORDS_NOT_STR, KEYWORDS_REFUSED_BEFORE_THE_CALL, located_outcome,
                               vemro_entries)
from _support_standins import Values

Vemro = S.Vemro

# main's parameters, and one name that is none of them.
NAMES = MAIN_PARAMETERS + ("z",)
N = len(MAIN_PARAMETERS)


class Recording(S.StandInFeatures):
    """The stand-ins, noting which value arrived as which parameter."""

    seen = []

    def __init__(self, degree):
        Recording.seen.append(("degree", degree))
        super().__init__(degree)

    def fit_transform(self, x):
        Recording.seen.append(("x", x))
        return super().fit_transform(x)


class RecordingModel(S.StandInModel):
    def fit(self, x, y):
        Recording.seen.append(("y", y))
        return super().fit(x, y)


@pytest.fixture
def recording():
    plain = S.plain_namespace()
    with S.stand_ins():
        for namespace in (Vemro.__dict__, plain):
            namespace["PolynomialFeatures"] = Recording
            namespace["LinearRegression"] = RecordingModel
        yield plain["main"]


def _values():
    # What the body's statements need of degree, x and y; a token for any
    # other name.
    return dict({name: S.Token(name) for name in NAMES}, degree=S.Token("d"), x=S.Token("x"), y=S.GOOD)


def _shapes():
    """(positional count, keyword names, how keys are made)."""
    for count in range(N + 3):
        for size in range(len(NAMES) + 1):
            for names in itertools.combinations(NAMES, size):
                yield count, names


def _call(function, count, names, key, extra=None):
    values = _values()
    positional = [values[n] for n in MAIN_PARAMETERS] + [S.Token("p%d" % (N + 1)), S.Token("p%d" % (N + 2))]
    kwargs = {key(n): values[n] for n in names}
    given = {id(v): "positional %d" % i for i, v in enumerate(positional)}
    given.update((id(v), "keyword " + n) for n, v in values.items() if n in names)
    Recording.seen = []
    try:
        if extra is not None:
            kwargs.update(extra)
            result = S.call_with_any_keywords(function, positional[:count], kwargs)
        else:
            result = function(*positional[:count], **kwargs)
    except (TypeError, ZeroDivisionError) as exc:  # (the second from EqRaises keys)
        return type(exc), Recording.seen, exc
    # Which argument arrived as which parameter.
    bound = [(parameter, given[id(value)]) for parameter, value in Recording.seen]
    return json.loads(result), bound, None


KEYS = [("interned", str), ("str subclass", S.KeyStr),
        ("built at run time", lambda n: "".join(list(n)))]


@pytest.mark.parametrize("key_kind, key", KEYS, ids=[k for k, _ in KEYS])
def test_every_call_shape_binds_as_a_plain_function(recording, key_kind, key):
    shapes = list(_shapes())
    differences = []
    for count, names in shapes:
        ours, ours_seen, exc = _call(Vemro.main, count, names, key)
        plain, plain_seen, _ = _call(recording, count, names, key)
        # Same verdict and, on success, the same value in each parameter.
        if (ours, ours_seen) != (plain, plain_seen):
            differences.append((count, names, ours, plain))
        if exc is not None:
            entries = vemro_entries(exc)
            assert [(line, name) for line, name, _ in entries] == [(LINE.MAIN, "Vemro.main")]
            assert ours_seen == []  # the body never ran
    assert differences == []
    assert len(shapes) == (N + 3) * 2 ** len(NAMES)


def test_a_key_that_is_not_a_str_fails_as_for_a_plain_function(recording):
    for count, names in _shapes():
        ours = _call(Vemro.main, count, names, str, extra={1: "one"})
        plain = _call(recording, count, names, str, extra={1: "one"})
        assert ours[0] is plain[0] is TypeError, (count, names)
    # With all the parameters given, the key is what the message names:
    # main's own message where the key reaches main (up to 3.8), the
    # interpreter's where it refuses the key before any function runs.
    _, _, exc = _call(Vemro.main, N, (), str, extra={1: "one"})
    _, _, plain_exc = _call(recording, N, (), str, extra={1: "one"})
    assert str(exc) == str(plain_exc)
    assert str(exc) in (KEYWORDS_NOT_STR, KEYWORDS_REFUSED_BEFORE_THE_CALL)


def test_a_key_whose_comparison_raises_fails_with_that_error(recording):
    # A str subclass's own __eq__ decides whether it names a parameter, as
    # in the interpreter's binding, and its error reaches the caller as it
    # is.  The outcome is a result, a binding TypeError or the key's own
    # error, and the next call is clean.
    verdicts = set()
    for count, names in _shapes():
        ours = _call(Vemro.main, count, names, S.EqRaises)
        if ours[0] is ZeroDivisionError:
            assert str(ours[2]) == "no comparing" and ours[2].__context__ is None
        elif ours[0] is not TypeError:
            assert ours[0] == {"coef": [0.5, 2.0], "intercept": [1.0]}
        verdicts.add(ours[0] if isinstance(ours[0], type) else "ok")
        assert json.loads(Vemro.main(S.Token("d"), S.X, S.GOOD))["intercept"] == [1.0]
    assert verdicts == {"ok", TypeError, ZeroDivisionError}


# --- Hostile values, with the real scikit-learn --------------------------------------

class IndexRaises:
    def __index__(self):
        raise OverflowError("index refused")

    def __int__(self):
        raise OverflowError("int refused")


class LenRaises:
    def __len__(self):
        raise LookupError("len refused")

    def __getitem__(self, i):
        return [float(i)]


class GetitemRaises:
    def __len__(self):
        return 4

    def __getitem__(self, i):
        raise KeyError("getitem refused")


class ArrayRaises:
    def __array__(self, *args, **kwargs):
        raise MemoryError("no array")


COLUMN = [[0.0], [1.0], [2.0], [3.0]]
TARGET = [[1.0], [3.0], [7.0], [13.0]]

VALUE_CASES = [
    ("degree __index__ raises", IndexRaises(), COLUMN, TARGET),
    ("x __len__ raises", 2, LenRaises(), TARGET),
    ("x __getitem__ raises", 2, GetitemRaises(), TARGET),
    ("y __getitem__ raises", 2, COLUMN, GetitemRaises()),
    ("x __array__ raises", 2, ArrayRaises(), TARGET),
    # (A huge degree is left out: the scikit-learn of 3.6 starts to list
    # the combinations of 10**100 powers, plain Python or not.)
    ("negative degree", -1, COLUMN, TARGET),
    ("huge ints in x", 2, [[10 ** 40], [1], [2], [3]], TARGET),
    ("huge ints in y", 2, COLUMN, [[10 ** 400], [1], [2], [3]]),
    ("NaN degree", math.nan, COLUMN, TARGET),
    ("NaN in x", 2, [[math.nan], [1.0], [2.0], [3.0]], TARGET),
    ("NaN in y", 2, COLUMN, [[1.0], [math.nan], [2.0], [3.0]]),
    ("inf in x", 2, [[math.inf], [1.0], [2.0], [3.0]], TARGET),
    ("1-D x", 2, [0.0, 1.0, 2.0, 3.0], TARGET),
    ("lengths differ", 2, COLUMN, TARGET[:3]),
    ("no samples", 2, np.zeros((0, 1)), np.zeros((0, 1))),
    ("str degree", "2", COLUMN, TARGET),
]


@pytest.fixture(scope="module")
def plain_main():
    return S.plain_namespace()["main"]


@pytest.fixture
def tracked():
    """The module's two scikit-learn classes replaced by subclasses of the
    same names that note a weak reference to every instance: main must
    leave none of them alive."""
    import weakref
    from sklearn.linear_model import LinearRegression
    from sklearn.preprocessing import PolynomialFeatures

    made = []

    def tracking(base):
        def __new__(cls, *args, **kwargs):
            instance = base.__new__(cls)
            made.append(weakref.ref(instance))
            return instance
        return type(base.__name__, (base,), {"__new__": __new__})

    globals_ = Vemro.__dict__
    saved = dict(globals_)
    globals_["PolynomialFeatures"] = tracking(PolynomialFeatures)
    globals_["LinearRegression"] = tracking(LinearRegression)
    try:
        yield made
    finally:
        globals_.update(saved)


@pytest.mark.parametrize("name, degree, x, y", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
def test_hostile_value_fails_as_the_plain_statements_do(plain_main, tracked, name, degree, x, y):
    tracked.clear()  # (a re-run of the test starts afresh)
    ours = located_outcome(Vemro.main, degree, x, y)
    assert ours == located_outcome(plain_main, degree, x, y)
    # scikit-learn's own caches make the block count of these calls noisy
    # (the plain function shows the same), so the check here is exact but
    # narrower: every argument and every object main made is let go.
    counts = [sys.getrefcount(v) for v in (x, y, degree)]
    for _ in range(20):
        assert located_outcome(Vemro.main, degree, x, y)[:2] == ours[:2]
    gc.collect()
    assert [sys.getrefcount(v) for v in (x, y, degree)] == counts
    assert tracked and [r for r in tracked if r() is not None] == []


class ItemRaises(list):
    def __getitem__(self, i):
        raise IndexError("item refused")


class EqRaisesValue:
    """A value that refuses comparison (and so hashing by value)."""

    def __eq__(self, other):
        raise ZeroDivisionError("no comparing")

    __hash__ = object.__hash__


@pytest.fixture(scope="module")
def quiet_heap():
    with S.frozen_heap():
        yield


def fresh(*values):
    """The values, remade at run time: not constants of this file, never
    shared or immortal, so that their reference counts are this test's
    alone."""
    return [type(v)(repr(v)) for v in values]


STANDIN_CASES = [
    ("coef_.tolist raises", S.Fit(coef_=S.RaisingToList(), intercept_=S.INTERCEPT)),
    ("intercept_.tolist raises", S.Fit(coef_=S.COEF, intercept_=S.RaisingToList())),
    ("coef_.tolist()[0] raises",
     S.Fit(coef_=Values(ItemRaises([fresh(1.0, 2.0)])), intercept_=S.INTERCEPT)),
    ("coef_ row without slicing", S.Fit(coef_=Values([S.Token("row")]), intercept_=S.INTERCEPT)),
    ("coef_ row that refuses comparison",
     S.Fit(coef_=Values([[EqRaisesValue(), fresh(1.0)[0]]]), intercept_=S.INTERCEPT)),
    ("coef_ row of huge ints",
     S.Fit(coef_=Values([[10 ** 5000] + fresh(2 ** 64, 3 ** 50)]), intercept_=S.INTERCEPT)),
    ("coef_ row with NaN",
     S.Fit(coef_=Values([fresh(math.nan, 1.0, 0.0)]), intercept_=Values(fresh(math.nan)))),
    ("tuple row, negative step",
     S.Fit(coef_=Values((tuple(fresh(3.5, 2.5, 1.5)),)), intercept_=S.INTERCEPT)),
    ("fit raises MemoryError", S.Fit(raises=MemoryError)),
]


def handed_over(fit):
    """What a case's model hands to main: the fitted attributes, what their
    tolist() gives, and the rows and items in that."""
    found = []
    for value in fit.attributes.values():
        found.append(value)
        if isinstance(value, Values):
            found.append(value.value)
            for row in value.value:
                found.append(row)
                if isinstance(row, (list, tuple)):
                    found.extend(row)
    return found


@pytest.mark.parametrize("name, fit", STANDIN_CASES, ids=[c[0] for c in STANDIN_CASES])
def test_hostile_fitted_values_fail_as_the_plain_statements_do(quiet_heap, name, fit):
    plain = S.plain_namespace()
    watched = handed_over(fit)
    with S.stand_ins():
        plain["PolynomialFeatures"] = S.StandInFeatures
        plain["LinearRegression"] = S.StandInModel
        counts = [sys.getrefcount(v) for v in watched]
        ours = located_outcome(Vemro.main, 2, S.X, fit)
        gc.collect()
        # One call, on a success or any error path, leaves every count as
        # it was (a reference dropped twice shows here, a few calls before
        # the value would be freed under the caller).
        assert [sys.getrefcount(v) for v in watched] == counts
        assert ours == located_outcome(plain["main"], 2, S.X, fit)
        deltas = S.block_growth(
            lambda n: [located_outcome(Vemro.main, 2, S.X, fit) for _ in range(n)], 500, 3, 500)
    # (A first round that grows is a cache filling up; a leak grows in all.)
    assert min(deltas) <= 0 or not S.BLOCKS_COUNTED, deltas
