"""compact(): the rows of removed and replaced vectors dropped, everything a
user can read kept (ids, vectors, metadata, filters, FlatIndex's answers bit
for bit), HNSWIndex's recall after heavy removal close to a fresh build's,
an index under steady replacing and removing kept bounded, Ctrl-C leaving
the index as it was."""

import os
import pickle

import numpy as np
import pytest

from kelpra_index import FlatIndex, HNSWIndex
from test_index_files import CLASSES, build as build_for_files
from test_index_threads import ANSWER_WITHIN, answer_time

METRICS = ["euclidean", "cosine", "inner_product"]
FILTERS = [None, {"color": "red"}, {"size": [1, 3]}, {"color": ["blue", "green"], "heavy": True}, {"tag": "t27"}]
DIM = 12


def build(kind, metric):
    """The saved index of the file tests (every kind of metadata, some rows
    without, replaced and removed rows, ids that are not consecutive), with
    more rows removed and a string column whose values only removed rows
    hold."""
    index = build_for_files(metric, n=300, dim=DIM, seed=16, kind=kind)
    index.remove(np.arange(100, 200) * 3 + 7)
    index.add(np.random.default_rng(2).standard_normal((30, DIM)), ids=range(1100, 1130),
              metadata={"tag": [f"t{i}" for i in range(30)]})
    index.remove(range(1100, 1120))
    return index


def held(index):
    return sorted(i for i in range(0, 1200) if i in index)


def reads(index):
    """What an index holds: its ids, vectors, metadata, length."""
    ids = held(index)
    return [len(index), ids, index.get(ids).tobytes(), index.metadata(ids)]


def matching(index, f):
    """The ids a filtered search can return, all of them."""
    n = max(1, len(index))
    kw = {"ef": 4 * n} if isinstance(index, HNSWIndex) else {}
    ids, _ = index.search(np.zeros(DIM), k=n, filter=f, **kw)
    return sorted(ids[ids >= 0].tolist())


def answers(index, queries, filters=FILTERS):
    out = []
    for f in filters:
        ids, dist = index.search(queries, k=15, filter=f)
        out += [ids.tolist(), dist.tobytes()]
    return out


@pytest.fixture
def queries():
    return np.random.default_rng(1).standard_normal((20, DIM))


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", CLASSES)
def test_compaction_keeps_what_the_index_holds(kind, metric, queries):
    index = build(kind, metric)
    before, size = reads(index), len(pickle.dumps(index))
    filtered = [matching(index, f) for f in FILTERS]
    flat_answers = answers(index, queries) if kind == "flat" else None
    twin = pickle.loads(pickle.dumps(index))
    index.compact()
    assert reads(index) == before
    assert [matching(index, f) for f in FILTERS] == filtered
    if kind == "flat":
        assert answers(index, queries) == flat_answers
    assert len(pickle.dumps(index)) < size
    # Later writes go on as they would have: default ids continue from the
    # largest id ever stored, removed ids included.
    extra = np.random.default_rng(3).standard_normal((10, DIM))
    for i in (index, twin):
        i.add(extra, metadata={"color": ["blue"] * 10})
        i.remove([7, 10])
    assert reads(index) == reads(twin)
    assert [matching(index, f) for f in FILTERS] == [matching(twin, f) for f in FILTERS]


@pytest.mark.parametrize("kind", CLASSES)
@pytest.mark.parametrize(
    "case",
    ["empty", "nothing removed", "all removed", "all removed then added", "only replaced"],
)
def test_compaction_at_the_edges(kind, case, queries):
    rng = np.random.default_rng(4)
    index = CLASSES[kind](DIM, "euclidean")
    if case != "empty":
        index.add(rng.standard_normal((50, DIM)), metadata={"size": list(range(50))})
    if case.startswith("all removed"):
        index.remove(list(range(50)))
    if case == "only replaced":
        index.add(rng.standard_normal((20, DIM)), ids=range(20, 40))
    state, before = pickle.dumps(index), reads(index)
    filters = [None] if case == "empty" else [None, {"size": [1, 3, 30]}]
    searched = answers(index, queries, filters)
    index.compact(threads=1)
    index.compact()  # a second compaction finds nothing to do
    assert reads(index) == before
    if case in ("empty", "nothing removed"):
        # Nothing to drop: the index is untouched, byte for byte.
        assert pickle.dumps(index) == state
        assert answers(index, queries, filters) == searched
    if case.startswith("all removed"):
        ids, dist = index.search(queries, k=3)
        assert (ids == -1).all() and np.isinf(dist).all()
        assert len(pickle.dumps(index)) < len(state)
    if case == "all removed then added":
        index.add(rng.standard_normal((5, DIM)))
        assert held(index) == [50, 51, 52, 53, 54]
        assert index.search(index.get(52), k=1)[0].tolist() == [52]
    if case == "only replaced" and kind == "hnsw":
        assert len(pickle.dumps(index)) < len(state)


def clustered(n, dim, seed, clusters=30):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)) * 3.0
    which = rng.integers(0, clusters, size=n)
    return centres[which] + rng.standard_normal((n, dim)) * rng.choice([0.5, 1.0], size=clusters)[which, None]


def recall(found, truth):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, truth)])


# Each way at a share where it is chosen, and relinking where rebuilding
# would be chosen (the way it takes when told).
@pytest.mark.parametrize(("share", "rebuild"), [(0.2, None), (0.5, None), (0.5, True), (0.9, None), (0.9, False)])
@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_recall_after_heavy_removal_is_that_of_a_fresh_build(share, rebuild, metric):
    n, dim = 5000, 16
    rows = clustered(n, dim, seed=2)
    queries = clustered(300, dim, seed=3)
    params = dict(m=8, ef_construction=100, ef_search=80, seed=11)
    index = HNSWIndex(dim, metric, **params)
    index.add(rows, threads=1)
    gone = np.random.default_rng(5).permutation(n)[: int(share * n)]
    index.remove(gone)
    index.compact(threads=4, rebuild=rebuild)
    live = np.setdiff1d(np.arange(n), gone)
    flat = FlatIndex(dim, metric)
    flat.add(rows[live], ids=live)
    truth, _ = flat.search(queries, 10)
    fresh = HNSWIndex(dim, metric, **params)
    fresh.add(rows[live], ids=live, threads=1)
    compacted_recall = recall(index.search(queries, 10)[0], truth)
    fresh_recall = recall(fresh.search(queries, 10)[0], truth)
    assert compacted_recall >= fresh_recall - 0.01, (compacted_recall, fresh_recall)


@pytest.mark.parametrize("kind", CLASSES)
def test_steady_replacing_and_removing_with_compaction_stays_bounded(kind):
    rng = np.random.default_rng(8)
    index = CLASSES[kind](DIM, "euclidean")
    index.add(rng.standard_normal((200, DIM)), metadata={"tag": [f"a{i}" for i in range(200)]})
    uncompacted = pickle.loads(pickle.dumps(index))
    sizes = []
    for step in range(1, 31):
        # Each step replaces 40 ids and swaps 20 for new ones, with new
        # string values each time.
        held_ids = np.array(matching(index, None))
        replaced = rng.choice(held_ids, 40, replace=False)
        gone = rng.choice(np.setdiff1d(held_ids, replaced), 20, replace=False)
        for i in (index, uncompacted):
            i.add(rng.standard_normal((40, DIM)), ids=replaced, metadata={"tag": [f"s{step}-{j}" for j in range(40)]})
            i.remove(gone)
            i.add(rng.standard_normal((20, DIM)), metadata={"tag": [f"n{step}-{j}" for j in range(20)]})
        if step % 5 == 0:
            index.compact()
            sizes.append(len(pickle.dumps(index)))
    assert len(index) == len(uncompacted) == 200
    assert max(sizes) <= 1.1 * sizes[0]
    # Without compaction the same history keeps growing.
    assert len(pickle.dumps(uncompacted)) > 2 * sizes[-1]
    # Every string value an id holds now is still found by a filter.
    some = matching(index, None)[:5]
    for record, id_ in zip(index.metadata(some), some):
        assert matching(index, {"tag": record["tag"]}) == [id_]


def test_a_mapped_index_compacts_into_memory(tmp_path):
    index = build("flat", "euclidean")
    index.save(tmp_path / "f.klp")
    mapped = FlatIndex.load(tmp_path / "f.klp", mmap=True)
    before = reads(mapped)
    mapped.compact()
    assert reads(mapped) == before
    # The file is the one saved, still loadable as it was.
    assert reads(FlatIndex.load(tmp_path / "f.klp")) == before
    assert len(pickle.dumps(mapped)) < os.path.getsize(tmp_path / "f.klp")


def test_a_compacted_index_round_trips(tmp_path):
    index = build("hnsw", "cosine")
    index.compact()
    index.save(tmp_path / "h.klp")
    for again in (HNSWIndex.load(tmp_path / "h.klp"), HNSWIndex.load(tmp_path / "h.klp", mmap=True),
                  pickle.loads(pickle.dumps(index))):
        assert reads(again) == reads(index)
        q = np.random.default_rng(2).standard_normal((10, DIM))
        assert answers(again, q) == answers(index, q)


def test_compact_refuses_bad_threads():
    with pytest.raises((TypeError, ValueError)):
        FlatIndex(2).compact(threads="x")
    with pytest.raises(TypeError):
        HNSWIndex(2).compact(1)
    with pytest.raises(TypeError, match="rebuild"):
        HNSWIndex(2).compact(rebuild=1)


@pytest.fixture(scope="module")
def large():
    """An HNSWIndex whose compaction takes a good part of a second on one
    thread: most rows removed, the rest relinked or rebuilt."""
    rng = np.random.default_rng(6)
    index = HNSWIndex(32, m=16, ef_construction=200, seed=3)
    index.add(rng.standard_normal((30_000, 32)), threads=8)
    index.remove(np.arange(0, 30_000, 2))
    return index


def test_ctrl_c_ends_a_compaction_leaving_the_index_as_it_was(large):
    state = pickle.dumps(large)
    # A later signal first; a compaction that ended before it is tried
    # again on a fresh copy with an earlier one.
    for delay in (0.1, 0.03, 0.01):
        copy = pickle.loads(state)
        took = answer_time(lambda: copy.compact(threads=1), delay)
        if took is not None:
            assert took < ANSWER_WITHIN
            assert pickle.dumps(copy) == state
            return
    pytest.fail("every compaction ended before its signal")
