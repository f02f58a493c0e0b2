"""kelpra_index against hnswlib, faiss and usearch, on the same data and the
same threads.

For every data set (clustered: a seeded mixture of gaussians of several
spreads; gaussian) and size n (x 128), each library builds its graph in a
child process of its own (M 16, ef_construction 200, `--threads` threads,
8 by default) and is measured there:

- build: wall time and CPU time (user + system of the whole process);
- memory per vector: the growth of the resident set (VmRSS) over the build,
  and its peak, divided by n. The data is resident before the build starts,
  so this is what the index holds beyond the caller's array: kelpra_index
  keeps float64 vectors (1,024 bytes of the 128 x 8), the peers float32 (512);
- an ef sweep on one thread, one query per call (the ann-benchmarks way):
  recall@10 against the exact answers, queries per second and the median
  latency, up to recall 0.999 or a point that takes over 40 s; the smallest
  ef of each library reaching recall 0.95 and 0.99;
- throughput on `--threads` threads at those two efs: all queries in one
  call, best of 3;
- filtered search at selectivities 50%, 10%, 1% and 0.1% (an integer tag per
  row, uniform in [0, 1000); the filter keeps the rows whose tag is below
  selectivity x 1000): kelpra_index's metadata filter, hnswlib's filter
  callable and faiss's IDSelectorBitmap, at each library's ef for recall 0.99,
  one thread, calls of 10 queries until `--filter-queries` are answered or
  20 s are spent; recall@10 against the exact answers among the kept rows.

Beside the graphs:

- flat: kelpra_index.FlatIndex.search (float64, exact) against faiss
  IndexFlatL2 (float32), 1,000 queries in one call on `--threads` threads,
  best of 3 (and the mean CPU time of the 3);
- build speed-up: the build at one thread against `--threads` threads
  (at the sizes of `--speedup-sizes`);
- build time against n: builds only at the sizes of `--curve-sizes`
  (gaussian data);
- Ctrl-C: a child runs a long add or search, the parent sends SIGINT and
  measures the time until the child has its KeyboardInterrupt (or, for a
  library that does not answer signals, until the call returns).

Exact answers are computed once per data set (float64) and cached with the
data in $KELPRA_BENCH_CACHE (default: a directory under the system's temporary
directory). Results are written as JSON; with --merge, the records of an
existing file that this run did not measure are kept, each record carrying
the time and load it was measured at.

    python bench/index.py --json bench/results/index.json          # n = 100,000
    python bench/index.py --sizes 100000 1000000 --json ...        # also 1M (long)
    python bench/index.py --quick                                  # n = 20,000, a smoke run
    python bench/index.py --libs hnswlib faiss usearch --merge --json ...
"""

import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
from hnsw import make_data, peak_mb, reset_peak, _status_mb  # noqa: E402

DIM = 128
K = 10
M, EF_CONSTRUCTION = 16, 200
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096]
SWEEP_SECONDS = 40.0  # the sweep stops after a point whose queries took longer
TARGETS = (0.95, 0.99)
SELECTIVITIES = (0.5, 0.1, 0.01, 0.001)
TAGS = 1000
FILTER_SECONDS = 20.0  # per selectivity and library, at least 10 queries
GRAPHS = ("kelpra_index", "kelpra_index_f32", "hnswlib", "faiss", "usearch")
HERE = os.path.dirname(os.path.abspath(__file__))


def cache_dir():
    path = os.environ.get("KELPRA_BENCH_CACHE") or os.path.join(
        tempfile.gettempdir(), f"kelpra-bench-index-{os.getuid()}")
    os.makedirs(path, exist_ok=True)
    return path


def data_path(kind, n, nq, seed, what):
    return os.path.join(cache_dir(), f"{kind}-{n}-{nq}-{seed}-{what}.npy")


def exact_top(data, queries, k, rows=None):
    """Ids of the k nearest stored vectors of every query (float64, squared
    distances through the norms), among `rows` when given."""
    import numpy as np

    x = data if rows is None else data[rows]
    rows = np.arange(len(x)) if rows is None else np.asarray(rows)
    out = np.full((len(queries), k), -1, dtype=np.int64)  # -1 where fewer than k rows are kept
    if len(x) == 0:
        return out
    kk = min(k, len(x))
    norms = (x * x).sum(1)
    block = max(1, (1 << 27) // len(x))  # 1 GB of distances at most
    for start in range(0, len(queries), block):
        q = queries[start:start + block]
        d = norms[None, :] - 2.0 * (q @ x.T)
        idx = np.argpartition(d, kk - 1, axis=1)[:, :kk] if kk < len(x) else np.tile(np.arange(len(x)), (len(q), 1))
        order = np.argsort(np.take_along_axis(d, idx, 1), axis=1, kind="stable")
        out[start:start + len(q), :kk] = rows[np.take_along_axis(idx, order, 1)]
    return out


def prepare(kind, n, nq, seed):
    """The data, queries, tags and exact answers of one data set, made once
    and kept in the cache."""
    import numpy as np

    if os.path.exists(data_path(kind, n, nq, seed, "truth-filtered")):
        return
    t0 = time.perf_counter()
    data, queries = make_data(kind, n, nq, seed)
    tags = np.random.default_rng(seed + 7).integers(0, TAGS, n)
    np.save(data_path(kind, n, nq, seed, "data"), data)
    np.save(data_path(kind, n, nq, seed, "queries"), queries)
    np.save(data_path(kind, n, nq, seed, "tags"), tags)
    np.save(data_path(kind, n, nq, seed, "truth"), exact_top(data, queries, K))
    filtered = np.stack([exact_top(data, queries, K, np.flatnonzero(tags < round(s * TAGS)))
                         for s in SELECTIVITIES])
    np.save(data_path(kind, n, nq, seed, "truth-filtered"), filtered)
    print(f"  prepared {kind} n={n:,}: data and exact answers in {time.perf_counter() - t0:.1f} s "
          f"({cache_dir()})", flush=True)


def load(kind, n, nq, seed, what):
    import numpy as np

    return np.load(data_path(kind, n, nq, seed, what))


def recall(got, truth):
    """Share of the true neighbours found (a truth of -1 is no neighbour)."""
    found = sum(len(set(g.tolist()) & set(t.tolist()) - {-1}) for g, t in zip(got, truth))
    return found / max(1, int((truth >= 0).sum()))


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def best_of(n, fn):
    return min(timed(fn) for _ in range(n))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


# --- The libraries, each behind the same small face -------------------------
#
# build(data, threads, tags)  ->  index (tags: kelpra_index stores them as
#                                 metadata, the peers filter by row number)
# search(q, k, ef, threads)   ->  ids (q: one vector -> 1-D, a matrix -> 2-D)
# filtered(queries, ef, s)    ->  ids among the rows with tag < s x 1000,
#                                 or None where the library has no filter
# save(path)                  ->  the index written to one file, the
#                                 library's own way (its size per vector is
#                                 recorded beside the memory)


class Kelpra:
    name = "kelpra_index"
    dtype = "float64"  # of the arrays handed over
    stored = "float64"  # of the vectors the index keeps

    def build(self, data, threads, tags=None):
        import kelpra_index

        self.index = kelpra_index.HNSWIndex(DIM, "euclidean", m=M, ef_construction=EF_CONSTRUCTION, seed=1,
                                            dtype=self.stored)
        self.index.add(data, metadata=None if tags is None else {"tag": tags}, threads=threads)

    def search(self, q, ef, threads):
        return self.index.search(q, K, ef=ef, threads=threads)[0]

    def filtered(self, queries, ef, s):
        keep = {"tag": list(range(round(s * TAGS)))}
        return self.index.search(queries, K, filter=keep, ef=ef, threads=1)[0]

    def save(self, path):
        self.index.save(path)


class KelpraF32(Kelpra):
    """dtype="float32": the same float64 data and queries, the vectors rounded
    to float32 at add."""
    name = "kelpra_index_f32"
    stored = "float32"


class Hnswlib:
    name = "hnswlib"
    dtype = "float32"

    def build(self, data, threads, tags=None):
        import hnswlib

        self.index = hnswlib.Index(space="l2", dim=DIM)
        self.index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION, random_seed=1)
        self.index.add_items(data, num_threads=threads)
        self.tags = tags

    def search(self, q, ef, threads):
        self.index.set_ef(ef)
        ids = self.index.knn_query(q, k=K, num_threads=threads)[0]
        return ids[0] if q.ndim == 1 else ids

    def filtered(self, queries, ef, s):
        # The cheapest callable there is: a list's own __getitem__.
        allowed = (self.tags < round(s * TAGS)).tolist()
        self.index.set_ef(ef)
        return self.index.knn_query(queries, k=K, num_threads=1, filter=allowed.__getitem__)[0]

    def save(self, path):
        self.index.save_index(path)


class Faiss:
    name = "faiss"
    dtype = "float32"

    def build(self, data, threads, tags=None):
        import faiss

        faiss.omp_set_num_threads(threads)
        self.index = faiss.IndexHNSWFlat(DIM, M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(data)
        self.tags = tags

    def search(self, q, ef, threads):
        import faiss

        faiss.omp_set_num_threads(threads)
        self.index.hnsw.efSearch = ef
        ids = self.index.search(q.reshape(-1, DIM), K)[1]
        return ids[0] if q.ndim == 1 else ids

    def filtered(self, queries, ef, s):
        import faiss
        import numpy as np

        faiss.omp_set_num_threads(1)
        bits = np.packbits(self.tags < round(s * TAGS), bitorder="little")
        selector = faiss.IDSelectorBitmap(len(self.tags), faiss.swig_ptr(bits))
        params = faiss.SearchParametersHNSW(sel=selector, efSearch=ef)
        return self.index.search(queries, K, params=params)[1]

    def save(self, path):
        import faiss

        faiss.write_index(self.index, path)


class Usearch:
    name = "usearch"
    dtype = "float32"

    def build(self, data, threads, tags=None):
        import numpy as np
        from usearch.index import Index

        self.index = Index(ndim=DIM, metric="l2sq", dtype="f32", connectivity=M, expansion_add=EF_CONSTRUCTION)
        self.index.add(np.arange(len(data)), data, threads=threads)

    def search(self, q, ef, threads):
        self.index.expansion_search = ef
        return self.index.search(q, K, threads=threads).keys

    def filtered(self, queries, ef, s):
        return None  # no filter in its Python interface

    def save(self, path):
        self.index.save(path)

LIBS = {lib.name: lib for lib in (Kelpra, KelpraF32, Hnswlib, Faiss, Usearch)}


def versions():
    out = {}
    for name, module in (("hnswlib", "hnswlib"), ("faiss", "faiss"), ("usearch", "usearch"),
                         ("numpy", "numpy"), ("kelpra_index", "kelpra_index")):
        try:
            mod = __import__(module)
        except ImportError:
            continue
        out[name] = getattr(mod, "__version__", None) or _dist_version(module)
    return out


def _dist_version(module):
    from importlib import metadata

    for dist in (module, module + "-cpu", "kelpra"):
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            continue
    return None


def importable(name):
    module = {"kelpra_index": "kelpra_index", "kelpra_index_f32": "kelpra_index", "hnswlib": "hnswlib",
              "faiss": "faiss", "usearch": "usearch"}[name]
    try:
        mod = __import__(module)
    except ImportError:
        return False
    return not name.startswith("kelpra_index") or hasattr(mod, "HNSWIndex")


# --- Children: one measurement each, printing one JSON line ------------------


def child_graph(lib, kind, n, nq, seed, threads, filter_queries, sweep):
    """Builds one graph and measures it."""
    import numpy as np

    impl = LIBS[lib]()
    data = load(kind, n, nq, seed, "data").astype(impl.dtype)
    queries = load(kind, n, nq, seed, "queries").astype(impl.dtype)
    tags = load(kind, n, nq, seed, "tags") if sweep else None
    if tags is not None and lib.startswith("kelpra_index"):
        tags = tags.tolist()  # metadata as the Python list a caller would hand over, made before the count
    base = reset_peak()
    cpu0, t0 = cpu_s(), time.perf_counter()
    impl.build(data, threads, tags)
    build, build_cpu = time.perf_counter() - t0, cpu_s() - cpu0
    rss, peak = _status_mb("VmRSS") - base, peak_mb() - base
    out = {"build_s": build, "build_cpu_s": build_cpu, "threads": threads,
           "rss_bytes_per_vector": rss * (1 << 20) / n, "peak_bytes_per_vector": peak * (1 << 20) / n,
           "memory_measured_by": "VmRSS growth over the build (and its peak), data already resident"}
    if lib == "usearch":
        out["own_bytes_per_vector"] = impl.index.memory_usage / n
    if sweep:
        out.update(file_size(impl, n))
    if not sweep:
        print(json.dumps(out))
        return
    truth = load(kind, n, nq, seed, "truth")
    points = []
    for ef in EFS:
        times, found = [], []
        for q in queries:
            t = time.perf_counter()
            found.append(impl.search(q, ef, 1))
            times.append(time.perf_counter() - t)
        r = recall(np.array(found), truth)
        points.append({"ef": ef, "recall": r, "qps": len(queries) / sum(times),
                       "latency_us_median": statistics.median(times) * 1e6})
        if r >= 0.999 or sum(times) > SWEEP_SECONDS:
            break
    out["sweep"] = points
    at = {}
    for target in TARGETS:
        hit = next((p for p in points if p["recall"] >= target), None)
        if hit is None:
            continue
        ef = hit["ef"]
        ids = impl.search(queries, ef, threads)
        seconds = best_of(3, lambda: impl.search(queries, ef, threads))
        at[str(target)] = {"ef": ef, "recall_1t": hit["recall"], "latency_us_median_1t": hit["latency_us_median"],
                           "qps_1t": hit["qps"], "qps_threads": len(queries) / seconds,
                           "recall_threads": recall(ids, truth)}
    out["at_recall"] = at
    ef_f = at.get("0.99", {}).get("ef", points[-1]["ef"])
    filtered_truth = load(kind, n, nq, seed, "truth-filtered")
    rows = []
    for i, s in enumerate(SELECTIVITIES):
        # In calls of 10 queries, until all are done or the time is spent (a
        # filter callable into Python is slow where few rows are kept).
        found, seconds = [], 0.0
        for start in range(0, filter_queries, 10):
            t = time.perf_counter()
            ids = impl.filtered(queries[start:min(start + 10, filter_queries)], ef_f, s)
            seconds += time.perf_counter() - t
            if ids is None:
                break
            found.append(ids)
            if seconds > FILTER_SECONDS:
                break
        if not found:
            break
        ids = np.concatenate(found)
        rows.append({"selectivity": s, "ef": ef_f, "recall": recall(ids, filtered_truth[i][:len(ids)]),
                     "qps": len(ids) / seconds, "queries": len(ids)})
    out["filtered"] = rows
    print(json.dumps(out))


def file_size(impl, n):
    """The size of the library's own file of the index, per vector, and the
    time its save took (the file is written beside the data cache and
    removed)."""
    path = os.path.join(cache_dir(), f"saved-{impl.name}-{os.getpid()}.index")
    try:
        t0 = time.perf_counter()
        impl.save(path)
        seconds = time.perf_counter() - t0
        return {"file_bytes_per_vector": os.path.getsize(path) / n, "save_s": seconds}
    finally:
        if os.path.exists(path):
            os.unlink(path)


def child_flat(lib, kind, n, nq, seed, threads):
    """Exact search of the queries in one call: FlatIndex or IndexFlatL2."""
    data = load(kind, n, nq, seed, "data")
    queries = load(kind, n, nq, seed, "queries")
    truth = load(kind, n, nq, seed, "truth")
    if lib == "kelpra_index":
        import kelpra_index

        index = kelpra_index.FlatIndex(DIM)
        index.add(data, threads=threads)

        def search():
            return index.search(queries, K, threads=threads)[0]
    else:
        import faiss

        faiss.omp_set_num_threads(threads)
        index = faiss.IndexFlatL2(DIM)
        index.add(data.astype("float32"))
        q32 = queries.astype("float32")

        def search():
            return index.search(q32, K)[1]
    ids = search()
    cpu0 = cpu_s()
    seconds = best_of(3, search)
    print(json.dumps({"seconds": seconds, "cpu_s_mean": (cpu_s() - cpu0) / 3, "qps": len(queries) / seconds,
                      "threads": threads,
                      "queries": len(queries), "recall": recall(ids, truth)}))


def child_interrupt(lib, op, kind, n, nq, seed, threads, rows=2_000_000):
    """Sets up a long call, says "ready", makes the call and reports when it
    ended: by KeyboardInterrupt or by returning."""
    import numpy as np

    data = load(kind, n, nq, seed, "data")
    queries = load(kind, n, nq, seed, "queries")
    if lib == "kelpra_index":
        import kelpra_index

        if op == "add":
            index = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=EF_CONSTRUCTION, seed=1)
            call = lambda: index.add(data, threads=threads)  # noqa: E731
        elif op == "flat-search":
            index = kelpra_index.FlatIndex(DIM)
            index.add(data, threads=threads)
            many = np.tile(queries, (50, 1))
            call = lambda: index.search(many, K, threads=threads)  # noqa: E731
        elif op == "search":
            index = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=64, seed=1)
            index.add(data[:20_000], threads=threads)
            many = np.tile(queries, (200, 1))
            call = lambda: index.search(many, K, ef=1024, threads=threads)  # noqa: E731
        else:
            index, call = by_id_call(op, threads, rows)
    else:  # hnswlib add, for comparison
        import hnswlib

        index = hnswlib.Index(space="l2", dim=DIM)
        index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=1)
        data32 = data.astype(np.float32)
        call = lambda: index.add_items(data32, num_threads=threads)  # noqa: E731
    # Python leaves SIGINT ignored when it starts with it ignored (as under a
    # shell's background job); an interactive caller has the default handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # The calls by id take a second or two: the parent sends the signal half
    # way through the time a whole call took here.
    print("ready" + (f" {call.seconds / 2}" if hasattr(call, "seconds") else ""), flush=True)
    try:
        call()
        how = "returned"
    except KeyboardInterrupt:
        # A call that returned before the signal came, which then
        # interrupted the removal of its file, was not interrupted.
        how = "returned" if getattr(call, "completed", False) else "KeyboardInterrupt"
    t = getattr(call, "ended", None) or time.monotonic()
    after = {}
    if lib == "kelpra_index" and op == "remove":
        after["removed_after"] = rows - len(index)
    if lib == "kelpra_index" and op == "add":
        after["len_after"] = len(index)
        if len(index):
            after["searchable_after"] = int((index.search(queries[0], K, threads=1)[0] >= 0).sum())
    print(json.dumps({"ended_by": how, "monotonic": t, **after}), flush=True)


def by_id_call(op, threads, n):
    """A FlatIndex of n rows (of dimension 2, with one int metadata column;
    2,000,000 by default) and the call `op` on all of its ids (a
    tenth of them for metadata), timed once whole: the calls by id, the
    conversions of Python lists and the calls on files."""
    import pickle

    import numpy as np
    import kelpra_index

    rows = np.random.default_rng(2).standard_normal((n, 2))
    index = kelpra_index.FlatIndex(2)
    index.add(rows, metadata={"n": np.arange(n) % 1000}, threads=threads)
    ids = np.arange(n)
    path = os.path.join(cache_dir(), f"interrupt-{os.getpid()}.index")
    state = pickle.dumps(index) if op in ("unpickle", "load") else None
    if state is not None:
        index.save(path)
    listed = ids.tolist()
    made = []
    calls = {
        "get": lambda: index.get(ids),
        "get-list": lambda: index.get(listed),
        "metadata": lambda: index.metadata(ids[: n // 10]),
        "remove": lambda: index.remove(ids),
        # Each into a new index, kept: freeing an index of 2,000,000 distinct
        # values takes 0.1-0.2 s here (a node per value counted), which a
        # temporary's end would add to the call's.
        "add-metadata-list": lambda: made.append(kelpra_index.FlatIndex(2))
        or made[-1].add(rows, metadata={"n": listed}, threads=threads),
        "pickle": lambda: pickle.dumps(index),
        "unpickle": lambda: pickle.loads(state),
        "save": lambda: index.save(path),
        "load": lambda: kelpra_index.FlatIndex.load(path),
    }
    call = calls[op]
    t = time.perf_counter()
    call()
    seconds = time.perf_counter() - t
    if op == "remove":
        index.add(rows, ids=ids)

    # The file is removed after the call's end is taken: freeing a large
    # file's blocks takes a tenth of a second per 100 MB here, the bench's
    # time, not the call's.
    def timed_call():
        try:
            call()
            timed_call.completed = True
        finally:
            timed_call.ended = time.monotonic()
            if os.path.exists(path):
                os.unlink(path)
    timed_call.seconds = seconds
    return index, timed_call


BY_ID_OPS = ("get", "get-list", "metadata", "remove", "add-metadata-list", "pickle", "unpickle", "save", "load")


def run_child(args, *argv, timeout=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", *map(str, argv)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout} s"}
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines()
        return {"error": lines[-1] if lines else f"exit status {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def interrupt_once(lib, op, kind, n, nq, seed, threads, delay, rows):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "interrupt", lib, op, kind, n, nq, seed, threads,
           rows]
    proc = subprocess.Popen(list(map(str, cmd)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            proc.wait()
            return {"error": proc.stderr.read().strip().splitlines()[-1:] or "no ready line"}
        if len(ready) > 1:
            delay = float(ready[1])
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if not line.strip():
        return {"error": proc.stderr.read().strip().splitlines()[-1:] or "no answer"}
    r = json.loads(line)
    return {"ended_by": r["ended_by"], "seconds_after_sigint": r["monotonic"] - sent, "sent_after_s": delay,
            "whole_call_s": 2 * delay if len(ready) > 1 else None, "load_average_1min": os.getloadavg()[0],
            **{k: v for k, v in r.items() if k.endswith("_after")}}


# --- The parent ---------------------------------------------------------------


def source_commit():
    """The commit of the checkout the benchmark runs from (kelpra_index is
    installed from it), or None outside a git checkout."""
    proc = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return proc.stdout.strip() or None if proc.returncode == 0 else None


def stamp(record):
    record["when"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    record["load_average_1min"] = os.getloadavg()[0]
    record["commit"] = source_commit()
    return record


def describe_graph(r):
    head = f"  {r['library']:<13} build {r['build_s']:7.1f} s (CPU {r['build_cpu_s']:7.1f} s)" \
           f"  RSS {r['rss_bytes_per_vector']:6.0f} B/vec (peak {r['peak_bytes_per_vector']:6.0f})" \
           + (f"  file {r['file_bytes_per_vector']:6.0f} B/vec" if "file_bytes_per_vector" in r else "")
    lines = [head]
    for target, a in r.get("at_recall", {}).items():
        lines.append(f"      recall {target}: ef {a['ef']:>4}, 1 thread {a['latency_us_median_1t']:7.0f} us "
                     f"({a['qps_1t']:7.0f} q/s), {r['threads']} threads {a['qps_threads']:8.0f} q/s")
    if "sweep" in r and len(r.get("at_recall", {})) < len(TARGETS):
        lines.append(f"      best recall {max(p['recall'] for p in r['sweep']):.3f} at ef {r['sweep'][-1]['ef']}")
    for f in r.get("filtered", []):
        lines.append(f"      filter {f['selectivity']:>6.1%}: recall {f['recall']:.3f}, {f['qps']:8.0f} q/s (ef {f['ef']})")
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        what, rest = sys.argv[2], sys.argv[3:]
        if what == "graph":
            lib, kind, n, nq, seed, threads, fq, sweep = rest
            child_graph(lib, kind, int(n), int(nq), int(seed), int(threads), int(fq), sweep == "1")
        elif what == "flat":
            lib, kind, n, nq, seed, threads = rest
            child_flat(lib, kind, int(n), int(nq), int(seed), int(threads))
        else:
            lib, op, kind, n, nq, seed, threads, rows = rest
            child_interrupt(lib, op, kind, int(n), int(nq), int(seed), int(threads), int(rows))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000])
    ap.add_argument("--data", nargs="+", default=["clustered", "gaussian"], choices=["clustered", "gaussian"])
    ap.add_argument("--libs", nargs="+", default=list(GRAPHS), choices=list(GRAPHS))
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--filter-queries", type=int, default=200)
    ap.add_argument("--speedup-sizes", type=int, nargs="*", default=[100_000],
                    help="sizes at which every library also builds on one thread (clustered data)")
    ap.add_argument("--curve-sizes", type=int, nargs="*", default=[10_000, 30_000, 300_000],
                    help="extra sizes built (gaussian, no search) for the build-time-against-n picture")
    ap.add_argument("--skip", nargs="*", default=[], choices=["graph", "flat", "speedup", "curve", "interrupt"])
    ap.add_argument("--interrupt-ops", nargs="*", default=None,
                    help="the Ctrl-C measurements to make (default all: add, search, flat-search, "
                         + ", ".join(BY_ID_OPS) + ")")
    ap.add_argument("--interrupt-rows", type=int, default=2_000_000,
                    help="rows of the FlatIndex the calls by id and on files are interrupted on")
    ap.add_argument("--quick", action="store_true", help="n = 20,000, 200 queries, a smoke run")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--core", default=os.path.join(HERE, "..", "build", "bench-driver", "bench", "hnsw_core"),
                    help="the C++ driver, which reports kelpra's kernel path")
    ap.add_argument("--json", metavar="PATH", help="write every figure to PATH as JSON")
    ap.add_argument("--merge", action="store_true", help="keep the records of PATH this run does not measure")
    args = ap.parse_args()
    if args.quick:
        args.sizes, args.queries, args.filter_queries = [20_000], 200, 100
        args.speedup_sizes, args.curve_sizes = [20_000], [5_000]
    # The peers and numpy's BLAS stay within the threads given.
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)
    libs = [lib for lib in args.libs if importable(lib)]
    m = machine.machine(args.core)
    print(machine.describe(m))
    print(f"dim {DIM}, k {K}, M {M}, ef_construction {EF_CONSTRUCTION}, {args.threads} threads, "
          f"{args.queries} queries; libraries: {', '.join(libs)}"
          + (f" (not importable: {', '.join(set(args.libs) - set(libs))})" if set(args.libs) - set(libs) else ""),
          flush=True)
    nq, seed, T = args.queries, args.seed, args.threads
    records = []

    def add(record):
        records.append(stamp(record))
        if args.json:
            write(args, m, records)

    if "graph" not in args.skip or "flat" not in args.skip or "speedup" not in args.skip:
        for kind in args.data:
            for n in sorted(set(args.sizes) | set(args.speedup_sizes if "speedup" not in args.skip else [])):
                prepare(kind, n, nq, seed)
    for kind in args.data:
        for n in args.sizes:
            if "graph" not in args.skip:
                print(f"{kind}, n = {n:,}: graphs", flush=True)
                for lib in libs:
                    r = run_child(args, "graph", lib, kind, n, nq, seed, T, args.filter_queries, 1)
                    if "error" in r:
                        print(f"  {lib}: failed: {r['error']}", flush=True)
                        continue
                    add({"kind": "graph", "data": kind, "n": n, "library": lib, **r})
                    print(describe_graph(records[-1]), flush=True)
            if "flat" not in args.skip:
                for lib in ("kelpra_index", "faiss"):
                    if lib not in libs and not (lib == "kelpra_index" and flat_importable()):
                        continue
                    r = run_child(args, "flat", lib, kind, n, nq, seed, T)
                    if "error" in r:
                        print(f"  flat {lib}: failed: {r['error']}", flush=True)
                        continue
                    add({"kind": "flat", "data": kind, "n": n, "library": lib, **r})
                    print(f"  flat {lib:<13} {nq} queries, {T} threads: {r['seconds']:.3f} s "
                          f"({r['qps']:.0f} q/s), recall {r['recall']:.4f}", flush=True)
    if "speedup" not in args.skip:
        for n in args.speedup_sizes:
            kind = args.data[0]
            print(f"{kind}, n = {n:,}: build on 1 thread against {T}", flush=True)
            for lib in libs:
                many = next((r for r in records if r["kind"] == "graph" and r["library"] == lib
                             and r["n"] == n and r["data"] == kind), None)
                if many is None:
                    many = run_child(args, "graph", lib, kind, n, nq, seed, T, 0, 0)
                one = run_child(args, "graph", lib, kind, n, nq, seed, 1, 0, 0)
                if "error" in one or "error" in many:
                    print(f"  {lib}: failed: {one.get('error') or many.get('error')}", flush=True)
                    continue
                add({"kind": "speedup", "data": kind, "n": n, "library": lib, "threads": T,
                     "build_s_1": one["build_s"], "build_cpu_s_1": one["build_cpu_s"],
                     "build_s_threads": many["build_s"], "build_cpu_s_threads": many["build_cpu_s"],
                     "speedup": one["build_s"] / many["build_s"]})
                print(f"  {lib:<13} 1 thread {one['build_s']:7.1f} s, {T} threads {many['build_s']:7.1f} s: "
                      f"{records[-1]['speedup']:.2f}x", flush=True)
    if "curve" not in args.skip:
        print(f"gaussian: build time against n, {T} threads", flush=True)
        for n in args.curve_sizes:
            prepare("gaussian", n, nq, seed)
            for lib in libs:
                r = run_child(args, "graph", lib, "gaussian", n, nq, seed, T, 0, 0)
                if "error" in r:
                    print(f"  {lib}: failed: {r['error']}", flush=True)
                    continue
                add({"kind": "build", "data": "gaussian", "n": n, "library": lib, **r})
                print(f"  n {n:>9,} {lib:<13} {r['build_s']:7.2f} s (CPU {r['build_cpu_s']:7.1f} s)", flush=True)
    if "interrupt" not in args.skip:
        n = 20_000 if args.quick else 100_000
        prepare("gaussian", n, nq, seed)
        print(f"Ctrl-C: SIGINT sent 1 s into the call, {T} threads, gaussian n = {n:,}", flush=True)
        ops = [("hnswlib", "add")] if "hnswlib" in libs else []
        if "kelpra_index" in libs:
            ops = [("kelpra_index", "add"), ("kelpra_index", "search")] + ops
        if flat_importable():
            ops.insert(0, ("kelpra_index", "flat-search"))
            ops += [("kelpra_index", op) for op in BY_ID_OPS]
        if args.interrupt_ops is not None:
            ops = [(lib, op) for lib, op in ops if op in args.interrupt_ops]
        for lib, op in ops:
            tries = [interrupt_once(lib, op, "gaussian", n, nq, seed, T, 1.0, args.interrupt_rows) for _ in range(3)]
            ok = [t for t in tries if "error" not in t and t["ended_by"] == "KeyboardInterrupt"] \
                or [t for t in tries if "error" not in t]
            if not ok:
                print(f"  {lib} {op}: failed: {tries[0]['error']}", flush=True)
                continue
            worst = max(t["seconds_after_sigint"] for t in ok)
            by_id = op in BY_ID_OPS
            add({"kind": "interrupt", "library": lib, "op": op, "n": args.interrupt_rows if by_id else n, "threads": T,
                 "worst_seconds_after_sigint": worst, "tries": ok})
            print(f"  {lib} {op}: ended by {ok[0]['ended_by']}, worst {worst * 1e3:.0f} ms after SIGINT"
                  + (f" (whole call {ok[0]['whole_call_s']:.2f} s)" if ok[0]["whole_call_s"] else "")
                  + (f", {ok[0]['len_after']:,} rows kept" if "len_after" in ok[0] else ""), flush=True)
    if args.json:
        write(args, m, records)
        print(f"wrote {args.json}")


def flat_importable():
    try:
        import kelpra_index
    except ImportError:
        return False
    return hasattr(kelpra_index, "FlatIndex")


KEY = ("kind", "data", "n", "library", "op")


def write(args, m, records):
    keep = []
    if args.merge and os.path.exists(args.json):
        with open(args.json) as f:
            old = json.load(f)
        mine = {tuple(r.get(k) for k in KEY) for r in records}
        keep = [r for r in old.get("results", []) if tuple(r.get(k) for k in KEY) not in mine]
    machine.write_json(args.json, {
        "benchmark": "index", "machine": m, "versions": versions(), "dim": DIM, "k": K, "m": M,
        "ef_construction": EF_CONSTRUCTION, "threads": args.threads, "queries": args.queries,
        "filter_queries": args.filter_queries, "efs": EFS, "selectivities": list(SELECTIVITIES),
        "results": keep + records})


if __name__ == "__main__":
    main()
