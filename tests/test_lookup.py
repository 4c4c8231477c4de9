"""Global and built-in lookups, attribute fetches and subscription through
the runtime helpers, each compared with the same operation in plain Python."""

import builtins
import collections
import ctypes
import operator
import sys
import types

import pytest

from _support_calls import BUILTINS_REBINDINGS, Token, assert_same, rebind_builtins
from _support_foundation import run_child
from _support_outcomes import outcome
from conftest import build_mode

BIG = 2 ** 70
FLOAT = 1.5


# --- Global and built-in names -------------------------------------------------------


@pytest.fixture
def module_globals(probe):
    """A dictionary that lookups read as the module's globals, with the real
    builtins behind it; the probe's own dictionary is restored afterwards."""
    d = {"__builtins__": builtins}
    probe.set_globals(d)
    try:
        yield d
    finally:
        probe.set_globals(vars(probe))


def reader(d, name):
    """A plain function whose body reads `name` as a global of `d`."""
    code = compile("def read():\n    return %s\n" % name, "<lookup>", "exec")
    space = {}
    exec(code, d, space)
    return space["read"]


def assert_global(probe, d, name, watched=()):
    read = reader(d, name)
    assert_same(lambda: probe.lookup_global(name), read, watched)


def test_global_found_in_module_dict(probe, module_globals):
    value = Token("value")
    module_globals["vemro_value"] = value
    assert_global(probe, module_globals, "vemro_value", [value])
    # Nothing is cached: a rebinding is seen by the next lookup.
    other = Token("other")
    module_globals["vemro_value"] = other
    assert_global(probe, module_globals, "vemro_value", [value, other])
    assert probe.lookup_global("vemro_value") is other


def test_global_shadows_builtin_until_deleted(probe, module_globals):
    own_len = Token("own len")
    module_globals["len"] = own_len
    assert_global(probe, module_globals, "len", [own_len])
    assert probe.lookup_global("len") is own_len
    del module_globals["len"]
    assert_global(probe, module_globals, "len", [own_len, len])
    assert probe.lookup_global("len") is builtins.len


def test_builtin_rebound_in_builtins_module(probe, module_globals, monkeypatch):
    value = Token("new builtin")
    monkeypatch.setattr(builtins, "vemro_new_builtin", value, raising=False)
    assert_global(probe, module_globals, "vemro_new_builtin", [value])
    assert_same(lambda: probe.lookup_builtin("vemro_new_builtin"),
                lambda: builtins.vemro_new_builtin, [value])
    monkeypatch.delattr(builtins, "vemro_new_builtin")
    assert_global(probe, module_globals, "vemro_new_builtin", [value])


@pytest.mark.parametrize("name", ["vemro_missing", "Len", "n\u00e4me"])
def test_missing_name_is_a_name_error(probe, module_globals, name):
    # Neither global nor built-in: the interpreter's NameError, message and all.
    assert_global(probe, module_globals, name)
    read = reader({"__builtins__": builtins}, name)
    assert_same(lambda: probe.lookup_builtin(name), read)


def test_builtin_lookup_ignores_the_module_dict(probe, module_globals):
    module_globals["vemro_only_global"] = Token("global")
    read = reader({"__builtins__": builtins}, "vemro_only_global")
    assert_same(lambda: probe.lookup_builtin("vemro_only_global"), read)
    assert_same(lambda: probe.lookup_builtin("max"), lambda: max, [max])


@pytest.mark.parametrize("make", [row[1] for row in BUILTINS_REBINDINGS],
                         ids=[row[0] for row in BUILTINS_REBINDINGS])
def test_builtins_rebound_in_the_globals(probe, module_globals, make):
    # Read as a function's frame reads them: the functions are made first,
    # then the globals' __builtins__ is rebound.
    names = ["vemro_rebound", "len", "vemro_missing"]
    readers = [reader(module_globals, name) for name in names]
    rebound = Token("rebound")
    rebind_builtins(module_globals, make, vemro_rebound=rebound)
    for name, read in zip(names, readers):
        assert_same(lambda: probe.lookup_builtin(name), read, [rebound], what=name)
        assert_same(lambda: probe.lookup_global(name), read, [rebound], what=name)


def test_builtins_are_read_from_their_dictionary(probe, module_globals, monkeypatch):
    # As a frame reads them: a __getattr__ of the builtins module is not
    # asked for a name they lack.
    read = reader(module_globals, "vemro_missing")
    monkeypatch.setattr(builtins, "__getattr__", lambda name: Token("from __getattr__"),
                        raising=False)
    want = outcome(read)
    got = outcome(lambda: probe.lookup_builtin("vemro_missing"))
    monkeypatch.delattr(builtins, "__getattr__")
    assert got == want == ("raised", NameError, "name 'vemro_missing' is not defined")


class LeavingKey(object):
    """A key of the builtins that collides with a name and, when compared,
    takes those builtins out of the globals `space`: the globals then hold
    no reference to them."""

    def __init__(self, space, name):
        self.space, self.name = space, name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.space.pop("__builtins__", None)
        return False


def test_builtins_that_leave_the_globals_while_read(probe, module_globals):
    read = reader(module_globals, "vemro_leaving")

    def rebind():
        table = dict(vars(builtins))
        table[LeavingKey(module_globals, "vemro_leaving")] = Token("under the leaving key")
        module_globals["__builtins__"] = table

    rebind()
    want = outcome(read)
    rebind()
    assert_same(lambda: probe.lookup_builtin("vemro_leaving"), None, expected=want)


class FailingKey(object):
    """A dictionary key that collides with a name and cannot be compared."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise ValueError("comparison of %s failed" % self.name)


def test_failing_key_comparison_propagates(probe, module_globals):
    module_globals[FailingKey("vemro_clash")] = Token("under the clashing key")
    # The error of the comparison, not a NameError and not a built-in.
    assert_global(probe, module_globals, "vemro_clash")
    assert_global(probe, module_globals, "vemro_clash_free")


# --- Cached global reads ----------------------------------------------------------------
#
# A read site keeps what it found in the module's dictionary until the
# dictionary changes; builtins are never kept.  Every kind of change must be
# seen by the next read, whether or not the runtime could follow the
# dictionary (with no dictionary watcher left it keeps nothing).


class RebindingKey(object):
    """A key that collides with "vemro_cached" and rebinds it while the
    lookup compares keys."""

    def __init__(self, d, value):
        self.d, self.value = d, value

    def __hash__(self):
        return hash("vemro_cached")

    def __eq__(self, other):
        self.d["vemro_cached"] = self.value
        return False


def change_steps(d, monkeypatch):
    """The changes a cached read must see, in order, each a function of no
    arguments applied to the globals `d` (or to builtins)."""
    first, second, third = Token("first"), Token("second"), Token("third")
    in_builtins, changed_builtin = Token("builtin"), Token("changed builtin")
    by_comparison = Token("bound by a key comparison")
    return [
        ("bound", lambda: d.__setitem__("vemro_cached", first)),
        ("unchanged", lambda: None),
        ("rebound", lambda: d.__setitem__("vemro_cached", second)),
        ("other name bound", lambda: d.__setitem__("vemro_other", third)),
        ("deleted, no builtin", lambda: d.__delitem__("vemro_cached")),
        ("builtin added", lambda: monkeypatch.setattr(builtins, "vemro_cached", in_builtins,
                                                      raising=False)),
        ("builtin changed", lambda: monkeypatch.setattr(builtins, "vemro_cached", changed_builtin)),
        ("bound by update", lambda: d.update(vemro_cached=first)),
        ("popped", lambda: d.pop("vemro_cached")),
        ("bound by setdefault", lambda: d.setdefault("vemro_cached", second)),
        ("cleared", lambda: (d.clear(), d.__setitem__("__builtins__", builtins))),
        ("bound again", lambda: d.__setitem__("vemro_cached", third)),
        ("rebound during the lookup", lambda: d.__setitem__(RebindingKey(d, by_comparison), 0)),
        ("builtin removed", lambda: monkeypatch.delattr(builtins, "vemro_cached")),
    ]


def run_change_steps(probe, d, monkeypatch):
    """Applies every change and compares two read sites (one read after
    every change, one only now and then) with the interpreter's own read."""
    read = reader(d, "vemro_cached")
    for number, (step, change) in enumerate(change_steps(d, monkeypatch)):
        change()
        want = outcome(read)
        assert outcome(lambda: probe.lookup_global_cached("vemro_cached", 0)) == want, step
        if number % 3 == 0:
            assert outcome(lambda: probe.lookup_global_cached("vemro_cached", 1)) == want, step
        # Read twice in a row: the second answer is the same.
        assert outcome(lambda: probe.lookup_global_cached("vemro_cached", 0)) == want, step


def test_cached_read_sees_every_change(probe, module_globals, monkeypatch):
    run_change_steps(probe, module_globals, monkeypatch)


def test_cached_read_keeps_a_module_value_until_a_change(probe, module_globals):
    # From 3.11 the dictionary is followed, and a value of the module's
    # dictionary is answered without a lookup until the dictionary changes;
    # a builtin is never kept.  Up to 3.10, and in the public-only build,
    # every read looks its name up.
    value = Token("kept")
    module_globals["vemro_cached"] = value
    assert probe.lookup_global_cached("vemro_cached", 2) is value
    if sys.version_info < (3, 11) or build_mode() == "public-only":
        assert not probe.globals_followed() and probe.kept_global(2) is None
        return
    assert probe.globals_followed()
    assert probe.kept_global(2) is value
    stamp = probe.globals_stamp()
    module_globals["vemro_unrelated"] = 1
    assert probe.globals_stamp() != stamp
    assert probe.kept_global(2) is None
    assert probe.lookup_global_cached("len", 3) is len
    assert probe.kept_global(3) is None


@pytest.fixture
def no_dict_watcher_left(probe):
    """The runtime without a dictionary watcher, and none left to take."""
    probe.stop_following()
    taken = probe.take_dict_watchers()
    try:
        if taken is None:
            pytest.skip("the interpreter has no dictionary watchers")
        yield taken
    finally:
        probe.give_back_dict_watchers()
        probe.set_globals(vars(probe))


@pytest.mark.fast_build
def test_cached_read_without_a_watcher_left(probe, module_globals, no_dict_watcher_left,
                                            monkeypatch):
    assert no_dict_watcher_left >= 1
    probe.set_globals(module_globals)
    assert not probe.globals_followed() and probe.globals_stamp() == 0
    run_change_steps(probe, module_globals, monkeypatch)
    module_globals["vemro_cached"] = Token("never kept")
    probe.lookup_global_cached("vemro_cached", 0)
    assert probe.kept_global(0) is None
    # Once a watcher is free again, the next dictionary is followed.
    probe.give_back_dict_watchers()
    probe.set_globals(module_globals)
    assert probe.globals_followed()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dictionary watchers are 3.12 on")
def test_global_reads_of_main_after_another_party_unwatched_its_globals(python):
    # PyDict_Unwatch takes any id: another party may take our watcher off
    # the module's dictionary (here with every id, in an interpreter where
    # only Vemro watches it).  No watcher announces the changes after it.
    found = run_child(python, """
        import collections, ctypes
        sys.path.append("tests")
        from _support_standins import install
        install()
        import Vemro
        ARGS = (2, [1.0, 2.0, 3.0], [1.0, 4.0, 9.0])

        def reads():
            try:
                return Vemro.main(*ARGS)
            except Exception as exc:
                return "%s: %s" % (type(exc).__name__, exc)

        def refusing(label):
            def defaultdict(factory):
                raise LookupError(label)
            return defaultdict

        expected = [reads() for _ in range(3)][-1]
        unwatch = ctypes.pythonapi.PyDict_Unwatch
        unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
        for watcher_id in range(8):
            try:
                unwatch(watcher_id, vars(Vemro))
            except ValueError:
                pass  # no watcher of that id
        Vemro.defaultdict = refusing("rebound while unwatched")
        seen = [reads()]
        # Followed again: later changes are seen too.
        Vemro.defaultdict = refusing("rebound later")
        seen.append(reads())
        del Vemro.defaultdict
        seen.append(reads())
        Vemro.defaultdict = collections.defaultdict
        report({"seen": seen, "restored": reads() == expected})
    """)
    assert found == {"seen": ["LookupError: rebound while unwatched", "LookupError: rebound later",
                              "NameError: name 'defaultdict' is not defined"],
                     "restored": True}


# --- Attribute fetches ------------------------------------------------------------------


class Plain(object):
    kind = "class attribute"

    def __init__(self):
        self.value = Token("instance attribute")

    def method(self):
        return self

    @property
    def broken(self):
        raise ValueError("property failed")


class Fallback(object):
    def __getattr__(self, name):
        if name.startswith("made_"):
            return ("made", name)
        raise AttributeError("no %s here" % name)


class Intercepting(object):
    def __getattribute__(self, name):
        return ("intercepted", name)


ATTRIBUTE_CASES = [
    ("instance dict", Plain(), "value"),
    ("class attribute", Plain(), "kind"),
    ("bound method", Plain(), "method"),
    ("property raising", Plain(), "broken"),
    ("missing on instance", Plain(), "nope"),
    ("__getattr__ answers", Fallback(), "made_x"),
    ("__getattr__ refuses", Fallback(), "other"),
    ("__getattribute__", Intercepting(), "anything"),
    ("type attribute", Plain, "kind"),
    ("missing on type", Plain, "nope"),
    ("module attribute", operator, "add"),
    ("missing on module", operator, "nope"),
    ("built-in instance", 1.5, "real"),
    ("missing on built-in", 1.5, "nope"),
    ("built-in method", [], "append"),
]


@pytest.mark.parametrize("obj, name", [c[1:] for c in ATTRIBUTE_CASES],
                         ids=[c[0] for c in ATTRIBUTE_CASES])
def test_attribute_fetch(probe, obj, name):
    assert_same(lambda: probe.get_attribute(obj, name), lambda: getattr(obj, name), [obj])


# Offset of tp_getattro in a type record, in pointer-sized words; the same
# from 3.6 to 3.13 (object head, name, two sizes, dealloc, one more slot,
# getattr, setattr, async, repr, number, sequence, mapping, hash, call, str).
TP_GETATTRO_WORD = 18


@pytest.fixture
def without_getattro_slot():
    """An instance of a type whose attribute-get slot is empty (as a type
    that only fills the old char-based slot has), restored afterwards."""
    class Bare(object):
        pass
    slot = ctypes.c_void_p.from_address(id(Bare) + TP_GETATTRO_WORD * ctypes.sizeof(ctypes.c_void_p))
    generic = ctypes.c_void_p.from_address(
        id(object) + TP_GETATTRO_WORD * ctypes.sizeof(ctypes.c_void_p)).value
    assert slot.value == generic, "the slot offset does not fit this interpreter"
    slot.value = None
    try:
        yield Bare()
    finally:
        slot.value = generic


def test_attribute_fetch_without_slot(probe, without_getattro_slot):
    obj = without_getattro_slot
    # No slot to call: the interpreter's generic fetch, whose error names the type.
    assert_same(lambda: probe.get_attribute(obj, "anything"), lambda: getattr(obj, "anything"), [obj])


# --- Subscription ----------------------------------------------------------------------


class Missing(dict):
    def __missing__(self, key):
        return ("missing", key)


class Indexable(object):
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Seven(int):
    """An int subclass: not an exact int, so never read by digits."""

    def __index__(self):
        return 7


class ByItem(object):
    """Subscription answered by __getitem__ only (no length)."""

    def __getitem__(self, key):
        return ("item", key)


def items(*labels):
    return [Token(label) for label in labels]


def deque3():
    return collections.deque(items("d0", "d1", "d2"))


def index_type_error(key):
    """What converting `key` to an index raises in the interpreter."""
    return lambda: operator.index(key)


GET_ITEM_CASES = [
    # (id, object, key, oracle or None for obj[key])
    ("dict hit", {"k": Token("v")}, "k", None),
    ("dict miss", {"k": Token("v")}, "other", None),
    ("dict unhashable", {}, [], None),
    ("dict -1 key", {-1: Token("v")}, -1, None),
    ("dict __missing__", Missing(a=1), "b", None),
    ("list index", items("a", "b", "c"), 1, None),
    ("list negative", items("a", "b", "c"), -1, None),
    ("list out of range", items("a", "b", "c"), 3, None),
    ("list slice", items("a", "b", "c"), slice(None, None, -1), None),
    ("list big", items("a"), BIG, None),
    ("list str", items("a"), "a", None),
    ("list __index__", items("a", "b"), Indexable(1), None),
    ("list __index__ big", items("a"), Indexable(BIG), None),
    ("tuple index", tuple(items("a", "b", "c")), -3, None),
    ("tuple out of range", tuple(items("a")), -2, None),
    ("tuple big", tuple(items("a")), -BIG, None),
    ("float", 1.5, 0, None),
    ("None", None, "k", None),
    ("str", "abc", -1, None),
    ("range", range(10, 20), 3, None),
    ("__getitem__ class", ByItem(), "any", None),
    # collections.deque has a sequence item slot and no mapping subscript.
    ("deque index", deque3(), 1, None),
    ("deque negative", deque3(), -1, None),
    ("deque out of range", deque3(), 3, None),
    ("deque too negative", deque3(), -4, None),
    ("deque big", deque3(), BIG, None),
    ("deque minus big", deque3(), -BIG, None),
    ("deque __index__ big", deque3(), Indexable(BIG), None),
    # A key that is no index: the error of the index conversion itself.
    ("deque str", deque3(), "a", None),
    ("deque float", deque3(), 1.0, None),
]


def oracle_for(obj, key, oracle):
    return oracle if oracle is not None else (lambda: obj[key])


@pytest.mark.parametrize("obj, key, oracle", [c[1:] for c in GET_ITEM_CASES],
                         ids=[c[0] for c in GET_ITEM_CASES])
def test_get_item(probe, obj, key, oracle):
    watched = [obj, key] + (list(obj) if isinstance(obj, (list, tuple, collections.deque)) else [])
    assert_same(lambda: probe.get_item(obj, key), oracle_for(obj, key, oracle), watched)


BY_SEQUENCE_CASES = [
    ("list index", items("a", "b", "c"), 2, None),
    ("list negative wraps", items("a", "b", "c"), -3, None),
    ("list out of range", items("a", "b", "c"), -4, None),
    ("list True", items("a", "b"), True, None),
    ("list __index__", items("a", "b"), Indexable(-1), None),
    ("list int subclass", items("a", "b"), Seven(1), None),
    ("list big", items("a"), BIG, None),
    ("list minus big", items("a"), -BIG, None),
    ("list __index__ big", items("a"), Indexable(BIG), None),
    ("list str", items("a"), "a", index_type_error("a")),
    ("list None", items("a"), None, index_type_error(None)),
    ("list __index__ non-int", items("a"), Indexable("x"), index_type_error(Indexable("x"))),
    ("tuple negative", tuple(items("a", "b")), -1, None),
    ("str", "abc", 1, None),
    ("deque", deque3(), -2, None),
    ("deque big", deque3(), BIG, None),
    ("deque str", deque3(), "a", index_type_error("a")),
    ("float", 1.5, 0, None),
    ("float str key", 1.5, "a", lambda: FLOAT["a"]),
]


@pytest.mark.parametrize("obj, key, oracle", [c[1:] for c in BY_SEQUENCE_CASES],
                         ids=[c[0] for c in BY_SEQUENCE_CASES])
def test_get_item_by_sequence(probe, obj, key, oracle):
    watched = [obj, key] + (list(obj) if isinstance(obj, (list, tuple, collections.deque)) else [])
    assert_same(lambda: probe.get_item_by_sequence(obj, key), oracle_for(obj, key, oracle), watched)


@pytest.mark.parametrize("obj", [{0: "zero"}, types.MappingProxyType({0: "zero"})],
                         ids=["dict", "mapping proxy"])
def test_by_sequence_refuses_a_mapping(probe, obj):
    # The sequence protocol alone: a mapping without an item slot is not
    # subscriptable there, with the message the interpreter gives for a float.
    refused = outcome(lambda: FLOAT[0])
    assert refused[:2] == ("raised", TypeError)
    message = refused[2].replace("float", type(obj).__name__)
    assert_same(lambda: probe.get_item_by_sequence(obj, 0), None, [obj],
                expected=("raised", TypeError, message))


# Exact ints at the edges of one and two 30-bit digits, of the compact form,
# and of a machine-size int; then subclasses and other index objects.
INDEX_CASES = [
    0, 1, -1, 5, 2 ** 30 - 1, 2 ** 30, -(2 ** 30 - 1), -(2 ** 30), 2 ** 31, -(2 ** 31),
    2 ** 60 - 1, -(2 ** 60 - 1), 2 ** 60, -(2 ** 60), 2 ** 62 + 12345, 2 ** 63 - 1, -(2 ** 63),
    2 ** 63, -(2 ** 63) - 1, BIG, -BIG,
    True, False, Seven(3), Seven(-(2 ** 40)), Seven(2 ** 63),
    Indexable(42), Indexable(-(2 ** 45)), Indexable(2 ** 64), Indexable("x"),
    "1", 1.0, None,
]


def index_in_python(obj):
    """The interpreter's conversion of an index object to a machine-size int."""
    value = operator.index(obj)
    if not -sys.maxsize - 1 <= value <= sys.maxsize:
        [].pop(value)  # raises the interpreter's own OverflowError
    return int(value)


@pytest.mark.parametrize("obj", INDEX_CASES, ids=repr)
def test_index_to_size(probe, obj):
    assert_same(lambda: probe.index_to_size(obj), lambda: index_in_python(obj), [obj],
                normalise=lambda v: (type(v), v))


class LengthFails(object):
    def __init__(self, error_type):
        self.error_type = error_type

    def __len__(self):
        raise self.error_type("no length")

    def __getitem__(self, key):
        return ("item", key)


def test_index_with_failing_length(probe):
    # Off the list and tuple paths a negative index goes to the object's own
    # subscription as given, as obj[-1] does: no length is asked for.
    for error_type in (ValueError, OverflowError):
        failing = LengthFails(error_type)
        assert_same(lambda: probe.get_item_index(failing, -1, True), lambda: failing[-1], [failing])
    assert probe.get_item_index(failing, 1, True) == ("item", 1)


def sequences():
    return {
        "list of three": items("a", "b", "c"),
        "empty list": [],
        "tuple of three": tuple(items("a", "b", "c")),
        "empty tuple": (),
    }


INDEX_ITEM_CASES = [
    (kind, index, wrap)
    for kind in ("list of three", "empty list", "tuple of three", "empty tuple")
    for index in (-4, -3, -1, 0, 2, 3, sys.maxsize, -sys.maxsize - 1)
    for wrap in (False, True)
]


@pytest.mark.parametrize("kind, index, wrap", INDEX_ITEM_CASES)
def test_get_item_index_on_exact_list_and_tuple(probe, kind, index, wrap):
    # With or without wrap-around, an exact list or tuple answers as obj[index]
    # does: in place when the position is in range, else by the object's own
    # subscription with the index as given (its negative rule, its IndexError).
    obj = sequences()[kind]
    assert_same(lambda: probe.get_item_index(obj, index, wrap), lambda: obj[index], [obj] + list(obj))


class ListChild(list):
    pass


OTHER_INDEX_CASES = [
    ("list subclass", lambda: ListChild(items("a", "b", "c")), (-3, -1, 0, 2, 3)),
    ("deque", deque3, (-4, -1, 0, 2, 3)),
    ("str", lambda: "abc", (-4, -1, 0, 2, 3)),
    ("range", lambda: range(3, 6), (-3, -1, 0, 2, 3)),
    ("__getitem__ only", ByItem, (-5, -1, 0, 7)),
    ("dict", lambda: {-1: Token("minus one"), 2: Token("two")}, (-1, 2, 5)),
    ("float", lambda: 1.5, (-1, 0)),
]


@pytest.mark.parametrize("make, indices", [c[1:] for c in OTHER_INDEX_CASES],
                         ids=[c[0] for c in OTHER_INDEX_CASES])
def test_get_item_index_on_other_objects(probe, make, indices):
    obj = make()
    contents = list(obj.values()) if isinstance(obj, dict) else []
    for index in indices:
        # Wrap-around on: the sequence rule of obj[index].
        assert_same(lambda: probe.get_item_index(obj, index, True), lambda: obj[index], [obj] + contents)
        # Without wrap-around a non-negative index is still obj[index]; a
        # mapping always sees the index as given.
        if index >= 0 or isinstance(obj, dict):
            assert_same(lambda: probe.get_item_index(obj, index, False), lambda: obj[index],
                        [obj] + contents)


class KeyKeeper(dict):
    """Keeps every missing key it is asked for."""

    def __missing__(self, key):
        self.seen.append(key)
        return ("missing", key)


def test_generic_path_releases_its_int(probe):
    # The int made for the object's own subscription is released: only the
    # keeper's list holds it afterwards.  (A mapping proxy has no item slot,
    # unlike a dict subclass, which gets one from its __getitem__.)
    keeper = KeyKeeper()
    keeper.seen = []
    obj = types.MappingProxyType(keeper)
    assert probe.get_item_index(obj, 10 ** 6 + 1, False) == ("missing", 10 ** 6 + 1)
    key = keeper.seen.pop()
    # As many references as the interpreter counts for an int that one
    # local name alone holds (how a local is counted differs between them).
    alone = int("1000002")
    assert key == 10 ** 6 + 1 and sys.getrefcount(key) == sys.getrefcount(alone)
