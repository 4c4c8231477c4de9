"""The smoke check of an installed Vemro, run by tools/dist in the environment
it installed into:

    python smoke.py --wheel dist/vemro-....whl     # installed from this wheel
    python smoke.py --editable build/editable      # an editable install there
    python smoke.py --wheel ... --no-stub-check    # the same, without mypy

It checks that `import Vemro` loads the compiled library (from the wheel, or
from the editable build folder), not the Python source beside it; that main
gives the plain source's answer; that a failing call's traceback names the
source line as the plain function's does, also in the interpreter's own
report of an uncaught exception; and, for a wheel, that mypy finds the stub.
--no-stub-check leaves mypy out: tools/dist gives it for the wheels it
checks under emulation, whose stub is the same file as every other wheel's
and is checked with the x86-64 ones (mypy reads it the same on any machine,
and emulated it would take half a minute per wheel).
Any failure ends with a message and status 1.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import traceback
import zipfile

SAMPLES = [[0.0], [1.0], [2.0], [3.0]]
SQUARES = [[1.0], [2.0], [5.0], [10.0]]
# One column of y given flat: scikit-learn's coefficients are then flat too,
# and main's statement that takes their first row fails.
FLAT = [1.0, 2.0, 5.0, 10.0]

# A call that the stub's `degree: int` rejects: mypy must report it, which it
# can only do when it has found the stub.
TYPED_USE = 'import Vemro\nVemro.main("two", [[0.0]], [[1.0]])\n'
MYPY_CONFIG = "[mypy]\nfollow_imports = skip\n\n[mypy-Vemro]\nfollow_imports = normal\n"
MYPY_EXPECTED = 'Argument 1 to "main" has incompatible type "str"; expected "int"'


def fail(message):
    print("smoke: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def plain_source(folder):
    """The Python source installed beside the library, as a plain module."""
    path = os.path.join(folder, "Vemro.py")
    spec = importlib.util.spec_from_file_location("Vemro_plain", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def failure(function):
    try:
        function(1, SAMPLES, FLAT)
    except Exception as error:  # noqa: BLE001 - the type is compared below
        return type(error), traceback.extract_tb(error.__traceback__)[-1]
    fail("main(1, x, flat y) raised nothing")


def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--wheel")
    where.add_argument("--editable")
    parser.add_argument("--no-stub-check", action="store_true")
    args = parser.parse_args()

    import Vemro

    path = Vemro.__file__
    folder = os.path.dirname(path)
    check(path.endswith(".so"), "Vemro.__file__ is %s, not the compiled library" % path)
    check(type(Vemro.__loader__) is importlib.machinery.ExtensionFileLoader,
          "Vemro was loaded by %r" % (Vemro.__loader__,))
    check(Vemro.__spec__.origin == path, "__spec__.origin %s" % Vemro.__spec__.origin)
    if args.wheel:
        # The library that was imported is the one in the wheel.
        with zipfile.ZipFile(args.wheel) as archive:
            [name] = [n for n in archive.namelist() if n.startswith("Vemro.") and n.endswith(".so")]
            with open(path, "rb") as installed:
                check(archive.read(name) == installed.read(),
                      "%s differs from %s in %s" % (path, name, args.wheel))
    else:
        check(os.path.realpath(folder) == os.path.realpath(args.editable),
              "Vemro came from %s, not the editable build %s" % (folder, args.editable))

    plain = plain_source(folder)
    answer = Vemro.main(2, SAMPLES, SQUARES)
    check(answer == plain.main(2, SAMPLES, SQUARES),
          "main gave %s, the plain source %s" % (answer, plain.main(2, SAMPLES, SQUARES)))

    kind, entry = failure(Vemro.main)
    plain_kind, plain_entry = failure(plain.main)
    check(kind is plain_kind, "main raised %s, the plain source %s" % (kind, plain_kind))
    # The entries name the source installed beside the library by its path.
    source = os.path.join(folder, "Vemro.py")
    check((entry.filename, entry.lineno, entry.line) ==
          (source, plain_entry.lineno, plain_entry.line) and entry.line,
          "the failing entry is %s, the plain source's %s" % (entry, plain_entry))

    # The interpreter's own report of an uncaught exception.
    report = subprocess.run(
        [sys.executable, "-c", "import Vemro; Vemro.main(1, %r, %r)" % (SAMPLES, FLAT)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    lines = [line.strip() for line in report.stderr.splitlines()]
    head = 'File "%s", line %d, in Vemro.main' % (source, plain_entry.lineno)
    check(report.returncode == 1 and head in lines and
          lines[lines.index(head) + 1] == plain_entry.line,
          "the uncaught report lacks %r and its line:\n%s" % (head, report.stderr))

    if args.wheel and not args.no_stub_check:
        with tempfile.TemporaryDirectory() as scratch:
            use = os.path.join(scratch, "use.py")
            config = os.path.join(scratch, "mypy.ini")
            with open(use, "w") as handle:
                handle.write(TYPED_USE)
            with open(config, "w") as handle:
                handle.write(MYPY_CONFIG)
            typed = subprocess.run(
                [sys.executable, "-m", "mypy", "--config-file", config,
                 "--cache-dir", os.path.join(scratch, "cache"), use],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        errors = [line for line in typed.stdout.splitlines() if ": error:" in line]
        check(typed.returncode == 1 and len(errors) == 1 and MYPY_EXPECTED in errors[0],
              "mypy did not check the call against the stub:\n" + typed.stdout)
    print("smoke: ok (%s%s)" % (path, "; stub not checked" if args.no_stub_check else ""))


if __name__ == "__main__":
    main()
