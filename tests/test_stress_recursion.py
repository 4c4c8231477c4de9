"""main entered again from inside one of its own callees, deeper and
deeper: the interpreter's RecursionError comes out, at the default
recursion limit, at a raised one and at one far beyond what the C stack
holds (where the interpreter itself guards its stack at such a limit),
never a crash, and main works normally afterwards."""

import inspect
import json

import pytest

import _support_outcomes
from _support_foundation import LINE

# (The helpers of tests/_support_outcomes.py come first, as their source.)
RECURSE = inspect.getsource(_support_outcomes) + r"""
import json, sys
import numpy as np
import Vemro

X = np.arange(6.0).reshape(-1, 1)
Y = 1.0 + X * X
limit = int(sys.argv[1])
if limit:
    sys.setrecursionlimit(limit)
real = Vemro.main(2, X, Y)
depth = [0]

def reenter(kind):
    # main's first statement calls this as defaultdict(int): main again, deeper.
    depth[0] += 1
    return Vemro.main(2, X, Y)

saved = Vemro.defaultdict
Vemro.defaultdict = reenter
try:
    Vemro.main(2, X, Y)
except RecursionError as exc:
    entries = [(line, name) for line, name, _ in vemro_entries(exc)]
    outcome = {"error": "RecursionError", "depth": depth[0],
               "entries": len(entries), "lines": sorted(set(entries))}
else:
    outcome = {"error": None}
finally:
    Vemro.defaultdict = saved
outcome["after"] = Vemro.main(2, X, Y) == real
print(json.dumps(outcome))
"""


# The interpreter's own C recursion at a recursion limit: the repr of a
# list nested far deeper than the C stack holds.
OWN_C_RECURSION = r"""
import sys
sys.setrecursionlimit(int(sys.argv[1]))
nested = []
for _ in range(1000000):
    nested = [nested]
try:
    repr(nested)
except RecursionError:
    print("RecursionError")
"""

# Beyond the stack: about 6000 levels of main fill 8 MiB.
BEYOND_THE_STACK = 1000000


@pytest.mark.parametrize("limit", [0, 4000, BEYOND_THE_STACK],
                         ids=["default limit", "limit 4000", "limit beyond the stack"])
def test_reentering_main_ends_in_recursion_error(python, limit):
    if limit == BEYOND_THE_STACK:
        # Interpreters that count C calls against the recursion limit
        # overflow their stack at such a limit in their own code as well;
        # only where they stop this in time must main do so too.
        own = python(OWN_C_RECURSION, str(limit), check=False)
        if own.returncode != 0 or own.stdout.strip() != "RecursionError":
            pytest.skip("the interpreter does not guard its own C stack at this limit")
    proc = python(RECURSE, str(limit))
    outcome = json.loads(proc.stdout.splitlines()[-1])
    assert outcome["error"] == "RecursionError"
    assert outcome["after"]
    # Every level of main that was unwound left its one entry at that
    # statement (LINE.RESULT):
    # one per re-entry, and one more when the limit struck inside main
    # rather than in the call that would have entered it.
    assert outcome["lines"] == [[LINE.RESULT, "Vemro.main"]]
    assert outcome["depth"] <= outcome["entries"] <= outcome["depth"] + 1
    assert outcome["depth"] >= 50
