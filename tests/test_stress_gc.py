"""main under the cycle collector: collections after every allocation
through all paths, cycles through the function's __dict__, and finalizers
that use main while the collector takes its cycle apart."""

import gc
import json
import weakref

import pytest

import _support_reliab as S
from _support_foundation import count_error
from _support_outcomes import located_outcome

Vemro = S.Vemro


@pytest.fixture
def collect_always():
    thresholds = gc.get_threshold()
    with S.frozen_heap():
        gc.set_threshold(1)
        try:
            yield
        finally:
            gc.set_threshold(*thresholds)


def test_every_path_with_a_collection_at_every_allocation(collect_always):
    expected = {"coef": [0.5, 2.0], "intercept": [1.0]}
    for path in S.PATHS:
        with path.arranged():
            for _ in range(20):
                result = located_outcome(path.call)
                if path.error is None:
                    assert (result[0], json.loads(result[1])) == ("returned", expected), path
                else:
                    assert (result[1], result[3]) == (path.error, path.entry_lines), path
    real = Vemro.main(2, S.X, S.Y)
    for _ in range(5):
        assert Vemro.main(2, S.X, S.Y) == real


# main itself never becomes garbage: for a module of its kind the import
# machinery keeps a copy of the module's dictionary, and with it main, for
# the life of the process.  The cycles below are made of functions of the
# same type (made by the probe, collected by the same traverse and clear),
# and their finalizers use main as well.

class Touch:
    """Uses a function and main from a finalizer that runs while the
    collector takes their cycle apart; `keep` makes it bring the cycle
    back to life."""

    def __init__(self, function, seen, keep=None):
        self.function = function
        self.seen = seen
        self.keep = keep

    def __del__(self):
        f, main = self.function, Vemro.main
        self.seen.append((f.__name__, f.__qualname__, repr(f).split(" at ")[0],
                          sorted(f.__dict__), f("echo")))
        try:
            main()
        except TypeError as exc:
            self.seen.append(str(exc))
        self.seen.append([round(v, 6) for v in json.loads(main(2, S.X, S.Y))["intercept"]])
        if self.keep is not None:
            self.keep.append(f)


def _cycle(probe, seen, keep=None):
    function = probe.make_function(1, qualname="cycle.f")  # METH_VARARGS
    function.__dict__["touch"] = Touch(function, seen, keep)
    function.__dict__["self"] = function
    return weakref.ref(function)


class _Keeper:
    def __del__(self):
        self.kept.append(self.target)


def weak_reference_cleared_when_brought_back():
    """What the interpreter does with a weak reference to an object of its
    own, in a cycle whose finalizer brings the object back: whether the
    reference is dead after the collection (some interpreters clear weak
    references before finalizers run, others only those of objects that
    stay garbage)."""
    class Carrier(object):
        pass
    kept = []
    carrier, keeper = Carrier(), _Keeper()
    keeper.target, keeper.kept = carrier, kept
    carrier.keeper, carrier.me = keeper, carrier
    ref = weakref.ref(carrier)
    del carrier, keeper
    gc.collect()
    assert len(kept) == 1
    cleared = ref() is None
    del kept[:]
    gc.collect()
    assert ref() is None
    return cleared


def test_a_finalizer_uses_main_while_the_collector_takes_a_cycle_apart(probe):
    seen = []
    gone = _cycle(probe, seen)
    gc.collect()
    # The echo that the finalizer keeps holds the function: it is brought
    # back, and its weak reference fares as the interpreter's own would.
    assert (gone() is None) == weak_reference_cleared_when_brought_back()
    assert seen[0][:4] == ("f", "cycle.f", "<vemro_function cycle.f", ["self", "touch"])
    assert seen[1:] == [count_error(0), [1.0]]
    del seen[:]
    gc.collect()
    assert gone() is None


def test_a_function_brought_back_by_a_finalizer_is_whole(probe):
    seen, keep = [], []
    gone = _cycle(probe, seen, keep)
    gc.collect()
    assert len(seen) == 3
    function = keep.pop()
    assert (gone() is None) == weak_reference_cleared_when_brought_back()
    # Its fields were not cleared: it is usable as before.
    assert function.__qualname__ == "cycle.f"
    assert sorted(function.__dict__) == ["self", "touch"]
    assert function.__dict__["self"] is function
    assert function("echo") == seen[0][4]
    again = weakref.ref(function)
    del function.__dict__["touch"], function, seen[:]  # the echo holds the function
    gc.collect()
    assert again() is None
