"""Benchmark worker: runs inside one interpreter's venv, started by
tools/bench, and prints one JSON object on its last line of output.

    worker.py timing JSON-SETTINGS   glue, error paths and end to end, in one
                                     process, compiled and plain interleaved
    worker.py import NAME            seconds to import NAME (a fresh process)
    worker.py memory NAME N          peak memory of one call of NAME.main at n=N
    worker.py callgrind LOOPS        the glue and error loops between markers,
                                     for instruction counts under callgrind

The plain-Python module `oracle` (tests/oracle.py, the tests' reference) runs
the same statements as the compiled `Vemro`.  Only the standard library is imported at
the top: `import` measures the import of everything else.
"""

import gc
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests")
for folder in (HERE, ORACLE_DIR):
    if folder not in sys.path:
        sys.path.insert(0, folder)

perf_counter = time.perf_counter

COMPILED, PLAIN = "Vemro", "oracle"
DEGREE = 2
# With the stand-ins nothing reads the samples; they only travel.
SMALL_X = [[0.0], [1.0], [2.0]]
SMALL_Y = [[0.5], [1.5], [8.5]]


def emit(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


# --------------------------------------------------------------------------
# the timed loops: the same code object for every variant, so that what
# differs is the callee alone


def call_loop(f, d, x, y):
    def run(loops):
        it = range(loops)
        t0 = perf_counter()
        for _ in it:
            f(d, x, y)
        return perf_counter() - t0
    return run


def keyword_call_loop(f, d, x, y):
    def run(loops):
        it = range(loops)
        t0 = perf_counter()
        for _ in it:
            f(degree=d, x=x, y=y)
        return perf_counter() - t0
    return run


def wrong_call_loop(f, d, x):
    def run(loops):
        it = range(loops)
        t0 = perf_counter()
        for _ in it:
            try:
                f(d, x)
            except TypeError:
                pass
        return perf_counter() - t0
    return run


def failing_call_loop(f, d, x, y):
    def run(loops):
        it = range(loops)
        t0 = perf_counter()
        for _ in it:
            try:
                f(d, x, y)
            except TypeError:
                pass
        return perf_counter() - t0
    return run


def empty_loop(loops):
    it = range(loops)
    t0 = perf_counter()
    for _ in it:
        pass
    return perf_counter() - t0


# --------------------------------------------------------------------------
# harness


def one_sample(run, loops):
    gc.disable()
    try:
        return run(loops)
    finally:
        gc.enable()


def calibrate(run, target):
    """Loops per sample so that one sample of `run` lasts about `target` s."""
    loops = 1
    while True:
        t = one_sample(run, loops)
        if t >= target / 4 or loops >= 10 ** 8:
            break
        loops *= 10 if t < target / 40 else 2
    return max(1, int(round(loops * target / max(t, 1e-9))))


def median(values):
    s = sorted(values)
    n = len(s)
    if n == 0:
        return float("nan")
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def quantile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    pos = q * (len(s) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (pos - lo)


def interleaved(variants, loops, rounds):
    """Per-call times of each variant, one sample each per round.  The first
    two (compiled and plain) swap places from round to round, so that each
    runs first after the collection as often as the other and each follows
    the other equally often; any further variant always runs last."""
    times = dict((name, []) for name, _ in variants)
    for r in range(rounds):
        gc.collect()
        order = list(variants)
        if r % 2:
            order[0], order[1] = order[1], order[0]
        for name, run in order:
            times[name].append(one_sample(run, loops) / loops)
    return times


def summarise(times, base, loops):
    """Median times and the median of the per-round ratios to `base`."""
    out = {"loops": loops, "rounds": len(times[base])}
    for name, values in times.items():
        out[name + "_s"] = median(values)
    for name in list(times):
        if name == base:
            continue
        ratios = [a / b for a, b in zip(times[name], times[base])]
        key = "ratio" if name == "compiled" else name + "_ratio"
        out[key] = median(ratios)
        out[key + "_q1"] = quantile(ratios, 0.25)
        out[key + "_q3"] = quantile(ratios, 0.75)
    return out


# --------------------------------------------------------------------------
# what the two give back


def outcome(call):
    try:
        return "value", call()
    except Exception as exc:
        return "raised", exc


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return os.path.basename(code.co_filename), tb.tb_lineno, code.co_name


def compare(compiled_call, plain_call, what, same_message=True):
    """The two must give the same text, or raise the same error; a difference
    stops the benchmark (it would time different work).  A wrong call is
    worded by each binder in its own way: there the type alone must agree."""
    kc, vc = outcome(compiled_call)
    kp, vp = outcome(plain_call)
    if kc != kp:
        raise SystemExit("%s: compiled %s %r, plain %s %r" % (what, kc, vc, kp, vp))
    if kc == "value":
        if vc != vp:
            raise SystemExit("%s: compiled %r != plain %r" % (what, vc, vp))
        return {"value": vc}
    if type(vc) is not type(vp) or (same_message and str(vc) != str(vp)):
        raise SystemExit("%s: compiled %r != plain %r" % (what, vc, vp))
    return {"error": "%s: %s" % (type(vc).__name__, vc),
            "compiled_entry": list(last_entry(vc)), "plain_entry": list(last_entry(vp))}


# --------------------------------------------------------------------------
# commands


def cmd_timing(settings):
    import numpy as np
    import standins
    compiled = __import__(COMPILED)
    plain = __import__(PLAIN)
    target = settings["target"]
    rounds = settings["rounds"]
    cases = {}
    checks = {}

    def bench(name, c_run, p_run):
        loops = calibrate(p_run, target)
        variants = [("compiled", c_run), ("plain", p_run)]
        cases[name] = summarise(interleaved(variants, loops, rounds), "plain", loops)

    # 1 glue, and 2 the error paths, on stand-ins
    saved = [standins.patch(compiled), standins.patch(plain)]
    checks["glue"] = compare(lambda: compiled.main(DEGREE, SMALL_X, SMALL_Y),
                             lambda: plain.main(DEGREE, SMALL_X, SMALL_Y), "glue")
    bench("glue", call_loop(compiled.main, DEGREE, SMALL_X, SMALL_Y),
          call_loop(plain.main, DEGREE, SMALL_X, SMALL_Y))
    checks["keywords"] = compare(lambda: compiled.main(degree=DEGREE, x=SMALL_X, y=SMALL_Y),
                                 lambda: plain.main(degree=DEGREE, x=SMALL_X, y=SMALL_Y),
                                 "keywords")
    bench("keywords", keyword_call_loop(compiled.main, DEGREE, SMALL_X, SMALL_Y),
          keyword_call_loop(plain.main, DEGREE, SMALL_X, SMALL_Y))
    checks["wrong_call"] = compare(lambda: compiled.main(DEGREE, SMALL_X),
                                   lambda: plain.main(DEGREE, SMALL_X), "wrong call",
                                   same_message=False)
    bench("wrong_call", wrong_call_loop(compiled.main, DEGREE, SMALL_X),
          wrong_call_loop(plain.main, DEGREE, SMALL_X))
    standins.patch(compiled, flat=True)
    standins.patch(plain, flat=True)
    checks["line24"] = compare(lambda: compiled.main(DEGREE, SMALL_X, SMALL_Y),
                               lambda: plain.main(DEGREE, SMALL_X, SMALL_Y), "line 24")
    bench("line24", failing_call_loop(compiled.main, DEGREE, SMALL_X, SMALL_Y),
          failing_call_loop(plain.main, DEGREE, SMALL_X, SMALL_Y))
    # the same on the second shape of stand-ins, instances with __slots__
    standins.patch(compiled, shape="slots")
    standins.patch(plain, shape="slots")
    checks["glue_slots"] = compare(lambda: compiled.main(DEGREE, SMALL_X, SMALL_Y),
                                   lambda: plain.main(DEGREE, SMALL_X, SMALL_Y), "glue, slots")
    bench("glue_slots", call_loop(compiled.main, DEGREE, SMALL_X, SMALL_Y),
          call_loop(plain.main, DEGREE, SMALL_X, SMALL_Y))
    standins.patch(compiled, flat=True, shape="slots")
    standins.patch(plain, flat=True, shape="slots")
    checks["line24_slots"] = compare(lambda: compiled.main(DEGREE, SMALL_X, SMALL_Y),
                                     lambda: plain.main(DEGREE, SMALL_X, SMALL_Y), "line 24, slots")
    bench("line24_slots", failing_call_loop(compiled.main, DEGREE, SMALL_X, SMALL_Y),
          failing_call_loop(plain.main, DEGREE, SMALL_X, SMALL_Y))
    standins.restore(compiled, saved[0])
    standins.restore(plain, saved[1])

    # 3 end to end, with numpy.polyfit beside
    for n in settings["sizes"]:
        x, y = samples(np, n)
        xf, yf = x[:, 0].copy(), y[:, 0].copy()
        name = "e2e_%d" % n
        checks[name] = compare(lambda: compiled.main(DEGREE, x, y),
                               lambda: plain.main(DEGREE, x, y), name)
        p_run = call_loop(plain.main, DEGREE, x, y)
        c_run = call_loop(compiled.main, DEGREE, x, y)

        def polyfit_run(loops, polyfit=np.polyfit, xf=xf, yf=yf):
            it = range(loops)
            t0 = perf_counter()
            for _ in it:
                polyfit(xf, yf, DEGREE)
            return perf_counter() - t0

        loops = calibrate(p_run, settings["e2e_target"])
        per_round = 3 * loops * (p_run(1) if loops == 1 else one_sample(p_run, loops) / loops)
        n_rounds = int(min(settings["e2e_rounds"],
                           max(settings["e2e_min_rounds"], settings["e2e_budget"] / per_round)))
        times = interleaved([("compiled", c_run), ("plain", p_run), ("polyfit", polyfit_run)],
                            loops, n_rounds)
        cases[name] = summarise(times, "plain", loops)
        del x, y, xf, yf
        gc.collect()
    emit({"python": "%d.%d.%d" % sys.version_info[:3], "cases": cases, "checks": checks})


def samples(np, n):
    """n samples of 0.5 - 2 v + 3 v^2 with a little noise, one column each."""
    rng = np.random.RandomState(12345)
    x = rng.uniform(-2.0, 2.0, size=(n, 1))
    y = 0.5 - 2.0 * x + 3.0 * x * x + rng.normal(0.0, 0.1, size=(n, 1))
    return x, y


def cmd_import(name):
    t0 = perf_counter()
    __import__(name)
    t1 = perf_counter()
    emit({"seconds": t1 - t0})


def cmd_memory(name, n):
    import resource
    import tracemalloc
    module = __import__(name)
    import numpy as np
    x, y = samples(np, n)
    # A small call first: what scikit-learn imports lazily on its first fit
    # is not part of the cost of one call.
    module.main(DEGREE, x[:10], y[:10])
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    module.main(DEGREE, x, y)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    gc.collect()
    tracemalloc.start()
    module.main(DEGREE, x, y)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    emit({"rss_kb": after - before, "traced_peak": peak})


def install_module_stand_ins():
    """Light modules in place of scikit-learn, NumPy and matplotlib: under
    callgrind both modules then import in seconds, and the loops measured
    call only the stand-ins anyway."""
    import types
    import standins
    for name in ("sklearn", "sklearn.linear_model", "sklearn.preprocessing", "numpy",
                 "matplotlib", "matplotlib.pyplot"):
        sys.modules[name] = types.ModuleType(name)
    sys.modules["sklearn.linear_model"].LinearRegression = standins.LinearRegression
    sys.modules["sklearn.preprocessing"].PolynomialFeatures = standins.PolynomialFeatures
    sys.modules["sklearn"].linear_model = sys.modules["sklearn.linear_model"]
    sys.modules["sklearn"].preprocessing = sys.modules["sklearn.preprocessing"]
    sys.modules["matplotlib"].pyplot = sys.modules["matplotlib.pyplot"]


def cmd_callgrind(loops):
    """Each phase runs between two calls of os.getppid, on which callgrind
    (--dump-before=os_getppid) dumps and zeroes its counters: dump k holds
    phase k.  Phases named "-" are set-up, not measured."""
    install_module_stand_ins()
    import standins
    compiled = __import__(COMPILED)
    plain = __import__(PLAIN)
    marker = os.getppid
    phases = []

    def phase(name, run):
        run(loops)
        marker()
        phases.append(name)

    cases = [
        ("glue", False, "kept", lambda f: call_loop(f, DEGREE, SMALL_X, SMALL_Y)),
        ("keywords", False, "kept", lambda f: keyword_call_loop(f, DEGREE, SMALL_X, SMALL_Y)),
        ("wrong_call", False, "kept", lambda f: wrong_call_loop(f, DEGREE, SMALL_X)),
        ("line24", True, "kept", lambda f: failing_call_loop(f, DEGREE, SMALL_X, SMALL_Y)),
        ("glue_slots", False, "slots", lambda f: call_loop(f, DEGREE, SMALL_X, SMALL_Y)),
        ("keywords_slots", False, "slots", lambda f: keyword_call_loop(f, DEGREE, SMALL_X, SMALL_Y)),
        ("line24_slots", True, "slots", lambda f: failing_call_loop(f, DEGREE, SMALL_X, SMALL_Y)),
    ]
    marker()
    phases.append("-")  # start-up and imports
    for case, flat, shape, make in cases:
        standins.patch(compiled, flat, shape)
        standins.patch(plain, flat, shape)
        c_run, p_run = make(compiled.main), make(plain.main)
        for _ in range(3):  # warm: specialised instructions, caches, free lists
            c_run(200)
            p_run(200)
        empty_loop(200)
        gc.collect()
        gc.disable()
        marker()
        phases.append("-")
        phase(case + "/compiled", c_run)
        phase(case + "/plain", p_run)
        phase(case + "/baseline", empty_loop)
        gc.enable()
    emit({"phases": phases, "loops": loops})


def main(argv):
    command = argv[0]
    if command == "timing":
        cmd_timing(json.loads(argv[1]))
    elif command == "import":
        cmd_import(argv[1])
    elif command == "memory":
        cmd_memory(argv[1], int(argv[2]))
    elif command == "callgrind":
        cmd_callgrind(int(argv[1]))
    else:
        raise SystemExit("unknown command %r" % command)


if __name__ == "__main__":
    main(sys.argv[1:])
