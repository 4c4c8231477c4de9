"""The compat layer's mirrors of the interpreter's private records read
what the interpreter itself says is there, on this interpreter, compiler
and architecture: each field read through a mirror (an address, a count or
a position) is compared with the object the interpreter reports for it.  A
mirror laid out differently from the record fails here rather than being
misread in silence.  Up to 3.10, and in the public-only build, nothing is
mirrored, and the reports are None."""

import sys
import types

import pytest

from conftest import build_mode


def mirrors_records():
    return sys.version_info >= (3, 11) and build_mode() == "fast"


def needs_mirrors(test):
    return pytest.mark.fast_build(pytest.mark.skipif(
        sys.version_info < (3, 11), reason="no private record is mirrored before 3.11")(test))


def running_frame(probe, first, second):
    """The report of this call's own frame while it runs, with the frame and
    its caller's report: the first four locals are probe, first, second and
    third."""
    third = [first, second]
    frame = sys._getframe()
    return frame, probe.frame_record(frame, 4), probe.frame_record(frame.f_back, 0), third


def finished_frame(first, second):
    third = (first, second)
    return sys._getframe(), third


def expected_fields(frame, function, values):
    return {
        "code": id(frame.f_code),
        "function": id(function),
        "globals": id(frame.f_globals),
        "builtins": id(frame.f_builtins),
        "locals": 0,
        "frame_obj": id(frame),
        "slots": tuple(id(value) for value in values),
    }


@needs_mirrors
def test_running_frame_record(probe):
    first, second = object(), "second %d" % id(probe)
    frame, report, caller, third = running_frame(probe, first, second)
    fields = {name: report[name] for name in expected_fields(frame, None, ())}
    assert fields == expected_fields(frame, running_frame, (probe, first, second, third))
    # The record names its caller's, which the caller's frame object points at.
    assert report["previous"] == caller["record"] != 0


@needs_mirrors
def test_finished_frame_record(probe):
    first, second = 12345678901234567890, b"second"
    frame, third = finished_frame(first, second)
    report = probe.frame_record(frame, 3)
    expected = expected_fields(frame, finished_frame, (first, second, third))
    # A returned function's record belongs to its frame object alone, which
    # copied it when the call ended: it names no caller, and the copy no
    # frame object (or this one).
    assert report.pop("frame_obj") in (0, expected.pop("frame_obj"))
    assert {name: report[name] for name in expected} == expected
    assert report["previous"] == 0


@needs_mirrors
def test_frame_record_of_a_module_body(probe):
    # A frame that runs code given a mapping: the record's locals are it.
    namespace = {"probe": probe, "sys": sys}
    exec("frame = sys._getframe()\nreport = probe.frame_record(frame, 0)\n", namespace, namespace)
    frame, report = namespace["frame"], namespace["report"]
    assert (report["code"], report["globals"], report["locals"], report["frame_obj"]) == (
        id(frame.f_code), id(namespace), id(namespace), id(frame))


def make_class(names):
    """A plain class whose __init__ sets `names` in order, from its arguments."""
    body = "def __init__(self, %s):\n" % ", ".join(names)
    body += "".join("    self.%s = %s\n" % (name, name) for name in names)
    space = {}
    exec(body, space)
    return type("Plain", (), {"__init__": space["__init__"]})


@needs_mirrors
@pytest.mark.parametrize("names", [
    ("x",),
    ("x", "y", "z"),
    tuple("attribute_%d" % i for i in range(12)),
])
def test_instance_values(probe, names):
    cls = make_class(names)
    values = [object() for _ in names]
    instance = cls(*values)
    absent = "not_an_attribute"
    report = probe.instance_values(instance, names + (absent,))
    assert report["positions"] == tuple(range(len(names))) + (-1,)
    assert report["values"] == tuple(id(value) for value in values) + (0,)
    # Every instance of the class shares the table; its count is the number
    # of names the instances' dict shows.
    other = cls(*values)
    assert probe.instance_values(other, ())["keys"] == report["keys"] != 0
    assert report["count"] == len(vars(instance)) == len(names)
    assert list(vars(instance)) == list(names)


@needs_mirrors
def test_instance_values_of_a_second_instance_set_in_another_order(probe):
    cls = make_class(("a", "b"))
    first = cls(1, 2)
    later = cls.__new__(cls)
    b_value, a_value = object(), object()
    later.b = b_value
    later.a = a_value
    # Positions come from the table the first instance laid out.
    report = probe.instance_values(later, ("a", "b"))
    assert report["positions"] == (0, 1)
    assert report["values"] == (id(a_value), id(b_value))
    assert probe.instance_values(first, ("a", "b"))["keys"] == report["keys"]


def test_reports_without_mirrors(probe):
    frame = sys._getframe()
    if mirrors_records():
        assert isinstance(probe.frame_record(frame, 0), dict)
    else:
        assert probe.frame_record(frame, 0) is None
        assert probe.instance_values(types.SimpleNamespace(), ()) is None
    with pytest.raises(TypeError):
        probe.frame_record(object(), 0)
    if mirrors_records():
        with pytest.raises(ValueError):
            probe.frame_record(frame, frame.f_code.co_nlocals + 1)
