"""HNSWIndex build time against hnswlib's, side by side in one run.

For each data set and thread count the two libraries build the same rows in
turns (kelpra_index, hnswlib, kelpra_index, ...), --repeat times each; the
fastest build of each is kept with its CPU time and the load average when it
ended. Then recall@10 of both graphs at equal ef against the exact truth, so
that a faster build is not bought with a worse graph. M 16, ef_construction
200, seed 1; kelpra_index float64 rows, hnswlib float32.

    python bench/build.py --sizes 100000 --data clustered gaussian --threads 1 8 \\
        --json bench/results/build-100k-s3.json
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from hnsw import make_data  # noqa: E402
from walk import DIM, EFC, K, M, hnswlib_build, kelpra_build, load, recall, truth  # noqa: E402


def best(builds):
    w, c, ld = min(builds)
    return {"wall_s": w, "cpu_s": c, "load": ld, "walls_s": sorted(b[0] for b in builds)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000])
    ap.add_argument("--data", nargs="+", default=["clustered", "gaussian"], choices=["clustered", "gaussian"])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--efs", type=int, nargs="+", default=[32, 64, 128])
    ap.add_argument("--json", metavar="PATH")
    args = ap.parse_args()
    result = {"machine": machine.machine(), "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
              "load_at_start": load(), "m": M, "ef_construction": EFC, "runs": []}

    def save():
        if args.json:
            with open(args.json, "w") as f:
                json.dump(result, f, indent=1)

    for data in args.data:
        for n in args.sizes:
            x, q = make_data(data, n, args.queries, 1)
            exact = truth(x, q)
            for threads in args.threads:
                runs = {"kelpra_index": [], "hnswlib": []}
                graphs = {}
                for _ in range(args.repeat):
                    for name, build in (("kelpra_index", kelpra_build), ("hnswlib", hnswlib_build)):
                        idx, w, c = build(x, threads)
                        runs[name].append((w, c, load()))
                        graphs[name] = idx
                        print(f"{data} {n:,} {threads} threads {name}: {w:.1f} s (cpu {c:.1f})  load {load():.1f}",
                              flush=True)
                run = {"data": data, "n": n, "threads": threads, "repeat": args.repeat,
                       "kelpra_index": best(runs["kelpra_index"]), "hnswlib": best(runs["hnswlib"])}
                run["wall_ratio"] = run["kelpra_index"]["wall_s"] / run["hnswlib"]["wall_s"]
                run["cpu_ratio"] = run["kelpra_index"]["cpu_s"] / run["hnswlib"]["cpu_s"]
                run["recall"] = []
                for ef in args.efs:
                    graphs["hnswlib"].set_ef(ef)
                    kf = graphs["kelpra_index"].search(q, K, ef=ef)[0]
                    hf = graphs["hnswlib"].knn_query(q.astype("float32"), k=K)[0]
                    run["recall"].append({"ef": ef, "kelpra_index": recall(kf, exact), "hnswlib": recall(hf, exact)})
                print(f"  best: wall {run['wall_ratio']:.2f}x  cpu {run['cpu_ratio']:.2f}x  recall "
                      + ", ".join(f"ef {r['ef']} {r['kelpra_index']:.3f}/{r['hnswlib']:.3f}" for r in run["recall"]),
                      flush=True)
                result["runs"].append(run)
                save()
    result["ended"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    result["load_at_end"] = load()
    save()


if __name__ == "__main__":
    main()
