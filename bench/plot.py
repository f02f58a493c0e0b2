"""Draws the JSON of bench/sweep.py and bench/scaling.py as PNG figures, each
naming the machine and instruction set it was measured on.

    python bench/plot.py --sweep bench/results/sweep.json \
        --scaling bench/results/scaling.json --out docs/images
"""

import argparse
import json
import math
import os
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import describe  # noqa: E402

STYLE = {
    "PyHNSW": dict(color="#c0392b", marker="o", linewidth=2.2, zorder=5),
    "kelpra_index": dict(color="#e67e22", marker="o", linewidth=2.2, zorder=5),
    "kelpra_index_f32": dict(color="#d35400", marker="o", linewidth=1.6, linestyle=":", zorder=5),
    "PyFlat": dict(color="#2c3e50", marker="*", markersize=11, zorder=6),
    "hnswlib": dict(color="#2980b9", marker="s"),
    "faiss": dict(color="#27ae60", marker="^"),
    "usearch": dict(color="#8e44ad", marker="D"),
    "numpy": dict(color="#7f8c8d", marker="v"),
}


def finish(fig, ax, machine, extra, path, threads="1 thread"):
    """Legend, the machine's line at the foot, and the PNG."""
    for a in fig.axes if ax is None else [ax]:
        if a.get_visible() and a.get_legend_handles_labels()[0]:
            a.legend(fontsize=8, loc="lower left" if a.get_xscale() == "linear" else "best")
    # Wrapped to the figure's width, which holds about 125 characters at this size.
    width = int(125 * fig.get_figwidth() / 7.5)
    foot = textwrap.fill(f"{describe(machine)}; {threads}; {extra}", width=width)
    fig.text(0.01, 0.01, foot, fontsize=7, color="#555555")
    fig.tight_layout(rect=(0, 0.03 * (foot.count("\n") + 1), 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def recall_qps(sweep, path):
    fig, ax = plt.subplots(figsize=(7.5, 5))
    for name, points in sweep["series"].items():
        style = STYLE.get(name, {})
        xs = [p["recall"] for p in points]
        ys = [p["qps"] for p in points]
        if name == "PyFlat":
            ax.plot(xs, ys, linestyle="none", label="PyFlat (exact)", **style)
            continue
        what = "ef_search (one index each)" if name == "PyHNSW" else "ef"
        ax.plot(xs, ys, label=f"{name}, {what} {points[0]['ef']}..{points[-1]['ef']}", **style)
        if name == "PyHNSW":
            for p in points:
                ax.annotate(str(p["ef"]), (p["recall"], p["qps"]), textcoords="offset points",
                            xytext=(4, 4), fontsize=7, color=style["color"])
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (one query per call, log)")
    ax.set_title(f"Recall against speed: {sweep['data']} data, n = {sweep['n']:,}, dim {sweep['dim']}")
    ax.grid(True, which="both", alpha=0.3)
    finish(fig, ax, sweep["machine"], "peers store float32, kelpra float64", path)


def loglog(ax, rows, names, scale=1.0, labels=None):
    for name in names:
        pts = [(r["n"], r[name] * scale) for r in rows if name in r]
        if pts:
            ax.plot(*zip(*pts), label=(labels or {}).get(name, name), **STYLE.get(name, {}))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.grid(True, which="both", alpha=0.3)


def build_scaling(scaling, path):
    rows = scaling["build"]
    fig, ax = plt.subplots(figsize=(7.5, 5))
    loglog(ax, rows, ["PyHNSW", "hnswlib", "faiss", "usearch"])
    # The n^2 slope through PyHNSW's largest build.
    last = rows[-1]
    ns = [r["n"] for r in rows]
    ax.plot(ns, [last["PyHNSW"] * (n / last["n"]) ** 2 for n in ns], linestyle="--",
            color="#c0392b", alpha=0.5, label="n² slope")
    ax.plot(ns, [last["PyHNSW"] * (n / last["n"]) for n in ns], linestyle=":",
            color="#555555", alpha=0.6, label="n slope")
    ax.set_xlabel("vectors n")
    ax.set_ylabel("build time, s (log)")
    ax.set_title(f"Build time against n: gaussian data, dim {scaling['dim']}")
    finish(fig, ax, scaling["machine"], "PyHNSW defaults; peers M 16, ef_construction 200", path)


def flat_scan(scaling, path):
    fig, ax = plt.subplots(figsize=(7.5, 5))
    loglog(ax, scaling["scan"], ["PyFlat", "numpy", "faiss"], scale=1e3,
           labels={"PyFlat": "PyFlat (exact)", "numpy": "numpy (exact)", "faiss": "faiss IndexFlatL2 (exact)"})
    # The graphs' queries beside it, over the sizes they were built at.
    hnsw = [(r["n"], r["hnsw_query_s"] * 1e3) for r in scaling["build"]]
    ax.plot(*zip(*hnsw), label="PyHNSW query (defaults)", linestyle="--", **STYLE["PyHNSW"])
    for name in ("hnswlib", "faiss", "usearch"):
        pts = [(r["n"], r[name + "_query_s"] * 1e3) for r in scaling["build"] if name + "_query_s" in r]
        if pts:
            style = dict(STYLE[name], alpha=0.55, markersize=4, linewidth=1)
            ax.plot(*zip(*pts), label=f"{name} graph query, ef 200", linestyle="--", **style)
    ax.set_xlabel("vectors n")
    ax.set_ylabel("time of one k = 10 search, ms (log)")
    ax.set_title(f"Search time against n: exact scans and graphs, gaussian data, dim {scaling['dim']}")
    finish(fig, ax, scaling["machine"], "numpy float64; faiss IndexFlatL2 and the peers' graphs float32", path)


def summary(sweep, scaling):
    """The ratios the README quotes, from the same JSON."""
    lines = []
    if scaling:
        scan = {r["n"]: r for r in scaling["scan"]}
        ratios = lambda a, b: [scan[n][a] / scan[n][b] for n in scan if a in scan[n] and b in scan[n]]
        for a, b in (("numpy", "PyFlat"), ("PyFlat", "faiss")):
            r = ratios(a, b)
            lines.append(f"scan {a}/{b}: {min(r):.1f}..{max(r):.1f}x")
        for r in scaling["build"]:
            flat = scan.get(r["n"], {}).get("PyFlat")
            if flat:
                peers = ", ".join(f"{name} {r[name + '_query_s'] / flat:.2f}x (recall {r[name + '_recall']:.3f})"
                                  for name in ("hnswlib", "faiss", "usearch") if name + "_query_s" in r)
                lines.append(f"n {r['n']}: PyFlat scan {flat * 1e3:.3g} ms; query time against it: PyHNSW "
                             f"{r['hnsw_query_s'] / flat:.1f}x (recall {r['hnsw_recall']:.3f}), {peers}")
        first, last = scaling["build"][1], scaling["build"][-1]
        for name in ("PyHNSW", "hnswlib", "faiss", "usearch"):
            if name in first and name in last:
                slope = math.log(last[name] / first[name]) / math.log(last["n"] / first["n"])
                lines.append(f"build {name}: {last[name]:.3g} s at {last['n']}, slope n^{slope:.2f}"
                             f" ({last['PyHNSW'] / last[name]:.1f}x faster than PyHNSW)")
    if sweep:
        for name, points in sweep["series"].items():
            lines.append(f"{name}: " + ", ".join(f"{p.get('ef', '-')}: {p['recall']:.3f} @ {p['qps']:.0f} q/s"
                                                 for p in points))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sweep")
    ap.add_argument("--scaling")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    sweep = scaling = None
    if args.sweep:
        with open(args.sweep) as f:
            sweep = json.load(f)
        recall_qps(sweep, os.path.join(args.out, "recall_qps.png"))
    if args.scaling:
        with open(args.scaling) as f:
            scaling = json.load(f)
        build_scaling(scaling, os.path.join(args.out, "build_scaling.png"))
        flat_scan(scaling, os.path.join(args.out, "flat_scan.png"))
    print(summary(sweep, scaling))


if __name__ == "__main__":
    main()
