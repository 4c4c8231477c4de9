"""The type stub Vemro.pyi that is installed beside the module (and as the
stub-only package Vemro-stubs).

Each declaration of the stub is checked against the module that was
installed: the stub must name exactly the module's globals, say where each of
them comes from truly, and describe main as inspect sees it.
"""

import ast
import glob
import importlib
import inspect
import os
import sysconfig

import pytest

import Vemro

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_STUB = os.path.join(ROOT, "module", "Vemro.pyi")
INSTALLED_DIR = os.path.dirname(os.path.abspath(Vemro.__file__))
INSTALLED_STUB = os.path.join(INSTALLED_DIR, "Vemro.pyi")
# The same stub as a stub-only package, where mypy looks for it.
INSTALLED_STUB_PACKAGE = os.path.join(INSTALLED_DIR, "Vemro-stubs", "__init__.pyi")


@pytest.fixture(scope="module")
def stub():
    with open(INSTALLED_STUB, encoding="utf-8") as handle:
        return ast.parse(handle.read(), INSTALLED_STUB)


def exports(tree):
    """name -> node of what a stub makes public: definitions and assignments,
    and imports only in the re-exporting forms "import a as a" and
    "from m import a as a" (other imports stay private to the stub)."""
    public = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname is not None and alias.asname == alias.name:
                    public[alias.asname] = node
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            public[node.name] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                public[target.id] = node
        elif isinstance(node, ast.AnnAssign):
            public[node.target.id] = node
    return public


def module_globals():
    return {name for name in dir(Vemro)
            if name == "__test__" or not (name.startswith("__") and name.endswith("__"))}


def dotted(node):
    if isinstance(node, ast.Name):
        return node.id
    assert isinstance(node, ast.Attribute), ast.dump(node)
    return dotted(node.value) + "." + node.attr


def test_stub_is_installed_beside_the_module():
    site_dirs = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("platlib", "purelib")}
    assert os.path.realpath(INSTALLED_DIR) in site_dirs, "Vemro was not imported from site-packages"
    with open(SOURCE_STUB, "rb") as source:
        written = source.read()
    for path in (INSTALLED_STUB, INSTALLED_STUB_PACKAGE):
        with open(path, "rb") as installed:
            assert installed.read() == written, path
    # Listed among the installed files, so that uninstalling removes them too.
    records = [path for path in glob.glob(os.path.join(INSTALLED_DIR, "*.dist-info", "RECORD"))
               if os.path.basename(os.path.dirname(path)).lower().startswith("vemro-")]
    assert len(records) == 1, records
    with open(records[0]) as handle:
        listed = [line.split(",")[0] for line in handle]
    assert "Vemro.pyi" in listed and "Vemro-stubs/__init__.pyi" in listed


def test_stub_declares_exactly_the_module_globals(stub):
    assert set(exports(stub)) == module_globals()


def test_each_declaration_is_true_of_the_module(stub):
    imported = {}  # what the stub's private imports bind: name -> module name
    for node in stub.body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname is None:
                    imported[alias.name.split(".")[0]] = alias.name.split(".")[0]
    for name, node in sorted(exports(stub).items()):
        value = getattr(Vemro, name)
        if isinstance(node, ast.Import):
            assert value is importlib.import_module(name), name
        elif isinstance(node, ast.ImportFrom):
            assert value is getattr(importlib.import_module(node.module), name), name
        elif isinstance(node, ast.Assign):
            # np = numpy, plt = matplotlib.pyplot: an alias of a module.
            target = dotted(node.value)
            assert target.split(".")[0] in imported, "%s refers to %s, not imported" % (name, target)
            assert value is importlib.import_module(target), name
        elif isinstance(node, ast.AnnAssign):
            annotation = node.annotation
            assert isinstance(annotation, ast.Subscript) and dotted(annotation.value) == "Dict"
            assert type(value) is dict, name
        else:
            assert isinstance(node, ast.FunctionDef) and callable(value), name


def test_main_is_described_as_inspect_sees_it(stub):
    [main] = [node for node in stub.body if isinstance(node, ast.FunctionDef)]
    assert main.name == "main"
    arguments = main.args
    assert not (getattr(arguments, "posonlyargs", []) or arguments.vararg
                or arguments.kwonlyargs or arguments.kwarg)
    assert arguments.defaults == []
    parameters = inspect.signature(Vemro.main).parameters.values()
    assert [arg.arg for arg in arguments.args] == [p.name for p in parameters]
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(p.default is inspect.Parameter.empty for p in parameters)

    # The declared types hold for a real call.
    assert dotted(arguments.args[0].annotation) == "int"
    assert dotted(main.returns) == "str"
    samples = [[0.0], [1.0], [2.0], [3.0]]
    assert type(Vemro.main(2, samples, samples)) is str

    # Editors show the stub's docstring: it is main's own.
    assert ast.get_docstring(main, clean=False) == Vemro.main.__doc__
