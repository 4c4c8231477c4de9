"""Many threads calling main at once, with the interpreter switching
threads as often as it can and another thread collecting all the time:
every result and every error is the one a single thread gets."""

import gc
import sys
import threading
import time

import numpy as np

import _support_reliab as S
from _support_outcomes import located_outcome

Vemro = S.Vemro

X = np.linspace(0.0, 3.0, 12).reshape(-1, 1)
Y = 2.0 - X + 0.25 * X ** 3

CALLS = [
    ("cubic", (3, X, Y), {}),
    ("quadratic by keyword", (), {"degree": 2, "x": X, "y": Y}),
    ("line", (1,), {"x": X, "y": Y}),
    ("no arguments", (), {}),
    ("unexpected keyword", (2, X, Y), {"z": 1}),
    ("multiple values", (2, X, Y), {"x": X}),
    ("1-D x (fails at X)", (2, X[:, 0], Y), {}),
    ("lengths differ (fails at FIT)", (2, X, Y[:5]), {}),
]


def test_threads_get_the_single_threaded_outcomes():
    expected = {name: located_outcome(Vemro.main, *args, **kwargs) for name, args, kwargs in CALLS}
    assert sum(1 for o in expected.values() if o[0] == "returned") == 3

    interval = sys.getswitchinterval()
    done = threading.Event()
    failures, rounds = [], []

    def collector():
        # The young generations all the time, everything now and then
        # where the frozen heap makes that cheap (3.7 on).
        oldest = 2 if hasattr(gc, "freeze") else 1
        n = 0
        while not done.is_set():
            gc.collect(0)
            n += 1
            if n % 50 == 0:
                gc.collect(oldest)
            time.sleep(0.0001)

    def worker(offset):
        try:
            for i in range(24):
                name, args, kwargs = CALLS[(i + offset) % len(CALLS)]
                got = located_outcome(Vemro.main, *args, **kwargs)
                if got != expected[name]:
                    failures.append((name, got))
            rounds.append(offset)
        except BaseException as exc:  # noqa: B902
            failures.append(("worker", repr(exc)))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    background = threading.Thread(target=collector)
    sys.setswitchinterval(1e-6)
    with S.frozen_heap():
        try:
            background.start()
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
        finally:
            done.set()
            background.join(60)
            sys.setswitchinterval(interval)
    assert failures == []
    assert sorted(rounds) == list(range(8))
