"""Writes to a sharded index: many small adds, and the reload of a graph
shard that has a write log to replay.

- adds: 100,000 x 128 float32 rows (the clustered set of bench/index.py)
  added in 100 calls of 1,000 to a ShardedFlatIndex and to a
  ShardedHNSWIndex (M 16, ef_construction 200) on 8 shards of one CPU each
  (a local Ray instance, loopback, token authentication), by this checkout
  and, with ``--before REV``, by kelpra_shard's sources at REV (``git
  archive``), each put first on the path of a process of its own, shards
  included (the compiled kelpra_index is the one installed): wall time of the
  adds, CPU time of the driver and the shards, the bytes the shards wrote
  (``write_bytes`` of /proc/PID/io, what reaches the disk layer) and the
  folder's bytes at the end, best of ``--repeat`` runs;
- replay: a graph shard of 125,000 x 128 float32 (the first rows of the
  clustered 1,000,000 set; M 16, ef_construction 200) loaded in this process
  from its file alone and from its file and a log of the rows of
  FoldPolicy's threshold, on one thread and on two (``--threads``): the
  rate of rows re-inserted per second, which sets that threshold;
- reload: the first search through a ShardedHNSWIndex of one shard after
  the SIGKILL of that shard, whose file holds 125,000 rows and whose log the
  rows of the threshold (no fold yet): the new actor loads the file and
  replays the log.

    python bench/shard_writes.py --before main --json bench/results/shard_writes.json
    python bench/shard_writes.py --only replay reload --json bench/results/shard_writes_replay.json
"""

import argparse
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from index import data_path, prepare, source_commit, versions  # noqa: E402
from shard import cpu_of, load, note, self_cpu  # noqa: E402

DIM, SHARDS, M, EF_CONSTRUCTION = 128, 8, 16, 200
ROWS, CALLS = 100_000, 100
SHARD_ROWS = 125_000
STEP = 125  # a shard's part of an add of 1,000 rows over 8 shards
HERE = os.path.dirname(os.path.abspath(__file__))
GRAPH = {"dim": DIM, "metric": "euclidean", "m": M, "ef_construction": EF_CONSTRUCTION, "ef_search": 64,
         "seed": 1, "dtype": "float32"}


def written(pids):
    """Bytes the processes have written to storage so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/io") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("write_bytes"))
        except (OSError, StopIteration):
            pass
    return total


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))


def one_add_run(kind, x, folder):
    """Adds x in CALLS calls into a new sharded index; its figures."""
    from kelpra_shard import ShardedFlatIndex, ShardedHNSWIndex

    if kind == "flat":
        index = ShardedFlatIndex(DIM, dtype="float32", shards=SHARDS, path=folder)
    else:
        index = ShardedHNSWIndex(DIM, m=M, ef_construction=EF_CONSTRUCTION, seed=1, dtype="float32",
                                 shards=SHARDS, path=folder)
    try:
        pids = index._pids()
        step = len(x) // CALLS
        w0, c0, s0, t0 = written(pids), self_cpu(), cpu_of(pids), time.perf_counter()
        for start in range(0, len(x), step):
            index.add(x[start:start + step])
        wall = time.perf_counter() - t0
        out = {"seconds": wall, "cpu_s": self_cpu() - c0 + cpu_of(pids) - s0,
               "shards_wrote_bytes": written(pids) - w0, "folder_bytes": folder_bytes(folder),
               "rows": len(index), "load": load()}
        t0 = time.perf_counter()
    finally:
        index.close()
    out["close_s"] = time.perf_counter() - t0
    out["folder_bytes_after_close"] = folder_bytes(folder)
    return out


def adds_child(kinds, repeat):
    """The adds' runs, in this process (started by ``adds``); prints them as JSON."""
    import kelpra_shard

    x = np.ascontiguousarray(np.load(data_path("clustered", ROWS, 1000, 1, "data"), mmap_mode="r"), dtype=np.float32)
    kelpra_shard.start(num_cpus=SHARDS)
    try:
        import ray

        where = ray.remote(lambda: os.path.dirname(__import__("kelpra_shard").__file__)).options(num_cpus=0)
        results = {"kelpra_shard": os.path.dirname(kelpra_shard.__file__), "kelpra_shard_of_workers": ray.get(where.remote())}
        for kind in kinds:
            runs = []
            for _ in range(repeat):
                folder = tempfile.mkdtemp(prefix="kelpra-writes-")
                try:
                    runs.append(one_add_run(kind, x, folder))
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
            results[kind] = {"best": min(runs, key=lambda r: r["seconds"]), "runs": runs}
    finally:
        kelpra_shard.stop()
    print(json.dumps(results), flush=True)


def adds(kinds, repeat, before):
    """The adds' figures of kelpra_shard at ``before`` and of this checkout,
    each side in a child process of its own, one after the other."""
    prepare("clustered", ROWS, 1000, 1)
    sides, out = {}, {}
    with contextlib.ExitStack() as cleanup:
        if before:
            sources = tempfile.mkdtemp(prefix="kelpra-shard-before-")
            cleanup.callback(shutil.rmtree, sources, ignore_errors=True)
            archive = subprocess.run(["git", "-C", os.path.dirname(HERE), "archive", before, "python/kelpra_shard"],
                                     check=True, capture_output=True).stdout
            subprocess.run(["tar", "-x", "-C", sources], input=archive, check=True)
            sides["before"] = os.path.join(sources, "python")
        here = tempfile.mkdtemp(prefix="kelpra-shard-after-")  # this checkout's kelpra_shard alone
        cleanup.callback(shutil.rmtree, here, ignore_errors=True)
        shutil.copytree(os.path.join(os.path.dirname(HERE), "python", "kelpra_shard"),
                        os.path.join(here, "kelpra_shard"), ignore=shutil.ignore_patterns("__pycache__"))
        sides["after"] = here
        for side, path in sides.items():
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (path, os.environ.get("PYTHONPATH")) if p))
            code = (f"import sys; sys.path.insert(0, {HERE!r}); import shard_writes; "
                    f"shard_writes.adds_child({kinds!r}, {repeat})")
            note(f"adds by {side} ({path})")
            proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
            if proc.returncode != 0:
                raise RuntimeError(f"the adds by {side} failed:\n{proc.stderr[-3000:]}")
            out[side] = json.loads(proc.stdout.strip().splitlines()[-1])
            for kind in kinds:
                best = out[side][kind]["best"]
                note(f"  {kind}: {best['seconds']:.2f} s wall, {best['cpu_s']:.2f} s CPU, the shards wrote "
                     f"{best['shards_wrote_bytes'] / 2**20:.0f} MiB")
    if before:
        out["ratio_before_to_after"] = {
            kind: {what: out["before"][kind]["best"][what] / max(out["after"][kind]["best"][what], 1e-9)
                   for what in ("seconds", "cpu_s", "shards_wrote_bytes")} for kind in kinds}
    return out


def graph_shard(folder):
    """A graph shard's file of SHARD_ROWS rows (built once, kept in the
    folder) and rows that follow them."""
    import kelpra_index

    prepare("clustered", 1_000_000, 1000, 1)
    x = np.load(data_path("clustered", 1_000_000, 1000, 1, "data"), mmap_mode="r")
    more = np.ascontiguousarray(x[SHARD_ROWS:SHARD_ROWS + 20_000], dtype=np.float32)
    file = os.path.join(folder, "shard-0000.kidx")
    if not os.path.exists(file):
        t0 = time.perf_counter()
        index = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=EF_CONSTRUCTION, seed=1, dtype="float32")
        index.add(np.ascontiguousarray(x[:SHARD_ROWS], dtype=np.float32), threads=8)
        index.save(file)
        note(f"built a graph of {SHARD_ROWS:,} rows in {time.perf_counter() - t0:.1f} s (8 threads)")
    return file, more


def ids_from(start, n):
    return np.arange(start, start + n, dtype=np.uint64)


def replay(folder, repeat, threads_list):
    """The load of a graph shard from its file alone and with a log of the
    fold threshold's rows, on each number of threads given."""
    return {str(threads): replay_on(folder, repeat, threads) for threads in threads_list}


def replay_on(folder, repeat, threads):
    from kelpra_shard import _store
    from kelpra_shard._writelog import FoldPolicy, log_file

    file, more = graph_shard(folder)
    rows = FoldPolicy().graph_rows * threads
    work = tempfile.mkdtemp(prefix="kelpra-replay-", dir=folder)
    try:
        copy = os.path.join(work, os.path.basename(file))
        shutil.copy(file, copy)
        writer = _store.ShardStore("hnsw", GRAPH, copy, 1, committed=0, policy=FoldPolicy(graph_rows=10**9))
        for write, start in enumerate(range(0, rows, STEP), 1):
            n = min(STEP, rows - start)
            writer.add(write, (more[start:start + n], ids_from(SHARD_ROWS + start, n), None))
            writer.commit(write)
        del writer
        times = {}
        for label, upto in (("file", 0), ("file_and_log", None)):
            runs = []
            for _ in range(repeat):
                c0, t0 = self_cpu(), time.perf_counter()
                store = _store.ShardStore("hnsw", GRAPH, copy, threads, writer=False, committed=upto)
                runs.append((time.perf_counter() - t0, self_cpu() - c0))
                assert len(store) == SHARD_ROWS + (rows if upto is None else 0)
                del store
            wall, cpu = min(runs)
            times[label] = {"seconds": wall, "cpu_s": cpu, "load": load()}
        replay_s = times["file_and_log"]["seconds"] - times["file"]["seconds"]
        out = {"threads": threads, "shard_rows": SHARD_ROWS, "log_rows": rows, "log_bytes": os.path.getsize(log_file(copy)),
               "file_bytes": os.path.getsize(copy), **times, "replay_rows_per_s": rows / replay_s}
        note(f"replay: the file alone {times['file']['seconds']:.2f} s, the file and {rows:,} rows of log "
             f"{times['file_and_log']['seconds']:.2f} s: {out['replay_rows_per_s']:.0f} rows/s on {threads} thread(s)")
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


def reload(folder):
    """The first search after a SIGKILL of a one-shard graph index whose
    file holds SHARD_ROWS rows and whose log the threshold's rows."""
    import psutil

    import kelpra_shard
    from kelpra_shard import _sharded
    from kelpra_shard._writelog import FoldPolicy, log_file

    file, more = graph_shard(folder)
    work = tempfile.mkdtemp(prefix="kelpra-reload-", dir=folder)
    shard_file = os.path.join(work, os.path.basename(file))
    shutil.copy(file, shard_file)
    state = {"format": _sharded.FORMAT, "kind": "hnsw", "params": GRAPH, "shards": 1, "replicas": 1,
             "options": {"num_cpus": 1, "memory": None, "resources": None}, "next_id": SHARD_ROWS, "schema": {},
             "writes": 0}
    with open(os.path.join(work, _sharded.MANIFEST), "w") as f:
        json.dump(state, f)
    kelpra_shard.start(num_cpus=2)
    try:
        index = kelpra_shard.open(work)
        try:
            added = 0
            while added + STEP <= FoldPolicy().graph_rows:
                index.add(more[added:added + STEP])
                added += STEP
            log_bytes = os.path.getsize(log_file(shard_file))
            pid = index._pids()[0]
            os.kill(pid, signal.SIGKILL)
            psutil.wait_procs([psutil.Process(pid)] if psutil.pid_exists(pid) else [], timeout=10)
            t0 = time.perf_counter()
            index.search(more[0], 10)
            seconds = time.perf_counter() - t0
            out = {"seconds": seconds, "shard_rows": len(index), "log_rows": added, "log_bytes": log_bytes,
                   "file_bytes": os.path.getsize(shard_file), "load": load()}
            note(f"reload of a killed shard of {len(index):,} rows, {added:,} of them in its log: {seconds:.2f} s")
            return out
        finally:
            index.close()
    finally:
        kelpra_shard.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", choices=["adds", "replay", "reload"], nargs="+", default=["adds", "replay", "reload"])
    ap.add_argument("--kinds", choices=["flat", "hnsw"], nargs="+", default=["flat", "hnsw"])
    ap.add_argument("--before", metavar="REV", help="kelpra_shard's sources at REV, measured beside this checkout")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2], help="the replay's threads")
    ap.add_argument("--folder", default=os.path.join(tempfile.gettempdir(), f"kelpra-bench-writes-{os.getuid()}"),
                    help="where the graph shard's file is built once and kept")
    ap.add_argument("--json", metavar="PATH")
    args = ap.parse_args()
    m = machine.machine()
    print(machine.describe(m), flush=True)
    os.makedirs(args.folder, exist_ok=True)
    results = {}
    if "adds" in args.only:
        results["adds"] = adds(args.kinds, args.repeat, args.before)
    if "replay" in args.only:
        results["replay"] = replay(args.folder, args.repeat, args.threads)
    if "reload" in args.only:
        results["reload"] = reload(args.folder)
    if args.json:
        machine.write_json(args.json, {
            "benchmark": "shard_writes", "machine": m, "versions": versions(), "commit": source_commit(),
            "before": args.before, "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "load_average_end": load(), "rows": ROWS, "calls": CALLS, "dim": DIM, "dtype": "float32",
            "shards": SHARDS, "m": M, "ef_construction": EF_CONSTRUCTION, "results": results})
        print(f"wrote {args.json}")


if __name__ == "__main__":
    main()
