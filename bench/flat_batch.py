"""Batched exact search: kelpra_index.FlatIndex.search against faiss
IndexFlatL2, side by side in one run.

n gaussian vectors of dimension 128 (seeded, made in chunks so that only the
index holds them), `--queries` queries searched in one call for the k = 10
nearest, on `--threads` threads. Each library runs in a child process of its
own, builds its index once, then searches `--repeat` times; the figure is
the best wall time, with the mean CPU time (user + system of the process)
of a search beside it. FlatIndex stores float64 (and float32 when it takes
dtype="float32"); faiss stores float32. The ids FlatIndex finds are compared
with faiss's (its float32 distances may order near ties differently).

    python bench/flat_batch.py                            # n = 100,000
    python bench/flat_batch.py --n 1000000 --json bench/results/flat_batch.json
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

DIM, K, CHUNK = 128, 10, 100_000


def chunks(n, seed, dtype):
    rng = np.random.default_rng(seed)
    for start in range(0, n, CHUNK):
        yield rng.standard_normal((min(CHUNK, n - start), DIM)).astype(dtype, copy=False)


def queries(nq, seed):
    return np.random.default_rng(seed + 1000).standard_normal((nq, DIM))


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def child(lib, n, nq, seed, threads, repeat):
    q = queries(nq, seed)
    if lib.startswith("kelpra_index"):
        import kelpra_index

        dtype = "float32" if lib.endswith("float32") else "float64"
        index = kelpra_index.FlatIndex(DIM, **({"dtype": dtype} if dtype == "float32" else {}))
        for part in chunks(n, seed, np.float64):
            index.add(part, threads=threads)

        def search():
            return index.search(q, K, threads=threads)[0]
    else:
        import faiss

        faiss.omp_set_num_threads(threads)
        index = faiss.IndexFlatL2(DIM)
        for part in chunks(n, seed, np.float32):
            index.add(part)
        q32 = q.astype(np.float32)

        def search():
            return index.search(q32, K)[1]
    ids = search()
    walls = []
    cpu0 = cpu_s()
    for _ in range(repeat):
        t = time.perf_counter()
        search()
        walls.append(time.perf_counter() - t)
    print(json.dumps({"seconds": min(walls), "walls": walls, "cpu_s_mean": (cpu_s() - cpu0) / repeat,
                      "load": os.getloadavg()[0], "ids": np.asarray(ids).tolist()}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        lib, n, nq, seed, threads, repeat = sys.argv[2:]
        return child(lib, int(n), int(nq), int(seed), int(threads), int(repeat))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--libs", nargs="+", default=["kelpra_index", "kelpra_index-float32", "faiss"])
    ap.add_argument("--json", metavar="PATH")
    args = ap.parse_args()
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)
    m = machine.machine()
    print(machine.describe(m), flush=True)
    records, ids = [], {}
    for lib in args.libs:
        proc = subprocess.run([sys.executable, __file__, "--child", lib, str(args.n), str(args.queries),
                               str(args.seed), str(args.threads), str(args.repeat)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"{lib}: failed: {proc.stderr.strip().splitlines()[-1:]}", flush=True)
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        ids[lib] = np.array(r.pop("ids"))
        r.update(library=lib, n=args.n, queries=args.queries, threads=args.threads, k=K)
        records.append(r)
        print(f"{lib:<22} {r['seconds']:.3f} s wall (best of {args.repeat}), "
              f"{r['cpu_s_mean']:.2f} s CPU per search, load {r['load']:.1f}", flush=True)
    base = next((r for r in records if r["library"] == "faiss"), None)
    for r in records:
        if base is not None:
            r["ratio_to_faiss"] = r["seconds"] / base["seconds"]
            same = ids[r["library"]] == ids["faiss"]
            r["ids_as_faiss"] = float(same.mean())
            print(f"{r['library']:<22} {r['ratio_to_faiss']:.2f}x faiss, ids as faiss's: {r['ids_as_faiss']:.4f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": m, "records": records}, f, indent=1)


if __name__ == "__main__":
    main()
