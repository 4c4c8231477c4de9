"""What the memory checkers run: every call path of main a few times, with
the stand-ins and with the real scikit-learn.  With --plain the same calls
go to the plain Python main (exec'd from the same source): the baseline of
what the interpreter and the libraries themselves report.

    python tools/reliability/workload.py [--plain] [--calls N]
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import _support_reliab as S  # noqa: E402


def main():
    calls = int(sys.argv[sys.argv.index("--calls") + 1]) if "--calls" in sys.argv else 5
    plain = "--plain" in sys.argv
    if plain:
        # The paths call S.Vemro.main and patch S.Vemro's globals.
        S.Vemro = type(sys)("Vemro_plain")
        exec(compile(S.VEMRO_SOURCE, "Vemro.py", "exec"), S.Vemro.__dict__)
    for path in S.PATHS:
        with path.arranged():
            if not plain:
                S.run_path(path, calls)  # checks every outcome
                continue
            for _ in range(calls):  # (the plain function differs on raising keys)
                try:
                    path.call()
                except Exception:  # noqa: B902
                    pass
    for _ in range(calls):
        S.Vemro.main(2, S.X, S.Y)
    print("workload done")


if __name__ == "__main__":
    main()
