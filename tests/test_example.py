"""examples/fit.py, run as a user runs it: a fresh interpreter per run.

A successful run must print exactly the JSON that Vemro.main gives for the
file's samples (checked against NumPy's own least-squares fit too) and write a
real PNG that shows the samples and the curve.  Every mistake of a user must
end in one line on stderr and a non-zero exit, without a traceback and without
a picture.
"""

import csv
import json
import os
import struct
import subprocess
import sys
import zlib

import numpy
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIT = os.path.join(ROOT, "examples", "fit.py")
SAMPLE = os.path.join(ROOT, "examples", "data", "sample.csv")

# matplotlib's first two colours, which the program gives the samples and the curve.
SAMPLE_COLOUR = (0x1f / 255, 0x77 / 255, 0xb4 / 255)
CURVE_COLOUR = (0xff / 255, 0x7f / 255, 0x0e / 255)


def run_fit(args, cwd):
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)  # the program chooses its backend itself
    return subprocess.run([sys.executable, FIT] + list(args), cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)


def read_columns(path):
    """The samples of a CSV file as the test reads it, independently of the
    program: header skipped, blank rows skipped."""
    with open(path, newline="", encoding="utf-8-sig") as handle:
        rows = [row for row in csv.reader(handle) if row and any(c.strip() for c in row)]
    values = numpy.array([[float(c) for c in row] for row in rows[1:]])
    return values[:, 0], values[:, 1]


def png_chunks(path):
    """The (type, data) chunks of a PNG file; fails on a bad signature, a bad
    CRC or a missing end."""
    with open(path, "rb") as handle:
        blob = handle.read()
    assert blob[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    chunks, pos = [], 8
    while pos < len(blob):
        length, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        data = blob[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", blob[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + data) & 0xffffffff == crc, "bad CRC in chunk %r" % kind
        chunks.append((kind, data))
        pos += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    return chunks


def check_picture(path):
    chunks = png_chunks(path)
    width, height = struct.unpack(">II", chunks[0][1][:8])
    assert width > 0 and height > 0
    pixels = zlib.decompress(b"".join(data for kind, data in chunks if kind == b"IDAT"))
    assert len(pixels) > width * height  # every row of pixels is there
    import matplotlib.image
    image = matplotlib.image.imread(path)[:, :, :3]
    for colour in (SAMPLE_COLOUR, CURVE_COLOUR):
        near = numpy.all(numpy.abs(image - numpy.array(colour)) < 0.02, axis=2)
        assert near.sum() > 50, "the picture lacks the colour %r" % (colour,)


def check_success(proc, degree, csv_path, png_path):
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, proc.stdout
    result = json.loads(lines[0])
    assert list(result) == ["coef", "intercept"]
    assert len(result["coef"]) == degree
    assert len(result["intercept"]) == 1

    xs, ys = read_columns(csv_path)
    # The program hands Vemro.main the samples as they are, as (n, 1) arrays.
    import Vemro
    assert lines[0] == Vemro.main(degree, xs.reshape(-1, 1), ys.reshape(-1, 1))
    # And the fit is the least-squares polynomial, highest power first.
    expected = numpy.polyfit(xs, ys, degree)
    numpy.testing.assert_allclose(result["coef"] + result["intercept"], expected,
                                  rtol=1e-6, atol=1e-9)
    check_picture(png_path)


def test_default_run_fits_the_bundled_samples(tmp_path):
    # Run from elsewhere: the bundled file is found, the picture goes to
    # build/fit.png below the working folder.
    proc = run_fit([], tmp_path)
    check_success(proc, 3, SAMPLE, tmp_path / "build" / "fit.png")


def test_script_resolves_relative_paths_against_the_callers_folder(tmp_path):
    # tools/run_example.sh, started from another folder with relative paths,
    # reads and writes where the caller's shell means.  This interpreter has
    # the module, so the script is told to use it instead of making its own
    # environment; everything after that choice is the script's usual road.
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "data.csv").write_text(PLAIN)
    env = dict(os.environ, VEMRO_EXAMPLE_PYTHON=sys.executable)
    env.pop("MPLBACKEND", None)
    proc = subprocess.run(["bash", os.path.join(ROOT, "tools", "run_example.sh"),
                           "--csv", "in/data.csv", "--degree", "2", "--out", "fit.png"],
                          cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    check_success(proc, 2, str(tmp_path / "in" / "data.csv"), tmp_path / "fit.png")
    assert proc.stderr.splitlines()[-1] == "wrote fit.png"
    assert not os.path.exists(os.path.join(ROOT, "fit.png"))


# Samples of 2 x^2 - 3 x + 1, once as a plain file and once with what real
# files carry: a byte-order mark, CRLF line ends, other column names, spaces
# and blank lines.
QUADRATIC = [(x / 2, 2 * (x / 2) ** 2 - 3 * (x / 2) + 1) for x in range(-4, 5)]
PLAIN = "x,y\n" + "".join("%r,%r\n" % row for row in QUADRATIC)
RAGGED = ("\ufefftime , level\r\n\r\n"
          + "".join(" %r , %r \r\n" % row for row in QUADRATIC[:5]) + "\r\n"
          + "".join("%r,%r\r\n" % row for row in QUADRATIC[5:]) + "\r\n\r\n")


@pytest.mark.parametrize("degree, text", [(2, RAGGED), (0, PLAIN)], ids=["ragged-2", "plain-0"])
def test_run_with_own_file_and_degree(tmp_path, degree, text):
    csv_path = tmp_path / "samples.csv"
    csv_path.write_bytes(text.encode("utf-8"))
    png_path = tmp_path / "new" / "folder" / "picture.png"
    proc = run_fit(["--csv", str(csv_path), "--degree", str(degree), "--out", str(png_path)],
                   tmp_path)
    check_success(proc, degree, str(csv_path), str(png_path))
    if degree == 2:
        numpy.testing.assert_allclose(json.loads(proc.stdout)["coef"], [2, -3], atol=1e-9)


# (id, contents of the CSV file or None for the bundled one, extra arguments,
#  exit status, text that the one line on stderr must contain); "{csv}"
# stands for the CSV file's path, "{tmp}" for the test's folder.
MISTAKES = [
    ("missing-file", None, ["--csv", "{tmp}/none.csv"], 1,
     "cannot read {tmp}/none.csv: No such file or directory"),
    ("folder", None, ["--csv", "{tmp}"], 1, "cannot read {tmp}: Is a directory"),
    ("empty", "", [], 1, "{csv} is empty: expected a header row"),
    ("blank-lines-only", "\n \n\n", [], 1, "{csv} is empty"),
    ("header-only", "x,y\n", [], 1, "{csv}: 0 samples are too few for degree 3 (at least 4 needed)"),
    ("too-few-rows", "x,y\n1,2\n2,3\n3,5\n", [], 1,
     "{csv}: 3 samples are too few for degree 3 (at least 4 needed)"),
    ("one-row", "x,y\n1,2\n", ["--degree", "1"], 1,
     "{csv}: 1 sample is too few for degree 1 (at least 2 needed)"),
    ("too-few-distinct-x", "x,y\n1,2\n1,3\n2,5\n2,6\n", ["--degree", "2"], 1,
     "{csv}: the samples have 2 distinct x values, too few for degree 2 (at least 3 needed)"),
    ("one-distinct-x", "x,y\n1,2\n1,3\n", ["--degree", "1"], 1,
     "{csv}: the samples have 1 distinct x value, too few for degree 1 (at least 2 needed)"),
    ("degree-beyond-bundled-data", None, ["--degree", "41"], 1,
     "sample.csv: 41 samples are too few for degree 41 (at least 42 needed)"),
    ("no-header", "1,2\n3,4\n", [], 1, "{csv}:1: the first row must be a header"),
    ("header-columns", "x,y,z\n1,2,3\n", [], 1,
     "{csv}:1: the header row must name 2 columns (such as x,y), found 3"),
    ("three-values", "x,y\n1,2\n3,4,5\n", [], 1, "{csv}:3: expected 2 values (x,y), found 3"),
    ("one-value", "x,y\n1,2\n\n3\n", [], 1, "{csv}:4: expected 2 values (x,y), found 1"),
    ("trailing-comma", "x,y\n1,2,\n", [], 1, "{csv}:2: expected 2 values (x,y), found 3"),
    ("not-a-number", "a,b\n1,2\n3,abc\n", [], 1, "{csv}:3: 'abc' in column b is not a number"),
    ("decimal-comma", 'x,y\n1,"2,5"\n', [], 1, "{csv}:2: '2,5' in column y is not a number"),
    ("missing-value", "x,y\n1,2\n,4\n", [], 1, "{csv}:3: the x value is missing"),
    ("nan", "x,y\n1,nan\n", [], 1, "{csv}:2: 'nan' in column y is not a finite number"),
    ("infinity", "x,y\n1,2\n-inf,3\n", [], 1, "{csv}:3: '-inf' in column x is not a finite number"),
    ("unclosed-quote", 'x,y\n1,2\n"3,4\n', [], 1, "{csv}:3: malformed CSV: unexpected end of data"),
    ("text-after-quote", 'x,y\n1,"2"3\n', [], 1, "{csv}:2: malformed CSV: ',' expected after '\"'"),
    ("not-utf8", b"x,y\n1,\xff\n", [], 1, "{csv}: not UTF-8 text (byte 6)"),
    ("negative-degree", None, ["--degree", "-1"], 2,
     "error: argument --degree: the degree must be 0 or more, not -1 (see --help)"),
    ("fractional-degree", None, ["--degree", "2.5"], 2,
     "error: argument --degree: the degree must be a whole number, not '2.5'"),
    ("word-degree", None, ["--degree=three"], 2, "the degree must be a whole number, not 'three'"),
    ("empty-degree", None, ["--degree", ""], 2, "the degree must be a whole number, not ''"),
    ("degree-without-value", None, ["--degree"], 2, "argument --degree: expected one argument"),
    ("unknown-option", None, ["--colour", "red"], 2, "unrecognized arguments: --colour red"),
    ("out-is-folder", None, ["--out", "{tmp}"], 1, "cannot write {tmp}: it is a folder"),
    ("out-below-a-file", None, ["--out", "{tmp}/plain.txt/fit.png"], 1,
     "cannot write {tmp}/plain.txt/fit.png: {tmp}/plain.txt is not a folder"),
]


@pytest.mark.parametrize("contents, extra, status, message",
                         [case[1:] for case in MISTAKES], ids=[case[0] for case in MISTAKES])
def test_mistake_gives_one_line_and_exit_status(tmp_path, contents, extra, status, message):
    (tmp_path / "plain.txt").write_text("not a folder\n")
    names = {"tmp": str(tmp_path), "csv": str(tmp_path / "input.csv")}
    args = [arg.format(**names) for arg in extra]
    if contents is not None:
        data = contents if isinstance(contents, bytes) else contents.encode("utf-8")
        (tmp_path / "input.csv").write_bytes(data)
        args = ["--csv", names["csv"]] + args
    proc = run_fit(args, tmp_path)
    assert proc.returncode == status
    assert "Traceback" not in proc.stderr
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("fit.py: ")
    assert message.format(**names) in lines[0]
    assert not (tmp_path / "build").exists()


def shades_of(path, colour):
    """(pixels of the picture in colour at full strength, pixels of lighter
    shades of it: the colour laid over the white ground at 10 to 90 %)."""
    import matplotlib.image
    image = matplotlib.image.imread(path)[:, :, :3].astype(float)
    colour = numpy.array(colour)
    # A pixel of colour c laid over white at strength a is 1 - a (1 - c).
    strength = (1 - image) / (1 - colour)
    a = strength.mean(axis=2)
    of_colour = numpy.all(numpy.abs(strength - a[..., None]) < 0.06, axis=2)
    return int((of_colour & (a > 0.97)).sum()), int((of_colour & (a > 0.1) & (a < 0.9)).sum())


def test_many_samples_are_drawn_as_their_density(tmp_path):
    # More samples than can be told apart: the picture shades the places
    # where they fall by how many fall there, rather than one solid blob of
    # points, and the fit is the same as ever.
    rng = numpy.random.RandomState(3)
    xs = rng.uniform(-3, 3, 30000)
    ys = xs ** 2 - 2 + rng.normal(0, 1.5, xs.size)
    csv_path = tmp_path / "many.csv"
    csv_path.write_text("x,y\n" + "".join("%r,%r\n" % row for row in zip(xs.tolist(), ys.tolist())))
    png_path = tmp_path / "many.png"
    proc = run_fit(["--csv", str(csv_path), "--degree", "2", "--out", str(png_path)], tmp_path)
    check_success(proc, 2, str(csv_path), str(png_path))
    full, lighter = shades_of(str(png_path), SAMPLE_COLOUR)
    assert lighter > 2 * full, (full, lighter)
