"""kelpra_index.HNSWIndex beside hnswlib on the same graphs' work, side by side
in one run: single-thread latency per ef (one query per call), recall@10,
throughput of one call on 1 and 8 threads, the CPU time per query with warm
and cold caches (--float32 adds a float32 index of the same rows to both),
the cost of one call on a small index, the build on 1 and 8 threads, and the
delay of Ctrl-C in a long search.

Both libraries get the same data (bench/hnsw.py's clustered mixture or
gaussian rows, 128 wide), M 16, ef_construction 200. The figures are taken in
turns (kelpra, hnswlib, kelpra, ...) and the best of `--repeat` rounds is
kept, each with its CPU time (process time) beside the wall time; the load
average is recorded with every record. Graphs are built once and kept in
--cache (the build figures are taken then), so that search changes can be
measured again without a rebuild (--reuse).

    python bench/walk.py --json bench/results/walk.json
    python bench/walk.py --data clustered --sizes 100000 --reuse --skip build
    python bench/walk.py --reuse --float32 --skip build sweep speedup small interrupt
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from hnsw import make_data  # noqa: E402

import numpy as np  # noqa: E402

DIM, K, M, EFC = 128, 10, 16, 200


def load():
    return os.getloadavg()[0]


def truth(x, q):
    sq = (x * x).sum(1)
    out = np.empty((len(q), K), dtype=np.int64)
    for s in range(0, len(q), 100):
        d = sq[None, :] - 2.0 * (q[s:s + 100] @ x.T)
        part = np.argpartition(d, K, axis=1)[:, :K]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[s:s + 100] = np.take_along_axis(part, order, 1)
    return out


def recall(found, exact):
    return float(np.mean([len(set(f[:K]) & set(e)) / K for f, e in zip(found, exact)]))


def kelpra_build(x, threads):
    import kelpra_index

    idx = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=EFC, seed=1)
    w, c = time.perf_counter(), time.process_time()
    idx.add(x, threads=threads)
    return idx, time.perf_counter() - w, time.process_time() - c


def hnswlib_build(x, threads):
    import hnswlib

    idx = hnswlib.Index(space="l2", dim=DIM)
    idx.init_index(max_elements=len(x), M=M, ef_construction=EFC, random_seed=1)
    x32 = x.astype(np.float32)
    w, c = time.perf_counter(), time.process_time()
    idx.add_items(x32, np.arange(len(x)), num_threads=threads)
    return idx, time.perf_counter() - w, time.process_time() - c


class Kelpra:
    name = "kelpra_index"

    def __init__(self, idx, name=None):
        self.idx = idx
        if name:
            self.name = name

    def one(self, q, ef):
        return self.idx.search(q, K, ef=ef, threads=1)[0]

    def many(self, q, ef, threads):
        return self.idx.search(q, K, ef=ef, threads=threads)[0]


class Hnswlib:
    name = "hnswlib"

    def __init__(self, idx):
        self.idx = idx

    def one(self, q, ef):
        self.idx.set_ef(ef)
        return self.idx.knn_query(q, k=K, num_threads=1)[0][0]

    def many(self, q, ef, threads):
        self.idx.set_ef(ef)
        return self.idx.knn_query(q, k=K, num_threads=threads)[0]


def sweep(libs, queries, exact, efs, repeat):
    """Per ef: each query timed on each library in turn, `repeat` rounds; per
    query the fastest round is kept (what the query costs when no other work
    took the core from it), and the median and mean of those are reported,
    with the CPU time per query of all rounds."""
    out = []
    for ef in efs:
        best = {lib.name: [float("inf")] * len(queries) for lib in libs}
        cpu = {lib.name: 0.0 for lib in libs}
        found = {lib.name: [None] * len(queries) for lib in libs}
        for _ in range(repeat):
            for i, q in enumerate(queries):
                for lib in libs:
                    c = time.process_time()
                    t = time.perf_counter()
                    found[lib.name][i] = lib.one(q, ef)
                    t = time.perf_counter() - t
                    cpu[lib.name] += time.process_time() - c
                    best[lib.name][i] = min(best[lib.name][i], t)
        rec = {"ef": ef}
        for lib in libs:
            times = sorted(best[lib.name])
            rec[lib.name] = {"median_us": times[len(times) // 2] * 1e6, "mean_us": sum(times) / len(times) * 1e6,
                             "cpu_us_per_query": cpu[lib.name] / (repeat * len(queries)) * 1e6,
                             "recall": recall(found[lib.name], exact), "load": load()}
        k, h = rec["kelpra_index"], rec["hnswlib"]
        rec["ratio"] = k["median_us"] / h["median_us"]
        rec["ratio_mean"] = k["mean_us"] / h["mean_us"]
        print(f"  ef {ef:5}: kelpra {k['median_us']:8.1f} us (mean {k['mean_us']:.1f}, recall {k['recall']:.4f})  "
              f"hnswlib {h['median_us']:8.1f} us (mean {h['mean_us']:.1f}, recall {h['recall']:.4f})  "
              f"ratio {rec['ratio']:.2f} (mean {rec['ratio_mean']:.2f})  load {load():.1f}", flush=True)
        out.append(rec)
    return out


def throughput(libs, queries, efs, thread_counts, repeat, isa):
    """All queries in one call per library, on each of thread_counts threads:
    the libraries take turns call by call, `repeat` rounds, and the fastest
    call is kept with its CPU time (process time: every thread's) and the
    load. One thread in one call shows what a query costs when the previous
    queries of the same library left their rows in the caches, which the
    sweep's alternating single calls never do; the 8-thread figure against
    it shows what the threads add."""
    out = []
    for ef in efs:
        for threads in thread_counts:
            best = {}
            for _ in range(repeat):
                for lib in libs:
                    w, c = time.perf_counter(), time.process_time()
                    lib.many(queries, ef, threads)
                    wall, cpu = time.perf_counter() - w, time.process_time() - c
                    prev = best.get(lib.name)
                    if prev is None or wall < prev["wall_s"]:
                        best[lib.name] = {"wall_s": wall, "cpu_s": cpu, "qps": len(queries) / wall,
                                          "cpu_us_per_query": cpu / len(queries) * 1e6, "load": load(), "isa": isa}
            h = best["hnswlib"]
            line = "  ".join(f"{name} {b['qps']:8.0f} q/s (cpu {b['cpu_us_per_query']:7.1f} us/q, "
                             f"{h['wall_s'] / b['wall_s']:.2f}x hnswlib's q/s, {b['cpu_s'] / h['cpu_s']:.2f}x its cpu)"
                             for name, b in best.items() if name != "hnswlib")
            print(f"  {threads} threads ef {ef}: {line}  hnswlib {h['qps']:8.0f} q/s (cpu "
                  f"{h['cpu_us_per_query']:.1f} us/q)  load {load():.1f}  {isa}", flush=True)
            rec = {"ef": ef, "threads": threads, **best}
            rec["ratio_qps"] = {name: h["wall_s"] / b["wall_s"] for name, b in best.items() if name != "hnswlib"}
            rec["ratio_cpu"] = {name: b["cpu_s"] / h["cpu_s"] for name, b in best.items() if name != "hnswlib"}
            out.append(rec)
    return out


def cache_modes(libs, queries, ef, threads, repeat):
    """CPU time per query of the same queries four ways, `repeat` rounds, the
    least kept (and the median beside it): all in one call on 1 thread and on
    `threads`, one query per call with the libraries in turn (the sweep's
    way: each call finds the caches full of the other library's rows), and
    one query per call with one library at a time (its own rows still cached
    from its previous queries). A gap that the threads make shows between the
    first two; one that the rows' size makes, between the last two."""
    modes = {"one call, 1 thread": [], f"one call, {threads} threads": [], "single calls, in turn": [],
             "single calls, alone": []}
    times = {lib.name: {mode: [] for mode in modes} for lib in libs}
    for _ in range(repeat):
        for t, mode in ((1, "one call, 1 thread"), (threads, f"one call, {threads} threads")):
            for lib in libs:
                c = time.process_time()
                lib.many(queries, ef, t)
                times[lib.name][mode].append((time.process_time() - c) / len(queries) * 1e6)
        spent = dict.fromkeys(times, 0.0)
        for q in queries:
            for lib in libs:
                c = time.process_time()
                lib.one(q, ef)
                spent[lib.name] += time.process_time() - c
        for name, c in spent.items():
            times[name]["single calls, in turn"].append(c / len(queries) * 1e6)
        for lib in libs:
            c = time.process_time()
            for q in queries:
                lib.one(q, ef)
            times[lib.name]["single calls, alone"].append((time.process_time() - c) / len(queries) * 1e6)
    out = {"ef": ef, "queries": len(queries), "load": load()}
    for mode in modes:
        rec = {name: {"cpu_us_per_query_min": min(v[mode]), "cpu_us_per_query_median": sorted(v[mode])[len(v[mode]) // 2]}
               for name, v in times.items()}
        h = rec["hnswlib"]["cpu_us_per_query_min"]
        for name in rec:
            rec[name]["ratio_to_hnswlib"] = rec[name]["cpu_us_per_query_min"] / h
        out[mode] = rec
        print(f"  ef {ef} {mode:24}: " + "  ".join(f"{name} {r['cpu_us_per_query_min']:8.1f} us/q cpu "
                                                  f"({r['ratio_to_hnswlib']:.2f}x)" for name, r in rec.items())
              + f"  load {load():.1f}", flush=True)
    return out


def small_calls(data, repeat):
    """One query per call on a 2,000-row index at ef 10: the cost of a call."""
    x, q = make_data(data, 2000, 200, 3)
    libs = [Kelpra(kelpra_build(x, 1)[0]), Hnswlib(hnswlib_build(x, 1)[0])]
    best = sweep(libs, q, truth(x, q), [10], repeat)[0]
    print(f"  2,000 rows, ef 10, one query per call: kelpra {best['kelpra_index']['median_us']:.1f} us  "
          f"hnswlib {best['hnswlib']['median_us']:.1f} us", flush=True)
    return best


INTERRUPT_CHILD = r"""
import os, signal, sys, time
import numpy as np
import kelpra_index
signal.signal(signal.SIGINT, signal.default_int_handler)
idx = kelpra_index.HNSWIndex.load(sys.argv[1])
q = np.random.default_rng(5).standard_normal((int(sys.argv[2]), 128))
print("ready", flush=True)
try:
    idx.search(q, 10, ef=1024, threads=8)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted %.9f" % time.clock_gettime(time.CLOCK_MONOTONIC), flush=True)
"""


def interrupt(path, tries):
    out = []
    for _ in range(tries):
        p = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD, path, "200000"], stdout=subprocess.PIPE,
                             text=True)
        assert p.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.clock_gettime(time.CLOCK_MONOTONIC)
        p.send_signal(signal.SIGINT)
        line = p.stdout.readline().split()
        p.wait()
        ms = (float(line[1]) - sent) * 1e3 if line and line[0] == "interrupted" else None
        out.append({"ms": ms, "load": load()})
        print(f"  Ctrl-C of a search of 200,000 queries at ef 1024: {ms} ms  load {load():.1f}", flush=True)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000])
    ap.add_argument("--data", nargs="+", default=["clustered", "gaussian"], choices=["clustered", "gaussian"])
    ap.add_argument("--efs", type=int, nargs="+", default=None)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--batch-threads", type=int, nargs="+", default=None,
                    help="thread counts of the one-call throughput (default: 1 and --threads)")
    ap.add_argument("--float32", action="store_true",
                    help="add a float32 kelpra_index of the same rows to the throughput (its rows take half "
                         "the bytes of float64 ones; built with --threads, kept in --cache)")
    ap.add_argument("--skip", nargs="*", default=[], choices=["build", "speedup", "sweep", "throughput", "modes",
                                                              "small", "interrupt"])
    ap.add_argument("--modes-ef", type=int, default=None, help="ef of the cache modes (default: 64 clustered, "
                    "512 gaussian)")
    ap.add_argument("--modes-queries", type=int, default=None, help="queries of the cache modes (default: 300 "
                    "clustered, 100 gaussian)")
    ap.add_argument("--speedup-size", type=int, default=None, help="rows of the 1-against-N-threads builds "
                    "(default: each size)")
    ap.add_argument("--reuse", action="store_true", help="load the graphs kept in --cache instead of building")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "kelpra-walk-bench"))
    ap.add_argument("--json", metavar="PATH")
    args = ap.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    import hnswlib
    import kelpra_index

    result = {"machine": machine.machine(),
              "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "load_at_start": load(), "runs": []}
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    result["commit"] = commit
    for data in args.data:
        for n in args.sizes:
            print(f"{data} {n:,} x {DIM} (load {load():.1f})", flush=True)
            run = {"data": data, "n": n}
            x, q = make_data(data, n, args.queries, 1)
            exact = truth(x, q)
            kpath = os.path.join(args.cache, f"kelpra_{data}_{n}.idx")
            hpath = os.path.join(args.cache, f"hnswlib_{data}_{n}.bin")
            if args.reuse and os.path.exists(kpath) and os.path.exists(hpath):
                kidx = kelpra_index.HNSWIndex.load(kpath)
                hidx = hnswlib.Index(space="l2", dim=DIM)
                hidx.load_index(hpath, max_elements=n)
            else:
                kidx, kw, kc = kelpra_build(x, args.threads)
                hidx, hw, hc = hnswlib_build(x, args.threads)
                run["build"] = {"threads": args.threads, "kelpra_index": {"wall_s": kw, "cpu_s": kc},
                                "hnswlib": {"wall_s": hw, "cpu_s": hc}, "load": load()}
                print(f"  build {args.threads} threads: kelpra {kw:.1f} s (cpu {kc:.1f})  hnswlib {hw:.1f} s "
                      f"(cpu {hc:.1f})  load {load():.1f}", flush=True)
                kidx.save(kpath)
                hidx.save_index(hpath)
            libs = [Kelpra(kidx), Hnswlib(hidx)]
            tlibs = list(libs)
            if args.float32:
                fpath = os.path.join(args.cache, f"kelpra32_{data}_{n}.idx")
                if args.reuse and os.path.exists(fpath):
                    fidx = kelpra_index.HNSWIndex.load(fpath)
                else:
                    fidx = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=EFC, seed=1, dtype="float32")
                    fidx.add(x, threads=args.threads)
                    fidx.save(fpath)
                tlibs.insert(1, Kelpra(fidx, "kelpra_index_float32"))
            efs = args.efs or ([16, 32, 64, 128] if data == "clustered" else [128, 512, 1536])
            if "sweep" not in args.skip:
                run["sweep"] = sweep(libs, q, exact, efs, args.repeat)
            if "throughput" not in args.skip:
                run["throughput"] = throughput(tlibs, q, efs, args.batch_threads or [1, args.threads], args.repeat,
                                               result["machine"]["kernels"])
            if "modes" not in args.skip:
                clustered = data == "clustered"
                mq = q[:args.modes_queries or (300 if clustered else 100)]
                run["modes"] = cache_modes(tlibs, mq, args.modes_ef or (64 if clustered else 512), args.threads,
                                           args.repeat)
            if "speedup" not in args.skip and data == "clustered":
                sp = {"n": args.speedup_size or n}
                xs = x[:sp["n"]]
                for threads in (1, args.threads):
                    for name, build in (("kelpra_index", kelpra_build), ("hnswlib", hnswlib_build)):
                        _i, w, c = build(xs, threads)
                        sp.setdefault(name, {})[str(threads)] = {"wall_s": w, "cpu_s": c, "load": load()}
                        print(f"  build {name} {threads} threads: {w:.1f} s (cpu {c:.1f})  load {load():.1f}",
                              flush=True)
                for name in ("kelpra_index", "hnswlib"):
                    sp[name]["speedup"] = sp[name]["1"]["wall_s"] / sp[name][str(args.threads)]["wall_s"]
                    print(f"  speed-up {name}: {sp[name]['speedup']:.2f}x", flush=True)
                run["speedup"] = sp
            if "interrupt" not in args.skip and data == "gaussian":
                run["interrupt"] = interrupt(kpath, 3)
            result["runs"].append(run)
    if "small" not in args.skip:
        result["small_calls"] = small_calls("clustered", args.repeat)
    result["load_at_end"] = load()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
