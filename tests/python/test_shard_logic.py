"""kelpra_shard's shard logic without Ray: ids, merging, spreading, checking.

Shards are built in this process and merged by hand, and compared with one
kelpra index over the same vectors in the same order.
"""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelpra import PyFlat, PyHNSW
from kelpra_shard import ShardedFlat, ShardedHNSW, _convert
from kelpra_shard import _engine
from kelpra_shard._engine import Engine, ShardError, Stream, _bars, progress_wanted
from kelpra_shard._log import Batch, Log, Piece, spread
from kelpra_shard._merge import MISSING, merge, pairs
from kelpra_shard._shard import FlatShard, HNSWShard

ALL = 2**64 - 1


def flat_shards(vectors, owners, metric=None):
    """Shards holding the vectors, vector i (global id i) in shard owners[i]:
    ids interleave across shards, as inserts make them."""
    # Blocks of 2 vectors: a shard answers from several blocks.
    shards = [FlatShard(vectors.shape[1], metric, block_bytes=16 * vectors.shape[1]) for _ in range(max(owners, default=0) + 1)]
    for i, owner in enumerate(owners):
        shards[owner].add(vectors[i : i + 1], i)
    return shards


def sharded_search(shards, query, k):
    queries = np.asarray([query], dtype=np.float64)
    ids, distances = merge([s.search(queries, k) for s in shards], k)
    return pairs(ids[0], distances[0])




@settings(max_examples=150, deadline=None)
@given(
    data=st.data(),
    n=st.integers(1, 40),
    metric=st.sampled_from([None, "cosine", "inner_product"]),
    k=st.sampled_from([0, 1, 3, 7, 40, ALL]),
)
def test_merged_shards_equal_one_flat_index(data, n, metric, k, exact):
    # Components from {0, 1, -1, nan}: many equal distances, zero vectors
    # (NaN under cosine) and NaN components.
    values = st.sampled_from([0.0, 1.0, -1.0, 0.0, 1.0, math.nan])
    rows = data.draw(st.lists(st.lists(values, min_size=3, max_size=3), min_size=n, max_size=n))
    owners = data.draw(st.lists(st.integers(0, 4), min_size=n, max_size=n))
    vectors = np.asarray(rows, dtype=np.float64)
    one = PyFlat(3, metric)
    one.create(rows)
    shards = data.draw(st.permutations(flat_shards(vectors, owners, metric)))
    query = data.draw(st.lists(values, min_size=3, max_size=3))
    assert exact(sharded_search(shards, query, k)) == exact(one.search(query, k))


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


def test_merge_keeps_one_row_per_query():
    a = (np.asarray([[0, 2], [0, 2]]), np.asarray([[1.0, 3.0], [5.0, 6.0]]))
    b = (np.asarray([[1, MISSING], [1, 3]]), np.asarray([[2.0, np.inf], [0.0, 1.0]]))
    ids, distances = merge([a, b], 3)
    assert ids.tolist() == [[0, 1, 2], [1, 3, 0]]
    assert distances.tolist() == [[1.0, 2.0, 3.0], [0.0, 1.0, 5.0]]


@pytest.mark.parametrize(
    "counts, n, expected",
    [
        ([0, 0, 0], 10, [4, 3, 3]),
        ([0, 0, 0], 2, [1, 1, 0]),
        ([5, 0, 2], 4, [0, 3, 1]),
        ([5, 0, 2], 20, [4, 9, 7]),
        ([3], 7, [7]),
        ([1, 1], 0, [0, 0]),
    ],
)
def test_spread_evens_out_the_shards(counts, n, expected):
    assert spread(counts, n) == expected


def test_log_plans_contiguous_pieces_and_locates_ids():
    log = Log(3)
    pieces = log.plan(7)
    assert [(p.shard, p.start, p.stop) for p in pieces] == [(0, 0, 3), (1, 3, 5), (2, 5, 7)]
    log.commit(Batch(0, 7, np.arange(14.0).reshape(7, 2), None, pieces))
    single = log.plan_one()
    assert [(p.shard, p.start, p.stop) for p in single] == [(1, 0, 1)]
    log.commit(Batch(7, 1, np.asarray([[99.0, 99.0]]), None, single))
    assert len(log) == 8 and log.counts == [3, 3, 2]
    assert [p.shard for _, p in log.pieces_of(1)] == [1, 1]
    batch, row = log.locate(7)
    assert batch.first_id == 7 and row == 0
    batch, row = log.locate(4)
    assert batch.first_id == 0 and batch.vectors[row].tolist() == [8.0, 9.0]
    with pytest.raises(IndexError):
        log.locate(8)


def test_flat_shard_built_in_chunks_equals_one_call():
    rng = np.random.default_rng(3)
    vectors = rng.integers(0, 3, size=(300, 4)).astype(np.float64)
    chunked = FlatShard(4, None, block_bytes=50 * 4 * 8)
    for start in range(0, 300, 37):
        chunked.add(vectors[start : start + 37], start)
    one = PyFlat(4)
    one.create(vectors)
    for query in vectors[:20]:
        assert sharded_search([chunked], query, 50) == one.search(query, 50)


def test_hnsw_shard_built_in_chunks_equals_one_call():
    # With one layer every level draw is 0, so the graph is a function of
    # the insertion order alone and two builds can be compared exactly.
    rng = np.random.default_rng(4)
    vectors = rng.standard_normal((400, 8))
    args = {"dim": 8, "layers": 1, "m": 16, "ef_construction": 20, "ef_search": 10, "metric": "euclidean", "schema": None}
    chunked = HNSWShard(args)
    for start in range(0, 400, 64):
        chunked.add(vectors[start : start + 64], start)
    one = PyHNSW(**args)
    one.create(vectors)
    for query in rng.standard_normal((30, 8)):
        expected = [(d, vectors.tolist().index(v)) for d, v in one.search(query, 10)]
        ids, distances = chunked.search(query.reshape(1, -1), 10)
        assert list(zip(distances[0].tolist(), ids[0].tolist())) == expected


def test_hnsw_shard_tells_identical_vectors_apart_and_filters():
    args = {"dim": 2, "layers": 2, "m": 16, "ef_construction": 50, "ef_search": 50, "metric": "euclidean", "schema": ["c", "n"]}
    shard = HNSWShard(args)
    vectors = np.asarray([[1.0, 1.0]] * 6 + [[5.0, 5.0]] * 2)
    rows = [("red", 1), ("blue", 1), ("red", 1.0), ("blue", 2), ("red", 1), ("blue", 1), ("red", 1), ("blue", 1)]
    shard.add(vectors, 100, rows)
    ids, distances = shard.search(np.asarray([[1.0, 1.0]]), 8)
    assert sorted(ids[0].tolist()) == list(range(100, 108))
    # Under a filter each hit maps only to an id whose row passes: 1 is not 1.0.
    for flt, passing in [(("c", "red"), {100, 102, 104, 106}), (("n", 1), {100, 101, 104, 105, 106, 107}), (("n", 1.0), {102})]:
        ids, _ = shard.search(np.asarray([[1.0, 1.0]]), 8, flt)
        got = [i for i in ids[0].tolist() if i != MISSING]
        assert len(got) == len(set(got)) and set(got) <= passing and got


def test_hnsw_shard_without_rows_passes_no_filter():
    args = {"dim": 2, "layers": 2, "m": 16, "ef_construction": 50, "ef_search": 50, "metric": "euclidean", "schema": ["c"]}
    shard = HNSWShard(args)
    shard.add(np.asarray([[0.0, 0.0], [1.0, 0.0]]), 0)
    shard.add(np.asarray([[0.0, 1.0]]), 2, [("x",)])
    ids, _ = shard.search(np.asarray([[0.0, 0.0]]), 3, ("c", "x"))
    assert [i for i in ids[0].tolist() if i != MISSING] == [2]


# Every kind of value a filter may carry, with metadata of every kind stored:
# text and a str subclass, int, bool, numpy integers, an __index__ object, an
# int beyond 64 bits (stored as a float), floats, numpy floats, -0.0, NaN.
class Text(str):
    pass


class Number(float):
    pass


STORED_VALUES = ["1", 1, 1.0, True, 2**70, 0.5, -0.0, "x", 7, math.nan]
FILTER_VALUES = [
    "1", Text("1"), "x", 1, True, False, np.int64(1), np.uint8(7), 2**70, 2.0**70, 1.0, np.float64(1.0),
    Number(0.5), np.float32(0.5), 0.0, -0.0, math.nan, 7, 8,
]


@pytest.mark.parametrize("value", FILTER_VALUES, ids=repr)
def test_every_kind_of_filter_value_through_a_shard_gives_what_one_pyhnsw_gives(value):
    from conftest import Index

    # One layer: the graph is a function of the insertion order, so the shard's
    # PyHNSW and the one beside it are the same graph.
    args = {"dim": 2, "layers": 1, "m": 16, "ef_construction": 50, "ef_search": 50, "metric": "euclidean", "schema": ["v"]}
    vectors = np.asarray([[float(i), float(i % 3)] for i in range(40)])
    metadata = [[("v", STORED_VALUES[i % len(STORED_VALUES)])] for i in range(40)]
    one = PyHNSW(**args)
    one.create(vectors, metadata)
    shard = HNSWShard(args)
    _, rows = _convert.hnsw_batch(_convert.HNSWArguments(args), vectors, metadata)
    shard.add(vectors, 0, rows)
    for given in (value, Index(value)) if isinstance(value, int) and not isinstance(value, bool) else (value,):
        expected = [(d, vectors.tolist().index(v)) for d, v in one.search([3.0, 1.0], 40, ("v", given))]
        ids, distances = shard.search(np.asarray([[3.0, 1.0]]), 40, _convert.hnsw_filter(("v", given)))
        keep = ids[0] != MISSING
        assert list(zip(distances[0][keep].tolist(), ids[0][keep].tolist())) == expected, given


class LocalRef:
    def __init__(self, value):
        self.value = value


class LocalRay:
    """Ray as the engine's feed uses it, with calls run at once in this
    process: a ref holds its answer."""

    class exceptions:
        RayActorError = type("RayActorError", (Exception,), {})

    def wait(self, refs, num_returns=1, timeout=None):
        return refs[:num_returns], refs[num_returns:]

    def get(self, ref):
        return [r.value for r in ref] if isinstance(ref, list) else ref.value


class LocalActor:
    def __init__(self, body):
        self.body = body

    def __getattr__(self, method):
        call = getattr(self.body, method)
        return type("Method", (), {"remote": staticmethod(lambda *args: LocalRef(call(*args)))})


@pytest.mark.parametrize("kind", ["flat", "hnsw"])
def test_shards_rebuilt_from_the_record_break_ties_by_the_lowest_global_id(kind):
    # Batches and inserts of one repeated vector and a few others, spread
    # over 3 shards; each shard is then rebuilt from the record alone, as a
    # lost shard is, and every tie must still go to the lowest ids.
    rng = np.random.default_rng(8)
    log = Log(3)
    everything = []
    for size in (7, 1, 5, 1, 1, 9, 4):
        vectors = np.where(rng.random((size, 2)) < 0.7, 1.0, rng.integers(0, 3, (size, 2))).astype(np.float64)
        pieces = log.plan_one() if size == 1 else log.plan(size)
        log.commit(Batch(len(log), size, vectors, None, pieces))
        everything.extend(vectors.tolist())
    args = {"dim": 2, "metric": None} if kind == "flat" else {
        "dim": 2, "layers": 2, "m": 16, "ef_construction": 50, "ef_search": 64, "metric": "euclidean", "schema": None
    }
    engine = Engine.__new__(Engine)
    engine.kind, engine.args, engine.ray, engine.log = kind, args, LocalRay(), log
    engine.actors = [LocalActor(_engine.ShardActor(kind, args)) for _ in range(3)]
    for s in range(3):
        engine.feed({s: log.pieces_of(s)}, progress=False, recover=False)
    shards = [actor.body.shard for actor in engine.actors]
    one = PyFlat(2)
    one.create(everything)
    query = np.asarray([[1.0, 1.0]])
    for k in (1, 2, 5, len(everything)):
        ids, distances = merge([shard.search(query, k) for shard in shards], k)
        expected = one.search(query[0], k)
        if kind == "flat":
            assert pairs(ids[0], distances[0]) == expected
        else:  # the vector at distance 0 is found; its ids are the lowest holding it
            zero = [i for i, d in pairs(ids[0], distances[0]) if d == 0.0]
            assert zero == [i for i, d in expected if d == 0.0]


# Bad arguments: the conversion raises what the module raises, type and text.
BAD_FLAT_BATCHES = [
    [],
    [[1.0, 2.0], [1.0]],
    "ab",
    [["a", "b"]],
    [[1.0, 2.0], None],
    np.zeros((0, 2)),
    np.zeros((3, 3)),
    np.zeros((2, 3), dtype=np.float32),
    np.zeros(4),
    np.asarray([["x", "y"]]),
    7,
]




@pytest.mark.parametrize("vectors", BAD_FLAT_BATCHES, ids=repr)
def test_flat_batch_refuses_as_pyflat(vectors, raised):
    expected = raised(lambda: PyFlat(2).create(vectors))
    assert expected is not None
    assert raised(lambda: _convert.flat_batch(2, None, vectors)) == expected


@pytest.mark.parametrize(
    "vectors",
    [
        [[1, 2]],
        ((3.5, -0.0), [2**60 + 1, True]),
        np.asarray([[1, 2]], dtype=np.int64),
        np.asarray([[1.5, 2.5]], dtype=np.float32),
        [[np.float32(0.1), np.float64(1e300)]],
        np.asarray([[1.0, 2.0, 3.0, 4.0]])[:, ::2],
    ],
    ids=repr,
)
def test_flat_batch_converts_as_pyflat(vectors, stored):
    array = _convert.flat_batch(2, None, vectors)
    one = PyFlat(2, "inner_product")
    one.create(vectors)
    assert array.dtype == np.float64 and array.flags.c_contiguous
    assert array.tolist() == stored(one, 2)


HNSW_ARGS = {"dim": 2, "layers": 3, "m": 16, "ef_construction": 20, "ef_search": 10, "metric": "euclidean", "schema": ["a", "b"]}


@pytest.mark.parametrize(
    "vectors, metadata",
    [
        ([], None),
        ([], []),
        ([[1, 2]], [[("a", 1)]]),
        ([[1, 2]], [[("a", 1), ("b", None)]]),
        ([[1, 2], [3, 4]], [[("a", 1), ("b", 1)]]),
        ([[1, 2]], "ab"),
        ([[1, 2]], [[["a", 1]]]),
        ([[1, 2]], [[("a", 1, 2)]]),
        ([[1, 2, 3]], None),
        ([[1, 2]], [{"a": 1}]),
    ],
    ids=repr,
)
def test_hnsw_batch_refuses_as_pyhnsw(vectors, metadata, raised):
    expected = raised(lambda: PyHNSW(**HNSW_ARGS).create(vectors, metadata))
    assert expected is not None
    checker = _convert.HNSWArguments(HNSW_ARGS)
    assert raised(lambda: _convert.hnsw_batch(checker, vectors, metadata)) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("x", "x"), (True, 1), (3, 3), (2.5, 2.5), (2**70, 2.0**70), (np.int64(4), 4), (np.float32(0.5), 0.5), (-0.0, -0.0)],
    ids=repr,
)
def test_metadata_values_become_what_the_module_stores(value, expected):
    got = _convert.metadata_value(value)
    assert type(got) is type(expected) and got == expected
    if isinstance(expected, float):
        assert math.copysign(1.0, got) == math.copysign(1.0, expected)


def test_metadata_rows_follow_the_schema_and_the_last_pair():
    assert _convert.metadata_row(["b", "a", "a"], [("a", 1), ("b", "x"), ("a", 2.0), ("z", None)]) == ("x", 2.0, 2.0)


def test_streams_cut_each_shards_pieces_into_chunks_in_order():
    first, second = Batch(0, 6, None, None, []), Batch(6, 4, None, None, [])
    stream = Stream([(first, Piece(0, 0, 5)), (second, Piece(0, 2, 3))], rows=2)
    chunks = []
    while (chunk := stream.next_chunk()) is not None:
        chunks.append((chunk[0].first_id, chunk[1], chunk[2]))
    assert chunks == [(0, 0, 2), (0, 2, 4), (0, 4, 5), (6, 2, 3)]
    assert stream.total == 6


def test_progress_bars_per_shard_only_when_wanted(capsys):
    streams = {0: Stream([(Batch(0, 9, None, None, []), Piece(0, 0, 9))], 4), 3: Stream([], 4)}
    assert _bars(streams, False) is None
    bars = _bars(streams, True)
    assert {s: (b.desc, b.total) for s, b in bars.items()} == {0: ("shard 0", 9), 3: ("shard 3", 0)}
    for bar in bars.values():
        bar.close()
    # pytest's captured stderr is no terminal: no bars unless asked for.
    assert progress_wanted(None) is False and progress_wanted(True) is True


# -- without the shard extra -------------------------------------------------------


@pytest.mark.parametrize("hidden, named", [(["ray"], "ray"), (["ray", "tqdm"], "ray and tqdm"), (["numpy"], "numpy")])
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


# -- metric names ----------------------------------------------------------------

ACCEPTED = "expected one of 'euclidean', 'cosine', 'angular', 'inner_product'"


@pytest.mark.parametrize("name", ["Cosine", "ip", "dot", "l2", "inner-product", "", "euclidean "])
@pytest.mark.parametrize("make", [
    lambda name: ShardedFlat(3, name, shards=1),
    lambda name: ShardedHNSW(3, metric=name, shards=1),
], ids=["ShardedFlat", "ShardedHNSW"])
def test_unknown_metric_names_are_refused_by_both_indexes_before_connecting(make, name, raised):
    assert raised(lambda: make(name)) == (ValueError, f"Unsupported metric {name!r}: {ACCEPTED}")


def test_metric_names_name_one_metric_to_each_module_class(raised):
    assert {name: _convert.metric_names(name, None) for name in _convert.METRICS} == {
        "euclidean": (None, "euclidean"),
        "cosine": ("cosine", "angular"),
        "angular": ("cosine", "angular"),
        "inner_product": ("inner_product", "inner_product"),
    }
    assert _convert.metric_names(None, "euclidean") == (None, "euclidean")
    # ShardedHNSW has no default metric, as PyHNSW has none; the module's own
    # errors come first: a bad dim, a metric that is no text.
    assert raised(lambda: ShardedHNSW(3)) == (ValueError, f"Unsupported metric None: {ACCEPTED}")
    for make in (lambda m: ShardedFlat("x", m), lambda m: ShardedHNSW("x", metric=m)):
        assert raised(lambda: make("ip")) == raised(lambda: PyFlat("x"))
    for make, module in [(lambda: ShardedFlat(3, 5), lambda: PyFlat(3, 5)), (lambda: ShardedHNSW(3, metric=5), lambda: PyHNSW(3, metric=5))]:
        assert raised(make) == raised(module) and raised(module)[0] is TypeError


# -- recovery bounds, on a stand-in for Ray whose actors always die ------------


class Died(Exception):
    pass


class DeadRay:
    """Answers every call with an actor error: a ref is a callable that raises."""

    class exceptions:
        RayActorError = Died
        GetTimeoutError = TimeoutError

    def wait(self, refs, num_returns=1, timeout=None):
        return refs[:num_returns], refs[num_returns:]

    def get(self, ref):
        return [r() for r in ref] if isinstance(ref, list) else ref()


class DyingActor:
    def __getattr__(self, method):
        def die():
            raise Died(method)

        return type("Method", (), {"remote": staticmethod(lambda *args: die)})


def dying_engine():
    """An engine of two shards on DeadRay that counts rebuilds."""
    engine = Engine.__new__(Engine)
    engine.kind, engine.args, engine.ray = "hnsw", {"dim": 2}, DeadRay()
    engine.actors = [DyingActor(), DyingActor()]
    engine.rebuilds = []
    engine.rebuild = lambda shard, lost=False: engine.rebuilds.append(shard)
    engine.revive = lambda shards: None
    return engine


def test_a_shard_that_dies_each_time_it_is_fed_fails_the_call():
    engine = dying_engine()
    work = {1: [(Batch(0, 3, None, None, []), Piece(1, 0, 3))]}
    with pytest.raises(ShardError, match="^shard 1 failed again after being rebuilt$") as error:
        engine.feed(work, progress=False)
    assert error.value.shard == 1 and engine.rebuilds == [1] * _engine.REBUILD_ATTEMPTS


def test_a_call_that_keeps_failing_is_not_sent_again_after_the_last_rebuild():
    engine = dying_engine()
    sent = []

    def call(actor):
        sent.append(actor)
        return actor.search.remote()

    with pytest.raises(ShardError, match="^shard 0 failed again after being rebuilt$"):
        engine.run({0: call, 1: call})
    # Both shards are tried, then rebuilt and tried again, REBUILD_ATTEMPTS times.
    assert len(sent) == 2 * (_engine.REBUILD_ATTEMPTS + 1)
    assert engine.rebuilds == [0, 1] * _engine.REBUILD_ATTEMPTS


class InterruptedRay(DeadRay):
    """Its wait for answers is interrupted; it records what is cancelled."""

    def __init__(self):
        self.cancelled = []

    def get(self, ref):
        raise KeyboardInterrupt

    def cancel(self, ref):
        self.cancelled.append(ref)


def test_an_interrupted_call_cancels_every_outstanding_shard_call():
    engine = dying_engine()
    engine.ray = InterruptedRay()
    refs = {0: object(), 1: object()}
    with pytest.raises(KeyboardInterrupt):
        engine.run({s: (lambda actor, s=s: refs[s]) for s in refs})
    assert engine.ray.cancelled == [refs[0], refs[1]] and engine.rebuilds == []


@pytest.mark.parametrize("kind", ["flat", "hnsw"])
def test_an_abandoned_shard_search_stops_before_its_next_query(kind):
    from kelpra_shard._shard import Abandoned

    vectors = np.arange(20.0).reshape(10, 2)
    args = {"dim": 2, "layers": 2, "m": 16, "ef_construction": 20, "ef_search": 10, "metric": "euclidean", "schema": None}
    shard = FlatShard(2, None) if kind == "flat" else HNSWShard(args)
    shard.add(vectors, 0)
    asked = []

    def abandoned():
        asked.append(len(asked))
        return len(asked) > 3

    with pytest.raises(Abandoned):
        shard.search(vectors, 2, None, abandoned)
    assert len(asked) == 4  # three queries answered, then given up
    ids, _ = shard.search(vectors[:3], 1, None, lambda: False)
    assert ids[:, 0].tolist() == [0, 1, 2]
