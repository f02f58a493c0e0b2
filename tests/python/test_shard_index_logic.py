"""ShardedFlatIndex and ShardedHNSWIndex without Ray: the id placement, the
merge of the shards' answers, the search policy, the reload budget, the
fan-out, a shard's store and its file, and whole indexes whose shards run in
this process (ray_standin)."""

import contextlib
import dataclasses
import itertools
import math
import os
import pickle
import socket
import struct
import threading

import numpy as np
import pytest

import kelpra_shard
from kelpra_index import FlatIndex, HNSWIndex
from kelpra_shard import (ShardError, ShardedFlatIndex, ShardedHNSWIndex, _checks, _lane, _merge, _placement, _sharded,
                          _store, _writelog)
from kelpra_shard._fanout import fan_out
from kelpra_shard._merge import MISSING, merge
from kelpra_shard._placement import actor_options, shard_of, split, threads_of
from kelpra_shard._policy import SearchPolicy, pack_request, unpack_answer
from kelpra_shard._recovery import Recovery, Replicas

import ray_standin
from test_index_refusals import ADD, SEARCH


# -- placement --------------------------------------------------------------

@pytest.mark.parametrize("ids", [
    np.arange(8000, dtype=np.uint64),
    np.arange(0, 8 * 8000, 8, dtype=np.uint64),  # all multiples of the shard count
    np.arange(2**63 - 8000, 2**63, dtype=np.uint64),
])
def test_ids_spread_evenly_over_the_shards(ids):
    counts = np.bincount(shard_of(ids, 8), minlength=8)
    assert counts.sum() == len(ids)
    assert counts.min() > 0.9 * len(ids) / 8 and counts.max() < 1.1 * len(ids) / 8


def test_an_id_has_one_shard_whatever_comes_with_it():
    ids = np.array([5, 17, 5, 2**63 - 1, 0], dtype=np.uint64)
    owner = shard_of(ids, 3)
    assert owner[0] == owner[2]
    assert (shard_of(ids[[3, 1]], 3) == owner[[3, 1]]).all()


def test_split_partitions_the_positions_in_the_callers_order():
    ids = np.random.default_rng(1).integers(0, 2**63, 1000, dtype=np.uint64)
    parts = split(ids, 5)
    assert sorted(itertools.chain(*map(list, parts))) == list(range(1000))
    for s, part in enumerate(parts):
        assert (np.diff(part) > 0).all()
        assert (shard_of(ids[part], 5) == s).all()


@pytest.mark.parametrize("num_cpus, memory, resources, options, threads", [
    (1, None, None, {"num_cpus": 1}, 1),
    (4, 2**30, {"gpu_box": 1}, {"num_cpus": 4, "memory": 2**30, "resources": {"gpu_box": 1}}, 4),
    (0.5, None, {}, {"num_cpus": 0.5}, 1),
])
def test_actor_options(num_cpus, memory, resources, options, threads):
    assert actor_options(num_cpus, memory, resources) == {**options, "max_restarts": 0, "scheduling_strategy": "SPREAD"}
    assert threads_of(num_cpus) == threads


# -- merging the shards' answers ---------------------------------------------

def dataset(kind, n, dim, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(-1, 2, size=(n, dim)).astype(np.float64)  # ties everywhere
    if kind == "zeros":
        x[::7] = 0.0
    return x


@pytest.mark.parametrize("metric, kind", [("euclidean", "grid"), ("cosine", "zeros"), ("inner_product", "grid")])
@pytest.mark.parametrize("shards", [1, 3, 8])
def test_merged_shard_answers_are_one_flat_index_bit_for_bit(metric, kind, shards):
    x = dataset(kind, 600, 4, 2)
    ids = np.random.default_rng(3).permutation(10_000)[:600].astype(np.uint64)
    queries = np.vstack([dataset(kind, 40, 4, 5), np.full((1, 4), np.nan), np.zeros((1, 4))])
    whole = FlatIndex(4, metric)
    whole.add(x, ids)
    parts = []
    for part in split(ids, shards):
        index = FlatIndex(4, metric)
        index.add(x[part], ids[part])
        parts.append(index.search(queries, 25))
    for k in (1, 25):
        got = merge([(i[:, :k], d[:, :k]) for i, d in parts], k)
        want = whole.search(queries, k)
        assert (got[0] == want[0]).all()
        assert got[1].tobytes() == want[1].tobytes()


def test_merge_orders_nan_last_zero_signs_alike_and_pads():
    a = (np.array([[3, 1, -1]]), np.array([[np.nan, 0.0, np.inf]]))
    b = (np.array([[0, 2, -1]]), np.array([[-0.0, 0.0, np.inf]]))
    ids, distances = merge([a, b], 6)
    assert ids.tolist() == [[0, 1, 2, 3, -1, -1]]
    assert np.isnan(distances[0, 3]) and (distances[0, 4:] == np.inf).all()


@pytest.mark.parametrize(
    "ids, distances, expected",
    [
        # Ties by ascending id whatever the arrival order.
        ([[7, 2, 5, 1]], [[1.0, 1.0, 0.5, 1.0]], [5, 1, 2, 7]),
        # -0.0 equals 0.0: the id decides.
        ([[4, 3]], [[-0.0, 0.0]], [3, 4]),
        ([[3, 4]], [[0.0, -0.0]], [3, 4]),
        # NaN after every number, infinity included; NaNs among themselves by id.
        ([[9, 1, 8, 2]], [[math.nan, math.inf, math.nan, 2.0]], [2, 1, 8, 9]),
        # Empty slots after everything, NaN included.
        ([[MISSING, 6, 5]], [[math.inf, math.nan, 3.0]], [5, 6, MISSING]),
    ],
)
def test_merge_follows_the_pair_order(ids, distances, expected, exact):
    got_ids, got_distances = merge(
        [(np.asarray(ids, dtype=np.int64), np.asarray(distances, dtype=np.float64))], len(expected)
    )
    assert got_ids[0].tolist() == expected
    # The distances travel with their ids, bit for bit (sign of zero kept).
    given_by_id = {i: d for i, d in zip(ids[0], distances[0]) if i != MISSING}
    for i, d in zip(got_ids[0].tolist(), got_distances[0].tolist()):
        if i != MISSING:
            assert exact([(i, d)]) == exact([(i, given_by_id[i])])


@pytest.mark.parametrize("rows", [3, 400])  # a few rows are sorted by all keys at once, many picked first
@pytest.mark.parametrize("columns", [1, 10, 40])
def test_merging_many_rows_keeps_the_pair_order(rows, columns):
    rng = np.random.default_rng(rows + columns)
    ids = np.stack([rng.permutation(1000)[:40] for _ in range(rows)]).astype(np.int64)
    distances = rng.random((rows, 40))
    # Rows with ties inside and at the edge of the k best, -0.0 beside 0.0,
    # NaN, infinity and empty slots, among rows of distinct distances.
    distances[1::5, :6] = 0.5
    distances[2::5, [3, 7]] = [-0.0, 0.0]
    distances[3::7, 2] = np.nan
    distances[4::9, 5] = np.inf
    ids[4::11, 9], distances[4::11, 9] = MISSING, np.inf
    parts = [(ids[:, i:i + 10], distances[:, i:i + 10]) for i in range(0, 40, 10)]
    got_ids, got_distances = merge(parts, columns)
    index = _merge.order(ids, distances)[:, :columns]  # the three-key sort of every row
    assert (got_ids == np.take_along_axis(ids, index, axis=1)).all()
    want = np.take_along_axis(distances, index, axis=1)
    want[np.take_along_axis(ids, index, axis=1) == MISSING] = np.inf
    assert got_distances.tobytes() == want.tobytes()


def test_merge_keeps_one_row_per_query():
    a = (np.asarray([[0, 2], [0, 2]]), np.asarray([[1.0, 3.0], [5.0, 6.0]]))
    b = (np.asarray([[1, MISSING], [1, 3]]), np.asarray([[2.0, np.inf], [0.0, 1.0]]))
    ids, distances = merge([a, b], 3)
    assert ids.tolist() == [[0, 1, 2], [1, 3, 0]]
    assert distances.tolist() == [[1.0, 2.0, 3.0], [0.0, 1.0, 5.0]]


# -- the search policy and the reload budget ---------------------------------

@pytest.mark.parametrize("queries, nbytes, by_value, threads", [
    (1, 1024, True, 1), (4, 64 << 10, True, 1), (5, (64 << 10) + 1, False, 6), (1000, 1 << 20, False, 6),
])
def test_search_policy(queries, nbytes, by_value, threads):
    policy = SearchPolicy()
    assert policy.by_value(nbytes) is by_value
    assert policy.threads(queries, 6) == threads


@pytest.mark.parametrize("kind, rows, k, options", [
    ("flat", 1, 3, {"filter": None}),
    ("flat", 5, 40, {"filter": {"even": True}}),  # k beyond what the shard holds: padded
    ("hnsw", 3, 4, {"filter": None, "ef": 16}),
    ("hnsw", 1, 2, {"filter": {"colour": "red"}, "ef": None}),  # an attribute the shard lacks
])
def test_a_packed_search_answers_what_the_plain_one_does(tmp_path, kind, rows, k, options):
    store = _store.ShardStore(kind, {"dim": 3}, str(tmp_path / "shard.kidx"), 1)
    x = np.random.default_rng(4).standard_normal((30, 3))
    store.add(1, (x, np.arange(100, 130, dtype=np.uint64), {"even": [i % 2 == 0 for i in range(30)]}))
    queries = np.ascontiguousarray(x[:rows] + 0.25)
    ids, distances = unpack_answer(store.search_packed(pack_request(queries, k, options, 1)))
    want_ids, want_distances = store.search(queries, k, options, 1)
    assert ids.shape == (rows, k) and ids.tolist() == want_ids.tolist()
    assert distances.tobytes() == want_distances.tobytes()


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_recovery_reloads_each_shard_a_few_times_within_its_deadline():
    clock = Clock()
    recovery = Recovery(attempts=2, deadline=10.0, clock=clock)
    recovery.allow(1)
    recovery.allow(1)
    recovery.allow(0)
    with pytest.raises(ShardError, match="shard 1 was lost again after 2 reload") as info:
        recovery.allow(1)
    assert info.value.shard == 1
    clock.now += 10.5
    with pytest.raises(ShardError, match="shard 2 was lost and 10 s of reloading have passed"):
        recovery.allow(2)


# -- the fan-out -------------------------------------------------------------

class Echo:
    def __init__(self, name):
        self.name = name

    def answer(self, x):
        return (self.name, x)


def echo_shards(ray, count):
    return [ray.remote(Echo).remote(f"s{s}") for s in range(count)]


def test_a_lost_shard_is_reloaded_and_the_call_answered():
    ray = ray_standin.StandIn()
    actors = echo_shards(ray, 3)
    actors[1].dead = True
    reloaded = []

    def reload(s):
        reloaded.append(s)
        actors[s] = ray.remote(Echo).remote(f"new{s}")

    answers = fan_out(ray, {s: (lambda a: a.answer.remote(7)) for s in range(3)}, actors.__getitem__, reload)
    assert answers == {0: ("s0", 7), 1: ("new1", 7), 2: ("s2", 7)}
    assert reloaded == [1]


def test_a_shard_lost_at_every_reload_fails_the_call_by_name():
    ray = ray_standin.StandIn()
    actors = echo_shards(ray, 2)
    actors[0].dead = True

    recovery = Recovery(attempts=2)

    def reload(s):
        recovery.allow(s)
        actors[s] = ray.remote(Echo).remote("again")
        actors[s].dead = True

    with pytest.raises(ShardError, match="^shard 0 was lost again"):
        fan_out(ray, {s: (lambda a: a.answer.remote(1)) for s in range(2)}, actors.__getitem__, reload)


def test_an_interrupted_call_cancels_every_outstanding_shard_call():
    ray = ray_standin.StandIn()
    actors = echo_shards(ray, 3)

    def interrupted(refs, timeout=None):
        raise KeyboardInterrupt

    ray.get = interrupted
    with pytest.raises(KeyboardInterrupt):
        fan_out(ray, {s: (lambda a: a.answer.remote(1)) for s in range(3)}, actors.__getitem__, None)
    assert len(ray.cancelled) == 3


# -- the lanes: small searches through a socket of each shard ---------------

def echo_lane(handle=None):
    secret = _lane.new_secret()
    server = _lane.Server(secret, handle or (lambda request, cancelled: ("answer", request)))
    lanes = _lane.Lanes()
    lanes.opened("s", server.address, secret)
    return server, lanes


@pytest.mark.parametrize("unix", [True, False])  # a Unix socket on Linux, TCP on 127.0.0.1 elsewhere
def test_a_lane_answers_each_request_with_its_own_answer(monkeypatch, unix):
    monkeypatch.setattr(_lane, "UNIX", unix)
    server, lanes = echo_lane()
    assert isinstance(server.address, str) if unix else server.address[0] == "127.0.0.1"
    try:
        for n in range(3):
            assert lanes.exchange({"s": n, "unknown": n}) == {"s": ("answer", n)}  # no lane: left to Ray
    finally:
        server.close()
        lanes.close()


def test_a_lane_refuses_a_wrong_secret_and_answers_nothing():
    server, lanes = echo_lane()
    try:
        lanes.opened("s", server.address, _lane.new_secret())
        assert lanes.exchange({"s": 1}) == {}  # the server closed the connection: Ray answers instead
    finally:
        server.close()
        lanes.close()


def test_a_driver_never_gives_its_secret_to_an_impostor_nor_reads_its_answer():
    # Whatever listens at a shard's address without the secret (a port taken
    # after the shard died) gets a challenge, never the secret, and what it
    # sends back is never unpickled.
    listener = socket.create_server(("127.0.0.1", 0))
    received, unpickled = bytearray(), []

    class Marker:
        def __reduce__(self):
            return (unpickled.append, (True,))

    def impostor():
        conn, _ = listener.accept()
        with conn:
            received.extend(conn.recv(4096))
            payload = pickle.dumps((True, Marker()))
            conn.sendall(bytes(64) + struct.pack("<I", len(payload)) + payload)
            try:
                received.extend(conn.recv(4096))
            except ConnectionResetError:  # the driver hung up with the pickle unread
                pass

    thread = threading.Thread(target=impostor)
    thread.start()
    secret, lanes = _lane.new_secret(), _lane.Lanes()
    try:
        lanes.opened("s", listener.getsockname()[:2], secret)
        assert lanes.exchange({"s": 1}) == {}  # left to Ray
        assert not lanes.known("s")
    finally:
        thread.join(10)
        listener.close()
        lanes.close()
    assert len(received) == _lane.SECRET_BYTES and secret not in received and unpickled == []


def test_a_shard_answers_no_peer_that_cannot_prove_the_secret():
    secret = _lane.new_secret()
    server = _lane.Server(secret, lambda request, cancelled: request)
    try:
        family = socket.AF_UNIX if isinstance(server.address, str) else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect(server.address)
            sock.sendall(bytes(_lane.SECRET_BYTES))
            reply = _lane._read(sock, _lane.SECRET_BYTES + _lane.PROOF_BYTES)
            assert secret not in reply
            sock.sendall(bytes(_lane.PROOF_BYTES))  # a wrong proof: the shard hangs up
            try:
                _lane.send(sock, "request")
                answer = sock.recv(1)
            except (ConnectionResetError, BrokenPipeError):  # closed with the request unread, or before it
                answer = b""
            assert answer == b""
    finally:
        server.close()


def test_an_interrupted_exchange_never_reads_its_late_answer_as_the_next_ones(monkeypatch):
    started, release, looked, stopped = threading.Event(), threading.Event(), threading.Event(), []

    def handle(request, cancelled):
        if request == "slow":
            started.set()
            release.wait(10)
            stopped.append(cancelled())  # the shard's next look at the flag sees the driver gone
            looked.set()
        return request

    server, lanes = echo_lane(handle)
    real_readable = _lane._readable

    def interrupted(*args):
        started.wait(10)
        raise KeyboardInterrupt

    try:
        monkeypatch.setattr(_lane, "_readable", interrupted)
        with pytest.raises(KeyboardInterrupt):
            lanes.exchange({"s": "slow"})
        monkeypatch.setattr(_lane, "_readable", real_readable)
        release.set()
        assert lanes.exchange({"s": "next"}) == {"s": "next"}
        # The slow request's thread may look at the flag after the next
        # exchange has been answered on its own connection.
        assert looked.wait(10)
        assert stopped == [True]
    finally:
        server.close()
        lanes.close()


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("cannot pickle this")


def test_a_shards_error_comes_back_raised_and_the_lane_stays_in_step():
    def handle(request, cancelled):
        if request == "bad":
            raise ValueError("k must be at least 1")
        if request == "odd":
            raise Unpicklable("lost in transit")
        if request == "odd answer":
            return threading.Lock()
        return request

    server, lanes = echo_lane(handle)
    try:
        with pytest.raises(ValueError, match="k must be at least 1"):
            lanes.exchange({"s": "bad"})
        with pytest.raises(RuntimeError, match="Unpicklable: lost in transit"):
            lanes.exchange({"s": "odd"})
        with pytest.raises(RuntimeError, match="TypeError: cannot pickle"):
            lanes.exchange({"s": "odd answer"})
        assert lanes.exchange({"s": "good"}) == {"s": "good"}
    finally:
        server.close()
        lanes.close()


def test_a_shard_opens_a_lane_only_on_the_drivers_node(tmp_path):
    store = _store.ShardStore("flat", {"dim": 2}, str(tmp_path / "shard.kidx"), 1)
    assert store.open_lane(_lane.new_secret(), "another-node") is None and store.lane is None


@pytest.mark.parametrize("make, options", [
    (lambda path: ShardedFlatIndex(3, shards=3, path=path), {"filter": {"color": "red"}}),
    (lambda path: ShardedHNSWIndex(3, shards=2, seed=1, path=path), {"ef": 20}),
    (lambda path: ShardedFlatIndex(3, shards=2, replicas=2, path=path, num_cpus=2), {}),
])
def test_a_small_search_through_the_lanes_is_the_search_through_ray(standin, tmp_path, make, options):
    x = dataset("grid", 300, 3, 8)
    sharded = make(tmp_path)
    sharded.add(x, metadata=colors(300))
    standin.calls.clear()
    through_lanes = [sharded.search(q, 7, **options) for q in (x[0], x[:5])]
    assert not [name for _, name in standin.calls if name.startswith("search")]
    sharded._policy = dataclasses.replace(sharded._policy, lanes=False)
    through_ray = [sharded.search(q, 7, **options) for q in (x[0], x[:5])]
    assert [name for _, name in standin.calls if name.startswith("search")]
    for (ids, distances), (want_ids, want_distances) in zip(through_lanes, through_ray):
        assert ids.tolist() == want_ids.tolist() and distances.tobytes() == want_distances.tobytes()
    sharded.close()


# -- one shard's store and its file ------------------------------------------

def on_disk(file, kind="flat", params=None):
    """The index a shard loads from its file and its log."""
    return _store.ShardStore(kind, params or {"dim": 1}, str(file), 1, writer=False).index


def logged(file):
    """The write numbers of the whole records in a shard's log."""
    with _writelog.opened(_writelog.log_file(str(file))) as stream:
        return [] if stream is None else [r.write for r in _writelog.records(stream, _writelog.Scan())]


def test_a_store_saves_each_step_and_a_new_store_starts_from_its_file(tmp_path):
    file = str(tmp_path / "shard.kidx")
    store = _store.ShardStore("hnsw", {"dim": 2, "seed": 1}, file, 1)
    x = np.arange(20.0).reshape(10, 2)
    store.add(1, (x, np.arange(10, dtype=np.uint64), {"even": [i % 2 == 0 for i in range(10)]}))
    store.commit(1)
    store.remove(2, np.array([3, 4], dtype=np.uint64))
    store.commit(2)
    assert store.remove(3, np.array([3], dtype=np.uint64)) == 8  # already gone: nothing to do
    store.commit(3)
    again = _store.ShardStore("hnsw", {"dim": 2, "seed": 1}, file, 1)
    assert again.size() == 8
    assert again.contains(np.array([2, 3], dtype=np.uint64)).tolist() == [True, False]
    assert again.metadata(np.array([6], dtype=np.uint64)) == [{"even": True}]
    # An attribute this shard never saw matches nothing here.
    ids, distances = again.search(x[:2], 3, {"filter": {"colour": "red"}}, 1)
    assert (ids == -1).all() and (distances == np.inf).all()


def test_a_cancelled_add_stops_between_slices_and_goes_back_to_its_file(tmp_path, monkeypatch):
    monkeypatch.setattr(_store, "ADD_ROWS", 4)
    looks = iter([False, False, False, True])
    file = str(tmp_path / "shard.kidx")
    store = _store.ShardStore("flat", {"dim": 1}, file, 1, cancelled=lambda: next(looks))
    store.add(1, (np.zeros((3, 1)), np.arange(100, 103, dtype=np.uint64), None))
    store.commit(1)
    with pytest.raises(_store.Abandoned):
        store.add(2, (np.arange(10.0).reshape(10, 1), np.arange(10, dtype=np.uint64), None))
    # Back at its file: the rows added before the cancel are gone.
    assert len(store) == len(on_disk(file)) == 3 and logged(file) == [1] and os.listdir(tmp_path) == ["shard.kidx.log"]


def test_a_cancelled_search_stops_before_its_next_slice(monkeypatch, tmp_path):
    monkeypatch.setattr(_store, "SEARCH_QUERIES", 2)
    looks = iter([False, True])
    store = _store.ShardStore("flat", {"dim": 1}, str(tmp_path / "s"), 1, cancelled=lambda: next(looks))
    with pytest.raises(_store.Abandoned):
        store.search(np.zeros((5, 1)), 1, {}, 1)


# -- whole indexes on shards in this process ---------------------------------

@pytest.fixture
def standin(monkeypatch):
    ray = ray_standin.StandIn()
    monkeypatch.setattr(_sharded, "_connect", lambda address: (ray, False))
    monkeypatch.setattr(_sharded, "ray_cancelled", lambda: False)
    yield ray
    for actor in ray.actors:  # as the end of their processes would: their sockets close
        actor.dead = True


def colors(n):
    return {"color": [("red", "green", "blue")[i % 3] for i in range(n)], "n": list(range(n))}


def slices_of(monkeypatch, rows, dim=3, itemsize=8):
    """Adds sent to each shard in slices of ``rows`` rows (None: the default)."""
    if rows is not None:
        monkeypatch.setattr(_placement, "SLICE_BYTES", rows * dim * itemsize)


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "inner_product"])
@pytest.mark.parametrize("slice_rows", [None, 7])
def test_a_sharded_flat_index_is_one_flat_index(standin, tmp_path, monkeypatch, metric, slice_rows):
    slices_of(monkeypatch, slice_rows)
    x = dataset("zeros", 300, 3, 7)
    ids = np.random.default_rng(8).permutation(5000)[:300]
    whole = FlatIndex(3, metric)
    sharded = ShardedFlatIndex(3, metric, shards=4, path=tmp_path / "ix")
    for index in (whole, sharded):
        index.add(x[:200], ids[:200], colors(200))
        index.add(x[200:], metadata=colors(100))  # default ids follow the largest
        index.add(x[:20] + 1, ids[:20], {"color": ["red"] * 20})  # replaced wherever they live
        index.remove(ids[50:60])
    assert len(sharded) == len(whole)
    queries = dataset("grid", 30, 3, 9)
    for options in ({}, {"filter": {"color": "red"}}, {"filter": {"color": ["red", "blue"], "n": list(range(100))}}):
        for k in (1, 7, 400):
            got, want = sharded.search(queries, k, **options), whole.search(queries, k, **options)
            assert (got[0] == want[0]).all()
            assert got[1].tobytes() == want[1].tobytes()
    one = sharded.search(queries[0], 5)
    assert one[0].shape == (5,) and (one[0] == whole.search(queries[0], 5)[0]).all()
    some = [int(i) for i in ids[[0, 100, 150, 25]]] + [int(ids[:200].max()) + 1]
    assert sharded.get(some).tobytes() == whole.get(some).tobytes()
    assert sharded.get(some[0]).tobytes() == whole.get(some[0]).tobytes()
    assert sharded.metadata(some) == whole.metadata(some)
    assert sharded.metadata(some[1]) == whole.metadata(some[1])
    assert [i in sharded for i in (some[0], int(ids[55]), -1, "x")] == [True, False, False, False]


def test_a_lost_shard_is_reloaded_from_its_file_and_a_closed_index_reopens(standin, tmp_path):
    x = dataset("grid", 200, 3, 1)
    sharded = ShardedFlatIndex(3, shards=3, path=tmp_path)
    sharded.add(x, metadata=colors(200))
    want = sharded.search(x[:10], 5, filter={"color": "red"})
    standin.actors[1].dead = True
    got = sharded.search(x[:10], 5, filter={"color": "red"})
    assert (got[0] == want[0]).all() and len(sharded) == 200
    sharded.add(x[:5] * 2, [300, 301, 302, 303, 304])
    sharded.close()
    with pytest.raises(RuntimeError, match="the index is closed"):
        sharded.search(x[0])
    again = kelpra_shard.open(tmp_path)
    assert isinstance(again, ShardedFlatIndex) and len(again) == 205 and again.shards == 3
    assert (again.search(x[:10], 5, filter={"color": "red"})[0] == want[0]).all()
    again.add(x[:1])
    assert 305 in again  # the next default id was kept
    with pytest.raises(FileExistsError, match="already holds a sharded index"):
        ShardedFlatIndex(3, path=tmp_path)


def test_a_sharded_graph_finds_the_nearest_and_reopens(standin, tmp_path):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((2000, 8))
    queries = rng.standard_normal((50, 8))
    sharded = ShardedHNSWIndex(8, m=8, ef_construction=64, seed=3, shards=4, path=tmp_path, num_cpus=2)
    sharded.add(x)
    truth = FlatIndex(8)
    truth.add(x)
    want = truth.search(queries, 10)[0]
    got = sharded.search(queries, 10, ef=64)[0]
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(got, want)])
    assert recall >= 0.95
    assert [o["num_cpus"] for o in standin.placed] == [2] * 4
    sharded.close()
    again = kelpra_shard.open(tmp_path)
    assert isinstance(again, ShardedHNSWIndex) and again.m == 8
    assert (again.search(queries, 10, ef=64)[0] == got).all()


@pytest.fixture
def pair(standin, tmp_path):
    """A FlatIndex and a sharded one, both with the refusal tests' contents."""
    indexes = FlatIndex(3), ShardedFlatIndex(3, shards=3, path=tmp_path)
    for index in indexes:
        index.add([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], ids=[10, 11], metadata={"color": ["a", "b"], "n": [1, 2]})
    return indexes


def state(index):
    ids = sorted(int(i) for i in index.search([0.0, 0.0, 0.0], k=100)[0] if i >= 0)
    return len(index), ids, index.get(ids).tolist(), index.metadata(ids)


def refusal(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("kwargs", [row[0] for row in ADD if "threads" not in row[0]])
def test_a_sharded_add_refuses_what_flat_index_refuses_and_stores_nothing(pair, kwargs):
    whole, sharded = pair
    before = state(sharded)
    assert refusal(lambda: sharded.add(**kwargs)) == refusal(lambda: whole.add(**kwargs))
    assert state(sharded) == before


@pytest.mark.parametrize("kwargs", [row[0] for row in SEARCH if "threads" not in row[0]])
def test_a_sharded_search_refuses_what_flat_index_refuses(pair, kwargs):
    whole, sharded = pair
    kwargs = {"queries": [0.0, 0.0, 0.0], **kwargs}
    assert refusal(lambda: sharded.search(**kwargs)) == refusal(lambda: whole.search(**kwargs))


@pytest.mark.parametrize("method, ids", [
    ("remove", [10, 7]), ("get", [11, 7]), ("metadata", 7), ("remove", [-1]), ("get", "10"), ("remove", [1.0]),
])
def test_sharded_id_refusals_are_flat_index_ones(pair, method, ids):
    whole, sharded = pair
    before = state(sharded)
    assert refusal(lambda: getattr(sharded, method)(ids)) == refusal(lambda: getattr(whole, method)(ids))
    assert state(sharded) == before


@pytest.mark.parametrize("make, text", [
    (lambda: ShardedFlatIndex(0), "dim must be at least 1, got 0"),
    (lambda: ShardedFlatIndex(3, "angular"), "metric: expected one of 'euclidean', 'cosine', 'inner_product', got 'angular'"),
    (lambda: ShardedHNSWIndex(3, m=1), None),
    (lambda: ShardedFlatIndex(3, shards=0), "shards must be at least 1, got 0"),
    (lambda: ShardedFlatIndex(3, num_cpus=0), "num_cpus must be above 0, got 0"),
    (lambda: ShardedFlatIndex(3, num_cpus=math.nan), "num_cpus must be above 0, got nan"),
    (lambda: ShardedFlatIndex(3, num_cpus=math.inf), "num_cpus must be finite, got inf"),
])
def test_construction_refusals_come_before_ray(make, text, monkeypatch):
    monkeypatch.setattr(_sharded, "_connect", None)  # never reached
    with pytest.raises(ValueError) as info:
        make()
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("num_cpus, shards", [(1, 4), (2, 2), (3, 1)])
def test_without_a_shard_count_the_shards_fill_the_clusters_cpus(standin, tmp_path, num_cpus, shards):
    index = ShardedFlatIndex(2, path=tmp_path, num_cpus=num_cpus)
    assert index.shards == shards and len(standin.actors) == shards


def test_one_vector_takes_bare_or_one_element_metadata_as_flat_index_does(standin, tmp_path):
    whole, sharded = FlatIndex(2), ShardedFlatIndex(2, shards=2, path=tmp_path)
    for index in (whole, sharded):
        index.add([1.0, 2.0], metadata={"c": ["red"]})
        index.add([3.0, 4.0], 5, metadata={"c": "blue", "n": np.int64(3)})
        index.add(np.array([5.0, 6.0]), [7], metadata={"c": np.array(["x"])})
    assert sharded.metadata([0, 5, 7]) == whole.metadata([0, 5, 7]) == [{"c": "red"}, {"c": "blue", "n": 3}, {"c": "x"}]


# -- a write is all or nothing -----------------------------------------------

class Fault:
    """Makes one shard's index fail its next add after its first slice."""

    def __init__(self, error):
        self.error = error

    def __call__(self, actor, name):
        if name == "add" and actor.number == 1 and self.error is not None:
            index, error, self.error = actor.body.index, self.error, None
            real = index.add

            class Failing:
                def __getattr__(self, attr):
                    return getattr(index, attr)

                def add(self, *args, **kwargs):
                    real(*args, **kwargs)  # one slice in, then the failure
                    actor.body.index.add = None
                    raise error

            actor.body.index = Failing()


def snapshot(index, queries):
    found = index.search(queries, 50)
    ids = sorted(int(i) for i in found[0].ravel() if i >= 0)
    return len(index), found[0].tolist(), found[1].tobytes(), index.metadata(ids)


def lose_shard_1_always(actor, name):
    if name == "add" and actor.number not in (0, 2):  # shard 1's actor and each that reloads it
        actor.dead = True


@pytest.mark.parametrize("how", ["memory", "lost", "interrupt", "conflict"])
@pytest.mark.parametrize("slice_rows", [None, 7])  # the failure comes after slices appended before it
def test_an_add_that_fails_on_one_shard_is_undone_on_every_shard(standin, tmp_path, monkeypatch, how, slice_rows):
    slices_of(monkeypatch, slice_rows)
    monkeypatch.setattr(_store, "ADD_ROWS", 10)
    x = dataset("grid", 300, 3, 4)
    sharded = ShardedFlatIndex(3, shards=3, path=tmp_path)
    sharded.add(x[:150], metadata=colors(150))
    queries = x[:8]
    before = snapshot(sharded, queries)
    files = sorted((f, os.path.getsize(tmp_path / f)) for f in os.listdir(tmp_path))
    ids, tags = np.arange(1000, 1150), colors(150)
    expected = {"memory": MemoryError, "lost": ShardError, "interrupt": KeyboardInterrupt, "conflict": TypeError}[how]
    if how == "memory":
        standin.before_call = Fault(MemoryError())
    elif how == "lost":
        standin.before_call = lose_shard_1_always
    elif how == "interrupt":
        real = standin.get

        def interrupted(refs, timeout=None):
            if isinstance(refs, list) and any(getattr(r, "value", None) for r in refs):
                standin.get = real
                raise KeyboardInterrupt
            return real(refs, timeout)
        standin.get = interrupted
    else:  # blocks of one add that disagree on a type reach the shards
        tags = None
    with pytest.raises(expected):
        if how == "conflict":
            sharded.add([standin.put({"vectors": x[150:], "ids": ids, "k": np.arange(150)}),
                         standin.put({"vectors": x[150:152], "ids": [2000, 2001], "k": ["a", "b"]})])
        else:
            sharded.add(x[150:], ids, tags)
    standin.before_call = None
    assert snapshot(sharded, queries) == before
    assert sorted((f, os.path.getsize(tmp_path / f)) for f in os.listdir(tmp_path)) == files  # the logs cut back
    assert all(i not in sharded for i in (1000, 1075, 1149))
    sharded.add(x[150:], ids, colors(150))  # the same add goes through afterwards
    assert len(sharded) == 300
    sharded.close()
    assert len(kelpra_shard.open(tmp_path)) == 300


@pytest.mark.parametrize("committed, kept", [(4, "w4"), (3, "before")])
def test_a_driver_that_ended_mid_write_leaves_the_committed_state(tmp_path, committed, kept):
    file = str(tmp_path / "shard-0000.kidx")
    for name, n in (("before", 1), ("w4", 2)):
        index = FlatIndex(1)
        index.add(np.zeros((n, 1)))
        index.save(file if name == "before" else _store.staged_file(file, 4))
    _store.settle(file, committed)
    assert os.listdir(tmp_path) == ["shard-0000.kidx"]
    assert len(FlatIndex.load(file)) == {"before": 1, "w4": 2}[kept]


def test_a_replica_placed_between_a_writes_two_steps_loads_its_result(tmp_path):
    file = str(tmp_path / "s.kidx")
    writer = _store.ShardStore("flat", {"dim": 1}, file, 1)
    writer.add(1, (np.zeros((2, 1)), np.array([1, 2], dtype=np.uint64), None))
    late = _store.ShardStore("flat", {"dim": 1}, file, 1, writer=False, committed=0)  # placed before the commit
    assert len(late) == 0
    late.commit(1)
    writer.commit(1)
    assert len(late) == len(writer) == len(on_disk(file)) == 2


def test_a_store_stages_a_write_sent_in_slices_whole_and_undoes_it_whole(tmp_path):
    file = str(tmp_path / "s.kidx")
    store = _store.ShardStore("flat", {"dim": 1}, file, 1)
    rows = [(np.full((2, 1), float(i)), np.array([2 * i, 2 * i + 1], dtype=np.uint64), {"i": [i, i]}) for i in range(4)]
    store.append(1, rows[0])
    assert store.add(1, rows[1]) == 4
    store.commit(1)
    assert len(on_disk(file)) == 4
    store.append(2, rows[2])
    store.abort(2)  # the slice appended is undone
    assert len(store) == 4 and logged(file) == [1, 1] and os.listdir(tmp_path) == ["s.kidx.log"]
    store.append(3, rows[2])
    with pytest.raises(TypeError):  # the last slice fails: the slice before it goes too
        store.add(3, (np.zeros((1, 1)), np.array([9], dtype=np.uint64), {"i": ["nine"]}))
    assert len(store) == 4 and 4 not in store.index and logged(file) == [1, 1]


class Puts:
    """The stand-in's object store, recording what each put holds."""

    def __init__(self, standin):
        self.put, self.rows = standin.put, []
        standin.put = self

    def __call__(self, value):
        if isinstance(value, tuple) and isinstance(value[0], np.ndarray):
            self.rows.append((len(value[0]), value[0].dtype.name))
        return self.put(value)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("given", ["float64", "float32", "int64", "list"])
def test_an_add_sends_each_shard_its_rows_in_slices_of_the_index_dtype(standin, tmp_path, monkeypatch, dtype, given):
    slices_of(monkeypatch, 16, dim=4, itemsize=np.dtype(dtype).itemsize)
    x = np.random.default_rng(3).standard_normal((200, 4)) * 1e3
    x = x.tolist() if given == "list" else x.astype(given)
    puts = Puts(standin)
    sharded, whole = ShardedFlatIndex(4, dtype=dtype, shards=3, path=tmp_path), FlatIndex(4, dtype=dtype)
    for index in (sharded, whole):
        index.add(x)
    assert sum(n for n, _ in puts.rows) == 200 and {t for _, t in puts.rows} == {dtype}
    assert max(n for n, _ in puts.rows) == 16 and len(puts.rows) >= 200 // 16
    assert sharded.get(range(200)).tobytes() == whole.get(range(200)).tobytes()


@pytest.mark.parametrize("dtype, given", [("float32", "float32"), ("float32", "float64"), ("float64", "float32"),
                                          ("float64", "float64")])
def test_the_driver_holds_a_round_of_slices_of_an_add_not_a_copy_of_it(standin, tmp_path, monkeypatch, dtype, given):
    import tracemalloc

    slices_of(monkeypatch, 128, dim=128, itemsize=np.dtype(dtype).itemsize)
    monkeypatch.setattr(_checks, "_FINITE_BYTES", 128 * 128 * 8)
    x = np.random.default_rng(4).standard_normal((16000, 128)).astype(given)
    sharded = ShardedFlatIndex(128, dtype=dtype, shards=3, path=tmp_path)
    tracemalloc.start()
    try:
        sharded.add(x)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(sharded) == 16000
    assert peak < x.nbytes / 4  # a copy of the rows in any dtype would be at least half of them


@pytest.mark.parametrize("write", ["add", "remove"])
def test_the_driver_trims_its_heap_once_a_write_has_freed_its_temporaries(standin, tmp_path, monkeypatch, write):
    # glibc keeps freed memory that a trim does not find free yet: the
    # driver's trim must come after the write's ids and positions are gone.
    import tracemalloc

    n = 100_000
    x, ids = np.zeros((n, 2)), np.arange(n)
    sharded = ShardedFlatIndex(2, shards=3, path=tmp_path)
    if write == "remove":
        sharded.add(x)
    held = []
    monkeypatch.setattr(_sharded, "give_back", lambda: held.append(tracemalloc.get_traced_memory()[0]))
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        sharded.add(x) if write == "add" else sharded.remove(ids)
    finally:
        tracemalloc.stop()
    assert len(sharded) == (n if write == "add" else 0)
    assert held and held[-1] - before < n * 8 / 4  # the write's ids alone are 8 bytes a row


def kill_at(shard, replica, replicas, call):
    """Kills the actor of a shard's replica when it is sent its ``call``-th
    slice of rows (appends and adds counted), once."""
    number, seen = shard * replicas + replica, []

    def hook(actor, name):
        if name in ("append", "add") and actor.number == number and not seen:
            if sum(1 for n, m in actor.ray.calls if n == number and m in ("append", "add")) == call:
                seen.append(number)
                actor.dead = True

    return hook


@pytest.mark.parametrize("replicas, replica, call", [
    (1, 0, 3),  # the shard's only actor, after two slices: both sent again to the one reloaded
    (1, 0, 5),  # at its last slice, the one that stages the write
    (2, 0, 3),  # the replica that writes the shard's file
    (2, 1, 2),
])
def test_a_shard_lost_between_the_slices_of_an_add_gets_them_all_again(standin, tmp_path, monkeypatch,
                                                                         replicas, replica, call):
    slices_of(monkeypatch, 10)
    x = dataset("grid", 150, 3, 5)
    sharded = ShardedFlatIndex(3, shards=3, replicas=replicas, path=tmp_path)
    whole = FlatIndex(3)
    standin.before_call = kill_at(1, replica, replicas, call)
    for index in (sharded, whole):
        index.add(x, metadata=colors(150))
    standin.before_call = None
    assert len(standin.actors) == 3 * replicas + 1  # the lost actor, reloaded once
    assert len(sharded) == 150
    queries = x[:10]
    for _ in range(replicas):  # every replica answers exactly
        got, want = sharded.search(queries, 150), whole.search(queries, 150)
        assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
    sharded.close()
    again = kelpra_shard.open(tmp_path)  # the file written holds every slice too
    got = again.search(queries, 150)
    assert (got[0] == want[0]).all() and again.metadata(list(range(150))) == whole.metadata(list(range(150)))


# -- replicas ----------------------------------------------------------------

def test_reads_take_turns_over_the_ready_replicas():
    replicas = Replicas(shards=3, replicas=2)
    assert [replicas.for_read() for _ in range(2)] == [[0, 1, 0], [1, 0, 1]]
    replicas.reloading(1, 0)
    assert [replicas.for_read()[1] for _ in range(3)] == [1, 1, 1]
    assert replicas.instead_of(1, 1) is None  # no other ready replica: wait for the reload
    assert replicas.instead_of(0, 0) == 1
    replicas.reloading(1, 1)
    assert replicas.for_read()[1] == 0  # every replica loading: the call waits on the first
    replicas.loaded(1, 0)
    replicas.loaded(1, 1)
    assert sorted(replicas.for_read()[1] for _ in range(2)) == [0, 1]


def test_replicas_hold_every_shard_twice_and_a_lost_one_costs_no_wait(standin, tmp_path):
    x = dataset("grid", 400, 3, 6)
    whole = FlatIndex(3)
    sharded = ShardedFlatIndex(3, shards=2, replicas=2, path=tmp_path, num_cpus=2, resources={"box": 1})
    assert [(g.bundles, g.strategy) for g in standin.groups] == [([{"CPU": 2, "box": 1}] * 2, "SPREAD")] * 2
    assert [o["scheduling_strategy"][1]["placement_group_bundle_index"] for o in standin.placed] == [0, 1, 0, 1]
    assert [a.body.writer for a in standin.actors] == [True, False, True, False]
    for index in (whole, sharded):
        index.add(x, metadata=colors(400))
        index.remove([5, 9])  # one on each shard
    assert {(n, name) for n, name in standin.calls if name in ("add", "remove")} == {(a, "add") for a in range(4)} | {
        (a, "remove") for a in range(4)}
    searched = []
    for actor in standin.actors:  # a search comes through Ray or through the store's socket: both call search
        actor.body.search = lambda *a, _n=actor.number, _f=actor.body.search: searched.append(_n) or _f(*a)
    for _ in range(2):
        got = sharded.search(x[:10], 5)
    assert sorted(searched) == [0, 1, 2, 3]  # spread over both
    want = whole.search(x[:10], 5)
    assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
    for actor in standin.actors:
        actor.dead = True  # every actor lost: each shard's first read waits for one reload
    standin.actors[3].dead = False
    standin.calls.clear()
    for _ in range(3):
        got = sharded.search(x[:10], 5, filter={"color": "red"})
        want = whole.search(x[:10], 5, filter={"color": "red"})
        assert (got[0] == want[0]).all()
    placed = [a.number for a in standin.actors[4:]]
    assert len(placed) == 3  # the three lost replicas, each reloaded once
    assert len(sharded) == 398 and sharded.metadata(7) == whole.metadata(7)
    sharded.close()
    assert all(g.removed for g in standin.groups)
    again = kelpra_shard.open(tmp_path)
    assert again.replicas == 2 and len(again) == 398


# -- adds from object refs and datasets --------------------------------------

class Dataset:
    """What the index reads of a ray.data.Dataset: the refs of its blocks."""

    def __init__(self, blocks):
        self.blocks = blocks

    def to_numpy_refs(self):
        return [ray_standin.Ref(b) for b in self.blocks]


@pytest.mark.parametrize("source", ["ref", "refs", "refs with ids", "dataset", "dataset with ids"])
def test_an_add_from_refs_or_a_dataset_is_the_add_of_one_array(standin, tmp_path, source):
    x = dataset("zeros", 500, 3, 11)
    ids = np.random.default_rng(12).permutation(9000)[:500]
    cuts = [0, 120, 120, 333, 500]
    pieces = [slice(a, b) for a, b in zip(cuts, cuts[1:])]
    whole, sharded = FlatIndex(3), ShardedFlatIndex(3, shards=3, path=tmp_path)
    for index in (whole, sharded):
        index.add(x[:5], [8999, 8998, 8997, 1, 2])
    given = source.endswith("ids")
    tagged = given or "dataset" in source
    whole.add(x, ids if given else None, colors(500) if tagged else None)
    cut_before = []  # blocks cut when each shard call of the add is sent: one block a round

    def count_cuts(actor, name):
        if name in ("append", "add"):
            cut_before.append(sum(1 for task, _ in standin.tasks if task == "part"))
    standin.before_call = count_cuts
    if source == "ref":
        sharded.add(ray_standin.Ref(x))
    elif source.startswith("refs"):
        refs = [ray_standin.Ref(x[p]) for p in pieces]
        sharded.add(refs, ids if given else None, colors(500) if given else None)
    else:
        tags = colors(500)
        blocks = [{"vectors": x[p], **({"ids": ids[p]} if given else {}),
                   "color": np.array(tags["color"][p]), "n": np.array(tags["n"][p])} for p in pieces]
        sharded.add(Dataset(blocks))
    standin.before_call = None
    rounds = 1 if source == "ref" else 3  # the empty block takes no round
    assert cut_before == [j + 1 for j in range(rounds) for _ in range(3)]
    assert {name for name, _ in standin.tasks} == {"inspect", "part"}
    assert all(options["num_cpus"] == 0 for _, options in standin.tasks)
    assert len(sharded) == len(whole)
    for options in ({}, {"filter": {"color": "red"}}) if tagged else ({},):
        got, want = sharded.search(x[:20], 9, **options), whole.search(x[:20], 9, **options)
        assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
    sharded.add(x[:1])
    whole.add(x[:1])
    assert (sharded.search(x[0], 3)[0] == whole.search(x[0], 3)[0]).all()  # the next default id follows


@pytest.mark.parametrize("blocks, error, text", [
    ([{"vectors": np.zeros((2, 3))}, {"vectors": np.array([[0.0, np.inf, 0.0]])}], ValueError,
     "vectors: row 0 holds NaN or infinity"),
    ([{"vectors": np.zeros((2, 4))}], ValueError, None),
    ([{"vectors": np.zeros((2, 3)), "ids": [1, 2]}, {"vectors": np.zeros((1, 3)), "ids": [2]}], ValueError,
     "ids: id 2 is given twice"),
    ([{"vectors": np.zeros((1, 3)), "color": np.array([1])}], TypeError, None),
    ([{"rows": np.zeros((1, 3))}], ValueError, "dataset: no 'vectors' column (columns: 'rows')"),
])
def test_a_refused_block_stores_nothing(standin, tmp_path, blocks, error, text):
    sharded = ShardedFlatIndex(3, shards=2, path=tmp_path)
    sharded.add(np.ones((4, 3)), metadata={"color": ["a", "b", "c", "d"]})
    with pytest.raises(error) as info:
        sharded.add(Dataset(blocks))
    if text is not None:
        assert str(info.value) == text
    assert len(sharded) == 4 and 5 not in sharded


def test_a_dataset_brings_its_own_ids_and_metadata(standin, tmp_path):
    sharded = ShardedFlatIndex(3, shards=2, path=tmp_path)
    with pytest.raises(TypeError, match="a dataset brings its own ids and metadata"):
        sharded.add(Dataset([{"vectors": np.zeros((1, 3))}]), ids=[1])


# -- without the shard extra -------------------------------------------------

@pytest.mark.parametrize("hidden, named", [(["ray"], "ray"), (["ray", "numpy"], "ray and numpy"), (["numpy"], "numpy")])
def test_without_the_extra_the_import_says_how_to_install_it(hidden, named):
    import subprocess
    import sys

    # A module set to None in sys.modules is one that cannot be imported.
    code = f"import sys; sys.modules.update(dict.fromkeys({hidden!r}))\n" + (
        "try:\n import kelpra_shard\nexcept ImportError as error:\n print(type(error).__name__, error.name, error)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == [
        f"ImportError {hidden[0]} kelpra_shard needs {named}, which the shard extra installs: "
        'pip install "kelpra[shard]", or from a checkout pip install ".[shard]"'
    ], out.stderr


class DriverDied(BaseException):
    pass


@contextlib.contextmanager
def driver_dying(dies):
    """The driver ends when the write in the block commits in the index's
    description: "before the commit" is saved, or "after the commit"
    (nothing after it runs: no commit step, no undo). The stand-in stays."""
    real = _sharded._ShardedIndex._save_manifest

    def save(index):
        if dies == "after the commit":
            real(index)
        raise DriverDied

    with pytest.MonkeyPatch.context() as dying:
        dying.setattr(_sharded._ShardedIndex, "_save_manifest", save)
        dying.setattr(_sharded._ShardedIndex, "_undo", lambda index, keys, write: None)
        with pytest.raises(DriverDied):
            yield


@pytest.mark.parametrize("dies, length", [("before the commit", 100), ("after the commit", 150)])
def test_a_driver_dying_mid_write_leaves_the_write_whole_or_absent(standin, tmp_path, dies, length):
    x = dataset("grid", 150, 3, 13)
    sharded = ShardedFlatIndex(3, shards=3, path=tmp_path)
    sharded.add(x[:100])
    with driver_dying(dies):
        sharded.add(x[100:], metadata=colors(50))
    files = [tmp_path / f"shard-{s:04d}.kidx" for s in range(3)]
    assert all(2 in logged(f) for f in files)  # the write was staged everywhere
    again = kelpra_shard.open(tmp_path)
    assert len(again) == length and all((2 in logged(f)) == (length == 150) for f in files)
    whole = FlatIndex(3)
    whole.add(x[:length])
    got, want = again.search(x[:10], 20), whole.search(x[:10], 20)
    assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()


@pytest.mark.parametrize("kind", ["flat", "hnsw"])
def test_a_float32_sharded_index_stores_and_refuses_as_kelpra_index_does(standin, tmp_path, kind):
    cls, whole_cls = {"flat": (ShardedFlatIndex, FlatIndex), "hnsw": (ShardedHNSWIndex, HNSWIndex)}[kind]
    x = np.random.default_rng(14).standard_normal((300, 5))
    sharded, whole = cls(5, dtype=np.float32, shards=3, path=tmp_path), whole_cls(5, dtype=np.float32)
    for index in (whole, sharded):
        index.add(x, metadata=colors(300))
    assert sharded.dtype == "float32" and "dtype='float32'" in repr(sharded)
    assert sharded.get([4, 250]).dtype == np.float32
    assert sharded.get([4, 250]).tobytes() == whole.get([4, 250]).tobytes()
    if kind == "flat":
        got, want = sharded.search(x[:12], 8), whole.search(x[:12], 8)
        assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
    rows = np.ones((4, 5))
    rows[2, 1] = 3.5e38  # beyond float32's range
    standin.calls.clear()
    assert refusal(lambda: sharded.add(rows)) == refusal(lambda: whole.add(rows))
    assert refusal(lambda: sharded.add(rows[2])) == refusal(lambda: whole.add(rows[2]))
    assert standin.calls == []  # refused in the driver, before any shard
    assert refusal(lambda: cls(3, dtype="int8", shards=1, path=tmp_path / "x")) == refusal(lambda: whole_cls(3, dtype="int8"))
    sharded.close()
    again = kelpra_shard.open(tmp_path)
    assert again.dtype == "float32" and len(again) == 300
