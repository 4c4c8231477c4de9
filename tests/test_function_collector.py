"""The module's function objects and the cycle collector: cycles through
any field are found and broken, traversal visits each filled field, and a
function that a finaliser reaches while the collector clears it stays
usable.
"""

import builtins
import collections
import contextlib
import gc
import weakref

import pytest

from _support_functype import KEYWORDS, METH_VARARGS


@contextlib.contextmanager
def collector_paused():
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def close_through_closure(probe, globals_):
    holder = []
    f = probe.make_function(KEYWORDS, closure=holder)
    holder.append(f)
    return f


def close_through_code(probe, globals_):
    holder = []
    f = probe.make_function(KEYWORDS, code=holder)
    holder.append(f)
    return f


def close_through_globals(probe, globals_):
    own = {}
    probe.set_globals(own)
    try:
        f = probe.make_function(KEYWORDS)
    finally:
        probe.set_globals(globals_)
    own["f"] = f
    return f


def close_by(setter):
    def make(probe, globals_):
        f = probe.make_function(KEYWORDS)
        setter(f)
        return f
    return make


CYCLES = {
    "closure": close_through_closure,
    "module": close_by(lambda f: setattr(f, "__module__", [f])),
    # The function, and a list of it and its dict, in its dict.
    "dict": close_by(lambda f: (setattr(f, "me", f), f.__dict__.update(list=[f, f.__dict__]))),
    "replaced dict": close_by(lambda f: setattr(f, "__dict__", {"me": f})),
    "doc": close_by(lambda f: setattr(f, "__doc__", [f])),
    "globals": close_through_globals,
    "code": close_through_code,
    "defaults": close_by(lambda f: setattr(f, "__defaults__", (f,))),
    "kwdefaults": close_by(lambda f: setattr(f, "__kwdefaults__", {"k": f})),
    "annotations": close_by(lambda f: f.__annotations__.update(r=f)),
}


@pytest.mark.parametrize("field", sorted(CYCLES))
def test_cycle_through_a_field_is_collected(probe, probe_globals, field):
    with collector_paused():
        f = CYCLES[field](probe, probe_globals)
        ref = weakref.ref(f)
        del f
        # Only the collector can end it.
        assert ref() is not None
        gc.collect()
    assert ref() is None


def identities(objects):
    """The objects as a multiset of identities: the collector may visit
    the fields in any order, but each filled one exactly once."""
    return collections.Counter(id(o) for o in objects)


def builtins_of(space):
    """The builtins that a function made with these globals keeps: their
    __builtins__ (a module stands for its dictionary), else the running
    frame's."""
    found = space.get("__builtins__", builtins.__dict__)
    return vars(found) if isinstance(found, type(builtins)) else found


def test_referents_are_the_filled_fields(probe, probe_globals):
    closure, module, code, qualname = object(), "m", object(), "Q.f"
    f = probe.make_function(KEYWORDS, name="f", qualname=qualname, closure=closure, module=module,
                            code=code, doc="text")
    # Fields not filled yet are skipped; the builtins are filled when it is
    # made.
    kept = builtins_of(probe_globals)
    assert identities(gc.get_referents(f)) == identities([closure, module, qualname, probe_globals,
                                                          code, kept])
    name = f.__name__
    assert identities(gc.get_referents(f)) == identities([closure, module, name, qualname,
                                                          probe_globals, code, kept])
    attrs, doc = f.__dict__, f.__doc__
    defaults, kwdefaults, annotations = (1,), {"k": 2}, {"r": 3}
    f.__defaults__, f.__kwdefaults__, f.__annotations__ = defaults, kwdefaults, annotations
    expected = [closure, module, attrs, name, qualname, doc, probe_globals, code, defaults,
                kwdefaults, annotations, kept]
    assert identities(gc.get_referents(f)) == identities(expected)


def test_referents_include_fields_set_to_none(probe, probe_globals):
    f = probe.make_function(METH_VARARGS, qualname="q")
    f.__doc__ = None
    f.__defaults__ = None
    assert identities(gc.get_referents(f)) == identities(["q", None, probe_globals, None,
                                                          builtins_of(probe_globals)])


def test_referents_of_main(main):
    # The collector sees main, and every field that reading its attributes
    # fills, its dictionary holding something.  __defaults__ and
    # __kwdefaults__ read None, kept as None once an earlier test put them
    # back: Nones are left out on both sides.
    main.marker = object()  # (the main fixture empties the dict again)
    filled = [main.__module__, main.__dict__, main.__name__, main.__qualname__, main.__doc__,
              main.__globals__, main.__code__, main.__annotations__, builtins_of(main.__globals__)]
    got = [r for r in gc.get_referents(main) if r is not None]
    assert identities(got) == identities(v for v in filled if v is not None)
    assert gc.is_tracked(main)


def test_stress_under_a_low_threshold(probe, probe_globals):
    old = gc.get_threshold()
    refs = []
    gc.set_threshold(1)
    try:
        for i in range(400):
            field = sorted(CYCLES)[i % len(CYCLES)]
            f = CYCLES[field](probe, probe_globals)
            # Lazily made fields are made while collections run.
            f.__name__, f.__doc__, f.__dict__, f.__annotations__, f.__kwdefaults__
            f.extra = [f, i]
            holder = type("Holder", (), {"m": f})
            assert holder().m(i)[2][1] == i
            assert f.__reduce__() == "f" and repr(f)
            refs.append(weakref.ref(f))
            del f, holder
        probe_globals.clear()
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert [r for r in refs if r() is not None] == []


# --- A function reached while the collector clears it ---------------------------------


NOT_RUN = "the late finaliser did not run"


def doomed_function(probe):
    return probe.make_function(KEYWORDS, name="doomed", qualname="Outer.doomed", module="m",
                               doc="documented")


class Carrier(object):
    """The interpreter's own twin of a doomed function: the collector breaks
    a cycle through it by emptying its dictionary."""


def clear_while_reached(make, carrier, *reads_during_clear):
    """Makes a cycle of an object (a function, from `make`) and a tuple that
    it holds in the field `carrier`, and an object whose finaliser runs
    while the collector clears the first one and tries to reach it through
    a weak reference made by a finaliser of the cycle; the finaliser records
    `reads_during_clear` on it.  Returns what the weak reference gave then
    (the object, kept alive by the finaliser, or None where the interpreter
    cleared the reference first; NOT_RUN if the finaliser never ran), and
    what the finaliser recorded."""
    seen = {}
    outside = []

    class LateFinaliser:
        __slots__ = ("ref",)

        def __del__(self):
            f = self.ref()
            seen["function"] = f
            for name, read in reads_during_clear:
                try:
                    seen[name] = ("returned", read(f))
                except Exception as exc:  # noqa: BLE001 - recorded and checked
                    seen[name] = ("raised", exc)

    class Cyclic(tuple):
        # No fields to clear of its own: only the function breaks the cycle.
        __slots__ = ()

        def __del__(self):
            # Finalisers run after the collector dealt with weak references,
            # so this one survives until the clearing; dropping the outside
            # reference leaves the late finaliser to the cycle.
            self[1].ref = weakref.ref(self[0])
            outside.clear()

    late = LateFinaliser()
    outside.append(late)
    f = make()
    cyclic = Cyclic((f, late))
    setattr(f, carrier, cyclic)
    del f, cyclic, late
    gc.collect()
    return seen.pop("function", NOT_RUN), seen


def reached_like_the_interpreter(probe, carrier, *reads_during_clear):
    """clear_while_reached on our function, checked against the same cycle
    through one of the interpreter's own objects: ours is reached exactly
    when that one is.  Returns the function (None when it was not reached)
    and what the finaliser recorded."""
    twin, _ = clear_while_reached(Carrier, carrier)
    f, seen = clear_while_reached(lambda: doomed_function(probe), carrier, *reads_during_clear)
    assert twin is not NOT_RUN and f is not NOT_RUN
    assert (f is None) == (twin is None), (f, twin)
    return f, seen


READS = [
    ("qualname", lambda f: f.__qualname__),
    ("globals", lambda f: f.__globals__),
    ("code", lambda f: f.__code__),
    ("repr", repr),
    ("reduce", lambda f: f.__reduce__()),
    ("call", lambda f: f(1, k=2)),
    ("name", lambda f: f.__name__),
    ("doc", lambda f: f.__doc__),
    ("dict", lambda f: f.__dict__),
    ("module", lambda f: f.__module__),
    ("self", lambda f: f.__self__),
    ("defaults", lambda f: (f.__defaults__, f.__kwdefaults__, f.__annotations__)),
]


def check_sane(f, seen):
    for name, (how, value) in seen.items():
        assert how == "returned", (name, value)
    values = {name: result[1] for name, result in seen.items()}
    assert isinstance(values["qualname"], str)
    assert values["globals"] is None or isinstance(values["globals"], dict)
    assert values["code"] is None
    assert values["repr"].startswith("<") and values["qualname"] in values["repr"]
    assert hex(id(f)) in values["repr"]
    assert values["reduce"] == "doomed"
    assert values["call"] == ("keywords", f, (1,), {"k": 2})
    assert values["name"] == "doomed"
    assert values["doc"] == "documented"
    assert isinstance(values["dict"], dict)


# The field that closes the cycle, and whether the qualified name and the
# globals are cleared already when the finaliser runs (fields are cleared in
# the order of the record).
CARRIERS = [("__module__", False, False), ("__doc__", True, False), ("__defaults__", True, True)]


@pytest.mark.parametrize("carrier, qualname_cleared, globals_cleared", CARRIERS)
def test_function_cleared_under_a_finaliser_stays_usable(probe, carrier, qualname_cleared,
                                                         globals_cleared):
    f, seen = reached_like_the_interpreter(probe, carrier, *READS)
    if f is None:
        # The interpreter cleared the weak reference before the function:
        # nothing reaches a half-cleared function, and the cycle is gone.
        return
    check_sane(f, seen)
    assert (seen["qualname"][1] != "Outer.doomed") == qualname_cleared
    assert (seen["globals"][1] is None) == globals_cleared
    # Once cleared, every field reads a plain value.
    after = {name: ("returned", read(f)) for name, read in READS}
    check_sane(f, after)
    assert after["globals"][1] is None and after["module"][1] is None
    assert after["doc"][1] == "documented"
    assert after["defaults"][1] == (None, None, {})
    # It can be given new values, and ends without trouble.
    f.__qualname__ = "again"
    f.__dict__["me"] = f
    assert repr(f).startswith("<") and "again" in repr(f)
    ref = weakref.ref(f)
    del f, seen, after
    gc.collect()
    assert ref() is None


def test_finaliser_may_write_to_the_function_being_cleared(probe):
    writes = [
        ("qualname", lambda f: setattr(f, "__qualname__", "written")),
        ("dict", lambda f: setattr(f, "note", [f])),
        ("defaults", lambda f: setattr(f, "__defaults__", (f,))),
        ("annotations", lambda f: setattr(f, "__annotations__", {"r": f})),
    ]
    f, seen = reached_like_the_interpreter(probe, "__module__", *writes)
    if f is None:
        return
    assert all(how == "returned" for how, _ in seen.values()), seen
    ref = weakref.ref(f)
    del f, seen
    gc.collect()
    assert ref() is None
