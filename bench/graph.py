"""The bounded graph of kelpra_index (its C++ core, bench/graph_core) against
hnswlib on the same data, M 16 and ef_construction 200: build time with 8
threads and with one, and time per query on one thread at the ef each needs
for recall@10 0.95 (the smallest of a sweep reaching it).

    python bench/graph.py --core build/bench-driver/bench/graph_core --n 100000
    python bench/graph.py --core ... --n 1000000 --data clustered --json out.json
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384]


def make_data(kind, n, q, dim, seed=1):
    """Gaussian rows, or a mixture of gaussians of several spreads; queries
    from the same distribution."""
    rng = np.random.default_rng(seed)
    if kind == "gaussian":
        x = rng.standard_normal((n + q, dim))
    else:
        clusters = 100
        centres = rng.standard_normal((clusters, dim)) * 2.0
        spreads = rng.choice([0.25, 0.5, 1.0, 1.5], size=clusters)
        which = rng.integers(0, clusters, size=n + q)
        x = centres[which] + rng.standard_normal((n + q, dim)) * spreads[which, None]
    return np.ascontiguousarray(x[:n]), np.ascontiguousarray(x[n:])


def truth(rows, queries, k):
    norms = (rows * rows).sum(1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for i in range(0, len(queries), 100):
        q = queries[i:i + 100]
        d = norms[None, :] - 2.0 * q @ rows.T
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[i:i + 100] = np.take_along_axis(part, order, 1)
    return out


def recall(ids, exact):
    return float(np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(ids, exact)]))


def run_core(core, rows, queries, threads, k, efs, tmp):
    rp, qp, op = (os.path.join(tmp, f) for f in ("rows.f64", "queries.f64", "ids"))
    if not os.path.exists(rp):
        rows.tofile(rp)
        queries.tofile(qp)
    cmd = [core, rp, qp, str(rows.shape[1]), "16", "200", str(threads), str(k), op] + [str(e) for e in efs]
    lines = [json.loads(x) for x in subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split("\n") if x]
    build, per_ef = lines[0], lines[1:]
    for r in per_ef:
        ids = np.fromfile(f"{op}.{r['ef']}", dtype=np.int64).reshape(len(queries), k)
        r["ids"] = ids
    return build, per_ef


def run_hnswlib(rows, queries, threads, k, efs):
    import hnswlib
    p = hnswlib.Index(space="l2", dim=rows.shape[1])
    p.init_index(max_elements=len(rows), M=16, ef_construction=200, random_seed=1)
    p.set_num_threads(threads)
    t = time.perf_counter()
    p.add_items(rows.astype(np.float32))
    build = time.perf_counter() - t
    p.set_num_threads(1)
    q32 = queries.astype(np.float32)
    per_ef = []
    for ef in efs:
        p.set_ef(ef)
        t = time.perf_counter()
        ids = np.stack([p.knn_query(q32[i:i + 1], k=k)[0][0] for i in range(len(q32))])
        per_ef.append({"ef": ef, "latency_us": (time.perf_counter() - t) / len(q32) * 1e6, "ids": ids})
    return build, per_ef


def at_recall(per_ef, exact, target):
    for r in per_ef:
        r["recall"] = recall(r["ids"], exact)
    for r in per_ef:
        if r["recall"] >= target:
            return r
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--data", default="gaussian", choices=["gaussian", "clustered"])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--no-single", action="store_true", help="skip the one-thread builds")
    ap.add_argument("--json")
    a = ap.parse_args()
    k = 10
    rows, queries = make_data(a.data, a.n, a.queries, a.dim)
    exact = truth(rows, queries, k)
    out = {"machine": machine.cpu_model(), "n": a.n, "dim": a.dim, "data": a.data}
    with tempfile.TemporaryDirectory() as tmp:
        cb, cef = run_core(a.core, rows, queries, a.threads, k, EFS, tmp)
        hb, hef = run_hnswlib(rows, queries, a.threads, k, EFS)
        out["isa"] = cb["isa"]
        out["build_s"] = {"kelpra": cb["build_s"], "hnswlib": hb}
        if not a.no_single:
            cb1, _ = run_core(a.core, rows, queries, 1, k, [10], tmp)
            hb1, _ = run_hnswlib(rows, queries, 1, k, [10])
            out["build_1_thread_s"] = {"kelpra": cb1["build_s"], "hnswlib": hb1}
            out["speedup"] = {"kelpra": cb1["build_s"] / cb["build_s"], "hnswlib": hb1 / hb}
    for name, per_ef in (("kelpra", cef), ("hnswlib", hef)):
        for target in (0.95, 0.99):
            r = at_recall(per_ef, exact, target)
            out.setdefault(f"at_{target}", {})[name] = (
                None if r is None else {"ef": r["ef"], "recall": r["recall"], "latency_us": r["latency_us"]})
        out.setdefault("sweep", {})[name] = [
            {"ef": r["ef"], "recall": r["recall"], "latency_us": r["latency_us"]} for r in per_ef]
    out["bytes_per_vector_kelpra"] = cb["bytes"] / a.n
    print(json.dumps({x: y for x, y in out.items() if x != "sweep"}, indent=1))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
