"""Draws docs/benchmarks.png from benchmarks.json: the ratio compiled / plain
of each case, one group of bars per interpreter, the targets as ticks.
Run by tools/bench.py with a venv's Python (it needs matplotlib)."""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CASES = [
    ("glue", "glue", 0.85),
    ("wrong_call", "wrong call", 1.0),
    ("line24", "line 24 fails", 1.0),
    ("e2e_10", "n=10", 1.02),
    ("e2e_1000", "n=10³", 1.02),
    ("e2e_100000", "n=10⁵", 1.02),
    ("e2e_1000000", "n=10⁶", 1.02),
    ("import", "import", 1.02),
    ("memory", "peak memory", 1.02),
]


def main(json_path, png_path):
    with open(json_path) as handle:
        results = json.load(handle)
    tags = sorted(results, key=lambda t: int(t[3:]))
    fig, ax = plt.subplots(figsize=(13, 5.5))
    width = 0.8 / len(CASES)
    colors = plt.get_cmap("tab10").colors
    for j, (key, title, target) in enumerate(CASES):
        xs, ys, lows, highs = [], [], [], []
        for i, tag in enumerate(tags):
            case = results[tag]["cases"].get(key)
            if not case:
                continue
            r = case["ratio"]
            xs.append(i + (j - (len(CASES) - 1) / 2.0) * width)
            ys.append(r)
            lows.append(r - case.get("ratio_q1", r))
            highs.append(case.get("ratio_q3", r) - r)
        ax.bar(xs, ys, width * 0.9, color=colors[j % len(colors)], label="%s (≤ %.2f)" % (title, target),
               yerr=[lows, highs], capsize=1.5, error_kw={"elinewidth": 0.6})
        ax.scatter(xs, [target] * len(xs), marker="_", s=60, color="black", linewidths=1.2, zorder=3)
    ax.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
    ax.set_xticks(range(len(tags)))
    ax.set_xticklabels([results[t]["python"] for t in tags])
    ax.set_ylabel("time (memory) compiled / plain Python")
    ax.set_title("Vemro.main against the same statements run by the interpreter "
                 "(median of interleaved rounds; black ticks: targets)")
    top = max([1.1] + [results[t]["cases"][k]["ratio"] for t in tags for k, _, _ in CASES
                       if k in results[t]["cases"]])
    ax.set_ylim(0.0, top * 1.08)
    ax.legend(ncol=5, fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.07))
    fig.tight_layout()
    fig.savefig(png_path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
