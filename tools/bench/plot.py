"""Draws docs/benchmarks.png from benchmarks.json: one panel per case, one
bar per interpreter, each bar the ratio compiled / plain (lower is better)
with its interquartile range, the target as a red line.  A bar that meets
its target is drawn in green, one that misses it in red.
Run by tools/bench with a venv's Python (it needs matplotlib)."""

import json
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SUPERSCRIPTS = {"^3": "\u00b3", "^5": "\u2075", "^6": "\u2076"}

# What each case measures, under its title in the panel.
MEASURES = {
    "glue": "time of main with stand-in estimators",
    "keywords": "time of main(degree=, x=, y=), stand-in estimators",
    "wrong_call": "time of main(2, x) raising TypeError",
    "line24": "time of a call failing at line 24",
    "import": "time of the import in a fresh process",
    "memory": "peak memory of import and calls",
}
END_TO_END = "time of main, real scikit-learn"

MEETS, MISSES = "#2e8b57", "#d62728"
TARGET = "#d62728"


def label(title):
    for plain, raised in SUPERSCRIPTS.items():
        title = title.replace(plain, raised)
    return title


def draw_case(ax, results, tags, key, title, targets):
    """`targets` maps each interpreter tag to the case's target there."""
    xs, ys, lows, highs, colours = [], [], [], [], []
    for i, tag in enumerate(tags):
        case = results[tag].get("cases", {}).get(key)
        if not case:
            continue
        r = case["ratio"]
        q1 = case.get("ratio_q1")
        q3 = case.get("ratio_q3")
        xs.append(i)
        ys.append(r)
        lows.append(r - q1 if q1 is not None else 0.0)
        highs.append(q3 - r if q3 is not None else 0.0)
        colours.append(MEETS if r <= targets[tag] else MISSES)
    ax.bar(xs, ys, 0.7, color=colours, yerr=[lows, highs], capsize=2,
           error_kw={"elinewidth": 0.8, "ecolor": "black"}, zorder=2)
    ax.axhline(1.0, color="grey", linewidth=0.8, linestyle=":", zorder=1)
    # The target of each interpreter over its own bar: a case whose target
    # changes between interpreters shows the step.
    for i, tag in enumerate(tags):
        ax.hlines(targets[tag], i - 0.5, i + 0.5, color=TARGET, linewidth=2.0,
                  linestyles="--", zorder=3)
    levels = sorted(set(targets[tag] for tag in tags))
    # Room for the longest whisker, the target and the value labels.
    top = max(levels + [1.0] + [y + h for y, h in zip(ys, highs)])
    ax.set_ylim(0.0, math.ceil(top * 11.5) / 10.0)
    for x, y in zip(xs, ys):
        ax.text(x, y / 2.0, "%.3f" % y, ha="center", va="center", rotation=90,
                fontsize=7, color="white", zorder=4)
    ax.set_title("%s: target \u2264 %s\n%s" % (label(title), " / ".join("%.2f" % t for t in levels),
                                                MEASURES.get(key, END_TO_END)), fontsize=9)
    ax.set_xticks(range(len(tags)))
    ax.set_xticklabels([results[t]["python"] for t in tags], rotation=45, fontsize=7)
    ax.set_xlim(-0.6, len(tags) - 0.4)
    ax.tick_params(axis="y", labelsize=7)
    ax.grid(axis="y", color="#dddddd", linewidth=0.5, zorder=0)


def main(json_path, png_path, cases):
    with open(json_path) as handle:
        results = json.load(handle)
    tags = sorted(results, key=lambda t: int(t[3:]))
    columns = 3
    rows = (len(cases) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(13, 3.2 * rows + 0.6), squeeze=False)
    for n, (key, title, targets) in enumerate(cases):
        ax = axes[n // columns][n % columns]
        draw_case(ax, results, tags, key, title, targets)
        if n % columns == 0:
            ax.set_ylabel("compiled / plain\n(lower is better)", fontsize=8)
        if n // columns == rows - 1 or n + columns >= len(cases):
            ax.set_xlabel("CPython", fontsize=8)
    for n in range(len(cases), rows * columns):
        axes[n // columns][n % columns].axis("off")
    fig.suptitle("Vemro.main against the same statements run as plain Python: compiled / plain "
                 "per interpreter (median of interleaved rounds, bars: interquartile range)\n"
                 "below 1 the compiled module is cheaper; green meets the target "
                 "(red dashed line), red misses it", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(png_path, dpi=110)


if __name__ == "__main__":
    # The cases (key, title, target of each interpreter tag) come from
    # tools/bench, which owns them.
    main(sys.argv[1], sys.argv[2], [tuple(case) for case in json.loads(sys.argv[3])])
