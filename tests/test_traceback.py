"""Traceback records: the entry a failing function of the module adds, the
setting "cline_in_traceback" that decides whether entries name failure sites
of the implementation, and the cache of the code objects behind entries.

Records go into a process-wide cache keyed by the site (function and line),
so a test that depends on what is cached runs in a fresh interpreter; the
others use source lines no other test uses.
"""

import itertools
import os
import sys

import pytest

from _support_foundation import (CHILD_PRELUDE, ENTRY_FILE, LINE, MAIN_DEF, MAIN_PARAMETERS, MAIN_SOURCE,
                                 MODULE_IMPLEMENTATION_FILE, PROBE_IMPLEMENTATION_FILE, ROOT_DIR, SOURCE,
                                 SUPPORT_MODULE, reported, run_child)
from _support_outcomes import entries

# Source lines of this process's records: far from any line of Vemro.py.
unused_lines = itertools.count(70001)


def record(probe, exc, name, line, impl_line=0, file="Vemro.py"):
    """The exception that raise_with_record raised for `exc`."""
    with pytest.raises(BaseException) as info:
        probe.raise_with_record(exc, name, line, impl_line, file)
    return info.value


@pytest.fixture
def setting(probe):
    """Sets "cline_in_traceback" on the support module for one test and
    puts back what was there before."""
    support = sys.modules[SUPPORT_MODULE]
    missing = object()
    saved = support.__dict__.get("cline_in_traceback", missing)

    def set_to(value):
        support.cline_in_traceback = value

    yield set_to
    if saved is missing:
        support.__dict__.pop("cline_in_traceback", None)
    else:
        support.cline_in_traceback = saved


# --- The entry -------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["init Vemro", "Vemro.main", "名前 ünïcode"])
def test_record_adds_one_entry_and_keeps_the_exception(probe, name):
    line = next(unused_lines)
    exc = ValueError("the pending one")
    raised = record(probe, exc, name, line)
    # The exception being reported is the one that was pending, unchanged;
    # nothing the record did shows up in its chain.
    assert raised is exc and raised.args == ("the pending one",)
    assert raised.__context__ is None and raised.__cause__ is None
    [outer, entry] = entries(raised, frames=True)
    assert outer[0] == __file__
    assert entry[:3] == ("Vemro.py", line, name)
    assert entry[3].f_lineno == line


def test_record_of_an_exception_class(probe):
    raised = record(probe, KeyError, "Vemro.main", next(unused_lines))
    assert type(raised) is KeyError and raised.args == ()
    assert entries(raised)[-1][2] == "Vemro.main"


def test_record_names_the_file_of_the_location(probe):
    line = next(unused_lines)
    raised = record(probe, ValueError(), "Vemro.main", line, 0, file="elsewhere.py")
    assert entries(raised)[-1][:3] == ("elsewhere.py", line, "Vemro.main")


def test_records_of_nested_functions_print_outermost_first(probe):
    # An exception leaving main and then the initialisation that called it
    # gets main's entry first and the outer one in front of it, as the
    # interpreter builds the traceback of nested frames.
    inner_line, outer_line = next(unused_lines), next(unused_lines)
    exc = RuntimeError("nested")
    record(probe, exc, "Vemro.main", inner_line)
    raised = record(probe, exc, "init Vemro", outer_line)
    ours = [e[:3] for e in entries(raised) if e[0] == "Vemro.py"]
    assert ours == [("Vemro.py", outer_line, "init Vemro"), ("Vemro.py", inner_line, "Vemro.main")]


def test_records_of_one_site_share_one_code_object_and_sites_never_collide(probe):
    # Hidden implementation lines make the function and its source line the
    # key: a second record of the same site reuses the first one's code
    # object; another function on the same line (the module body and main
    # both record line 9) gets its own, with its own name and file.
    line = next(unused_lines)
    count = probe.cache_state()["count"]
    first = entries(record(probe, ValueError(), "Vemro.main", line), frames=True)[-1]
    again = entries(record(probe, ValueError(), "Vemro.main", line), frames=True)[-1]
    other = entries(record(probe, ValueError(), "init Vemro", line), frames=True)[-1]
    elsewhere = entries(record(probe, ValueError(), "Vemro.main", line, 0, "elsewhere.py"),
                        frames=True)[-1]
    assert again[3].f_code is first[3].f_code is probe.cache_find(probe.cache_key("Vemro.main", line))
    assert other[3].f_code is probe.cache_find(probe.cache_key("init Vemro", line))
    assert [e[:3] for e in (first, other, elsewhere)] == [
        ("Vemro.py", line, "Vemro.main"), ("Vemro.py", line, "init Vemro"),
        ("elsewhere.py", line, "Vemro.main")]
    assert len({id(e[3].f_code) for e in (first, other, elsewhere)}) == 3
    assert probe.cache_state()["count"] == count + 3


def test_entry_frame_shows_the_locals_it_was_given(probe):
    # Unbound values are left out; the same site recorded without locals
    # shows none, and with them again shows them again.
    line = next(unused_lines)
    names, first, third = ("first", "second", "third"), object(), [3]

    def shown(values=None):
        extra = () if values is None else ("Vemro.py", names, values)
        with pytest.raises(ValueError) as info:
            probe.raise_with_record(ValueError(), "Vemro.main", line, 0, *extra)
        frame = entries(info.value, frames=True)[-1][3]
        return list(frame.f_locals.items()), frame.f_globals is vars(probe)

    with_locals = ([("first", first), ("third", third)], True)
    if sys.version_info < (3, 7):  # 3.6 lists a frame's locals last first
        with_locals = (with_locals[0][::-1], True)
    assert shown([first, None, third]) == with_locals
    assert shown() == ([], True)
    assert shown([first, None, third]) == with_locals
    assert shown([None, None, None]) == ([], True)


def test_source_line_zero_is_never_cached(probe):
    count = probe.cache_state()["count"]
    first = entries(record(probe, ValueError(), "Vemro.main", 0), frames=True)[-1]
    second = entries(record(probe, ValueError(), "Vemro.main", 0), frames=True)[-1]
    assert first[3].f_code is not second[3].f_code
    assert first[3].f_code.co_firstlineno == 0
    assert probe.cache_find(0) is None
    assert probe.cache_state()["count"] == count


# --- Rendering ------------------------------------------------------------------------------

RENDER_CHILD = """
import inspect, io, linecache, os
import _vemro_probe as probe
if len(sys.argv) > 1:
    # The source Vemro.py, read into the line cache.  (Left to itself, the
    # traceback module asks the loader named by the entry's globals, an
    # extension module's, for the source, gets none, and shows no line.)
    sys.path.insert(0, sys.argv[1])
    linecache.getline("Vemro.py", 1)
else:
    # No source anywhere: not the one installed beside Vemro either, which
    # the interpreter's own report would find on the path.
    sys.path[:] = [p for p in sys.path if not os.path.exists(os.path.join(p or ".", "Vemro.py"))]
LINE = int(os.environ["VEMRO_TEST_LINE"])
try:
    probe.raise_with_record(ValueError("rendered"), "Vemro.main", LINE)
except ValueError as caught:
    exc = caught
rendered = {
    "format_exception": "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)),
    "format_tb": "".join(traceback.format_tb(exc.__traceback__)),
    "exception_format": "".join(traceback.TracebackException.from_exception(exc).format()),
}
out = io.StringIO()
traceback.print_exception(type(exc), exc, exc.__traceback__, file=out)
rendered["print_exception"] = out.getvalue()
summary = traceback.extract_tb(exc.__traceback__)[-1]
inner = inspect.getinnerframes(exc.__traceback__)[-1]
rendered["summary"] = [summary.filename, summary.lineno, summary.name, summary.line]
rendered["inspect"] = [inner.filename, inner.lineno, inner.function]
report(rendered)
# Last the interpreter's own report of an uncaught exception.
probe.raise_with_record(ValueError("uncaught"), "Vemro.main", LINE)
"""


@pytest.mark.parametrize("with_source", [True, False], ids=["source", "no-source"])
def test_traceback_module_renders_the_entries(python, tmp_path, with_source):
    line = LINE.RESULT_COEF
    text = SOURCE.splitlines()[line - 1].strip()
    args = []
    if with_source:
        (tmp_path / "Vemro.py").write_text(SOURCE, encoding="utf-8")
        args = [str(tmp_path)]
    env = {"VEMRO_TEST_LINE": str(line)}
    uncaught = python(CHILD_PRELUDE + RENDER_CHILD, *args, env=env, check=False)
    found = reported(uncaught)
    head = '  File "Vemro.py", line %d, in Vemro.main\n' % line
    for way in ("format_exception", "format_tb", "exception_format", "print_exception"):
        shown = found[way]
        assert head in shown, way
        after = shown.split(head, 1)[1]
        if with_source:
            assert after.startswith("    " + text + "\n"), way
        else:
            assert not after.startswith("    "), way
    assert found["summary"] == ["Vemro.py", line, "Vemro.main", text if with_source else ""]
    assert found["inspect"] == ["Vemro.py", line, "Vemro.main"]
    assert uncaught.returncode == 1
    assert head in uncaught.stderr and uncaught.stderr.endswith("ValueError: uncaught\n")
    assert (text in uncaught.stderr) == with_source


def _installed_by_setup():
    import importlib.util
    folder = os.path.dirname(importlib.util.find_spec("Vemro").origin)
    return os.path.basename(folder) in ("site-packages", "dist-packages")


# setup.py installs the source beside the module; a module compiled into a
# folder by other means (the sanitizer and debug-interpreter builds) has none.
needs_installed_source = pytest.mark.skipif(
    not _installed_by_setup(), reason="the module was not installed by setup.py")

# The module's own entries, rendered with the source installed beside it.
SOURCE_LINE_CHILD = """
import collections, linecache
blocked = sys.argv[1] == "init"
for name in ("sklearn.linear_model", "sklearn.preprocessing", "numpy", "matplotlib.pyplot"):
    stand_in(name, LinearRegression=1, PolynomialFeatures=2)
if blocked:
    sys.modules["sklearn.linear_model"] = None
def boom(*args, **kwargs):
    raise ValueError("boom")
def shown(call):
    try:
        call()
    except Exception as exc:
        return [[f.lineno, f.name, f.line] for f in traceback.extract_tb(exc.__traceback__)
                if f.filename == sys.argv[2]]
if blocked:
    report({"init": shown(lambda: __import__("Vemro"))})
    import Vemro
import Vemro
found = {"wrong call": shown(lambda: Vemro.main(1))}
for name in ("defaultdict", "PolynomialFeatures"):
    setattr(Vemro, name, boom)
    found[name] = shown(lambda: Vemro.main(1, 2, 3))
    setattr(Vemro, name, collections.defaultdict)
# The file is read again after the line cache is emptied.
linecache.clearcache()
found["wrong call, cache cleared"] = shown(lambda: Vemro.main(1))
report(found)
Vemro.main(1)
"""


@needs_installed_source
@pytest.mark.parametrize("failing", ["main", "init"])
def test_entries_show_the_line_of_the_installed_source(python, failing):
    # The entries name the Vemro.py installed beside the module: the
    # traceback module and the interpreter's report of an uncaught exception
    # both read it (the line cache again after it was emptied), and each
    # entry shows the statement of its line.
    proc = python(CHILD_PRELUDE + SOURCE_LINE_CHILD, failing, ENTRY_FILE, check=False)
    found = reported(proc)
    lines = SOURCE.splitlines()
    shown = lambda line, name: [[line, name, lines[line - 1].strip()]]  # noqa: E731
    expected = {
        "main": {"wrong call": shown(LINE.MAIN, "Vemro.main"),
                 "defaultdict": shown(LINE.RESULT, "Vemro.main"),
                 "PolynomialFeatures": shown(LINE.POLY, "Vemro.main"),
                 "wrong call, cache cleared": shown(LINE.MAIN, "Vemro.main")},
        "init": {"init": shown(LINE.LINEAR_REGRESSION, "init Vemro")},
    }[failing]
    assert found == expected
    assert proc.returncode == 1
    uncaught = proc.stderr.splitlines()
    head = '  File "%s", line %d, in %s' % ((ENTRY_FILE,) + tuple(next(iter(expected.values()))[0][:2]))
    assert uncaught[uncaught.index(head) + 1].strip() == next(iter(expected.values()))[0][2]


@needs_installed_source
def test_installed_source_beside_the_compiled_module(python, tmp_path):
    # The source is installed beside the library, and the import system
    # takes the compiled module first on every interpreter: a folder with
    # both a copy of the library and a Vemro.py that must never run.
    import importlib.machinery
    import shutil
    import Vemro
    assert isinstance(Vemro.__spec__.loader, importlib.machinery.ExtensionFileLoader)
    beside = os.path.join(os.path.dirname(Vemro.__file__), "Vemro.py")
    with open(beside, encoding="utf-8") as installed:
        assert installed.read() == SOURCE
    shutil.copy(Vemro.__file__, str(tmp_path))
    (tmp_path / "Vemro.py").write_text("raise SystemExit('the source was imported')\n")
    found = run_child(python, """
        sys.path.insert(0, sys.argv[1])
        for name in ("sklearn.linear_model", "sklearn.preprocessing", "numpy", "matplotlib.pyplot"):
            stand_in(name, LinearRegression=1, PolynomialFeatures=2)
        import Vemro
        report([Vemro.__file__, type(Vemro.__loader__).__name__])
    """, str(tmp_path))
    assert found == [str(tmp_path / os.path.basename(Vemro.__file__)), "ExtensionFileLoader"]


# --- The setting "cline_in_traceback" -------------------------------------------------------


def test_missing_setting_is_created_false_by_the_first_record_that_reads_it(python):
    found = run_child(python, """
        import _vemro_probe as probe
        support = sys.modules[%r]
        state = {"at_start": hasattr(support, "cline_in_traceback")}
        exc = ValueError("pending")
        try:
            probe.raise_with_record(exc, "init Vemro", 17)      # no implementation line
        except ValueError:
            pass
        state["after_init_record"] = hasattr(support, "cline_in_traceback")
        try:
            probe.raise_with_record(exc, "Vemro.main", 18, 5)
        except ValueError as raised:
            state["same"] = raised is exc and raised.__context__ is None
            state["entry"] = entries(raised)[1]
            state["globals"] = raised.__traceback__.tb_next.tb_frame.f_globals is vars(probe)
        state["created"] = repr(support.__dict__.get("cline_in_traceback"))
        state["keys"] = probe.cache_state()["keys"] == sorted(
            [probe.cache_key("init Vemro", 17), probe.cache_key("Vemro.main", 18)])
        report(state)
    """ % SUPPORT_MODULE)
    assert found == {"at_start": False, "after_init_record": False, "same": True,
                     "entry": ["Vemro.py", 18, "Vemro.main"], "globals": True, "created": "False",
                     "keys": True}


def test_true_setting_names_each_failure_site(python):
    line = LINE.RESULT_COEF
    found = run_child(python, """
        import _vemro_probe as probe
        support = sys.modules[%r]
        LINE = %d
        def entry(name, impl_line, key):
            try:
                probe.raise_with_record(ValueError(), name, LINE, impl_line)
            except ValueError as raised:
                tb = raised.__traceback__.tb_next
                code = tb.tb_frame.f_code
                return [code.co_name, tb.tb_lineno, code.co_firstlineno,
                        code is probe.cache_find(probe.cache_key(name, key))]
        def keys():
            # the cached lines, by function, in the cache's order
            known = {probe.cache_key(name, key): [name, key]
                     for name in ("Vemro.main", "init Vemro")
                     for key in (-101, -102, -103, LINE)}
            return [known.get(key, key) for key in probe.cache_state()["keys"]]
        support.cline_in_traceback = True
        shown = [entry("Vemro.main", 101, -101), entry("Vemro.main", 102, -102),
                 entry("init Vemro", 0, LINE)]
        keys_shown = keys()
        support.cline_in_traceback = False
        hidden = entry("Vemro.main", 103, LINE)
        support.cline_in_traceback = True
        again = entry("Vemro.main", 101, -101)
        report({"shown": shown, "keys_shown": keys_shown, "hidden": hidden, "again": again,
                "keys": keys()})
    """ % (SUPPORT_MODULE, line))
    site = "Vemro.main (%s:%%d)" % PROBE_IMPLEMENTATION_FILE
    assert found["shown"] == [[site % 101, line, line, True], [site % 102, line, line, True],
                              ["init Vemro", line, line, True]]
    # main's sites come first (its function was recorded first), each in
    # line order.
    main, init = "Vemro.main", "init Vemro"
    assert found["keys_shown"] == [[main, -102], [main, -101], [init, line]]
    # Hidden again, the site falls back to its source line's code object,
    # main's own, not the one the module body made for the same line.
    assert found["hidden"] == [main, line, line, True]
    assert found["again"] == [site % 101, line, line, True]
    assert found["keys"] == [[main, -102], [main, -101], [main, line], [init, line]]


class TruthRaises:
    calls = 0

    def __bool__(self):
        TruthRaises.calls += 1
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("value, shows", [
    (True, True), (1, True), ("yes", True), ([0], True),
    (False, False), (0, False), ("", False), ([], False), (None, False),
])
def test_setting_is_read_by_its_truth(probe, setting, value, shows):
    setting(value)
    assert probe.show_impl_lines() is shows


def test_long_and_non_ascii_names_of_failure_sites_arrive_whole(probe, setting):
    # A site's name is the function name plus the implementation place; no
    # length or script may cut it.
    setting(True)
    for name in ("n" * 400, "名前 ünïcode " * 30):
        impl_line = next(unused_lines)
        raised = record(probe, ValueError(), name, next(unused_lines), impl_line)
        assert entries(raised)[-1][2] == "%s (%s:%d)" % (name, PROBE_IMPLEMENTATION_FILE, impl_line)


def test_setting_whose_truth_test_raises_hides_and_the_error_is_dropped(probe, setting):
    setting(TruthRaises())
    calls = TruthRaises.calls
    assert probe.show_impl_lines() is False
    assert TruthRaises.calls == calls + 1
    # With an exception being reported, the record keeps it unchanged and
    # nothing of the failed truth test is left behind.
    line = next(unused_lines)
    exc = LookupError("reported")
    raised = record(probe, exc, "Vemro.main", line, 7)
    assert raised is exc and raised.__context__ is None
    assert entries(raised)[-1][:3] == ("Vemro.py", line, "Vemro.main")
    assert TruthRaises.calls == calls + 2
    assert sys.exc_info() == (None, None, None)


def test_vemro_and_the_probe_share_the_setting(python):
    # main of Vemro itself, failing at x = poly.fit_transform(x) through a
    # stand-in: the entries are those the interpreter makes for the source's
    # main, under the qualified name; once the setting is true, the entry
    # names a failure site of that statement in the implementation.
    found = run_child(python, """
        for name in ("sklearn.linear_model", "sklearn.preprocessing", "numpy",
                     "matplotlib.pyplot"):
            stand_in(name, LinearRegression=1, PolynomialFeatures=2)
        import collections
        import Vemro
        class Rejecting:
            def __init__(self, degree):
                pass
            def fit_transform(self, x):
                raise ValueError("rejected")
        Vemro.PolynomialFeatures = Rejecting
        namespace = {"PolynomialFeatures": Rejecting, "defaultdict": collections.defaultdict}
        exec(compile(sys.argv[1], "Vemro.py", "exec"), namespace)
        def failure(main):
            try:
                main(2, [1.0], [1.0])
            except ValueError as exc:
                return [e for e in entries(exc)[1:]]
        support = sys.modules[%r]
        found = {"oracle": failure(namespace["main"]), "hidden": failure(Vemro.main),
                 "created": repr(support.__dict__.get("cline_in_traceback"))}
        support.cline_in_traceback = True
        found["shown"] = failure(Vemro.main)
        report(found)
    """ % SUPPORT_MODULE, MAIN_SOURCE)
    line = LINE.X
    oracle = [[f, n, "Vemro.main" if name == "main" else name] for f, n, name in found["oracle"]]
    assert oracle[0] == ["Vemro.py", line, "Vemro.main"]
    assert found["hidden"] == oracle
    assert found["created"] == "False"
    site = found["shown"][0][2]
    prefix = "Vemro.main (%s:" % MODULE_IMPLEMENTATION_FILE
    assert site.startswith(prefix) and site.endswith(")")
    impl_line = int(site[len(prefix):-1])
    with open(os.path.join(ROOT_DIR, MODULE_IMPLEMENTATION_FILE), encoding="utf-8") as f:
        assert "FAIL_AT(LINE_X)" in f.read().splitlines()[impl_line - 1]
    assert [e[:2] for e in found["shown"]] == [e[:2] for e in oracle]


# --- The code object cache ---------------------------------------------------------------------


def test_cache_search_and_insertion_keep_order(python):
    # Keys inserted in random order; after every insertion the cache is
    # checked against Python's bisection and a dictionary of what went in.
    found = run_child(python, """
        import bisect, random
        import _vemro_probe as probe
        start = [probe.cache_state(), probe.cache_position(5), probe.cache_find(5)]
        probe.cache_insert(0, compile("0", "zero", "eval"))
        start.append(probe.cache_state())
        # Small keys, and keys of sites of the functions with cache ids 1
        # to 3 (the id times 2**32, plus a line or a negated site).
        sites = [f * 2**32 + line for f in (1, 2, 3) for line in (-70000, -1, 1, 70000)]
        keys = random.Random(1013).sample([k for k in range(-300, 301) if k != 0] + sites, 200)
        codes, problems, capacities = {}, [], {}
        for n, key in enumerate(keys, 1):
            codes[key] = compile("0", "k%d" % key, "eval")
            probe.cache_insert(key, codes[key])
            state = probe.cache_state()
            ordered = sorted(codes)
            capacities[state["count"]] = state["capacity"]
            if state["keys"] != ordered or state["count"] != n:
                problems.append(["order", n, state])
            if n in (1, 2, 3, 63, 64, 65, 66, 127, 128, 129, 200) or n % 17 == 0:
                near = [key + d for key in sites for d in (-1, 0, 1)]
                for probe_key in list(range(-302, 303)) + near:
                    if probe.cache_position(probe_key) != bisect.bisect_left(ordered, probe_key):
                        problems.append(["position", n, probe_key])
                    if probe.cache_find(probe_key) is not codes.get(probe_key):
                        problems.append(["find", n, probe_key])
        report({"start": [repr(x) for x in start], "problems": problems[:10],
                "capacities": capacities})
    """)
    empty = repr({"keys": [], "count": 0, "capacity": 0})
    assert found["start"] == [empty, "None", "None", empty]
    assert found["problems"] == []
    # The array always holds its entries, grows in blocks rather than on
    # every insertion, and keeps no more room than a block beyond its need.
    capacities = {int(n): c for n, c in found["capacities"].items()}
    assert all(n <= c <= 2 * n + 64 for n, c in capacities.items()), capacities
    assert len(set(capacities.values())) <= 8, capacities


def test_cache_replaces_the_code_object_of_a_present_key(python):
    found = run_child(python, """
        import weakref
        import _vemro_probe as probe
        old, new = compile("0", "old", "eval"), compile("0", "new", "eval")
        probe.cache_insert(7, old)
        probe.cache_insert(-7, old)
        gone = weakref.ref(old)
        before = sys.getrefcount(new)
        probe.cache_insert(7, new)
        held = sys.getrefcount(new) - before
        del old
        report({"held": held, "old_alive": gone() is not None, "found_new": probe.cache_find(7) is new,
                "other_kept": probe.cache_find(-7) is gone(), "state": probe.cache_state()})
    """)
    # The old object is still held under -7; under 7 the cache now holds a
    # reference to the new one.
    state = found.pop("state")
    assert found == {"held": 1, "old_alive": True, "found_new": True, "other_kept": True}
    assert (state["keys"], state["count"]) == ([-7, 7], 2) and state["capacity"] >= 2


def test_records_fill_the_cache_past_its_first_block(python):
    # 70 source lines recorded once each, then each once more: one code
    # object per line, made on first use, named and numbered by it.
    found = run_child(python, """
        import _vemro_probe as probe
        problems = []
        for rounds in range(2):
            for line in range(1, 71):
                try:
                    probe.raise_with_record(ValueError(), "f%d" % line, line)
                except ValueError as exc:
                    code = exc.__traceback__.tb_next.tb_frame.f_code
                if (code is not probe.cache_find(probe.cache_key("f%d" % line, line))
                        or code.co_name != "f%d" % line
                        or code.co_firstlineno != line or code.co_filename != "Vemro.py"):
                    problems.append(line)
        state = probe.cache_state()
        state["keys"] = state["keys"] == [probe.cache_key("f%d" % line, line) for line in range(1, 71)]
        report({"problems": problems, "state": state})
    """)
    assert found["problems"] == []
    state = found["state"]
    assert (state["keys"], state["count"]) == (True, 70) and state["capacity"] >= 70


# --- What debuggers, shells and test runners show ----------------------------------------------
#
# main with a one-column y fails at LINE.RESULT_COEF (coef_ is then one-dimensional,
# so coef.tolist()[0] is a float).  Each tool is shown the entry of Vemro's
# main and of the oracle's, and must show the same, up to the file names
# of the two sources and the qualified name the entries carry.

FAILING_LINE = LINE.RESULT_COEF


def failing_entry(module):
    """The traceback entry of `module`'s main for the RESULT_COEF failure, from
    there on: (exception, entry)."""
    import numpy as np
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    with pytest.raises(TypeError) as info:
        module.main(2, x, x[:, 0] ** 2 + 1)
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_name not in ("main", "Vemro.main"):
        tb = tb.tb_next
    return info.value, tb


def both_entries():
    import Vemro
    import oracle
    return [failing_entry(module) for module in (Vemro, oracle)]


def normalised(text, entry):
    """`text` with the entry's file and function name, and addresses of
    objects, put the same for both sources."""
    import re
    code = entry.tb_frame.f_code
    text = text.replace(code.co_filename, "<source>").replace("Vemro.main", "main")
    return re.sub(r" at 0x[0-9a-f]+", " at <address>", text)


@needs_installed_source
def test_entry_code_describes_main_as_the_source_function_does():
    import inspect
    import linecache
    seen = []
    for exc, entry in both_entries():
        frame, code = entry.tb_frame, entry.tb_frame.f_code
        seen.append([code.co_argcount, code.co_kwonlyargcount, code.co_nlocals, code.co_varnames,
                     code.co_firstlineno, entry.tb_lineno, frame.f_lineno,
                     inspect.getargvalues(frame).args, sorted(frame.f_locals),
                     linecache.getline(code.co_filename, entry.tb_lineno),
                     inspect.getsource(frame), inspect.getframeinfo(frame).code_context])
    mine, reference = seen
    assert mine == reference
    assert mine[5] == FAILING_LINE and mine[4] == LINE.MAIN and mine[7] == list(MAIN_PARAMETERS)
    # The file is the source installed beside the module.
    import Vemro
    mine_file = both_entries()[0][1].tb_frame.f_code.co_filename
    assert os.path.isabs(mine_file)
    assert os.path.samefile(mine_file, os.path.join(os.path.dirname(Vemro.__file__), "Vemro.py"))


@needs_installed_source
def test_pdb_shows_the_arguments_and_the_failing_line():
    import io
    import pdb
    sessions = []
    for exc, entry in both_entries():
        out = io.StringIO()
        debugger = pdb.Pdb(stdin=io.StringIO("args\nll\np degree\nq\n"), stdout=out)
        debugger.use_rawinput = False
        debugger.reset()
        debugger.interaction(None, entry)
        sessions.append(normalised(out.getvalue(), entry))
    assert sessions[0] == sessions[1]
    location, arrow = sessions[0].splitlines()[:2]
    assert location == "> <source>(%d)main()" % FAILING_LINE
    assert arrow == "-> " + SOURCE.splitlines()[FAILING_LINE - 1].strip()
    assert "(Pdb) degree = 2\n" in sessions[0]


def _marshal_outcome(code):
    """What marshal makes of `code`, and what running its copy raises."""
    import marshal
    import types
    copy = marshal.loads(marshal.dumps(code))
    args = [1] * code.co_argcount
    try:
        types.FunctionType(copy, {"__builtins__": {}})(*args)
    except TypeError as exc:
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return [copy == code, str(exc), exc.__context__ is None or exc.__suppress_context__,
                tb.tb_lineno]
    return [copy == code, "ran"]


@pytest.mark.parametrize("which", ["main", "failing statement", "binding error"])
def test_code_objects_marshal_and_the_copy_still_refuses_to_run(which):
    import copy
    import dis
    import pickle
    import Vemro
    if which == "main":
        code, line = Vemro.main.__code__, LINE.MAIN
    elif which == "failing statement":
        code, line = failing_entry(Vemro)[1].tb_frame.f_code, FAILING_LINE
    else:
        with pytest.raises(TypeError) as info:
            Vemro.main(1)
        tb = info.value.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        code, line = tb.tb_frame.f_code, LINE.MAIN
    assert _marshal_outcome(code) == [True, CODE_NOT_RUNNABLE, True, line]
    assert {l for _, l in dis.findlinestarts(code) if l is not None} == {line}
    assert [i.opname for i in dis.get_instructions(code)][-1] == "RAISE_VARARGS"
    # Copying and pickling treat them as they treat any code object.
    plain = compile("def f(): pass", "f.py", "exec")
    for operation in (copy.copy, copy.deepcopy, pickle.dumps):
        outcomes = []
        for subject in (code, plain):
            try:
                outcomes.append("same" if operation(subject) is subject else "new")
            except Exception as exc:
                outcomes.append(type(exc).__name__)
        assert outcomes[0] == outcomes[1], operation


CODE_NOT_RUNNABLE = ("this code object describes compiled code and cannot be run; "
                     "call the function itself")


def _ipython_formatters():
    """IPython's verbose and context formatters, without colours."""
    from IPython.core import ultratb

    def make(cls, **options):
        try:
            return cls(theme_name="nocolor", **options)  # IPython 9
        except TypeError:
            return cls(color_scheme="NoColor", **options)

    return {"verbose": make(ultratb.VerboseTB), "context": make(ultratb.FormattedTB, mode="Context")}


def _ipython_major():
    import IPython
    return int(IPython.__version__.split(".")[0])


@needs_installed_source
@pytest.mark.xfail(condition=sys.version_info < (3, 8) and _installed_by_setup(), strict=True,
                   reason="IPython 7 names a frame after its globals' __file__, the library, "
                          "and shows no lines of a binary file")
def test_interactive_shell_renders_the_entry_as_the_source_function():
    shown = {}
    for name, formatter in _ipython_formatters().items():
        texts = []
        for exc, entry in both_entries():
            texts.append(normalised(formatter.text(type(exc), exc, entry), entry))
        assert texts[0] == texts[1], name
        shown[name] = texts[0]
    statement = SOURCE.splitlines()[FAILING_LINE - 1].strip()
    for name, text in shown.items():
        # The arrow at the failing statement, with the lines around it.
        [arrow] = [l for l in text.splitlines() if l.startswith("--->")]
        assert arrow.split(None, 2)[1:] == [str(FAILING_LINE), statement], name
        assert SOURCE.splitlines()[FAILING_LINE - 2].strip() in text, name
    # The arguments and the variables of the statement.
    assert "main(degree=2, x=" in shown["verbose"]
    assert "result = defaultdict(<class 'int'>, {})" in shown["verbose"]


PYTEST_FILE = """
import numpy as np
import oracle
import Vemro

X = np.array([[0.0], [1.0], [2.0], [3.0]])


def test_plain():
    oracle.main(2, X, X[:, 0] ** 2 + 1)


def test_module():
    Vemro.main(2, X, X[:, 0] ** 2 + 1)
"""


@needs_installed_source
def test_pytest_long_traceback_shows_main_from_its_definition(tmp_path):
    import re
    import subprocess
    (tmp_path / "test_failing.py").write_text(PYTEST_FILE)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--tb=long",
                           "test_failing.py"], cwd=str(tmp_path), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=300)
    sections = {}
    for name, body in re.findall(r"_{3,} (test_\w+) _{3,}\n(.*?)(?=\n_{3,} test_|\n={3,})",
                                 proc.stdout, re.S):
        main_part = body[body.index("    " + MAIN_DEF):]
        main_part = re.sub(r"\S*(oracle|Vemro)\.py:", "<source>:", main_part)
        # The interpreter's column markers (3.11 on) point into the plain
        # function's expression, which the entry does not locate.
        sections[name] = [l for l in main_part.splitlines() if l.strip(" ^~")]
    assert set(sections) == {"test_plain", "test_module"}, proc.stdout
    assert sections["test_module"] == sections["test_plain"]
    lines = sections["test_module"]
    assert lines[-3:] == [">       " + SOURCE.splitlines()[FAILING_LINE - 1].strip(),
                          "E       TypeError: 'float' object is not subscriptable",
                          "<source>:%d: TypeError" % FAILING_LINE]


def test_failing_frame_read_by_the_collector_while_its_entry_is_made(python):
    # A collection at every allocation, and a collector callback that reads
    # the locals of every entry frame it finds (which 3.11 and 3.12 read
    # from the record slots that the entry fills by hand): each sees a frame
    # either still empty or with all its locals, and the entry ends with
    # them all, under the debug allocator.
    found = run_child(python, """
        import gc
        for name in ("sklearn.linear_model", "sklearn.preprocessing", "numpy",
                     "matplotlib.pyplot"):
            stand_in(name, LinearRegression=1, PolynomialFeatures=2)
        import Vemro
        class Model:
            intercept_ = coef_ = None
            def fit(self, x, y):
                raise ValueError("fit failed")
        class Features:
            def __init__(self, degree):
                pass
            def fit_transform(self, x):
                return [x]
        Vemro.LinearRegression, Vemro.PolynomialFeatures = Model, Features
        seen = set()
        def look(phase, info):
            if phase != "start":
                return
            for obj in gc.get_objects():
                if type(obj).__name__ == "frame" and obj.f_code.co_name == "Vemro.main":
                    seen.add(tuple(sorted(obj.f_locals)))
        gc.callbacks.append(look)
        gc.set_threshold(1, 1, 1)
        try:
            for _ in range(3):
                try:
                    Vemro.main(2, [1.0], [2.0])
                except ValueError as exc:
                    tb = exc.__traceback__
        finally:
            gc.set_threshold(700, 10, 10)
            gc.callbacks.remove(look)
        while tb.tb_frame.f_code.co_name != "Vemro.main":
            tb = tb.tb_next
        report({"seen": sorted(seen), "last": sorted(tb.tb_frame.f_locals),
                "line": tb.tb_lineno})
    """, env={"PYTHONMALLOC": "debug"})
    bound = sorted(MAIN_PARAMETERS + ("result", "poly", "model"))
    assert found["last"] == bound and found["line"] == LINE.FIT
    assert set(map(tuple, found["seen"])) <= {(), tuple(bound)}
    assert tuple(bound) in set(map(tuple, found["seen"]))
