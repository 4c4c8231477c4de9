"""Call paths of Vemro.main and the measurements made on them.

Shared by the stress tests (tests/test_stress_*.py) and by the reliability
command (tools/reliability), which runs the same measurements in other
interpreters and builds and writes the figures.

A *path* is one way through main: a success by position or keyword, one of
the binding errors, or the failure of one statement of the body.  The body's
failures are reached with light stand-ins for scikit-learn's two classes,
patched into the module's globals, so that many thousand calls take well
under a second; the real scikit-learn runs the success path separately.

Everything here uses only the standard library, NumPy, the module and the
other support modules beside this one.
"""

import collections
import contextlib
import ctypes
import gc
import sys

import numpy as np

import Vemro
from _support_calls import EqRaises, KeyStr, Token
from _support_foundation import LINE, MAIN_PARAMETERS, SOURCE
from _support_outcomes import KEYWORDS_REFUSED_BEFORE_THE_CALL, vemro_entries
from _support_standins import Fit, RaisingToList, StandInFeatures, StandInModel

# The source that main's traceback entries point into ("Vemro.py", kept as
# tests/oracle.py), line for line: compiled as plain Python it is the oracle
# the module must agree with.
VEMRO_SOURCE = SOURCE


def plain_namespace():
    """A fresh namespace in which the source above has run: its `main` is
    the plain Python function the module's main stands for."""
    namespace = {"__name__": "Vemro_plain"}
    exec(compile(VEMRO_SOURCE, "Vemro.py", "exec"), namespace)
    return namespace


# --- Sample data ----------------------------------------------------------------

X = np.arange(8.0).reshape(-1, 1)
Y = 1.0 + 2.0 * X + 0.5 * X ** 2


# --- Stand-ins for the two scikit-learn classes ---------------------------------------
# The body's own work is the same with them: the same lookups, calls,
# attribute reads and subscriptions (tests/_support_standins.py).

COEF = np.array([[0.0, 2.0, 0.5]])
INTERCEPT = np.array([1.0])
GOOD = Fit(coef_=COEF, intercept_=INTERCEPT)


def call_with_any_keywords(function, args, kwargs):
    """Calls through PyObject_Call, which hands over a keyword dictionary
    whatever its keys are (a call from Python code refuses non-str keys
    before the callee sees them)."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(function, tuple(args), kwargs)


def _refused_before_the_call():
    """Whether the interpreter itself refuses a non-str key of a call's
    keyword dictionary before the callee runs (from 3.9), as it does for a
    plain function; up to 3.8 the callee's binding meets the key."""
    def plain(**kwargs):
        return kwargs
    try:
        call_with_any_keywords(plain, (), {1: 2})
    except TypeError as exc:
        return str(exc) == KEYWORDS_REFUSED_BEFORE_THE_CALL
    return False


REFUSED_BEFORE_THE_CALL = _refused_before_the_call()


def table_refusing(key, refusal=lambda name: LookupError("no store of %s" % name)):
    """A defaultdict whose store under `key` raises refusal(key): the
    failure of line 24 or 25 after its value is made."""
    class RefusingTable(collections.defaultdict):
        def __setitem__(self, name, value):
            if name == key:
                raise refusal(name)
            collections.defaultdict.__setitem__(self, name, value)
    return RefusingTable


class Path:
    """One way through main.  `missing` names globals removed for the call,
    `replaced` globals bound to other values for it,
    `error` is the expected exception type (None for a success) and `line`
    the Vemro.py line of the entry main adds for it."""

    def __init__(self, name, args=(), kwargs=None, error=None, line=None, missing=(),
                 any_keys=False, replaced=None):
        self.name = name
        self.replaced = replaced or {}
        self.args = tuple(args)
        self.kwargs = kwargs
        self.error = error
        self.line = line
        self.missing = missing
        self.any_keys = any_keys

    def arranged(self, space=None):
        """The module's globals (or the namespace `space`) as the path needs
        them (stand_ins)."""
        return stand_ins(self.missing, self.replaced, space)

    @property
    def entry_lines(self):
        """The lines of main's traceback entries for the failure: none where
        main never ran."""
        return [] if self.line is None else [self.line]

    def call(self, function=None):
        """The path's call of main, or of `function` (the plain main)."""
        function = function or Vemro.main
        if self.any_keys:
            return call_with_any_keywords(function, self.args, self.kwargs)
        if self.kwargs is None:
            return function(*self.args)
        return function(*self.args, **self.kwargs)

    def __repr__(self):
        return self.name


def at_line(statement, what, args, kwargs, error, missing=(), replaced=None):
    """The failure of main's statement LINE.<statement>: a path named, as
    the figures are keyed, after that statement's LINE_ name."""
    return Path("LINE_%s: %s" % (statement, what), args, kwargs, error, getattr(LINE, statement), missing,
                replaced=replaced)


def _paths():
    d, x, y, other = Token("degree"), X, GOOD, Token("other")
    # One value per parameter of main (MAIN_PARAMETERS): those its body
    # passes on, a token for any other.
    named = dict({name: Token(name) for name in MAIN_PARAMETERS}, degree=d, x=x, y=y)
    values = tuple(named[name] for name in MAIN_PARAMETERS)
    first, second, last = MAIN_PARAMETERS[0], MAIN_PARAMETERS[1], MAIN_PARAMETERS[-1]
    n = len(values)

    def by_name(names, key=str):
        return {key(name): named[name] for name in names}

    def with_values(**changed):
        """The arguments by position, with the values `changed` in place."""
        return tuple(dict(named, **changed)[name] for name in MAIN_PARAMETERS)

    return [
        Path("ok positional", values),
        Path("ok keywords", (), by_name(MAIN_PARAMETERS)),
        Path("ok keywords reordered", (), by_name(MAIN_PARAMETERS[::-1])),
        Path("ok mixed", values[:1], by_name(MAIN_PARAMETERS[:0:-1])),
        Path("ok str-subclass keys", (), by_name(MAIN_PARAMETERS, KeyStr)),
        Path("ok empty keywords", values, {}),
        Path("bind: no arguments", (), None, TypeError, LINE.MAIN),
        Path("bind: one positional too many", values + (other,), None, TypeError, LINE.MAIN),
        Path("bind: second missing", values[:1], by_name(MAIN_PARAMETERS[2:]), TypeError, LINE.MAIN),
        Path("bind: last missing", values[:-1], {"z": other}, TypeError, LINE.MAIN),
        Path("bind: unexpected keyword", values, {"z": other}, TypeError, LINE.MAIN),
        Path("bind: multiple values", values, {second: named[second]}, TypeError, LINE.MAIN),
        Path("bind: multiple values, subclass key", values[:n - 1],
             {last: named[last], KeyStr(second): named[second]}, TypeError, LINE.MAIN),
        # (No entry of main where the interpreter refuses the key itself.)
        Path("bind: non-str key", values, {1: other}, TypeError,
             None if REFUSED_BEFORE_THE_CALL else LINE.MAIN, any_keys=True),
        # A str subclass's own __eq__ decides whether it names a parameter,
        # as in the interpreter's binding; its error is passed on.
        Path("bind: key whose __eq__ raises, extra", values[:n - 1],
             {last: named[last], EqRaises("q"): other}, ZeroDivisionError, LINE.MAIN),
        Path("bind: key whose __eq__ raises, looked up", values[:n - 1], {EqRaises(last): named[last]},
             ZeroDivisionError, LINE.MAIN),
        at_line("RESULT", "defaultdict missing", with_values(), None, NameError, ("defaultdict",)),
        at_line("POLY", "PolynomialFeatures raises", with_values(degree="bad degree"), None, ValueError),
        at_line("X", "fit_transform raises", with_values(x="bad x"), None, ValueError),
        at_line("MODEL", "LinearRegression missing", with_values(), None, NameError, ("LinearRegression",)),
        at_line("FIT", "fit raises", with_values(y=Fit(raises=KeyError)), None, KeyError),
        at_line("INTERCEPT", "no intercept_", with_values(y=Fit(coef_=COEF)), None, AttributeError),
        at_line("COEF", "no coef_", with_values(y=Fit(intercept_=INTERCEPT)), None, AttributeError),
        at_line("RESULT_COEF", "tolist raises",
                with_values(y=Fit(coef_=RaisingToList(), intercept_=INTERCEPT)), None, RuntimeError),
        at_line("RESULT_COEF", "empty coef_",
                with_values(y=Fit(coef_=np.zeros((0, 3)), intercept_=INTERCEPT)), None, IndexError),
        at_line("RESULT_COEF", "store refused", with_values(), None, LookupError,
                replaced={"defaultdict": table_refusing("coef")}),
        at_line("RESULT_INTERCEPT", "store refused", with_values(), None, LookupError,
                replaced={"defaultdict": table_refusing("intercept")}),
        at_line("RESULT_INTERCEPT", "intercept_ has no tolist",
                with_values(y=Fit(coef_=COEF, intercept_=3.5)), None, AttributeError),
        at_line("RETURN", "not serialisable",
                with_values(y=Fit(coef_=np.array([[object(), object(), 1]]), intercept_=INTERCEPT)), None,
                TypeError),
        at_line("RETURN", "json missing", with_values(), None, NameError, ("json",)),
    ]


PATHS = _paths()


@contextlib.contextmanager
def stand_ins(missing=(), replaced=None, space=None):
    """The module's globals (or the namespace `space`) with the two
    stand-in classes and the values of `replaced`, and without the names in
    `missing`; everything is put back afterwards."""
    globals_ = Vemro.__dict__ if space is None else space
    replaced = replaced or {}
    saved = {name: globals_[name] for name in ("PolynomialFeatures", "LinearRegression") + tuple(missing)
             + tuple(replaced)}
    try:
        globals_["PolynomialFeatures"] = StandInFeatures
        globals_["LinearRegression"] = StandInModel
        globals_.update(replaced)
        for name in missing:
            del globals_[name]
        yield
    finally:
        globals_.update(saved)


# --- Measurements ------------------------------------------------------------------------

# Under PYTHONMALLOC=malloc (the sanitizer and valgrind runs) the
# interpreter counts no blocks, and block figures mean nothing.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0

@contextlib.contextmanager
def frozen_heap():
    """Moves what exists now out of the collector's sight (3.7 and later),
    so that each collection of a measurement sees only what the calls made
    and takes microseconds instead of a pass over scikit-learn's objects."""
    gc.collect()
    freeze = getattr(gc, "freeze", None)
    if freeze is not None:
        freeze()
    try:
        yield
    finally:
        if freeze is not None:
            gc.unfreeze()


def run_path(path, calls, function=None):
    """Calls the path `calls` times (of main, or of `function`) and checks
    that each outcome is the one expected."""
    for _ in range(calls):
        try:
            path.call(function)
        except BaseException as exc:  # noqa: B902
            if path.error is None or type(exc) is not path.error:
                raise
        else:
            if path.error is not None:
                raise AssertionError("%s: no %s" % (path, path.error.__name__))


def block_growth(call_many, calls, rounds, warmup, full=False):
    """Allocated blocks gained by each of `rounds` rounds of `calls` calls,
    after a warm-up round (caches and free lists fill there), less what a
    round of no calls gains (3.6 counts one block for the measuring
    itself).

    The collector is off during a round, so that everything the round made
    is still in the youngest generation at its end, where one collection
    of that generation finds every cycle among it: exact, and fast even in
    a process full of scikit-learn's objects.  scikit-learn's own garbage
    needs `full` collections (cheap only with the heap frozen)."""
    generation = 2 if full else 0

    def one_round(n):
        gc.collect(generation)
        before = sys.getallocatedblocks()
        call_many(n)
        gc.collect(generation)
        return sys.getallocatedblocks() - before

    enabled = gc.isenabled()
    call_many(warmup)
    gc.collect()
    gc.disable()
    try:
        one_round(0)
        overhead = min(one_round(0), one_round(0))
        return [one_round(calls) - overhead for _ in range(rounds)]
    finally:
        if enabled:
            gc.enable()


def _last_exception(path):
    try:
        path.call()
    except BaseException as exc:  # noqa: B902
        return exc
    return None


def watched_objects(path):
    """What a path hands main or main keeps: its arguments, keyword keys and
    values, main itself, its code object, and the code object of the
    traceback entry main adds (the module caches it)."""
    objects = [Vemro.main, Vemro.main.__code__] + list(path.args)
    if path.kwargs:
        objects += list(path.kwargs.values()) + list(path.kwargs.keys())
    exc = _last_exception(path)
    if exc is not None:
        objects += [code for _, _, code in vemro_entries(exc)]
    del exc
    # Exact ints and strs are shared with the rest of the process (small
    # ints, interned names): their counts say nothing about main.
    return [o for o in objects if type(o) not in (int, str)] + COUNTED_SINGLETONS


def _counted(obj):
    """Whether `obj`'s reference count moves (up to 3.11; from 3.12 None,
    True, False and small ints are immortal)."""
    before = sys.getrefcount(obj)
    held = [obj] * 3
    moved = sys.getrefcount(obj) - before == 3
    del held
    return moved


# The objects that every call of main meets and that a reference taken or
# dropped too many would move: None and the booleans, where their counts
# move.  (Small ints move too, but the measurement's own figures hold them.)
COUNTED_SINGLETONS = [o for o in (None, True, False) if _counted(o)]


# The attributes of main as a function object: each read, and each write of
# the value it holds, keeps and drops nothing.
FUNCTION_READS = ("__defaults__", "__kwdefaults__", "__doc__", "__name__", "__qualname__", "__module__",
                  "__dict__", "__code__", "__globals__", "__closure__", "__annotations__", "__self__",
                  "__text_signature__", "__reduce__")
FUNCTION_WRITES = ("__defaults__", "__kwdefaults__", "__doc__", "__name__", "__qualname__", "__module__",
                   "__annotations__", "__dict__")


def access_function_attributes(calls):
    main = Vemro.main
    present = [name for name in FUNCTION_READS if hasattr(main, name)]
    for _ in range(calls):
        for name in present:
            getattr(main, name)
        for name in FUNCTION_WRITES:
            setattr(main, name, getattr(main, name))
        main.__qualname__ = main.__qualname__


def measure_function_attributes(calls=2000, rounds=3, warmup=200):
    """The block growth of each round of reads and writes of main's
    attributes, and how the counts of main, its values and the singletons
    changed over all rounds."""
    main = Vemro.main
    # What a first read makes and keeps (the annotations' dict) is made
    # before the counts are taken.
    access_function_attributes(warmup)
    values = [main, main.__code__] + [getattr(main, n) for n in FUNCTION_WRITES]
    objects = [o for o in values if type(o) not in (int, str)] + COUNTED_SINGLETONS
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    deltas = block_growth(access_function_attributes, calls, rounds, warmup)
    after = [sys.getrefcount(o) for o in objects]
    return {"blocks": deltas, "refcounts": [a - b for a, b in zip(after, before)], "calls": calls}


def measure_path(path, calls=2000, rounds=3, warmup=200):
    """For one path: the block growth of each round, and how the reference
    count of each watched object changed over all rounds."""
    with path.arranged():
        objects = watched_objects(path)
        gc.collect()
        before = [sys.getrefcount(o) for o in objects]
        deltas = block_growth(lambda n: run_path(path, n), calls, rounds, warmup)
        after = [sys.getrefcount(o) for o in objects]
    return {"blocks": deltas, "refcounts": [a - b for a, b in zip(after, before)],
            "calls": calls}


def measure_real_success(function=None, calls=100, rounds=3, warmup=30):
    """The same for main(2, X, Y) with the real scikit-learn (or for
    `function`, the plain Python main, whose figures are scikit-learn's own
    noise)."""
    function = function or Vemro.main
    args = (2, X, Y)

    def many(n):
        for _ in range(n):
            function(*args)

    many(1)
    gc.collect()
    watched = args[1:]  # the degree is a shared small int
    before = [sys.getrefcount(a) for a in watched]
    deltas = block_growth(many, calls, rounds, warmup, full=True)
    after = [sys.getrefcount(a) for a in watched]
    return {"blocks": deltas, "refcounts": [a - b for a, b in zip(after, before)],
            "calls": calls}


def leaks(figures, tolerance=0):
    """Whether the figures of one path show a leak or a loss: a reference
    count that changed either way, or blocks that grew by more than
    `tolerance` in every round, or shrank so in every round (the rule of
    the interpreter's own leak hunter: a change in every round is a fault,
    a change in some is noise)."""
    blocks = figures["blocks"]
    return any(figures["refcounts"]) or min(blocks) > tolerance or max(blocks) < -tolerance


def measure_all(calls=2000, rounds=3, real_calls=100):
    """Every path, by name, then the real success path and, for comparison,
    the plain Python main on the same data."""
    figures = {}
    with frozen_heap():
        for path in PATHS:
            figures[path.name] = measure_path(path, calls, rounds)
        figures["function attributes read and written"] = measure_function_attributes(calls, rounds)
        figures["ok with scikit-learn"] = measure_real_success(None, real_calls, rounds)
        figures["plain Python main, scikit-learn"] = measure_real_success(
            plain_namespace()["main"], real_calls, rounds)
    return figures


def total_ref_growth(call_many, calls, rounds=3, warmup=20):
    """On a debug interpreter: the growth of the total reference count over
    each round, less that of a round of no calls."""
    def one_round(n):
        gc.collect()
        before = sys.gettotalrefcount()
        call_many(n)
        gc.collect()
        return sys.gettotalrefcount() - before

    call_many(warmup)
    overhead = min(one_round(0), one_round(0))
    return [one_round(calls) - overhead for _ in range(rounds)]


def measure_total_refs(calls=300, real_calls=30):
    """Every path's total reference growth less that of the plain Python
    main on the same path, and the same for the real scikit-learn (NumPy,
    built against release headers, makes the count drift by the same amount
    for both: an object array's tolist() loses 2 references a call)."""
    figures = {}
    space = plain_namespace()
    plain = space["main"]
    for path in PATHS:
        with path.arranged():
            ours = total_ref_growth(lambda n: run_path(path, n), calls)
        with path.arranged(space):
            theirs = total_ref_growth(lambda n: run_path(path, n, plain), calls)
        figures[path.name] = [a - b for a, b in zip(ours, theirs)]
    args = (2, X, Y)
    # scikit-learn's and NumPy's own caches keep filling over the first few
    # hundred calls, whoever makes them: warm both, then count the two in
    # alternate rounds, each going first in turn, so that neither carries
    # what the library still adds.
    for _ in range(100):
        plain(*args)
        Vemro.main(*args)
    ours, theirs = [], []
    for index in range(5):
        pair = [(ours, Vemro.main), (theirs, plain)]
        for out, fn in (pair if index % 2 == 0 else pair[::-1]):
            out += total_ref_growth(lambda n: [fn(*args) for _ in range(n)], real_calls, rounds=1)
    figures["ok with scikit-learn, beyond the plain main"] = [a - b for a, b in zip(ours, theirs)]
    return figures

