"""Recall@10 against queries per second, on one data set, for PyHNSW and its
peers, each with its own search-effort sweep, and for PyFlat (exact).

- PyHNSW: ef_search is fixed at construction, so every point is an index of
  its own (a new graph with new random levels), built with the defaults
  (5 layers, ef_construction 200) and the ef_search of that point.
- hnswlib, faiss IndexHNSWFlat and usearch: one index each (M / connectivity
  16, ef_construction / expansion_add 200), searched at every ef.
- PyFlat: one point, recall 1.

Every library runs on one thread and answers one query per call, as a Python
caller would use it. Writes JSON for bench/plot.py.

    python bench/sweep.py --json bench/results/sweep.json
    python bench/sweep.py --n 2000 --queries 50 --json /tmp/sweep.json   # smoke run
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hnsw import DIM, K, exact_neighbours, make_data  # noqa: E402
from machine import machine  # noqa: E402

# The C++ driver, when built, reports the kernel path kelpra uses here.
CORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-driver", "bench",
                    "hnsw_core")

KELPRA_EF = [10, 20, 50, 100, 200, 400]
PEER_EF = [10, 16, 25, 40, 64, 100, 160, 250, 400]


def measure(search, queries, truth):
    """(recall@10, queries per second) of search over the queries."""
    found = 0
    t0 = time.perf_counter()
    answers = [search(q) for q in queries]
    elapsed = time.perf_counter() - t0
    for got, want in zip(answers, truth):
        found += len(want & set(got))
    return found / (K * len(queries)), len(queries) / elapsed


def kelpra_hnsw(data, queries, truth):
    from kelpra import PyHNSW

    # PyHNSW returns vectors; their bytes name the stored row.
    lookup = {row.tobytes(): i for i, row in enumerate(data)}
    points = []
    for ef in KELPRA_EF:
        index = PyHNSW(DIM, ef_search=ef, metric="euclidean")
        t0 = time.perf_counter()
        index.create(data)
        build = time.perf_counter() - t0

        def search(q):
            return [lookup[np.array(v).tobytes()] for _, v in index.search(q, K)]

        recall, qps = measure(search, queries, truth)
        points.append({"ef": ef, "recall": recall, "qps": qps, "build_s": build})
        print(f"  PyHNSW ef_search {ef:>4}: recall {recall:.3f}, {qps:8.0f} q/s, build {build:.1f} s",
              flush=True)
        del index
    return points


def kelpra_flat(data, queries, truth):
    from kelpra import PyFlat

    index = PyFlat(DIM)
    index.create(data)

    def search(q):
        return [i for i, _ in index.search(q, K)]

    recall, qps = measure(search, queries, truth)
    print(f"  PyFlat: recall {recall:.3f}, {qps:8.0f} q/s", flush=True)
    return [{"recall": recall, "qps": qps}]


def sweep_peer(name, set_ef, search, queries, truth):
    points = []
    for ef in PEER_EF:
        set_ef(ef)
        recall, qps = measure(search, queries, truth)
        points.append({"ef": ef, "recall": recall, "qps": qps})
    print(f"  {name}: recall {points[0]['recall']:.3f}..{points[-1]['recall']:.3f}, "
          f"{points[0]['qps']:.0f}..{points[-1]['qps']:.0f} q/s", flush=True)
    return points


def hnswlib_points(data, queries, truth):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=1)
    index.set_num_threads(1)
    index.add_items(data.astype(np.float32), num_threads=1)
    q32 = {id(q): q.astype(np.float32)[None, :] for q in queries}

    def search(q):
        return index.knn_query(q32[id(q)], k=K, num_threads=1)[0][0].tolist()

    return sweep_peer("hnswlib", index.set_ef, search, queries, truth)


def faiss_points(data, queries, truth):
    import faiss

    faiss.omp_set_num_threads(1)
    index = faiss.IndexHNSWFlat(DIM, 16)
    index.hnsw.efConstruction = 200
    index.add(data.astype(np.float32))
    q32 = {id(q): q.astype(np.float32)[None, :] for q in queries}

    def set_ef(ef):
        index.hnsw.efSearch = ef

    def search(q):
        return index.search(q32[id(q)], K)[1][0].tolist()

    return sweep_peer("faiss", set_ef, search, queries, truth)


def usearch_points(data, queries, truth):
    from usearch.index import Index

    index = Index(ndim=DIM, metric="l2sq", dtype="f32", connectivity=16, expansion_add=200)
    index.add(np.arange(len(data)), data.astype(np.float32), threads=1)
    q32 = {id(q): q.astype(np.float32) for q in queries}

    def set_ef(ef):
        index.expansion_search = ef

    def search(q):
        return index.search(q32[id(q)], K, threads=1).keys.tolist()

    return sweep_peer("usearch", set_ef, search, queries, truth)


PEERS = {"hnswlib": hnswlib_points, "faiss": faiss_points, "usearch": usearch_points}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--data", default="gaussian", choices=["gaussian", "clustered"])
    ap.add_argument("--json", required=True, help="where to write the results")
    args = ap.parse_args()
    data, queries = make_data(args.data, args.n, args.queries, 1)
    queries = list(queries)
    truth = exact_neighbours(data, queries)
    print(f"sweep: {args.data}, n {args.n:,}, dim {DIM}, {args.queries} queries, k {K}", flush=True)
    series = {"PyHNSW": kelpra_hnsw(data, queries, truth), "PyFlat": kelpra_flat(data, queries, truth)}
    for name, run in PEERS.items():
        try:
            series[name] = run(data, queries, truth)
        except ImportError:
            print(f"  {name}: not installed, skipped")
    out = {"n": args.n, "dim": DIM, "k": K, "queries": args.queries, "data": args.data,
           "machine": machine(CORE), "series": series}
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
