"""No call of main keeps memory or references, or drops one it does not
own: many thousand calls of each path (successes, every binding error, the
failure of every statement of the body and of both stores) and of reads and
writes of main's attributes leave the allocated-block count and the
reference counts of the arguments, of main, of the cached traceback code
objects and of None, the booleans and small ints (where those move)
unchanged."""

import json
import sys

import pytest

import _support_reliab as S
from _support_outcomes import vemro_entries


blocks_counted = pytest.mark.skipif(
    not S.BLOCKS_COUNTED, reason="the interpreter counts no blocks under PYTHONMALLOC=malloc")


@pytest.fixture(scope="module")
def quiet_heap():
    with S.frozen_heap():
        yield


@pytest.mark.parametrize("path", S.PATHS, ids=str)
def test_every_path_ends_where_expected(path):
    with path.arranged():
        try:
            result = path.call()
        except BaseException as exc:  # noqa: B902
            assert type(exc) is path.error, exc
            entries = vemro_entries(exc)
            # Exactly one entry of main, at the line of the failing statement
            # (none when main never ran).
            assert [(line, name) for line, name, _ in entries] == \
                [(line, "Vemro.main") for line in path.entry_lines]
        else:
            assert path.error is None
            assert json.loads(result) == {"coef": [0.5, 2.0], "intercept": [1.0]}


@blocks_counted
@pytest.mark.parametrize("path", S.PATHS, ids=str)
def test_path_keeps_no_blocks_and_no_references(quiet_heap, path):
    figures = S.measure_path(path, calls=2000, rounds=3)
    assert not S.leaks(figures), figures


@blocks_counted
def test_function_attributes_keep_and_drop_nothing(quiet_heap):
    # Reads and writes of main's attributes, with the counts of None and the
    # other singletons watched where they move (a reference dropped too many
    # shows there as a loss, long before the interpreter notices).
    figures = S.measure_function_attributes(calls=2000, rounds=3)
    assert not S.leaks(figures), figures


@blocks_counted
def test_success_with_scikit_learn_keeps_nothing(quiet_heap):
    # scikit-learn fills caches of its own over its first few hundred calls
    # in a process, whoever makes them (a file run by itself showed 89 to
    # 147 blocks a round of 100 calls): the plain Python main's calls go
    # first, and the module's are counted after them.
    plain = S.measure_real_success(S.plain_namespace()["main"], calls=100, rounds=3)
    figures = S.measure_real_success(calls=100, rounds=3)
    assert figures["refcounts"] == [0, 0]
    # What the library still adds now and then shows in some rounds; a leak
    # of main would add a block or more per call in every round.
    assert min(figures["blocks"]) < figures["calls"] // 2, (figures, plain)


class _Keeper:
    """Keeps every object it is called with: a leak of one block per call."""

    def __init__(self):
        self.kept = []

    def __call__(self, degree):
        self.kept.append([degree])
        return S.StandInFeatures(degree)


@blocks_counted
def test_the_measurement_sees_a_leak_of_one_block_per_call(quiet_heap):
    keeper = _Keeper()
    path = S.PATHS[0]
    with S.stand_ins():
        S.Vemro.__dict__["PolynomialFeatures"] = keeper  # put back by stand_ins
        deltas = S.block_growth(lambda n: S.run_path(path, n), 500, 2, 10)
    assert min(deltas) >= 500
    assert S.leaks({"blocks": deltas, "refcounts": [0]})


def test_the_measurement_sees_a_kept_argument(quiet_heap):
    keeper = _Keeper()
    token = S.Token("degree")
    path = S.Path("kept", (token, S.X, S.GOOD))
    before = sys.getrefcount(token)
    with S.stand_ins():
        S.Vemro.__dict__["PolynomialFeatures"] = keeper  # put back by stand_ins
        S.run_path(path, 3)
    assert sys.getrefcount(token) - before == 3
