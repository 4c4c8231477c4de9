"""The module's constants: the string table and how rows become objects,
the docstring of main, and the derived constants as Python sees them."""

import ast
import ctypes
import sys

import types

import pytest

import Vemro
from _support_foundation import ENTRY_FILE, LINE, MAIN_PARAMETERS, MAIN_SOURCE, SOURCE

SOURCE_TREE = ast.parse(SOURCE)
MAIN_NODE = next(node for node in SOURCE_TREE.body if isinstance(node, ast.FunctionDef))


def texts_of_the_source():
    """Every name and text that the statements of the source use: modules
    and what is imported from them, the names bound and read, attributes,
    keywords, parameters and string constants (not the docstring)."""
    found = set()
    docstring = MAIN_NODE.body[0].value
    for node in ast.walk(SOURCE_TREE):
        if isinstance(node, ast.ImportFrom):
            found.add(node.module)
            found.update(alias.asname or alias.name for alias in node.names)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                found.update((alias.name, alias.asname or alias.name))
        elif isinstance(node, ast.Name):
            found.add(node.id)
        elif isinstance(node, ast.Attribute):
            found.add(node.attr)
        elif isinstance(node, (ast.keyword, ast.arg)):
            found.add(node.arg)
        elif isinstance(node, ast.FunctionDef):
            found.add(node.name)
        elif isinstance(node, ast.expr) and node is not docstring:
            # ast.Str up to 3.7 (its text in .s); reading .s of later nodes is
            # deprecated.
            value = node.value if hasattr(node, "value") else getattr(node, "s", None)
            if isinstance(value, str):
                found.add(value)
    return found


# The texts of the module's string table: those of the source, but "int"
# (defaultdict(int) is given the built-in type itself, never looks the name
# up), and those the compiled module needs besides: its name and file name,
# the fromlist ["*"] that makes `import matplotlib.pyplot` return the
# submodule, the traceback
# setting and __test__.
TABLE_TEXTS = (texts_of_the_source() - {"int"}) | {
    "Vemro", "Vemro.py", "*", "cline_in_traceback", "__test__",
    # The names that the runtime's lookups ask globals and modules for.
    "__builtins__", "__getattr__", "__name__", "__spec__"}
# The one text that is not a name: the source file, not interned.
NOT_INTERNED = {"Vemro.py"}

# The docstring of main as the source spells it, indentation and all.
DOC = ast.get_docstring(MAIN_NODE, clean=False)


def fresh(text):
    """An equal str that is not the same object (nor interned)."""
    return "".join(list(text))


def is_interned(s):
    return sys.intern(fresh(s)) is s


def row(text, size=None, encoding=None, is_unicode=0, is_str=1, intern=0):
    """A table row for build_strings; `size` counts the NUL, as in C."""
    return (text, len(text) + 1 if size is None else size, encoding, is_unicode, is_str, intern)


# --- The module's table ---------------------------------------------------------------


def test_module_table_rows(probe):
    rows = probe.module_string_table()
    texts = [r[0].decode() for r in rows]
    assert sorted(texts) == sorted(TABLE_TEXTS)  # each once
    for text, size, encoding, is_unicode, is_str, intern in rows:
        assert size == len(text) + 1, text  # the NUL counted
        assert (encoding, is_unicode, is_str) == (None, 0, 1), text
        assert bool(intern) == (text.decode() not in NOT_INTERNED), text


def test_module_table_builds_its_texts(probe):
    rows = probe.module_string_table()
    made = probe.build_strings(rows)
    assert made == [r[0].decode() for r in rows]
    assert all(type(s) is str for s in made)
    assert [s for s in made if not is_interned(s)] == sorted(NOT_INTERNED)
    # "*" (size 2) is one character, "Vemro.py" (size 9) eight.
    assert "*" in made and "Vemro.py" in made


# --- Building rows ---------------------------------------------------------------------

BUILD_CASES = [
    # Both kind flags clear: bytes of size - 1 bytes, NULs included.
    (row(b"abc", is_str=0), b"abc"),
    (row(b"a\0b", is_str=0), b"a\0b"),
    (row(b"abcdef", size=3, is_str=0), b"ab"),
    # A str without interning: size - 1 bytes, as UTF-8 or in the encoding.
    (row(b"abcdef", size=4), "abc"),
    (row(b"\xe5\x9b\x9e\xe5\xbd\x92"), "回归"),
    (row(b"caf\xe9", encoding="latin-1"), "café"),
    (row(b"caf\xc3\xa9", encoding="utf-8"), "café"),
    (row(b"\xff\xfeh\x00i\x00", encoding="utf-16"), "hi"),
    # Either kind flag makes a str.
    (row(b"uni", is_unicode=1, is_str=0), "uni"),
    # Interned: the NUL-terminated text; the size plays no part.
    (row(b"vemro_interned_row", size=3, intern=1), "vemro_interned_row"),
    (row(b"cut\0here", intern=1), "cut"),
]


@pytest.mark.parametrize("table_row, expected", BUILD_CASES, ids=[repr(c[1]) for c in BUILD_CASES])
def test_build_row(probe, table_row, expected):
    [made] = probe.build_strings([table_row])
    assert type(made) is type(expected) and made == expected
    if isinstance(made, str):
        assert is_interned(made) == bool(table_row[5])


def test_interned_rows_give_the_interpreters_interned_object(probe):
    # The text becomes interned by the build itself: an equal string made
    # afterwards is interned to the very object the row made.
    text = "vemro_interned_%d" % id(probe)
    [made] = probe.build_strings([row(text.encode(), intern=1)])
    assert sys.intern(fresh(text)) is made
    [again] = probe.build_strings([row(text.encode(), intern=1)])
    assert again is made


def stored_hash(obj):
    """The hash that a str or bytes object keeps in itself (-1: none yet),
    read from the field after the object's size."""
    return ctypes.c_ssize_t.from_address(id(obj) + 3 * ctypes.sizeof(ctypes.c_ssize_t)).value


@pytest.fixture
def hash_field():
    # The field is where this reads it: a new object has none, hashing stores it.
    for new in ("".join(["vemro", "_control"]), b"".join([b"vemro", b"_control"])):
        before = stored_hash(new)
        value = hash(new)
        if before != -1 or stored_hash(new) != value:
            pytest.skip("the stored hash is not at the expected place")
    return stored_hash


def test_rows_are_hashed_when_built(probe, hash_field):
    # Hashing at build time leaves the hash in every object, so lookups
    # never compute one; a str that is not interned shows it best.
    rows = [row(b"vemro_plain_row"), row(b"bytes_row", is_str=0), row(b"vemro_interned", intern=1),
            row(b"caf\xe9", encoding="latin-1")]
    made = probe.build_strings(rows) + probe.build_strings(probe.module_string_table())
    stored = [hash_field(obj) for obj in made]
    assert stored == [hash(obj) for obj in made]
    assert -1 not in stored


def test_walk_stops_at_the_terminating_row(probe):
    # The row past the end would fail if it were read.
    made = probe.build_strings([row(b"first"), None, row(b"\xff")])
    assert made == ["first"]


@pytest.mark.parametrize("bad_row, error", [
    (row(b"\xff\xfe"), UnicodeDecodeError),
    (row(b"\xff", encoding="ascii"), UnicodeDecodeError),
    (row(b"abc", encoding="no-such-codec"), LookupError),
])
def test_failing_row_ends_the_walk_with_its_error(probe, bad_row, error):
    # The error is the interpreter's own for the same decoding; the objects
    # made before stay made.
    encoding = bad_row[2] or "utf-8"
    with pytest.raises(error) as oracle:
        bad_row[0][:bad_row[1] - 1].decode(encoding)
    with pytest.raises(error) as info:
        probe.build_strings([row(b"kept"), bad_row, row(b"never")])
    assert type(info.value) is type(oracle.value)
    assert str(info.value) == str(oracle.value)
    assert info.value.made == ["kept"]


# --- The docstring of main ---------------------------------------------------------------


def test_docstring_of_main(probe):
    assert probe.docstring_bytes() == DOC.encode()
    assert Vemro.main.__doc__ == DOC


def test_docstring_is_the_one_of_the_source():
    # The text as the source writes it; the interpreter's compiler may strip
    # its indentation (3.13 does), which the documentation tools undo anyway.
    import ast
    import inspect
    [tree] = [n for n in ast.parse(MAIN_SOURCE).body if isinstance(n, ast.FunctionDef)]
    assert ast.get_docstring(tree, clean=False) == Vemro.main.__doc__
    namespace = {}
    exec(compile(MAIN_SOURCE, "Vemro.py", "exec"), namespace)
    assert inspect.cleandoc(namespace["main"].__doc__) == inspect.cleandoc(Vemro.main.__doc__)


# --- Derived constants -----------------------------------------------------------------------


def source_main_code():
    """The code object the interpreter makes for main from the source."""
    module_code = compile(SOURCE, ENTRY_FILE, "exec")
    [code] = [c for c in module_code.co_consts if getattr(c, "co_name", None) == "main"]
    return code


def test_code_of_main_describes_the_source_function():
    code = Vemro.main.__code__
    assert isinstance(code, types.CodeType)
    oracle = source_main_code()
    for attribute in ("co_argcount", "co_kwonlyargcount", "co_nlocals", "co_varnames",
                      "co_filename", "co_name", "co_firstlineno", "co_flags", "co_freevars",
                      "co_cellvars"):
        assert getattr(code, attribute) == getattr(oracle, attribute), attribute
    assert code.co_varnames == MAIN_PARAMETERS + ("result", "poly", "model", "intercept", "coef")
    assert code.co_firstlineno == LINE.MAIN and code.co_filename == ENTRY_FILE
    assert code.co_argcount == len(MAIN_PARAMETERS) and code.co_name == "main"
    # None of main's names to run with; the docstring first, as in the
    # interpreter's own code for main; a body that only refuses to run.
    assert code.co_consts[0] == DOC and not set(code.co_names) & set(oracle.co_names)
    with pytest.raises(TypeError, match="^this code object describes compiled code"):
        types.FunctionType(code, {})(*MAIN_PARAMETERS)
    assert all(is_interned(name) for name in code.co_varnames + (code.co_name,))


def flags_line(code):
    import dis
    [line] = [l for l in dis.code_info(code).splitlines() if l.startswith("Flags:")]
    return line


def test_docstring_seen_through_the_code_as_for_a_def():
    # The interpreter's tools find the docstring of main where they find it
    # for the same function compiled from the source: a function made from
    # the code object gets it (the code flags, where they mark a docstring,
    # must match the constants, or making that function fails), and inspect,
    # pydoc and dis agree.
    import inspect
    import pydoc
    import types
    namespace = {}
    exec(compile(MAIN_SOURCE, "Vemro.py", "exec"), namespace)
    plain = namespace["main"]
    code, plain_code = Vemro.main.__code__, plain.__code__
    assert code.co_flags == plain_code.co_flags
    assert flags_line(code) == flags_line(plain_code)
    assert types.FunctionType(code, {}).__doc__ == Vemro.main.__doc__ == DOC
    assert types.FunctionType(plain_code, {}).__doc__ == plain.__doc__
    assert inspect.getdoc(Vemro.main) == inspect.getdoc(plain) == inspect.cleandoc(DOC)
    assert pydoc.getdoc(Vemro.main) == pydoc.getdoc(plain)
    assert inspect.cleandoc(DOC).splitlines()[0] in pydoc.render_doc(Vemro.main)



def test_slices(probe):
    reverse, drop_last = probe.slices()
    assert (reverse.start, reverse.stop, reverse.step) == (None, None, -1)
    assert (drop_last.start, drop_last.stop, drop_last.step) == (None, -1, None)
    assert type(reverse.step) is int and type(drop_last.stop) is int
    items = list(range(5))
    assert items[reverse] == items[::-1] and items[drop_last] == items[:-1]
    # Made once: every look gives the same objects.
    again = probe.slices()
    assert again[0] is reverse and again[1] is drop_last
