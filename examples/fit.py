#!/usr/bin/env python3
"""Fit a polynomial to the samples of a CSV file with Vemro and draw it.

    python examples/fit.py [--csv FILE] [--degree N] [--out PNG]

The CSV file starts with a header row that names its two columns (such as
"x,y"), followed by one sample per row; blank lines are skipped.  The program
prints the JSON text that Vemro.main returns and writes a PNG picture of the
samples and the fitted curve.  Up to 10,000 samples are drawn as points;
more would only merge into one solid blob and take far longer to draw than
the fit takes, so they are drawn as their density instead: each small cell
of the picture is shaded by how many samples fall in it, from clear (none)
to full colour (the most).

A mistake in the input (a missing or unreadable file, a malformed row, a value
that is not a number, too few samples for the degree, a bad degree) ends the
program with one line on stderr: exit status 2 for a wrong command line, 1 for
everything else.  The file is read and checked before scikit-learn and
matplotlib are loaded, so such mistakes are reported at once.
"""

import argparse
import csv
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CSV = os.path.join(HERE, "data", "sample.csv")
DEFAULT_DEGREE = 3
DEFAULT_OUT = os.path.join("build", "fit.png")
CURVE_POINTS = 400
# Above this many samples the picture shows their density, on a grid of
# DENSITY_CELLS cells across (and as many, in proportion, up).
MOST_POINTS = 10000
DENSITY_CELLS = 160
SAMPLE_COLOUR = "C0"


class UserError(Exception):
    """A mistake in the input; reported as one line, without a traceback."""


class OneLineParser(argparse.ArgumentParser):
    """argparse, but a wrong command line gives one line, not usage and all."""

    def error(self, message):
        self.exit(2, "%s: error: %s (see --help)\n" % (self.prog, message))


def degree_argument(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("the degree must be a whole number, not %r" % text)
    if value < 0:
        raise argparse.ArgumentTypeError("the degree must be 0 or more, not %d" % value)
    return value


def parse_args(argv):
    parser = OneLineParser(
        prog="fit.py",
        description="Fit a polynomial to the (x, y) samples of a CSV file with "
                    "Vemro.main, print the JSON result and draw the fit to a PNG.")
    parser.add_argument("--csv", metavar="FILE", default=DEFAULT_CSV,
                        help="CSV file with a header row and two columns x,y "
                             "(default: the bundled examples/data/sample.csv)")
    parser.add_argument("--degree", metavar="N", type=degree_argument, default=DEFAULT_DEGREE,
                        help="highest power of the polynomial (default: %d)" % DEFAULT_DEGREE)
    parser.add_argument("--out", metavar="PNG", default=DEFAULT_OUT,
                        help="where to write the picture (default: %s)" % DEFAULT_OUT)
    return parser.parse_args(argv)


# --------------------------------------------------------------------------
# reading the samples


def _is_blank(row):
    return not row or (len(row) == 1 and not row[0].strip())


def _looks_numeric(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _number(text, column, where):
    if not text.strip():
        raise UserError("%s: the %s value is missing" % (where, column))
    try:
        value = float(text)
    except ValueError:
        raise UserError("%s: %r in column %s is not a number" % (where, text, column))
    if not math.isfinite(value):
        raise UserError("%s: %r in column %s is not a finite number" % (where, text, column))
    return value


def _parse_rows(path, reader):
    """(column names, xs, ys) of the rows that the csv reader yields."""
    header = None
    xs, ys = [], []
    for row in reader:
        where = "%s:%d" % (path, reader.line_num)
        if _is_blank(row):
            continue
        if header is None:
            if len(row) != 2:
                raise UserError("%s: the header row must name 2 columns (such as x,y), "
                                "found %d" % (where, len(row)))
            if all(_looks_numeric(cell) for cell in row):
                raise UserError("%s: the first row must be a header naming the columns "
                                "(such as x,y), found numbers" % where)
            header = [cell.strip() or default for cell, default in zip(row, ("x", "y"))]
            continue
        if len(row) != 2:
            raise UserError("%s: expected 2 values (%s,%s), found %d"
                            % (where, header[0], header[1], len(row)))
        xs.append(_number(row[0], header[0], where))
        ys.append(_number(row[1], header[1], where))
    if header is None:
        raise UserError("%s is empty: expected a header row (such as x,y) and samples" % path)
    return header, xs, ys


def read_samples(path):
    """(column names, xs, ys) of the CSV file at path; UserError for a
    file that cannot be read or holds anything but a header and samples."""
    try:
        handle = open(path, newline="", encoding="utf-8-sig")
    except OSError as exc:
        raise UserError("cannot read %s: %s" % (path, exc.strerror or exc))
    with handle:
        reader = csv.reader(handle, strict=True)
        try:
            return _parse_rows(path, reader)
        except csv.Error as exc:
            raise UserError("%s:%d: malformed CSV: %s" % (path, reader.line_num, exc))
        except UnicodeDecodeError as exc:
            raise UserError("%s: not UTF-8 text (byte %d)" % (path, exc.start))
        except OSError as exc:
            raise UserError("cannot read %s: %s" % (path, exc.strerror or exc))


def check_enough(path, xs, degree):
    """A polynomial of the highest power degree has degree + 1 coefficients:
    it takes that many samples at distinct x to determine them."""
    needed = degree + 1
    if len(xs) < needed:
        raise UserError("%s: %s too few for degree %d (at least %d needed)"
                        % (path, counted(len(xs), "sample is", "samples are"), degree, needed))
    distinct = len(set(xs))
    if distinct < needed:
        raise UserError("%s: the samples have %s, too few for degree %d (at least %d needed)"
                        % (path, counted(distinct, "distinct x value", "distinct x values"),
                           degree, needed))


def counted(number, one, many):
    """'1 sample is', '3 samples are': the number with the words that fit it."""
    return "%d %s" % (number, one if number == 1 else many)


def prepare_output(path):
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise UserError("cannot write %s: it is a folder" % path)
    try:
        os.makedirs(folder, exist_ok=True)
    except FileExistsError:
        blocking = folder
        while not os.path.exists(blocking):
            blocking = os.path.dirname(blocking)
        raise UserError("cannot write %s: %s is not a folder" % (path, blocking))
    except OSError as exc:
        raise UserError("cannot write %s: %s" % (path, exc.strerror or exc))


# --------------------------------------------------------------------------
# fitting and drawing


def load_libraries():
    """Vemro (which loads scikit-learn, NumPy and matplotlib), NumPy and
    pyplot, with matplotlib drawing to files only."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import numpy
        import matplotlib.pyplot as pyplot
        import Vemro
    except ImportError as exc:
        raise UserError("cannot load the module or a library it needs (%s); "
                        "tools/run_example.sh sets up an environment with all of them" % exc)
    return Vemro, numpy, pyplot


def draw_samples(axes, xs, ys, numpy):
    """The samples as points, or as their density when there are too many
    to tell apart; returns the label of what was drawn."""
    import matplotlib.colors
    if len(xs) <= MOST_POINTS:
        axes.scatter(xs, ys, s=16, color=SAMPLE_COLOUR, label="samples")
        return "samples"
    x = numpy.asarray(xs, dtype=float)
    y = numpy.asarray(ys, dtype=float)
    width, height = axes.figure.get_size_inches()
    rows = max(1, int(round(DENSITY_CELLS * height / width)))
    counts, x_edges, y_edges = numpy.histogram2d(x, y, bins=(DENSITY_CELLS, rows))
    # Opacity grows with the logarithm of the count, so that a cell of a few
    # samples still shows beside the densest; empty cells stay clear.
    shade = numpy.zeros(counts.T.shape + (4,))
    shade[..., :3] = matplotlib.colors.to_rgb(SAMPLE_COLOUR)
    shade[..., 3] = numpy.log1p(counts.T) / numpy.log1p(counts.max())
    axes.imshow(shade, origin="lower", aspect="auto", interpolation="nearest",
                extent=(x_edges[0], x_edges[-1], y_edges[0], y_edges[-1]))
    label = "density of %s samples" % format(len(xs), ",")
    # imshow adds no legend entry of its own.
    axes.scatter([], [], s=16, color=SAMPLE_COLOUR, marker="s", label=label)
    return label


def draw(out, header, xs, ys, coef, intercept, degree, title, numpy, pyplot):
    # coef runs from the highest power down to power 1; the constant is apart.
    powers = list(coef) + [intercept]
    grid = numpy.linspace(min(xs), max(xs), CURVE_POINTS)
    figure, axes = pyplot.subplots(figsize=(6.4, 4.8))
    try:
        draw_samples(axes, xs, ys, numpy)
        axes.plot(grid, numpy.polyval(powers, grid), color="C1",
                  label="fit of degree %d" % degree)
        axes.set_xlabel(header[0])
        axes.set_ylabel(header[1])
        axes.set_title(title)
        axes.legend()
        figure.tight_layout()
        try:
            figure.savefig(out, format="png", dpi=100)
        except OSError as exc:
            raise UserError("cannot write %s: %s" % (out, exc.strerror or exc))
    finally:
        pyplot.close(figure)


def run(argv):
    args = parse_args(argv)
    header, xs, ys = read_samples(args.csv)
    check_enough(args.csv, xs, args.degree)
    prepare_output(args.out)

    Vemro, numpy, pyplot = load_libraries()
    x = numpy.array(xs, dtype=float).reshape(-1, 1)
    y = numpy.array(ys, dtype=float).reshape(-1, 1)
    text = Vemro.main(args.degree, x, y)
    print(text)
    sys.stdout.flush()

    result = json.loads(text)
    draw(args.out, header, xs, ys, result["coef"], result["intercept"][0], args.degree,
         os.path.basename(args.csv), numpy, pyplot)
    sys.stderr.write("wrote %s\n" % args.out)
    return 0


def main(argv=None):
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except UserError as exc:
        sys.stderr.write("fit.py: %s\n" % exc)
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("fit.py: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())
