"""Shared pieces of the import, constant and traceback tests.

SOURCE is the Python source that Vemro is the compiled form of (the text of
tests/oracle.py): its traceback entries name "Vemro.py" and lines of it, so
the tests take expected line numbers from here (LINE, by the statement's
name) instead of repeating numbers, and compile it to compare Vemro with
what the interpreter makes of the same source.
"""

import importlib.util
import inspect
import json
import os
import textwrap
import types

import _support_outcomes

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

with open(os.path.join(ROOT_DIR, "tests", "oracle.py"), encoding="utf-8") as _source:
    SOURCE = _source.read()

SOURCE_LINES = SOURCE.splitlines()

# SOURCE with everything before the definition of main blanked out: main
# alone, on its own lines, to run without importing anything.
_DEF_LINE = [text.startswith("def main(") for text in SOURCE_LINES].index(True)
MAIN_SOURCE = "\n" * _DEF_LINE + "\n".join(SOURCE_LINES[_DEF_LINE:]) + "\n"


def _entry_file():
    import importlib.util
    spec = importlib.util.find_spec("Vemro")
    if spec is None or not spec.origin:
        return "Vemro.py"
    beside = os.path.join(os.path.dirname(spec.origin), "Vemro.py")
    return beside if os.path.isfile(beside) else "Vemro.py"


# The file that Vemro's traceback entries and main's code object name: the
# source installed beside the module, or the bare "Vemro.py" for a module
# that has none beside it.
ENTRY_FILE = _entry_file()


def _build_config():
    spec = importlib.util.spec_from_file_location("build_config", os.path.join(ROOT_DIR, "build_config.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


BUILD_CONFIG = _build_config()

# The line of each statement of SOURCE by its name, as the module's C++ side
# has it from the header made at build time: LINE_FIT there is LINE.FIT
# here (build_config.source_lines says how statements are named).
LINE = types.SimpleNamespace(**dict(BUILD_CONFIG.source_lines(SOURCE)))


def _plain_main():
    namespace = {}
    exec(compile(MAIN_SOURCE, "Vemro.py", "exec"), namespace)
    return namespace["main"]


# main's parameters, written once: the source's def as inspect reads it.
# PLAIN_MAIN is that def itself (run alone, it needs none of the imports).
PLAIN_MAIN = _plain_main()
MAIN_SIGNATURE = inspect.signature(PLAIN_MAIN)
MAIN_PARAMETERS = tuple(MAIN_SIGNATURE.parameters)
MAIN_DEF = "def main%s:" % MAIN_SIGNATURE


def plain_twin(name="twin"):
    """A plain function of main's parameters that returns the tuple of its
    arguments: what a plain def binds from a call, to compare with main."""
    namespace = {}
    exec("def %s%s:\n    return (%s)\n" % (name, MAIN_SIGNATURE, "".join(p + ", " for p in MAIN_PARAMETERS)),
         namespace)
    return namespace[name]


def count_error(given):
    """main's count error for `given` positional arguments."""
    return _support_outcomes.count_error_of(len(MAIN_PARAMETERS), given)


def line_of(statement):
    """The 1-based line of SOURCE that holds `statement` (exactly once)."""
    hits = [n for n, text in enumerate(SOURCE_LINES, 1) if text.strip() == statement]
    assert len(hits) == 1, (statement, hits)
    return hits[0]


# The support module that holds the traceback setting, and the module and
# attribute under which the function type is shared between modules of the
# runtime layer: fixed names of our runtime.
SUPPORT_MODULE = "_vemro_runtime"
SHARED_TYPE_MODULE = "_vemro_runtime_types_2"
SHARED_TYPE_NAME = "vemro_function"

# The implementation file that the probe names in entries showing failure
# sites, and the one Vemro itself names.
PROBE_IMPLEMENTATION_FILE = "tests/probe/probe.cpp"
MODULE_IMPLEMENTATION_FILE = "module/main.cpp"

# Code for a child interpreter: `stand_in(name, **attributes)` puts a plain
# module into sys.modules.  Stand-ins replace the heavy dependencies that a
# test does not look at, so that a fresh interpreter imports Vemro in a
# fraction of a second; `report(obj)` prints the child's findings as JSON.
# The helpers of tests/_support_outcomes.py (entries(exc) and the rest) come
# with it as their source, so that the child's path stays its own.
CHILD_PRELUDE = '''
import json, sys, traceback, types

def stand_in(name, **attributes):
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module
    return module

def report(obj):
    print("@@" + json.dumps(obj))
''' + inspect.getsource(_support_outcomes)


def run_child(python, code, *args, **kwargs):
    """Runs CHILD_PRELUDE + `code` in a fresh interpreter (`args` become its
    sys.argv[1:]); the object that the child passed to report()."""
    return reported(python(CHILD_PRELUDE + textwrap.dedent(code), *args, **kwargs))


def reported(proc):
    """The object that a child process passed to report()."""
    marked = [line for line in proc.stdout.splitlines() if line.startswith("@@")]
    assert len(marked) == 1, proc.stdout + proc.stderr
    return json.loads(marked[0][2:])
