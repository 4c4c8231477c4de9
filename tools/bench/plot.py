"""Draws docs/benchmarks.png from benchmarks.json: the ratio compiled / plain
of each case, one group of bars per interpreter, the targets as ticks.
Run by tools/bench.py with a venv's Python (it needs matplotlib)."""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SUPERSCRIPTS = {"^3": "\u00b3", "^5": "\u2075", "^6": "\u2076"}


def label(title):
    for plain, raised in SUPERSCRIPTS.items():
        title = title.replace(plain, raised)
    return title


def main(json_path, png_path, cases):
    with open(json_path) as handle:
        results = json.load(handle)
    tags = sorted(results, key=lambda t: int(t[3:]))
    fig, ax = plt.subplots(figsize=(13, 5.5))
    width = 0.8 / len(cases)
    colors = plt.get_cmap("tab10").colors
    for j, (key, title, target) in enumerate(cases):
        xs, ys, lows, highs = [], [], [], []
        for i, tag in enumerate(tags):
            case = results[tag]["cases"].get(key)
            if not case:
                continue
            r = case["ratio"]
            xs.append(i + (j - (len(cases) - 1) / 2.0) * width)
            ys.append(r)
            lows.append(r - case.get("ratio_q1", r))
            highs.append(case.get("ratio_q3", r) - r)
        ax.bar(xs, ys, width * 0.9, color=colors[j % len(colors)], label="%s (≤ %.2f)" % (label(title), target),
               yerr=[lows, highs], capsize=1.5, error_kw={"elinewidth": 0.6})
        ax.scatter(xs, [target] * len(xs), marker="_", s=60, color="black", linewidths=1.2, zorder=3)
    ax.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
    ax.set_xticks(range(len(tags)))
    ax.set_xticklabels([results[t]["python"] for t in tags])
    ax.set_ylabel("time (memory) compiled / plain Python")
    ax.set_title("Vemro.main against the same statements run by the interpreter "
                 "(median of interleaved rounds; black ticks: targets)")
    top = max([1.1] + [results[t]["cases"][k]["ratio"] for t in tags for k, _, _ in cases
                       if k in results[t]["cases"]])
    ax.set_ylim(0.0, top * 1.08)
    ax.legend(ncol=5, fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.07))
    fig.tight_layout()
    fig.savefig(png_path, dpi=110)


if __name__ == "__main__":
    # The cases (key, title, target) come from tools/bench.py, which owns them.
    main(sys.argv[1], sys.argv[2], [tuple(case) for case in json.loads(sys.argv[3])])
