#!/usr/bin/env python3
"""Benchmarks of the compiled Vemro.main against the same statements run by
the interpreter, on every supported CPython (python_versions.txt) with a
venv in .venvs/py3X (made by tools/test_matrix.py).  Those the file takes
from sid come from the root of tools/sid_root.sh, as in the test matrix:
their workers (and callgrind) run inside it.

For each interpreter, with tools/bench/worker.py running inside its venv:

1. glue: main on stand-in estimators (tools/bench/standins.py), real json,
   called by position and by keyword;
2. error paths: a wrong call (the binding TypeError) and a failure at
   line 24, each leaving its traceback entry;
3. end to end with scikit-learn at n = 10, 1e3, 1e5, 1e6, numpy.polyfit beside;
   (1-3 in one process, compiled and plain interleaved round by round)
4. import time of Vemro against the plain module tests/oracle.py,
   in fresh processes, interleaved, median of the pair ratios;
5. peak memory of one call at n = 1e6 (tracemalloc peak, and the growth of
   ru_maxrss), fresh processes;
6. instructions per call under valgrind --tool=callgrind for glue and the
   error paths, an empty loop subtracted.

Every figure is a ratio compiled / plain (below 1: the compiled module is
cheaper).  The results go to OUT/benchmarks.json (merged with the
interpreters not run this time), OUT/benchmarks.md and OUT/benchmarks.png.

Usage:
    python3 tools/bench                 # all interpreters, into docs/
    python3 tools/bench -p 3.11 -p 3.6  # just these (or -p 3.6,3.11)
    python3 tools/bench --quick         # short run, into build/bench/
    python3 tools/bench --no-build      # measure the module as installed
    python3 tools/bench --no-callgrind  # skip the instruction counts
    python3 tools/bench --report        # only remake md and png from json
    python3 tools/bench --public-only   # instruction counts of the public-only
                                        # build, kept beside the fast build's
    python3 tools/bench --counts-only   # only the instruction counts (6.)
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import interpreters  # noqa: E402  (interpreter discovery and venv layout)
sys.path.insert(0, str(ROOT / "tools" / "bench"))
import attribution  # noqa: E402  (where the compiled glue's instructions go)
sys.path.insert(0, str(ROOT))
import build_config  # noqa: E402  (the switch that keeps debug information)

WORKER = ROOT / "tools" / "bench" / "worker.py"
PLOT = ROOT / "tools" / "bench" / "plot.py"
SIZES = [10, 1000, 100000, 1000000]

FULL = {
    "timing": {"target": 0.02, "rounds": 31, "sizes": SIZES, "e2e_target": 0.05,
               "e2e_rounds": 21, "e2e_min_rounds": 7, "e2e_budget": 6.0},
    "import_pairs": 8,
    "memory_pairs": 3,
    "callgrind_loops": 2000,
}
QUICK = {
    "timing": {"target": 0.005, "rounds": 9, "sizes": SIZES, "e2e_target": 0.02,
               "e2e_rounds": 7, "e2e_min_rounds": 3, "e2e_budget": 1.5},
    "import_pairs": 4,
    "memory_pairs": 1,
    "callgrind_loops": 500,
}

# Timing targets: never slower than the interpreter on its own work, on
# every interpreter.
GLUE_TARGET = 1.0

# Case key, column title, target (ratio at most).
CASES = [
    ("glue", "glue", GLUE_TARGET),
    ("keywords", "by keyword", 1.0),
    ("wrong_call", "wrong call", 1.0),
    ("line24", "line 24 fails", 1.0),
    ("glue_slots", "glue, slots", GLUE_TARGET),
    ("line24_slots", "line 24, slots", 1.0),
    ("e2e_10", "n=10", 1.02),
    ("e2e_1000", "n=10^3", 1.02),
    ("e2e_100000", "n=10^5", 1.02),
    ("e2e_1000000", "n=10^6", 1.02),
    ("import", "import", 1.02),
    ("memory", "peak memory", 1.02),
]

# Instruction-count cases, each on both shapes of stand-ins
# (tools/bench/standins.py; the wrong call never reaches them), with their
# targets: the glue and the keyword call at most 0.95 of the interpreter's
# instructions up to 3.11 and 0.97 from 3.12, the wrong call 0.8, the
# failure at line 24 1.00.
CALLGRIND_CASES = [("glue", None), ("keywords", None), ("wrong_call", 0.8), ("line24", 1.0),
                   ("glue_slots", None), ("keywords_slots", None), ("line24_slots", 1.0)]


def instruction_target(key, tag):
    """The instruction target of case `key` on the interpreter `tag` (py3X)."""
    target = dict(CALLGRIND_CASES)[key]
    if target is not None:
        return target
    return 0.95 if int(tag[3:]) <= 11 else 0.97


def say(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def worker_env(extra=None):
    env = interpreters.child_env()
    env["MPLBACKEND"] = "Agg"
    # One thread in BLAS and OpenMP: on a shared machine a fit that fans
    # out over all cores measures the neighbours more than the fit.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = "1"
    if extra:
        env.update(extra)
    return env


# venv python -> the prefix that runs it where its interpreter lives (the
# sid root's `run` for the root's interpreters; nothing for pyenv's).
WRAPPERS = {}


def wrapper_of(python):
    return list(WRAPPERS.get(str(python), ()))


def run_worker(python, args, timeout=1800, env=None, prefix=()):
    cmd = wrapper_of(python) + list(prefix) + [str(python), str(WORKER)] + [str(a) for a in args]
    proc = subprocess.run(cmd, cwd=str(ROOT), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env or worker_env(), timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s\n%s" % (
            " ".join(cmd[-3:]), proc.returncode, proc.stdout[-2000:], proc.stderr[-4000:]))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def quartiles(values):
    s = sorted(values)

    def q(p):
        pos = p * (len(s) - 1)
        lo = int(pos)
        hi = min(lo + 1, len(s) - 1)
        return s[lo] + (s[hi] - s[lo]) * (pos - lo)
    return q(0.25), q(0.75)


# --------------------------------------------------------------------------
# measurements in fresh processes


def measure_import(python, pairs):
    for name in ("oracle", "Vemro"):  # warm: page cache, .pyc files, font cache
        run_worker(python, ["import", name])
    compiled, plain, ratios = [], [], []
    for i in range(pairs):
        order = ("Vemro", "oracle") if i % 2 == 0 else ("oracle", "Vemro")
        got = {}
        for name in order:
            got[name] = run_worker(python, ["import", name])["seconds"]
        compiled.append(got["Vemro"])
        plain.append(got["oracle"])
        ratios.append(got["Vemro"] / got["oracle"])
    q1, q3 = quartiles(ratios)
    return {"compiled_s": median(compiled), "plain_s": median(plain), "ratio": median(ratios),
            "ratio_q1": q1, "ratio_q3": q3, "rounds": pairs}


def measure_memory(python, pairs, n=1000000):
    traced, rss, got_all = [], [], []
    for i in range(pairs):
        order = ("Vemro", "oracle") if i % 2 == 0 else ("oracle", "Vemro")
        got = {}
        for name in order:
            got[name] = run_worker(python, ["memory", name, n])
        got_all.append(got)
        traced.append(got["Vemro"]["traced_peak"] / got["oracle"]["traced_peak"])
        rss.append(max(got["Vemro"]["rss_kb"], 1) / max(got["oracle"]["rss_kb"], 1))
    return {"ratio": median(traced), "rss_ratio": median(rss), "rounds": pairs,
            "compiled_traced_peak": median([g["Vemro"]["traced_peak"] for g in got_all]),
            "plain_traced_peak": median([g["oracle"]["traced_peak"] for g in got_all]),
            "compiled_rss_kb": median([g["Vemro"]["rss_kb"] for g in got_all]),
            "plain_rss_kb": median([g["oracle"]["rss_kb"] for g in got_all])}


def dump_totals(path):
    """Every event's total in a callgrind dump: {event: count}."""
    events = None
    with open(path) as handle:
        for line in handle:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:") or line.startswith("totals:"):
                return dict(zip(events, (int(v) for v in line.split()[1:])))
    raise RuntimeError("no totals in %s" % path)


def run_callgrind(python, out_dir, loops, marker, options=()):
    """The worker's callgrind phases under valgrind, each dump named after
    its phase in `out_dir`: {phase: {event: count}}."""
    if out_dir.exists():
        shutil.rmtree(str(out_dir))
    out_dir.mkdir(parents=True)
    prefix = ["valgrind", "--tool=callgrind", "--dump-before=" + marker] + list(options) + [
        "--callgrind-out-file=%s" % (out_dir / "cg.%p")]
    info = run_worker(python, ["callgrind", loops], prefix=prefix, timeout=3600,
                      env=worker_env({"PYTHONHASHSEED": "0"}))
    dumps = {}
    for path in glob.glob(str(out_dir / "cg.*.*")):
        dumps[int(path.rsplit(".", 1)[1])] = path
    totals = {}
    for index, phase in enumerate(info["phases"], start=1):
        if phase != "-":
            totals[phase] = dump_totals(dumps[index])
            os.rename(dumps[index], str(out_dir / ("%s.callgrind" % phase.replace("/", "-"))))
    for path in glob.glob(str(out_dir / "cg.*")):
        os.remove(path)
    return totals


# What callgrind's simulation of the caches and the branch predictor
# counts, per call: (key, its events summed).  Instruction counts leave out
# what the time pays for beyond them: code and data that miss the first-level
# caches, and branches mispredicted.
SIMULATED = [("I1 misses", ("I1mr",)), ("D1 misses", ("D1mr", "D1mw")),
             ("mispredicted branches", ("Bcm", "Bim"))]
SIMULATED_LOOPS = 500

# The end-to-end experiment of write_beyond_instructions, made by hand on
# 3.15 (it needs real scikit-learn under callgrind, minutes per size): the
# figures it found.
E2E_INSTRUCTIONS = "3.204 M against 3.205 M at n=10, 3.700 M against 3.699 M at n=10^3, 51.08 M on both sides at n=10^5"
E2E_FAULTS = "1923 on both sides at n=10^5"
E2E_TIMES = "0.994 to 1.014 at n=10 (five runs of 24 000 calls a side), 1.000 at n=10^3 and 1.003 at n=10^5"
# And the import's, made by hand on 3.14 (callgrind of one fresh process a
# side importing the module, scikit-learn and the rest with it).
IMPORT_INSTRUCTIONS = "4754.1 M against 4752.5 M instructions (1.0003)"


def measure_simulated(python, tag, out_root, marker):
    """The same phases under callgrind's cache and branch simulation (a
    shorter run of its own: the simulation makes it slower): per case,
    {"compiled": {key: per call}, "plain": {...}}, the empty loop subtracted."""
    totals = run_callgrind(python, out_root / (tag + "-simulated"), SIMULATED_LOOPS, marker,
                           ["--cache-sim=yes", "--branch-sim=yes"])
    result = {}
    for case, _ in CALLGRIND_CASES:
        base = totals[case + "/baseline"]
        result[case] = {side: {key: sum(totals[case + "/" + side][e] - base[e] for e in events)
                               / float(SIMULATED_LOOPS) for key, events in SIMULATED}
                        for side in ("compiled", "plain")}
    return result


def measure_callgrind(python, tag, loops, out_root, marker="os_getppid"):
    out_dir = out_root / tag
    totals = {phase: t["Ir"] for phase, t in run_callgrind(python, out_dir, loops, marker).items()}
    result = {}
    for case, _ in CALLGRIND_CASES:
        base = totals[case + "/baseline"]
        c = (totals[case + "/compiled"] - base) / float(loops)
        p = (totals[case + "/plain"] - base) / float(loops)
        result[case] = {"compiled_instr": c, "plain_instr": p, "ratio": c / p}
    split = attribution.parse(str(out_dir / "glue-compiled.callgrind"),
                              str(ROOT / "module" / "main.cpp"), loops)
    split["plain_entries"] = attribution.entry_cost(str(out_dir / "glue-plain.callgrind"), loops)
    result["glue"]["split"] = split
    if not tag.endswith("-public"):
        result["simulated"] = measure_simulated(python, tag, out_root, marker)
    return result


# --------------------------------------------------------------------------
# building


def build(interp, venv, tag, logs, public_only=False):
    log_path = logs / ("bench-%s-build.log" % tag)
    # With debug information: the attribution reads the module's costs by
    # source file and line.
    env = interpreters.child_env(venv)
    env[build_config.DEBUG_INFO_ENV] = "1"
    env[build_config.PUBLIC_ONLY_ENV] = "1" if public_only else "0"
    with open(str(log_path), "w") as log:
        status = subprocess.call(
            interp.command([str(interpreters.venv_python(venv)), "-m", "pip", "install",
                            "--no-build-isolation", "--no-deps", "--force-reinstall", "."]),
            cwd=str(ROOT), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=env)
    if status != 0:
        raise RuntimeError("building the module for %s failed; see %s" % (tag, log_path))


# --------------------------------------------------------------------------
# report


def verdict(ratio, target):
    return "%.3f %s" % (ratio, "✓" if ratio <= target else "✗")


def write_markdown(results, path, quick):
    every_tag = sorted(results, key=lambda t: int(t[3:]))
    # (An interpreter counted only in the public-only build has no row of its own.)
    tags = [t for t in every_tag if "cases" in results[t]]
    lines = []
    lines.append("# Benchmarks: compiled `Vemro.main` against the interpreter")
    lines.append("")
    lines.append("Made by `python3 tools/bench%s`; do not edit by hand. Every figure is a "
                 "ratio compiled / plain Python (the same statements run by the interpreter, "
                 "`tests/oracle.py`), the median over interleaved rounds: below 1 the "
                 "compiled module is cheaper. ✓ meets the target, ✗ misses it." %
                 (" --quick" if quick else ""))
    lines.append("")
    lines.append("## Time, import and memory")
    lines.append("")
    head = ["interpreter"] + [title for _, title, _ in CASES]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    lines.append("| target | " + " | ".join("≤ %.2f" % t for _, _, t in CASES) + " |")
    for tag in tags:
        r = results[tag]
        cells = [r["python"]]
        for key, _, target in CASES:
            case = r["cases"].get(key)
            cells.append(verdict(case["ratio"], target) if case else "–")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("## Instructions per call (callgrind)")
    lines.append("")
    lines.append("Targets: glue and keywords ≤ 0.95 on 3.6–3.11 and ≤ 0.97 on 3.12–3.15, wrong "
                 "call ≤ 0.80, line 24 fails ≤ 1.00, on both shapes of stand-ins (*slots*: "
                 "instances with `__slots__`, their attribute holders made afresh on every call).")
    lines.append("")
    lines.append("| interpreter | " + " | ".join(
        "%s compiled / plain | ratio" % k.replace("_", " ") for k, _ in CALLGRIND_CASES) + " |")
    lines.append("|---|" + "---|---|" * len(CALLGRIND_CASES))
    for tag in tags:
        cg = results[tag].get("callgrind")
        if not cg:
            continue
        cells = [results[tag]["python"]]
        for key, _ in CALLGRIND_CASES:
            c = cg.get(key)  # (figures of an older run may lack a case)
            if c is None:
                cells += ["–", "–"]
                continue
            cells.append("%d / %d" % (round(c["compiled_instr"]), round(c["plain_instr"])))
            cells.append(verdict(c["ratio"], instruction_target(key, tag)))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    write_public_only(results, every_tag, lines)
    write_attribution(results, tags, lines)
    write_beyond_instructions(results, tags, lines)
    lines.append("## Absolute figures (plain Python; shared machine, for scale only)")
    lines.append("")
    lines.append("| interpreter | glue µs | wrong call µs | line 24 µs | n=10 ms | n=10^6 ms | "
                 "polyfit / plain n=10 | n=10^3 | n=10^5 | n=10^6 | import s | "
                 "traced peak MB | rss growth ratio |")
    lines.append("|---|" + "---|" * 11)
    for tag in tags:
        c = results[tag]["cases"]

        def get(key, field, scale, fmt):
            v = c.get(key, {}).get(field)
            return fmt % (v * scale) if v is not None else "–"
        cells = [results[tag]["python"],
                 get("glue", "plain_s", 1e6, "%.2f"),
                 get("wrong_call", "plain_s", 1e6, "%.2f"),
                 get("line24", "plain_s", 1e6, "%.2f"),
                 get("e2e_10", "plain_s", 1e3, "%.3f"),
                 get("e2e_1000000", "plain_s", 1e3, "%.1f")]
        for n in SIZES:
            cells.append(get("e2e_%d" % n, "polyfit_ratio", 1, "%.2f"))
        cells.append(get("import", "plain_s", 1, "%.3f"))
        cells.append(get("memory", "plain_traced_peak", 1e-6, "%.1f"))
        cells.append(get("memory", "rss_ratio", 1, "%.3f"))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Spread (first and third quartile of the per-round ratios):")
    lines.append("")
    for tag in tags:
        c = results[tag]["cases"]
        parts = []
        for key, title, _ in CASES:
            if key in c and "ratio_q1" in c[key]:
                parts.append("%s %.3f–%.3f" % (title, c[key]["ratio_q1"], c[key]["ratio_q3"]))
        lines.append("- %s: %s" % (results[tag]["python"], "; ".join(parts)))
    lines.append("")
    when = sorted(set(results[t].get("date", "?") for t in tags))
    counted = sorted(set(results[t][key] for t in every_tag for key in ("callgrind_date",)
                         if key in results[t]) |
                     set(results[t]["public_only"]["date"] for t in every_tag if "public_only" in results[t]))
    lines.append("Measured %s%s. How the figures are made: `docs/benchmarks-method.md`." %
                 (", ".join(when), "; instructions counted again %s (`--counts-only`, "
                  "`--public-only`)" % ", ".join(counted) if counted else ""))
    lines.append("")
    path.write_text("\n".join(lines), encoding="utf-8")


STATEMENTS = list(range(17, 27))


def write_public_only(results, tags, lines):
    """The instruction ratios of the public-only build (VEMRO_PUBLIC_ONLY=1)
    beside the fast build's, where both were counted."""
    rows = [t for t in tags if results[t].get("public_only", {}).get("callgrind")]
    if not rows:
        return
    lines.append("## The public-only build (instructions per call)")
    lines.append("")
    lines.append("Built with `VEMRO_PUBLIC_ONLY=1` (`python3 tools/bench --public-only`), which reads "
                 "none of the interpreter's private layouts; each cell is the public-only ratio, "
                 "then the fast build's from the table above.")
    lines.append("")
    lines.append("| interpreter | " + " | ".join(
        "%s public-only / fast" % k.replace("_", " ") for k, _ in CALLGRIND_CASES) + " |")
    lines.append("|---|" + "---|" * len(CALLGRIND_CASES))
    for tag in rows:
        public = results[tag]["public_only"]["callgrind"]
        fast = results[tag].get("callgrind", {})
        cells = [results[tag]["python"]]
        for key, _ in CALLGRIND_CASES:
            p = public.get(key)
            f = fast.get(key)
            cells.append("%s / %s" % (verdict(p["ratio"], instruction_target(key, tag)) if p else "–",
                                      "%.3f" % f["ratio"] if f else "–"))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")


def write_attribution(results, tags, lines):
    """The split of the glue's instructions: what both sides pay alike (the
    callees' own work), the module's own, and the interpreter's own."""
    rows = [(t, results[t]["callgrind"]["glue"]) for t in tags
            if "entries" in results[t].get("callgrind", {}).get("glue", {}).get("split", {})]
    if not rows:
        return
    lines.append("## Where the glue's instructions go (callgrind, per call)")
    lines.append("")
    lines.append("*callees*: what the stand-ins and json.dumps do once they run, the same on both "
                 "sides: the inclusive cost of the calls that the module's call helpers make into "
                 "them, less *entries*. *entries*: entering and leaving a Python function's frame "
                 "(making and filling it, binding its arguments, clearing it: the interpreter's "
                 "functions for that, `ENTRY` in tools/bench/attribution.py), charged to the side "
                 "that runs them: the compiled side enters every Python callee from C through "
                 "them, the plain side runs most of its calls inside its own loop from 3.11 on. "
                 "*module's own* = instructions in the module's library; *C API* = compiled total "
                 "− callees − entries − module's own (lookups, stores, slicing, reference counts, "
                 "the call into main); *interpreter's own* = plain total − callees, its entries "
                 "included. Totals include the loop that calls main.")
    lines.append("")
    lines.append("| interpreter | compiled | plain | callees | entries compiled | entries plain | "
                 "module's own | C API | interpreter's own | own compiled / own plain | "
                 "module's own / interpreter's own | floor: callees / plain |")
    lines.append("|---|" + "---|" * 11)
    for tag, g in rows:
        sp = g["split"]
        plain_total = g["plain_instr"] + sp["total"] - g["compiled_instr"]
        callees = sp["callees"] - sp["entries"]
        interp_own = plain_total - callees
        ours = sp["total"] - callees
        capi = ours - sp["entries"] - sp["module_own"]
        lines.append("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %.3f | %.3f | %.3f |" % (
            results[tag]["python"], sp["total"], plain_total, callees, sp["entries"],
            sp["plain_entries"], sp["module_own"], capi, interp_own, ours / interp_own,
            sp["module_own"] / interp_own, callees / plain_total))
    lines.append("")
    lines.append("*floor*: the glue ratio that the compiled module would reach if everything "
                 "but the callees cost nothing: json.dumps alone (line 26) is most of their cost. "
                 "*own compiled / own plain* compares like with like: above 1, the compiled side "
                 "spends more than the interpreter on the same statements around the same callees.")
    lines.append("")
    lines.append("What the glue target leaves for everything but the callees (*room* = target × "
                 "plain − callees, per call of main without the loop around it), against what no "
                 "compiled body can avoid through the C API: entering the Python callees from C "
                 "(*entries* above), the list slices of line 24, the item stores of lines 24 and "
                 "25 and the freeing of the objects the body made (the features, the model, the "
                 "table), which both sides do through the same C functions. What is left must "
                 "pay for the call into main, its binding, four global reads, six attribute reads "
                 "and eight calls, two of them class calls whose machinery (the call slot of "
                 "`type`, the init slot, the keyword dictionary) is not the callees' cost: the "
                 "module makes those instances itself, as the interpreter's "
                 "`CALL_ALLOC_AND_ENTER_INIT` does, and only their `__init__` counts as a callee. "
                 "The last column compares it with what the interpreter spends "
                 "on that same rest (its own cost less the shared work and its own entries). "
                 "Where it is negative or a small fraction, the target cannot be met through the "
                 "C API.")
    lines.append("")
    lines.append("| interpreter | glue target | room at the target | entries | slicing, stores, "
                 "frees | room left for the rest | interpreter's own for the rest | room left / "
                 "interpreter's rest |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for tag, g in rows:
        sp = g["split"]
        # Per call of main, without the loop that calls it (as the ratio).
        callees = sp["callees"] - sp["entries"]
        target = instruction_target("glue", tag)
        room = target * g["plain_instr"] - callees
        left = room - sp["entries"] - sp["statement_work"]
        rest = g["plain_instr"] - callees - sp["statement_work"] - sp["plain_entries"]
        lines.append("| %s | %.2f | %d | %d | %d | %d | %d | %.2f |" % (
            results[tag]["python"], target, room, sp["entries"], sp["statement_work"], left,
            rest, left / rest))
    lines.append("")
    lines.append("Per statement of the compiled body (instructions on its lines of main.cpp, "
                 "with everything they call; in brackets the part spent in calling the callee, "
                 "callee included). The code that the runtime's headers place inline in the body "
                 "(the read sites' hit paths and the method calls of lines 19, 21, 24 and 25) "
                 "carries no statement in callgrind's records: it is the last column, for all "
                 "statements together. The interpreter runs every statement inside one C "
                 "function, its evaluation loop, so callgrind cannot split the plain side by "
                 "statement.")
    lines.append("")
    lines.append("| interpreter | " + " | ".join("line %d" % n for n in STATEMENTS) +
                 " | inline helpers |")
    lines.append("|---|" + "---|" * (len(STATEMENTS) + 1))
    for tag, g in rows:
        st = g["split"]["statements"]
        cells = []
        for n in STATEMENTS + [attribution.INLINED]:
            e = st.get(str(n))
            cells.append("%d (%d)" % (e["instr"], e["calls"]) if e else "–")
        lines.append("| %s | %s |" % (results[tag]["python"], " | ".join(cells)))
    lines.append("")


def write_beyond_instructions(results, tags, lines):
    """What the time pays beyond the instructions, from callgrind's cache and
    branch simulation, beside the timing misses whose instruction counts
    meet their targets; and what stands behind the end-to-end figures."""
    rows = [t for t in tags if results[t].get("callgrind", {}).get("simulated")]
    if not rows:
        return
    shown = [("glue", "glue"), ("line24", "line 24 fails")]
    lines.append("## Beyond the instructions: caches and branches (callgrind's simulation, per call)")
    lines.append("")
    lines.append("The time of a loop pays for more than its instructions: code and data that miss "
                 "the first-level caches, and branches the processor mispredicts. The same loops "
                 "as above (%d calls each, the empty loop subtracted) under callgrind's simulation "
                 "of both (`--cache-sim=yes --branch-sim=yes`); each cell compiled / plain, and "
                 "beside it the time ratio against the instruction ratio of the same case."
                 % SIMULATED_LOOPS)
    lines.append("")
    head = ["interpreter"]
    for _, title in shown:
        head += ["%s: %s" % (title, key) for key, _ in SIMULATED] + ["%s: time / instructions" % title]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    for tag in rows:
        r = results[tag]
        sim = r["callgrind"]["simulated"]
        cells = [r["python"]]
        for key, _ in shown:
            for event, _ in SIMULATED:
                cells.append("%.0f / %.0f" % (sim[key]["compiled"][event], sim[key]["plain"][event]))
            timed = r.get("cases", {}).get(key)
            counted = r["callgrind"].get(key)
            cells.append("%.3f / %.3f" % (timed["ratio"], counted["ratio"]) if timed and counted else "–")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    # The timed cases that miss their time target while their instruction
    # counts meet theirs.
    missed = {"line": [], "glue": []}
    for tag in rows:
        r = results[tag]
        for key, title, target in CASES:
            timed, counted = r.get("cases", {}).get(key), r["callgrind"].get(key)
            sim = r["callgrind"]["simulated"].get(key)
            if not (timed and counted and sim) or timed["ratio"] <= target or \
                    counted["ratio"] > instruction_target(key, tag):
                continue
            missed["line" if key.startswith("line24") else "glue"].append(
                "%s %s: %.3f in time (rounds %.3f–%.3f), %.3f in instructions; I1 misses %.0f against "
                "%.0f, D1 misses %.0f against %.0f" % (
                    r["python"], title, timed["ratio"], timed.get("ratio_q1", timed["ratio"]),
                    timed.get("ratio_q3", timed["ratio"]), counted["ratio"], sim["compiled"]["I1 misses"],
                    sim["plain"]["I1 misses"], sim["compiled"]["D1 misses"], sim["plain"]["D1 misses"]))
    if missed["line"]:
        lines.append("Where the failing call of line 24 misses its time target with its instructions "
                     "below the interpreter's (" + "; ".join(missed["line"]) + "), the simulation "
                     "shows why: the compiled failing call runs fewer instructions over more code "
                     "and data. Its traceback entry is made through the one public way to make a "
                     "frame (`PyFrame_New`, from 3.11 with a function object made and freed for "
                     "it), code that the interpreter's own failing call never runs: the interpreter "
                     "adds its entry from the frame it already has, inside the loop whose code is "
                     "already in the cache. Leaving the entry out altogether, the bound of what the "
                     "module can change there (`docs/benchmarks-method.md`), is not a fix: the entry "
                     "is part of the interpreter's outcome.")
        lines.append("")
    if missed["glue"]:
        lines.append("Where a call that succeeds misses its time target with its instructions met ("
                     + "; ".join(missed["glue"]) + "), the simulation finds more first-level "
                     "misses on the compiled side, whose read sites, caches and call helpers lie "
                     "apart from the interpreter's own code and data.")
        lines.append("")
    lines.append("End to end (n = 10 … 10^6) scikit-learn is all of the time: the module's share of "
                 "a call is below 1 µs of at least 0.8 ms, so a ratio there says how the machine "
                 "moved between rounds. Tried on 3.15, 2027-01-02, to look for a cause of our own "
                 "behind the earlier figures of 1.08 at n=10^5 and 1.03 at n=10: the numeric work "
                 "is the same: real scikit-learn under callgrind (no stand-ins) counts, in "
                 "instructions per call compiled against plain, %s; the module hands scikit-learn "
                 "the caller's own arrays and the calls make the same minor page faults (%s), so it "
                 "adds no copy of its own; and pinned to two cores that nothing else used (`taskset -c 8,9`), "
                 "interleaved blocks of calls gave %s." % (E2E_INSTRUCTIONS, E2E_FAULTS, E2E_TIMES))
    over = ["%s %s %.3f (rounds %.3f–%.3f)" % (results[t]["python"], title, c["ratio"], c.get("ratio_q1", 0),
                                                c.get("ratio_q3", 0))
            for t in rows for key, title, target in CASES if key.startswith("e2e_")
            for c in [results[t].get("cases", {}).get(key)] if c and c["ratio"] > target]
    if over:
        lines.append("")
        lines.append("End-to-end figures of this run above their target: " + "; ".join(over) + ".")
    late = ["%s: %.3f, rounds %.3f–%.3f" % (results[t]["python"], c["ratio"], c.get("ratio_q1", 0),
                                            c.get("ratio_q3", 0))
            for t in rows for c in [results[t].get("cases", {}).get("import")] if c and c["ratio"] > 1.02]
    if late:
        lines.append("")
        lines.append("The import above its target (" + "; ".join(late) + ") does the same work on both "
                     "sides: importing the module in a fresh 3.14 process, scikit-learn and the rest "
                     "with it, counts " + IMPORT_INSTRUCTIONS + " under callgrind, compiled against "
                     "plain, on 2027-01-02.")
    lines.append("")


def make_plot(results, json_path, png_path, pythons):
    for python in pythons:
        cases = [(key, title, {tag: target for tag in results}) for key, title, target in CASES]
        status = subprocess.call(wrapper_of(python) + [str(python), str(PLOT), str(json_path), str(png_path),
                                                       json.dumps(cases)],
                                 cwd=str(ROOT), env=worker_env())
        if status == 0:
            return True
    return False


# --------------------------------------------------------------------------
# main


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-p", "--python", action="append", default=[], metavar="3.X",
                        help="only this minor version (repeat, or separate with commas)")
    parser.add_argument("--quick", action="store_true", help="few rounds (into build/bench/)")
    parser.add_argument("--out", help="folder for the results (default: docs/, "
                                      "with --quick build/bench/)")
    parser.add_argument("--no-build", action="store_true",
                        help="do not reinstall the module into the venvs first")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--public-only", action="store_true",
                        help="build the public-only module (VEMRO_PUBLIC_ONLY=1) and count its "
                             "instructions only; the figures go beside the fast build's")
    parser.add_argument("--counts-only", action="store_true",
                        help="count the instructions only (6.); the other figures stay as they were")
    parser.add_argument("--report", action="store_true",
                        help="only remake the table and plot from the json")
    parser.add_argument("--venv-dir", default=str(ROOT / ".venvs"))
    parser.add_argument("--pyenv-root", default=interpreters.default_pyenv_root())
    parser.add_argument("--sid-root", default=interpreters.default_sid_root(),
                        help="the sid root of tools/sid_root.sh, for its interpreters")
    args = parser.parse_args(argv)
    args.wanted = [interpreters.parse_minor(part) for item in args.python
                   for part in item.split(",") if part.strip()]
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    began = time.monotonic()
    settings = QUICK if args.quick else FULL
    out = Path(args.out) if args.out else ROOT / ("build/bench" if args.quick else "docs")
    out.mkdir(parents=True, exist_ok=True)
    json_path = out / "benchmarks.json"
    results = {}
    if json_path.exists():
        results = json.loads(json_path.read_text())

    os.environ["VEMRO_SID_ROOT"] = str(Path(args.sid_root).expanduser().resolve())
    found = interpreters.find_interpreters(args.pyenv_root)
    have = set(interp.version[:2] for interp in found)
    found += [i for i in interpreters.find_sid_interpreters(os.environ["VEMRO_SID_ROOT"])
              if i.version[:2] not in have]
    found.sort(key=lambda interp: interp.version)
    for interp in found:
        WRAPPERS[str(interpreters.venv_python(Path(args.venv_dir) / interp.minor_tag))] = interp.wrapper
    venvs = []
    for interp in found:
        if args.wanted and interp.version[:2] not in args.wanted:
            continue
        venv = Path(args.venv_dir) / interp.minor_tag
        # lexists: the python of a sid-root venv links to the root's /usr/bin.
        if not os.path.lexists(str(interpreters.venv_python(venv))):
            say("%s: no venv %s (run tools/test_matrix.py first); skipped" % (
                interp.version_text, venv))
            continue
        venvs.append((interp, venv))
    if not venvs and not args.report:
        say("no interpreter to measure")
        return 2

    if not args.report:
        logs = ROOT / "build" / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        if not args.no_build:
            # One after the other: pip builds in the shared build/ folder.
            say("building the module into %d venvs" % len(venvs))
            for interp, venv in venvs:
                build(interp, venv, interp.minor_tag, logs, args.public_only)
        host_valgrind = shutil.which("valgrind") is not None
        if not args.no_callgrind and not host_valgrind:
            say("valgrind not found: no instruction counts (but in the sid root)")
        for interp, venv in venvs:
            # The sid root has its own valgrind.
            callgrind = not args.no_callgrind and (host_valgrind or bool(interp.wrapper))
            tag = interp.minor_tag
            python = interpreters.venv_python(venv)
            t0 = time.monotonic()
            say("=== %s" % interp.version_text)
            if args.counts_only and not args.public_only and tag in results and callgrind:
                marker = "getppid" if interp.wrapper else "os_getppid"
                counts = measure_callgrind(python, tag, settings["callgrind_loops"],
                                           ROOT / "build" / "bench" / "callgrind", marker)
                results[tag]["callgrind"] = counts
                results[tag]["callgrind_date"] = time.strftime("%Y-%m-%d")
                say("  instructions " + ", ".join(
                    "%s %.3f" % (k, counts[k]["ratio"]) for k, _ in CALLGRIND_CASES if k in counts) +
                    " (%.0f s)" % (time.monotonic() - t0))
                json_path.write_text(json.dumps(results, indent=1, sort_keys=True) + "\n")
                continue
            if args.public_only:
                if not callgrind:
                    say("  no valgrind: nothing to count")
                    continue
                marker = "getppid" if interp.wrapper else "os_getppid"
                counts = measure_callgrind(python, tag + "-public", settings["callgrind_loops"],
                                           ROOT / "build" / "bench" / "callgrind", marker)
                entry = results.setdefault(tag, {"python": interp.version_text})
                entry["public_only"] = {"callgrind": counts, "quick": args.quick,
                                        "date": time.strftime("%Y-%m-%d")}
                say("  public-only instructions " + ", ".join(
                    "%s %.3f" % (k, counts[k]["ratio"]) for k, _ in CALLGRIND_CASES if k in counts) +
                    " (%.0f s)" % (time.monotonic() - t0))
                json_path.write_text(json.dumps(results, indent=1, sort_keys=True) + "\n")
                continue
            r = run_worker(python, ["timing", json.dumps(settings["timing"])])
            cases = r["cases"]
            say("  timing done (%.0f s)" % (time.monotonic() - t0))
            cases["import"] = measure_import(python, settings["import_pairs"])
            say("  import done (%.0f s)" % (time.monotonic() - t0))
            cases["memory"] = measure_memory(python, settings["memory_pairs"])
            say("  memory done (%.0f s)" % (time.monotonic() - t0))
            entry = {"python": r["python"], "cases": cases, "checks": r["checks"],
                     "quick": args.quick, "date": time.strftime("%Y-%m-%d")}
            if callgrind:
                # Debian's interpreters (the sid root's) are stripped of
                # their static functions, os_getppid among them; the libc
                # getppid that it calls, and nothing else does, marks the
                # same places.
                marker = "getppid" if interp.wrapper else "os_getppid"
                entry["callgrind"] = measure_callgrind(python, tag, settings["callgrind_loops"],
                                                       ROOT / "build" / "bench" / "callgrind", marker)
            elif tag in results and "callgrind" in results[tag]:
                entry["callgrind"] = results[tag]["callgrind"]
            results[tag] = entry
            summary = ", ".join("%s %.3f" % (k, cases[k]["ratio"]) for k, _, _ in CASES
                                if k in cases)
            if "callgrind" in entry:
                summary += "; instructions " + ", ".join(
                    "%s %.3f" % (k, entry["callgrind"][k]["ratio"]) for k, _ in CALLGRIND_CASES
                    if k in entry["callgrind"])
            say("  %s (%.0f s)" % (summary, time.monotonic() - t0))
            json_path.write_text(json.dumps(results, indent=1, sort_keys=True) + "\n")

    write_markdown(results, out / "benchmarks.md", args.quick)
    pythons = [interpreters.venv_python(v) for _, v in sorted(venvs, key=lambda p: p[0].version,
                                                               reverse=True)]
    if not pythons:
        pythons = [interpreters.venv_python(Path(args.venv_dir) / i.minor_tag)
                   for i in reversed(found)]
    if not make_plot(results, json_path, out / "benchmarks.png", pythons):
        say("could not draw the plot (matplotlib in none of the venvs?)")
    say("wrote %s, %s, %s (%.0f s)" % (interpreters.display_path(json_path),
                                       interpreters.display_path(out / "benchmarks.md"),
                                       interpreters.display_path(out / "benchmarks.png"),
                                       time.monotonic() - began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
