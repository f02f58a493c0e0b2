"""FlatIndex: exact answers (against a numpy truth with the kernels' bits,
and against kelpra.PyFlat after the documented transform), ids, replacement,
removal and the reads by id."""

import math

import numpy as np
import pytest

import kelpra
from index_truth import METRICS, same_bits, search as truth
from kelpra_index import FlatIndex


def tie_heavy(rng, n, dim):
    """Small integers: many equal distances, and zero vectors (cosine NaN)."""
    return rng.integers(-1, 2, size=(n, dim)).astype(np.float64)


def gaussian(rng, n, dim):
    return rng.standard_normal((n, dim))


def with_nan_queries(queries):
    queries = queries.copy()
    queries[1, 0] = np.nan
    queries[2, :] = np.nan
    return queries


DATA = {"tie_heavy": tie_heavy, "gaussian": gaussian}


@pytest.fixture
def rng():
    return np.random.default_rng(15)


# Sizes both below and above the work a search does on the calling thread
# alone, so that the threaded split of rows and queries is checked too.
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("data", sorted(DATA))
@pytest.mark.parametrize("n, dim, queries, threads", [(300, 4, 11, 1), (20_000, 8, 21, 4), (3_000, 16, 70, 3)])
def test_search_equals_the_numpy_truth(rng, metric, data, n, dim, queries, threads):
    rows = DATA[data](rng, n, dim)
    ids = rng.permutation(10 * n)[:n]
    q = with_nan_queries(DATA[data](rng, queries, dim))
    index = FlatIndex(dim, metric)
    index.add(rows, ids=ids)
    k = 25
    got_ids, got_dist = index.search(q, k=k, threads=threads)
    want_ids, want_dist = truth(metric, rows, ids, q, k)
    assert got_ids.dtype == np.int64 and got_dist.dtype == np.float64
    assert got_ids.shape == got_dist.shape == (queries, k)
    np.testing.assert_array_equal(got_ids, want_ids)
    assert same_bits(got_dist, want_dist)


@pytest.mark.parametrize("metric, transform", [
    ("euclidean", lambda d: d),
    ("cosine", lambda d: 1.0 - d),
    ("inner_product", lambda d: -d),
])
def test_distances_are_pyflat_distances_after_the_transform(rng, metric, transform):
    rows = np.concatenate([tie_heavy(rng, 200, 6), gaussian(rng, 200, 6)])
    queries = with_nan_queries(gaussian(rng, 5, 6))
    index = FlatIndex(6, metric)
    index.add(rows)
    flat = kelpra.PyFlat(6, metric)
    flat.create(rows.tolist())
    got_ids, got_dist = index.search(queries, k=len(rows))
    for q, query in enumerate(queries):
        raw = dict(flat.search(query.tolist(), len(rows)))
        want = np.array([transform(raw[i]) for i in got_ids[q]])
        assert same_bits(got_dist[q], want), q
        # NaN distances keep their sign and payload through the transform.
        nan = np.isnan(want)
        assert (got_dist[q][nan].view(np.int64) == want[nan].view(np.int64)).all()


def test_one_query_gives_one_dimensional_results(rng):
    index = FlatIndex(3)
    index.add(gaussian(rng, 10, 3))
    ids, dist = index.search([0.0, 0.0, 0.0], k=4)
    assert ids.shape == dist.shape == (4,)
    batch_ids, batch_dist = index.search([[0.0, 0.0, 0.0]], k=4)
    np.testing.assert_array_equal(batch_ids[0], ids)
    np.testing.assert_array_equal(batch_dist[0], dist)


@pytest.mark.parametrize("stored, k", [(0, 3), (2, 5), (5, 5)])
def test_short_results_are_padded(rng, stored, k):
    index = FlatIndex(2)
    if stored:
        index.add(gaussian(rng, stored, 2))
    ids, dist = index.search(np.zeros((3, 2)), k=k)
    assert (ids[:, stored:] == -1).all() and np.isinf(dist[:, stored:]).all()
    assert (ids[:, :stored] >= 0).all() and np.isfinite(dist[:, :stored]).all()


def test_no_queries_give_empty_results():
    index = FlatIndex(2)
    index.add(np.eye(2))
    ids, dist = index.search(np.zeros((0, 2)), k=3)
    assert ids.shape == dist.shape == (0, 3)


def test_default_ids_follow_the_largest_id_ever_stored(rng):
    index = FlatIndex(2)
    index.add(gaussian(rng, 3, 2))
    assert sorted(index.search([0, 0], k=10)[0][:3]) == [0, 1, 2]
    index.add(gaussian(rng, 1, 2), ids=[41])
    index.remove([41])
    index.add(gaussian(rng, 2, 2))
    assert [i in index for i in (41, 42, 43)] == [False, True, True]
    assert len(index) == 5


def test_an_id_already_stored_is_replaced(rng):
    index = FlatIndex(2)
    index.add([[1.0, 1.0], [2.0, 2.0]], ids=[7, 8], metadata={"color": ["red", "blue"]})
    index.add([[5.0, 5.0]], ids=[7], metadata={"size": [3]})
    assert len(index) == 2
    np.testing.assert_array_equal(index.get(7), [5.0, 5.0])
    assert index.metadata(7) == {"size": 3}
    assert index.metadata(8) == {"color": "blue"}
    ids, dist = index.search([5.0, 5.0], k=1)
    assert (ids[0], dist[0]) == (7, 0.0)
    assert index.search([5.0, 5.0], k=2, filter={"color": "red"})[0].tolist() == [-1, -1]


@pytest.mark.parametrize("metric", METRICS)
def test_replacing_changes_what_a_search_sees(rng, metric):
    rows = gaussian(rng, 100, 5)
    index = FlatIndex(5, metric)
    index.add(rows)
    replaced = gaussian(rng, 10, 5)
    index.add(replaced, ids=np.arange(0, 100, 10))
    rows[::10] = replaced
    queries = gaussian(rng, 4, 5)
    ids, dist = index.search(queries, k=100)
    want_ids, want_dist = truth(metric, rows, np.arange(100), queries, 100)
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dist, want_dist)


def test_removed_vectors_are_never_returned(rng):
    rows = gaussian(rng, 500, 4)
    index = FlatIndex(4)
    index.add(rows)
    gone = rng.choice(500, size=200, replace=False)
    index.remove(gone)
    index.remove(np.array([], dtype=np.int64))
    keep = np.setdiff1d(np.arange(500), gone)
    assert len(index) == 300 and all(i not in index for i in gone[:20])
    queries = rows[gone[:5]]
    ids, dist = index.search(queries, k=500)
    want_ids, want_dist = truth("euclidean", rows[keep], keep, queries, 500)
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dist, want_dist)


def test_remove_of_an_unknown_id_removes_nothing():
    index = FlatIndex(1)
    index.add([[0.0], [1.0], [2.0]])
    with pytest.raises(KeyError) as info:
        index.remove([0, 5, 1])
    assert info.value.args == (5,)
    assert len(index) == 3
    index.remove([2, 2])  # an id given twice is removed once
    assert len(index) == 2 and 2 not in index


def test_get_returns_the_stored_vectors(rng):
    rows = gaussian(rng, 6, 3)
    rows[0] = [-0.0, 5e-324, 1e308]
    index = FlatIndex(3, "cosine")
    index.add(rows, ids=[10, 11, 12, 13, 14, 15])
    got = index.get([15, 10])
    assert got.shape == (2, 3) and got.dtype == np.float64
    assert same_bits(got, rows[[5, 0]])
    assert index.get(np.uint64(11)).shape == (3,)
    assert index.get([]).shape == (0, 3)
    with pytest.raises(KeyError):
        index.get([10, 99])


def test_metadata_returns_a_dict_per_id():
    index = FlatIndex(1)
    index.add(np.zeros((3, 1)), metadata={
        "name": ["a", "b", None],
        "count": np.array([1, 2, 3]),
        "price": [1, 2.5, None],
        "sale": [True, False, np.True_],
    })
    assert index.metadata([2, 0]) == [{"count": 3, "sale": True}, {"name": "a", "count": 1, "price": 1.0, "sale": True}]
    one = index.metadata(1)
    assert one == {"name": "b", "count": 2, "price": 2.5, "sale": False}
    assert [type(v) for v in one.values()] == [str, int, float, bool]
    with pytest.raises(KeyError):
        index.metadata([3])


@pytest.mark.parametrize("value, present", [
    (0, True), (np.int64(1), True), (np.uint8(2), True), (3, False),
    (-1, False), (2**64, False), (1.0, False), ("0", False), (None, False), (True, False),
])
def test_contains(value, present):
    index = FlatIndex(1)
    index.add(np.zeros((3, 1)))
    assert (value in index) is present


@pytest.mark.parametrize("metric", METRICS)
def test_properties_and_repr(metric):
    index = FlatIndex(dim=7, metric=metric)
    index.add(np.ones((2, 7)))
    assert (index.dim, index.metric, len(index)) == (7, metric, 2)
    assert repr(index) == f"FlatIndex(dim=7, metric='{metric}', len=2)"


def test_one_vector_with_bare_metadata():
    index = FlatIndex(2)
    index.add([1.0, 2.0], ids=5, metadata={"color": "red", "size": 3})
    assert index.metadata(5) == {"color": "red", "size": 3}
    np.testing.assert_array_equal(index.get(5), [1.0, 2.0])


@pytest.mark.parametrize("rows", [
    [[1, 2], [3, 4]],
    np.array([[1, 2], [3, 4]], dtype=np.int32),
    np.array([[1, 2], [3, 4]], dtype=np.float32),
    np.asfortranarray(np.array([[1.0, 2.0], [3.0, 4.0]])),
    np.array([[1.0, 0.0, 2.0], [3.0, 0.0, 4.0]])[:, ::2],
    np.array([[1.0, 2.0], [3.0, 4.0]], dtype=">f8"),
])
def test_any_real_array_is_read_as_float64(rows):
    index = FlatIndex(2)
    index.add(rows)
    np.testing.assert_array_equal(index.get([0, 1]), [[1.0, 2.0], [3.0, 4.0]])


def test_exact_distances_of_a_known_case():
    index = FlatIndex(2, "cosine")
    index.add([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]])
    ids, dist = index.search([1.0, 0.0], k=3)
    assert ids.tolist() == [0, 1, 2]
    assert dist.tolist() == [0.0, 1.0, 2.0]
    inner = FlatIndex(2, "inner_product")
    inner.add([[1.0, 2.0], [3.0, 4.0]])
    ids, dist = inner.search([1.0, 1.0], k=2)
    assert ids.tolist() == [1, 0] and dist.tolist() == [-7.0, -3.0]
    assert math.copysign(1.0, inner.search([0.0, 0.0], k=1)[1][0]) == -1.0  # -(+0.0)
