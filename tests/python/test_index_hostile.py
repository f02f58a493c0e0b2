"""kelpra_index used carelessly or with ill intent, on both classes: batches
without metadata values, strings that are not UTF-8, huge ef, ties at the
k-th place, writes and reads from many threads at once, and a property test
of FlatIndex against a numpy truth and of HNSWIndex's hits."""

import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from index_truth import distances, search as truth
from kelpra_index import FlatIndex, HNSWIndex

CLASSES = [FlatIndex, HNSWIndex]


def make(cls, dim):
    return cls(dim) if cls is FlatIndex else cls(dim, m=4, ef_construction=16, seed=7)


def everything(index, dim):
    """(len, sorted ids a search returns, their metadata)."""
    ids, _ = index.search(np.zeros(dim), k=10_000, **({"ef": 10_000} if isinstance(index, HNSWIndex) else {}))
    ids = sorted(int(i) for i in ids if i >= 0)
    return len(index), ids, index.metadata(ids)


# A batch giving an attribute no value (every entry None, or no rows at all)
# is the same as not giving it: it neither fixes the attribute's type nor is
# refused by an attribute of another type.
@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("first, then", [
    ({"tag": [None, None]}, {"tag": ["x"]}),      # all None, then str
    ({"tag": [None, None]}, {"tag": [True]}),     # all None, then bool
    ({"tag": ["a", None]}, {"tag": [None]}),      # str, then all None
    ({"tag": [True, False]}, {"tag": [None]}),    # bool, then all None
])
def test_a_batch_without_values_leaves_the_attribute_untyped(cls, first, then):
    index = make(cls, 2)
    index.add(np.arange(4.0).reshape(2, 2), ids=[0, 1], metadata=first)
    index.add(np.full((1, 2), 9.0), ids=[2], metadata=then)
    value = then["tag"][0]
    assert index.metadata(2) == ({} if value is None else {"tag": value})


@pytest.mark.parametrize("cls", CLASSES)
def test_an_empty_batch_stores_nothing_not_even_an_attribute(cls):
    index = make(cls, 2)
    index.add(np.zeros((1, 2)), metadata={"c": ["a"]})
    index.add(np.zeros((0, 2)), metadata={"c": [], "fresh": []})
    with pytest.raises(ValueError, match="unknown attribute 'fresh'"):
        index.search([0, 0], filter={"fresh": 1})
    assert everything(index, 2) == (1, [0], [{"c": "a"}])


# A str Python holds but UTF-8 cannot encode (a lone surrogate) is refused
# with the argument named, never as an internal error.
@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("call, text", [
    (lambda ix: ix.add(np.zeros((1, 2)), metadata={"\ud800": ["x"]}), "metadata: attribute name"),
    (lambda ix: ix.add(np.zeros((1, 2)), metadata={"c": ["\ud800"]}), r"metadata\['c'\]\[0\]"),
    (lambda ix: ix.search([0, 0], filter={"\ud800": "x"}), "filter: attribute name"),
    (lambda ix: ix.search([0, 0], filter={"c": "\ud800"}), r"filter\['c'\]"),
    (lambda ix: ix.search([0, 0], filter={"c": ["a", "\ud800"]}), r"filter\['c'\]"),
])
def test_strings_utf8_cannot_hold_are_refused_by_name(cls, call, text):
    index = make(cls, 2)
    index.add(np.zeros((1, 2)), metadata={"c": ["a"]})
    before = everything(index, 2)
    with pytest.raises(ValueError, match=text):
        call(index)
    assert everything(index, 2) == before


@pytest.mark.parametrize("ef", [10**6, 10**9, 2**40])
def test_an_ef_beyond_the_index_answers_as_the_whole_index(ef):
    rng = np.random.default_rng(5)
    index = make(HNSWIndex, 4)
    index.add(rng.standard_normal((300, 4)))
    queries = rng.standard_normal((5, 4))
    ids, dist = index.search(queries, k=7, ef=ef)
    want_ids, want_dist = index.search(queries, k=7, ef=300)
    np.testing.assert_array_equal(ids, want_ids)
    assert dist.tobytes() == want_dist.tobytes()


# Equal distances are ordered by ascending id, at the k-th place too, in
# whatever order the ids were added or replaced.
@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("adds, k, want", [
    ([([9, 7, 5, 3], 1.0)], 2, [3, 5]),
    ([([0, 1, 2], 1.0), ([0], 1.0)], 1, [0]),          # id 0 replaced: a later row, the same vector
    ([([4, 2], 1.0), ([1, 3], 1.0), ([2], 1.0)], 3, [1, 2, 3]),
])
def test_ties_at_the_kth_place_go_to_the_smallest_ids(cls, adds, k, want):
    index = make(cls, 2)
    for ids, value in adds:
        index.add(np.full((len(ids), 2), value), ids=ids)
    got, dist = index.search([0.0, 0.0], k=k)
    assert got.tolist() == want
    assert (dist == np.sqrt(2.0)).all()


def vector_of(ids, dim):
    """A fixed vector for each id, so that any thread can check a hit."""
    ids = np.asarray(ids, dtype=np.float64)
    return 3.0 * np.sin(ids[:, None] * (np.arange(dim) + 1.0))


@pytest.mark.parametrize("cls", CLASSES)
def test_adds_removes_and_searches_from_many_threads(cls):
    """Every hit any searching thread sees is a live-at-some-point id at the
    exact distance of that id's vector; nothing crashes; at the end every
    counted row is found."""
    dim, ids_range = 6, 3_000
    index = make(cls, dim)
    index.add(vector_of(np.arange(1_000), dim), ids=np.arange(1_000))
    failures, stop = [], threading.Event()

    def guarded(body):
        def run(seed):
            rng = np.random.default_rng(seed)
            try:
                while not stop.is_set():
                    body(rng)
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)
        return run

    def search(rng):
        queries = rng.standard_normal((int(rng.integers(1, 30)), dim))
        ids, dist = index.search(queries, k=int(rng.integers(1, 20)), threads=int(rng.integers(1, 4)))
        for q, row_ids, row_dist in zip(queries, ids, dist):
            hit = row_ids >= 0
            assert (row_dist[~hit] == np.inf).all()
            assert len(set(row_ids[hit].tolist())) == hit.sum()
            want = distances("euclidean", vector_of(row_ids[hit], dim), q[None])[0]
            assert row_dist[hit].tobytes() == want.tobytes()

    def add(rng):
        ids = rng.choice(ids_range, size=int(rng.integers(1, 200)), replace=False)
        index.add(vector_of(ids, dim), ids=ids, metadata={"p": (ids % 3).tolist()}, threads=int(rng.integers(1, 4)))

    def remove(rng):
        live = [int(i) for i in rng.choice(ids_range, size=40, replace=False) if int(i) in index]
        try:
            index.remove(live)
        except KeyError:
            pass  # another thread removed one of them in between
        index.search(np.zeros(dim), k=3, filter={"p": 1})

    threads = [threading.Thread(target=guarded(body), args=(seed,))
               for seed, body in enumerate([search, search, search, add, add, remove, remove])]
    for t in threads:
        t.start()
    stop.wait(4.0)
    stop.set()
    for t in threads:
        t.join()
    assert not failures, failures[0]
    if cls is FlatIndex:
        count, ids, _ = everything(index, dim)
        assert count == len(ids)


DATA = st.integers(1, 4).flatmap(lambda dim: st.tuples(
    st.just(dim),
    # few distinct values: ties and duplicate vectors are common
    st.lists(st.lists(st.sampled_from([-1.0, 0.0, 0.5, 1.0, 2.0]), min_size=dim, max_size=dim), max_size=30),
    st.lists(st.lists(st.sampled_from([-1.0, 0.0, 1.0, 3.0]), min_size=dim, max_size=dim), min_size=1, max_size=4),
    st.integers(1, 12),
    st.lists(st.integers(0, 40), max_size=10),
    st.sampled_from(["euclidean", "cosine", "inner_product"]),
))


@settings(max_examples=150, deadline=None)
@given(DATA, st.randoms())
def test_flat_equals_numpy_and_hnsw_returns_live_ids_at_their_distances(data, random):
    dim, rows, queries, k, removed, metric = data
    rows = np.array(rows, dtype=np.float64).reshape(-1, dim)
    queries = np.array(queries, dtype=np.float64)
    ids = np.array(random.sample(range(50), len(rows)), dtype=np.int64)
    live = [i for i in range(len(rows)) if int(ids[i]) not in removed]
    flat, graph = FlatIndex(dim, metric), HNSWIndex(dim, metric, m=2, ef_construction=4, seed=random.randrange(2**32))
    for index in (flat, graph):
        index.add(rows, ids=ids)
        index.remove([i for i in ids.tolist() if i in removed])
    want_ids, want_dist = truth(metric, rows[live], ids[live], queries, k)
    got_ids, got_dist = flat.search(queries, k=k)
    np.testing.assert_array_equal(got_ids, want_ids)
    assert got_dist.tobytes() == want_dist.tobytes()

    hnsw_ids, hnsw_dist = graph.search(queries, k=k)
    valid = set(ids[live].tolist())
    for q in range(len(queries)):
        hit = hnsw_ids[q] >= 0
        assert set(hnsw_ids[q][hit].tolist()) <= valid
        assert len(set(hnsw_ids[q][hit].tolist())) == hit.sum()
        assert (hnsw_dist[q][~hit] == np.inf).all()
        row_of = {int(i): r for r, i in enumerate(ids)}
        at = [row_of[int(i)] for i in hnsw_ids[q][hit]]
        exact = distances(metric, rows[at], queries[q:q + 1])[0]
        assert hnsw_dist[q][hit].tobytes() == exact.tobytes()


class Color(str, __import__("enum").Enum):
    """A str enumeration: str() gives 'Color.RED', == compares 'red'."""
    RED = "red"


@pytest.mark.parametrize("cls", CLASSES)
def test_a_str_subclass_is_stored_and_matched_as_its_characters(cls):
    index = make(cls, 2)
    index.add(np.zeros((2, 2)), metadata={"c": [Color.RED, "blue"]})
    assert index.metadata(0) == {"c": "red"}
    for wanted in (Color.RED, "red"):
        assert index.search([0, 0], k=2, filter={"c": wanted})[0].tolist() == [0, -1]
