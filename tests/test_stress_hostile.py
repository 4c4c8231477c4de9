"""Hostile input, each case in an interpreter of its own under the debug
allocator: keyword dictionaries whose keys run code while main binds
(colliding hashes whose comparison drops, clears, re-inserts or raises;
dropped values whose finaliser rebinds globals or calls main again),
values that raise or rebind globals from inside the body, and the code
objects of main and of its traceback entries run by hand.

Every case must end in an outcome the caller can catch, never a crash.
Where the module's own rules fix the outcome (its binding messages, holding
each value once found, code objects that refuse to run) the table says it;
elsewhere the same case runs against the plain `def main` of
tests/oracle.py in its own interpreter and the two outcomes must agree.

The children use light stand-ins for scikit-learn and matplotlib, so that
each starts in a fraction of a second; the cases run in parallel.
"""

import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from _support_foundation import LINE
from _support_outcomes import KEYWORDS_NOT_STR, multiple_values

HERE = os.path.dirname(os.path.abspath(__file__))

# Run in every child before its case.  `main` and `G` (the globals that
# main reads) are the module's or, with "plain" as the first argument, those
# of the plain function; D, X and Y are the values of an ordinary call.
PRELUDE = r'''
import ctypes, gc, json, operator, sys, types
from _support_foundation import LINE, MAIN_PARAMETERS
report = json.dumps  # the child's report, whatever a case does to json
from _support_outcomes import innermost
from _support_standins import Values, install

class Token:
    """A value that names itself in main's result."""
    def __init__(self, tag):
        self.tag = tag
    def __repr__(self):
        return self.tag

def tag(value):
    return getattr(value, "tag", type(value).__name__)

SEEN = {}

class PolynomialFeatures:
    def __init__(self, degree):
        SEEN["degree"] = degree
    def fit_transform(self, x):
        degree = SEEN["degree"]
        if not isinstance(degree, Token):
            operator.index(degree)
        if hasattr(type(x), "__array__"):
            import numpy
            numpy.asarray(x)
        return x

class LinearRegression:
    def fit(self, x, y):
        if hasattr(type(y), "__array__"):
            import numpy
            numpy.asarray(y)
        # Read back reversed and without the last item: degree, x, y.
        self.coef_ = Values([["end", tag(y), tag(x), tag(SEEN["degree"])]])
        self.intercept_ = Values([0.0])

# (The child runs in tests/, beside the stand-ins.)
install(features=PolynomialFeatures, model=LinearRegression, numpy=False)

if sys.argv[1] == "plain":
    with open(sys.argv[2], encoding="utf-8") as source:
        G = {"__name__": "Vemro_plain"}
        exec(compile(source.read(), "Vemro.py", "exec"), G)
    main = G["main"]
else:
    import Vemro
    G = Vemro.__dict__
    main = Vemro.main

_call = ctypes.pythonapi.PyObject_Call
_call.restype = ctypes.py_object
_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

def call(args, kwargs):
    """main(*args, **kwargs) through PyObject_Call: the dictionary itself
    reaches the callee, whatever its keys."""
    return _call(main, tuple(args), kwargs)

D, X, Y = Token("D"), Token("X"), Token("Y")
ARMED = []  # keys act only once the dictionary is built

KEY_SPELLING = None  # set by the str-key twin of a case (both_key_kinds)

class Key:
    """A key with the hash of `text`: a str subclass spelling `own_text`
    (by default the case's KEY_SPELLING) when that is given, else no str at
    all.  Its first comparison once the dictionary is armed runs act(key)."""
    def __new__(cls, text, act, own_text=None):
        if own_text is None:
            own_text = KEY_SPELLING
        if own_text is None:
            key = object.__new__(NonStrKey)
        else:
            key = str.__new__(StrKey, own_text)
        key.hash, key.act = hash(text), act
        return key

class NonStrKey(Key):
    def __hash__(self):
        return self.hash
    def __eq__(self, other):
        if ARMED and ARMED.pop():
            self.act(self)
        return False

class StrKey(Key, str):
    __hash__ = NonStrKey.__hash__
    __eq__ = NonStrKey.__eq__

class OwnHash(str):
    """Spells a name, but hashes apart from it."""
    def __hash__(self):
        return 12345

class Dropped(Token):
    """A value whose finaliser runs `act` once the last reference goes."""
    def __init__(self, tag, act):
        self.tag, self.act = tag, act
    def __del__(self):
        self.act()

def changed_while_copied(act, budget):
    # Every collection while the call runs changes the dictionary, up to
    # `budget` times: act(d, i) for i counting down to 0.  With the
    # threshold at its lowest, every second allocation that the collector
    # counts collects; the call is made four times, after 0 to 3 such
    # allocations, so that one of the copy's own allocations collects.
    # Each call gives its outcome; all must be the same.
    outcomes = []
    for extra in range(4):
        d = {"k%d" % i: i for i in range(30)}
        call_slot, args = main.__call__, (D, X, Y)
        left = [budget]
        def on_collection(phase, info):
            if phase == "start" and left[0] > 0:
                left[0] -= 1
                act(d, left[0])
        old = gc.get_threshold()
        gc.callbacks.append(on_collection)
        gc.set_threshold(1)
        try:
            kept = [[] for _ in range(extra)]
            outcomes.append(reported(lambda: _call(call_slot, args, d)))
        finally:
            gc.set_threshold(*old)
            gc.callbacks.remove(on_collection)
        del kept
    assert outcomes == outcomes[:1] * 4, outcomes
    raise TypeError(*outcomes[0][1:2])

def keywords(*items):
    """The dictionary of items, then armed."""
    d = dict(items)
    ARMED.append(True)
    return d
'''

# After the case: a plain call still works and still sees the globals as
# they are now, and a collection finds nothing broken.
EPILOGUE = r'''
from _support_outcomes import outcome_with, vemro_line

def entry_line(exc):
    # main's binding errors carry an entry at its def line; a plain
    # function's binding errors have none.
    line = vemro_line(exc)
    return None if line == LINE.MAIN else line

def reported(run):
    """outcome() as JSON: ["ok", value] or [type name, message, line, the
    missing name of a NameError]."""
    def where(exc):
        return entry_line(exc), getattr(exc, "name", None) if isinstance(exc, NameError) else None
    result = outcome_with(where, run)
    return ["ok", result[1]] if result[0] == "returned" else [result[1].__name__] + list(result[2:])

result = reported(case)
ARMED[:] = []
gc.collect()
after = reported(lambda: main(D, X, Y))
gc.collect()
print("OUTCOME " + report({"case": result, "after": after}))
'''

OK = ["ok", '{"coef": ["D", "X", "Y"], "intercept": [0.0]}']
PLAIN = "plain"  # the outcome of the same case against the plain main


def refused(message):
    return ["TypeError", message, None, None]


NOT_RUNNABLE = refused("this code object describes compiled code and cannot be run; "
                       "call the function itself")

def both_key_kinds(name, str_name, source, expected):
    """A case as written, with a key that is no str at all, and its twin
    `str_name` with the same keys spelt as a str subclass of another name:
    the interpreter refuses the first before main runs (3.9 on), and binds
    the second, so each case is judged on both paths."""
    return [(name, source, expected),
            (str_name, 'KEY_SPELLING = "q"\n' + source, expected)]

# (name, the case's source defining case(), expected outcome[, expected
# outcome of an ordinary call right after it])
CASES = [
    # --- keys that run code while main binds ---------------------------------------
    # main binds from the names and values the call had when it began, as
    # a plain def does: what a key's comparison does to the dictionary
    # meanwhile changes nothing, and the plain def decides the outcome.
    ("non-str key drops a found value", '''
def case():
    d = keywords(("degree", Token("D")), ("x", X),
                 (Key("y", lambda k: (d.pop("degree"), gc.collect())), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    *both_key_kinds("non-str key drops a found value and itself", "str key drops a found value and itself", '''
def case():
    d = keywords(("degree", Token("D")), ("x", X),
                 (Key("y", lambda k: (d.pop("degree"), d.pop(k), gc.collect())), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    ("str key drops a found value", '''
def case():
    d = keywords(("degree", Token("D")), ("x", X),
                 (Key("y", lambda k: d.pop("degree"), own_text="q"), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    ("str key drops the other keys, called by syntax", '''
def case():
    def act(k):
        for name in ("degree", "x", "y"):
            d.pop(name)
        gc.collect()
    # (A hash of its own: the interpreter's copy of the dictionary for the
    # call meets it with no other key, so only the binding compares it.)
    d = keywords((Key("z", act, own_text="q"), 1), ("degree", Token("D")), ("x", Token("X")),
                 ("y", Y))
    return main(**d)
''', PLAIN),
    ("str key equal to its parameter drops a found value", '''
class Spelt(str):
    """Equal to its text; its first comparison drops degree's value."""
    __hash__ = str.__hash__
    def __eq__(self, other):
        if ARMED and ARMED.pop():
            d.pop("degree")
            gc.collect()
        return str.__eq__(self, other)
def case():
    global d
    outcomes = []
    for how in (lambda: call((), d), lambda: main(**d)):
        d = keywords(("degree", Token("D")), ("x", X), (Spelt("y"), Y))
        outcomes.append(how())
    return outcomes
''', PLAIN),
    *both_key_kinds("non-str key clears the dictionary", "str key clears the dictionary", '''
def case():
    d = keywords(("degree", Token("D")), ("x", Token("X")),
                 (Key("y", lambda k: d.clear()), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    *both_key_kinds("key re-inserts a found name with another value", "str key re-inserts a found name with another value", '''
def case():
    def act(k):
        d.pop(k)
        d["degree"] = Token("other")
        gc.collect()
    d = keywords(("degree", Token("D")), ("x", X), (Key("y", act), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    *both_key_kinds("key fills the dictionary until it grows", "key fills the dictionary until it grows (str key)", '''
def case():
    def act(k):
        d.pop(k)
        for i in range(100):
            d["filler%d" % i] = i
        for i in range(100):
            del d["filler%d" % i]
    d = keywords(("degree", D), ("x", X), (Key("y", act), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    ("non-str key's comparison raises", '''
def case():
    def act(k):
        raise ZeroDivisionError("from the key")
    d = keywords(("degree", D), (Key("x", act), 1), ("x", X), ("y", Y))
    return call((), d)
''', PLAIN),
    ("str key's comparison raises", '''
def case():
    def act(k):
        raise ZeroDivisionError("from the key")
    return call((D,), keywords((Key("y", act, own_text="q"), 1), ("x", X), ("y", Y)))
''', PLAIN),
    *both_key_kinds("key raises after dropping a found value", "key raises after dropping a found value (str key)", '''
def case():
    def act(k):
        d.pop("degree")
        raise LookupError("dropped, then raised")
    d = keywords(("degree", Token("D")), ("x", X), (Key("y", act), 1), ("y", Y))
    return call((), d)
''', PLAIN),
    *both_key_kinds("dropped value's finaliser rebinds a global", "dropped value's finaliser rebinds a global (str key)", '''
def case():
    def rebind():
        G["json"] = types.SimpleNamespace(dumps=lambda r: "rebound")
    def act(k):
        d.pop(k)
        d.pop("degree")
        gc.collect()
    d = keywords(("degree", Dropped("D", rebind)), ("x", X), (Key("y", act), 1),
                 ("y", Y))
    return call((), d)
''', PLAIN),
    *both_key_kinds("key's comparison calls main", "key's comparison calls main (str key)", '''
def case():
    inner = []
    def act(k):
        inner.append(main(Token("d"), x=Token("x"), y=Token("y")))
        d.pop(k)
    d = keywords(("degree", D), ("x", X), (Key("y", act), 1), ("y", Y))
    return [call((), d), inner]
''', PLAIN),
    *both_key_kinds("dropped value's finaliser calls main", "dropped value's finaliser calls main (str key)", '''
def case():
    inner = []
    def again():
        inner.append(main(Token("d"), Token("x"), Token("y")))
    def act(k):
        d.pop(k)
        d.pop("x")
        gc.collect()
    d = keywords(("degree", D), ("x", Dropped("X", again)), (Key("y", act), 1),
                 ("y", Y))
    return [call((), d), inner]
''', PLAIN),
    *both_key_kinds("dropped value's finaliser raises", "dropped value's finaliser raises (str key)", '''
def case():
    def fail():
        raise RuntimeError("ignored by the interpreter")
    def act(k):
        d.pop(k)
        d.pop("x")
    d = keywords(("degree", D), ("x", Dropped("X", fail)), (Key("y", act), 1),
                 ("y", Y))
    return call((), d)
''', PLAIN),
    ("a name spelt twice, the second hashing apart", '''
def case():
    return main(D, X, **{"y": Y, OwnHash("y"): Token("other")})
''', refused(multiple_values("y"))),
    ("a name spelt twice, the first hashing apart", '''
def case():
    return main(**{OwnHash("degree"): Token("other"), "degree": D, "x": X, "y": Y})
''', refused(multiple_values("degree"))),
    ("a positional parameter spelt again, hashing apart", '''
def case():
    return main(D, X, **{"y": Y, OwnHash("x"): Token("other")})
''', refused(multiple_values("x"))),
    # --- values that fight back from inside the body -----------------------------------
    ("degree whose __index__ raises", '''
class Degree:
    def __index__(self):
        raise OverflowError("no index")
def case():
    return main(Degree(), X, Y)
''', PLAIN),
    ("x whose __array__ raises", '''
class Column:
    def __array__(self, *args, **kwargs):
        raise MemoryError("no array")
def case():
    return main(D, Column(), Y)
''', PLAIN),
    ("y whose __array__ raises", '''
class Column:
    def __array__(self, *args, **kwargs):
        raise ValueError("no array")
def case():
    return main(D, X, Column())
''', PLAIN),
    ("list subclass x rebinds the model class", '''
class Column(list):
    def __array__(self, *args, **kwargs):
        class Other(LinearRegression):
            def fit(self, x, y):
                raise KeyError("the rebound class")
        G["LinearRegression"] = Other
        import numpy
        return numpy.zeros((1, 1))
def case():
    return main(D, Column([[1.0]]), Y)
''', PLAIN),
    ("x whose __array__ deletes json", '''
class Column:
    def __array__(self, *args, **kwargs):
        del G["json"]
        import numpy
        return numpy.zeros((1, 1))
def case():
    return main(D, Column(), Y)
''', PLAIN),
    ("a missing global with a close name, as the traceback shows it", '''
import traceback
def case():
    G["jsn"] = G.pop("json")
    try:
        main(D, X, Y)
    except NameError as exc:
        return traceback.format_exception(type(exc), exc, exc.__traceback__)[-1]
    finally:
        G["json"] = G.pop("jsn")
''', PLAIN),
    ("x whose __array__ rebinds defaultdict for the next call", '''
class Column:
    def __array__(self, *args, **kwargs):
        G["defaultdict"] = lambda factory: 1 / 0
        import numpy
        return numpy.zeros((1, 1))
def case():
    return [main(D, Column(), Y), main(D, X, Y)]
''', PLAIN),
    # --- code objects run by hand --------------------------------------------------------
    # --- the call slot -------------------------------------------------------------
    # main.__call__ hands the call slot the dictionary as it is, on every
    # version (3.6 and 3.7 take that road for every PyObject_Call): a key
    # that is no str, and a dictionary that a finaliser changes while the
    # slot copies it (the copy's allocations can run a collection, up to
    # 3.11 at once; 30 keys make it allocate where no free list helps; a
    # collector callback makes the change, as a finaliser would).
    ("the call slot with a key that is no str", '''
def case():
    return _call(main.__call__, (D, X, Y), {1: Y})
''', refused(KEYWORDS_NOT_STR)),
    ("a finaliser grows the keywords while the call slot copies them", '''
def case():
    return changed_while_copied(lambda d, i: d.__setitem__("z%d" % i, i), 60)
''', ["TypeError", "main() got an unexpected keyword argument 'k0'", None, None]),
    ("a finaliser shrinks the keywords while the call slot copies them", '''
def case():
    return changed_while_copied(lambda d, i: d.pop("k%d" % (10 + i)), 20)
''', ["TypeError", "main() got an unexpected keyword argument 'k0'", None, None]),
    ("main's code object as a function", '''
def case():
    return types.FunctionType(Vemro.main.__code__, {})(*MAIN_PARAMETERS)
''', NOT_RUNNABLE),
    ("main's code object by exec", '''
def case():
    return exec(main.__code__, {})
''', PLAIN),
    ("main's code object with defaults, traced", '''
def case():
    events = []
    f = types.FunctionType(Vemro.main.__code__, {"__builtins__": {}}, "f", MAIN_PARAMETERS)
    sys.settrace(lambda frame, event, arg: events.append((event, frame.f_lineno)))
    try:
        f()
    finally:
        sys.settrace(None)
''', NOT_RUNNABLE),
    ("a traceback entry's code object by exec", '''
def case():
    try:
        Vemro.main(1)
    except TypeError as exc:
        code = innermost(exc).tb_frame.f_code
    assert code.co_filename.rpartition("/")[2] == "Vemro.py" and code.co_argcount == 0
    return exec(code, {})
''', NOT_RUNNABLE),
    ("a failing statement's entry code object as a function", '''
def case():
    del G["json"]
    try:
        Vemro.main(D, X, Y)
    except NameError as exc:
        code = innermost(exc).tb_frame.f_code
    G["json"] = json
    # It describes main from its first line, arguments and all.
    assert (code.co_filename.rpartition("/")[2], code.co_firstlineno, code.co_argcount) == (
        "Vemro.py", LINE.MAIN, len(MAIN_PARAMETERS))
    return types.FunctionType(code, {})(*MAIN_PARAMETERS)
''', NOT_RUNNABLE[:2] + [LINE.RETURN, None]),  # (raised on the entry's own line)
    ("main's code object without arguments, by eval", '''
def case():
    code = Vemro.main.__code__
    if not hasattr(code, "replace"):  # (3.6 and 3.7: no replace; run it as a function)
        return types.FunctionType(code, {})(*MAIN_PARAMETERS)
    return eval(code.replace(co_argcount=0), {})
''', NOT_RUNNABLE),
]

# --- What the lookups keep, against code that takes it away ----------------------------
#
# Method calls and attribute reads keep what they found on a class; the
# runtime keeps modules of the module table and the shared function type.
# Each case lets one site find and keep something, then has Python code take
# it away while the site is using it again: a key of the instance's own dict
# whose hash meets the name, a finaliser, another thread, the module table.

# Added to PRELUDE for these cases.  Instances of `Own` keep their attributes
# in a dict of their own on every interpreter, which the sites search.  The
# first call of a case lets the sites keep what they find; keyed() puts its
# key in only from the second call on (once LATER is set).
HELD_PRELUDE = r"""
import importlib.util, os, shutil, tempfile, threading

class Own(types.SimpleNamespace):
    pass

class Features(Own):
    def __init__(self, degree):
        SEEN["degree"] = degree
    def fit_transform(self, x):
        return x

class OwnValues(Own):
    def __init__(self, value):
        self.value = value
    def tolist(self):
        return self.value

class Model(Own):
    def fit(self, x, y):
        LinearRegression.fit(self, x, y)
        self.coef_, self.intercept_ = OwnValues(self.coef_.value), OwnValues(self.intercept_.value)

G["PolynomialFeatures"], G["LinearRegression"] = Features, Model
LATER = []

def keyed(obj, name, act):
    # From the second call on: `obj`, its own dict holding a key whose hash
    # meets `name`, armed.
    if LATER:
        obj.__dict__[Key(name, act)] = 1
        ARMED.append(True)
    return obj

def warm():
    # Two calls: a class gets its version at its first lookup, and the sites
    # keep what they find from the second call on.
    return [main(D, X, Y), main(D, X, Y)]

def twice():
    # The calls that warm the sites, then one with the keys in place.
    first = warm()
    LATER.append(True)
    return first + [main(D, X, Y)]

def in_thread(act):
    worker = threading.Thread(target=act)
    worker.start()
    worker.join()

def load_copy():
    # The compiled module again, from a copy of its file: a library of its
    # own, whose initialisation runs anew in this process.
    folder = tempfile.mkdtemp()
    try:
        path = os.path.join(folder, os.path.basename(Vemro.__file__))
        shutil.copy(Vemro.__file__, path)
        spec = importlib.util.spec_from_file_location("Vemro", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        shutil.rmtree(folder)
"""

# (name, the case's source defining case(), expected outcome[, expected
# outcome of an ordinary call right after it]); run after HELD_PRELUDE.
HELD_CASES = [
    ("fit deleted from its class by a key's comparison", """
def case():
    G["LinearRegression"] = lambda: keyed(Model(), "fit", lambda k: (delattr(Model, "fit"), gc.collect()))
    return twice()
""", PLAIN),
    ("fit replaced on its class by a key's comparison", """
def other_fit(self, x, y):
    self.coef_, self.intercept_ = OwnValues([["end", "r", "q", "p"]]), OwnValues([1.0])
def case():
    G["LinearRegression"] = lambda: keyed(Model(), "fit", lambda k: (setattr(Model, "fit", other_fit),
                                                                    gc.collect()))
    return twice() + [main(D, X, Y)]
""", PLAIN),
    ("fit_transform deleted by a finaliser that a key's comparison runs", """
def make(degree):
    features = Features(degree)
    features.dropped = Dropped("d", lambda: delattr(Features, "fit_transform"))
    return keyed(features, "fit_transform", lambda k: (vars(features).pop("dropped"), gc.collect()))
def case():
    G["PolynomialFeatures"] = make
    return twice()
""", PLAIN),
    ("tolist deleted by another thread while a key compares", """
class Keyed(Model):
    def fit(self, x, y):
        Model.fit(self, x, y)
        keyed(self.coef_, "tolist", lambda k: in_thread(lambda: (delattr(OwnValues, "tolist"), gc.collect())))
def case():
    G["LinearRegression"] = Keyed
    return twice()
""", PLAIN),
    ("tolist of a plain class deleted by a key's comparison", """
class Plain:
    def __init__(self, value):
        self.value = value
    def tolist(self):
        return self.value
class Keyed(Model):
    def fit(self, x, y):
        Model.fit(self, x, y)
        self.intercept_ = keyed(Plain(self.intercept_.value), "tolist",
                                lambda k: (delattr(Plain, "tolist"), gc.collect()))
def case():
    G["LinearRegression"] = Keyed
    return twice()
""", PLAIN),
    ("a data descriptor put on the class while the instance dict is searched", """
class Keyed(Model):
    def fit(self, x, y):
        Model.fit(self, x, y)
        keyed(self, "intercept_", lambda k: setattr(Keyed, "intercept_", property(
            lambda self: OwnValues(["from the class"]), lambda self, value: None)))
def case():
    G["LinearRegression"] = Keyed
    return twice() + [main(D, X, Y)]
""", PLAIN),
    ("an attribute dropped while the instance dict is searched", """
class Keyed(Model):
    def fit(self, x, y):
        Model.fit(self, x, y)
        keyed(self, "coef_", lambda k: (vars(self).pop("coef_"), gc.collect()))
def case():
    G["LinearRegression"] = Keyed
    return twice()
""", PLAIN),
    ("json.dumps replaced by a key's comparison in json's dict", """
def replace(k):
    json.__dict__.pop(k)
    json.dumps = lambda obj: "replaced"
    gc.collect()
def case():
    first = warm()
    json.__dict__[Key("dumps", replace)] = 1
    ARMED.append(True)
    return [first, main(D, X, Y)]
""", PLAIN, ["ok", "replaced"]),
    ("json.dumps swapped for a callable object from inside tolist", """
class Dumps:
    def __call__(self, obj):
        return "called " + type(obj).__name__
class Swapping(OwnValues):
    def tolist(self):
        if LATER:
            json.dumps = Dumps()
            gc.collect()
        return self.value
class Keyed(Model):
    def fit(self, x, y):
        Model.fit(self, x, y)
        self.intercept_ = Swapping(self.intercept_.value)
def case():
    G["LinearRegression"] = Keyed
    return twice()
""", PLAIN, ["ok", "called defaultdict"]),
    ("json replaced by a module whose dumps is imported lazily", """
def case():
    first = warm()
    lazy = types.ModuleType("lazy_json")
    if sys.version_info >= (3, 15):
        exec("lazy from json import dumps", lazy.__dict__)
    else:
        lazy.dumps = json.dumps
    G["json"] = lazy
    return [first, main(D, X, Y), type(lazy.__dict__["dumps"]).__name__]
""", PLAIN),
    ("a key of the globals rebinds json while main looks it up", """
def rebind(k):
    G.pop(k)
    G["json"] = types.SimpleNamespace(dumps=lambda obj: "rebound")
    gc.collect()
def case():
    first = warm()
    G[Key("json", rebind)] = 1
    ARMED.append(True)
    return [first, main(D, X, Y)]
""", PLAIN, ["ok", "rebound"]),
    ("the runtime's module table entries dropped, a collection, a failing call", """
def case():
    first = warm()
    for name in [n for n in sys.modules if n.startswith("_vemro") or n == "Vemro"]:
        del sys.modules[name]
    gc.collect()
    del G["json"]
    return [first, outcome(lambda: main(D, X, Y)), outcome(lambda: main(D))[0]]  # (binding messages are our own)
""", PLAIN),
    ("the support module replaced, its setting dropped while it is read", """
class Falls:
    def __bool__(self):
        vars(support).pop("cline_in_traceback", None)
        gc.collect()
        return True
def case():
    global support
    first = warm()
    support = sys.modules.get("_vemro_runtime", types.ModuleType("none"))
    support.cline_in_traceback = Falls()
    del G["json"]
    failed = outcome(lambda: main(D, X, Y))
    sys.modules["_vemro_runtime"] = types.ModuleType("_vemro_runtime")
    sys.modules["_vemro_runtime"].cline_in_traceback = Falls()
    gc.collect()
    return [first, failed, outcome(lambda: main(D))[0]]  # (binding messages are our own)
""", PLAIN),
    ("a class of the function record's size and flags as the shared type", """
def case():
    kind = type(main)
    registry, = [m for m in list(sys.modules.values())
                 if getattr(m, "__dict__", {}).get(kind.__name__) is kind]
    slots = (kind.__basicsize__ - object.__basicsize__) // tuple.__itemsize__
    lookalike = type(kind.__name__, (), {"__slots__": tuple("s%d" % i for i in range(slots)),
                                         "__call__": lambda self, *args: "lookalike"})
    assert lookalike.__basicsize__ == kind.__basicsize__
    setattr(registry, kind.__name__, lookalike)
    try:
        load_copy()
    except TypeError as exc:
        refused = [registry.__name__ in str(exc), kind.__name__ in str(exc)]
    else:
        refused = "the copy took the lookalike"
    finally:
        setattr(registry, kind.__name__, kind)
    copy = load_copy()
    return [refused, type(copy.main) is kind, copy.main(D, X, Y)]
""", ["ok", [[True, True], True, OK[1]]]),
    ("a heap type made by ctypes to match the shared type in every other respect", """
def case():
    kind = type(main)
    registry, = [m for m in list(sys.modules.values())
                 if getattr(m, "__dict__", {}).get(kind.__name__) is kind]
    slots = (kind.__basicsize__ - object.__basicsize__) // tuple.__itemsize__
    lookalike = type(kind.__name__, (), {"__slots__": tuple("s%d" % i for i in range(slots))})
    word = ctypes.sizeof(ctypes.c_void_p)
    def field(index, kind=ctypes.c_ssize_t):
        return kind.from_address(id(lookalike) + index * word)
    # tp_flags, tp_weaklistoffset and tp_dictoffset, found where they are.
    flags, weaklist, dictoffset = field(21, ctypes.c_ulong), field(26), field(36)
    assert (flags.value, weaklist.value, dictoffset.value) == \
        (lookalike.__flags__, lookalike.__weakrefoffset__, lookalike.__dictoffset__)
    saved = flags.value, weaklist.value, dictoffset.value
    BASETYPE, HEAPTYPE = 1 << 10, 1 << 9
    flags.value &= ~BASETYPE
    weaklist.value, dictoffset.value = kind.__weakrefoffset__, kind.__dictoffset__
    HAVE_GC, READY = 1 << 14, 1 << 12
    kinds = [t.__flags__ & (BASETYPE | HAVE_GC | READY) for t in (lookalike, kind)]
    same = [lookalike.__basicsize__ == kind.__basicsize__, lookalike.__itemsize__ == kind.__itemsize__,
            kinds[0] == kinds[1] == HAVE_GC | READY, lookalike.__base__ is kind.__base__,
            bool(lookalike.__flags__ & HEAPTYPE)]
    setattr(registry, kind.__name__, lookalike)
    try:
        load_copy()
    except TypeError as exc:
        refused = "did not make" in str(exc)
    else:
        refused = "the copy took the lookalike"
    finally:
        setattr(registry, kind.__name__, kind)
        flags.value, weaklist.value, dictoffset.value = saved
    return [same, refused, load_copy().main(D, X, Y)]
""", ["ok", [[True, True, True, True, True], True, OK[1]]]),
    ("json replaced by a module of a file whose dumps is imported lazily", """
def case():
    first = warm()
    folder = tempfile.mkdtemp()
    lazy = "lazy " if sys.version_info >= (3, 15) else ""
    with open(os.path.join(folder, "vemro_lazy_json.py"), "w") as f:
        f.write(lazy + "from vemro_lazy_target import dumps\\n")
    with open(os.path.join(folder, "vemro_lazy_target.py"), "w") as f:
        f.write("def dumps(obj):\\n    return 'resolved ' + type(obj).__name__\\n")
    sys.path.insert(0, folder)
    try:
        import vemro_lazy_json
        stored = type(vars(vemro_lazy_json)["dumps"]).__name__
        imported = "vemro_lazy_target" in sys.modules
        G["json"] = vemro_lazy_json
        return [first, stored, imported, main(D, X, Y), main(D, X, Y), "vemro_lazy_target" in sys.modules]
    finally:
        sys.path.remove(folder)
        shutil.rmtree(folder)
""", PLAIN),
    ("the shared type's entry dropped, a collection, a second copy", """
def case():
    kind = type(main)
    for name in [n for n in sys.modules if n.startswith("_vemro")]:
        del sys.modules[name]
    gc.collect()
    copy = load_copy()
    return [type(copy.main) is kind, copy.main(D, X, Y), main(D, X, Y)]
""", ["ok", [False, OK[1], OK[1]]]),
]

# Classes called as the interpreter specialises the call (object's __new__,
# a plain __init__ or none), attribute holders with __slots__, and json's
# dictionary followed for its dumps: each case first lets the sites learn
# what they keep, then changes it under them; run after CLASS_PRELUDE.
CLASS_PRELUDE = r"""
import abc, threading

class Plain:
    def __init__(self, degree):
        SEEN["degree"] = degree
    def fit_transform(self, x):
        return x

class Bare:
    def fit(self, x, y):
        LinearRegression.fit(self, x, y)

G["PolynomialFeatures"], G["LinearRegression"] = Plain, Bare

def calls(n=3):
    # A class gets its version at its first lookup: the sites keep what
    # they find from the second call on.
    return [reported(lambda: main(D, X, Y)) for _ in range(n)]

class Slotted:
    __slots__ = ("value",)
    def __init__(self, value):
        self.value = value
    def tolist(self):
        return self.value

class SlotModel:
    __slots__ = ("coef_", "intercept_")
    def fit(self, x, y):
        self.coef_ = Slotted([["end", tag(y), tag(x), tag(SEEN["degree"])]])
        self.intercept_ = Slotted([0.0])

def nth_call(n):
    # True in the n-th call of the class (from 1).
    SEEN["calls"] = SEEN.get("calls", 0) + 1
    return SEEN["calls"] == n

def module_watcher_ids():
    # The ids of the watchers of the module's dictionary, whose bits are the
    # low byte of the word after its size (3.12 on).
    head = ctypes.c_uint64.from_address(id(G) + 3 * ctypes.sizeof(ctypes.c_void_p))
    return [i for i in range(8) if head.value >> i & 1]

def dict_watchers(name, *args, ids=range(8)):
    # The dictionary watcher ids `ids` through the C API, as another party
    # may use them (3.12 on): the errors of ids not in use are dropped.
    if sys.version_info < (3, 12):
        return
    function = getattr(ctypes.pythonapi, name)
    function.argtypes = [ctypes.c_int] + [ctypes.py_object] * len(args)
    for watcher_id in ids:
        try:
            function(watcher_id, *args)
        except ValueError:
            pass
"""

CLASS_CASES = [
    ("a metaclass with __call__", """
class Meta(type):
    def __call__(cls, *args, **kwargs):
        SEEN["meta"] = SEEN.get("meta", 0) + 1
        return super().__call__(*args, **kwargs)
class Counted(Plain, metaclass=Meta):
    pass
def case():
    first = calls()
    G["PolynomialFeatures"] = Counted
    return first + calls() + [SEEN["meta"]]
""", PLAIN),
    ("a metaclass given __call__ after the class call was learnt", """
class Meta(type):
    pass
class Late(Plain, metaclass=Meta):
    pass
def case():
    G["PolynomialFeatures"] = Late
    first = calls()
    Meta.__call__ = lambda cls, *args, **kwargs: Token("from the metaclass")
    return first + calls()
""", PLAIN),
    ("__init__ replaced on the class after the path was taken", """
def case():
    first = calls()
    Plain.__init__ = lambda self, degree: SEEN.__setitem__("degree", Token("replaced"))
    gc.collect()
    return first + calls()
""", PLAIN),
    ("__init__ replaced from inside __init__ itself", """
class Changing(Plain):
    def __init__(self, degree):
        if nth_call(3):
            Changing.__init__ = lambda self, degree: Plain.__init__(self, Token("second"))
            gc.collect()
        Plain.__init__(self, degree)
def case():
    G["PolynomialFeatures"] = Changing
    return calls(5)
""", PLAIN),
    ("__new__ replaced on the class after the path was taken", """
def case():
    first = calls()
    Plain.__new__ = staticmethod(lambda cls, *args, **kwargs: Token("new"))
    return first + calls()
""", PLAIN),
    ("__new__ replaced from inside __init__", """
class Renewed(Plain):
    def __init__(self, degree):
        if nth_call(3):
            Renewed.__new__ = staticmethod(lambda cls, *args, **kwargs: Plain(Token("renewed")))
            gc.collect()
        Plain.__init__(self, degree)
def case():
    G["PolynomialFeatures"] = Renewed
    return calls(5)
""", PLAIN),
    ("a class without __init__ given one, and called with no arguments", """
def case():
    first = calls()
    Bare.__init__ = lambda self: SEEN.__setitem__("degree", Token("bare"))
    return first + calls()
""", PLAIN),
    ("__init__ replaced by a callable object", """
class Init:
    def __call__(self, degree):
        SEEN["degree"] = Token("callable")
def case():
    first = calls()
    Plain.__init__ = Init()
    return first + calls()
""", PLAIN),
    ("__init__ replaced by a builtin", """
def case():
    first = calls()
    Plain.__init__ = id
    second = calls()
    Plain.__init__ = object.__init__
    return first + second + calls()
""", PLAIN),
    ("__init__ returning a value", """
class Returns(Plain):
    def __init__(self, degree):
        Plain.__init__(self, degree)
        if SEEN.get("returns"):
            return Token("returned")
def case():
    G["PolynomialFeatures"] = Returns
    first = calls()
    SEEN["returns"] = True
    return first + calls()
""", PLAIN),
    ("an abstract class, and a class made abstract after the path was taken", """
class Abstract(Plain, abc.ABC):
    @abc.abstractmethod
    def transform(self):
        pass
def case():
    first = calls()
    Plain.__abstractmethods__ = frozenset(["fit_transform"])
    second = calls()
    G["PolynomialFeatures"] = Abstract
    return first + second + calls()
""", PLAIN),
    ("__class__ assigned on the instance during __init__", """
class Other:
    def fit_transform(self, x):
        return Token("other")
class Switching(Plain):
    def __init__(self, degree):
        Plain.__init__(self, degree)
        if nth_call(3):
            self.__class__ = Other
            gc.collect()
def case():
    G["PolynomialFeatures"] = Switching
    return calls(5)
""", PLAIN),
    ("the class dropped and collected while its __init__ runs", """
class Dropping(Plain):
    def __init__(self, degree):
        Plain.__init__(self, degree)
        if nth_call(3):
            G["PolynomialFeatures"] = Plain
            gc.collect()
def case():
    G["PolynomialFeatures"] = Dropping
    return calls(5)
""", PLAIN),
    ("a class used from two threads while another rebinds its __init__", """
def rebinding():
    for i in range(200):
        Plain.__init__ = (lambda self, degree: SEEN.__setitem__("degree", degree)) if i % 2 else Plain.__dict__["__init__"]
def calling(out):
    for i in range(200):
        out.append(main(D, X, Y))
def case():
    sys.setswitchinterval(1e-6)
    first = calls()
    outs = [[], []]
    threads = [threading.Thread(target=rebinding)] + [threading.Thread(target=calling, args=(o,)) for o in outs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return first + [sorted(set(outs[0] + outs[1]))]
""", PLAIN),
    # Up to 3.11 the allocation of the instance can collect: a finaliser
    # that the collection runs changes the class and calls main, which
    # learns the class anew and lets go of the __init__ it kept.  The
    # class call then runs the __init__ that the class has after the
    # allocation, as the interpreter's does; from 3.12 the collection waits
    # for the evaluation loop, in the __init__ already running.
    ("__init__ rebound or deleted by a finaliser that the instance's allocation collects", """
import collections
THRESHOLD = gc.get_threshold()
def tagged_init(text):
    # A fresh function each time, which only the class holds.
    def __init__(self, degree):
        SEEN["degree"] = Token(text)
    return __init__
class Held(Plain):
    pass
class Collected:
    # Garbage in a cycle, whose finaliser changes Held and calls main.
    def __init__(self, act):
        self.act, self.cycle = act, self
    def __del__(self):
        gc.set_threshold(*THRESHOLD)
        self.act()
        SEEN["inner"] = main(D, X, Y)
def armed(kind, act):
    # defaultdict(int), the statement before the class call, then the
    # garbage: the next allocation that the collector counts collects it.
    G["defaultdict"] = collections.defaultdict
    made = collections.defaultdict(kind)
    gc.collect()
    Collected(act)
    SEEN["pad"] = [[] for _ in range(4)]
    gc.set_threshold(1)
    return made
def case():
    seen = []
    for act in (lambda: setattr(Held, "__init__", tagged_init("rebound")),
                lambda: delattr(Held, "__init__")):
        Held.__init__ = tagged_init("first")
        G["PolynomialFeatures"] = Held
        seen += calls(2)
        G["defaultdict"] = lambda kind: armed(kind, act)
        try:
            seen += calls(1)
        finally:
            gc.set_threshold(*THRESHOLD)
        seen += [SEEN.pop("inner", None)] + calls(1)
    return seen
""", PLAIN),
    ("a slot descriptor replaced on the class", """
def case():
    G["LinearRegression"] = SlotModel
    first = calls()
    SlotModel.coef_ = property(lambda self: Slotted([["from", "a", "property", "!"]]), lambda self, value: None)
    gc.collect()
    return first + calls()
""", PLAIN),
    ("a slot descriptor replaced by fit, its slot still set", """
class Replacing(SlotModel):
    __slots__ = ()
    def fit(self, x, y):
        SlotModel.fit(self, x, y)
        if nth_call(3):
            Replacing.coef_ = property(lambda self: Slotted([["from", "a", "property", "!"]]))
            gc.collect()
def case():
    G["LinearRegression"] = Replacing
    return calls(5)
""", PLAIN),
    ("a slot emptied, and a method of a slotted holder replaced", """
class Emptying(SlotModel):
    __slots__ = ()
    def fit(self, x, y):
        SlotModel.fit(self, x, y)
        if SEEN.get("empty"):
            del self.coef_
def case():
    G["LinearRegression"] = Emptying
    first = calls()
    SEEN["empty"] = True
    second = calls(1)
    del SEEN["empty"]
    Slotted.tolist = lambda self: [["replaced", 1, 2, 3]]
    return first + second + calls()
""", PLAIN),
    ("a slot descriptor of another class put on the class", """
class Foreign:
    __slots__ = ("coef_",)
class Late(SlotModel):
    __slots__ = ()
def case():
    G["LinearRegression"] = Late
    first = calls()
    Late.coef_ = Foreign.__dict__["coef_"]
    return first + calls()
""", PLAIN),
    ("the traceback setting changed between failures, and replaced by a key's comparison", """
from _support_outcomes import vemro_entries
def shown():
    try:
        main(D, X, Y)
    except NameError as exc:
        return "(" in vemro_entries(exc)[-1][1]  # the entry names its failure site
def flip(k):
    support.__dict__.pop(k)
    support.cline_in_traceback = True
def case():
    global support
    support = sys.modules["_vemro_runtime"]
    del G["json"]
    seen = []
    for value in (False, False, True, True, False, 1, 0, False):
        support.cline_in_traceback = value
        seen.append(shown())
    # The key in front of the setting's own, in the lookup's way.
    del support.cline_in_traceback
    support.__dict__[Key("cline_in_traceback", flip)] = 1
    support.cline_in_traceback = False
    ARMED.append(True)
    seen += [shown(), shown()]
    support.cline_in_traceback = False
    G["json"] = json
    return seen
""", ["ok", [False, False, True, True, False, True, False, False, True, True]]),
    ("json's dict unwatched by another party", """
def case():
    first = calls()
    dict_watchers("PyDict_Unwatch", json.__dict__)
    json.dumps = lambda obj: "after unwatch"
    gc.collect()
    second = calls()
    json.dumps = lambda obj: "later"
    return first + second + calls(1)
""", PLAIN, ["ok", "later"]),
]

# The cases that clear the dictionary watchers themselves: no watcher tells
# of a change after that, and what a read site keeps may be out of date,
# but it is a value of its own, never freed memory.
CLASS_CASES += [
    ("json's watcher cleared by another party, dumps replaced and dropped", """
def case():
    json.dumps = lambda obj: "first"
    first = calls()
    # Only the module's, the last id given out that watches its dictionary:
    # the interpreter's own (3.15 watches module dictionaries itself) does
    # not expect to be cleared.
    dict_watchers("PyDict_ClearWatcher", ids=module_watcher_ids()[-1:] if sys.version_info >= (3, 12) else ())
    json.dumps = lambda obj: "second"
    gc.collect()  # the first replacement is gone, but for a reference of the site's own
    seen = [main(D, X, Y) for _ in range(3)]
    json.dumps = report
    return [first, sorted(set(seen) - {"first", "second"})]
""", ["ok", [[["ok", "first"]] * 3, []]], (["ok", "first"], OK)),
]

# --- Against the plain source at the edges of the interpreter -------------------------
#
# Each case puts main where a plain def survives by the interpreter's own
# rules: its globals' watcher taken away and given back, C stacks that the
# interpreter does not guard, keywords equal to several names, builtins
# rebound mid-call, lazy imports, module attribute fallbacks, subscription of
# classes and sequences, C callees that break the result rules, finalisers,
# the frames above a failing entry and a subinterpreter.  Run after
# EDGE_PRELUDE.
EDGE_PRELUDE = r"""
import os, subprocess, threading, traceback
NEWER_THAN = lambda *version: sys.version_info >= version

class Tracked(Token):
    # Says when it goes, in FREED.
    def __del__(self):
        FREED.append(self.tag)
FREED = []

def reentered(limit, stack_size):
    # main -> defaultdict (a Python function) -> main, until the limit or the
    # stack gives out, on a thread of `stack_size` bytes (0: this thread).
    depth = [0]
    def reenter(kind):
        depth[0] += 1
        return main(D, X, Y)
    G["defaultdict"] = reenter
    found = []
    def run():
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(limit)
        try:
            main(D, X, Y)
        except RecursionError:
            found.append("RecursionError")
        finally:
            sys.setrecursionlimit(old)
    if stack_size:
        threading.stack_size(stack_size)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        threading.stack_size(0)
    else:
        run()
    G["defaultdict"] = __import__("collections").defaultdict
    return found, depth[0]
"""

EDGE_CASES = [
    # A read site keeps what it read, by a reference of its own: with the
    # watcher taken off the globals and put back by other code, it cannot
    # know of a rebinding in between, and hands out the class it read (alive)
    # until the next change it does see.  Before 3.12 the rebinding is seen.
    ("globals unwatched and watched again around a rebinding", """
def case():
    class Old(PolynomialFeatures):
        pass
    class Rebound(PolynomialFeatures):
        def fit_transform(self, x):
            return Token("rebound")
    G["PolynomialFeatures"] = Old
    first = [main(D, X, Y), main(D, X, Y)]
    del Old
    ids = []
    if NEWER_THAN(3, 12):
        unwatch, watch = ctypes.pythonapi.PyDict_Unwatch, ctypes.pythonapi.PyDict_Watch
        for f in (unwatch, watch):
            f.argtypes, f.restype = [ctypes.c_int, ctypes.py_object], ctypes.c_int
        for i in range(8):
            try:
                if unwatch(i, G) == 0:
                    ids.append(i)
            except ValueError:
                pass
    G["PolynomialFeatures"] = Rebound
    gc.collect()
    for i in ids:
        watch(i, G)
    stale = main(D, X, Y)
    G["a change"] = 1
    return [first[0] == first[1], stale, main(D, X, Y)]
""", ["ok", [True, OK[1] if sys.version_info >= (3, 12) else OK[1].replace('"X"', '"rebound"'),
             OK[1].replace('"X"', '"rebound"')]], ["ok", OK[1].replace('"X"', '"rebound"')]),
    # main is a C function: each level of main -> callee -> main takes C
    # stack, which from 3.11 the interpreter's recursion limit does not bound.
    # Where the plain def survives (up to 3.10 its own frames take C stack:
    # there the default limit), main ends in RecursionError too.
    ("main re-entered at a limit far beyond the C stack", """
def case():
    found, depth = reentered(100000 if NEWER_THAN(3, 11) else 1000, 0)
    return [found, depth > 40]
""", PLAIN),
    ("main re-entered on a thread with a small stack", """
def case():
    found, depth = reentered(1000, 512 * 1024 if NEWER_THAN(3, 11) else 4 << 20)
    return [found, depth > 40]
""", PLAIN),
    # A small stack has room for calls all the same: the guard's headroom
    # is a part of the stack, not a fixed size.
    ("main called on a thread with the smallest stack", """
def case():
    seen = []
    threading.stack_size(64 * 1024)
    try:
        worker = threading.Thread(target=lambda: seen.append(main(D, X, Y)))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    return seen
""", PLAIN),
    # Each level counts as the plain def's frames count; from 3.12 main
    # counts in the interpreter's C recursion count (up to 3.13) or not at
    # all, and goes deeper than the plain def (design.md).
    ("main re-entered at a low limit reaches the plain depth", """
def case():
    found, depth = reentered(150, 0)
    return [found, depth if not NEWER_THAN(3, 12) else depth > 20]
""", PLAIN),
    # Keywords are matched as the interpreter matches them: each against
    # every parameter from the first, a filled one given twice.
    ("a str subclass equal to every name, after two by position", """
class Everything(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        return True
def case():
    return main(D, X, **{Everything("q"): Y})
""", refused(multiple_values("q"))),
    ("a str subclass equal to x and y, after two by position", """
class XorY(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        return other in ("x", "y")
def case():
    return main(D, X, **{XorY("w"): Y})
""", refused(multiple_values("w"))),
    # The function attributes that a plain function of the interpreter has.
    ("newer function attributes read, written and deleted", """
def attempt(f):
    try:
        value = f()
    except Exception as exc:
        return type(exc).__name__ + ": " + str(exc).replace("vemro_function", "function")
    return value if isinstance(value, (tuple, str, bool, type(None))) else type(value).__name__
def case():
    seen = [attempt(lambda: main.__builtins__ is __import__("builtins").__dict__),
            attempt(lambda: setattr(main, "__builtins__", {})),
            attempt(lambda: main.__type_params__)]
    for value in ((), [], None):
        seen.append(attempt(lambda: (setattr(main, "__type_params__", value), main.__type_params__)[1]))
    seen.append(attempt(lambda: delattr(main, "__type_params__")))
    seen.append(attempt(lambda: main.__annotate__))
    for value in (1, lambda fmt: 7, lambda fmt: {"x": fmt}, None):
        seen.append(attempt(lambda: setattr(main, "__annotate__", value)))
        seen.append(attempt(lambda: str(main.__annotations__)))
    seen.append(attempt(lambda: delattr(main, "__annotate__")))
    main.__annotations__ = {"y": 1}
    seen.append(attempt(lambda: main.__annotate__))
    return seen
""", PLAIN),
    # Up to 3.9 a frame fixes its builtins when the call starts; later a
    # function runs with those it was made with.
    ("builtins rebound by a callee before a builtin read of the same call", """
class Rebinding(PolynomialFeatures):
    def fit_transform(self, x):
        G["__builtins__"] = dict(vars(__import__("builtins")),
                                 json=types.SimpleNamespace(dumps=lambda r: "after"))
        return x
def case():
    G["PolynomialFeatures"] = Rebinding
    del G["json"]
    G["__builtins__"] = dict(vars(__import__("builtins")),
                             json=types.SimpleNamespace(dumps=lambda r: "at the start"))
    return main(D, X, Y)
""", PLAIN),
    # Making a failing statement's entry reads the globals' __builtins__
    # (from 3.8), here past a key whose comparison raises: the callee's
    # exception comes out, without the entry the frame could not get.
    ("a key of the globals that raises while the failing entry is made", """
class Failing(PolynomialFeatures):
    def fit_transform(self, x):
        ARMED.append(True)
        raise ValueError("raised in fit_transform")
def case():
    G["PolynomialFeatures"] = Failing
    kept = G.pop("__builtins__")
    G[Key("__builtins__", lambda k: 1 / 0)] = 1
    G["__builtins__"] = kept
    try:
        return main(D, X, Y)
    finally:
        G["PolynomialFeatures"] = PolynomialFeatures
""", ["ValueError", "raised in fit_transform", LINE.X if sys.version_info < (3, 8) else None, None]),
    # 3.15 binds a lazy import as a placeholder, which a global read
    # resolves (and stores back); a failing one fails the read's line.
    ("a global bound to a lazy import", """
def case():
    if NEWER_THAN(3, 15):
        del sys.modules["json"]
        exec("lazy import json", G)
        kind = type(G["json"]).__name__
    else:
        kind = "lazy_import"
    return [kind, main(D, X, Y), type(G["json"]).__name__]
""", PLAIN),
    ("a global bound to a lazy import that fails", """
def case():
    if NEWER_THAN(3, 15):
        exec("lazy import no_such_module_here as json", G)
        return main(D, X, Y)
    raise ModuleNotFoundError("No module named 'no_such_module_here'")
""", PLAIN),
    # json.dumps read past a key of json's dict whose comparison raises
    # AttributeError: "not there", then the module's __getattr__, or the
    # module's own AttributeError.
    ("json.dumps past an AttributeError, to the module's __getattr__", """
def case():
    def deny(k):
        raise AttributeError("from the key")
    found = json.__dict__.pop("dumps")
    json.__dict__[Key("dumps", deny)] = 1
    json.__dict__["dumps"] = found
    json.__getattr__ = lambda name: (lambda obj: "from __getattr__ " + name)
    ARMED.append(True)
    return main(D, X, Y)
""", PLAIN),
    ("json.dumps past an AttributeError, without a __getattr__", """
def case():
    def deny(k):
        raise AttributeError("from the key")
    found = json.__dict__.pop("dumps")
    json.__dict__[Key("dumps", deny)] = 1
    json.__dict__["dumps"] = found
    ARMED.append(True)
    return main(D, X, Y)
""", PLAIN),
    # The subscriptions of line 24 on what is not a list: a class (its
    # __class_getitem__) and a sequence without a mapping slot (a deque).
    ("line 24 subscribes a class and a deque", """
import collections
class Generic:
    def __class_getitem__(cls, key):
        return ["end", "c", "b", "a"][key]
def fitted(first):
    class Model(LinearRegression):
        def fit(self, x, y):
            self.coef_, self.intercept_ = Values([first]), Values([0.0])
    return Model
def case():
    seen = []
    for first in (Generic, collections.deque("abc")):
        G["LinearRegression"] = fitted(first)
        seen.append(outcome_with(lambda exc: [vemro_line(exc)], lambda: main(D, X, Y))[1:])
    return repr(seen)
""", PLAIN),
    # C callees that break the result rules, at line 20: the interpreter's
    # SystemError at that line, the callee's exception as its cause.
    ("the model class a C function that breaks the result rules", """
def case():
    try:
        import _testcapi
    except ImportError:
        return "no _testcapi"
    seen = []
    for broken in (_testcapi.return_result_with_error, _testcapi.return_null_without_error):
        G["LinearRegression"] = broken
        try:
            main(D, X, Y)
        except SystemError as exc:
            seen.append([str(exc), vemro_line(exc), type(exc.__cause__).__name__])
    return seen
""", PLAIN),
    # Finalisers of main's locals run on return in the order in which the
    # interpreter releases a frame's locals (last first from 3.14).
    ("finalisers of main's locals on return", """
class Features(PolynomialFeatures):
    def __init__(self, degree):
        pass
    def fit_transform(self, x):
        return Tracked("x")
class Model:
    coef_ = property(lambda self: Tracked("coef"))
    intercept_ = property(lambda self: Tracked("intercept"))
    def fit(self, x, y):
        pass
Tracked.tolist = lambda self: [[1, 2]] if self.tag == "coef" else [0.0]
class Result(dict):
    def __del__(self):
        FREED.append("result")
def case():
    G["PolynomialFeatures"], G["LinearRegression"] = Features, Model
    G["defaultdict"] = lambda kind: Result()
    G["json"] = types.SimpleNamespace(dumps=lambda result: "done")
    FREED[:] = []
    value = main(D, X, Y)
    return [value, FREED[:]]
""", PLAIN),
    # The entry of a failing statement stands where main's frame would: the
    # frames above it are its caller's.
    ("the frames above a failing statement's entry", """
class Failing(LinearRegression):
    def fit(self, x, y):
        raise KeyError("in fit")
def case():
    G["LinearRegression"] = Failing
    try:
        main(D, X, Y)
    except KeyError as exc:
        tb = exc.__traceback__
        while (tb.tb_frame.f_code.co_firstlineno, tb.tb_frame.f_code.co_argcount) != (
                LINE.MAIN, len(MAIN_PARAMETERS)):
            tb = tb.tb_next  # (main's frame, or its entry)
        # (The entry names itself by its qualified name: not compared.)
        return [(entry.name, entry.lineno) for entry in traceback.extract_stack(tb.tb_frame)[:-1]]
""", PLAIN),
]

# A subinterpreter that imports first: the module refuses it before it keeps
# anything, and the main interpreter's import that follows works as the
# plain def does.  In an interpreter of its own, started by the case.
SUBINTERPRETER_FIRST = r"""
import sys
sys.path.insert(0, sys.argv[2])
from _support_standins import install
install()
import _testcapi
plain = sys.argv[1] == "plain"
inner = '''
import sys
sys.path.insert(0, %r)
from _support_standins import install
install()
try:
    if %r:
        exec(compile(open(%r).read(), "oracle.py", "exec"), {"__name__": "Vemro_plain"})
    else:
        __import__("Vemro")
except ImportError:
    pass
''' % (sys.argv[2], plain, sys.argv[3])
status = _testcapi.run_in_subinterp(inner)
if plain:
    space = {"__name__": "Vemro_plain"}
    exec(compile(open(sys.argv[3]).read(), "oracle.py", "exec"), space)
    main = space["main"]
else:
    main = __import__("Vemro").main
print(status, main(2, [1.0, 2.0, 3.0], [1.0, 4.0, 9.0]))
"""
EDGE_CASES.append(("a subinterpreter imports first", """
def case():
    try:
        import _testcapi
        _testcapi.run_in_subinterp
    except (ImportError, AttributeError):
        return "no subinterpreters"
    done = subprocess.run([sys.executable, "-c", %r, sys.argv[1], os.getcwd(), sys.argv[2]],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=60)
    return [done.returncode, done.stdout.strip().splitlines()[-1:]]
""" % SUBINTERPRETER_FIRST, PLAIN))

# Held cases that load copies of the library, judged by the module's rules.
EDGE_HELD_CASES = [
    # Beside the library a Vemro.py that is no regular file: the import
    # neither waits nor names it (a FIFO, a device); a path of bytes that do
    # not decode is named as the file system encoding gives it.
    ("the source beside a copy a FIFO, a device, a path of undecodable bytes", r"""
def copy_in(folder, make_source):
    os.makedirs(folder)
    make_source(os.path.join(folder, "Vemro.py"))
    library = os.path.join(folder, os.path.basename(Vemro.__file__))
    shutil.copy(Vemro.__file__, library)
    spec = importlib.util.spec_from_file_location("Vemro", library)
    try:
        module = importlib.util.module_from_spec(spec)
    except UnicodeEncodeError:
        return "the interpreter refuses the path"  # (3.12 on)
    done = []
    loader = threading.Thread(target=lambda: (spec.loader.exec_module(module), done.append(True)),
                              daemon=True)
    loader.start()
    loader.join(20)
    if not done:
        return "the import waits"
    try:
        module.main(D)
    except TypeError as exc:
        return innermost(exc).tb_frame.f_code.co_filename
def regular(path):
    with open(path, "w") as out:
        out.write("# the source")
def case():
    top = tempfile.mkdtemp()
    odd = os.path.join(os.fsencode(top), b"odd-\xff")
    try:
        seen = [copy_in(os.path.join(top, "fifo"), os.mkfifo),
                copy_in(os.path.join(top, "device"), lambda path: os.symlink("/dev/zero", path))]
        named = copy_in(os.fsdecode(odd), regular)
        seen.append(named == os.fsdecode(os.path.join(odd, b"Vemro.py")) or named)
        return seen
    finally:
        shutil.rmtree(top)
""", ["ok", ["Vemro.py", "Vemro.py",
            True if sys.version_info < (3, 12) else "the interpreter refuses the path"]]),
    # The module's builtins are the interpreter's, whatever the module table
    # holds under "builtins" when it initialises.
    ("the module table's builtins replaced before a copy initialises", """
def case():
    real = sys.modules["builtins"]
    sys.modules["builtins"] = types.ModuleType("builtins")
    try:
        copy = load_copy()
    finally:
        sys.modules["builtins"] = real
    return [copy.__builtins__ is vars(real),
            copy.main.__builtins__ is vars(real) if sys.version_info >= (3, 10) else True,
            copy.main(D, X, Y)]
""", ["ok", [True, True, OK[1]]]),
]

CASES = CASES + [(c[0], EDGE_PRELUDE + c[1]) + tuple(c[2:]) for c in EDGE_CASES]
HELD_CASES = HELD_CASES + [(c[0], EDGE_PRELUDE + c[1]) + tuple(c[2:]) for c in EDGE_HELD_CASES]

# The plain main cannot stand in for the module's code objects or its copies.
assert all(c[2] is not PLAIN or "Vemro." not in c[1] for c in CASES)
assert all(c[2] is not PLAIN or "load_copy()" not in c[1] for c in HELD_CASES)

# One table from here on: the cases above, then these.
CASES = CASES + [(c[0], HELD_PRELUDE + c[1]) + tuple(c[2:]) for c in HELD_CASES]
CASES = CASES + [(c[0], CLASS_PRELUDE + c[1]) + tuple(c[2:]) for c in CLASS_CASES]
assert len(set(c[0] for c in CASES)) == len(CASES)


def _child_env():
    env = dict(os.environ)
    # Under the sanitizers (PYTHONMALLOC=malloc) the debug hooks go on top of
    # malloc, so that the sanitizer still sees every block.
    env["PYTHONMALLOC"] = "malloc_debug" if env.get("PYTHONMALLOC") == "malloc" else "debug"
    env["PYTHONFAULTHANDLER"] = "1"
    return env


def _run(target, source):
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + source + EPILOGUE, target,
         os.path.join(HERE, "oracle.py")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        env=_child_env(), cwd=HERE, timeout=120)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("OUTCOME ")]
    if proc.returncode != 0 or len(lines) != 1:
        return {"crash": proc.returncode, "stderr": proc.stderr[-3000:]}
    return json.loads(lines[0][len("OUTCOME "):])


def run_all():
    """Every case against the module, and against the plain main where the
    table asks for it, several children at a time: {(name, target): outcome}."""
    jobs = [(c[0], "Vemro", c[1]) for c in CASES]
    jobs += [(c[0], "plain", c[1]) for c in CASES if c[2] is PLAIN]
    workers = max(2, min(8, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        done = pool.map(lambda job: _run(job[1], job[2]), jobs)
        return dict(zip([(name, target) for name, target, _ in jobs], done))


def check(results, case):
    """What is wrong with the outcome of one case: None when nothing."""
    name, expected = case[0], case[2]
    ours = results[(name, "Vemro")]
    if "crash" in ours:
        return "exit status %s\n%s" % (ours["crash"], ours["stderr"])
    if expected is PLAIN:
        plain = results[(name, "plain")]
        if "crash" in plain:
            return "the plain main failed: %s" % plain
        return None if ours == plain else "module %s, plain %s" % (ours, plain)
    if ours["case"] != expected:
        return "outcome %s, expected %s" % (ours["case"], expected)
    # An ordinary call right after it binds and runs (on what the case left).
    # (A tuple: any of its outcomes.)
    after = case[3] if len(case) > 3 else OK
    afters = after if isinstance(after, tuple) else (after,)
    return None if ours["after"] in afters else "next call %s, expected %s" % (ours["after"], after)


@pytest.fixture(scope="module")
def outcomes():
    return run_all()


# Cases whose outcome rests on a private read of the interpreter, with the
# interpreters where it does (from, and below): the global read's cache (its
# watcher bits, 3.12 on); the caller link of an entry's frame (3.11 on); the
# module's own watcher as the last one given out (the public-only build
# follows no dictionary, and 3.15's last watcher is the interpreter's own);
# one recursion count per Python callee on 3.6, where the public-only build
# enters callees through PyObject_Call, which counts once more.  The
# public-only build keeps no global and links no entry.
FAST_BUILD_CASES = {"globals unwatched and watched again around a rebinding": ((3, 12), None),
                    "the frames above a failing statement's entry": ((3, 11), None),
                    "json's watcher cleared by another party, dumps replaced and dropped": ((3, 15), None),
                    "main re-entered at a low limit reaches the plain depth": ((3, 6), (3, 7))}


def marked(case):
    since, below = FAST_BUILD_CASES.get(case[0], (None, None))
    if since is None or sys.version_info < since or (below is not None and sys.version_info >= below):
        return case
    return pytest.param(case, marks=pytest.mark.fast_build)


@pytest.mark.parametrize("case", [marked(c) for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_case(outcomes, case):
    problem = check(outcomes, case)
    assert problem is None, problem
