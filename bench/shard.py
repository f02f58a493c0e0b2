"""kelpra_shard against one process, in the same run on the same data.

- graph: ShardedHNSW over n gaussian vectors of dimension 128 on 8 shards
  (defaults: 5 layers, ef_construction 200, ef_search 50), wall build time
  and recall@10 against the exact answers; beside it one PyHNSW of
  --single-n vectors built in this process, and its build time extrapolated
  to n as n squared (building an unpruned graph grows as n squared);
- flat: ShardedFlat over 1,000,000 x 128 on 8 shards, search_batch of 1,000
  queries (k = 10), against one PyFlat in this process on a share of the
  same queries (queries per second), answers compared; and against one shard
  in this process, which answers a batch block by block as each shard does
  (how much of the gain is the cache, how much the cores);
- faults: the first search after one shard's process is killed, which
  rebuilds that shard;
- fan-out: the median time of one search on an 8-shard index of 8 vectors,
  once the run of searches has switched to the compiled graph, and on
  ordinary calls only; beside them a no-op call on each of 8 actors at once
  (the floor of ordinary calls).

Targets: graph <= 12 s with recall@10 >= 0.99; flat >= 5x one process;
fan-out <= 3 ms. The shards run on a local Ray instance of 8 CPUs; figures on
a shared machine vary with its load, which is printed.

    python bench/shard.py           # n = 100,000 graph, 1,000,000 flat
    python bench/shard.py --quick   # a smoke run on small sizes
"""

import argparse
import os
import signal
import statistics
import time

import numpy as np

from kelpra import PyFlat, PyHNSW

DIM, K, SHARDS = 128, 10, 8


def load():
    return "load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count())


def recall(found, truth):
    return float(np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, truth)]))


def lost_shard(index, call):
    """Seconds of the first call after one shard's process is killed."""
    import psutil

    pid = index._pids()[0]
    os.kill(pid, signal.SIGKILL)
    psutil.wait_procs([psutil.Process(pid)] if psutil.pid_exists(pid) else [], timeout=10)
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def exact_ids(x, queries):
    index = PyFlat(DIM)
    index.create(x)
    return [[i for i, _ in index.search(q, K)] for q in queries]


def graph(n, single_n, nq):
    from kelpra_shard import ShardedHNSW

    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, DIM))
    queries = rng.standard_normal((nq, DIM))
    truth = exact_ids(x, queries)
    with ShardedHNSW(DIM, metric="euclidean", shards=SHARDS) as index:
        start = time.perf_counter()
        index.create(x, progress=False)
        build = time.perf_counter() - start
        start = time.perf_counter()
        ids, _ = index.search_batch(queries, K)
        per_query = (time.perf_counter() - start) / nq
        rebuild = lost_shard(index, lambda: index.search(queries[0], K))
    sharded_recall = recall(ids.tolist(), truth)
    print(f"graph  {n:,} x {DIM} on {SHARDS} shards: build {build:.1f} s wall, "
          f"recall@10 {sharded_recall:.3f}, {per_query * 1e3:.2f} ms/query in a batch; "
          f"first search after a shard's SIGKILL (rebuild): {rebuild:.1f} s ({load()})")

    one = PyHNSW(DIM, metric="euclidean")
    start = time.perf_counter()
    one.create(x[:single_n])
    single = time.perf_counter() - start
    truth_single = exact_ids(x[:single_n], queries)
    lookup = {row.tobytes(): i for i, row in enumerate(x[:single_n])}
    found = [[lookup[np.asarray(v).tobytes()] for _, v in one.search(q, K)] for q in queries]
    print(f"graph  one PyHNSW of {single_n:,} in this process: build {single:.1f} s, recall@10 "
          f"{recall(found, truth_single):.3f}; n^2 extrapolation to {n:,}: {single * (n / single_n) ** 2:.0f} s "
          f"({single * (n / single_n) ** 2 / build:.0f}x the sharded wall time) ({load()})")


def flat(n, nq, single_nq):
    from kelpra_shard import ShardedFlat
    from kelpra_shard._shard import FlatShard

    rng = np.random.default_rng(2)
    x = rng.standard_normal((n, DIM))
    queries = rng.standard_normal((nq, DIM))
    with ShardedFlat(DIM, shards=SHARDS) as index:
        start = time.perf_counter()
        index.create(x, progress=False)
        create = time.perf_counter() - start
        index.search_batch(queries[:SHARDS], K)  # warm
        start = time.perf_counter()
        ids, distances = index.search_batch(queries, K)
        sharded = nq / (time.perf_counter() - start)
        rebuild = lost_shard(index, lambda: index.search(queries[0], K))
    # One shard in this process: the same cache blocking, one core.
    block = FlatShard(DIM, None)
    block.add(x, 0)
    start = time.perf_counter()
    block.search(queries[:single_nq], K)
    blocked = single_nq / (time.perf_counter() - start)
    del block
    one = PyFlat(DIM)
    one.create(x)
    del x
    start = time.perf_counter()
    answers = [one.search(q, K) for q in queries[:single_nq]]
    single = single_nq / (time.perf_counter() - start)
    same = all(
        [(i, d) for i, d in zip(ids[j].tolist(), distances[j].tolist())] == answers[j] for j in range(single_nq)
    )
    print(f"flat   {n:,} x {DIM} on {SHARDS} shards: create {create:.1f} s, search_batch of {nq:,}: "
          f"{sharded:.1f} queries/s; one PyFlat: {single:.2f} queries/s ({single_nq} queries), "
          f"{sharded / single:.1f}x; one blocked shard in this process: {blocked:.2f} queries/s, "
          f"{sharded / blocked:.1f}x; answers identical: {same}; first search after a shard's SIGKILL "
          f"(rebuild): {rebuild:.2f} s ({load()})")


def fan_out(calls):
    import ray

    from kelpra_shard import ShardedFlat, _engine
    from kelpra_shard._engine import ShardActor

    def median_search(index, q):
        times = []
        for _ in range(calls):
            start = time.perf_counter()
            index.search(q, K)
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    with ShardedFlat(DIM, shards=SHARDS) as index:
        index.create(np.random.default_rng(3).standard_normal((SHARDS, DIM)))
        engine = index._engine
        q = np.zeros(DIM)
        # A run of searches switches to the compiled graph once it has earned it.
        start = time.perf_counter()
        while not engine.answered["compiled"] and engine.answered["ordinary"] < 5_000:
            index.search(q, K)
        switch = time.perf_counter() - start
        before = engine.answered["ordinary"]
        compile_seconds = engine.fanout.compile_seconds if engine.fanout else float("nan")
        for _ in range(20):
            index.search(q, K)
        compiled = engine.answered["compiled"]
        search = median_search(index, q)
        compiled = engine.answered["compiled"] - compiled
        # The same searches on ordinary calls only.
        saved, _engine.RENT_SHARE = _engine.RENT_SHARE, float("inf")
        engine.drop_fanout()
        for _ in range(20):
            index.search(q, K)
        plain = median_search(index, q)
        _engine.RENT_SHARE = saved
    actors = [ray.remote(num_cpus=1)(ShardActor).remote("flat", {"dim": 1, "metric": None}) for _ in range(SHARDS)]
    ray.get([a.ready.remote() for a in actors])
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        ray.get([a.ready.remote() for a in actors])
        times.append(time.perf_counter() - start)
    for a in actors:
        ray.kill(a)
    print(f"fanout search on {SHARDS} shards of 1 vector: median {search * 1e3:.2f} ms per call through the "
          f"compiled graph ({compiled} of {calls} calls; compiled after {before} ordinary searches, "
          f"{switch:.2f} s, compile {compile_seconds:.2f} s); ordinary calls only: {plain * 1e3:.2f} ms; "
          f"a no-op on {SHARDS} actors: {statistics.median(times) * 1e3:.2f} ms ({load()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--graph-n", type=int, default=100_000)
    ap.add_argument("--single-n", type=int, default=20_000)
    ap.add_argument("--flat-n", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--single-queries", type=int, default=100)
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--only", choices=["graph", "flat", "fanout"], nargs="+", default=["fanout", "flat", "graph"])
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.graph_n, args.single_n, args.flat_n, args.queries, args.single_queries, args.calls = (
            8_000, 2_000, 100_000, 200, 20, 50)

    import kelpra_shard

    start = time.perf_counter()
    kelpra_shard.start(num_cpus=SHARDS)
    print(f"local Ray instance of {SHARDS} CPUs started in {time.perf_counter() - start:.1f} s ({load()})")
    try:
        if "fanout" in args.only:
            fan_out(args.calls)
        if "flat" in args.only:
            flat(args.flat_n, args.queries, args.single_queries)
        if "graph" in args.only:
            graph(args.graph_n, args.single_n, min(args.queries, 200))
    finally:
        kelpra_shard.stop()


if __name__ == "__main__":
    main()
