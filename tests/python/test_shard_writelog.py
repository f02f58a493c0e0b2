"""A shard's write log without Ray: its records and their replay after each
point where a writer can end, the fold policy, the metadata it carries, and
the damaged logs it refuses."""

import enum
import itertools
import json
import os
import struct
import zlib

import numpy as np
import pytest

import kelpra_index
import kelpra_shard
from kelpra_index import FlatIndex
from kelpra_shard import ShardedFlatIndex, ShardedHNSWIndex, _sharded, _store, _writelog
from kelpra_shard._writelog import ADD, HEADER_BYTES, REMOVE, Damaged, FoldPolicy, Record, log_file

from test_shard_index_logic import standin  # noqa: F401 - the fixture: shards in this process

NEVER = FoldPolicy(floor_bytes=2**62, graph_rows=2**40)  # a log that is never folded
ALWAYS = FoldPolicy(ratio=0.0, floor_bytes=0)  # folded at every commit


def rows(start, n, dim=2):
    """n rows of vectors, ids from start, and a tag column."""
    ids = np.arange(start, start + n, dtype=np.uint64)
    return (np.stack([ids * 1.0, -(ids * 1.0)], axis=1)[:, :dim], ids, {"tag": [f"t{i}" for i in ids.tolist()]})


def store(file, committed=None, writer=True, policy=NEVER, kind="flat"):
    return _store.ShardStore(kind, {"dim": 2, "seed": 1} if kind == "hnsw" else {"dim": 2}, str(file), 1,
                             writer=writer, committed=committed, policy=policy)


def contents(index):
    """Every stored id with its vector and metadata."""
    ids = sorted(int(i) for i in index.search([0.0, 0.0], k=10_000)[0] if i >= 0)
    return ids, index.get(ids).tolist() if ids else [], index.metadata(ids) if ids else []


def logged(file):
    with _writelog.opened(log_file(str(file))) as stream:
        return [] if stream is None else [(r.write, r.kind) for r in _writelog.records(stream, _writelog.Scan())]


def history(file, writes):
    """A shard that committed ``writes`` (each a list of ("add", part) or
    ("remove", ids)); the same done on one FlatIndex."""
    shard, whole = store(file, committed=0), FlatIndex(2)
    for number, steps in enumerate(writes, 1):
        for name, arg in steps:
            if name == "add":
                shard.add(number, arg)
                whole.add(*arg)
            else:
                shard.remove(number, np.asarray(arg, dtype=np.uint64))
                whole.remove(arg)
        shard.commit(number)
    return shard, whole


WRITES = [[("add", rows(0, 6))], [("remove", [1, 4])], [("add", rows(3, 5))], [("remove", [6]), ]]


# -- replay after each point where a writer can end ---------------------------

def cut(file, keep):
    """The log cut short to ``keep`` bytes (a write that ended part-way)."""
    with open(log_file(str(file)), "rb+") as f:
        f.truncate(keep)


def flip(file, at):
    """One byte of the log changed (counted from its end when negative)."""
    path = log_file(str(file))
    data = bytearray(open(path, "rb").read())
    data[at] ^= 0x40
    open(path, "wb").write(bytes(data))


def stage_fifth(shard):
    shard.add(5, rows(100, 3))  # staged, never committed


@pytest.mark.parametrize("how, committed, holds", [
    ("ended before appending", 4, 4),
    ("ended after appending, before the commit", 4, 4),
    ("ended after the commit", 5, 5),
    ("a torn tail", 5, 4),  # the record of write 5 cut short: never staged, so never committed
    ("a torn frame", 5, 4),
    ("a changed byte in the last record", 5, 4),
    ("a changed length", 5, 4),
    ("a torn header", 0, 0),
])
def test_a_shard_loads_its_committed_writes_whatever_the_log_ends_with(tmp_path, how, committed, holds):
    file = tmp_path / "s.kidx"
    shard, _ = history(file, WRITES)
    end = os.path.getsize(log_file(str(file)))
    if how != "ended before appending":
        stage_fifth(shard)
    if how == "a torn tail":
        cut(file, os.path.getsize(log_file(str(file))) - 5)
    elif how == "a torn frame":
        cut(file, end + 7)
    elif how == "a changed byte in the last record":
        flip(file, -10)
    elif how == "a changed length":
        flip(file, end + 1)
    elif how == "a torn header":
        cut(file, HEADER_BYTES - 1)
    del shard
    # What each state holds, done on a FlatIndex.
    want = FlatIndex(2)
    for steps in (WRITES + [[("add", rows(100, 3))]])[:holds]:
        for name, arg in steps:
            want.add(*arg) if name == "add" else want.remove(arg)
    for writer in (False, True):  # a replica reads; the writer also cuts what follows the committed records
        again = store(file, committed=committed, writer=writer)
        assert contents(again.index) == contents(want)
    assert [w for w, _ in logged(file)] == [w for w in (1, 2, 3, 4, 5)[:holds] if w <= holds]
    again.add(committed + 1, rows(200, 2))  # the writer appends after a clean end
    again.commit(committed + 1)
    assert len(store(file, committed=committed + 1, writer=False)) == len(want) + 2


def test_an_aborted_write_leaves_the_log_as_it_was_and_the_next_write_reuses_its_number(tmp_path):
    file = tmp_path / "s.kidx"
    shard, whole = history(file, WRITES[:2])
    size = os.path.getsize(log_file(str(file)))
    shard.append(3, rows(50, 4))
    shard.add(3, rows(60, 4))
    shard.abort(3)
    assert os.path.getsize(log_file(str(file))) == size
    assert contents(shard.index) == contents(whole)
    shard.remove(3, np.array([0], dtype=np.uint64))
    shard.commit(3)
    whole.remove([0])
    assert logged(file) == [(1, ADD), (2, REMOVE), (3, REMOVE)]
    assert contents(store(file, committed=3, writer=False).index) == contents(whole)


def test_a_write_whose_commit_never_came_is_kept_when_the_next_one_is_undone(tmp_path):
    # The driver counted write 2, but a Ctrl-C stopped its commit to this shard.
    file = tmp_path / "s.kidx"
    shard, whole = history(file, WRITES[:1])
    shard.add(2, rows(50, 3))
    whole.add(*rows(50, 3))
    shard.append(3, rows(60, 3))
    shard.abort(3)
    assert contents(shard.index) == contents(whole)
    assert contents(store(file, committed=2, writer=False).index) == contents(whole)


def test_a_log_begun_by_a_writer_that_died_leaves_nothing_after_open(tmp_path, monkeypatch):
    file = str(tmp_path / "shard-0000.kidx")
    monkeypatch.setattr(_writelog.os, "replace", lambda a, b: None)  # the writer ends before its rename
    _writelog.start(log_file(file), 0)
    monkeypatch.undo()
    assert os.listdir(tmp_path) != []
    _store.settle(file, 0)
    assert os.listdir(tmp_path) == []


def test_a_write_that_fails_while_logging_is_undone(tmp_path, monkeypatch):
    file = tmp_path / "s.kidx"
    shard, whole = history(file, WRITES[:1])
    size = os.path.getsize(log_file(str(file)))

    def full(path, body):
        with open(path, "ab") as out:
            out.write(b"\0" * 9)  # part of the record reached the disk
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_writelog, "append", full)
    with pytest.raises(OSError, match="No space left"):
        shard.add(2, rows(10, 3))
    assert contents(shard.index) == contents(whole) and os.path.getsize(log_file(str(file))) == size


# -- what the log replays -----------------------------------------------------

def test_removes_and_replacements_replay_in_order(tmp_path):
    file = tmp_path / "s.kidx"
    x, ids, tags = rows(0, 5)
    writes = [[("add", (x, ids, tags))], [("remove", [2, 3])],
              [("add", (x[:3] + 7, ids[:3], {"tag": ["again", None, "third"], "n": [1, 2, 3]}))],  # 2 comes back
              [("remove", [0])], [("add", (x[4:] * 0, ids[4:], None))]]  # 4 replaced, its metadata gone
    _, whole = history(file, writes)
    assert contents(store(file, committed=5, writer=False).index) == contents(whole)
    assert [k for _, k in logged(file)] == [ADD, REMOVE, ADD, REMOVE, ADD]


@pytest.mark.parametrize("kind", ["flat", "hnsw"])
def test_a_log_replayed_over_the_file_it_was_folded_into_leaves_the_same_contents(tmp_path, kind):
    # A fold that ended between its two renames: the new file beside the old log.
    file = tmp_path / "s.kidx"
    shard = store(file, committed=0, kind=kind)
    for number, steps in enumerate(WRITES, 1):
        for name, arg in steps:
            shard.add(number, arg) if name == "add" else shard.remove(number, np.asarray(arg, dtype=np.uint64))
        shard.commit(number)
    shard.index.save(str(file))
    want = contents(shard.index)
    assert contents(store(file, committed=4, writer=False, kind=kind).index) == want


class Color(str, enum.Enum):
    RED = "red"


@pytest.mark.parametrize("name, given, stored", [
    ("ints", [1, -2**63, 2**63 - 1], [1, -2**63, 2**63 - 1]),
    ("numpy ints", np.array([3, 4, 5], dtype=np.int16), [3, 4, 5]),
    ("ints among floats", [1, 2.5, None], [1.0, 2.5, None]),
    ("floats", np.array([-0.0, np.inf, 1e-300]), [-0.0, np.inf, 1e-300]),
    ("float32 values", np.array([0.1, 2.0, 3.0], dtype=np.float32), [float(np.float32(0.1)), 2.0, 3.0]),
    ("bools", np.array([True, False, True]), [True, False, True]),
    ("bools with gaps", [None, False, True], [None, False, True]),
    ("str", ["é", "a\x00", ""], ["é", "a\x00", ""]),  # a NUL kept, an empty str stored
    ("a numpy str array", np.array(["x", "yy", "zzz"]), ["x", "yy", "zzz"]),
    ("a str enumeration", [Color.RED, "blue", None], ["red", "blue", None]),
    ("no value", [None, None, None], [None, None, None]),
])
def test_metadata_comes_back_from_the_log_as_kelpra_index_stored_it(tmp_path, name, given, stored):
    file = tmp_path / "s.kidx"
    x, ids, _ = rows(10, 3)
    shard = store(file, committed=0)
    shard.add(1, (x, ids, {name: given}))
    shard.commit(1)
    whole = FlatIndex(2)
    whole.add(x, ids, {name: given})
    got = store(file, committed=1, writer=False).metadata(ids)
    assert got == whole.metadata(ids) == [{} if v is None else {name: v} for v in stored]
    assert [type(v) for m in got for v in m.values()] == [type(v) for m in whole.metadata(ids) for v in m.values()]


def test_an_int_column_joining_a_float_attribute_replays_as_floats(tmp_path):
    file = tmp_path / "s.kidx"
    shard, whole = store(file, committed=0), FlatIndex(2)
    for number, (part, values) in enumerate([(rows(0, 2), [0.5, 1.5]), (rows(2, 2), np.array([7, 8]))], 1):
        x, ids, _ = part
        shard.add(number, (x, ids, {"w": values}))
        shard.commit(number)
        whole.add(x, ids, {"w": values})
    assert store(file, committed=2, writer=False).metadata(np.arange(4)) == whole.metadata(list(range(4)))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_vectors_come_back_bit_for_bit(tmp_path, dtype):
    file = tmp_path / "s.kidx"
    x = np.random.default_rng(1).standard_normal((40, 2)).astype(dtype)
    x[3] = [-0.0, 5e-324 if dtype == "float64" else 1e-45]
    shard = _store.ShardStore("flat", {"dim": 2, "dtype": dtype}, str(file), 1, committed=0, policy=NEVER)
    shard.add(1, (x, np.arange(40, dtype=np.uint64), None))
    shard.commit(1)
    again = _store.ShardStore("flat", {"dim": 2, "dtype": dtype}, str(file), 1, writer=False, committed=1)
    assert again.get(np.arange(40, dtype=np.uint64)).tobytes() == x.tobytes()


# -- damaged and hostile logs -------------------------------------------------

class Marker:
    ran = []

    def __reduce__(self):
        return (Marker.ran.append, (True,))


def npy(array, allow_pickle=False):
    import io

    out = io.BytesIO()
    np.lib.format.write_array(out, array, allow_pickle=allow_pickle)
    return out.getvalue()


def body(*pieces, write=1, kind=ADD):
    return struct.pack("<QB", write, kind) + b"".join(pieces)


@pytest.mark.parametrize("what, made", [
    ("a pickled array", lambda: body(npy(np.array([Marker()], dtype=object), allow_pickle=True))),
    ("ids of another type", lambda: body(npy(np.array([1], dtype=np.int64)))),
    ("vectors of ints", lambda: body(npy(np.array([1], dtype=np.uint64)), npy(np.ones((1, 2), dtype=np.int64)))),
    ("more vectors than ids", lambda: body(npy(np.array([1], dtype=np.uint64)), npy(np.ones((2, 2))),
                                           struct.pack("<I", 0))),
    ("an array longer than the record", lambda: body(npy(np.arange(4, dtype=np.uint64))[:-8])),
    ("an unknown kind", lambda: body(npy(np.array([1], dtype=np.uint64)), kind=9)),
    ("a column of an unknown type", lambda: body(npy(np.array([1], dtype=np.uint64)), npy(np.ones((1, 2))),
                                                 struct.pack("<IH", 1, 1) + b"c" + struct.pack("<B", 7),
                                                 npy(np.array([True])), npy(np.array([1.0])))),
    ("str offsets beyond the bytes", lambda: body(npy(np.array([1], dtype=np.uint64)), npy(np.ones((1, 2))),
                                                  struct.pack("<IH", 1, 1) + b"c" + struct.pack("<B", 4),
                                                  npy(np.array([True])), npy(np.array([9])),
                                                  npy(np.frombuffer(b"ab", dtype=np.uint8)))),
    ("bytes after the fields", lambda: body(npy(np.array([1], dtype=np.uint64)), b"\0", kind=REMOVE)),
])
def test_a_record_whose_checksum_matches_but_holds_anything_else_is_refused_never_run(tmp_path, what, made):
    file = tmp_path / "s.kidx"
    _writelog.start(log_file(str(file)), 0)
    _writelog.append(log_file(str(file)), made())
    Marker.ran.clear()
    with pytest.raises(Damaged):
        store(file, committed=1, writer=False)
    assert Marker.ran == []


def test_a_record_round_trips_through_its_bytes():
    x, ids, tags = rows(0, 3)
    record = Record(7, ADD, ids, x, {**tags, "n": [1, None, 3], "f": np.array([0.5, 1.5, np.nan])})
    back = _writelog.decode(_writelog.encode(record))
    assert (back.write, back.kind, back.ids.tolist(), back.vectors.tobytes()) == (7, ADD, ids.tolist(), x.tobytes())
    assert back.metadata["tag"] == tags["tag"] and back.metadata["n"] == [1, None, 3]
    assert np.array_equal(back.metadata["f"], record.metadata["f"], equal_nan=True)
    framed = _writelog.frame(_writelog.encode(record))
    length, crc = struct.unpack("<QI", framed[:12])
    assert length == len(framed) - 12 and crc == zlib.crc32(framed[12:], zlib.crc32(framed[:8]))


# -- when to fold -------------------------------------------------------------

MiB = 1 << 20


@pytest.mark.parametrize("kind, file_bytes, log_bytes, log_rows, threads, folded", [
    ("flat", 0, 0, 0, 1, False),  # nothing to fold
    ("flat", 0, 1 * MiB, 2000, 1, False),  # a small index's log stays below the floor
    ("flat", 0, 8 * MiB + 1, 16000, 1, True),
    ("flat", 100 * MiB, 20 * MiB, 40000, 1, False),  # under a quarter of the file
    ("flat", 100 * MiB, 25 * MiB + 1, 50000, 1, True),
    ("flat", 100 * MiB, 10 * MiB, 10**6, 1, False),  # a flat shard replays rows cheaply
    ("hnsw", 100 * MiB, 1 * MiB, 1024, 1, False),
    ("hnsw", 100 * MiB, 1 * MiB, 1025, 1, True),  # a graph shard re-inserts every row of its log
    ("hnsw", 100 * MiB, 1 * MiB, 1025, 4, False),  # on four threads
    ("hnsw", 100 * MiB, 1 * MiB, 4097, 4, True),
    ("hnsw", 100 * MiB, 1 * MiB, 1025, 0, True),  # a shard of a fraction of a CPU runs one thread
    ("hnsw", 4 * MiB, 2 * MiB, 10, 1, False),
    ("hnsw", 40 * MiB, 11 * MiB, 10, 1, True),  # by bytes too
])
def test_the_fold_policy(kind, file_bytes, log_bytes, log_rows, threads, folded):
    assert FoldPolicy().fold(kind, file_bytes, log_bytes, log_rows, threads) is folded


def test_a_writer_folds_when_its_policy_says_and_a_late_replica_still_loads_the_write(tmp_path):
    file = tmp_path / "s.kidx"
    shard, whole = history(file, WRITES[:2])
    assert not os.path.exists(file)
    shard.policy = ALWAYS
    late = store(file, committed=2, writer=False)  # placed before write 3's commit
    shard.add(3, rows(40, 3))
    whole.add(*rows(40, 3))
    shard.commit(3)  # folded: the file holds write 3, the log starts after it
    assert os.path.exists(file) and logged(file) == [] and os.path.getsize(log_file(str(file))) == HEADER_BYTES
    late.commit(3)
    assert contents(late.index) == contents(whole) == contents(FlatIndex.load(str(file)))
    shard.remove(4, np.array([40], dtype=np.uint64))
    shard.commit(4)
    whole.remove([40])
    assert contents(store(file, committed=4, writer=False).index) == contents(whole)


@pytest.mark.parametrize("kind", ["flat", "hnsw"])
def test_a_closed_index_leaves_each_shard_its_file_and_an_empty_log(standin, tmp_path, kind):
    cls = {"flat": ShardedFlatIndex, "hnsw": ShardedHNSWIndex}[kind]
    x = np.random.default_rng(2).standard_normal((300, 4))
    sharded = cls(4, shards=3, path=tmp_path, **({"seed": 1} if kind == "hnsw" else {}))
    for start in range(0, 300, 50):
        sharded.add(x[start:start + 50], metadata={"n": list(range(start, start + 50))})
    sharded.remove([3, 4])
    files = [sharded._file(s) for s in range(3)]
    assert not any(os.path.exists(f) for f in files) and all(logged(f) for f in files)
    want = sharded.search(x[:20], 10)
    sharded.close()
    assert all(os.path.exists(f) and logged(f) == [] for f in files)
    again = kelpra_shard.open(tmp_path)
    got = again.search(x[:20], 10)
    assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()  # the graph too: loaded, not rebuilt
    assert len(again) == 298 and again.metadata(299) == {"n": 299}


@pytest.mark.parametrize("kind", ["flat", "hnsw"])
@pytest.mark.parametrize("policy", [NEVER, ALWAYS, FoldPolicy(floor_bytes=4096, graph_rows=40)])
def test_an_index_whose_shards_fold_at_any_point_holds_every_write(standin, tmp_path, monkeypatch, kind, policy):
    monkeypatch.setattr(_store, "FOLD_POLICY", policy)
    cls, whole_cls = {"flat": (ShardedFlatIndex, FlatIndex), "hnsw": (ShardedHNSWIndex, kelpra_index.HNSWIndex)}[kind]
    params = {"seed": 1, "ef_search": 400} if kind == "hnsw" else {}
    x = np.random.default_rng(4).standard_normal((400, 4))
    sharded, whole = cls(4, shards=3, replicas=2, path=tmp_path, **params), whole_cls(4, **params)
    for step, index in itertools.product(range(4), (sharded, whole)):
        index.add(x[step * 100:(step + 1) * 100], metadata={"n": list(range(step * 100, (step + 1) * 100))})
        index.add(x[:10] + step, list(range(10)))  # replaced
        index.remove(list(range(20 + step * 5, 25 + step * 5)))
        if index is sharded and step == 1:
            for actor in standin.actors[:3]:
                actor.dead = True  # reloaded from their files and logs
    want = contents_of(whole, x)
    assert contents_of(sharded, x) == want
    sharded.close()
    again = kelpra_shard.open(tmp_path)
    assert contents_of(again, x) == want
    for actor in standin.actors[-6:]:
        actor.dead = True  # every replica of the reopened index lost: reloaded from the files folded at close
    assert contents_of(again, x) == want


def contents_of(index, x):
    """len, the ids stored among those ever added, and their vectors and
    metadata: what an index holds, whatever its graph."""
    ids = list(range(400))
    held = [i for i in ids if i in index]
    return len(index), held, index.get(held).tobytes(), index.metadata(held)


# -- folders of the earlier format --------------------------------------------

def test_a_folder_of_files_without_logs_opens_and_takes_writes(standin, tmp_path):
    x = np.random.default_rng(3).standard_normal((120, 4))
    state = {"format": 1, "kind": "flat", "params": {"dim": 4, "metric": "euclidean", "dtype": "float64"},
             "shards": 2, "replicas": 1, "options": {"num_cpus": 1, "memory": None, "resources": None},
             "next_id": 100, "schema": {}, "writes": 3}
    whole = FlatIndex(4)
    whole.add(x[:100])
    for s, part in enumerate(_sharded.split(np.arange(100, dtype=np.uint64), 2)):
        index = FlatIndex(4)
        index.add(x[part], part)
        index.save(str(tmp_path / f"shard-{s:04d}.kidx"))
    (tmp_path / _sharded.MANIFEST).write_text(json.dumps(state))
    again = kelpra_shard.open(tmp_path)
    assert len(again) == 100
    again.add(x[100:])
    whole.add(x[100:])
    got, want = again.search(x[:10], 30), whole.search(x[:10], 30)
    assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
    again.close()
    assert json.loads((tmp_path / _sharded.MANIFEST).read_text())["format"] == _sharded.FORMAT
    (tmp_path / _sharded.MANIFEST).write_text(json.dumps({**state, "format": 99}))
    with pytest.raises(ValueError, match="sharded index format 99, this version reads 1 and 2"):
        kelpra_shard.open(tmp_path)
