"""PyHNSW against the exact index and hnswlib: build time, peak memory,
recall@10 and time per query, on the same gaussian and clustered data.

Every build runs in a child process of its own, so that its peak resident
memory is its own. Prints a table of medians and ratios. With the C++ driver
built (bench/hnsw_core, see --core), it also prints the distances computed
per insertion and per query and the time the same number of distances takes
with the kernel alone.

    python bench/hnsw.py                 # n = 20,000
    python bench/hnsw.py --n 20000 50000 --data gaussian
    python bench/hnsw.py --quick         # n = 2,000, a smoke run
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

DIM = 128
K = 10
LAYERS, EF_CONSTRUCTION, EF_SEARCH = 5, 200, 50


def make_data(kind, n, nq, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    if kind == "gaussian":
        x = rng.standard_normal((n + nq, DIM))
    else:  # clustered: 64 gaussian blobs of different widths
        centers = rng.standard_normal((64, DIM)) * 4.0
        which = rng.integers(0, 64, n + nq)
        widths = rng.uniform(0.3, 1.5, 64)[which][:, None]
        x = centers[which] + rng.standard_normal((n + nq, DIM)) * widths
    return np.ascontiguousarray(x[:n]), np.ascontiguousarray(x[n:])


def _status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise KeyError(field)


def reset_peak():
    """Current resident memory in MB, after restarting the peak count from it
    (Linux); elsewhere the lifetime peak, which over-reports small indexes."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return _status_mb("VmRSS")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def peak_mb():
    try:
        return _status_mb("VmHWM")
    except (OSError, KeyError):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def exact_neighbours(data, queries):
    import numpy as np

    out = []
    norms = (data * data).sum(1)
    for q in queries:
        d = norms - 2.0 * data @ q
        idx = np.argpartition(d, K)[:K]
        out.append(set(idx[np.argsort(d[idx])].tolist()))
    return out


def child(lib, kind, n, nq, seed):
    """Builds one index and measures it; prints one JSON line."""
    import numpy as np

    data, queries = make_data(kind, n, nq, seed)
    base = reset_peak()
    if lib == "kelpra":
        from kelpra import PyHNSW

        index = PyHNSW(DIM, LAYERS, 16, EF_CONSTRUCTION, EF_SEARCH, "euclidean")
        t0 = time.perf_counter()
        index.create(data)
        build = time.perf_counter() - t0
        lookup = {row.tobytes(): i for i, row in enumerate(data)}

        def search(q):
            return [lookup[np.asarray(v).tobytes()] for _, v in index.search(q, K)]
    else:
        import hnswlib

        index = hnswlib.Index(space="l2", dim=DIM)
        index.init_index(max_elements=n, M=16, ef_construction=EF_CONSTRUCTION, random_seed=seed)
        index.set_num_threads(1)
        t0 = time.perf_counter()
        index.add_items(data.astype(np.float32), num_threads=1)
        build = time.perf_counter() - t0
        index.set_ef(EF_SEARCH)

        def search(q):
            labels, _ = index.knn_query(q.astype(np.float32)[None, :], k=K, num_threads=1)
            return labels[0].tolist()
    # The index's own peak: measured before the exact answers are computed,
    # whose temporaries would otherwise set the peak for small indexes.
    peak = peak_mb() - base
    truth = exact_neighbours(data, queries)
    times, found = [], 0
    for q, t in zip(queries, truth):
        t0 = time.perf_counter()
        got = search(q)
        times.append(time.perf_counter() - t0)
        found += len(t & set(got))
    print(json.dumps({
        "build_s": build,
        "peak_mb": peak,
        "bytes_per_vector": peak * 1024 * 1024 / n,
        "recall": found / (K * len(queries)),
        "query_us": statistics.median(times) * 1e6,
    }))


def run_child(lib, kind, n, nq, seed):
    cmd = [sys.executable, __file__, "--child", lib, kind, str(n), str(nq), str(seed)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def core_counts(args, kind, n):
    """Distances per insertion and per query from the C++ driver, if built."""
    exe = args.core
    if not exe or not os.path.exists(exe):
        return None
    proc = subprocess.run([exe, "--n", str(n), "--dim", str(DIM), "--data", kind, "--json"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    try:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def have(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        lib, kind, n, nq, seed = sys.argv[2:7]
        child(lib, kind, int(n), int(nq), int(seed))
        return
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, nargs="+", default=[20_000])
    ap.add_argument("--data", nargs="+", default=["gaussian", "clustered"])
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--core", default=os.path.join(here, "..", "build", "bench-driver", "bench", "hnsw_core"),
                    help="path of the C++ driver that counts distances")
    args = ap.parse_args()
    if args.quick:
        args.n, args.queries = [2_000], 50
    libs = ["kelpra"] + (["hnswlib"] if have("hnswlib") else [])
    print(f"dim {DIM}, k {K}, layers {LAYERS}, ef_construction {EF_CONSTRUCTION}, ef_search {EF_SEARCH},"
          f" euclidean, one core; peers: {', '.join(libs[1:]) or 'none installed'}")
    header = f"{'data':<10}{'n':>8} {'library':<8}{'build s':>10}{'MB peak':>9}{'B/vec':>8}{'recall@10':>10}{'us/query':>10}"
    print(header)
    print("-" * len(header))
    for kind in args.data:
        for n in args.n:
            rows = {lib: run_child(lib, kind, n, args.queries, 1) for lib in libs}
            for lib, r in rows.items():
                if "error" in r:
                    print(f"{kind:<10}{n:>8} {lib:<8}  failed: {r['error']}")
                    continue
                print(f"{kind:<10}{n:>8} {lib:<8}{r['build_s']:>10.2f}{r['peak_mb']:>9.0f}"
                      f"{r['bytes_per_vector']:>8.0f}{r['recall']:>10.3f}{r['query_us']:>10.0f}")
            k, h = rows.get("kelpra", {}), rows.get("hnswlib", {})
            if "build_s" in k and "build_s" in h:
                print(f"{'':<19}ratio kelpra/hnswlib: build {k['build_s'] / h['build_s']:.1f}x, "
                      f"query {k['query_us'] / h['query_us']:.1f}x")
            c = core_counts(args, kind, n)
            if c:
                print(f"{'':<19}distances per insertion {c['dist_per_insert']:.0f}, per query "
                      f"{c['dist_per_query']:.0f}; query {c['query_us']:.0f} us vs the same distances "
                      f"alone {c['kernel_us']:.0f} us ({c['query_us'] / c['kernel_us']:.2f}x)")


if __name__ == "__main__":
    main()
