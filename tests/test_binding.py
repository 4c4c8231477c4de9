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
from _support_outcomes import outcome
from _support_outcomes import (KEYWORDS_NOT_STR, KEYWORDS_REFUSED_BEFORE_THE_CALL, count_error,
                               entries, multiple_values, unexpected_keyword)

_PyObject_Call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                                   ctypes.c_void_p)(("PyObject_Call", ctypes.pythonapi))


def call_with_syntax(function, args, kwargs):
    return function(*args, **(kwargs or {}))


def call_object(function, args, kwargs):
    """PyObject_Call(function, args, kwargs), kwargs null for None."""
    return _PyObject_Call(function, tuple(args), None if kwargs is None else id(kwargs))


CALLERS = {"syntax": call_with_syntax, "PyObject_Call": call_object}


def twin(degree, x, y):
    return degree, x, y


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


D, A, B, C = (type(name, (), {"__repr__": lambda self, n=name: n})() for name in "DABC")
built_degree = "".join(["deg", "ree"])  # equal to "degree", not the same object
assert built_degree == "degree" and built_degree is not sys.intern("degree")

BOUND = "bound"


# (id, positional arguments, keyword dictionary or None, outcome, callers:
# Python syntax refuses non-str keys before any call)
CASES = [
    ("positional", (D, A, B), None, BOUND, CALLERS),
    ("keywords", (), {"degree": D, "x": A, "y": B}, BOUND, CALLERS),
    ("keywords in another order", (), {"y": B, "degree": D, "x": A}, BOUND, CALLERS),
    ("mixed 1+2", (D,), {"y": B, "x": A}, BOUND, CALLERS),
    ("mixed 2+1", (D, A), {"y": B}, BOUND, CALLERS),
    ("empty keyword dict", (D, A, B), {}, BOUND, CALLERS),
    ("built degree", (), {built_degree: D, "x": A, "y": B}, BOUND, CALLERS),
    ("str subclass keys", (D,), {KeyStr("x"): A, KeyStr("y"): B}, BOUND, CALLERS),
    ("no arguments", (), None, count_error(0), CALLERS),
    ("one", (D,), None, count_error(1), CALLERS),
    ("two", (D, A), None, count_error(2), CALLERS),
    ("four", (D, A, B, C), None, count_error(4), CALLERS),
    ("five", (D, A, B, C, C), None, count_error(5), CALLERS),
    ("none, empty dict", (), {}, count_error(0), CALLERS),
    ("one, empty dict", (D,), {}, count_error(1), CALLERS),
    ("two, empty dict", (D, A), {}, count_error(2), CALLERS),
    ("four, empty dict", (D, A, B, C), {}, count_error(4), CALLERS),
    ("degree missing", (), {"x": A, "y": B}, count_error(0), CALLERS),
    ("four with a duplicate", (D, A, B, C), {"x": A}, count_error(4), CALLERS),
    ("four with an unknown", (D, A, B, C), {"z": C}, count_error(4), CALLERS),
    ("four with a non-str", (D, A, B, C), {1: C}, count_error(4), ["PyObject_Call"]),
    ("x missing after degree", (D,), {"y": B}, count_error(1), CALLERS),
    ("x missing after degree=", (), {"degree": D, "y": B}, count_error(1), CALLERS),
    ("x and y missing", (), {"degree": D}, count_error(1), CALLERS),
    ("x missing, with a non-str", (D,), {"y": B, 1: C}, count_error(1), ["PyObject_Call"]),
    ("x missing, with an unknown", (D,), {"z": C, "y": B}, count_error(1), CALLERS),
    ("y missing", (), {"degree": D, "x": A}, count_error(2), CALLERS),
    ("y missing before x twice", (D, A), {"x": C}, count_error(2), CALLERS),
    ("y missing before an unknown", (), {"degree": D, "x": A, "z": C}, count_error(2), CALLERS),
    ("x twice", (D, A, B), {"x": C}, multiple_values("x"), CALLERS),
    ("degree twice", (D, A, B), {"degree": C}, multiple_values("degree"), CALLERS),
    ("x twice after y", (D, A), {"y": B, "x": C}, multiple_values("x"), CALLERS),
    ("degree twice after x, y", (D,), {"x": A, "y": B, "degree": C}, multiple_values("degree"),
     CALLERS),
    ("built degree twice", (D, A, B), {built_degree: C}, multiple_values("degree"), CALLERS),
    ("str subclass y twice", (D, A, B), {KeyStr("y"): C}, multiple_values("y"), CALLERS),
    ("unknown after three", (D, A, B), {"z": C}, unexpected_keyword("z"), CALLERS),
    ("unknown after keywords", (D,), {"x": A, "y": B, "z": C}, unexpected_keyword("z"), CALLERS),
    ("unknown after all keywords", (), {"degree": D, "x": A, "y": B, "z": C},
     unexpected_keyword("z"), CALLERS),
    # The built name must match its open parameter by text, or the message
    # would name it instead of z.
    ("built degree then unknown", (), {built_degree: D, "x": A, "y": B, "z": C},
     unexpected_keyword("z"), CALLERS),
    ("str subclass then unknown", (), {KeyStr("degree"): D, "x": A, "y": B, KeyStr("z"): C},
     unexpected_keyword("z"), CALLERS),
    ("unknown before duplicate", (D, A, B), {"z": C, "x": C}, unexpected_keyword("z"), CALLERS),
    ("duplicate before unknown", (D, A, B), {"x": C, "z": C}, multiple_values("x"), CALLERS),
    ("other case", (D, A, B), {"X": C}, unexpected_keyword("X"), CALLERS),
    ("same length", (D, A, B), {"degreE": C}, unexpected_keyword("degreE"), CALLERS),
    ("prefix", (D, A, B), {"degre": C}, unexpected_keyword("degre"), CALLERS),
    ("non-str after three", (D, A, B), {1: C}, KEYWORDS_NOT_STR, ["PyObject_Call"]),
    ("bytes after three", (D, A, B), {b"x": C}, KEYWORDS_NOT_STR, ["PyObject_Call"]),
    ("non-str after keywords", (), {"degree": D, "x": A, "y": B, 1: C}, KEYWORDS_NOT_STR,
     ["PyObject_Call"]),
    ("non-str before unknown", (D, A, B), {1: C, "z": C}, KEYWORDS_NOT_STR, ["PyObject_Call"]),
    ("unknown before non-str", (D, A, B), {"z": C, 1: C}, unexpected_keyword("z"),
     ["PyObject_Call"]),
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
        assert (body["degree"], body["x"], body["y"]) == (D, A, B)
        assert body["degree"] is D and body["x"] is A and body["y"] is B
        assert twin_result == (D, A, B)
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
    assert [e for e in found if e[0] == "Vemro.py"] == [("Vemro.py", 9, "Vemro.main")]
    assert found[-1] == ("Vemro.py", 9, "Vemro.main")  # nothing ran below it


@pytest.mark.parametrize("caller", sorted(CALLERS))
def test_a_lookup_that_raises_passes_its_error_on(body, caller):
    # Finding "x" among the keywords compares the EqRaises key, a str
    # subclass whose own __eq__ decides as in the interpreter's binding: its
    # ZeroDivisionError reaches the caller, not a count error.
    kwargs = {EqRaises("x"): A, "y": B}
    with pytest.raises(ZeroDivisionError, match="^no comparing$") as info:
        CALLERS[caller](Vemro.main, (D,), kwargs)
    assert info.value.__context__ is None
    # main's entry, then the comparison it ran.
    found = entries(info.value)
    assert [e for e in found if e[0] == "Vemro.py"] == [("Vemro.py", 9, "Vemro.main")]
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
    return {"k%d" % i: C for i in range(n)}


# (id, arguments and keywords of the call for n, its message for n: None
# when it binds)
SHAPES = [
    ("positional", lambda n: ((D,) * n, None), lambda n: None if n == 3 else count_error(n)),
    ("positional, unknown keywords", lambda n: ((D,) * n, extra_keywords(n)),
     lambda n: count_error(n) if n != 3 else unexpected_keyword("k0")),
    ("three, unknown keywords", lambda n: ((D, A, B), extra_keywords(n)),
     lambda n: None if n == 0 else unexpected_keyword("k0")),
    ("keywords, then unknown ones", lambda n: ((), dict({"degree": D, "x": A, "y": B}, **extra_keywords(n))),
     lambda n: None if n == 0 else unexpected_keyword("k0")),
    ("unknown keywords, then the parameters", lambda n: ((), dict(extra_keywords(n), degree=D, x=A, y=B)),
     lambda n: None if n == 0 else unexpected_keyword("k0")),
    ("unknown keywords, y missing", lambda n: ((D,), dict(extra_keywords(n), x=A)),
     lambda n: count_error(2)),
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
        "x missing": ((D,), {"y": B}),
        "y missing": ((D, A), {"x": C}),
        "keywords": ((D, A, B), {"z": C}),
    }
    names = {}
    for site, (args, kwargs) in calls.items():
        with pytest.raises(TypeError) as info:
            call_object(Vemro.main, args, kwargs)
        filename, line, name = entries(info.value)[-1]
        assert (filename, line) == ("Vemro.py", 9)
        prefix, _, implementation_line = name.rpartition(":")
        assert prefix == "Vemro.main (module/main.cpp"
        assert int(implementation_line.rstrip(")")) > 0
        names[site] = name
    assert len({names["count"], names["x missing"], names["keywords"]}) == 3, names
    assert names["y missing"] not in (names["count"], names["keywords"]), names
    monkeypatch.setattr(support, "cline_in_traceback", False)
    with pytest.raises(TypeError) as info:
        call_object(Vemro.main, (), None)
    assert entries(info.value)[-1] == ("Vemro.py", 9, "Vemro.main")
    assert body["entered"] == 0


# --- what Python's tools see -------------------------------------------------------


def test_signature_is_degree_x_y():
    signature = inspect.signature(Vemro.main)
    assert str(signature) == "(degree, x, y)"
    assert [p.kind for p in signature.parameters.values()] == \
        [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 3
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())
    assert signature == inspect.signature(oracle.main)


def test_help_shows_signature_and_docstring(capsys):
    help(Vemro.main)
    shown = capsys.readouterr().out
    assert "main(degree, x, y)" in shown
    doc = inspect.getdoc(Vemro.main)
    assert doc == inspect.getdoc(oracle.main)
    assert doc.splitlines() == ["Vemro:回归函数", "degree:回归多项式的最高次数",
                                "x:输入数据,一维矩阵", "y:输出数据,一维矩阵", "返回值为各项的系数"]
    for line in doc.splitlines():
        assert line in shown
