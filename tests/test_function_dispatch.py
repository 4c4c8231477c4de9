"""Calling the module's function objects: dispatch by calling convention,
the binding flags, and binding as a class attribute.

The probe's functions echo what their C function received: (convention,
self, arguments[, keywords]).  The oracle for the argument-count and
keyword messages is a built-in function of the same convention and name.
"""

import sys
import types

import pytest

from _support_functype import (KEYWORDS, METH_CLASS, METH_COEXIST, METH_FASTCALL,  # noqa: F401
                               METH_KEYWORDS, METH_NOARGS, METH_O, METH_STATIC, METH_VARARGS,
                               RT_FUNC_CLASSMETHOD, RT_FUNC_STATIC, RT_FUNC_TYPE_METHOD)
from _support_outcomes import outcome

CONVENTIONS = {"o": METH_O, "noargs": METH_NOARGS, "varargs": METH_VARARGS, "keywords": KEYWORDS,
               "fast_keywords": METH_FASTCALL | METH_KEYWORDS}

CALLS = [((), None), ((1,), None), ((1, 2), None), ((), {}), ((1,), {}), ((1, 2), {}),
         ((), {"k": 1}), ((1,), {"k": 1}), ((1, 2), {"k": 1, "j": 2})]


def by_syntax(f, args, kwargs):
    return f(*args, **(kwargs or {}))


def by_call_slot(probe):
    # The call slot itself, given the dictionary as it is (an empty one too).
    return lambda f, args, kwargs: probe.call_object(f, args, kwargs)


def normalised(result, self):
    """The outcome with the echoed self replaced by a marker."""
    if result[0] == "returned":
        echo = result[1]
        assert echo[1] is self
        return ("returned", (echo[0], "self") + echo[2:])
    return result


@pytest.mark.parametrize("args, kwargs", CALLS)
@pytest.mark.parametrize("kind", sorted(CONVENTIONS))
@pytest.mark.parametrize("route", ["syntax", "call slot"])
def test_convention_behaves_as_a_builtin(probe, kind, args, kwargs, route):
    if kind == "fast_keywords" and sys.version_info < (3, 7):
        pytest.skip("3.6's built-in functions have no fast convention with keywords to compare with")
    call = by_syntax if route == "syntax" else by_call_slot(probe)
    ours = probe.make_function(CONVENTIONS[kind], name="b_" + kind)
    # Bound to a module, a built-in names itself by its bare name.
    theirs = probe.builtin(kind, probe)
    expected = normalised(outcome(lambda: call(theirs, args, kwargs)), probe)
    assert normalised(outcome(lambda: call(ours, args, kwargs)), ours) == expected


def test_arguments_pass_through_unchanged(probe):
    args, kwargs, item = (object(), 2), {"k": object()}, object()
    keywords = probe.make_function(KEYWORDS)
    result = probe.call_object(keywords, args, kwargs)
    assert result[2] is args and result[3] is kwargs
    assert probe.call_object(keywords, args)[3] is None
    empty = {}
    assert probe.call_object(keywords, args, empty)[3] is empty
    assert probe.call_object(probe.make_function(METH_VARARGS), args)[2] is args
    assert probe.make_function(METH_O)(item)[2] is item


def test_no_reference_is_kept_by_a_call(probe):
    item = object()
    functions = [probe.make_function(flags) for flags in (METH_O, METH_VARARGS, KEYWORDS)]
    functions.append(probe.make_function(KEYWORDS, binding=RT_FUNC_TYPE_METHOD))
    before = sys.getrefcount(item)
    for _ in range(200):
        for f in functions:
            f(item)
            outcome(lambda: f(item, item, k=item))
    assert sys.getrefcount(item) == before


@pytest.mark.parametrize("route", ["syntax", "call slot"])
def test_main_receives_positional_and_keyword_arguments(probe, route):
    # What main's convention hands over: the three arguments and no keyword
    # names, or two and the name of the third, whose value follows them.
    call = by_syntax if route == "syntax" else by_call_slot(probe)
    f = probe.make_function(METH_FASTCALL | METH_KEYWORDS, name="main")
    assert call(f, (1, 2, 3), None) == ("fast_keywords", f, (1, 2, 3), None)
    assert call(f, (1, 2, 3), {}) == ("fast_keywords", f, (1, 2, 3), None)
    assert call(f, (1, 2), {"y": 3}) == ("fast_keywords", f, (1, 2), ("y",))


def test_fast_keywords_from_a_dictionary(probe):
    # The call slot hands over the dictionary's names in its order, and
    # releases its copy of them and of the values when the call returns.
    f = probe.make_function(METH_FASTCALL | METH_KEYWORDS)
    value = object()
    kwargs = {"k": value, "j": 2}
    before = sys.getrefcount(value)
    assert probe.call_object(f, (1,), kwargs) == ("fast_keywords", f, (1,), ("k", "j"))
    assert sys.getrefcount(value) == before


def test_main_with_y_by_keyword(main):
    import numpy as np
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = 2 * x ** 2 + 1
    assert main(2, x, y=y) == main(2, x, y) == main(degree=2, y=y, x=x)


def test_noargs_with_an_empty_keyword_dictionary(probe):
    f = probe.make_function(METH_NOARGS, name="quiet")
    assert probe.call_object(f, (), {}) == ("noargs", f, False)
    assert probe.dispatch(f, f, (), {}) == ("noargs", f, False)
    assert f(**{}) == ("noargs", f, False)


@pytest.mark.parametrize("flags, message", [
    (METH_O, "{}() takes exactly one argument (2 given)"),
    (METH_NOARGS, "{}() takes no arguments (2 given)"),
])
def test_messages_name_the_definition(probe, flags, message):
    long_name = "n" * 250
    f = probe.make_function(flags, name=long_name)
    f.__name__ = "renamed"
    f.__qualname__ = "Other.renamed"
    assert outcome(lambda: f(1, 2)) == ("raised", TypeError, message.format("n" * 200))
    assert outcome(lambda: f(k=1)) == ("raised", TypeError, "n" * 200 + "() takes no keyword arguments")


@pytest.mark.parametrize("flags", [0, METH_KEYWORDS, METH_FASTCALL, METH_FASTCALL | METH_O,
                                   METH_NOARGS | METH_O, METH_VARARGS | METH_O,
                                   METH_KEYWORDS | METH_NOARGS, METH_VARARGS | METH_NOARGS])
def test_bad_call_flags(probe, flags):
    messages = set()
    for name in ("first", "second"):
        f = probe.make_function(flags, name=name)
        for call in (lambda: f(), lambda: f(1), lambda: f(k=1), lambda: probe.dispatch(f, f, ())):
            raised, kind, message = outcome(call)
            assert (raised, kind) == ("raised", SystemError)
            messages.add(message)
    # One fixed text, with no name in it.
    assert len(messages) == 1 and message and "first" not in message


@pytest.mark.parametrize("extra", [METH_COEXIST, METH_CLASS, METH_STATIC])
def test_only_the_four_convention_bits_choose(probe, extra):
    f = probe.make_function(METH_O | extra)
    assert f(5) == ("o", f, 5)
    assert outcome(lambda: f()) == ("raised", TypeError, "f() takes exactly one argument (0 given)")


def test_dispatch_uses_the_given_self(probe):
    stand_in = object()
    for flags in CONVENTIONS.values():
        f = probe.make_function(flags)
        args = (1,) if flags in (METH_O, METH_VARARGS, KEYWORDS) else ()
        assert probe.dispatch(f, stand_in, args)[1] is stand_in


# --- Binding flags and class attributes ---------------------------------------------


def reads_through_a_class(attr, func):
    """How the reads of a class attribute `attr` whose function is `func`
    come out: "itself", or ("bound", to what)."""
    owner = type("Owner", (), {"attr": attr})
    instance = owner()
    sub = type("Sub", (owner,), {})
    sub_instance = sub()
    names = {id(owner): "class", id(instance): "instance", id(sub): "subclass",
             id(sub_instance): "subinstance"}

    def shape(value):
        if value is func:
            return "itself"
        assert isinstance(value, types.MethodType) and value.__func__ is func
        return ("bound", names.get(id(value.__self__), value.__self__))

    return [shape(owner.attr), shape(instance.attr), shape(attr.__get__(instance)),
            shape(attr.__get__(None, owner)), shape(attr.__get__(instance, sub)),
            shape(sub.attr), shape(sub_instance.attr)]


def plain_python(*args):
    return args


# binding flags, and the Python wrapper that binds the same way
BINDINGS = [
    (0, lambda f: f),
    (RT_FUNC_TYPE_METHOD, lambda f: f),
    (RT_FUNC_STATIC, staticmethod),
    (RT_FUNC_STATIC | RT_FUNC_TYPE_METHOD, staticmethod),
    (RT_FUNC_CLASSMETHOD, classmethod),
    (RT_FUNC_CLASSMETHOD | RT_FUNC_TYPE_METHOD, classmethod),
]


@pytest.mark.parametrize("binding, python_wrapper", BINDINGS)
def test_binding_as_python_does(probe, binding, python_wrapper):
    f = probe.make_function(KEYWORDS, binding=binding)
    assert reads_through_a_class(f, f) == \
        reads_through_a_class(python_wrapper(plain_python), plain_python)


def test_classmethod_binds_to_the_instance_type_without_owner(probe):
    f = probe.make_function(KEYWORDS, binding=RT_FUNC_CLASSMETHOD)
    instance = type("Owner", (), {})()
    bound = f.__get__(instance)
    assert bound.__self__ is type(instance) and bound.__func__ is f


def test_none_instance_gives_the_function_itself(probe):
    f = probe.make_function(KEYWORDS)
    assert f.__get__(None, int) is f


# binding flags → (self the C function sees, arguments it sees) for the call
# f(a, 1) on the function itself, and for instance.attr(1) and Owner.attr(1)
CALLS_BY_BINDING = [
    (0, ("f", ("a", 1)), ("f", ("instance", 1)), ("f", (1,))),
    (RT_FUNC_STATIC, ("f", ("a", 1)), ("f", (1,)), ("f", (1,))),
    (RT_FUNC_CLASSMETHOD, ("f", ("a", 1)), ("f", ("class", 1)), ("f", ("class", 1))),
    (RT_FUNC_TYPE_METHOD, ("a", (1,)), ("instance", (1,)), (1, ())),
    (RT_FUNC_TYPE_METHOD | RT_FUNC_STATIC, ("f", ("a", 1)), ("f", (1,)), ("f", (1,))),
    (RT_FUNC_TYPE_METHOD | RT_FUNC_CLASSMETHOD, ("a", (1,)), ("class", (1,)), ("class", (1,))),
]


@pytest.mark.parametrize("binding, direct, via_instance, via_class", CALLS_BY_BINDING)
def test_what_the_c_function_receives(probe, binding, direct, via_instance, via_class):
    f = probe.make_function(KEYWORDS, binding=binding)
    owner = type("Owner", (), {"attr": f})
    instance = owner()
    names = {id(f): "f", id(owner): "class", id(instance): "instance"}

    def seen(echo):
        assert echo[0] == "keywords" and echo[3] is None
        return names.get(id(echo[1]), echo[1]), tuple(names.get(id(x), x) for x in echo[2])

    assert seen(f("a", 1)) == direct
    assert seen(instance.attr(1)) == via_instance
    assert seen(owner.attr(1)) == via_class


@pytest.mark.parametrize("binding", [RT_FUNC_TYPE_METHOD, RT_FUNC_TYPE_METHOD | RT_FUNC_CLASSMETHOD])
def test_type_method_without_arguments(probe, binding):
    f = probe.make_function(KEYWORDS, binding=binding)
    expected = outcome(lambda: ()[0])
    assert expected[:2] == ("raised", IndexError)
    assert outcome(lambda: f()) == expected
    assert outcome(lambda: f(k=1)) == expected
    assert outcome(lambda: probe.call_object(f, (), {})) == expected


def test_type_method_slices_and_keeps_keywords(probe):
    f = probe.make_function(KEYWORDS, binding=RT_FUNC_TYPE_METHOD)
    args, kwargs = ("self", 1, 2), {"k": 3}
    result = probe.call_object(f, args, kwargs)
    assert result[1] == "self" and result[2] == (1, 2) and result[3] is kwargs
    o = probe.make_function(METH_O, binding=RT_FUNC_TYPE_METHOD, name="meth")
    assert o("self", 5) == ("o", "self", 5)
    assert outcome(lambda: o("self")) == ("raised", TypeError, "meth() takes exactly one argument (0 given)")


def test_main_as_a_class_attribute(main):
    import numpy as np

    class Degree(int):
        fit = main

    x = np.array([[0.0], [1.0], [2.0], [3.0], [4.0]])
    y = x ** 3 - x
    assert Degree.fit is main
    bound = Degree(3).fit
    assert isinstance(bound, types.MethodType) and bound.__func__ is main
    # The instance arrives as degree.
    assert bound(x, y) == main(3, x, y)
    assert outcome(lambda: Degree(3).fit(x, y, 1)) == outcome(lambda: main(3, x, y, 1))
