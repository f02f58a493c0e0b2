"""Draws the JSON of bench/index.py as PNG figures naming the machine and
instruction set, and prints the figures the README and the closing note
quote, with the targets of kelpra_index met or missed.

- index_recall_qps.png: recall@10 against queries per second, one thread,
  one query per call, one curve per library and a panel per data set and n;
- index_build_time.png: build time against n on the benchmark's threads;
- index_filtered.png: filtered recall@10 and queries per second against
  the share of rows the filter keeps.

    python bench/plot_index.py --json bench/results/index.json --out docs/images
"""

import argparse
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plot import STYLE, finish  # noqa: E402

LIBRARIES = ("kelpra_index", "kelpra_index_f32", "hnswlib", "faiss", "usearch")


def loads(doc):
    """The range of the 1-minute load average over the records, for the foot:
    the machine is shared, and its load moves the figures."""
    ls = [r["load_average_1min"] for r in doc["results"] if r.get("load_average_1min") is not None]
    return f"load average {min(ls):.0f}..{max(ls):.0f} over the records" if ls else "load not recorded"


def graphs(results):
    return [r for r in results if r["kind"] == "graph"]


def recall_qps(doc, path):
    runs = graphs(doc["results"])
    panels = sorted({(r["data"], r["n"]) for r in runs}, key=lambda p: (p[1], p[0]))
    if not panels:
        return
    cols = min(2, len(panels))
    rows = (len(panels) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(6.5 * cols, 4.6 * rows), squeeze=False)
    for ax, (data, n) in zip(axes.flat, panels):
        for lib in LIBRARIES:
            r = next((r for r in runs if r["library"] == lib and r["data"] == data and r["n"] == n), None)
            if r is None:
                continue
            pts = r["sweep"]
            ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts],
                    label=f"{lib}, ef {pts[0]['ef']}..{pts[-1]['ef']}", **STYLE.get(lib, {}))
        for target in (0.95, 0.99):
            ax.axvline(target, color="#999999", linewidth=0.8, linestyle=":")
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per second (log)")
        ax.set_title(f"{data} data, n = {n:,}, dim {doc['dim']}")
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[len(panels):]:
        ax.set_visible(False)
    fig.suptitle(f"Recall against speed: M {doc['m']}, ef_construction {doc['ef_construction']}, "
                 f"one query per call")
    finish(fig, None, doc["machine"], f"kelpra_index stores float64, the peers float32; {loads(doc)}", path)


def build_time(doc, path):
    rows = [r for r in doc["results"] if r["kind"] in ("graph", "build")]
    if not rows:
        return
    # Wall time moves with the shared machine's load; CPU time much less.
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8))
    for ax, key, what in zip(axes, ("build_s", "build_cpu_s"), ("wall time", "CPU time (all threads)")):
        for data, dash in (("gaussian", "-"), ("clustered", "--")):
            for lib in LIBRARIES:
                pts = sorted({r["n"]: r[key] for r in rows if r["library"] == lib and r["data"] == data}.items())
                if pts:
                    ax.plot(*zip(*pts), label=f"{lib}, {data}", **dict(STYLE.get(lib, {}), linestyle=dash))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
        ax.set_xlabel("vectors n")
        ax.set_ylabel(f"build {what}, s (log)")
    fig.suptitle(f"Build time against n: dim {doc['dim']}, M {doc['m']}, ef_construction {doc['ef_construction']}, "
                 f"{doc['threads']} threads")
    finish(fig, None, doc["machine"], f"add of all vectors in one call; {loads(doc)}", path,
           threads=f"{doc['threads']} threads")


def filtered(doc, path):
    runs = [r for r in graphs(doc["results"]) if r.get("filtered")]
    if not runs:
        return
    # The size with the most libraries measured (the larger at a tie).
    n = max({r["n"] for r in runs}, key=lambda n: (len({r["library"] for r in runs if r["n"] == n}), n))
    runs = sorted((r for r in runs if r["n"] == n), key=lambda r: (LIBRARIES.index(r["library"]), r["data"]))
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.6))
    dashes = {"clustered": "-", "gaussian": "--"}
    for r in runs:
        style = dict(STYLE.get(r["library"], {}), linestyle=dashes.get(r["data"], "-"))
        s = [f["selectivity"] for f in r["filtered"]]
        label = f"{r['library']}, {r['data']}"
        left.plot(s, [f["recall"] for f in r["filtered"]], label=label, **style)
        right.plot(s, [f["qps"] for f in r["filtered"]], label=label, **style)
    for ax in (left, right):
        ax.set_xscale("log")
        ax.set_xlabel("share of rows the filter keeps (log)")
        ax.grid(True, which="both", alpha=0.3)
    left.axhline(0.99, color="#999999", linewidth=0.8, linestyle=":")
    left.set_ylabel("recall@10 against the filtered exact answers")
    right.set_yscale("log")
    right.set_ylabel("queries per second (log)")
    fig.suptitle(f"Filtered search, n = {n:,}: each library at its ef for recall 0.99; "
                 "hnswlib: filter callable, faiss: IDSelectorBitmap")
    finish(fig, None, doc["machine"], f"calls of 10 queries; {loads(doc)}", path)


def find(results, **key):
    return next((r for r in results if all(r.get(k) == v for k, v in key.items())), None)


def summary(doc):
    """The figures and the targets, as text."""
    res = doc["results"]
    lines = []
    for r in sorted(graphs(res), key=lambda r: (r["n"], r["data"], r["library"])):
        at = ", ".join(f"{t}: ef {a['ef']} {a['latency_us_median_1t']:.0f} us, {a['qps_threads']:.0f} q/s "
                       f"on {r['threads']}" for t, a in r.get("at_recall", {}).items())
        filt = ", ".join(f"{f['selectivity']:.1%} {f['recall']:.3f}" for f in r.get("filtered", []))
        lines.append(f"{r['data']} {r['n']:,} {r['library']}: build {r['build_s']:.1f} s (CPU "
                     f"{r['build_cpu_s']:.0f} s), {r['rss_bytes_per_vector']:.0f} B/vec; {at}"
                     + (f"; filtered recall {filt}" if filt else ""))
    for r in (r for r in res if r["kind"] == "flat"):
        lines.append(f"flat {r['data']} {r['n']:,} {r['library']}: {r['queries']} queries on {r['threads']} "
                     f"threads {r['seconds']:.3f} s, recall {r['recall']:.4f}")
    for r in (r for r in res if r["kind"] == "speedup"):
        lines.append(f"speed-up {r['data']} {r['n']:,} {r['library']}: {r['build_s_1']:.1f} s / "
                     f"{r['build_s_threads']:.1f} s = {r['speedup']:.2f}x on {r['threads']} threads")
    for r in (r for r in res if r["kind"] == "interrupt"):
        lines.append(f"Ctrl-C {r['library']} {r['op']}: worst {r['worst_seconds_after_sigint'] * 1e3:.0f} ms "
                     f"({r['tries'][0]['ended_by']})")
    lines.append("targets:")
    lines += targets(res)
    return "\n".join(lines)


def targets(res):
    out = []

    def verdict(name, value, bound, fmt, below=True):
        if value is None:
            out.append(f"  {name}: not measured")
            return
        ok = value <= bound if below else value >= bound
        out.append(f"  {name}: {fmt.format(value)} ({'met' if ok else 'MISSED'}, "
                   f"{'at most' if below else 'at least'} {fmt.format(bound)})")

    for data in ("clustered", "gaussian"):
        # The largest n at which kelpra_index and hnswlib were both measured.
        both = [r["n"] for r in graphs(res) if r["data"] == data and r["library"] == "kelpra_index"
                and find(res, kind="graph", data=data, n=r["n"], library="hnswlib")]
        big = max(both, default=None)
        k, h = find(res, kind="graph", data=data, n=big, library="kelpra_index"), \
            find(res, kind="graph", data=data, n=big, library="hnswlib")
        verdict(f"build {data} {big or 0:,} on 8 threads, kelpra_index / hnswlib",
                k["build_s"] / h["build_s"] if k and h else None, 1.5, "{:.2f}x")
        if k and h:
            out[-1] += f"; CPU time {k['build_cpu_s'] / h['build_cpu_s']:.2f}x"
        ka, ha = (k or {}).get("at_recall", {}).get("0.95"), (h or {}).get("at_recall", {}).get("0.95")
        verdict(f"latency at recall 0.95, {data} {big or 0:,}, one thread, kelpra_index / hnswlib",
                ka["latency_us_median_1t"] / ha["latency_us_median_1t"] if ka and ha else None, 1.2, "{:.2f}x")
        worst = min((f["recall"] for f in (k or {}).get("filtered", [])), default=None)
        verdict(f"filtered recall@10, {data} {big or 0:,}, lowest over the selectivities", worst, 0.99, "{:.3f}",
                below=False)
        flat_n = max((r["n"] for r in res if r["kind"] == "flat" and r["data"] == data), default=None)
        fk = find(res, kind="flat", data=data, n=flat_n, library="kelpra_index")
        ff = find(res, kind="flat", data=data, n=flat_n, library="faiss")
        verdict(f"FlatIndex / IndexFlatL2, 1,000 queries, {data} {flat_n or 0:,}, 8 threads",
                fk["seconds"] / ff["seconds"] if fk and ff else None, 1.5, "{:.2f}x")
        if fk and ff and "cpu_s_mean" in fk and "cpu_s_mean" in ff:
            out[-1] += f"; CPU time {fk['cpu_s_mean'] / ff['cpu_s_mean']:.2f}x"
    s = find(res, kind="speedup", library="kelpra_index")
    verdict("build speed-up, 8 threads against 1", s["speedup"] if s else None, 6.0, "{:.2f}x", below=False)
    worst = max((r["worst_seconds_after_sigint"] for r in res
                 if r["kind"] == "interrupt" and r["library"] == "kelpra_index"), default=None)
    verdict("Ctrl-C, worst over the calls", worst, 0.2, "{:.3f} s")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with open(args.json) as f:
        doc = json.load(f)
    recall_qps(doc, os.path.join(args.out, "index_recall_qps.png"))
    build_time(doc, os.path.join(args.out, "index_build_time.png"))
    filtered(doc, os.path.join(args.out, "index_filtered.png"))
    print(summary(doc))


if __name__ == "__main__":
    main()
