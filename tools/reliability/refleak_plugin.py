"""pytest plugin: runs every test several times on a debug interpreter and
fails it when the interpreter's total reference count or its count of
allocated blocks grew in every counted run, the rule of the interpreter's
own leak hunter (regrtest -R), or shrank in every counted run.

    python-dbg -m pytest -p refleak_plugin --refleak=3:4 --refleak-json=out.json tests

Tests that run their code in a fresh interpreter (the `python` fixture)
are run once and marked as such: what leaks there is not in this process.

The total reference count is exact only for code built against the debug
headers.  NumPy's wheels are built against release headers, so their
increments and decrements of objects the interpreter also counts go
uncounted on one side: tests that run NumPy's C code show a steady drift
that the plain Python twin of the same calls shows too.
`--refleak-refs=report` records reference deltas without failing on them;
allocated blocks are exact either way.
"""

import gc
import json
import sys

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("refleak")
    group.addoption("--refleak", default="3:4", help="warm-up runs:counted runs (default 3:4)")
    group.addoption("--refleak-json", default=None, help="write the deltas of each test here")
    group.addoption("--refleak-refs", default="fail", choices=("fail", "report"),
                    help="whether reference growth in every run fails a test")


def _clear_caches():
    # 3.13 deprecates _clear_type_cache for _clear_internal_caches; the
    # warning the old name gives on every count would be kept by pytest's
    # record of the test's warnings and count as growth.
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()
    for name in ("re", "linecache", "functools"):
        module = sys.modules.get(name)
        if name == "re" and module is not None:
            module.purge()
        if name == "linecache" and module is not None:
            module.clearcache()
    gc.collect()
    gc.collect()


def _counts():
    _clear_caches()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


class RefleakHunter:
    def __init__(self, config):
        warmup, counted = config.getoption("--refleak").split(":")
        self.warmup, self.counted = int(warmup), int(counted)
        self.path = config.getoption("--refleak-json")
        self.fail_on_refs = config.getoption("--refleak-refs") == "fail"
        self.results = {}
        self.baseline = None  # what measuring a no-op gains, once per session

    def wrap(self, item):
        original = item.runtest
        hunter = self

        def runtest():
            if "python" in getattr(item, "fixturenames", ()):
                original()
                hunter.results[item.nodeid] = {"subprocess": True}
                return
            for _ in range(hunter.warmup):
                original()
            refs, blocks = hunter.deltas(original)
            if hunter.baseline is None:
                hunter.baseline = hunter.deltas(lambda: None)
            refs = [r - min(hunter.baseline[0]) for r in refs]
            blocks = [b - min(hunter.baseline[1]) for b in blocks]
            hunter.results[item.nodeid] = {"refs": refs, "blocks": blocks}
            # A count that moves the same way in every run is a fault:
            # growth is something kept, loss something released too often.
            def steady(deltas):
                return min(deltas) > 0 or max(deltas) < 0
            if (hunter.fail_on_refs and steady(refs)) or steady(blocks):
                raise AssertionError("leaks or losses: references %s, blocks %s over %d runs"
                                     % (refs, blocks, hunter.counted))

        item.runtest = runtest

    def deltas(self, run):
        """Reference and block deltas of each counted run of `run`, less
        nothing: the caller subtracts what measuring a no-op gains.  Each
        count collects garbage, the costly part on a debug interpreter, so
        one count ends a run and starts the next.  The counts are kept as
        they are taken and subtracted only at the end: every run then keeps
        the same objects (one pair of counts), whatever its figures are,
        where a delta stored after each run would be an int of its own for
        a large figure and a cached small int for a no-op's, one block of
        difference per run between a test and the baseline."""
        runs = self.counted + 1
        totals = [None] * (runs + 1)
        totals[0] = _counts()
        for i in range(runs):
            run()
            totals[i + 1] = _counts()
        # The first run pays for what the first measurement leaves behind.
        refs = [totals[i + 1][0] - totals[i][0] for i in range(1, runs)]
        blocks = [totals[i + 1][1] - totals[i][1] for i in range(1, runs)]
        return refs, blocks

    def pytest_collection_finish(self, session):
        # Everything alive once the test modules are imported (pytest,
        # NumPy, scikit-learn, matplotlib) moves to the collector's permanent
        # generation: each count collects only what the tests made, instead
        # of walking the whole heap dozens of times per test.
        gc.collect()
        gc.freeze()

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, items):
        for item in items:
            self.wrap(item)

    def pytest_sessionfinish(self):
        if self.path:
            with open(self.path, "w") as f:
                json.dump(self.results, f, indent=1, sort_keys=True)


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("refleak_plugin needs a debug interpreter")
    config.pluginmanager.register(RefleakHunter(config), "refleak-hunter")
