"""kelpra_shard's sharded indexes beside faiss and hnswlib, in one run on the
same data and the same 8 threads.

The shards run on a local Ray instance of 8 CPUs (loopback, token
authentication), one CPU and one thread per shard; the peers run in this
process on 8 threads. Data: the clustered set of bench/index.py (a seeded
mixture of gaussians, n x 128 float64, 1,000 queries, exact answers), read
from its cache (made there once when missing) and mapped from the file, so
that the caller's array is page cache and not counted as the index's memory.

- flat: ShardedFlatIndex over n x 128 on 8 shards: add, then the search of
  the 1,000 queries in one call (k = 10, best of 3, wall and CPU time of the
  driver and the shards), against faiss IndexFlatL2 (float32) on 8 threads
  with the same queries; recall@10 of both against the exact answers;
- graph: ShardedHNSWIndex (M 16, ef_construction 200) on 8 shards: build
  (wall, CPU of the shards), recall@10 over an ef sweep up to the first ef
  reaching 0.95, the single search (one query per call, median) and the
  throughput of the 1,000 queries in one call (best of 3) at that ef; against
  hnswlib on 8 threads at its own ef for recall 0.95 (single search on one
  thread, the batch on 8);
- reload: the first search after one shard's process is SIGKILLed, which
  places a new actor that loads the shard's file (flat and graph), and the
  load of that file alone in this process;
- memory: the proportional set size (PSS, /proc/PID/smaps_rollup) of the
  driver (less its mapping of the caller's data file), of every shard and of
  the raylet (which holds the object store), with the shards empty, at the
  largest total seen during the add and after it (RSS beside); against the
  data (n x 128 x 8 bytes, 4 with --dtype float32) and against the shards'
  files (data plus ids plus graph, as the index saves them), and beside it
  (not in the total) the PSS of the instance's other processes. ``--only
  memory`` runs the adds of both kinds and their memory alone;
- floor (``--only floor``, no data): what an empty shard's process holds,
  as PSS of 8 Ray workers at a time on kelpra_shard's local instance: Ray's
  worker with nothing imported, with an argument (Ray then builds its
  serializer, which imports pyarrow where it is installed), with numpy,
  kelpra_index and kelpra_shard imported, and a real empty shard; the
  instance's own processes and the driver; what each import adds in one
  process; and Ray's idle workers on an instance of every CPU with
  kelpra_shard's settings and with Ray's;
- fan-out: on the graph index, the median of one search as the index makes
  it (through the shards' sockets, kelpra_shard's lanes), the same through
  Ray's calls only, each with its CPU time per call (driver and shards), a
  shard's own walk for the query, a no-op call on each shard (the floor of
  ordinary calls), and a compiled Ray graph over the shards' actors sending
  the same packed request, with its compile time and the CPU the shards burn
  while the graph waits (the figures behind keeping it or not);
- where a batch's time goes: for the flat search and the graph batch, each
  shard's own search of the same queries timed inside the shard (all at
  once, best of 3); the sharded time less the slowest shard's is the
  fan-out's, the wire's and the merge's.

Targets: flat within 1.5x faiss; graph build within 1.5x hnswlib, recall@10
at least 0.95, single search within 3 ms, batch throughput within 1.5x
hnswlib's; reload of a shard of 125,000 vectors within 5 s; memory at most
1.2x data plus graph. The machine is shared: the load is recorded beside
every figure.

    python bench/shard.py --json bench/results/shard.json   # n = 1,000,000 (~40 min)
    python bench/shard.py --quick                           # n = 100,000
    python bench/shard.py --quick --dtype float32 --json bench/results/shard_100k_float32.json
    python bench/shard.py --only memory --dtype float32 float64 --json bench/results/shard-memory-s4.json
    python bench/shard.py --only floor --json bench/results/shard-floor-s4.json
"""

import argparse
import contextlib
import os
import resource
import shutil
import signal
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from index import data_path, prepare, recall, source_commit, versions  # noqa: E402

DIM, K, SHARDS, THREADS = 128, 10, 8, 8
M, EF_CONSTRUCTION = 16, 200
# Steps of an eighth or less, so that both sides are compared at nearly equal recall.
EFS = [10, 11, 12, 14, 16, 18, 20, 24, 28, 32, 36, 40, 48, 56, 64, 72, 80, 96, 112, 128, 144, 160, 192, 224, 256,
       288, 320, 384, 448, 512]
TARGET_RECALL = 0.95
NQ, SEED = 1000, 1


def load():
    return os.getloadavg()[0]


def note(text):
    print(f"{text} (load {load():.1f})", flush=True)


def self_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def cpu_of(pids):
    import psutil

    total = 0.0
    for pid in pids:
        try:
            t = psutil.Process(pid).cpu_times()
            total += t.user + t.system
        except psutil.Error:
            pass
    return total


def timed(fn, pids=()):
    """(wall seconds, CPU seconds of this process and of pids, result)."""
    c0, s0, t0 = self_cpu(), cpu_of(pids), time.perf_counter()
    out = fn()
    wall = time.perf_counter() - t0
    return wall, self_cpu() - c0 + cpu_of(pids) - s0, out


def best_of(n, fn, pids=()):
    runs = [timed(fn, pids) for _ in range(n)]
    wall, cpu, out = min(runs, key=lambda r: r[0])
    return {"seconds": wall, "cpu_s": cpu, "load": load()}, out


def median_ms(fn, calls):
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def single(fn, calls, pids=()):
    """One query per call: median and best wall time, and the CPU time per
    call of this process and of pids."""
    times = []
    c0, s0 = self_cpu(), cpu_of(pids)
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    cpu = (self_cpu() - c0 + cpu_of(pids) - s0) / calls
    return {"median_ms": statistics.median(times) * 1e3, "best_ms": min(times) * 1e3, "cpu_ms": cpu * 1e3,
            "calls": calls, "load": load()}


def _timed_search(store, queries, k, options, threads):
    t0 = time.perf_counter()
    store.search(queries, k, options, threads)
    return time.perf_counter() - t0


def shards_compute(index, queries, options, repeat=3):
    """Seconds each shard's store takes for the search alone (timed in the
    shard, all shards at once, best of ``repeat``): what the sharded search
    costs beyond them is the fan-out, the wire and the merge."""
    import ray

    q = np.ascontiguousarray(queries, dtype=np.float64)
    ref = ray.put(q)
    runs = [ray.get([a.__ray_call__.remote(_timed_search, ref, K, options, index._threads) for a in index._actors])
            for _ in range(repeat)]
    slowest = min(runs, key=max)
    return {"each_s": slowest, "slowest_s": max(slowest), "load": load()}


def with_lanes(index, on):
    """The index searching small batches through its shards' sockets (on)
    or through Ray's calls only (off)."""
    import dataclasses

    index._policy = dataclasses.replace(index._policy, lanes=on)


# --- memory -------------------------------------------------------------------


def pss(pid):
    """{field: bytes} of /proc/PID/smaps_rollup (Pss, Pss_Anon, ...)."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name.startswith("Pss") or name == "Rss":
                    out[name] = int(rest.split()[0]) * 1024
    except OSError:
        pass
    return out


def mapped_pss(path):
    """PSS of this process's mappings of the file ``path``."""
    total, inside = 0, False
    real = os.path.realpath(path)
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                inside = len(head) >= 6 and head[5] == real
            elif inside and line.startswith("Pss:"):
                total += int(line.split()[1]) * 1024
    return total


def raylet_pids():
    import psutil

    found = []
    for p in psutil.Process().children(recursive=True):
        try:
            if "raylet" in " ".join(p.cmdline()[:1]):
                found.append(p.pid)
        except psutil.Error:
            pass
    return found


def shmem():
    """Bytes of shared memory on the machine (/proc/meminfo Shmem: the object
    store's pages live there; other processes' count too)."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Shmem:"):
                return int(line.split()[1]) * 1024
    return 0


def memory(shard_pids, data_file):
    """PSS (each shared page split between the processes mapping it, so
    that the sum counts the object store's pages once) and RSS of the driver,
    the shards and the raylet (which holds the object store)."""
    mine = pss(os.getpid())
    mapped = mapped_pss(data_file)
    raylets = raylet_pids()
    parts = {"driver": [mine], "shards": [pss(p) for p in shard_pids], "raylet_and_object_store": [pss(p) for p in raylets]}
    out = {name: sum(m.get("Pss", 0) for m in ms) for name, ms in parts.items()}
    out["driver"] -= mapped
    out["total"] = sum(out.values())
    out["rss"] = {name: sum(m.get("Rss", 0) for m in ms) for name, ms in parts.items()}
    # Not in the total: the instance's other processes (GCS, monitors, agents, idle workers).
    out["other_ray_processes"] = sum(p["pss"] for p in ray_processes(exclude=set(shard_pids) | set(raylets)).values())
    out["driver_anon"] = mine.get("Pss_Anon", 0)
    out["machine_shmem"] = shmem()
    out["load"] = load()
    return out


class Peak:
    """The largest total PSS seen while a call runs (sampled every 0.5 s)."""

    def __init__(self, shard_pids, data_file):
        import threading

        self.args, self.peak, self.stop = (shard_pids, data_file), None, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.5):
            m = memory(*self.args)
            if self.peak is None or m["total"] > self.peak["total"]:
                self.peak = m

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def files_bytes(folder):
    """The shards' files with their logs of writes (none after an add that
    folded them into the files)."""
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith((".kidx", ".kidx.log")))


def memory_record(before, after, n, folder, dtype, peak=None):
    data = n * DIM * np.dtype(dtype).itemsize
    files = files_bytes(folder)
    out = {"empty_shards": before, "after_add": after, "data_bytes": data, "files_bytes": files,
           "total_over_files": after["total"] / files, "growth_over_files": (after["total"] - before["total"]) / files,
           "measured_by": "PSS of the driver (less its mapping of the data file), the shards and the raylet"}
    if peak is not None:
        out["peak_during_add"] = peak
        out["peak_growth_over_files"] = (peak["total"] - before["total"]) / files
    return out


def measured_add(index, x, data_file):
    """The add of x with the memory before, at its peak and after (once Ray
    has had a moment to free the add's objects): (add figures, memory)."""
    pids = index._pids()
    before = memory(pids, data_file)
    with Peak(pids, data_file) as peak:
        wall, cpu, _ = timed(lambda: index.add(x), pids)
    time.sleep(2.0)
    record = memory_record(before, memory(pids, data_file), len(x), index.path, index.dtype, peak.peak)
    return {"seconds": wall, "cpu_s": cpu, "load": load()}, record


def memory_only(x, data_file, dtype):
    """The adds of the flat and the graph index with their memory, without
    the searches and the peers, each on a Ray instance of its own (so that
    the object store's pages of one add are not counted in the next one's
    empty shards)."""
    import kelpra_shard
    from kelpra_shard import ShardedFlatIndex, ShardedHNSWIndex

    out = {}
    for kind, make in (("flat", lambda: ShardedFlatIndex(DIM, shards=SHARDS, dtype=dtype)),
                       ("graph", lambda: ShardedHNSWIndex(DIM, m=M, ef_construction=EF_CONSTRUCTION, seed=SEED,
                                                          shards=SHARDS, dtype=dtype))):
        kelpra_shard.start(num_cpus=SHARDS)
        try:
            with removed_after(make()) as index:
                add, mem = measured_add(index, x, data_file)
        finally:
            kelpra_shard.stop()
        out[kind] = {"add": add, "memory": mem}
        after, before = mem["after_add"], mem["empty_shards"]
        note(f"{kind} {dtype}: add {add['seconds']:.1f} s (CPU {add['cpu_s']:.0f} s); PSS driver "
             f"{after['driver'] / 2**20:.0f}, shards {after['shards'] / 2**20:.0f}, raylet+store "
             f"{after['raylet_and_object_store'] / 2**20:.0f} MiB = {mem['total_over_files']:.2f}x files "
             f"({mem['files_bytes'] / 2**20:.0f} MiB), growth over the empty shards {mem['growth_over_files']:.2f}x, "
             f"peak growth {mem.get('peak_growth_over_files', float('nan')):.2f}x; "
             f"empty processes {before['total'] / 2**20:.0f} MiB")
    return out


# --- what an empty shard's process holds ---------------------------------------

# Modules whose presence in a worker the floor part reports.
WATCHED = ("numpy", "pyarrow", "tqdm", "kelpra_index", "kelpra_shard")


class Probe:
    """An actor that imports ``modules``: a Ray worker with them, beside a
    shard's actor. Made without an argument, it is Ray's worker as it is;
    any argument makes Ray build its serializer in the worker, which imports
    pyarrow (and numpy) where pyarrow is installed. Pickled by value with
    this script, so the worker imports nothing of the benchmark."""

    def __init__(self, *modules):
        import importlib
        import sys

        self.before = [m for m in WATCHED if m in sys.modules]
        for name in modules:
            importlib.import_module(name)

    def loaded(self):
        import sys

        return {"before_its_own_imports": self.before, "after": [m for m in WATCHED if m in sys.modules]}


def per_process(pids):
    """The mean smaps_rollup fields of the processes, with their threads."""
    time.sleep(1.0)  # the workers' start-up settles
    each = [pss(p) for p in pids]
    out = {name: sum(m.get(name, 0) for m in each) / len(each) for name in ("Pss", "Pss_Anon", "Pss_File", "Rss")}
    out["threads"] = len(os.listdir(f"/proc/{pids[0]}/task"))
    return out


def named(title, count, timeout=120.0):
    """The pids of this process's descendants titled ``title``, once there
    are ``count`` of them (Ray titles an actor's worker once it is made)."""
    import psutil

    deadline = time.monotonic() + timeout
    while True:
        found = []
        for p in psutil.Process().children(recursive=True):
            try:
                if p.name() == title or " ".join(p.cmdline()).strip() == title:
                    found.append(p.pid)
            except psutil.Error:
                pass
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def ray_processes(exclude=frozenset()):
    """PSS of every process of the local instance (this process's
    descendants, less ``exclude``) by name, with their count."""
    import psutil

    out = {}
    for p in psutil.Process().children(recursive=True):
        if p.pid in exclude:
            continue
        try:
            name, line = p.name(), p.cmdline()
        except psutil.Error:
            continue
        if name.startswith("python") and len(line) > 1:  # Ray's Python processes, by script
            name = os.path.basename(next((a for a in line[1:] if a.endswith(".py")), line[1]))
        entry = out.setdefault(name, {"count": 0, "pss": 0})
        entry["count"] += 1
        entry["pss"] += pss(p.pid).get("Pss", 0)
    return out


IMPORT_STEPS = ("import ray", "import numpy", "import pyarrow", "import kelpra_index", "import kelpra_shard")


def imports_in_one_process():
    """What each import adds to a fresh interpreter (PSS and its anonymous,
    private part; shared libraries count whole here, split between the
    workers in a node): Ray, numpy, pyarrow, kelpra_index, kelpra_shard, in
    that order."""
    import json
    import subprocess

    code = (
        "import json, sys\n"
        "def rollup():\n"
        "    out = {}\n"
        "    for line in open('/proc/self/smaps_rollup'):\n"
        "        name, _, rest = line.partition(':')\n"
        "        if name in ('Pss', 'Pss_Anon'): out[name] = int(rest.split()[0]) * 1024\n"
        "    return out\n"
        "out, last = [], rollup()\n"
        "out.append(('python', last))\n"
        "for step in sys.argv[1:]:\n"
        "    try: exec(step)\n"
        "    except ImportError: out.append((step, None)); continue\n"
        "    now = rollup(); out.append((step, {k: now[k] - last[k] for k in now})); last = now\n"
        "print(json.dumps(out))\n")
    proc = subprocess.run([sys.executable, "-c", code, *IMPORT_STEPS], capture_output=True, text=True, check=True)
    return dict(json.loads(proc.stdout.strip().splitlines()[-1]))


def idle_workers(config):
    """Ray's idle workers on a local instance of every CPU of the machine
    with ``config`` as its settings: after its start, with 8 empty shards
    placed, and 3 s after an add from 6 object refs (whose tasks take
    workers of their own), with the seconds the start and the placing took."""
    import psutil
    import ray

    import kelpra_shard
    from kelpra_shard import ShardedFlatIndex, _runtime

    def idle():
        found = [p for p in psutil.Process().children(recursive=True) if p.name() == "ray::IDLE"]
        return {"count": len(found), "pss": sum(pss(p.pid).get("Pss", 0) for p in found)}

    kept, _runtime.LOCAL_CONFIG = _runtime.LOCAL_CONFIG, config
    try:
        t0 = time.perf_counter()
        kelpra_shard.start()
        out = {"config": config, "cpus": int(ray.cluster_resources()["CPU"]), "start_s": time.perf_counter() - t0}
        time.sleep(3.0)
        out["after_start"] = idle()
        t0 = time.perf_counter()
        with removed_after(ShardedFlatIndex(16, shards=SHARDS)) as index:
            out["place_s"] = time.perf_counter() - t0
            out["with_the_shards"] = idle()
            rng = np.random.default_rng(SEED)
            index.add([ray.put(rng.random((1000, 16))) for _ in range(6)])
            time.sleep(3.0)
            out["after_an_add_from_refs"] = idle()
        out["load"] = load()
    finally:
        kelpra_shard.stop()
        _runtime.LOCAL_CONFIG = kept
    return out


def floor():
    """PSS of 8 Ray workers at a time (the mean of one) on kelpra_shard's
    local instance, importing more and more up to a shard's actor; the
    instance's own processes; the driver; each import's cost in one
    process; the idle workers of the instance's settings beside Ray's."""
    import ray

    import kelpra_shard
    from kelpra_shard import ShardedFlatIndex, _runtime

    out = {"driver_before_start": pss(os.getpid())}
    kelpra_shard.start(num_cpus=SHARDS)
    try:
        time.sleep(3.0)
        out["driver_after_start"] = pss(os.getpid())
        out["ray_processes_at_start"] = ray_processes()
        probe = ray.remote(Probe).options(num_cpus=1, max_restarts=0)
        kinds = {"ray_worker_no_argument": (), "with_an_argument": ("sys",), "numpy": ("numpy",),
                 "kelpra_index": ("numpy", "kelpra_index"), "kelpra_shard": ("kelpra_shard",)}
        out["workers"] = {}
        for name, modules in kinds.items():
            actors = [probe.remote(*modules) for _ in range(SHARDS)]
            try:
                # Measured before any call: a call's own arguments and answer
                # would make Ray build its serializer in the worker.
                record = per_process(named("ray::Probe", SHARDS))
                record["modules"] = ray.get(actors[0].loaded.remote())
            finally:
                for a in actors:
                    ray.kill(a)
            out["workers"][name] = record
            deadline = time.monotonic() + 30.0
            while named("ray::Probe", 1, timeout=0.0) and time.monotonic() < deadline:  # gone before the next kind
                time.sleep(0.1)
        with removed_after(ShardedFlatIndex(DIM, shards=SHARDS)) as index:
            out["workers"]["empty_shard"] = per_process(index._pids())
            out["driver_with_the_index"] = pss(os.getpid())
            out["ray_processes_with_the_index"] = ray_processes()
        out["load"] = load()
    finally:
        kelpra_shard.stop()
    for name, w in out["workers"].items():
        note(f"floor: {name}: PSS {w['Pss'] / 2**20:.1f} MiB (anonymous {w['Pss_Anon'] / 2**20:.1f}, RSS "
             f"{w['Rss'] / 2**20:.1f}), {w['threads']} threads")
    out["imports_in_one_process"] = imports_in_one_process()
    ray_defaults = {k: v for k, v in _runtime.LOCAL_CONFIG.items()
                    if k not in ("prestart_worker_first_driver", "num_workers_soft_limit")}
    out["idle_workers"] = {"kelpra_shard": idle_workers(dict(_runtime.LOCAL_CONFIG)),
                           "ray_defaults": idle_workers(ray_defaults)}
    for name, w in out["idle_workers"].items():
        note(f"floor: idle workers with {name}'s settings on {w['cpus']} CPUs: "
             + ", ".join(f"{k} {w[k]['count']} ({w[k]['pss'] / 2**20:.0f} MiB)"
                         for k in ("after_start", "with_the_shards", "after_an_add_from_refs"))
             + f"; start {w['start_s']:.1f} s, placing 8 shards {w['place_s']:.1f} s")
    return out


# --- a lost shard -------------------------------------------------------------


def reload_after_kill(index, query, ef_options):
    """Seconds of the first search after shard 0's process is SIGKILLed,
    and of loading that shard's file and replaying its log in this process
    (the part of the reload that is not Ray placing a new actor)."""
    import psutil

    from kelpra_shard import _store, _writelog

    pid = index._pids()[0]
    size = index._lengths[0]
    os.kill(pid, signal.SIGKILL)
    psutil.wait_procs([psutil.Process(pid)] if psutil.pid_exists(pid) else [], timeout=10)
    t0 = time.perf_counter()
    index.search(query, K, **ef_options)
    seconds = time.perf_counter() - t0
    file, log = index._file(0), _writelog.log_file(index._file(0))
    t0 = time.perf_counter()
    loaded = _store.ShardStore(index._kind, index._shard_params(0), file, 1, writer=False,
                               committed=int(index._state["writes"]))
    file_load = time.perf_counter() - t0
    del loaded
    return {"seconds": seconds, "file_load_s": file_load, "shard_vectors": size,
            "file_bytes": os.path.getsize(file) if os.path.exists(file) else 0,
            "log_bytes": os.path.getsize(log) if os.path.exists(log) else 0, "load": load()}


@contextlib.contextmanager
def removed_after(index):
    """The index, closed and its folder removed afterwards."""
    try:
        with index:
            yield index
    finally:
        shutil.rmtree(index.path, ignore_errors=True)


# --- the runs -----------------------------------------------------------------


def flat(x, queries, truth, data_file, calls, dtype):
    import faiss

    from kelpra_shard import ShardedFlatIndex

    out = {}
    with removed_after(ShardedFlatIndex(DIM, shards=SHARDS, dtype=dtype)) as index:
        pids = index._pids()
        out["add"], out["memory"] = measured_add(index, x, data_file)
        index.search(queries[:SHARDS], K)
        out["search"], (ids, _) = best_of(3, lambda: index.search(queries, K), pids)
        out["search"]["recall"] = recall(ids, truth)
        out["search"]["shards_compute"] = shards_compute(index, queries, {"filter": None})
        out["search"]["fanout_overhead_s"] = out["search"]["seconds"] - out["search"]["shards_compute"]["slowest_s"]
        out["single"] = single(lambda: index.search(queries[0], K), calls, pids)
        out["single_search_ms"] = out["single"]["median_ms"]
        out["reload"] = reload_after_kill(index, queries[0], {})
    note(f"flat  sharded: add {out['add']['seconds']:.1f} s, search of {len(queries)}: "
         f"{out['search']['seconds']:.2f} s (CPU {out['search']['cpu_s']:.1f} s; slowest shard's own "
         f"{out['search']['shards_compute']['slowest_s']:.2f} s), recall {out['search']['recall']:.3f}, "
         f"single {out['single_search_ms']:.1f} ms, reload {out['reload']['seconds']:.2f} s, memory "
         f"{out['memory']['after_add']['total'] / 2**20:.0f} MiB = {out['memory']['total_over_files']:.2f}x files")
    faiss.omp_set_num_threads(THREADS)
    x32 = np.ascontiguousarray(x, dtype=np.float32)
    peer = faiss.IndexFlatL2(DIM)
    peer.add(x32)
    del x32
    q32 = np.ascontiguousarray(queries, dtype=np.float32)
    out["faiss"], (_, ids) = best_of(3, lambda: peer.search(q32, K))
    out["faiss"]["recall"] = recall(ids, truth)
    del peer
    out["search_over_faiss"] = out["search"]["seconds"] / out["faiss"]["seconds"]
    note(f"flat  faiss IndexFlatL2 on {THREADS} threads: {out['faiss']['seconds']:.2f} s "
         f"(CPU {out['faiss']['cpu_s']:.1f} s); sharded / faiss {out['search_over_faiss']:.2f}x")
    return out


def sweep(search, truth):
    """Recall at each ef up to the first reaching TARGET_RECALL; that ef."""
    points = []
    for ef in EFS:
        ids = search(ef)
        points.append({"ef": ef, "recall": recall(ids, truth)})
        if points[-1]["recall"] >= TARGET_RECALL:
            return points, ef
    return points, EFS[-1]


def fan_out(index, query, ef, calls):
    """Ordinary calls against a compiled graph over the same actors."""
    import ray
    from ray.dag import InputNode, MultiOutputNode

    from kelpra_shard._policy import pack_request

    pids = index._pids()
    actors = list(index._actors)
    out = {"ordinary_search_ms": median_ms(lambda: index.search(query, K, ef=ef), calls),
           "noop_calls_ms": median_ms(lambda: ray.get([a.size.remote() for a in actors]), calls)}
    # The same search through Ray's calls (the index's path without lanes),
    # and through the lanes, one after the other.
    with_lanes(index, False)
    out["ray_calls"] = single(lambda: index.search(query, K, ef=ef), calls, pids)
    with_lanes(index, True)
    out["lanes"] = single(lambda: index.search(query, K, ef=ef), calls, pids)
    options = {"filter": None, "ef": ef}
    one = np.ascontiguousarray(query.reshape(1, DIM), dtype=np.float64)
    out["shard_walk_ms"] = max(statistics.median(
        ray.get([a.__ray_call__.remote(_timed_search, one, K, options, 1) for a in actors])) for _ in range(20)) * 1e3
    request = pack_request(np.ascontiguousarray(query.reshape(1, DIM)), K, {"filter": None, "ef": ef}, 1)
    t0 = time.perf_counter()
    with InputNode() as node:
        dag = MultiOutputNode([a.search_packed.bind(node) for a in actors])
    compiled = dag.experimental_compile(_buffer_size_bytes=1 << 20)
    out["compile_s"] = time.perf_counter() - t0
    try:
        ray.get(compiled.execute(request))
        out["compiled_search_ms"] = median_ms(lambda: ray.get(compiled.execute(request)), calls)
        out["ordinary_search_ms_beside"] = median_ms(lambda: index.search(query, K, ef=ef), calls)
        c0 = cpu_of(pids)
        time.sleep(3.0)
        out["shards_idle_cores_compiled"] = (cpu_of(pids) - c0) / 3.0
    finally:
        compiled.teardown()
    time.sleep(1.0)
    c0 = cpu_of(pids)
    time.sleep(3.0)
    out["shards_idle_cores_ordinary"] = (cpu_of(pids) - c0) / 3.0
    out["load"] = load()
    note(f"fanout single search: lanes {out['lanes']['median_ms']:.2f} ms (CPU {out['lanes']['cpu_ms']:.2f}), Ray calls "
         f"{out['ray_calls']['median_ms']:.2f} ms (CPU {out['ray_calls']['cpu_ms']:.2f}), a shard's own walk "
         f"{out['shard_walk_ms']:.2f} ms")
    note(f"fanout single search: ordinary {out['ordinary_search_ms']:.1f} ms "
         f"({out['ordinary_search_ms_beside']:.1f} beside the graph), no-op calls {out['noop_calls_ms']:.1f} ms, "
         f"compiled {out['compiled_search_ms']:.1f} ms (compile {out['compile_s']:.1f} s; the idle shards burn "
         f"{out['shards_idle_cores_compiled']:.2f} cores with the graph, {out['shards_idle_cores_ordinary']:.2f} without)")
    return out


def graph(x, queries, truth, data_file, calls, dtype):
    import hnswlib

    from kelpra_shard import ShardedHNSWIndex

    out = {}
    sharded = ShardedHNSWIndex(DIM, m=M, ef_construction=EF_CONSTRUCTION, seed=SEED, shards=SHARDS, dtype=dtype)
    with removed_after(sharded) as index:
        pids = index._pids()
        out["build"], out["memory"] = measured_add(index, x, data_file)
        note(f"graph sharded: build {out['build']['seconds']:.1f} s (CPU {out['build']['cpu_s']:.0f} s)")
        out["sweep"], ef = sweep(lambda ef: index.search(queries, K, ef=ef)[0], truth)
        out["ef"] = ef
        out["recall"] = out["sweep"][-1]["recall"]
        out["batch"], _ = best_of(3, lambda: index.search(queries, K, ef=ef), pids)
        out["batch"]["qps"] = len(queries) / out["batch"]["seconds"]
        out["batch"]["shards_compute"] = shards_compute(index, queries, {"filter": None, "ef": ef})
        out["batch"]["fanout_overhead_s"] = out["batch"]["seconds"] - out["batch"]["shards_compute"]["slowest_s"]
        out["single"] = single(lambda: index.search(queries[0], K, ef=ef), calls, pids)
        out["single_search_ms"] = out["single"]["median_ms"]
        out["fanout"] = fan_out(index, queries[0], ef, calls)
        out["reload"] = reload_after_kill(index, queries[0], {"ef": ef})
    note(f"graph sharded: recall {out['recall']:.3f} at ef {ef}, batch {out['batch']['qps']:.0f} q/s (slowest shard's "
         f"own {out['batch']['shards_compute']['slowest_s'] * 1e3:.0f} ms of {out['batch']['seconds'] * 1e3:.0f}), single "
         f"{out['single_search_ms']:.1f} ms, reload {out['reload']['seconds']:.2f} s, memory "
         f"{out['memory']['after_add']['total'] / 2**20:.0f} MiB = {out['memory']['total_over_files']:.2f}x files")

    x32 = np.ascontiguousarray(x, dtype=np.float32)
    peer = hnswlib.Index("l2", DIM)
    peer.init_index(max_elements=len(x), M=M, ef_construction=EF_CONSTRUCTION, random_seed=SEED)
    wall, cpu, _ = timed(lambda: peer.add_items(x32, np.arange(len(x)), num_threads=THREADS))
    del x32
    hn = {"build": {"seconds": wall, "cpu_s": cpu, "load": load()}}
    note(f"graph hnswlib: build {wall:.1f} s (CPU {cpu:.0f} s) on {THREADS} threads")

    def search(ef, threads=THREADS, q=queries):
        peer.set_ef(ef)
        return peer.knn_query(q, k=K, num_threads=threads)[0]

    hn["sweep"], hn["ef"] = sweep(search, truth)
    hn["recall"] = hn["sweep"][-1]["recall"]
    hn["batch"], _ = best_of(3, lambda: search(hn["ef"]))
    hn["batch"]["qps"] = len(queries) / hn["batch"]["seconds"]
    hn["single"] = single(lambda: search(hn["ef"], 1, queries[:1]), calls)
    hn["single_search_ms"] = hn["single"]["median_ms"]
    out["hnswlib"] = hn
    del peer
    out["build_over_hnswlib"] = out["build"]["seconds"] / hn["build"]["seconds"]
    out["hnswlib_qps_over_batch"] = hn["batch"]["qps"] / out["batch"]["qps"]
    note(f"graph hnswlib: recall {hn['recall']:.3f} at ef {hn['ef']}, batch {hn['batch']['qps']:.0f} q/s, single "
         f"{hn['single_search_ms']:.2f} ms; sharded build / hnswlib {out['build_over_hnswlib']:.2f}x, "
         f"hnswlib q/s / sharded {out['hnswlib_qps_over_batch']:.2f}x")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--quick", action="store_true", help="n = 100,000")
    ap.add_argument("--calls", type=int, default=200, help="single searches per median")
    ap.add_argument("--only", choices=["flat", "graph", "memory", "floor"], nargs="+", default=["flat", "graph"],
                    help="memory: only the adds of both kinds and their memory; floor: what an empty shard's "
                         "process holds (no data)")
    ap.add_argument("--dtype", choices=["float64", "float32"], nargs="+", default=["float64"],
                    help="the shards' stored vectors (the memory part runs each dtype given; the others the first)")
    ap.add_argument("--json", metavar="PATH", help="write every figure to PATH as JSON")
    args = ap.parse_args()
    n = 100_000 if args.quick else args.n

    import kelpra_shard

    m = machine.machine()
    commit = source_commit()  # the checkout this run starts from
    print(machine.describe(m), flush=True)
    results = {}
    if "floor" in args.only:  # first, before this process holds any data
        results["floor"] = floor()
    if args.only == ["floor"]:
        n = 0
    else:
        prepare("clustered", n, NQ, SEED)
        data_file = data_path("clustered", n, NQ, SEED, "data")
        x = np.load(data_file, mmap_mode="r")
        queries = np.load(data_path("clustered", n, NQ, SEED, "queries"))
        truth = np.load(data_path("clustered", n, NQ, SEED, "truth"))
    if "flat" in args.only or "graph" in args.only:
        t0 = time.perf_counter()
        kelpra_shard.start(num_cpus=SHARDS)
        note(f"local Ray instance of {SHARDS} CPUs (127.0.0.1, token authentication) in {time.perf_counter() - t0:.1f} s")
        try:
            if "flat" in args.only:
                results["flat"] = flat(x, queries, truth, data_file, args.calls, args.dtype[0])
            if "graph" in args.only:
                results["graph"] = graph(x, queries, truth, data_file, args.calls, args.dtype[0])
        finally:
            kelpra_shard.stop()
    if "memory" in args.only:
        results["memory"] = {dtype: memory_only(x, data_file, dtype) for dtype in args.dtype}
    if args.json:
        machine.write_json(args.json, {
            "benchmark": "shard", "machine": m, "versions": versions(), "commit": commit,
            "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "load_average_end": load(),
            "data": "clustered", "n": n, "dim": DIM, "dtype": args.dtype[0] if len(args.dtype) == 1 else args.dtype, "k": K, "shards": SHARDS,
            "threads": THREADS, "m": M, "ef_construction": EF_CONSTRUCTION, "queries": NQ,
            "target_recall": TARGET_RECALL, "results": results})
        print(f"wrote {args.json}")


if __name__ == "__main__":
    main()
