"""PyFlat against what a user would otherwise run, on the same data in one run.

Measures, single-threaded, on n float64 vectors of dimension dim:

- search: PyFlat.search(q, k) for single queries, against the numpy form
  np.sqrt(((X - q) ** 2).sum(1)) with argpartition (and the k sorted), and
  against faiss IndexFlatL2 on a float32 copy when faiss is importable;
- create: PyFlat.create(X) from a C-contiguous float64 array, against
  np.array(X, copy=True);
- the machine's single-core streaming read bandwidth: the best of several
  numpy reductions over a few hundred MB, and how much of it a PyFlat search
  reaches (bytes of vectors scanned / search time).

Prints medians, ratios and the targets (search >= 2x numpy, scan >= 75% of
read bandwidth, create within 2x of the copy), with the machine and the
kernel path measured. Needs only numpy and kelpra; faiss is optional.

    python bench/flat.py                # n = 100,000, dim = 128, k = 10
    python bench/flat.py --quick        # n = 20,000, a smoke run
    python bench/flat.py --json out.json  # also write every figure as JSON
"""

import argparse
import gc
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def read_bandwidth(megabytes, runs):
    """Bytes per second of the fastest of a few streaming numpy reductions."""
    a = np.ones(megabytes * (1 << 20) // 8)
    best = min(
        timed(lambda: reducer.reduce(a))
        for reducer in (np.add, np.maximum)
        for _ in range(runs)
    )
    return a.nbytes / best


def numpy_search(X, q, k):
    d = np.sqrt(((X - q) ** 2).sum(1))
    idx = np.argpartition(d, k - 1)[:k] if k < len(d) else np.arange(len(d))
    return idx[np.lexsort((idx, d[idx]))]


def load_faiss():
    try:
        import faiss
    except ImportError:
        return None
    faiss.omp_set_num_threads(1)
    return faiss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a smaller, shorter run")
    ap.add_argument("--n", type=int, help="stored vectors (default 100,000; 20,000 with --quick)")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--queries", type=int, help="single queries timed (default 30; 8 with --quick)")
    ap.add_argument("--seed", type=int, default=0)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--core", default=os.path.join(here, "..", "build", "bench-driver", "bench", "hnsw_core"),
                    help="the C++ driver, which reports the kernel path")
    ap.add_argument("--json", metavar="PATH", help="also write every figure to PATH as JSON")
    args = ap.parse_args()
    n = args.n or (20_000 if args.quick else 100_000)
    queries = args.queries or (8 if args.quick else 30)
    creates = 3 if args.quick else 7
    bw_mb, bw_runs = (128, 3) if args.quick else (512, 5)

    import kelpra

    rng = np.random.default_rng(args.seed)
    X = np.ascontiguousarray(rng.standard_normal((n, args.dim)))
    Q = rng.standard_normal((queries, args.dim))
    faiss = load_faiss()

    # create: a fresh index or copy each time, the previous one freed first.
    t_create, t_copy = [], []
    index = None
    for _ in range(creates):
        index = None
        gc.collect()
        index = kelpra.PyFlat(args.dim)
        t_create.append(timed(lambda: index.create(X)))
        copy = np.array(X, copy=True)
        del copy
        gc.collect()
        t_copy.append(timed(lambda: np.array(X, copy=True)))

    fidx = None
    if faiss is not None:
        fidx = faiss.IndexFlatL2(args.dim)
        fidx.add(np.ascontiguousarray(X, dtype=np.float32))

    # search: the three forms interleaved per query, so that they share the
    # machine's conditions.
    t_flat, t_np, t_faiss = [], [], []
    mismatches = 0
    for q in Q:
        ql = q.tolist()
        hits = None

        def run_flat():
            nonlocal hits
            hits = index.search(ql, args.k)

        t_flat.append(timed(run_flat))
        ref = None

        def run_np():
            nonlocal ref
            ref = numpy_search(X, q, args.k)

        t_np.append(timed(run_np))
        if [h[0] for h in hits] != ref.tolist():
            mismatches += 1
        if fidx is not None:
            q32 = np.ascontiguousarray(q[None, :], dtype=np.float32)
            t_faiss.append(timed(lambda: fidx.search(q32, args.k)))

    bandwidth = read_bandwidth(bw_mb, bw_runs)

    med = statistics.median
    s_flat, s_np, c_flat, c_copy = med(t_flat), med(t_np), med(t_create), med(t_copy)
    scanned = X.nbytes / s_flat
    m = machine.machine(args.core)
    print(machine.describe(m))
    print(f"n={n:,} dim={args.dim} k={args.k} float64, single queries ({queries}), "
          f"creates ({creates}), one thread; every figure from this run")
    print()
    print(f"{'operation':<34}{'median ms':>11}{'vs PyFlat':>11}")
    rows = [
        ("PyFlat.search", s_flat),
        ("numpy sqrt(((X-q)**2).sum(1))", s_np),
    ]
    if t_faiss:
        rows.append(("faiss IndexFlatL2 (float32, 1 thr)", med(t_faiss)))
    for name, t in rows:
        print(f"{name:<34}{t * 1e3:>11.2f}{t / s_flat:>10.2f}x")
    print(f"{'PyFlat.create(X)':<34}{c_flat * 1e3:>11.2f}{1.0:>10.2f}x")
    print(f"{'np.array(X, copy=True)':<34}{c_copy * 1e3:>11.2f}{c_copy / c_flat:>10.2f}x")
    print()
    print(f"read bandwidth (best numpy reduction over {bw_mb} MB): {bandwidth / 1e9:.2f} GB/s")
    print(f"PyFlat search scans {X.nbytes / 1e6:.1f} MB at {scanned / 1e9:.2f} GB/s: "
          f"{100 * scanned / bandwidth:.0f}% of read bandwidth")
    print()
    targets = [
        ("search >= 2x faster than numpy", s_np / s_flat >= 2.0, f"{s_np / s_flat:.1f}x"),
        ("scan >= 75% of read bandwidth", scanned >= 0.75 * bandwidth, f"{100 * scanned / bandwidth:.0f}%"),
        ("create within 2x of the copy", c_flat <= 2.0 * c_copy, f"{c_flat / c_copy:.2f}x the copy"),
    ]
    for name, ok, value in targets:
        print(f"  [{'met' if ok else 'MISSED'}] {name}: {value}")
    if mismatches:
        print(f"  WARNING: {mismatches} of {queries} queries returned other ids than numpy")
    if faiss is None:
        print("  (faiss not importable: its row is left out)")
    if args.json:
        figures = {
            "n": n, "dim": args.dim, "k": args.k, "queries": queries, "creates": creates,
            "search_ms": s_flat * 1e3, "numpy_search_ms": s_np * 1e3,
            "faiss_search_ms": med(t_faiss) * 1e3 if t_faiss else None,
            "create_ms": c_flat * 1e3, "copy_ms": c_copy * 1e3,
            "read_bandwidth_gb_s": bandwidth / 1e9, "scan_gb_s": scanned / 1e9,
            "scan_share_of_read_bandwidth": scanned / bandwidth,
            "mismatches": mismatches,
        }
        machine.write_json(args.json, {"benchmark": "flat", "machine": m, **figures})
        print(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
