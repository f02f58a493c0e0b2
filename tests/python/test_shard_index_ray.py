"""ShardedFlatIndex and ShardedHNSWIndex on real Ray clusters on this machine
(loopback, token authentication, as kelpra_shard starts them).

Most tests share one local instance of 4 CPUs; the tests of a new driver
reopening an index, of a killed driver and of an interrupt run their drivers
in child processes of their own sessions and stop whatever those leave, by id.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import kelpra_shard
from kelpra_index import FlatIndex, HNSWIndex
from kelpra_shard import ShardError, ShardedFlatIndex, ShardedHNSWIndex, _sharded, _writelog

import ray_processes as procs

pytestmark = pytest.mark.ray_cluster

HERE = Path(__file__).parent


def grid(n, dim, seed):
    return np.random.default_rng(seed).integers(-1, 2, size=(n, dim)).astype(np.float64)


def tags(n):
    return {"color": [("red", "green", "blue")[i % 3] for i in range(n)], "n": list(range(n))}


def same(got, want):
    assert (got[0] == want[0]).all()
    assert got[1].tobytes() == want[1].tobytes()


@pytest.mark.parametrize("metric", ["euclidean", "inner_product"])
def test_the_flat_kind_is_one_flat_index_bit_for_bit(cluster, tmp_path, metric):
    x = grid(3000, 8, 1)
    ids = np.random.default_rng(2).permutation(100_000)[:3000]
    whole = FlatIndex(8, metric)
    with ShardedFlatIndex(8, metric, shards=3, path=tmp_path) as sharded:
        for index in (whole, sharded):
            index.add(x, ids, tags(3000))
            index.add(x[:100] * 2, ids[:100])  # replaced on their shards
            index.remove(ids[100:150])
        queries = grid(200, 8, 3)  # by the object store
        for options in ({}, {"filter": {"color": ["red", "blue"]}}):
            same(sharded.search(queries, 10, **options), whole.search(queries, 10, **options))
            same(sharded.search(queries[0], 10, **options), whole.search(queries[0], 10, **options))
        assert len(sharded) == len(whole) == 2950
        assert sharded.get(ids[:5]).tobytes() == whole.get(ids[:5]).tobytes()
        assert sharded.metadata(ids[200:203]) == whole.metadata(ids[200:203])
        with pytest.raises(KeyError) as info:
            sharded.remove([int(ids[0]), int(ids[120])])
        assert info.value.args == (int(ids[120]),) and len(sharded) == 2950
        with pytest.raises(ValueError, match=r"^vectors: row 1 holds NaN or infinity$"):
            sharded.add([[0.0] * 8, [np.nan] * 8])


def test_the_graph_kind_finds_the_nearest_and_reopens_from_its_files(cluster, tmp_path):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((8000, 16))
    queries = rng.standard_normal((100, 16))
    truth = FlatIndex(16)
    truth.add(x)
    sharded = ShardedHNSWIndex(16, seed=1, shards=2, num_cpus=2, path=tmp_path)
    sharded.add(x, metadata={"half": [i < 4000 for i in range(8000)]})
    got = sharded.search(queries, 10)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(got[0], truth.search(queries, 10)[0])])
    assert recall >= 0.95
    assert all(i < 4000 for i in sharded.search(queries, 10, filter={"half": True})[0].ravel())
    sharded.close()
    again = kelpra_shard.open(tmp_path)
    try:
        assert isinstance(again, ShardedHNSWIndex) and len(again) == 8000
        same(again.search(queries, 10), got)
    finally:
        again.close()


def test_a_graphs_ef_search_and_compaction_reach_real_shards_and_outlive_a_kill(cluster, tmp_path):
    rng = np.random.default_rng(8)
    x, queries = rng.standard_normal((2000, 8)), rng.standard_normal((30, 8))
    with ShardedHNSWIndex(8, m=8, ef_construction=60, ef_search=12, seed=2, shards=2, path=tmp_path) as sharded:
        sharded.add(x)
        sharded.remove(list(range(0, 2000, 2)))
        sharded.compact(rebuild=True)
        for s in range(2):  # each shard's file holds the compacted graph of its ~500 rows
            saved = HNSWIndex.load(tmp_path / f"shard-{s:04d}.kidx")
            state = saved.__getstate__()
            saved.compact()
            assert saved.__getstate__() == state and len(saved) < 700
        sharded.ef_search = 150  # after the last save: the files hold ef 12
        want = sharded.search(queries, 10, ef=150)
        same(sharded.search(queries, 10), want)
        os.kill(sharded._pids()[0], signal.SIGKILL)  # reloaded from its file, with ef 150
        same(sharded.search(queries, 10), want)
        assert len(sharded) == 1000 and all(i % 2 == 1 for i in want[0].ravel())
    again = kelpra_shard.open(tmp_path)
    try:
        assert again.ef_search == 150
        same(again.search(queries, 10), want)
    finally:
        again.close()


def test_a_killed_shard_is_reloaded_from_its_file_and_the_calls_answered(cluster, tmp_path, caplog):
    x = grid(4000, 8, 7)
    whole = FlatIndex(8)
    whole.add(x, metadata=tags(4000))
    with ShardedFlatIndex(8, shards=3, path=tmp_path) as sharded:
        sharded.add(x, metadata=tags(4000))
        pids = sharded._pids()
        os.kill(pids[1], signal.SIGKILL)
        procs.wait_gone([pids[1]])
        same(sharded.search(x[:20], 7, filter={"color": "red"}), whole.search(x[:20], 7, filter={"color": "red"}))
        assert sharded._pids()[1] != pids[1]
        # Every shard, the new one too, runs at the driver's niceness (not
        # Ray's nice 15 for workers, which loses them their cores under load).
        assert {os.getpriority(os.PRIO_PROCESS, p) for p in sharded._pids()} == {os.getpriority(os.PRIO_PROCESS, 0)}
        assert "shard 1 was lost; it is reloaded from its file" in caplog.text
        os.kill(sharded._pids()[2], signal.SIGKILL)
        sharded.add(x[:10] + 5, list(range(10)))  # a shard killed before an add
        whole.add(x[:10] + 5, list(range(10)))
        same(sharded.search(x[:20], 7), whole.search(x[:20], 7))
        assert len(sharded) == 4000


def test_small_searches_go_down_the_lanes_and_past_a_killed_shard(cluster, tmp_path):
    # A lane that fails its handshake falls back to Ray without a word, so
    # the answers alone would not show lanes that never work.
    x = grid(600, 4, 5)
    whole = FlatIndex(4)
    whole.add(x)
    with ShardedFlatIndex(4, shards=3, path=tmp_path) as sharded:
        sharded.add(x)
        same(sharded.search(x[:3], 5), whole.search(x[:3], 5))
        assert set(sharded._lanes.socks) == {(0, 0), (1, 0), (2, 0)}
        pid = sharded._pids()[1]
        os.kill(pid, signal.SIGKILL)
        procs.wait_gone([pid])
        for _ in range(2):  # through Ray for the lost shard, which is reloaded; then its new lane
            same(sharded.search(x[:3], 5), whole.search(x[:3], 5))
        assert set(sharded._lanes.socks) == {(0, 0), (1, 0), (2, 0)}


def test_a_shard_the_cluster_cannot_hold_fails_by_name(cluster, tmp_path, monkeypatch):
    monkeypatch.setattr(_sharded, "PLACEMENT_TIMEOUT", 2.0)
    with pytest.raises(ShardError, match=r"^shard 0 could not be placed within 2 s") as info:
        ShardedFlatIndex(4, shards=2, path=tmp_path, resources={"no_such_resource": 1})
    assert info.value.shard == 0


def child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=HERE, start_new_session=True)


def finish(process, timeout=120):
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        left = procs.stop_session(process.pid) if procs.session_members(process.pid) else []
    return out, err, left


WRITER = """
import os, signal, sys
import numpy as np
from kelpra_shard import ShardedFlatIndex
x = np.random.default_rng(0).integers(-1, 2, size=(3000, 8)).astype(float)
index = ShardedFlatIndex(8, shards=3, path=sys.argv[1])
index.add(x[:2000], metadata={"n": list(range(2000))})
index.add(x[2000:], list(range(5000, 6000)), {"n": list(range(2000, 3000))})
index.remove([3, 4])
print("saved", flush=True)
os.kill(os.getpid(), signal.SIGKILL)  # the driver dies without closing anything
"""

READER = """
import sys
import numpy as np
import kelpra_shard
index = kelpra_shard.open(sys.argv[1])
q = np.random.default_rng(1).integers(-1, 2, size=(30, 8)).astype(float)
ids, distances = index.search(q, 5, filter={"n": list(range(0, 3000, 2))})
np.save(sys.argv[2], np.stack([ids.astype(float), distances]))
print(len(index), index.metadata(5999), 3 in index, flush=True)
index.close()
"""


def test_a_killed_driver_leaves_an_index_that_a_new_process_reopens(tmp_path):
    writer = child(WRITER, tmp_path / "index")
    out, err, left = finish(writer)
    assert out == "saved\n", err[-3000:]
    assert writer.returncode == -signal.SIGKILL
    reader = child(READER, tmp_path / "index", tmp_path / "answer.npy")
    out, err, left_after = finish(reader)
    assert reader.returncode == 0, err[-3000:]
    assert out == "2998 {'n': 2999} False\n"
    x = np.random.default_rng(0).integers(-1, 2, size=(3000, 8)).astype(float)
    whole = FlatIndex(8)
    whole.add(x[:2000], metadata={"n": list(range(2000))})
    whole.add(x[2000:], list(range(5000, 6000)), {"n": list(range(2000, 3000))})
    whole.remove([3, 4])
    q = np.random.default_rng(1).integers(-1, 2, size=(30, 8)).astype(float)
    ids, distances = whole.search(q, 5, filter={"n": list(range(0, 3000, 2))})
    answer = np.load(tmp_path / "answer.npy")
    assert (answer[0] == ids).all() and answer[1].tobytes() == distances.tobytes()
    assert left_after == []


INTERRUPTED = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from kelpra_shard import ShardedFlatIndex, ShardedHNSWIndex
how = sys.argv[2]
x = np.random.default_rng(0).standard_normal((200_000, 64))
if how == "add":
    index = ShardedHNSWIndex(64, shards=2, path=sys.argv[1])
    index.add(x[:2000])
else:
    index = ShardedFlatIndex(64, shards=2, path=sys.argv[1])
    index.add(x)
small = x[:40]
index.search(small, 10)
start = time.monotonic()
index.search(small, 10)
before = time.monotonic() - start
real = index._ray
if how == "failure":

    class Failing:  # the driver's wait fails while the shards work
        def __getattr__(self, name):
            return getattr(real, name)

        def get(self, refs, **options):
            time.sleep(1.5)
            raise RuntimeError("the wait failed")

    index._ray = Failing()
print("working", flush=True)
try:
    if how == "add":
        index.add(x[2000:100_000])  # minutes of graph building for each shard
    else:
        index.search(np.tile(x[:1000], (40, 1)), 10)  # tens of seconds of work for each shard
except (KeyboardInterrupt, RuntimeError) as error:
    print("stopped", type(error).__name__, flush=True)
index._ray = real
start = time.monotonic()
index.search(small, 10)
print(before, time.monotonic() - start, len(index), flush=True)
index.close()
"""


@pytest.mark.parametrize("how, error, length", [
    ("search", "KeyboardInterrupt", 200_000), ("failure", "RuntimeError", 200_000), ("add", "KeyboardInterrupt", 2000),
])
def test_an_interrupted_or_failed_call_cancels_the_shards_work(tmp_path, how, error, length):
    process = child(INTERRUPTED, tmp_path, how)
    try:
        assert process.stdout.readline() == "working\n"
        if how != "failure":
            time.sleep(1.5)
            process.send_signal(signal.SIGINT)
        stopped = process.stdout.readline()
    finally:
        out, err, left = finish(process)
    assert stopped == f"stopped {error}\n", err[-3000:]
    before, after, n = out.split()
    # Shards still busy with the abandoned call would answer tens of seconds
    # later; the margin is for a loaded machine. An abandoned add is undone.
    assert float(after) < 5 * float(before) + 3.0, (before, after)
    assert int(n) == length and staged(tmp_path) == []
    assert process.returncode == 0 and left == []


def staged(folder):
    """What is left of writes not committed: the staged files of an earlier
    version, and the records of the shards' logs beyond the writes that the
    index's description counts."""
    committed = json.loads((Path(folder) / _sharded.MANIFEST).read_text())["writes"]
    left = [f for f in os.listdir(folder) if ".kidx.w" in f]
    for name in sorted(f for f in os.listdir(folder) if f.endswith(".kidx.log")):
        with _writelog.opened(os.path.join(folder, name)) as stream:
            left += [f"{name}: write {r.write}" for r in _writelog.records(stream, _writelog.Scan()) if r.write > committed]
    return left


def test_an_add_that_fails_on_some_shards_is_undone_on_all(cluster, tmp_path):
    # Two blocks of one add that disagree on an attribute's type: the shards
    # that get rows of both refuse the second, the others had taken their
    # rows already, and all go back to their files.
    x = grid(1200, 8, 21)
    whole = FlatIndex(8)
    whole.add(x[:600], metadata={"k": list(range(600))})
    with ShardedFlatIndex(8, shards=3, path=tmp_path) as sharded:
        sharded.add(x[:600], metadata={"k": list(range(600))})
        blocks = [cluster.put({"vectors": x[600:1198], "k": np.arange(598)}),
                  cluster.put({"vectors": x[1198:], "k": np.array(["a", "b"])})]
        with pytest.raises(TypeError):
            sharded.add(blocks)
        assert len(sharded) == 600 and 600 not in sharded and staged(tmp_path) == []
        same(sharded.search(x[:40], 20), whole.search(x[:40], 20))
    again = kelpra_shard.open(tmp_path)
    try:
        assert len(again) == 600
        same(again.search(x[:40], 20, filter={"k": list(range(0, 600, 3))}),
             whole.search(x[:40], 20, filter={"k": list(range(0, 600, 3))}))
    finally:
        again.close()


def test_a_replica_killed_mid_use_leaves_every_answer_exact(cluster, tmp_path, caplog):
    x = grid(3000, 8, 31)
    whole = FlatIndex(8)
    with ShardedFlatIndex(8, shards=2, replicas=2, path=tmp_path) as sharded:
        for index in (whole, sharded):
            index.add(x, metadata=tags(3000))
        first, second = sharded._pids(0), sharded._pids(1)
        assert len(set(first + second)) == 4
        queries = grid(60, 8, 32)
        for i in range(30):
            if i == 10:
                os.kill(first[1], signal.SIGKILL)  # shard 1's writer, mid-way through the searches
            if i == 20:
                os.kill(second[0], signal.SIGKILL)
            q = queries[2 * i:2 * i + 2]
            same(sharded.search(q, 10, filter={"color": "red"}), whole.search(q, 10, filter={"color": "red"}))
        assert "replica 0 of shard 1 was lost" in caplog.text and "replica 1 of shard 0 was lost" in caplog.text
        for index in (whole, sharded):  # writes reach the reloaded replicas too
            index.add(x[:50] + 3, list(range(50)))
            index.remove(list(range(100, 140)))
        for replica in (1, 0):  # one replica of every shard at a time
            for pid in sharded._pids(replica):
                os.kill(pid, signal.SIGKILL)
            for _ in range(3):
                same(sharded.search(queries, 10), whole.search(queries, 10))
        assert len(sharded) == len(whole) == 2960
        assert sharded.get([0, 2999]).tobytes() == whole.get([0, 2999]).tobytes()


@pytest.mark.parametrize("kind", ["dataset", "refs"])
def test_an_add_from_a_dataset_or_refs_is_read_beside_the_data(cluster, tmp_path, kind):
    import ray.data

    n, dim = 4000, 8

    def vectors_of(ids, dim):
        """Vectors made from their ids alone, so that the dataset's workers
        and the test make the same ones (a local function: Ray's workers get
        it by value)."""
        ids = np.asarray(ids, dtype=np.int64)
        return ((ids[:, None] * np.arange(1, dim + 1) * 7919) % 13 - 6).astype(np.float64)

    truth = FlatIndex(dim)
    with ShardedFlatIndex(dim, shards=2, path=tmp_path) as sharded:  # 2 of the 4 CPUs left to the dataset
        if kind == "dataset":
            def batch(rows):
                ids = rows["id"] * 3 + 1
                return {"vectors": vectors_of(ids, dim), "ids": ids, "parity": ids % 2 == 0}

            data = ray.data.range(n, override_num_blocks=5).map_batches(batch, batch_format="numpy")
            sharded.add(data)
            ids = np.arange(n) * 3 + 1
            truth.add(vectors_of(ids, dim), ids, {"parity": list(ids % 2 == 0)})
        else:
            refs = [cluster.put(vectors_of(np.arange(a, a + 1000), dim)) for a in range(0, n, 1000)]
            sharded.add(refs)
            truth.add(vectors_of(np.arange(n), dim))
        sharded.add(vectors_of([n, n + 1], dim))  # default ids follow
        truth.add(vectors_of([n, n + 1], dim))
        assert len(sharded) == len(truth) == n + 2
        queries = vectors_of(np.arange(50) * 17, dim) + 0.5
        same(sharded.search(queries, 15), truth.search(queries, 15))
        if kind == "dataset":
            same(sharded.search(queries, 15, filter={"parity": True}), truth.search(queries, 15, filter={"parity": True}))


def test_a_datasets_ints_join_a_float_attribute_as_floats(cluster, tmp_path):
    # The dataset's blocks are cut by tasks: given the index's attribute
    # types, they make the ints of a float attribute floats on every shard,
    # as FlatIndex stores them, and every shard takes floats afterwards.
    import ray.data

    def rows_of(ids):
        return np.repeat(np.asarray(ids, dtype=np.float64)[:, None], 4, axis=1)

    def batch(rows):
        return {"vectors": rows_of(rows["id"]), "ids": rows["id"], "w": rows["id"] * 2}

    whole = FlatIndex(4)
    with ShardedFlatIndex(4, shards=2, path=tmp_path) as sharded:
        for index in (whole, sharded):
            index.add(rows_of([1000]), [1000], {"w": [0.5]})  # "w" a float attribute, on one shard
        sharded.add(ray.data.range(60, override_num_blocks=3).map_batches(batch, batch_format="numpy"))
        whole.add(rows_of(range(60)), np.arange(60), {"w": np.arange(60) * 2})
        for index in (whole, sharded):
            index.add(rows_of(range(100, 120)), np.arange(100, 120), {"w": np.full(20, 0.25)})
        ids = [*range(60), *range(100, 120), 1000]
        assert [{k: (type(v), v) for k, v in m.items()} for m in sharded.metadata(ids)] == \
            [{k: (type(v), v) for k, v in m.items()} for m in whole.metadata(ids)]
        q = rows_of([7, 30, 110])
        same(sharded.search(q, 10, filter={"w": [14.0, 60.0, 0.25]}), whole.search(q, 10, filter={"w": [14.0, 60.0, 0.25]}))
