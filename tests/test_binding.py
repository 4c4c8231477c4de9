"""How Vemro.main binds degree, x and y, and what it says about wrong calls.

The globals the body reads are replaced by recorders, so a call that binds
shows which objects became degree, x and y, and a call that does not bind
shows that the body never ran.  Each call goes once through Python's call
syntax and once through PyObject_Call, which hands the keyword dictionary
(empty, or with keys that Python syntax refuses) to the function's call.  A
plain Python function with the same parameters, called the same way, must
accept exactly the calls main accepts; where the interpreter refuses a
non-str key before any function runs, main gets the interpreter's own error.
"""

import ctypes
import inspect
import sys

import numpy as np
import pytest

import Vemro
import oracle
from _support_calls import EqRaises, KeyStr
from _support_foundation import LINE, MAIN_PARAMETERS, MAIN_SIGNATURE, count_error, plain_twin
from _support_outcomes import (KEYWORDS_NOT_STR, KEYWORDS_REFUSED_BEFORE_THE_CALL, entries, multiple_values,
                               outcome, unexpected_keyword)

_PyObject_Call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                                   ctypes.c_void_p)(("PyObject_Call", ctypes.pythonapi))


def call_with_syntax(function, args, kwargs):
    return function(*args, **(kwargs or {}))


def call_object(function, args, kwargs):
    """PyObject_Call(function, args, kwargs), kwargs null for None."""
    return _PyObject_Call(function, tuple(args), None if kwargs is None else id(kwargs))


CALLERS = {"syntax": call_with_syntax, "PyObject_Call": call_object}


twin = plain_twin()


@pytest.fixture
def body(monkeypatch):
    """What the body of main saw: "entered" counts runs of its first
    statement; "degree", "x", "y" are the objects it got."""
    seen = {"entered": 0}

    def table(factory):
        seen["entered"] += 1
        return {}

    class Powers:
        def __init__(self, degree):
            seen["degree"] = degree

        def fit_transform(self, x):
            seen["x"] = x
            return "features"

    class Model:
        def fit(self, features, y):
            seen["y"] = y
            self.coef_ = np.array([[4.0, 2.0]])
            self.intercept_ = np.array([1.0])

    monkeypatch.setattr(Vemro, "defaultdict", table)
    monkeypatch.setattr(Vemro, "PolynomialFeatures", Powers)
    monkeypatch.setattr(Vemro, "LinearRegression", Model)
    return seen


def named(name):
    """An object that shows as `name`."""
    return type(name, (), {"__repr__": lambda self: name})()


# Every case is written against main's parameters as the source declares
# them (MAIN_PARAMETERS): one object per parameter, which a call that binds
# must hand over as it is, and EXTRA for any argument beyond them.
P = MAIN_PARAMETERS
N = len(P)
FIRST, SECOND, LAST = P[0], P[1], P[-1]
VALUES = tuple(named(name) for name in P)
EXTRA = named("extra")
UNKNOWN = "z"
assert UNKNOWN not in P


def positional(count):
    """The first `count` arguments by position, EXTRA beyond main's own."""
    return VALUES[:count] + (EXTRA,) * (count - N)


def by_name(names, key=str):
    """{key(name): its value} for the parameters `names`, in that order."""
    return {key(name): VALUES[P.index(name)] for name in names}


def built(text):
    """A str equal to `text` that is not the interned name itself."""
    made = "".join(list(text))
    assert made == text and made is not sys.intern(text)
    return made


# The objects that the body's stand-ins see, as its statements pass the
# parameters on (PolynomialFeatures(degree=degree), fit_transform(x),
# fit(x, y)).
BODY_SEES = ("degree", "x", "y")

BOUND = "bound"
BOTH = CALLERS
CALL_ONLY = ["PyObject_Call"]  # Python syntax refuses non-str keys before any call

# (id, positional arguments, keyword dictionary or None, outcome, callers)
CASES = [
    ("positional", positional(N), None, BOUND, BOTH),
    ("keywords", (), by_name(P), BOUND, BOTH),
    ("keywords in another order", (), by_name(P[-1:] + P[:-1]), BOUND, BOTH),
    ("first by position, the rest by name", positional(1), by_name(P[:0:-1]), BOUND, BOTH),
    ("the last by name", positional(N - 1), by_name(P[-1:]), BOUND, BOTH),
    ("empty keyword dict", positional(N), {}, BOUND, BOTH),
    ("built first name", (), {**by_name(P[:1], built), **by_name(P[1:])}, BOUND, BOTH),
    ("str subclass keys", positional(1), by_name(P[1:], KeyStr), BOUND, BOTH),
] + [
    ("%d positional" % count, positional(count), None, count_error(count), BOTH)
    for count in range(N + 3) if count != N
] + [
    ("%d positional, empty dict" % count, positional(count), {}, count_error(count), BOTH)
    for count in range(N + 2) if count != N
] + [
    ("first missing", (), by_name(P[1:]), count_error(0), BOTH),
    ("one too many with a duplicate", positional(N + 1), {SECOND: EXTRA}, count_error(N + 1), BOTH),
    ("one too many with an unknown", positional(N + 1), {UNKNOWN: EXTRA}, count_error(N + 1), BOTH),
    ("one too many with a non-str", positional(N + 1), {1: EXTRA}, count_error(N + 1), CALL_ONLY),
    ("second missing after the first", positional(1), by_name(P[2:]), count_error(1), BOTH),
    ("second missing after the first by name", (), by_name((FIRST,) + P[2:]), count_error(1), BOTH),
    ("all but the first missing", (), by_name(P[:1]), count_error(1), BOTH),
    ("second missing, with a non-str", positional(1), {**by_name(P[2:]), 1: EXTRA}, count_error(1),
     CALL_ONLY),
    ("second missing, with an unknown", positional(1), {UNKNOWN: EXTRA, **by_name(P[2:])},
     count_error(1), BOTH),
    ("last missing", (), by_name(P[:-1]), count_error(N - 1), BOTH),
    ("last missing before the second twice", positional(N - 1), {SECOND: EXTRA}, count_error(N - 1),
     BOTH),
    ("last missing before an unknown", (), {**by_name(P[:-1]), UNKNOWN: EXTRA}, count_error(N - 1),
     BOTH),
    ("second twice", positional(N), {SECOND: EXTRA}, multiple_values(SECOND), BOTH),
    ("first twice", positional(N), {FIRST: EXTRA}, multiple_values(FIRST), BOTH),
    ("second twice after the last", positional(N - 1), {**by_name(P[N - 1:]), SECOND: EXTRA},
     multiple_values(SECOND), BOTH),
    ("first twice after the others", positional(1), {**by_name(P[1:]), FIRST: EXTRA},
     multiple_values(FIRST), BOTH),
    ("built first name twice", positional(N), {built(FIRST): EXTRA}, multiple_values(FIRST), BOTH),
    ("str subclass last twice", positional(N), {KeyStr(LAST): EXTRA}, multiple_values(LAST), BOTH),
    ("unknown after all by position", positional(N), {UNKNOWN: EXTRA}, unexpected_keyword(UNKNOWN),
     BOTH),
    ("unknown after keywords", positional(1), {**by_name(P[1:]), UNKNOWN: EXTRA},
     unexpected_keyword(UNKNOWN), BOTH),
    ("unknown after all keywords", (), {**by_name(P), UNKNOWN: EXTRA}, unexpected_keyword(UNKNOWN),
     BOTH),
    # The built name must match its open parameter by text, or the message
    # would name it instead of the unknown one.
    ("built first name then unknown", (), {**by_name(P[:1], built), **by_name(P[1:]), UNKNOWN: EXTRA},
     unexpected_keyword(UNKNOWN), BOTH),
    ("str subclass then unknown", (), {**by_name(P[:1], KeyStr), **by_name(P[1:]), KeyStr(UNKNOWN): EXTRA},
     unexpected_keyword(UNKNOWN), BOTH),
    ("unknown before duplicate", positional(N), {UNKNOWN: EXTRA, SECOND: EXTRA},
     unexpected_keyword(UNKNOWN), BOTH),
    ("duplicate before unknown", positional(N), {SECOND: EXTRA, UNKNOWN: EXTRA},
     multiple_values(SECOND), BOTH),
    ("other case", positional(N), {SECOND.upper(): EXTRA}, unexpected_keyword(SECOND.upper()), BOTH),
    ("same length", positional(N), {FIRST[:-1] + FIRST[-1].upper(): EXTRA},
     unexpected_keyword(FIRST[:-1] + FIRST[-1].upper()), BOTH),
    ("prefix", positional(N), {FIRST[:-1]: EXTRA}, unexpected_keyword(FIRST[:-1]), BOTH),
    ("non-str after all by position", positional(N), {1: EXTRA}, KEYWORDS_NOT_STR, CALL_ONLY),
    ("bytes after all by position", positional(N), {SECOND.encode(): EXTRA}, KEYWORDS_NOT_STR,
     CALL_ONLY),
    ("non-str after keywords", (), {**by_name(P), 1: EXTRA}, KEYWORDS_NOT_STR, CALL_ONLY),
    ("non-str before unknown", positional(N), {1: EXTRA, UNKNOWN: EXTRA}, KEYWORDS_NOT_STR,
     CALL_ONLY),
    ("unknown before non-str", positional(N), {UNKNOWN: EXTRA, 1: EXTRA},
     unexpected_keyword(UNKNOWN), CALL_ONLY),
]


@pytest.mark.parametrize("caller, args, kwargs, expected", [
    pytest.param(caller, *case[1:4], id="%s-%s" % (case[0], caller))
    for case in CASES for caller in sorted(CALLERS) if caller in case[4]])
def test_binding(body, caller, args, kwargs, expected):
    call = CALLERS[caller]
    twin_kwargs = None if kwargs is None else dict(kwargs)
    try:
        twin_result = call(twin, args, twin_kwargs)
    except TypeError as exc:
        twin_result = None
        if str(exc) == KEYWORDS_REFUSED_BEFORE_THE_CALL:
            expected = KEYWORDS_REFUSED_BEFORE_THE_CALL

    if expected is BOUND:
        text = call(Vemro.main, args, kwargs)
        assert text == '{"coef": [2.0], "intercept": [1.0]}'
        assert body["entered"] == 1
        assert all(body[name] is VALUES[P.index(name)] for name in BODY_SEES), body
        assert twin_result == VALUES
        return

    with pytest.raises(TypeError) as info:
        call(Vemro.main, args, kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == expected
    found = entries(info.value)
    assert body["entered"] == 0
    assert twin_result is None  # Python rejects the same call
    if expected == KEYWORDS_REFUSED_BEFORE_THE_CALL:
        assert not [e for e in found if e[0] == "Vemro.py"]  # main never ran
        return
    assert [e for e in found if e[0] == "Vemro.py"] == [("Vemro.py", LINE.MAIN, "Vemro.main")]
    assert found[-1] == ("Vemro.py", LINE.MAIN, "Vemro.main")  # nothing ran below it


@pytest.mark.parametrize("caller", sorted(CALLERS))
def test_a_lookup_that_raises_passes_its_error_on(body, caller):
    # Finding "x" among the keywords compares the EqRaises key, a str
    # subclass whose own __eq__ decides as in the interpreter's binding: its
    # ZeroDivisionError reaches the caller, not a count error.
    kwargs = {EqRaises(SECOND): EXTRA, **by_name(P[2:])}
    with pytest.raises(ZeroDivisionError, match="^no comparing$") as info:
        CALLERS[caller](Vemro.main, positional(1), kwargs)
    assert info.value.__context__ is None
    # main's entry, then the comparison it ran.
    found = entries(info.value)
    assert [e for e in found if e[0] == "Vemro.py"] == [("Vemro.py", LINE.MAIN, "Vemro.main")]
    assert found[-2][0] == "Vemro.py" and found[-1][2] == "__eq__"
    assert body["entered"] == 0


# --- any number of arguments -------------------------------------------------------
#
# 0 to 300 positional arguments and keywords, each call twice (the count
# error's text is kept for the counts called most often, and the second call
# reads what the first one kept), through the call syntax and through
# PyObject_Call (whose keyword dictionary is copied, on the stack for a few
# arguments and in a block of its own for more).

MANY = 300


def extra_keywords(n):
    names = ["k%d" % i for i in range(n)]
    assert not set(names) & set(P)
    return {name: EXTRA for name in names}


def first_unknown(n):
    return None if n == 0 else unexpected_keyword("k0")


# (id, arguments and keywords of the call for n, its message for n: None
# when it binds)
SHAPES = [
    ("positional", lambda n: (positional(n), None), lambda n: None if n == N else count_error(n)),
    ("positional, unknown keywords", lambda n: (positional(n), extra_keywords(n)),
     lambda n: count_error(n) if n != N else unexpected_keyword("k0")),
    ("all by position, unknown keywords", lambda n: (positional(N), extra_keywords(n)), first_unknown),
    ("keywords, then unknown ones", lambda n: ((), {**by_name(P), **extra_keywords(n)}), first_unknown),
    ("unknown keywords, then the parameters", lambda n: ((), {**extra_keywords(n), **by_name(P)}),
     first_unknown),
    ("unknown keywords, the last missing", lambda n: (positional(1), {**extra_keywords(n), **by_name(P[1:-1])}),
     lambda n: count_error(N - 1)),
]


@pytest.mark.parametrize("caller", sorted(CALLERS))
@pytest.mark.parametrize("shape, expected", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
def test_any_number_of_arguments(body, caller, shape, expected):
    call = CALLERS[caller]
    wrong = []
    for n in range(MANY + 1):
        args, kwargs = shape(n)
        message = expected(n)
        # The plain twin accepts exactly the calls that main accepts.
        assert outcome(call, twin, args, kwargs)[0] == ("returned" if message is None else "raised")
        for _ in range(2):
            got = outcome(call, Vemro.main, args, kwargs)
            if message is None:
                good = got == ("returned", '{"coef": [2.0], "intercept": [1.0]}')
            else:
                good = got == ("raised", TypeError, message)
            if not good:
                wrong.append((n, got))
    assert not wrong, wrong[:5]


def test_failure_sites_have_their_own_implementation_lines(body, monkeypatch):
    # The count error, a parameter that no keyword names (the binding loops
    # over the parameters) and a keyword that fails.
    support = sys.modules["_vemro_runtime"]
    monkeypatch.setattr(support, "cline_in_traceback", True, raising=False)
    calls = {
        "count": ((), None),
        "second missing": (positional(1), by_name(P[2:])),
        "last missing": (positional(N - 1), {SECOND: EXTRA}),
        "keywords": (positional(N), {UNKNOWN: EXTRA}),
    }
    names = {}
    for site, (args, kwargs) in calls.items():
        with pytest.raises(TypeError) as info:
            call_object(Vemro.main, args, kwargs)
        filename, line, name = entries(info.value)[-1]
        assert (filename, line) == ("Vemro.py", LINE.MAIN)
        prefix, _, implementation_line = name.rpartition(":")
        assert prefix == "Vemro.main (module/main.cpp"
        assert int(implementation_line.rstrip(")")) > 0
        names[site] = name
    assert len({names["count"], names["second missing"], names["keywords"]}) == 3, names
    assert names["last missing"] not in (names["count"], names["keywords"]), names
    monkeypatch.setattr(support, "cline_in_traceback", False)
    with pytest.raises(TypeError) as info:
        call_object(Vemro.main, (), None)
    assert entries(info.value)[-1] == ("Vemro.py", LINE.MAIN, "Vemro.main")
    assert body["entered"] == 0


# --- what Python's tools see -------------------------------------------------------


def test_signature_is_the_sources():
    signature = inspect.signature(Vemro.main)
    assert signature == MAIN_SIGNATURE == inspect.signature(oracle.main)
    # What main's binding does: every parameter by position or keyword,
    # none with a default.
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())


def test_help_shows_signature_and_docstring(capsys):
    help(Vemro.main)
    shown = capsys.readouterr().out
    assert "main%s" % MAIN_SIGNATURE in shown
    doc = inspect.getdoc(Vemro.main)
    assert doc == inspect.getdoc(oracle.main)
    assert doc.splitlines() == ["Vemro:回归函数", "degree:回归多项式的最高次数",
                                "x:输入数据,一维矩阵", "y:输出数据,一维矩阵", "返回值为各项的系数"]
    for line in doc.splitlines():
        assert line in shown
