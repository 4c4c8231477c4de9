"""Calls through the runtime's call helpers, each compared with the same call
made by the interpreter in plain Python: the same result, or the same
exception type and message, and no reference gained or lost by the callee,
its arguments or the objects it holds (defaults, cells, self)."""

import json
import functools
import sys
import types

import pytest

from _support_calls import Token, assert_same
from _support_outcomes import outcome
from conftest import build_mode

# Calling conventions (the interpreter's flag values).
METH_VARARGS, METH_KEYWORDS, METH_NOARGS, METH_O = 0x1, 0x2, 0x4, 0x8
RT_FUNC_TYPE_METHOD = 0x04

NOT_FAST = "a fast built-in function comes first"


def normalise(value):
    """A generator compares by what it yields, as a generator object itself
    compares by identity."""
    if isinstance(value, types.GeneratorType):
        return ("generator", value.__qualname__, list(value))
    return value


def tokens(*labels):
    return tuple(Token(label) for label in labels)


def standard_argument_sets():
    return [(), tokens("a"), tokens("a", "b"), tokens("a", "b", "c")]


# --- Callees -----------------------------------------------------------------------------
#
# Each case makes a fresh callee, the argument tuples to call it with, and the
# objects it holds whose reference counts must not change.  The functions are
# made inside a function, so that their qualified names differ from their
# names, as an error message that names the function shows.


def python_callees():
    da, db, kd, cell = tokens("default a", "default b", "keyword default", "cell")

    def positional(a, b):
        return ("positional", a, b)

    def no_parameters():
        return ("no parameters",)

    def one(a):
        return ("one", a)

    def defaults(a=da, b=db):
        return ("defaults", a, b)

    def some_defaults(a, b=db):
        return ("some defaults", a, b)

    def keyword_only(a, *, k=kd):
        return ("keyword only", a, k)

    def keyword_required(a, *, k):
        return ("keyword required", a, k)

    def closure(a, b):
        return ("closure", a, b, cell)

    def star(*args):
        return ("star", args)

    def star_after(a, *rest):
        return ("star after", a, rest)

    def star_keywords(a, **kw):
        return ("star keywords", a, kw)

    def generator(a, b=db):
        yield a
        yield b

    def raising(a, b):
        raise ValueError("raised with", a, b)

    def with_locals(a, b):
        c = (b, a)
        return ("locals", sorted(locals()), c)

    # Functions made at a module's top level carry no nested-scope flag, so
    # these are the ones an interpreter that runs a function on a frame of
    # the helpers' own (up to 3.9) may run that way: with exactly its
    # parameters, or with none when every parameter has a default.
    own = {"OWN": Token("own global"), "DA": da, "DB": db}
    exec("def own_globals(a, b):\n    return ('own globals', OWN, a, b, len((a, b)))\n"
         "def own_defaults(a=DA, b=DB):\n    return ('own defaults', a, b)\n"
         "def own_some_defaults(a, b=DB):\n    return ('own some defaults', a, b)\n", own)

    return [
        ("positional", positional, [db]),
        ("no parameters", no_parameters, []),
        ("one", one, []),
        ("all defaults", defaults, [da, db]),
        ("some defaults", some_defaults, [db]),
        ("keyword only", keyword_only, [kd]),
        ("keyword required", keyword_required, []),
        ("closure", closure, [cell]),
        ("star", star, []),
        ("star after", star_after, []),
        ("star keywords", star_keywords, []),
        ("generator", generator, [db]),
        ("raising", raising, []),
        ("with locals", with_locals, []),
        ("own globals", own["own_globals"], [own["OWN"]]),
        ("own all defaults", own["own_defaults"], [da, db]),
        ("own some defaults", own["own_some_defaults"], [db]),
    ]


class Host(object):
    def method(self, *args):
        return ("method", self, args)

    def pair(self, a, b):
        return ("pair", self, a, b)

    @classmethod
    def klass(cls, *args):
        return ("classmethod", cls, args)

    @staticmethod
    def static(*args):
        return ("static", args)

    def __call__(self, *args):
        return ("called", self, args)

    def __repr__(self):
        return "<Host>"


class Record(object):
    def __init__(self, *args):
        self.args = args

    def __eq__(self, other):
        return type(other) is Record and other.args == self.args

    __hash__ = None

    def __repr__(self):
        return "Record%r" % (self.args,)


class Made(object):
    """A class whose construction returns what it was given."""

    def __new__(cls, *args):
        return ("made", cls, args)


def method_callees():
    host = Host()
    return [
        ("bound method", host.method, [host, Host.__dict__["method"]]),
        ("bound method of two", host.pair, [host, Host.__dict__["pair"]]),
        ("bound classmethod", Host.klass, [Host]),
        ("staticmethod", Host.static, []),
        ("function from the class", Host.pair, [host]),
        ("callable instance", host, []),
        ("class", Record, []),
        ("class with __new__", Made, []),
        ("not callable", Token("not callable"), []),
    ]


def probe_callees(probe):
    self_token = Token("self")
    cases = []
    for kind in ("o", "noargs", "varargs", "keywords", "fast", "fast_keywords"):
        cases.append(("built-in " + kind, probe.builtin(kind), []))
        cases.append(("bound built-in " + kind, probe.builtin(kind, self_token), [self_token]))
    flags = [("o", METH_O), ("noargs", METH_NOARGS), ("varargs", METH_VARARGS),
             ("keywords", METH_VARARGS | METH_KEYWORDS)]
    for kind, value in flags:
        cases.append(("vemro function " + kind, probe.make_function(value, name="vf_" + kind), []))
        cases.append(("vemro method " + kind,
                      probe.make_function(value, RT_FUNC_TYPE_METHOD, name="vm_" + kind), []))
    return cases


def interpreter_builtins():
    """Built-ins of the interpreter itself, bound and unbound, whose
    conventions (one argument, none, a tuple, the fast one, with or without
    keywords, static or class methods) vary between versions."""
    items = [Token("x"), Token("y")]
    mapping = {"k": Token("value")}
    default = Token("default")
    return [
        ("len", len, [(), (items,), (items, items)], [items]),
        ("isinstance", isinstance, [(items[0],), (items[0], Token), (items[0], int), (1, 2, 3)], [items]),
        ("getattr", getattr, [(items[0], "label"), (items[0], "nope"), (items[0], "nope", default)],
         [items, default]),
        ("max", max, [(), ([3, 1, 2],), (1, 2), (1, 2, 3)], []),
        ("sorted", sorted, [(), ([3, 1, 2],), ([1], [2])], []),
        ("list.copy", items.copy, [(), (1,)], [items]),
        ("list.index", items.index, [(), (items[1],), (items[0], 0), (items[0], 1, 2), (1, 2, 3, 4)],
         [items]),
        ("dict.get", mapping.get, [(), ("k",), ("other", default), (1, 2, 3)], [mapping, default]),
        ("dict.__contains__", mapping.__contains__, [(), ("k",), ([],)], [mapping]),
        ("str.split", "a,b".split, [(), (",",), (",", 0), (1, 2, 3)], []),
        ("str.maketrans", str.maketrans, [({"a": "b"},), ("ab", "cd"), ("ab", "cd", "e"), ()], []),
        ("dict.fromkeys", dict.fromkeys, [(items,), (items, default), ()], [items, default]),
        ("dict.get unbound", dict.get, [(mapping,), (mapping, "k"), (mapping, "other", default)],
         [mapping, default]),
    ]


# --- The helpers ---------------------------------------------------------------------------


def helper_calls(probe, callee, args):
    """(name, call) for every helper that can make this call."""
    n = len(args)
    calls = [
        ("call_object", lambda: probe.call_object(callee, args)),
        ("call_array", lambda: probe.call_array(callee, *args)),
    ]
    if n == 0:
        calls.append(("call_without_args", lambda: probe.call_without_args(callee)))
    if n == 1:
        calls.append(("call_with_one_arg", lambda: probe.call_with_one_arg(callee, args[0])))
    if n <= 2:
        calls.append(("call_unpacking", lambda: probe.call_unpacking(callee, *args)))
    if type(callee) is types.FunctionType:
        calls.append(("call_python_function", lambda: probe.call_python_function(callee, *args)))
    if type(callee) is types.BuiltinFunctionType and accepts_array_entry(probe, callee):
        calls.append(("call_cfunction_array", lambda: probe.call_cfunction_array(callee, *args)))
    return calls


def accepts_array_entry(probe, callee):
    """Whether the callee is a built-in of the fast convention (the probe
    refuses any other before calling)."""
    result = outcome(lambda: probe.call_cfunction_array(callee, 0, 0, 0, 0, 0))
    return result != ("raised", TypeError, NOT_FAST)


def refused_by_the_interpreter(callee):
    # An interpreter without a fast convention with keywords of its own (3.6)
    # refuses to call such a function at all, with a SystemError, while the
    # helpers enter it as later interpreters do.
    return (getattr(callee, "__name__", "") == "b_fast_keywords"
            and outcome(lambda: callee())[:2] == ("raised", SystemError))


def call_directly(callee, args):
    """The call as Python source writes it, f(a, b): the interpreter's own
    call without an argument tuple where it has one."""
    n = len(args)
    if n == 0:
        return callee()
    if n == 1:
        return callee(args[0])
    if n == 2:
        return callee(args[0], args[1])
    if n == 3:
        return callee(args[0], args[1], args[2])
    assert n == 4
    return callee(args[0], args[1], args[2], args[3])


def check_every_helper(probe, name, callee, argument_sets, held):
    for args in argument_sets:
        for helper, call in helper_calls(probe, callee, args):
            # A call with an argument tuple is f(*args); the others are f(a, b).
            if helper == "call_object":
                in_python = lambda: callee(*args)
            else:
                in_python = lambda: call_directly(callee, args)
            assert_same(call, in_python, [callee] + list(args) + list(held),
                        normalise=normalise, what="%s through %s with %r" % (name, helper, args))


@pytest.mark.parametrize("group", ["python", "methods", "probe", "interpreter"])
def test_every_helper_agrees_with_the_interpreter(probe, group):
    # Every callee of the group, with every argument count the helpers
    # accept, through every helper that can make the call.
    made = {
        "python": lambda: [(n, c, standard_argument_sets(), h) for n, c, h in python_callees()],
        "methods": lambda: [(n, c, standard_argument_sets(), h) for n, c, h in method_callees()],
        "probe": lambda: [(n, c, standard_argument_sets(), h) for n, c, h in probe_callees(probe)],
        "interpreter": interpreter_builtins,
    }[group]()
    assert made
    for name, callee, argument_sets, held in made:
        if not refused_by_the_interpreter(callee):
            check_every_helper(probe, name, callee, argument_sets, held)


def python_callee(name):
    return dict((n, c) for n, c, _ in python_callees())[name]


KEYWORD_CASES = [
    # (id, callee maker, number of positional arguments, keyword names)
    ("python keyword", lambda probe: python_callee("positional"), 1, ["b"]),
    ("python keyword only", lambda probe: python_callee("keyword only"), 1, ["k"]),
    ("python keyword required missing", lambda probe: python_callee("keyword required"), 1, []),
    ("python keyword required given", lambda probe: python_callee("keyword required"), 1, ["k"]),
    ("python unexpected keyword", lambda probe: python_callee("one"), 1, ["z"]),
    ("python duplicate", lambda probe: python_callee("positional"), 2, ["a"]),
    ("python star keywords", lambda probe: python_callee("star keywords"), 1, ["p", "q"]),
    ("python defaults by keyword", lambda probe: python_callee("all defaults"), 0, ["b"]),
    ("bound method keyword", lambda probe: Host().pair, 1, ["b"]),
    ("class keyword", lambda probe: Record, 0, ["x"]),
    ("built-in keywords", lambda probe: probe.builtin("keywords"), 1, ["k"]),
    ("built-in varargs refuses keywords", lambda probe: probe.builtin("varargs"), 1, ["k"]),
    ("built-in o refuses keywords", lambda probe: probe.builtin("o"), 1, ["k"]),
    ("built-in o, empty keywords", lambda probe: probe.builtin("o"), 1, []),
    ("vemro function keywords", lambda probe: probe.make_function(METH_VARARGS | METH_KEYWORDS), 2, ["k"]),
    ("vemro function refuses keywords", lambda probe: probe.make_function(METH_O, name="vo"), 1, ["k"]),
    ("interpreter getattr refuses keywords", lambda probe: getattr, 2, ["default"]),
]


@pytest.mark.parametrize("make, npositional, names", [c[1:] for c in KEYWORD_CASES],
                         ids=[c[0] for c in KEYWORD_CASES])
def test_call_object_with_keywords(probe, make, npositional, names):
    callee = make(probe)
    args = tokens(*"abc"[:npositional])
    kwargs = dict((name, Token(name)) for name in names)
    assert_same(lambda: probe.call_object(callee, args, kwargs), lambda: callee(*args, **kwargs),
                [callee, kwargs] + list(args) + list(kwargs.values()), normalise=normalise)


# --- Particular paths ------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["fast", "fast_keywords"])
@pytest.mark.parametrize("bound", [False, True], ids=["unbound", "bound"])
def test_fast_entry_gets_arguments_in_place_and_no_keyword_names(probe, kind, bound):
    # The fast convention is entered with the arguments as given and a null
    # keyword-names tuple (the echo shows None for it): the 3.6 signature and
    # the later ones alike.  3.6 cannot call the keyword variant itself, so
    # there the expectation is what every later interpreter returns.
    self_token = Token("self")
    callee = probe.builtin(kind, self_token) if bound else probe.builtin(kind)
    shown_self = self_token if bound else None
    for args in standard_argument_sets():
        entries = [("call_cfunction_array", lambda: probe.call_cfunction_array(callee, *args)),
                   ("call_array", lambda: probe.call_array(callee, *args))]
        if len(args) == 1:
            entries.append(("call_with_one_arg", lambda: probe.call_with_one_arg(callee, args[0])))
        if 1 <= len(args) <= 2:
            entries.append(("call_unpacking", lambda: probe.call_unpacking(callee, *args)))
        # (The public-only build calls through the interpreter, and so is
        # refused as it is.)
        entered_directly = build_mode() == "fast" or sys.version_info >= (3, 7)
        if kind == "fast_keywords" and refused_by_the_interpreter(callee) and entered_directly:
            expected = ("returned", (kind, shown_self, args, None))
            in_python = None
        else:
            expected = None
            in_python = lambda: call_directly(callee, args)
        for helper, call in entries:
            assert_same(call, in_python, [callee, self_token] + list(args), expected=expected,
                        what="%s through %s with %r" % (kind, helper, args))
        if kind == "fast_keywords" and entered_directly:
            assert probe.call_cfunction_array(callee, *args)[-1] is None


def test_fast_entry_of_interpreter_builtins(probe):
    # The interpreter's own fast functions, with and without keywords, bound,
    # static and class methods: entered directly wherever they are fast.
    mapping = {"k": Token("v")}
    cases = [(mapping.get, ("k",)), (mapping.get, ("x", 0)), ("a,b,c".split, (",", 1)),
             ("a b".split, ()), (bytes.maketrans, (b"ab", b"cd")), (dict.fromkeys, ("ab", 0)),
             (isinstance, (mapping, dict)), (getattr, (mapping, "get")), (sorted, ([2, 1],))]
    fast = [(f, args) for f, args in cases if accepts_array_entry(probe, f)]
    if sys.version_info >= (3, 7):
        assert len(fast) == len(cases)
    for f, args in fast:
        assert_same(lambda: probe.call_cfunction_array(f, *args), lambda: call_directly(f, args),
                    [f, mapping] + list(args), what=repr(f))


@pytest.mark.parametrize("binding", [0, RT_FUNC_TYPE_METHOD], ids=["function", "type method"])
def test_vemro_function_with_one_argument_takes_the_tuple_path(probe, binding):
    # Only exact built-in functions take the C shortcuts of the one-argument
    # helper.  One of ours that takes its self from the arguments shows it:
    # called with one argument, that argument becomes the self and the
    # function is short of its one argument, as the call from Python says.
    f = probe.make_function(METH_O, binding, name="one_o")
    arg = Token("arg")
    assert_same(lambda: probe.call_with_one_arg(f, arg), lambda: f(arg), [f, arg])
    assert_same(lambda: probe.call_unpacking(f, arg), lambda: f(arg), [f, arg])
    if binding:
        assert outcome(lambda: f(arg))[:2] == ("raised", TypeError)


@pytest.mark.parametrize("binding", [0, RT_FUNC_TYPE_METHOD], ids=["function", "type method"])
def test_vemro_function_without_arguments(probe, binding):
    # The no-argument helper enters one of ours directly only when it has a
    # self of its own; else the call slot reports the missing self.
    f = probe.make_function(METH_NOARGS, binding, name="none_noargs")
    assert_same(lambda: probe.call_without_args(f), lambda: f(), [f])
    assert_same(lambda: probe.call_unpacking(f), lambda: f(), [f])
    if binding == 0:
        assert probe.call_cfunction_o(f) == ("noargs", f, False)


def test_direct_entry_with_one_argument_slot(probe):
    # The entry of the one-argument and no-argument conventions, without a
    # tuple: the self of a bound built-in, the argument as given.
    self_token, arg = Token("self"), Token("arg")
    for callee in (probe.builtin("o"), probe.builtin("o", self_token), len, {"k": 1}.__contains__):
        for value in (arg, "k"):
            assert_same(lambda: probe.call_cfunction_o(callee, value), lambda: callee(value),
                        [callee, self_token, value], what=repr(callee))
    items = [arg]
    for callee in (probe.builtin("noargs"), probe.builtin("noargs", self_token), items.copy,
                   probe.make_function(METH_NOARGS, name="direct_noargs")):
        assert_same(lambda: probe.call_cfunction_o(callee), lambda: callee(), [callee, self_token, arg],
                    what=repr(callee))


# The interpreter's own check of such a result is a fatal error on a debug
# build, so the plain-Python side of these comparisons cannot run there.
needs_release_build = pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"),
    reason="a debug interpreter aborts on a C function returning null without an error")

NULL_CASES = [
    # (id, kind, call through the probe, argument count)
    ("no-argument helper", "null_noargs", lambda p, f, a: p.call_without_args(f)),
    ("direct entry, no argument", "null_noargs", lambda p, f, a: p.call_cfunction_o(f)),
    ("unpacking, no argument", "null_noargs", lambda p, f, a: p.call_unpacking(f)),
    ("one-argument helper", "null_o", lambda p, f, a: p.call_with_one_arg(f, a)),
    ("direct entry, one argument", "null_o", lambda p, f, a: p.call_cfunction_o(f, a)),
    ("unpacking, one argument", "null_o", lambda p, f, a: p.call_unpacking(f, a)),
]


@needs_release_build
@pytest.mark.parametrize("kind, call", [c[1:] for c in NULL_CASES], ids=[c[0] for c in NULL_CASES])
def test_null_result_without_error(probe, kind, call):
    # A C function that returns null and sets no error, entered directly: the
    # helpers check its result as the interpreter checks that of a generic
    # call, with its message (a call that the interpreter has specialised
    # reports it from its evaluation loop, in other words).
    f, arg = probe.builtin(kind), Token("arg")
    args = () if kind == "null_noargs" else (arg,)
    assert outcome(lambda: f(*args))[:2] == ("raised", SystemError)
    assert_same(lambda: call(probe, f, arg), lambda: functools.partial(f)(*args), [f, arg])


@needs_release_build
@pytest.mark.parametrize("kind", ["null_noargs", "null_o", "null_varargs"])
def test_null_result_through_the_call_slot(probe, kind):
    # Through the call slot the interpreter's own check may come first (it
    # does for built-ins on some versions); either way the interpreter's
    # SystemError.
    f, arg = probe.builtin(kind), Token("arg")
    args = () if kind == "null_noargs" else (arg,)
    want = outcome(lambda: functools.partial(f)(*args))
    got = outcome(lambda: probe.call_object(f, args))
    assert want[:2] == ("raised", SystemError)
    assert got == want
    before = sys.getrefcount(arg)
    outcome(lambda: probe.call_object(f, args))
    assert sys.getrefcount(arg) == before


def test_main_through_the_helpers(probe):
    # main binds its three parameters itself: the no-argument helper calls it
    # through its call slot with an empty tuple, and the binding reports
    # what is missing, exactly as a call from Python does.
    import Vemro
    main = Vemro.main
    a, b = Token("a"), Token("b")
    assert_same(lambda: probe.call_without_args(main), lambda: main(), [main])
    assert_same(lambda: probe.call_unpacking(main), lambda: main(), [main])
    assert_same(lambda: probe.call_with_one_arg(main, a), lambda: main(a), [main, a])
    assert_same(lambda: probe.call_unpacking(main, a, b), lambda: main(a, b), [main, a, b])
    assert outcome(lambda: probe.call_without_args(main))[:2] == ("raised", TypeError)
    x, y = [[0.0], [1.0], [2.0], [3.0]], [[1.0], [3.0], [5.0], [7.0]]
    assert_same(lambda: json.loads(probe.call_object(main, (1, x, y))), lambda: json.loads(main(1, x, y)),
                [main, x, y])


# --- The recursion limit ------------------------------------------------------------------------

RECURSION_SCRIPT = r"""
import json, sys
import _vemro_probe as probe

outcomes = {}

def record(name, operation, watched):
    before = sys.getrefcount(watched)
    try:
        operation()
        outcomes[name] = ["returned"]
    except RecursionError as exc:
        outcomes[name] = ["RecursionError", str(exc)]
    except Exception as exc:
        outcomes[name] = [type(exc).__name__, str(exc)]
    outcomes[name].append(sys.getrefcount(watched) - before)

arg = object()

# Python functions calling themselves through each helper.
def object_(a):
    return probe.call_object(object_, (a,))
def without():
    return probe.call_without_args(without)
def one(a):
    return probe.call_with_one_arg(one, a)
def python(a):
    return probe.call_python_function(python, a)
def array(a, b):
    return probe.call_array(array, a, b)
def unpacking1(a):
    return probe.call_unpacking(unpacking1, a)
def unpacking2(a, b):
    return probe.call_unpacking(unpacking2, a, b)
class Host(object):
    def again(self):
        return probe.call_unpacking(self.again)
host = Host()

record("call_object", lambda: object_(arg), arg)
record("call_without_args", without, without)
record("call_with_one_arg", lambda: one(arg), arg)
record("call_python_function", lambda: python(arg), arg)
record("call_array", lambda: array(arg, arg), arg)
record("call_unpacking one", lambda: unpacking1(arg), arg)
record("call_unpacking two", lambda: unpacking2(arg, arg), arg)
record("call_unpacking bound", host.again, host)

# Calls nested in C alone, no Python frame between them: only the helper's
# own guard counts them.  call_object(call_object, (call_object, (..., (id, (x,)))))
def nested(depth):
    args = (id, (arg,))
    for _ in range(depth):
        args = (probe.call_object, args)
    return args
shallow = nested(50)
record("nested shallow", lambda: probe.call_object(*shallow), arg)
deep = nested(int(sys.argv[1]))
record("nested deep", lambda: probe.call_object(*deep), arg)
del shallow, deep
outcomes["limit"] = sys.getrecursionlimit()
print(json.dumps(outcomes))
"""

# Deeper than any interpreter lets C calls nest: a count of 10000 at most
# up to 3.13; from 3.14 the C stack itself is the limit, and this chain needs
# far more than the 8 MiB of a main thread.
NESTED_DEPTH = 200000


def test_recursion_limit_through_the_helpers(python):
    # At the default limit, recursion through every helper ends in a
    # RecursionError (never a crash), and no reference is left behind.
    proc = python(RECURSION_SCRIPT, str(NESTED_DEPTH))
    outcomes = json.loads(proc.stdout)
    assert outcomes.pop("limit") == sys.getrecursionlimit()
    assert outcomes.pop("nested shallow") == ["returned", 0]
    # The C-only chain is stopped by the helper's guard: the interpreter's
    # RecursionError (whose first words say which limit struck) with the
    # guard's own text at the end.
    kind, message, leaked = outcomes.pop("nested deep")
    assert (kind, leaked) == ("RecursionError", 0), message
    assert message.endswith(" while calling a Python object"), message
    for name, (kind, message, leaked) in sorted(outcomes.items()):
        assert (name, kind, leaked) == (name, "RecursionError", 0), message
        assert message.startswith("maximum recursion depth exceeded"), (name, message)
