"""kelpra_shard on real Ray clusters on this machine.

Most tests share one local instance of 4 CPUs that the `cluster` fixture
starts and stops. The tests of the default start, of interrupts and of a
two-node cluster run their driver in a child process, since a process holds
one Ray connection at a time; each stops every process it started, by id.
"""

import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import psutil
import pytest

import kelpra_shard
from kelpra import PyFlat, PyHNSW
from kelpra_shard import ShardedFlat, ShardedHNSW, ShardError, _engine

import ray_processes as procs

pytestmark = pytest.mark.ray_cluster

HERE = Path(__file__).parent
ALL = 2**64 - 1




def run_child(code, timeout=90, env=None, stderr_too=False):
    """Runs a driver script in a child process of its own session; returns
    its stdout (with its stderr: ``stderr_too``). Whatever the child leaves
    running is stopped (and fails the test)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=HERE,
        env=env,
        start_new_session=True,
    )
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        left = procs.stop_session(child.pid) if procs.session_members(child.pid) else []
    assert child.returncode == 0, err[-3000:]
    assert left == []
    return (out, err) if stderr_too else out


# -- ShardedFlat is one PyFlat ------------------------------------------------

TIES_AND_NANS = [
    # metric, data: integer grid (ties everywhere), zero vectors and NaN components
    (None, "grid"),
    ("cosine", "zeros"),
    ("inner_product", "nans"),
]


def dataset(kind, n, dim, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(-1, 2, size=(n, dim)).astype(np.float64)
    if kind == "nans":
        x[rng.random((n, dim)) < 0.05] = np.nan
    return x


@pytest.mark.parametrize("metric, kind", TIES_AND_NANS)
def test_sharded_flat_returns_what_one_pyflat_returns(cluster, metric, kind, exact):
    x = dataset(kind, 500, 4, seed=1)
    queries = dataset(kind, 40, 4, seed=2)
    one = PyFlat(4, metric)
    with ShardedFlat(4, metric, shards=3) as index:
        # Uneven shards and ids interleaved across them: a batch, single
        # inserts, a batch that fills the smaller shards first.
        index.create(x[:301])
        one.create(x[:301])
        for row in x[301:330]:
            index.insert(row)
            one.insert(row)
        index.create(x[330:].tolist())
        one.create(x[330:].tolist())
        assert len(index) == 500
        for k in (0, 1, 10, 499, 500, 10**6, ALL, None):
            for q in queries[:8]:
                assert exact(index.search(q, k)) == exact(one.search(q, k))
        ids, distances = index.search_batch(queries, 25)
        assert ids.dtype == np.int64 and distances.dtype == np.float64 and ids.shape == (40, 25)
        for q, row_ids, row_distances in zip(queries, ids, distances):
            assert exact(zip(row_ids.tolist(), row_distances.tolist())) == exact(one.search(q, 25))
        ids, distances = index.search_batch(queries[:3].tolist(), ALL)
        assert ids.shape == (3, 500)
        assert exact(zip(ids[2].tolist(), distances[2].tolist())) == exact(one.search(queries[2], ALL))
        assert np.array_equal(index.vector(317), x[317], equal_nan=True)




FLAT_CALLS = [
    ("create", ([],)),
    ("create", ([[1, 2, 3], [1, 2]],)),
    ("create", (np.zeros((2, 4)),)),
    ("create", ("abc",)),
    ("create", ([[1, "x", 3]],)),
    ("insert", ([1, 2],)),
    ("insert", ("abc",)),
    ("insert", (None,)),
    ("search", ([1, 2],)),
    ("search", ([1, 2, 3], -1)),
    ("search", ([1, 2, 3], 1.5)),
    ("search", ([1, 2, 3], 2**64)),
    ("search", ("abc",)),
]


@pytest.mark.parametrize("stored", [False, True])
def test_sharded_flat_refuses_what_pyflat_refuses(cluster, stored, raised):
    one = PyFlat(3)
    with ShardedFlat(3, shards=2) as index:
        if stored:
            index.create([[1, 2, 3], [4, 5, 6]])
            one.create([[1, 2, 3], [4, 5, 6]])
        calls = FLAT_CALLS + ([] if stored else [("search", ([1, 2, 3],)), ("search", ([1, 2, 3], 0))])
        for method, args in calls:
            expected = raised(lambda: getattr(PyFlat(3) if method != "search" else one, method)(*args))
            assert expected is not None, (method, args)
            assert raised(lambda: getattr(index, method)(*args)) == expected, (method, args)
        # search_batch refuses a bad row or k as search refuses them.
        # A batch without rows has its k checked all the same.
        for queries, k in [([[1, 2]], 1), ([[1, 2, 3]], -1), (np.zeros((2, 2)), 1), ([], -1), (np.zeros((0, 3)), -1)]:
            expected = raised(lambda: one.search(queries[0] if len(queries) else [0, 0, 0], k))
            assert raised(lambda: index.search_batch(queries, k)) == expected
        # Nothing was stored by a refused call.
        assert len(index) == (2 if stored else 0)
        if stored:
            assert index.search([0, 0, 0], ALL) == one.search([0, 0, 0], ALL)
    for args in [("x",), (3, 1), (-1,)]:
        expected = raised(lambda: PyFlat(*args))
        assert expected is not None and raised(lambda: ShardedFlat(*args, shards=1)) == expected


@pytest.mark.parametrize("name, module_name", [
    (None, None), ("euclidean", None), ("cosine", "cosine"), ("angular", "cosine"), ("inner_product", "inner_product"),
])
def test_both_indexes_take_one_set_of_metric_names(cluster, name, module_name):
    # Small enough for the graph to find every vector: both indexes answer
    # what one PyFlat under the module's name of the metric answers.
    x = dataset("grid", 60, 3, seed=3) + 0.5
    one = PyFlat(3, module_name)
    one.create(x)
    graph_name = name or "euclidean"
    with ShardedFlat(3, name, shards=2) as flat, ShardedHNSW(3, ef_search=100, metric=graph_name, shards=2) as graph:
        flat.create(x)
        graph.create(x)
        for q in x[:5]:
            expected = one.search(q, 60)
            assert flat.search(q, 60) == expected
            assert sorted(d for d, _ in graph.search(q, 60)) == sorted(d for _, d in expected)
        assert repr(flat).startswith(f"ShardedFlat(dim=3, metric={name!r}")
        assert repr(graph).startswith(f"ShardedHNSW(dim=3, metric={graph_name!r}")


# -- ShardedHNSW -----------------------------------------------------------------


def exact_top(x, queries, k):
    d = ((queries[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def test_sharded_hnsw_recall_ids_and_metadata(cluster):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((3000, 16))
    queries = rng.standard_normal((100, 16))
    colors = ["red", "green", "blue"]
    metadata = [[("color", colors[i % 3]), ("n", i)] for i in range(len(x))]
    with ShardedHNSW(16, metric="euclidean", schema=["color", "n"], shards=3) as index:
        index.create(x[:2000], metadata[:2000])
        for i in range(2000, 2010):
            index.insert(x[i], metadata[i])
        index.create(x[2010:], metadata[2010:])
        ids, distances = index.search_batch(queries, 10)
        truth = exact_top(x, queries, 10)
        recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids.tolist(), truth.tolist())])
        assert recall >= 0.99
        hits = index.search(queries[0], 10)
        assert [i for _, i in hits] == ids[0].tolist()
        assert [d for d, _ in hits] == sorted(d for d, _ in hits)
        for distance, i in hits:
            assert np.array_equal(index.vector(i), x[i])
            assert distance == math.sqrt(sum((a - b) * (a - b) for a, b in zip(queries[0], x[i])))
            assert index.metadata(i) == {"color": colors[i % 3], "n": i}
        for d, i in index.search(queries[1], 10, ("color", "blue")):
            assert i % 3 == 2
        assert index.search(queries[1], 5, ("color", "none")) == []
        ids, distances = index.search_batch(queries[:4], 20, ("n", 7))
        assert ids[:, 0].tolist() == [7] * 4 and (ids[:, 1:] == -1).all() and np.isinf(distances[:, 1:]).all()


def test_sharded_hnsw_tells_identical_vectors_apart(cluster):
    x = np.repeat(np.eye(4), 6, axis=0)  # each of 4 vectors 6 times
    metadata = [[("g", i % 2)] for i in range(len(x))]
    with ShardedHNSW(4, metric="euclidean", schema=["g"], shards=3) as index:
        index.create(x, metadata)
        index.insert(x[0])  # id 24: no metadata
        hits = index.search(x[0], 24)
        same = [i for d, i in hits if d == 0.0]
        assert sorted(same) == [0, 1, 2, 3, 4, 5, 24]
        assert len({i for _, i in hits}) == len(hits)
        filtered = index.search(x[0], 24, ("g", 1))
        assert sorted(i for d, i in filtered if d == 0.0) == [1, 3, 5]
        assert index.metadata(24) is None


HNSW_ARGS = {"dim": 3, "metric": "euclidean", "schema": ["a"]}
HNSW_CALLS = [
    ("insert", ([1, 2],)),
    ("insert", ([1, 2, 3], "a")),
    ("insert", ([1, 2, 3], [("b", 1)])),
    ("insert", ([1, 2, 3], [("a", None)])),
    ("create", ([],)),
    ("create", ([[1, 2, 3]], [[("a", 1)], [("a", 2)]])),
    ("create", ([[1, 2, 3], [1, 2]], None)),
    ("search", ("abc",)),
    ("search", ([1, 2, 3], 1, ["a", 1])),
    ("search", ([1, 2, 3], 1, ("a",))),
    ("search", ([1, 2, 3], 1, ("a", None))),
    ("search", ([1, 2, 3], 1, ("b", 1))),
    ("search", ([1, 2, 3], -1)),
]


@pytest.mark.parametrize("stored", [False, True])
def test_sharded_hnsw_refuses_what_pyhnsw_refuses(cluster, stored, raised):
    one = PyHNSW(**HNSW_ARGS)
    with ShardedHNSW(**HNSW_ARGS, shards=2) as index:
        if stored:
            one.create([[0, 0, 0], [1, 1, 1]], [[("a", 1)], [("a", 2)]])
            index.create([[0, 0, 0], [1, 1, 1]], [[("a", 1)], [("a", 2)]])
        for method, args in HNSW_CALLS:
            expected = raised(lambda: getattr(PyHNSW(**HNSW_ARGS) if method != "search" else one, method)(*args))
            if expected is None:
                assert method == "search" and not stored  # an empty index answers []
                assert getattr(index, method)(*args) == []
                continue
            assert raised(lambda: getattr(index, method)(*args)) == expected, (method, args)
        # A batch without rows has its k and filter checked all the same.
        for k, flt in [(-1, None), (1, ("a",)), (1, 5)]:
            expected = raised(lambda: one.search([0, 0, 0], k, flt))
            for queries in ([], np.zeros((0, 3))):
                assert raised(lambda: index.search_batch(queries, k, flt)) == expected, (k, flt)
        assert len(index) == (2 if stored else 0)
    for args in [(3, 5, 16, 200, 50, "angular", "ab"), ("x",), ("x", None, None, None, None, "cosine")]:
        expected = raised(lambda: PyHNSW(*args[:5], "angular", *args[6:]))
        assert expected is not None and raised(lambda: ShardedHNSW(*args, shards=1)) == expected
    # Parameters that make every search fail fail the same way once stored.
    for extra, text in [({"ef_search": 0}, "Search error: InvalidEF"), ({"layers": 0}, "Search error: InvalidLayer")]:
        with ShardedHNSW(3, metric="euclidean", shards=1, **extra) as index:
            assert index.search([0, 0, 0]) == []
            index.insert([0, 0, 0])
            assert raised(lambda: index.search([0, 0, 0])) == (ValueError, text)
    with ShardedHNSW(3, metric="euclidean", ef_construction=0, shards=2) as index:
        index.insert([0, 0, 0])
        assert raised(lambda: index.insert([1, 1, 1])) == (ValueError, "Insert error: InvalidEF")
        assert raised(lambda: index.create([[1, 1, 1], [2, 2, 2]])) == (ValueError, "Create error: InvalidEF")
        assert len(index) == 1


# -- threads ---------------------------------------------------------------------


def test_two_writer_threads_and_a_searcher_keep_ids_unique(cluster):
    import threading

    rng = np.random.default_rng(21)
    batches = [rng.standard_normal((rng.integers(1, 300), 4)) for _ in range(24)]
    with ShardedFlat(4, shards=2) as index:
        index.create(rng.standard_normal((10, 4)))
        failures, hits = [], []

        def write(mine):
            try:
                for i, batch in enumerate(mine):
                    if i % 3 == 2:
                        index.insert(batch[0])
                    else:
                        index.create(batch, progress=False)
            except BaseException as error:  # reported by the main thread
                failures.append(error)

        def search(stop):
            try:
                while not stop.is_set():
                    query = rng.standard_normal(4)
                    hits.extend((query, i, d) for i, d in index.search(query, 5))
                    queries = rng.standard_normal((20, 4))
                    for q, row_ids, row_distances in zip(queries, *index.search_batch(queries, 3)):
                        hits.extend(zip([q] * 3, row_ids.tolist(), row_distances.tolist()))
            except BaseException as error:
                failures.append(error)

        stop = threading.Event()
        writers = [threading.Thread(target=write, args=(batches[w::2],)) for w in range(2)]
        searcher = threading.Thread(target=search, args=(stop,))
        for t in [*writers, searcher]:
            t.start()
        for t in writers:
            t.join()
        stop.set()
        searcher.join()
        assert failures == []
        stored = 10 + sum(1 if i % 3 == 2 else len(b) for w in range(2) for i, b in enumerate(batches[w::2]))
        assert len(index) == stored
        # Every id names one vector: each stored vector is found under its own
        # id at distance 0, and each hit's distance is that of its id's vector.
        everything = np.stack([index.vector(i) for i in range(stored)])
        ids, distances = index.search_batch(everything, 1)
        assert ids[:, 0].tolist() == list(range(stored)) and (distances == 0).all()
        assert hits
        for query, i, distance in hits:
            alone = PyFlat(4)
            alone.insert(everything[i])
            assert alone.search(query, 1) == [(0, distance)]
        one = PyFlat(4)
        one.create(everything)
        query = rng.standard_normal(4)
        assert index.search(query, stored) == one.search(query, stored)


# -- faults ----------------------------------------------------------------------


def test_killed_shards_are_rebuilt_with_nothing_lost(cluster):
    x = dataset("grid", 400, 4, seed=7)
    one = PyFlat(4)
    with ShardedFlat(4, shards=2) as flat, ShardedHNSW(4, metric="euclidean", shards=2) as graph:
        flat.create(x[:300])
        one.create(x[:300])
        graph.create(x[:300])
        for i in range(300, 320):
            flat.insert(x[i])
            one.insert(x[i])
            graph.insert(x[i])
        expected = one.search(x[0], ALL)
        # SIGKILL each shard process in turn, between calls and between inserts.
        for victim in range(2):
            pid = flat._pids()[victim]
            os.kill(pid, signal.SIGKILL)
            assert procs.wait_gone([pid]) == []
            assert flat.search(x[0], ALL) == expected
            assert flat._pids()[victim] not in (None, pid)
        os.kill(flat._pids()[0], signal.SIGKILL)
        flat.insert(x[320])  # goes to shard 0 (160 vectors each: the first), which is dead
        one.insert(x[320])
        flat.create(x[321:])
        one.create(x[321:])
        assert len(flat) == 400 and flat.search(x[5], ALL) == one.search(x[5], ALL)

        pid = graph._pids()[0]
        os.kill(pid, signal.SIGKILL)
        assert procs.wait_gone([pid]) == []
        graph.insert(x[320])
        assert len(graph) == 321
        # Every vector is still there: each is found at distance 0 (grid
        # vectors repeat, so by some id holding the same vector).
        for i in range(0, 321, 20):
            d, j = graph.search(x[i], 1)[0]
            assert d == 0.0 and np.array_equal(graph.vector(j), x[i])


def test_a_shard_that_cannot_be_rebuilt_fails_the_call_by_name(cluster, monkeypatch):
    with ShardedFlat(2, shards=2) as index, ShardedFlat(2, shards=2) as other:
        index.create([[0, 0], [1, 1], [2, 2]])
        pid = index._pids()[1]
        os.kill(pid, signal.SIGKILL)
        assert procs.wait_gone([pid]) == []
        with ShardedFlat(2, shards=1):  # takes the CPU the dead shard gave back
            # Short only for the rebuild: placing the blocker itself may be slow on a loaded machine.
            monkeypatch.setattr(_engine, "PLACEMENT_TIMEOUT", 1.0)
            with pytest.raises(ShardError, match="^shard 1 could not be rebuilt") as raised_error:
                index.search([0, 0], 3)
            assert raised_error.value.shard == 1
        monkeypatch.setattr(_engine, "PLACEMENT_TIMEOUT", 30.0)
        assert index.search([0, 0], 3) == [(0, 0.0), (1, 1.4142135623730951), (2, 2.8284271247461903)]
        assert other.shards == 2


def test_a_full_cluster_refuses_new_shards_at_once(cluster, monkeypatch):
    with ShardedFlat(2) as full:  # one shard per CPU: all 4
        assert full.shards == 4
        monkeypatch.setattr(_engine, "FREE_CPU_WAIT", 0.5)
        for shards in (1, 5):
            start = time.monotonic()
            with pytest.raises(RuntimeError, match=f"cannot place {shards} shards"):
                ShardedFlat(2, shards=shards)
            assert time.monotonic() - start < 10
        # The full index works: nothing it runs waits for a CPU.
        full.create(np.arange(40.0).reshape(20, 2))
        assert full.search([0, 0], 2) == [(0, 1.0), (1, 3.605551275463989)]
    monkeypatch.undo()
    with ShardedFlat(2, shards=4) as again:  # the CPUs came back
        assert again.shards == 4


# -- the compiled fan-out of small searches ---------------------------------------


@pytest.fixture
def compiled(monkeypatch):
    """Small searches take the compiled graph from the first one on."""
    monkeypatch.setattr(_engine, "RENT_SHARE", 0.0)
    return monkeypatch


def fanout_threads():
    import threading

    return [t.name for t in threading.enumerate() if t.name in ("kelpra-fanout", "CompiledGraphMonitorThread")]


def ordinary(index, monkeypatch):
    """Drops the index's graph and keeps small searches on ordinary calls."""
    monkeypatch.setattr(_engine, "RENT_SHARE", math.inf)
    index._engine.drop_fanout()


def test_compiled_searches_answer_what_ordinary_calls_answer(cluster, compiled, exact):
    x = dataset("grid", 400, 4, seed=11)
    queries = dataset("grid", 20, 4, seed=12)
    one = PyFlat(4)
    one.create(x)
    with ShardedFlat(4, shards=2) as flat, ShardedHNSW(4, metric="euclidean", schema=["g"], shards=2) as graph:
        flat.create(x[:250])
        for row in x[250:260]:
            flat.insert(row)
        flat.create(x[260:])
        graph.create(x, [[("g", i % 3)] for i in range(len(x))])
        engine = flat._engine
        for k in (0, 1, 7, 399, 400, ALL):
            for q in queries[:4]:
                assert exact(flat.search(q, k)) == exact(one.search(q, k))
        ids, distances = flat.search_batch(queries[:16], 30)  # 16 rows: by value, compiled
        for q, row_ids, row_distances in zip(queries, ids, distances):
            assert exact(zip(row_ids.tolist(), row_distances.tolist())) == exact(one.search(q, 30))
        assert engine.answered == {"compiled": 25, "ordinary": 0} and engine.compiles == 1
        flat.search_batch(queries[:17], 30)  # through the object store: neither path's count
        # An answer too large for the channels takes the ordinary path and
        # leaves the graph in place.
        compiled.setattr(_engine, "CHANNEL_BYTES", 4096)
        assert exact(flat.search(queries[0], ALL)) == exact(one.search(queries[0], ALL))
        assert exact(flat.search(queries[1], 3)) == exact(one.search(queries[1], 3))
        assert engine.answered == {"compiled": 26, "ordinary": 1} and engine.compiles == 1
        compiled.setattr(_engine, "CHANNEL_BYTES", 1 << 20)

        calls = [(q, k, f) for q in queries[:5] for k in (1, 10, 400) for f in (None, ("g", 1))]
        through_graph = [graph.search(q, k, f) for q, k, f in calls]
        ids, _ = graph.search_batch(queries[:3], 10, ("g", 2))
        assert graph._engine.answered == {"compiled": len(calls) + 1, "ordinary": 0}
        ordinary(graph, compiled)
        assert [graph.search(q, k, f) for q, k, f in calls] == through_graph
        assert np.array_equal(graph.search_batch(queries[:3], 10, ("g", 2))[0], ids)
        assert graph._engine.answered["ordinary"] == len(calls) + 1


def break_execute(index, error):
    """The index's graph raises error on its next execution, after sending it."""
    fan = index._engine.fanout
    execute = fan.compiled.execute

    def broken(request):
        execute(request)
        raise error

    fan.compiled.execute = broken


def kill_shards(index, shards):
    pids = [index._pids()[s] for s in shards]
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    assert procs.wait_gone(pids) == []
    return pids


@pytest.mark.parametrize(
    "fault",
    ["SIGKILL one shard", "SIGKILL two shards", "channel error", "compile error"],
)
def test_a_failing_compiled_search_is_answered_by_ordinary_calls_then_a_fresh_graph(cluster, compiled, fault):
    import ray

    x = dataset("grid", 300, 4, seed=13)
    one = PyFlat(4)
    one.create(x)
    with ShardedFlat(4, shards=3) as index:
        index.create(x[:200])
        index.insert(x[200])
        index.create(x[201:])
        engine = index._engine
        assert index.search(x[0], ALL) == one.search(x[0], ALL)
        first = engine.fanout
        killed = []
        if fault.startswith("SIGKILL"):
            killed = kill_shards(index, [1] if fault == "SIGKILL one shard" else [0, 2])
        elif fault == "channel error":
            break_execute(index, ray.exceptions.RayChannelError("closed"))
        else:
            compiled.setattr(_engine.FanOut, "_compile", lambda self, mine: self.ready.set() or False)
            engine.drop_fanout()
        assert index.search(x[1], ALL) == one.search(x[1], ALL)
        assert engine.answered == {"compiled": 1, "ordinary": 1}
        assert not first.keeper.is_alive() and engine.fanout is None
        assert not set(killed) & set(index._pids()) and None not in index._pids()
        compiled.undo()
        compiled.setattr(_engine, "RENT_SHARE", 0.0)
        for q in x[2:5]:
            assert index.search(q, 50) == one.search(q, 50)
        assert engine.answered == {"compiled": 4, "ordinary": 1} and engine.compiles == 2
        assert engine.fanout.actors == tuple(engine.actors)
        # Nothing was lost: every vector is found at distance 0.
        assert len(index) == 300 and index.search_batch(x, 1)[1].max() == 0.0
    assert fanout_threads() == []


@pytest.mark.parametrize("victims", [[1], [0, 2]])
def test_a_shard_lost_under_the_compiled_path_is_reported_in_one_line(victims):
    out = run_child(
        f"""
        import os, signal, sys
        import numpy as np
        from kelpra import PyFlat
        from kelpra_shard import ShardedFlat, _engine
        import ray_processes as procs
        _engine.RENT_SHARE = 0  # small searches through the compiled graph at once
        x = np.random.default_rng(0).integers(-1, 2, size=(300, 4)).astype(np.float64)
        one = PyFlat(4)
        one.create(x)
        with ShardedFlat(4, shards=3) as index:
            index.create(x)
            index.search(x[0], 3)
            pids = [index._pids()[s] for s in {victims!r}]
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            assert procs.wait_gone(pids) == []
            print("searching", file=sys.stderr, flush=True)
            print(index.search(x[1], 50) == one.search(x[1], 50), index._engine.answered)
            print("searched", file=sys.stderr, flush=True)
        """,
        timeout=120,
        stderr_too=True,
    )
    stdout, stderr = out
    # (Ray's raylet reports each dead worker process on stdout, by its pid.)
    assert "True {'compiled': 1, 'ordinary': 1}" in stdout.splitlines()
    # What stderr shows for the call that succeeded: one line per lost shard.
    during = stderr[stderr.index("searching\n") + len("searching\n") : stderr.index("searched\n")]
    assert during.splitlines() == [f"kelpra_shard: shard {s} was lost; it is rebuilt from the record" for s in victims]
    assert "Traceback" not in stderr and "ERROR" not in stderr, stderr[-3000:]


@pytest.mark.parametrize("where", ["compile", "execute"])
def test_an_interrupted_compiled_search_leaves_no_answer_behind(cluster, compiled, where):
    x = dataset("grid", 300, 4, seed=14)
    one = PyFlat(4)
    one.create(x)
    with ShardedFlat(4, shards=3) as index:
        index.create(x)
        engine = index._engine
        if where == "execute":
            assert index.search(x[0], 5) == one.search(x[0], 5)
            break_execute(index, KeyboardInterrupt())
        else:
            wait = _engine.FanOut.wait

            def interrupted(self):
                compiled.setattr(_engine.FanOut, "wait", wait)
                raise KeyboardInterrupt

            compiled.setattr(_engine.FanOut, "wait", interrupted)
        before = engine.fanout
        with pytest.raises(KeyboardInterrupt):
            index.search(x[1], ALL)
        if where == "execute":  # torn down before the interrupt went on
            assert engine.fanout is None and not before.keeper.is_alive()
        # The next searches get their own answers, from a fresh graph.
        for q in x[2:6]:
            assert index.search(q, ALL) == one.search(q, ALL)
        assert engine.fanout is not None and engine.compiles == (2 if where == "execute" else 1)
        assert engine.answered["compiled"] == (5 if where == "execute" else 4)
    assert fanout_threads() == []


def test_the_graph_is_torn_down_when_idle_and_by_close_quietly(cluster, compiled):
    import logging

    compiled.setattr(_engine, "IDLE_SECONDS", 0.3)
    logger = logging.getLogger("ray.dag.compiled_dag_node")
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    logger.addHandler(handler)
    compiled.setattr(logger, "level", logging.INFO)
    try:
        with ShardedFlat(4, shards=2) as index:
            index.create(dataset("grid", 50, 4, seed=15))
            engine = index._engine
            index.search([0, 0, 0, 0], 3)
            keeper = engine.fanout.keeper
            assert engine.compiles == 1 and len(fanout_threads()) == 2
            keeper.join(timeout=15)
            assert not keeper.is_alive() and fanout_threads() == []
            index.search([0, 0, 0, 0], 3)  # a new run: a new graph
            assert engine.compiles == 2 and len(fanout_threads()) == 2
            pids = index._pids()
        assert fanout_threads() == [] and procs.wait_gone(pids) == []
    finally:
        logger.removeHandler(handler)
    assert [r.getMessage() for r in records if r.levelno < logging.WARNING] == []


# -- who may connect ---------------------------------------------------------------


def test_local_instance_is_loopback_only_with_token_auth(cluster):
    ray = cluster
    assert os.environ["RAY_AUTH_MODE"] == "token"
    assert {n["NodeManagerAddress"] for n in ray.nodes()} == {procs.LOOPBACK}
    with ShardedFlat(2, shards=2) as index:
        index.create([[0, 0], [1, 1]])
        pids = [p.pid for p in psutil.Process().children(recursive=True)] + [os.getpid()]
        peers, listening = procs.addresses(pids)
        assert peers and all(procs.is_loopback(ip) for ip in peers), peers
        assert listening and all(procs.is_loopback(ip) for ip in listening), listening
    # A client with a wrong token is refused by the cluster.
    address = ray.get_runtime_context().gcs_address
    env = dict(os.environ, RAY_AUTH_TOKEN="0" * 64)
    out = run_child(
        f"""
        import ray
        try:
            ray.init(address={address!r}, logging_level="ERROR")
        except ray.exceptions.AuthenticationError as error:
            print("refused:", error)
        else:
            print("connected")
        """,
        env=env,
        timeout=60,
    )
    assert out.startswith("refused:") and "InvalidAuthToken" in out


def test_default_start_and_close_leave_no_process_behind(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    for name in ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE"):
        env.pop(name, None)
    env["RAY_ADDRESS"] = "127.0.0.1:1"  # without an address, not joined: a new local instance starts
    out = run_child(
        """
        import os, psutil, threading
        from kelpra_shard import ShardedFlat, _engine
        _engine.RENT_SHARE = 0  # small searches through a compiled graph at once
        index = ShardedFlat(2, shards=2)   # starts a local Ray instance
        import ray
        index.create([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
        print(index.search([0, 0], 2), index.search([2, 2], 1), index._engine.answered)
        print(os.environ["RAY_AUTH_MODE"], len(os.environ["RAY_AUTH_TOKEN"]))
        print(sorted({n["NodeManagerAddress"] for n in ray.nodes()}))
        started = [p.pid for p in psutil.Process().children(recursive=True)]
        index.close()
        print(ray.is_initialized(), len(started) > 0, "RAY_AUTH_TOKEN" in os.environ, "RAY_AUTH_MODE" in os.environ)
        _, alive = psutil.wait_procs([psutil.Process(p) for p in started if psutil.pid_exists(p)], timeout=15)
        print("left", [p.pid for p in alive], [t.name for t in threading.enumerate()])
        """,
        env=env,
    )
    # The token lived in the process only: nothing was written to disk.
    assert not (tmp_path / ".ray" / "auth_token").exists()
    assert out.splitlines() == [
        "[(0, 0.0), (1, 1.4142135623730951)] [(2, 0.0)] {'compiled': 2, 'ordinary': 0}",
        "token 64",
        "['127.0.0.1']",
        "False True False False",
        "left [] ['MainThread']",
    ]


def test_ctrl_c_during_create_is_answered_at_once_and_leaves_a_usable_index():
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import signal, sys, time
                import numpy as np
                from kelpra_shard import ShardedHNSW
                # A runner started with SIGINT ignored passes that on: take it back.
                signal.signal(signal.SIGINT, signal.default_int_handler)
                index = ShardedHNSW(32, metric="euclidean", shards=2)
                index.create(np.ones((5, 32)))
                x = np.random.default_rng(0).standard_normal((60000, 32))
                print("creating", flush=True)
                try:
                    index.create(x, progress=False)
                except KeyboardInterrupt:
                    print("interrupted", flush=True)
                print(len(index), index.search(np.ones(32), 3), flush=True)
                index.insert(np.zeros(32))
                print(len(index), index.search(np.zeros(32), 1), flush=True)
                index.close()
                """
            ),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=HERE,
        start_new_session=True,
    )
    try:
        assert child.stdout.readline() == "creating\n"
        time.sleep(2.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = child.stdout.readline()
        answered = time.monotonic() - sent
        rest, err = child.communicate(timeout=60)
    finally:
        left = procs.stop_session(child.pid)
    assert line == "interrupted\n", err[-3000:]
    assert answered < 10.0  # the whole create takes minutes; the margin is for a loaded machine
    assert rest.splitlines() == [
        "5 [(0.0, 0), (0.0, 1), (0.0, 2)]",
        "6 [(0.0, 5)]",
    ], err[-3000:]
    assert child.returncode == 0 and left == []


ABANDONED_SEARCH = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from kelpra_shard import ShardedFlat

x = np.random.default_rng(0).standard_normal((200_000, 64))
index = ShardedFlat(64, shards=2)
index.create(x, progress=False)
small = x[:40]  # through the object store, as the abandoned batch
index.search_batch(small, 10)
start = time.monotonic()
index.search_batch(small, 10)
before = time.monotonic() - start
engine, real = index._engine, index._engine.ray
if sys.argv[1] == "failure":

    class Failing:  # the driver's wait fails while the shards work
        def __getattr__(self, name):
            return getattr(real, name)

        def get(self, refs, **options):
            time.sleep(1.5)
            raise RuntimeError("the wait failed")

    engine.ray = Failing()
print("searching", flush=True)
try:
    index.search_batch(x[:4000], 10)  # about 20 s of work for each shard
except (KeyboardInterrupt, RuntimeError) as error:
    print("stopped", type(error).__name__, flush=True)
engine.ray = real
start = time.monotonic()
index.search_batch(small, 10)
print(before, time.monotonic() - start, flush=True)
index.close()
"""


@pytest.mark.parametrize("how", ["interrupt", "failure"])
def test_an_abandoned_search_batch_leaves_the_shards_free(how):
    child = subprocess.Popen(
        [sys.executable, "-c", ABANDONED_SEARCH, how],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE, start_new_session=True,
    )
    try:
        assert child.stdout.readline() == "searching\n"
        if how == "interrupt":
            time.sleep(1.5)
            child.send_signal(signal.SIGINT)
        stopped = child.stdout.readline()
        rest, err = child.communicate(timeout=120)
    finally:
        left = procs.stop_session(child.pid)
    assert stopped == f"stopped {'KeyboardInterrupt' if how == 'interrupt' else 'RuntimeError'}\n", err[-3000:]
    before, after = map(float, rest.split())
    # Shards still busy with the abandoned batch would answer after it, some
    # 20 s later; the margin is for a loaded machine.
    assert after < 5 * before + 3.0, (before, after)
    assert child.returncode == 0 and left == []


def test_two_node_cluster_on_loopback_gives_the_exact_results():
    # Ray's socket paths must fit in 107 bytes: a short temp dir of its own.
    temp_dir = tempfile.mkdtemp(prefix="kelpra-ray-", dir="/tmp")
    token = os.urandom(32).hex()
    env = dict(os.environ, RAY_AUTH_MODE="token", RAY_AUTH_TOKEN=token, RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
    env.pop("RAY_ADDRESS", None)
    port = free_port()
    common = ["--num-cpus=2", "--disable-usage-stats", f"--node-ip-address={procs.LOOPBACK}"]
    sessions = []
    try:
        head = subprocess.Popen(
            [sys.executable, "-m", "ray.scripts.scripts", "start", "--head", f"--port={port}",
             f"--temp-dir={temp_dir}", "--include-dashboard=false", *common],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
        )
        sessions.append(head.pid)
        out, _ = head.communicate(timeout=120)
        assert head.returncode == 0, out[-3000:]
        address = f"{procs.LOOPBACK}:{port}"
        worker = subprocess.Popen(
            [sys.executable, str(HERE / "ray_processes.py"), f"--address={address}",
             *common],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
        )
        sessions.append(worker.pid)
        out, _ = worker.communicate(timeout=120)
        assert worker.returncode == 0, out[-3000:]
        driver = run_child(
            f"""
            import numpy as np, psutil
            from kelpra import PyFlat
            from kelpra_shard import ShardedFlat, _engine
            import ray_processes as procs
            _engine.RENT_SHARE = 0  # compile the fan-out at the first search
            x = np.random.default_rng(9).integers(-1, 2, size=(600, 4)).astype(np.float64)
            one = PyFlat(4)
            one.create(x)
            with ShardedFlat(4, address={address!r}, shards=4) as index:
                import ray
                nodes = ray.nodes()
                print(len(nodes), sorted({{n["NodeManagerAddress"] for n in nodes}}))
                index.create(x[:500])
                for row in x[500:]:
                    index.insert(row)
                same = all(index.search(q, 50) == one.search(q, 50) for q in x[:30])
                ids, _ = index.search_batch(x[:30], 50)
                same = same and all(ids[i].tolist() == [j for j, _ in one.search(x[i], 50)] for i in range(30))
                raylets = {{psutil.Process(p).ppid() for p in index._pids()}}
                print(same, len(raylets), index._engine.answered)
            import tempfile
            from kelpra_index import FlatIndex
            from kelpra_shard import ShardedFlatIndex
            whole = FlatIndex(4)
            whole.add(x, metadata={{"odd": [i % 2 == 1 for i in range(600)]}})
            with tempfile.TemporaryDirectory() as folder:
                with ShardedFlatIndex(4, address={address!r}, shards=4, path=folder) as index:
                    index.add(x, metadata={{"odd": [i % 2 == 1 for i in range(600)]}})
                    got, want = index.search(x[:30], 50, filter={{"odd": True}}), whole.search(x[:30], 50, filter={{"odd": True}})
                    raylets = {{psutil.Process(p).ppid() for p in index._pids()}}
                    print((got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes(), len(raylets))
            """,
            env=env,
        )
        assert driver.splitlines() == ["2 ['127.0.0.1']", "True 2 {'compiled': 30, 'ordinary': 0}", "True 2"]
        members = [pid for sid in sessions for pid in procs.session_members(sid)]
        peers, listening = procs.addresses(members)
        assert peers and all(procs.is_loopback(ip) for ip in peers), peers
        assert all(procs.is_loopback(ip) for ip in listening), listening
    finally:
        left = [pid for sid in sessions for pid in procs.stop_session(sid)]
        shutil.rmtree(temp_dir, ignore_errors=True)
    assert left == []


def documented_ray_commands():
    """The shell blocks of the README and docs that start Ray, each as a list
    of its commands, every distinct block once."""
    import re

    blocks = []
    for path in [HERE.parent.parent / "README.md", *sorted((HERE.parent.parent / "docs").glob("*.md"))]:
        for m in re.finditer(r"^( *)```sh\n(.*?)^ *```", path.read_text(), re.M | re.S):
            lines = [line.strip() for line in m.group(2).splitlines() if line.strip()]
            if any("ray start" in line for line in lines) and lines not in blocks:
                blocks.append(lines)
    return blocks


def test_the_documented_ray_start_keeps_the_cluster_on_loopback(tmp_path):
    blocks = documented_ray_commands()
    assert blocks
    for commands in blocks:
        # Nothing but a token and a head: no `ray stop`, which stops every
        # Ray process on the machine by name.
        assert all(c == "ray get-auth-token --generate" or " ray start --head " in c for c in commands), commands
        home = tmp_path / f"home{blocks.index(commands)}"
        home.mkdir()
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("RAY_")}
        env.update(HOME=str(home), PATH=f"{Path(sys.executable).parent}{os.pathsep}{env['PATH']}")
        script = "set -e\n" + "\n".join(c.replace("--port=6379", f"--port={port}") for c in commands)
        assert f"--port={port}" in script
        shell = subprocess.Popen(["bash", "-c", script], env=env, cwd=home, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, start_new_session=True)
        client = None
        try:
            out, _ = shell.communicate(timeout=120)
            assert shell.returncode == 0, out[-3000:]
            assert (home / ".ray" / "auth_token").exists()
            # A client of the same user finds the token in the same home.
            client = run_child(
                f"""
                import os
                from kelpra_shard import ShardedFlat
                import ray_processes as procs
                with ShardedFlat(2, address="127.0.0.1:{port}", shards=2) as index:
                    import ray
                    index.create([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
                    print(index.search([0, 0], 2), sorted({{n["NodeManagerAddress"] for n in ray.nodes()}}))
                    peers, _ = procs.addresses([os.getpid()])
                    print(bool(peers) and all(procs.is_loopback(ip) for ip in peers))
                    members = procs.session_members({shell.pid})
                    peers, listening = procs.addresses(members)
                    names = sorted({{__import__("psutil").Process(p).name() for p in members}} & {{"gcs_server", "raylet"}})
                    print(names, bool(peers) and all(procs.is_loopback(ip) for ip in peers | listening), sorted(listening - {{"127.0.0.1", "::ffff:127.0.0.1"}}))
                """,
                env=env,
            )
        finally:
            left = procs.stop_session(shell.pid)
        assert client.splitlines() == [
            "[(0, 0.0), (1, 1.4142135623730951)] ['127.0.0.1']",
            "True",
            "['gcs_server', 'raylet'] True []",
        ]
        assert left == []


def free_port():
    import socket

    with socket.socket() as s:
        s.bind((procs.LOOPBACK, 0))
        return s.getsockname()[1]


# -- local instances one after another in one process ----------------------------


def test_local_instances_one_after_another_in_one_process(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    for name in ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE", "RAY_ADDRESS"):
        env.pop(name, None)
    out = run_child(
        """
        import os, psutil
        import kelpra_shard
        from kelpra_shard import ShardedFlat
        import ray_processes as procs

        def started():
            return [p for p in psutil.Process().children(recursive=True) if p.status() != psutil.STATUS_ZOMBIE]

        def instance(index):
            # The instance serving the index: its node on loopback, every
            # listener of its processes on loopback, its servers in token mode.
            import ray
            index.insert([1.0, 2.0])
            found = index.search([1.0, 2.0], 1)
            nodes = {n["NodeManagerAddress"] for n in ray.nodes()}
            members = started()
            _, listening = procs.addresses([p.pid for p in members])
            modes = {p.environ().get("RAY_AUTH_MODE") for p in members if p.name() in ("gcs_server", "raylet")}
            on_loopback = listening and all(procs.is_loopback(ip) for ip in listening)
            return f"{found} {sorted(nodes)} {bool(on_loopback)} {sorted(modes)}"

        def gone():
            _, alive = psutil.wait_procs(started(), timeout=15)
            return f"left {[p.pid for p in alive]}"

        for _ in range(2):
            with ShardedFlat(2, shards=1) as index:
                print("with", instance(index))
            print(gone())
        kelpra_shard.start(num_cpus=2)
        kelpra_shard.stop()
        kelpra_shard.start(num_cpus=2)
        held = ShardedFlat(2, shards=2)
        print("start", instance(held))
        kelpra_shard.stop()  # the open index keeps the instance
        print(len(started()) > 0)
        held.close()
        first = ShardedFlat(2, shards=1)
        first.close()  # closed with the instance's last use: the instance stops
        second = ShardedFlat(2, shards=1)
        print("after close", instance(second))
        second.close()
        print(gone())
        try:
            kelpra_shard.start(num_cpus=-1)  # Ray refuses it once its first processes run
        except ValueError as error:
            print("refused", "nonnegative" in str(error))
        print(gone(), "RAY_AUTH_TOKEN" in os.environ)
        with ShardedFlat(2, shards=1) as index:
            print("after failure", instance(index))
        print(gone())
        """,
        env=env,
        timeout=240,
    )
    serving = "[(0, 0.0)] ['127.0.0.1'] True ['token']"
    assert out.splitlines() == [
        f"with {serving}",
        "left []",
        f"with {serving}",
        "left []",
        f"start {serving}",
        "True",
        f"after close {serving}",
        "left []",
        "refused True",
        "left [] False",
        f"after failure {serving}",
        "left []",
    ]
