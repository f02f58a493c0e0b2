"""HNSWIndex float64 against float32, side by side in one process: the same
data (bench/index.py's clustered 100,000 x 128, from its cache: run
bench/index.py once first), the same seed, M 16, ef_construction 200, built
on 8 threads; then single-thread one-query calls, the two indexes taking
turns, best of 5 rounds of 500 queries, wall and CPU time per query, and
recall@10 against the exact answers at each ef.

    python bench/float32.py [--json bench/results/float32.json]
"""
import json, os, sys, time
import numpy as np
import kelpra_index
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index as bi
n, nq = 100_000, 1000
data = bi.load("clustered", n, nq, 1, "data"); queries = bi.load("clustered", n, nq, 1, "queries")
truth = bi.load("clustered", n, nq, 1, "truth")
idx = {}
for dt in ("float64", "float32"):
    i = kelpra_index.HNSWIndex(128, m=16, ef_construction=200, seed=1, dtype=dt)
    i.add(data, threads=8)
    idx[dt] = i
out = {}
for ef in (64, 128):
    best = {dt: (1e9, 1e9) for dt in idx}
    for rnd in range(5):
        for dt, i in idx.items():
            w0, c0 = time.perf_counter(), time.process_time()
            for q in queries[:500]:
                i.search(q, 10, ef=ef, threads=1)
            w, c = (time.perf_counter() - w0) / 500 * 1e6, (time.process_time() - c0) / 500 * 1e6
            best[dt] = (min(best[dt][0], w), min(best[dt][1], c))
    rec = {}
    for dt, i in idx.items():
        ids = i.search(queries, 10, ef=ef, threads=8)[0]
        rec[dt] = float(np.mean([len(set(a) & set(b[:10])) / 10 for a, b in zip(ids, truth)]))
    out[ef] = {"us_wall": {d: best[d][0] for d in best}, "us_cpu": {d: best[d][1] for d in best}, "recall": rec}
    print(ef, out[ef], flush=True)
out["load_average_1min"] = os.getloadavg()[0]
out["cpu"] = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "")
print(json.dumps(out))
if "--json" in sys.argv:
    with open(sys.argv[sys.argv.index("--json") + 1], "w") as f:
        json.dump(out, f, indent=1)
