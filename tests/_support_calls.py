"""Comparison of a runtime helper with the interpreter doing the same thing.

Each case runs an operation once as plain Python and once through the
probe, and compares what came out: the value, or the exception's type and
message.  The reference counts of the objects a case hands over (arguments,
callee, items, defaults) must be the same after the probe's run as before
it: a helper that keeps or drops a reference shows up there, on success and
on failure alike.

Token, KeyStr and EqRaises are values and keywords that the tests of the
helpers and of main's binding hand over.
"""

import builtins
import collections
import sys
import types

from _support_outcomes import outcome


class Token(object):
    """A fresh object with a readable repr; its reference count is its own
    (unlike small ints or interned strings, which may be immortal)."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return "<%s>" % self.label


class KeyStr(str):
    """A str subclass used as a keyword: not the parameter's name object,
    but equal to it."""


class EqRaises(str):
    """A keyword with the hash of its text that refuses every comparison."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("no comparing")


def normalised_outcome(operation, normalise=None):
    """outcome() of `operation`, a value returned put through `normalise`."""
    result = outcome(operation)
    if normalise is not None and result[0] == "returned":
        result = ("returned", normalise(result[1]))
    return result


def reference_counts(objects):
    return [sys.getrefcount(o) for o in objects]


def assert_same(through_probe, in_python, watched=(), normalise=None, expected=None, what=""):
    """Runs both operations (or only the first, against `expected`) and
    asserts the same outcome, and that the probe's run left the reference
    counts of `watched` as they were.  The plain-Python run comes first and
    outside the count, so that what the interpreter caches on a first use
    (an interned name, say) is not taken for a leak."""
    watched = tuple(watched)
    want = expected if in_python is None else normalised_outcome(in_python, normalise)
    before = reference_counts(watched)
    got = normalised_outcome(through_probe, normalise)
    # Nothing but a list of texts is kept across the second count: a kept
    # bool or None would count as a reference to True, False or None.
    problems = []
    if got != want:
        problems.append("%sprobe gave %r, Python gave %r" % (what and what + ": ", got, want))
    del got
    after = reference_counts(watched)
    assert not problems, problems[0]
    assert after == before, "%sreference counts of %r changed from %r to %r" % (
        what and what + ": ", watched, before, after)


# --- __builtins__ rebound ------------------------------------------------------
#
# A namespace's "__builtins__" rebound after its functions were made: a
# frame of them reads the new builtins up to 3.9 and those the function was
# made with from 3.10.  Each row makes the new value from the names that the
# real builtins get added (None: the entry deleted).


def builtins_with(**names):
    table = dict(vars(builtins))
    table.update(names)
    return table


def builtins_module_with(**names):
    module = types.ModuleType("rebound_builtins")
    vars(module).update(builtins_with(**names))
    return module


BUILTINS_REBINDINGS = [
    ("dict", builtins_with),
    ("module", builtins_module_with),
    ("mapping", lambda **names: collections.UserDict(builtins_with(**names))),
    ("deleted", None),
]


def rebind_builtins(space, make, **names):
    if make is None:
        del space["__builtins__"]
    else:
        space["__builtins__"] = make(**names)
