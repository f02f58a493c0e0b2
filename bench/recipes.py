"""The figures quoted by the README's recipes, measured on gaussian data:

- most-similar-first: recall@10 of the most similar vectors (by exact
  numpy similarity) for the plain call, the negated query, unit vectors
  under "euclidean", and, for inner products, the extra-component reduction;
- ids for PyHNSW results: the cost of mapping result vectors back to ids;
- building in chunks: one create against chunks of 1,000, and how long
  Ctrl-C waits at most (the slowest chunk);
- saving and rebuilding: np.save / np.load / create for PyFlat (identical
  results) and the rebuilt PyHNSW's agreement with the first graph;
- parallel queries: threads against a fork process pool;
- filtered search: PyHNSW with a filter against one PyFlat per value.

    python bench/recipes.py --json bench/results/recipes.json
"""

import argparse
import json
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import machine  # noqa: E402

from kelpra import PyFlat, PyHNSW  # noqa: E402

K = 10


def gaussian(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim))


def top_ids(scores, k=K):
    """Ids of the k largest scores."""
    return set(np.argsort(-scores, kind="stable")[:k].tolist())


def recall(found, truth):
    return sum(len(f & t) for f, t in zip(found, truth)) / (K * len(truth))


def hnsw_ids(index, lookup, q):
    return {lookup[np.array(v).tobytes()] for _, v in index.search(q, K)}


def most_similar(n, dim, nq):
    data, queries = gaussian(n, dim, 1), gaussian(nq, dim, 2)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    cos_truth = [top_ids(unit @ q) for q in qunit]
    ip_truth = [top_ids(data @ q) for q in queries]
    out = {}

    def flat_ids(index, q):
        return {i for i, _ in index.search(q, K)}

    flat = PyFlat(dim, "cosine")
    flat.create(data)
    out["flat cosine, plain query"] = recall([flat_ids(flat, q) for q in queries], cos_truth)
    out["flat cosine, negated query"] = recall([flat_ids(flat, -q) for q in queries], cos_truth)
    flat = PyFlat(dim, "inner_product")
    flat.create(data)
    out["flat inner_product, plain query"] = recall([flat_ids(flat, q) for q in queries], ip_truth)
    out["flat inner_product, negated query"] = recall([flat_ids(flat, -q) for q in queries], ip_truth)
    flat = PyFlat(dim)
    flat.create(unit)
    out["flat euclidean, unit vectors"] = recall([flat_ids(flat, q) for q in qunit], cos_truth)

    def graph(metric, rows):
        index = PyHNSW(rows.shape[1], metric=metric)
        index.create(rows)
        return index, {r.tobytes(): i for i, r in enumerate(rows)}

    index, lookup = graph("angular", data)
    out["hnsw angular, plain query"] = recall([hnsw_ids(index, lookup, q) for q in queries], cos_truth)
    out["hnsw angular, negated query"] = recall([hnsw_ids(index, lookup, -q) for q in queries], cos_truth)
    index, lookup = graph("euclidean", unit)
    out["hnsw euclidean, unit vectors"] = recall([hnsw_ids(index, lookup, q) for q in qunit], cos_truth)
    index, lookup = graph("inner_product", data)
    out["hnsw inner_product, negated query"] = recall([hnsw_ids(index, lookup, -q) for q in queries],
                                                      ip_truth)
    # Maximum inner product as nearest neighbour: every row gets the extra
    # component sqrt(M^2 - |x|^2), the query 0.
    norms2 = (data * data).sum(1)
    extra = np.sqrt(norms2.max() - norms2)
    augmented = np.ascontiguousarray(np.hstack([data, extra[:, None]]))
    index, lookup = graph("euclidean", augmented)
    out["hnsw euclidean, extra component"] = recall(
        [hnsw_ids(index, lookup, np.append(q, 0.0)) for q in queries], ip_truth)
    return out


def ids_cost(n, dim, nq):
    data, queries = gaussian(n, dim, 3), gaussian(nq, dim, 4)
    index = PyHNSW(dim, metric="euclidean")
    index.create(data)
    t0 = time.perf_counter()
    ids = {tuple(row): i for i, row in enumerate(data.tolist())}
    table_s = time.perf_counter() - t0
    hits = [index.search(q, K) for q in queries]
    t0 = time.perf_counter()
    for h in hits:
        [ids[tuple(v)] for _, v in h]
    per_result = (time.perf_counter() - t0) / (K * nq)
    t0 = time.perf_counter()
    for q in queries:
        index.search(q, K)
    per_query = (time.perf_counter() - t0) / nq
    return {"n": n, "table_s": table_s, "lookup_us_per_result": per_result * 1e6,
            "search_us_per_query": per_query * 1e6}


def chunks(n, dim, chunk):
    data = gaussian(n, dim, 5)
    whole = PyHNSW(dim, metric="euclidean")
    t0 = time.perf_counter()
    whole.create(data)
    one_call = time.perf_counter() - t0
    index = PyHNSW(dim, metric="euclidean")
    times = []
    for start in range(0, n, chunk):
        t0 = time.perf_counter()
        index.create(data[start:start + chunk])
        times.append(time.perf_counter() - t0)
    return {"n": n, "dim": dim, "chunk": chunk, "one_call_s": one_call, "chunked_s": sum(times),
            "first_chunk_s": times[0], "slowest_chunk_s": max(times)}


def save_rebuild(n_flat, n_hnsw, dim, nq):
    data, queries = gaussian(n_flat, dim, 6), gaussian(nq, dim, 7)
    flat = PyFlat(dim)
    flat.create(data)
    before = [flat.search(q, K) for q in queries]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vectors.npy")
        t0 = time.perf_counter()
        np.save(path, data)
        save_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        again = PyFlat(dim)
        again.create(np.load(path))
        load_s = time.perf_counter() - t0
    identical = all(again.search(q, K) == b for q, b in zip(queries, before))
    small = data[:n_hnsw]
    first, second = PyHNSW(dim, metric="euclidean"), PyHNSW(dim, metric="euclidean")
    first.create(small)
    t0 = time.perf_counter()
    second.create(small)
    rebuild_s = time.perf_counter() - t0
    same = sum(first.search(q, K) == second.search(q, K) for q in queries) / nq
    return {"n_flat": n_flat, "save_s": save_s, "load_and_create_s": load_s, "flat_identical": identical,
            "n_hnsw": n_hnsw, "hnsw_rebuild_s": rebuild_s, "hnsw_same_results": same}


_INDEX = None


def _search_many(queries):
    return [_INDEX.search(q, K) for q in queries]


def parallel(n, dim, nq, workers):
    global _INDEX
    data, queries = gaussian(n, dim, 8), gaussian(nq, dim, 9)
    _INDEX = PyFlat(dim)
    _INDEX.create(data)
    parts = [queries[i::workers] for i in range(workers)]
    t0 = time.perf_counter()
    _search_many(queries)
    serial = time.perf_counter() - t0
    with ThreadPoolExecutor(workers) as pool:
        t0 = time.perf_counter()
        list(pool.map(_search_many, parts))
        threads = time.perf_counter() - t0
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        pool.map(_search_many, [queries[:1]] * workers)  # start the workers first
        t0 = time.perf_counter()
        pool.map(_search_many, parts)
        processes = time.perf_counter() - t0
    return {"n": n, "workers": workers, "serial_s": serial, "thread_speedup": serial / threads,
            "process_speedup": serial / processes}


def filtered(n, dim, nq, values):
    data, queries = gaussian(n, dim, 10), gaussian(nq, dim, 11)
    colors = np.arange(n) % values
    index = PyHNSW(dim, metric="euclidean", schema=["color"])
    index.create(data, [[("color", int(c))] for c in colors])
    lookup = {r.tobytes(): i for i, r in enumerate(data)}
    flats, members = {}, {}
    for c in range(values):
        members[c] = np.flatnonzero(colors == c)
        flats[c] = PyFlat(dim)
        flats[c].create(data[members[c]])
    wanted = [i % values for i in range(nq)]
    truth = [set(members[c][np.argsort(((data[members[c]] - q) ** 2).sum(1))[:K]].tolist())
             for q, c in zip(queries, wanted)]
    t0 = time.perf_counter()
    found = [{lookup[np.array(v).tobytes()] for _, v in index.search(q, K, ("color", c))}
             for q, c in zip(queries, wanted)]
    hnsw_s = (time.perf_counter() - t0) / nq
    t0 = time.perf_counter()
    exact = [{int(members[c][i]) for i, _ in flats[c].search(q, K)} for q, c in zip(queries, wanted)]
    flat_s = (time.perf_counter() - t0) / nq
    return {"n": n, "values": values, "hnsw_recall": recall(found, truth), "hnsw_query_us": hnsw_s * 1e6,
            "flat_per_value_recall": recall(exact, truth), "flat_per_value_query_us": flat_s * 1e6}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", required=True)
    args = ap.parse_args()
    core = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-driver", "bench",
                        "hnsw_core")
    out = {"machine": machine(core)}
    out["most_similar"] = most_similar(10_000, 64, 100)
    print(json.dumps(out["most_similar"], indent=1), flush=True)
    out["ids"] = ids_cost(10_000, 64, 200)
    print(out["ids"], flush=True)
    out["chunks"] = chunks(20_000, 128, 1_000)
    print(out["chunks"], flush=True)
    out["save"] = save_rebuild(100_000, 10_000, 64, 50)
    print(out["save"], flush=True)
    out["parallel"] = parallel(100_000, 128, 400, 4)
    print(out["parallel"], flush=True)
    out["filtered"] = filtered(10_000, 64, 200, 10)
    print(out["filtered"], flush=True)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
