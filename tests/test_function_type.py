"""The module's own function object: its attributes, representation,
pickling, weak references and type, on `Vemro.main` and on functions the
probe makes with the same runtime.

Where plain Python functions share a behaviour, a plain function is the
oracle; the messages the function type chose for itself are compared as
they stand.
"""

import collections
import copy
import functools
import gc
import inspect
import pickle
import re
import sys
import types
import weakref

import pytest

from _support_foundation import plain_twin
from _support_functype import KEYWORDS, METH_VARARGS
from _support_outcomes import outcome

PROBE_DOC = "Fits a curve \u00e9 \u2603.\n\n    Indented line.\n"
PROBE_CODE = next(c for c in compile("def solo(a, b=1, *, c): pass", "functype.py", "exec").co_consts
                  if isinstance(c, types.CodeType))


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


class Subject:
    """A function object together with what it was made with."""

    def __init__(self, func, name, qualname, module, doc, globals_, code):
        self.func = func
        self.name = name
        self.qualname = qualname
        self.module = module
        self.doc = doc
        self.globals = globals_
        self.code = code


@pytest.fixture(params=["main", "probe"])
def subject(request, probe):
    if request.param == "main":
        func = request.getfixturevalue("main")
        vemro_module = request.getfixturevalue("vemro")
        return Subject(func, "main", "main", "Vemro", probe.docstring_bytes().decode("utf-8"),
                       vars(vemro_module), func.__code__)
    globals_ = request.getfixturevalue("probe_globals")
    func = probe.make_function(KEYWORDS, name="solo", qualname="Outer.solo", module="functype_mod",
                               doc=PROBE_DOC, code=PROBE_CODE)
    return Subject(func, "solo", "Outer.solo", "functype_mod", PROBE_DOC, globals_, PROBE_CODE)


def plain_function():
    def solo(a, b=1, *, c):
        pass
    return solo


def type_name(probe):
    return probe.function_type().__name__


# --- Reading ---------------------------------------------------------------------


def test_attributes_read_as_made(subject):
    f = subject.func
    assert f.__name__ == subject.name
    assert f.__qualname__ == subject.qualname
    assert f.__module__ == subject.module
    assert f.__doc__ == subject.doc
    assert f.__globals__ is subject.globals
    assert f.__code__ is subject.code
    for name in ("__self__", "__closure__", "func_closure", "__defaults__", "func_defaults",
                 "__kwdefaults__"):
        assert getattr(f, name) is None, name
    assert f.__annotations__ == {} and type(f.__annotations__) is dict
    assert f.__dict__ == {} and type(f.__dict__) is dict


@pytest.mark.parametrize("first, second", [
    ("__name__", "func_name"), ("__doc__", "func_doc"), ("__dict__", "func_dict"),
    ("__globals__", "func_globals"), ("__code__", "func_code"), ("__qualname__", "__qualname__"),
    ("__annotations__", "__annotations__"), ("__module__", "__module__"),
])
def test_each_read_returns_the_same_object(subject, first, second):
    value = getattr(subject.func, first)
    assert getattr(subject.func, second) is value
    assert getattr(subject.func, first) is value


def test_dict_is_the_instance_dictionary(subject):
    assert vars(subject.func) is subject.func.__dict__


def test_name_is_interned(subject):
    name = subject.func.__name__
    assert sys.intern("".join(list(name))) is name


# --- The documentation text -------------------------------------------------------


@pytest.mark.parametrize("doc", ["plain", "", "\u00e9t\u00e9 \u2603 \U0001f600\n  line two", None])
def test_doc_is_decoded_from_the_definition(probe, doc):
    f = probe.make_function(METH_VARARGS, doc=doc)
    assert f.__doc__ == doc
    assert f.func_doc is f.__doc__


@pytest.mark.parametrize("clear", ["assign None", "delete"])
def test_cleared_doc_is_not_decoded_again(subject, clear):
    f = subject.func
    if clear == "delete":
        del f.__doc__
    else:
        f.__doc__ = None
    assert f.__doc__ is None
    assert f.func_doc is None


# --- Assigning and deleting --------------------------------------------------------

DELETE = object()

# (attribute, value, message, whether a plain Python function says the same)
REFUSED = [
    ("__name__", 1, "__name__ must be set to a string object", True),
    ("__name__", b"main", "__name__ must be set to a string object", True),
    ("func_name", 1, "__name__ must be set to a string object", False),
    ("__name__", DELETE, "__name__ must be set to a string object", True),
    ("func_name", DELETE, "__name__ must be set to a string object", False),
    ("__qualname__", 1, "__qualname__ must be set to a string object", True),
    ("__qualname__", None, "__qualname__ must be set to a string object", True),
    ("__qualname__", DELETE, "__qualname__ must be set to a string object", True),
    ("__dict__", [], "setting function's dictionary to a non-dict", False),
    ("__dict__", None, "setting function's dictionary to a non-dict", False),
    ("__dict__", types.MappingProxyType({}), "setting function's dictionary to a non-dict", False),
    ("__dict__", collections.UserDict(), "setting function's dictionary to a non-dict", False),
    ("func_dict", [], "setting function's dictionary to a non-dict", False),
    ("__dict__", DELETE, "function's dictionary may not be deleted", False),
    ("func_dict", DELETE, "function's dictionary may not be deleted", False),
    ("__defaults__", [1], "__defaults__ must be set to a tuple object", True),
    ("__defaults__", {}, "__defaults__ must be set to a tuple object", True),
    ("func_defaults", [1], "__defaults__ must be set to a tuple object", False),
    ("__kwdefaults__", [], "__kwdefaults__ must be set to a dict object", True),
    ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object", True),
    ("__kwdefaults__", types.MappingProxyType({}), "__kwdefaults__ must be set to a dict object", True),
    ("__annotations__", [], "__annotations__ must be set to a dict object", True),
    ("__annotations__", (), "__annotations__ must be set to a dict object", True),
]


def change(target, name, value):
    if value is DELETE:
        delattr(target, name)
    else:
        setattr(target, name, value)


@pytest.mark.parametrize("name, value, message, like_python", REFUSED)
def test_refused_assignment_keeps_the_old_value(subject, name, value, message, like_python):
    f = subject.func
    before = getattr(f, name)
    with pytest.raises(TypeError) as info:
        change(f, name, value)
    assert str(info.value) == message
    assert getattr(f, name) is before
    if like_python:
        assert outcome(lambda: change(plain_function(), name, value)) == ("raised", TypeError, message)


READ_ONLY = ["__self__", "__globals__", "func_globals", "__closure__", "func_closure",
             "__code__", "func_code"]


@pytest.mark.parametrize("value", [1, DELETE], ids=["assign", "delete"])
@pytest.mark.parametrize("name", READ_ONLY)
def test_read_only_attributes(subject, probe, name, value):
    # The interpreter refuses these itself, as for any attribute without a
    # setter; the built-in function's __self__ shows its wording.
    oracle = outcome(lambda: change(len, "__self__", value))
    assert oracle[:2] == ("raised", AttributeError)
    expected = oracle[2].replace("__self__", name).replace(type(len).__name__, type_name(probe))
    before = getattr(subject.func, name)
    assert outcome(lambda: change(subject.func, name, value)) == ("raised", AttributeError, expected)
    assert getattr(subject.func, name) is before


# (attribute written, attribute read back, value)
KEPT = [
    ("__name__", "__name__", StrSub("renamed")),
    ("__name__", "func_name", "r\u00e9named"),
    ("func_name", "__name__", "aliased"),
    ("__qualname__", "__qualname__", StrSub("Other.renamed")),
    ("__doc__", "func_doc", "new doc"),
    ("func_doc", "__doc__", 42),
    ("__doc__", "__doc__", ["any", "object"]),
    ("__dict__", "func_dict", DictSub(a=1)),
    ("func_dict", "__dict__", {"b": 2}),
    ("__defaults__", "func_defaults", (1, 2)),
    ("func_defaults", "__defaults__", TupleSub((3,))),
    ("__defaults__", "__defaults__", ()),
    ("__kwdefaults__", "__kwdefaults__", {"k": 1}),
    ("__kwdefaults__", "__kwdefaults__", DictSub(k=2)),
    ("__annotations__", "__annotations__", {"return": int}),
    ("__annotations__", "__annotations__", DictSub()),
    ("__module__", "__module__", "elsewhere"),
    ("__module__", "__module__", 42),
]


@pytest.mark.parametrize("written, read, value", KEPT, ids=lambda v: repr(v)[:20])
def test_assigned_value_is_read_back_unchanged(subject, written, read, value):
    setattr(subject.func, written, value)
    assert getattr(subject.func, read) is value
    assert getattr(subject.func, read) is value


def test_assigned_dict_serves_attribute_lookup(subject):
    replacement = DictSub(colour="blue")
    subject.func.__dict__ = replacement
    assert subject.func.colour == "blue"
    subject.func.size = 3
    assert replacement == {"colour": "blue", "size": 3}


@pytest.mark.parametrize("name", ["__doc__", "func_doc", "__defaults__", "func_defaults",
                                  "__kwdefaults__", "__module__"])
@pytest.mark.parametrize("how", ["assign None", "delete"])
def test_none_or_delete_reads_none(subject, name, how):
    f = subject.func
    setattr(f, name, {"__kwdefaults__": {"k": 1}}.get(name, (1,)))
    if how == "delete":
        delattr(f, name)
    else:
        setattr(f, name, None)
    assert getattr(f, name) is None


@pytest.mark.parametrize("how", ["assign None", "delete"])
def test_annotations_start_anew_after_none_or_delete(subject, how):
    f = subject.func
    old = f.__annotations__
    old["x"] = int
    if how == "delete":
        del f.__annotations__
    else:
        f.__annotations__ = None
    fresh = f.__annotations__
    assert fresh == {} and fresh is not old
    assert f.__annotations__ is fresh


def test_defaults_do_not_change_how_main_binds(main):
    before = outcome(lambda: main(1))
    assert before[:2] == ("raised", TypeError)
    # inspect reads them as it would a plain def's.
    twin = plain_twin()
    for function in (main, twin):
        function.__defaults__ = (2, 3)
        function.__kwdefaults__ = {"y": 3}
    assert outcome(lambda: main(1)) == before
    assert inspect.signature(main) == inspect.signature(twin)
    assert [p.default for p in inspect.signature(main).parameters.values()][-2:] == [2, 3]


def test_defaults_hook_fills_both_on_first_read(probe):
    f = probe.make_function(METH_VARARGS, defaults_hook=True)
    assert f.__kwdefaults__ == {"k": 3}
    assert f.__defaults__ == (1, 2)
    assert f.__defaults__ is f.func_defaults
    assert f.__kwdefaults__ is f.__kwdefaults__
    g = probe.make_function(METH_VARARGS, defaults_hook=True)
    g.__defaults__ = None
    assert g.__defaults__ is None
    # A value set before the first read of the other field survives the fill.
    h = probe.make_function(METH_VARARGS, defaults_hook=True)
    h.__defaults__ = (9,)
    assert h.__kwdefaults__ == {"k": 3}
    assert h.__defaults__ == (9,)
    k = probe.make_function(METH_VARARGS, defaults_hook=True)
    k.__kwdefaults__ = {"z": 0}
    assert k.__defaults__ == (1, 2)
    assert k.__kwdefaults__ == {"z": 0}


def test_signature_reads_the_function_attributes(probe):
    # inspect treats an object with these attributes like a Python function;
    # the same values on a Python function of the same code give the oracle.
    f = probe.make_function(KEYWORDS, name="solo", code=PROBE_CODE)
    twin = types.FunctionType(PROBE_CODE, {})
    for target in (f, twin):
        target.__defaults__ = (1,)
        target.__kwdefaults__ = {"c": 2}
        target.__annotations__ = {"a": int, "return": str}
    assert str(inspect.signature(f)) == str(inspect.signature(twin))


def test_self_reports_the_closure_and_closure_reads_none(probe):
    held = object()
    f = probe.make_function(METH_VARARGS, closure=held)
    assert f.__self__ is held
    assert f.__closure__ is None and f.func_closure is None


def test_made_without_module_or_code(probe):
    f = probe.make_function(METH_VARARGS)
    assert f.__module__ is None
    assert f.__code__ is None and f.func_code is None


# --- Attributes the type does not define ----------------------------------------


def test_new_attributes_live_in_the_dict(subject, probe):
    f = subject.func
    value = object()
    f.custom = value
    assert f.__dict__ == {"custom": value}
    assert f.custom is value and f.__dict__["custom"] is value
    assert "custom" in dir(f)
    del f.custom
    assert "custom" not in f.__dict__
    # Missing names fail as they do on a plain function, in the type's name.
    plain = plain_function()
    name = type_name(probe)
    for action in (lambda g: g.custom, lambda g: delattr(g, "custom")):
        raised, kind, message = outcome(lambda: action(plain))
        assert outcome(lambda: action(f)) == (raised, kind, message.replace("'function'", "'%s'" % name))


def test_dir_lists_the_function_attributes(subject):
    listed = dir(subject.func)
    for name in ("__name__", "__qualname__", "__doc__", "__dict__", "__module__", "__globals__",
                 "__code__", "__defaults__", "__kwdefaults__", "__annotations__", "__reduce__"):
        assert name in listed


def test_attributes_through_a_bound_method(subject):
    f = subject.func
    f.known = 7
    plain = plain_function()
    plain.known = 7

    class Holder:
        ours = f
        theirs = plain

    bound = Holder().ours
    assert bound.known == 7 and bound.__doc__ is f.__doc__ and bound.__name__ is f.__name__
    # A bound method refuses new attributes as it does for a plain function.
    assert outcome(lambda: setattr(bound, "known", 8)) == \
        outcome(lambda: setattr(Holder().theirs, "known", 8))
    assert f.known == 7


def test_update_wrapper_copies_the_attributes(subject):
    f = subject.func
    f.extra = "carried"
    f.__annotations__ = {"x": int}

    def wrapper():
        pass

    functools.update_wrapper(wrapper, f)
    for name in functools.WRAPPER_ASSIGNMENTS:
        if hasattr(f, name):
            assert getattr(wrapper, name) is getattr(f, name), name
    assert wrapper.__wrapped__ is f
    assert wrapper.extra == "carried"


def test_identity_equality_and_hash(probe):
    a = probe.make_function(METH_VARARGS, name="same")
    b = probe.make_function(METH_VARARGS, name="same")
    assert a == a and a != b
    assert hash(a) == object.__hash__(a)
    assert {a: 1, b: 2}[a] == 1


# --- Representation ---------------------------------------------------------------

REPR = re.compile(r"<(\w+) (.*) at (0x[0-9a-fA-F]+)>\Z", re.S)


def repr_parts(f):
    match = REPR.match(repr(f))
    assert match, repr(f)
    return match.group(1), match.group(2), int(match.group(3), 16)


def test_repr_names_qualified_name_and_address(subject, probe):
    tag, qualname, address = repr_parts(subject.func)
    assert (qualname, address) == (subject.qualname, id(subject.func))
    # The same tag for every function of the type.
    assert repr_parts(probe.make_function(METH_VARARGS))[0] == tag


@pytest.mark.parametrize("qualname", [StrSub("Sub.q"), "K.m\u00e9thode", "a b"])
def test_repr_follows_the_qualified_name(subject, qualname):
    subject.func.__qualname__ = qualname
    subject.func.__name__ = "ignored"
    assert repr_parts(subject.func)[1:] == (qualname, id(subject.func))


# --- Pickling by reference ----------------------------------------------------------


def test_reduce_returns_the_definition_name(subject):
    f = subject.func
    assert f.__reduce__() == subject.name
    f.__name__ = "renamed"
    f.__qualname__ = "Other.renamed"
    assert f.__reduce__() == subject.name
    assert f.__reduce__(1, "ignored") == subject.name
    assert f.__reduce_ex__(2) == subject.name


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_main_pickles_by_reference(main, protocol):
    main.__name__ = "renamed"
    main.__qualname__ = "Other.renamed"
    data = pickle.dumps(main, protocol)
    assert b"Vemro" in data
    assert pickle.loads(data) is main


@pytest.fixture
def home_module(probe):
    """A module in sys.modules that holds a probe function under the
    name it was defined with."""
    module = types.ModuleType("functype_home")
    func = probe.make_function(METH_VARARGS, name="ref_home", module="functype_home")
    module.__dict__["ref_home"] = func
    sys.modules["functype_home"] = module
    yield func
    del sys.modules["functype_home"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_probe_function_pickles_by_reference(home_module, protocol):
    home_module.__name__ = "other"
    assert pickle.loads(pickle.dumps(home_module, protocol)) is home_module
    assert copy.copy(home_module) is home_module
    assert copy.deepcopy(home_module) is home_module


def test_pickling_refuses_a_function_its_module_does_not_hold(home_module, probe):
    stranger = probe.make_function(METH_VARARGS, name="ref_home", module="functype_home")
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(stranger)


# --- Weak references ------------------------------------------------------------------


def test_weak_reference_is_cleared_when_the_function_ends(probe):
    called = []
    f = probe.make_function(METH_VARARGS, name="short")
    ref = weakref.ref(f, called.append)
    proxy = weakref.proxy(f)
    assert ref() is f and weakref.getweakrefcount(f) == 2
    assert proxy.__name__ == "short" and proxy(1)[2] == (1,)
    del f
    gc.collect()
    assert ref() is None
    assert called == [ref]
    with pytest.raises(ReferenceError):
        proxy.__name__


class LogsWhenReleased:
    """A field value whose finaliser writes to the log."""

    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append("field released")


# How a value becomes a field of a function, the same for ours and a plain def.
HELD_BY = {
    "attribute": lambda f, value: setattr(f, "held", value),
    "__doc__": lambda f, value: setattr(f, "__doc__", value),
    "__module__": lambda f, value: setattr(f, "__module__", value),
    "__defaults__": lambda f, value: setattr(f, "__defaults__", (value,)),
    "__kwdefaults__": lambda f, value: setattr(f, "__kwdefaults__", {"k": value}),
    "__annotations__": lambda f, value: setattr(f, "__annotations__", {"r": value}),
}


def release_order(make, hold):
    """What happens, in order, when the last reference to a function that
    `make` gives goes: its weak reference's callback and the finaliser of a
    value it holds."""
    log = []
    f = make()
    hold(f, LogsWhenReleased(log))
    ref = weakref.ref(f, lambda r: log.append("weak reference cleared"))
    del f
    assert ref() is None
    return log


@pytest.mark.parametrize("field", sorted(HELD_BY))
def test_weak_references_are_cleared_before_the_fields(probe, field):
    # As for a plain def: whatever a field's finaliser does, it can no
    # longer reach the function through a weak reference.
    hold = HELD_BY[field]
    expected = release_order(plain_function, hold)
    assert expected == ["weak reference cleared", "field released"]
    assert release_order(lambda: probe.make_function(METH_VARARGS), hold) == expected


def test_main_takes_weak_references(main):
    ref = weakref.ref(main)
    assert ref() is main
    registry = weakref.WeakValueDictionary(main=main)
    assert registry["main"] is main


# --- The type --------------------------------------------------------------------


def test_main_is_of_the_shared_function_type(main, probe):
    kind = type(main)
    assert kind is probe.function_type()
    assert kind.__base__ is object and kind.__mro__ == (kind, object)
    assert "." not in kind.__name__
    assert kind.__basicsize__ == probe.function_record_size() and kind.__itemsize__ == 0
    assert not isinstance(main, types.BuiltinFunctionType)
    assert hasattr(kind, "__get__") and not hasattr(kind, "__set__")


def test_attribute_table(probe):
    # Which attributes the type computes, not the order of its table.
    rows = {name for name, value in vars(probe.function_type()).items()
            if isinstance(value, types.GetSetDescriptorType)}
    # (Those that a plain function has from a version on come with it.)
    newer = {"__type_params__": (3, 12), "__annotate__": (3, 14)}
    assert rows == {"func_doc", "__doc__", "func_name", "__name__", "__qualname__", "__self__",
                    "func_dict", "__dict__", "func_globals", "__globals__", "func_closure",
                    "__closure__", "func_code", "__code__", "func_defaults", "__defaults__",
                    "__kwdefaults__", "__annotations__"} | {
                        name for name, since in newer.items() if sys.version_info >= since}
    members = {name for name, value in vars(probe.function_type()).items()
               if isinstance(value, types.MemberDescriptorType)}
    assert members == {"__module__"} | ({"__builtins__"} if sys.version_info >= (3, 10) else set())


def test_type_cannot_be_instantiated(probe):
    # Without a constructor the type fails as the built-in function type does.
    kind = probe.function_type()
    ours, theirs = kind.__name__, type(len).__name__
    for make in (lambda t: t(), lambda t: t.__new__(t), lambda t: object.__new__(t)):
        raised, kind_of_error, message = outcome(lambda: make(type(len)))
        assert (raised, kind_of_error) == ("raised", TypeError)
        assert outcome(lambda: make(kind)) == ("raised", TypeError, message.replace(theirs, ours))


def test_type_cannot_be_subclassed(probe):
    kind = probe.function_type()
    expected = outcome(lambda: type("Sub", (bool,), {}))
    assert expected[:2] == ("raised", TypeError)
    assert outcome(lambda: type("Sub", (kind,), {})) == \
        ("raised", TypeError, expected[2].replace("'bool'", "'%s'" % kind.__name__))


def test_function_check(probe, vemro):
    assert probe.function_check(vemro.main)
    assert probe.function_check(probe.make_function(METH_VARARGS))
    for other in (len, plain_function(), probe.builtin("o"), probe.function_type(), None,
                  types.MethodType(vemro.main, 1)):
        assert not probe.function_check(other), other
