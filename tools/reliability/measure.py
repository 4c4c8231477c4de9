"""What the reliability stages measure in one interpreter, each printed as
one line of JSON (the last line of the output):

    python tools/reliability/measure.py growth      # blocks and references kept per path of main
    python tools/reliability/measure.py total-refs  # exact total-reference growth per path (debug build)
    python tools/reliability/measure.py hostile     # the hostile-input table, each case in a child
    python3 tools/reliability/measure.py nomemory [PYTHON]  # allocation failures in `import Vemro`

`python` is the interpreter measured (a venv's python, with the module
installed); `nomemory` runs in any Python 3 and sweeps PYTHON (default: the
one running it), which needs `_testcapi`.  The measurements themselves are
the tests' own (tests/_support_reliab.py, tests/test_stress_hostile.py,
tests/_support_nomemory.py): this file only runs them and prints figures.
The exit status of `nomemory` is 1 when a run broke a rule.
"""

import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))


def hostile():
    """Cases and children run, crashes, and the cases whose outcome was not
    the one expected."""
    import test_stress_hostile as H
    results = H.run_all()
    problems = {c[0]: H.check(results, c) for c in H.CASES}
    return {"python": sys.version.split()[0], "cases": len(H.CASES), "children": len(results),
            "crashes": sorted("%s (%s)" % key for key, r in results.items() if "crash" in r),
            "wrong": sorted(n for n, p in problems.items()
                            if p is not None and "crash" not in results[(n, "Vemro")]),
            "allocator": H._child_env()["PYTHONMALLOC"]}


def nomemory(python):
    import _support_nomemory as N
    records = N.run_ks(python, ["sweep", 0], timeout=4 * 3600)
    summary = N.summarise(records, python)
    return summary, summary["problems"] or summary["allocations"] is None


def main(argv):
    what = argv[0] if argv else ""
    broken = False
    if what == "growth":
        import _support_reliab as S
        figures = S.measure_all()
    elif what == "total-refs":
        import _support_reliab as S
        figures = S.measure_total_refs()
    elif what == "hostile":
        figures = hostile()
    elif what == "nomemory":
        figures, broken = nomemory(argv[1] if len(argv) > 1 else sys.executable)
    else:
        sys.exit(__doc__.strip())
    print(json.dumps(figures))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
