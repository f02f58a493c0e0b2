"""PyHNSW against the exact answers, hnswlib and faiss: build time, memory,
recall@10 and time per query, on the same gaussian and clustered data.

Every build runs in a child process of its own, so that its memory is its
own: the heap in use after the build (glibc's count, in bytes per vector)
and the peak resident memory of the build. The rows are kelpra (PyHNSW.create
on an index without schema), kelpra+schema (the same create on an index with
a schema, without metadata), hnswlib (HierarchicalNSW, M 16) and faiss
(IndexHNSWFlat, M 16), each on one thread with ef_construction 200 and
ef_search 50. Prints a table and ratios from the same run. With the C++
driver built (bench/hnsw_core, see --core), it also prints the distances
computed per insertion and per query and the time the same number of
distances takes with the kernel alone, and the kernel path measured.

    python bench/hnsw.py                 # n = 20,000
    python bench/hnsw.py --n 20000 50000 --data gaussian
    python bench/hnsw.py --quick         # n = 2,000, a smoke run
    python bench/hnsw.py --json out.json # also write every figure as JSON
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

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


def queried(search, queries, truth):
    """Median seconds of search(q) over the queries, and recall@10 of its ids."""
    times, found = [], 0
    for q, want in zip(queries, truth):
        t0 = time.perf_counter()
        got = search(q)
        times.append(time.perf_counter() - t0)
        found += len(want & set(got))
    return statistics.median(times), found / (K * len(truth))


def child(lib, kind, n, nq, seed):
    """Builds one index and measures it; prints one JSON line."""
    import numpy as np

    data, queries = make_data(kind, n, nq, seed)
    data32 = data.astype(np.float32) if lib in ("hnswlib", "faiss") else None
    base = reset_peak()
    heap0 = machine.heap_in_use()
    if lib in ("kelpra", "kelpra+schema"):
        from kelpra import PyHNSW

        schema = ["tag"] if lib == "kelpra+schema" else None
        index = PyHNSW(DIM, LAYERS, 16, EF_CONSTRUCTION, EF_SEARCH, "euclidean", schema)
        t0 = time.perf_counter()
        index.create(data)
        build = time.perf_counter() - t0
        heap1 = machine.heap_in_use()
        lookup = {row.tobytes(): i for i, row in enumerate(data)}

        def search(q):
            return [lookup[np.asarray(v).tobytes()] for _, v in index.search(q, K)]
    elif lib == "hnswlib":
        import hnswlib

        index = hnswlib.Index(space="l2", dim=DIM)
        index.init_index(max_elements=n, M=16, ef_construction=EF_CONSTRUCTION, random_seed=seed)
        index.set_num_threads(1)
        t0 = time.perf_counter()
        index.add_items(data32, num_threads=1)
        build = time.perf_counter() - t0
        heap1 = machine.heap_in_use()
        index.set_ef(EF_SEARCH)

        def search(q):
            labels, _ = index.knn_query(q.astype(np.float32)[None, :], k=K, num_threads=1)
            return labels[0].tolist()
    else:
        import faiss

        faiss.omp_set_num_threads(1)
        index = faiss.IndexHNSWFlat(DIM, 16)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        t0 = time.perf_counter()
        index.add(data32)
        build = time.perf_counter() - t0
        heap1 = machine.heap_in_use()
        index.hnsw.efSearch = EF_SEARCH

        def search(q):
            _, labels = index.search(q.astype(np.float32)[None, :], K)
            return labels[0].tolist()
    # The index's own peak: measured before the exact answers are computed,
    # whose temporaries would otherwise set the peak for small indexes.
    peak = peak_mb() - base
    truth = exact_neighbours(data, queries)
    query_s, recall = queried(search, queries, truth)
    heap = None if heap0 is None or heap1 is None else (heap1 - heap0) / n
    print(json.dumps({
        "build_s": build,
        "peak_mb": peak,
        "peak_bytes_per_vector": peak * 1024 * 1024 / n,
        "heap_bytes_per_vector": heap,
        "recall": recall,
        "query_us": query_s * 1e6,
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


def ratio(a, b, key):
    return a[key] / b[key] if key in a and key in b and a[key] and b[key] else None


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
    ap.add_argument("--no-schema-row", action="store_true", help="leave out the kelpra+schema build")
    ap.add_argument("--core", default=os.path.join(here, "..", "build", "bench-driver", "bench", "hnsw_core"),
                    help="path of the C++ driver that counts distances")
    ap.add_argument("--json", metavar="PATH", help="also write every figure to PATH as JSON")
    args = ap.parse_args()
    if args.quick:
        args.n, args.queries = [2_000], 50
    libs = ["kelpra"] + ([] if args.no_schema_row else ["kelpra+schema"])
    peers = [lib for lib, module in (("hnswlib", "hnswlib"), ("faiss", "faiss")) if have(module)]
    libs += peers
    m = machine.machine(args.core)
    print(machine.describe(m))
    print(f"dim {DIM}, k {K}, layers {LAYERS}, M 16, ef_construction {EF_CONSTRUCTION}, ef_search {EF_SEARCH},"
          f" euclidean, one thread; peers: {', '.join(peers) or 'none installed'}; every figure from this run")
    header = (f"{'data':<10}{'n':>8} {'library':<14}{'build s':>9}{'heap B/vec':>11}{'peak B/vec':>11}"
              f"{'recall@10':>10}{'us/query':>10}")
    print(header)
    print("-" * len(header))
    results = []
    for kind in args.data:
        for n in args.n:
            rows = {lib: run_child(lib, kind, n, args.queries, 1) for lib in libs}
            for lib, r in rows.items():
                results.append({"data": kind, "n": n, "library": lib, **r})
                if "error" in r:
                    print(f"{kind:<10}{n:>8} {lib:<14}  failed: {r['error']}")
                    continue
                heap = f"{r['heap_bytes_per_vector']:>11.0f}" if r["heap_bytes_per_vector"] is not None else f"{'?':>11}"
                print(f"{kind:<10}{n:>8} {lib:<14}{r['build_s']:>9.2f}{heap}{r['peak_bytes_per_vector']:>11.0f}"
                      f"{r['recall']:>10.3f}{r['query_us']:>10.0f}")
            k = rows.get("kelpra", {})
            for peer in peers:
                b, q = ratio(k, rows.get(peer, {}), "build_s"), ratio(k, rows.get(peer, {}), "query_us")
                if b is not None:
                    print(f"{'':<19}kelpra / {peer}: build {b:.2f}x, query {q:.2f}x")
                    results.append({"data": kind, "n": n, "ratio": f"kelpra/{peer}", "build": b, "query": q})
            s = ratio(rows.get("kelpra+schema", {}), k, "build_s")
            if s is not None:
                print(f"{'':<19}kelpra+schema / kelpra build: {s:.2f}x")
                results.append({"data": kind, "n": n, "ratio": "kelpra+schema/kelpra", "build": s})
            c = core_counts(args, kind, n)
            if c:
                print(f"{'':<19}distances per insertion {c['dist_per_insert']:.0f}, per query "
                      f"{c['dist_per_query']:.0f}; query {c['query_us']:.0f} us vs the same distances "
                      f"alone {c['kernel_us']:.0f} us ({c['query_us'] / c['kernel_us']:.2f}x), "
                      f"kernels {c.get('kernels', '?')}")
                results.append({"data": kind, "n": n, "library": "kelpra core (bench/hnsw_core)", **c})
    if args.json:
        machine.write_json(args.json, {"benchmark": "hnsw", "machine": m, "dim": DIM, "k": K, "layers": LAYERS,
                                       "m": 16, "ef_construction": EF_CONSTRUCTION, "ef_search": EF_SEARCH,
                                       "results": results})
        print(f"wrote {args.json}")


if __name__ == "__main__":
    main()
