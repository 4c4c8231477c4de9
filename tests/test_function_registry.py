"""The function type is shared by every module of this runtime version in a
process: the first to initialise publishes it in a module of the module
table, the others take it from there, and a foreign object under its name
makes their import fail.
"""

import sys
import types

import pytest

from _support_foundation import SHARED_TYPE_MODULE, SHARED_TYPE_NAME


def shared_module_of(kind):
    """The entry of the module table where `kind` is published."""
    holders = [module for module in list(sys.modules.values())
               if vars(module).get(kind.__name__) is kind]
    assert len(holders) == 1, holders
    return holders[0]


def test_main_and_probe_share_the_type(vemro, probe):
    kind = probe.function_type()
    assert type(vemro.main) is kind
    assert type(probe.make_function(1)) is kind
    assert shared_module_of(kind).__name__ not in ("Vemro", probe.__name__)


# --- Fetching from a registry, through the probe ----------------------------------------


class Holder:
    """A registry object with attributes of our choosing."""


def holder_with(probe, value):
    holder = Holder()
    setattr(holder, probe.function_type().__name__, value)
    return holder


def test_published_type_is_used(probe):
    kind = probe.function_type()
    holder = holder_with(probe, kind)
    assert probe.fetch_shared_type(holder) is kind
    assert vars(holder) == {kind.__name__: kind}


class OtherSize:
    __slots__ = ()


def same_size_class(size, name="SameSize", **namespace):
    """A class made by Python code whose instances have `size` bytes, as the
    function record does, with the collector's support as it has: slots."""
    count, rest = divmod(size - object.__basicsize__, tuple.__itemsize__)
    assert rest == 0
    namespace["__slots__"] = tuple("slot%d" % i for i in range(count))
    made = type(name, (), namespace)
    assert made.__basicsize__ == size
    return made


# A class of the record's size under the type's own name, callable and
# binding like a function: only the mark of the runtime tells it apart.
LOOKALIKE = dict(name=SHARED_TYPE_NAME, __call__=lambda self, *a: None,
                 __get__=lambda self, obj, owner=None: self)


@pytest.mark.parametrize("published, role", [
    (object(), "not a type"), (42, "not a type"), (len, "not a type"),
    (OtherSize, "wrong size"), (int, "wrong size"), (type, "wrong size"),
    ("same size", "not ours"), ("lookalike", "not ours"),
])
def test_foreign_object_is_refused(probe, published, role):
    if published == "same size":
        published = same_size_class(probe.function_record_size())
    elif published == "lookalike":
        published = same_size_class(probe.function_record_size(), **LOOKALIKE)
    holder = holder_with(probe, published)
    with pytest.raises(TypeError) as info:
        probe.fetch_shared_type(holder)
    message = str(info.value)
    assert probe.function_type().__name__ in message
    assert SHARED_TYPE_MODULE in message
    assert ("recompil" in message) == (role == "wrong size")
    assert getattr(holder, probe.function_type().__name__) is published


def test_refusals_differ_by_role(probe):
    messages = set()
    for published in (object(), OtherSize, same_size_class(probe.function_record_size())):
        with pytest.raises(TypeError) as info:
            probe.fetch_shared_type(holder_with(probe, published))
        messages.add(str(info.value))
    assert len(messages) == 3


def test_empty_registry_gets_the_record_published(probe):
    registry = types.ModuleType("functype_registry")
    kind = probe.fetch_shared_type(registry)
    name = probe.function_type().__name__
    assert isinstance(kind, type) and kind.__name__ == name
    assert kind.__basicsize__ == probe.function_record_size()
    assert getattr(registry, name) is kind
    # A second fetch finds what the first published.
    assert probe.fetch_shared_type(registry) is kind


class Failing:
    def __init__(self, lookup_error=None, publish_error=None):
        self.__dict__["errors"] = (lookup_error, publish_error)

    def __getattr__(self, name):
        raise self.errors[0] or AttributeError(name)

    def __setattr__(self, name, value):
        raise self.errors[1]


def test_lookup_error_other_than_missing_passes_through(probe):
    error = KeyError("registry broken")
    with pytest.raises(KeyError) as info:
        probe.fetch_shared_type(Failing(lookup_error=error))
    assert info.value is error


def test_publishing_error_passes_through(probe):
    error = PermissionError("read-only registry")
    with pytest.raises(PermissionError) as info:
        probe.fetch_shared_type(Failing(publish_error=error))
    assert info.value is error


# --- Imports in a fresh interpreter ------------------------------------------------------

FIND_SHARED = """
import sys
import _vemro_probe as probe
kind = probe.function_type()
registry, = [m for m in list(sys.modules.values()) if vars(m).get(kind.__name__) is kind]
"""


def test_vemro_first_then_probe(python):
    assert python("""
        import sys
        import Vemro
        kind = type(Vemro.main)
        registry, = [m for m in list(sys.modules.values()) if vars(m).get(kind.__name__) is kind]
        import _vemro_probe as probe
        assert probe.function_type() is kind
        assert type(probe.make_function(1)) is kind
        print("shared")
    """).stdout == "shared\n"


@pytest.mark.parametrize("bogus, role", [
    ("object()", "not a type"),
    ("type('Other', (), {'__slots__': ()})", "wrong size"),
    ("type(kind.__name__, (), {'__slots__': tuple('s%d' % i for i in range("
     "(kind.__basicsize__ - object.__basicsize__) // tuple.__itemsize__))})", "not ours"),
])
def test_foreign_object_fails_the_import_cleanly(python, probe, bogus, role):
    proc = python(FIND_SHARED + """
import traceback
setattr(registry, kind.__name__, %s)
try:
    import Vemro
except TypeError as exc:
    print(repr(str(exc)))
    frames = traceback.extract_tb(exc.__traceback__)
    assert not any(frame.filename.rpartition("/")[2] == "Vemro.py" for frame in frames), frames
else:
    raise SystemExit("the import did not fail")
assert "Vemro" not in sys.modules
# With the registry mended, the same process imports the module.
setattr(registry, kind.__name__, kind)
import Vemro
assert type(Vemro.main) is kind
print("imported")
""" % bogus)
    message, last = proc.stdout.splitlines()
    assert last == "imported"
    message = eval(message)
    assert probe.function_type().__name__ in message
    assert ("recompil" in message) == (role == "wrong size")
