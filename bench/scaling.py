"""How build and search times grow with n, on gaussian data of dimension 128,
one thread:

- build: PyHNSW.create (defaults, "euclidean") beside hnswlib, faiss
  IndexHNSWFlat and usearch (M 16, ef_construction 200), and the time and
  recall@10 of a query at each n (PyHNSW's defaults, the peers at ef 200);
- scan: one exact k = 10 search over n vectors by PyFlat, by numpy
  (float64, distances then argpartition) and by faiss IndexFlatL2 (float32).

Times are medians. Writes JSON for bench/plot.py.

    python bench/scaling.py --json bench/results/scaling.json
    python bench/scaling.py --build-n 500 1000 --scan-n 1000 10000 --json /tmp/s.json   # smoke run
"""

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flat import load_faiss, numpy_search  # noqa: E402
from hnsw import DIM, K, exact_neighbours, make_data, queried  # noqa: E402
from machine import machine  # noqa: E402

# The C++ driver, when built, reports the kernel path kelpra uses here.
CORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-driver", "bench",
                    "hnsw_core")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


PEER_EF = 200


def peer_graphs(data, queries, truth):
    """Each installed peer's HNSW graph over data: its build time, and the
    time and recall@10 of a query at ef PEER_EF."""
    x32, q32 = data.astype(np.float32), queries.astype(np.float32)
    out = {}

    def record(name, build, search):
        out[name] = build
        out[name + "_query_s"], out[name + "_recall"] = queried(search, q32, truth)

    try:
        import hnswlib

        index = hnswlib.Index(space="l2", dim=DIM)
        index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=1)
        build = timed(lambda: index.add_items(x32, num_threads=1))
        index.set_ef(PEER_EF)
        record("hnswlib", build, lambda q: index.knn_query(q[None, :], k=K, num_threads=1)[0][0].tolist())
    except ImportError:
        pass
    faiss = load_faiss()
    if faiss is not None:
        graph = faiss.IndexHNSWFlat(DIM, 16)
        graph.hnsw.efConstruction = 200
        build = timed(lambda: graph.add(x32))
        graph.hnsw.efSearch = PEER_EF
        record("faiss", build, lambda q: graph.search(q[None, :], K)[1][0].tolist())
    try:
        from usearch.index import Index

        usearch = Index(ndim=DIM, metric="l2sq", dtype="f32", connectivity=16, expansion_add=200)
        build = timed(lambda: usearch.add(np.arange(len(data)), x32, threads=1))
        usearch.expansion_search = PEER_EF
        record("usearch", build, lambda q: usearch.search(q, K, threads=1).keys.tolist())
    except ImportError:
        pass
    return out


def build_row(n, nq):
    from kelpra import PyFlat, PyHNSW

    data, queries = make_data("gaussian", n, nq, 2)
    index = PyHNSW(DIM, metric="euclidean")
    build = timed(lambda: index.create(data))
    lookup = {row.tobytes(): i for i, row in enumerate(data)}
    truth = exact_neighbours(data, queries)
    query_s, recall = queried(lambda q: [lookup[np.array(v).tobytes()] for _, v in index.search(q, K)],
                              queries, truth)
    flat = PyFlat(DIM)
    flat_build = timed(lambda: flat.create(data))
    row = {"n": n, "PyHNSW": build, "PyFlat": flat_build,
           "hnsw_query_s": query_s, "hnsw_recall": recall}
    row.update(peer_graphs(data, queries, truth))
    print(f"  build n {n:>7,}: " + ", ".join(f"{k} {v:.3g}" for k, v in row.items() if k != "n"),
          flush=True)
    return row


def scan_row(n, nq):
    from kelpra import PyFlat

    data, queries = make_data("gaussian", n, nq, 3)
    index = PyFlat(DIM)
    index.create(data)
    row = {"n": n,
           "PyFlat": statistics.median(timed(lambda: index.search(q, K)) for q in queries),
           "numpy": statistics.median(timed(lambda: numpy_search(data, q, K)) for q in queries)}
    faiss = load_faiss()
    if faiss is not None:
        f = faiss.IndexFlatL2(DIM)
        f.add(data.astype(np.float32))
        q32 = queries.astype(np.float32)
        row["faiss"] = statistics.median(timed(lambda: f.search(q32[i:i + 1], K)) for i in range(nq))
    print(f"  scan  n {n:>7,}: " + ", ".join(f"{k} {v * 1e3:.3g} ms" for k, v in row.items() if k != "n"),
          flush=True)
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-n", type=int, nargs="+", default=[1_000, 2_000, 5_000, 10_000, 20_000])
    ap.add_argument("--scan-n", type=int, nargs="+", default=[1_000, 2_000, 5_000, 10_000, 20_000, 50_000, 100_000, 300_000])
    ap.add_argument("--queries", type=int, default=30)
    ap.add_argument("--json", required=True, help="where to write the results")
    args = ap.parse_args()
    print(f"scaling: gaussian, dim {DIM}, k {K}, one thread", flush=True)
    out = {"dim": DIM, "k": K, "data": "gaussian", "machine": machine(CORE),
           "build": [build_row(n, args.queries) for n in args.build_n],
           "scan": [scan_row(n, args.queries) for n in args.scan_n]}
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
