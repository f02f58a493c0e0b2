"""compact() of kelpra_index.HNSWIndex after heavy removal: its time, the
recall@10 of the compacted index beside that of a fresh build on the kept
rows (and of the index before compaction, removed rows marked), and the
memory before and after. FlatIndex's compaction (a copy of the kept rows)
is timed beside it.

    .venv/bin/python bench/compact.py [--n 100000] [--threads 8] [--out bench/results/compact.json]

The data are bench/index.py's clustered 128-dimensional rows; the index is
built once (m=16, ef_construction=200), saved, and loaded afresh for every
case, so that each compaction starts from the same graph. Each case is run
`--repeat` times; the best time is reported, with its CPU time.
"""

import argparse
import gc
import os
import resource
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from hnsw import make_data  # noqa: E402
from index import K, M, EF_CONSTRUCTION, exact_top, recall  # noqa: E402

from kelpra_index import FlatIndex, HNSWIndex  # noqa: E402

EFS = (32, 64, 128)
SHARES = (0.5, 0.75, 0.9)


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return None


def measured(fn):
    gc.collect()
    heap0, wall0, cpu0 = machine.heap_in_use(), time.perf_counter(), cpu_s()
    fn()
    wall, cpu = time.perf_counter() - wall0, cpu_s() - cpu0
    gc.collect()
    return wall, cpu, machine.heap_in_use() - heap0


def recalls(index, queries, truth):
    return {ef: recall(index.search(queries, K, ef=ef, threads=8)[0], truth) for ef in EFS}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "compact.json"))
    args = ap.parse_args()
    m = machine.machine()
    print(machine.describe(m), flush=True)
    data, queries = make_data("clustered", args.n, args.queries, args.seed)
    dim = data.shape[1]
    records = []

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "base.klp")
        t0, c0 = time.perf_counter(), cpu_s()
        base = HNSWIndex(dim, m=M, ef_construction=EF_CONSTRUCTION, seed=args.seed)
        base.add(data, threads=args.threads)
        build_s, build_cpu = time.perf_counter() - t0, cpu_s() - c0
        base.save(path)
        del base
        print(f"built {args.n:,} x {dim} in {build_s:.1f} s (CPU {build_cpu:.1f} s)", flush=True)

        for share in SHARES:
            gone = np.random.default_rng(args.seed + 1).permutation(args.n)[: int(share * args.n)]
            live = np.setdiff1d(np.arange(args.n), gone)
            truth = exact_top(data, queries, K, live)
            t0, c0 = time.perf_counter(), cpu_s()
            fresh = HNSWIndex(dim, m=M, ef_construction=EF_CONSTRUCTION, seed=args.seed)
            fresh.add(data[live], ids=live, threads=args.threads)
            fresh_s, fresh_cpu = time.perf_counter() - t0, cpu_s() - c0
            fresh_recall = recalls(fresh, queries, truth)
            del fresh
            print(f"removed {share:.0%}: fresh build of the {len(live):,} kept rows {fresh_s:.1f} s "
                  f"(CPU {fresh_cpu:.1f} s), recall {fresh_recall}", flush=True)
            for way, rebuild in (("auto", None), ("relink", False), ("rebuild", True)):
                best = None
                for _ in range(args.repeat):
                    index = HNSWIndex.load(path)
                    index.remove(gone)
                    before = recalls(index, queries, truth) if best is None else None
                    rss_before = rss_mb()
                    wall, cpu, heap_change = measured(lambda: index.compact(threads=args.threads, rebuild=rebuild))
                    if best is None or wall < best["compact_s"]:
                        saved = os.path.join(tmp, "compacted.klp")
                        index.save(saved)
                        best = {
                            "index": "HNSWIndex", "removed_share": share, "way": way, "kept_rows": int(len(live)),
                            "compact_s": wall, "compact_cpu_s": cpu, "threads": args.threads,
                            "heap_change_bytes": heap_change, "rss_mb_before": rss_before, "rss_mb_after": rss_mb(),
                            "file_bytes_before": os.path.getsize(path), "file_bytes_after": os.path.getsize(saved),
                            "recall_before": before or (best or {}).get("recall_before"),
                            "recall_after": recalls(index, queries, truth),
                            "recall_fresh": fresh_recall, "fresh_build_s": fresh_s, "fresh_build_cpu_s": fresh_cpu,
                        }
                    del index
                records.append(best)
                after, fr = best["recall_after"], best["recall_fresh"]
                print(f"  {way:<8} {best['compact_s']:6.2f} s (CPU {best['compact_cpu_s']:6.2f} s); heap "
                      f"{best['heap_change_bytes'] / 2**20:+8.1f} MiB; file {best['file_bytes_before'] / 2**20:.0f} -> "
                      f"{best['file_bytes_after'] / 2**20:.0f} MiB; recall@10 "
                      + ", ".join(f"ef {ef}: {after[ef]:.4f} (fresh {fr[ef]:.4f}, before {best['recall_before'][ef]:.4f})"
                                  for ef in EFS), flush=True)

        for share in SHARES:
            gone = np.random.default_rng(args.seed + 1).permutation(args.n)[: int(share * args.n)]
            best = None
            for _ in range(args.repeat):
                flat = FlatIndex(dim)
                flat.add(data, threads=args.threads)
                flat.remove(gone)
                wall, cpu, heap_change = measured(lambda: flat.compact(threads=args.threads))
                if best is None or wall < best["compact_s"]:
                    best = {"index": "FlatIndex", "removed_share": share, "compact_s": wall, "compact_cpu_s": cpu,
                            "threads": args.threads, "heap_change_bytes": heap_change}
                del flat
            records.append(best)
            print(f"FlatIndex removed {share:.0%}: {best['compact_s'] * 1000:.0f} ms (CPU "
                  f"{best['compact_cpu_s'] * 1000:.0f} ms), heap {best['heap_change_bytes'] / 2**20:+.1f} MiB", flush=True)

    m["load_average_1min_after"] = os.getloadavg()[0]
    machine.write_json(args.out, {
        "what": "compact() after removing a share of the rows: time, recall@10 against a fresh build, memory",
        "machine": m, "n": args.n, "dim": dim, "queries": args.queries, "m": M, "ef_construction": EF_CONSTRUCTION,
        "base_build_s": build_s, "base_build_cpu_s": build_cpu,
        "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "records": records,
    })
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
