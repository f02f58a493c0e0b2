"""dtype="float32": vectors stored rounded to float32, every distance the
float64 sum over the widened floats (so FlatIndex equals a numpy truth on
the widened values bit for bit), the graph's recall kept, refusals of values
float32 cannot hold and of unknown dtypes, get() in the stored dtype, and
files and pickles that keep it."""

import pickle

import numpy as np
import pytest

from index_truth import METRICS, distances, same_bits, search as truth
from kelpra_index import FlatIndex, HNSWIndex
from test_index_hnsw import clustered, recall

CLASSES = {"flat": lambda dim, metric="euclidean", **kw: FlatIndex(dim, metric, **kw),
           "hnsw": lambda dim, metric="euclidean", **kw: HNSWIndex(dim, metric, seed=5, **kw)}


def widened(rows):
    """The values a float32 index holds, as float64."""
    return np.asarray(rows, dtype=np.float64).astype(np.float32).astype(np.float64)


def tie_heavy(rng, n, dim):
    """Halves and small integers, exact in float32: many equal distances and
    zero vectors (cosine NaN)."""
    return rng.integers(-2, 3, size=(n, dim)) / 2.0


def gaussian(rng, n, dim):
    """Values float32 cannot hold exactly: each one rounded at add."""
    return rng.standard_normal((n, dim))


@pytest.fixture
def rng():
    return np.random.default_rng(16)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("data", [tie_heavy, gaussian])
@pytest.mark.parametrize("n, dim, queries, threads", [(300, 5, 9, 1), (20_000, 8, 21, 4)])
def test_flat_search_equals_the_truth_on_the_widened_values(rng, metric, data, n, dim, queries, threads):
    rows = data(rng, n, dim)
    ids = rng.permutation(10 * n)[:n]
    q = data(rng, queries, dim)
    q[1, 0] = np.nan
    index = FlatIndex(dim, metric, dtype="float32")
    index.add(rows, ids=ids)
    k = 20
    got_ids, got_dist = index.search(q, k=k, threads=threads)
    # The query stays float64: only the rows are rounded.
    want_ids, want_dist = truth(metric, widened(rows), ids, q, k)
    np.testing.assert_array_equal(got_ids, want_ids)
    assert same_bits(got_dist, want_dist)


@pytest.mark.parametrize("metric", METRICS)
def test_a_filter_matching_few_rows_scans_them_exactly(rng, metric):
    # Few matching rows: HNSWIndex scores them exactly, as FlatIndex does.
    rows = gaussian(rng, 3000, 6)
    tag = (np.arange(3000) % 50).tolist()
    q = gaussian(rng, 7, 6)
    want = truth(metric, widened(rows)[::50], np.arange(0, 3000, 50), q, 10)
    for make in CLASSES.values():
        index = make(6, metric, dtype="float32")
        index.add(rows, metadata={"tag": tag})
        ids, dist = index.search(q, 10, filter={"tag": 0})
        np.testing.assert_array_equal(ids, want[0])
        assert same_bits(dist, want[1])


@pytest.mark.parametrize("metric", METRICS)
def test_hnsw_float32_recall_on_clustered_data(metric):
    rows, queries = clustered(8000, 24, seed=1, queries=200)
    index = HNSWIndex(24, metric, dtype="float32")
    index.add(rows)
    flat = FlatIndex(24, metric, dtype="float32")
    flat.add(rows)
    found, _ = index.search(queries, 10)
    want, _ = flat.search(queries, 10)
    assert recall(found, want) >= 0.95
    # Its distances are those of the exact scan for the rows it found.
    ids, dist = index.search(queries[:20], 10, ef=400)
    exact_ids, exact_dist = flat.search(queries[:20], 10)
    same = ids == exact_ids
    assert same.mean() > 0.9 and same_bits(dist[same], exact_dist[same])


def test_a_seeded_float32_build_is_identical_twice_and_replaces_by_id(rng):
    rows = gaussian(rng, 1500, 8)
    a, b = HNSWIndex(8, seed=4, dtype="float32"), HNSWIndex(8, seed=4, dtype="float32")
    a.add(rows, threads=1)
    b.add(rows, threads=1)
    q = gaussian(rng, 10, 8)
    for x, y in zip(a.search(q, 5), b.search(q, 5)):
        np.testing.assert_array_equal(x, y)
    # A replaced vector is found by its new value, the old one never again.
    a.add(rows[:1] + 100.0, ids=[3])
    ids, _ = a.search(rows[3], 1)
    assert ids[0] != 3
    query = rows[:1] + 100.0
    ids, dist = a.search(query[0], 1)
    assert ids[0] == 3 and same_bits(dist[0], distances("euclidean", widened(query), query)[0, 0])
    assert len(a) == 1500


@pytest.mark.parametrize("kind", sorted(CLASSES))
def test_get_returns_the_stored_float32_values(rng, kind):
    rows = gaussian(rng, 50, 7)
    index = CLASSES[kind](7, dtype="float32")
    index.add(rows, ids=np.arange(100, 150))
    got = index.get([101, 149])
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, rows[[1, 49]].astype(np.float32))
    assert index.get(100).dtype == np.float32 and index.get(100).shape == (7,)
    assert index.dtype == "float32"
    assert "dtype='float32'" in repr(index)
    assert CLASSES[kind](7).get([]).dtype == np.float64


@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("given, stored", [
    ("float32", "float32"), ("float64", "float64"), (np.float32, "float32"), (np.float64, "float64"),
    (np.dtype("float32"), "float32"), (np.dtype(np.float64), "float64"),
])
def test_dtype_names_and_numpy_dtypes_are_accepted(kind, given, stored):
    assert CLASSES[kind](3, dtype=given).dtype == stored


@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("given", ["float16", "f4", "int64", "Float32", np.int32, np.float16, None, 4, object()])
def test_other_dtypes_are_refused_listing_the_accepted_ones(kind, given):
    with pytest.raises(ValueError, match=r"dtype: expected 'float64' or 'float32'"):
        CLASSES[kind](3, dtype=given)


@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("value", [3.5e38, -1e39, np.finfo(np.float64).max, np.inf, np.nan])
def test_values_float32_cannot_hold_are_refused_naming_the_row(kind, value):
    index = CLASSES[kind](3, dtype="float32")
    index.add(np.ones((2, 3)))
    rows = np.ones((4, 3))
    rows[2, 1] = value
    with pytest.raises(ValueError, match=r"vectors: row 2 holds NaN or infinity \(or a value beyond float32's range\)"):
        index.add(rows)
    assert len(index) == 2
    # float32's largest value itself is held.
    rows[2, 1] = float(np.finfo(np.float32).max)
    index.add(rows)
    assert len(index) == 6


def test_float64_keeps_values_beyond_float32s_range():
    index = FlatIndex(2)
    index.add([[1e300, 0.0]])
    assert index.get(0)[0] == 1e300


@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("mmap", [False, True])
def test_files_and_pickles_keep_float32(tmp_path, rng, kind, metric, mmap):
    rows = gaussian(rng, 400, 6)
    index = CLASSES[kind](6, metric, dtype="float32")
    index.add(rows, metadata={"n": list(range(400))})
    index.remove([5, 6])
    path = tmp_path / "f32.klp"
    index.save(path)
    cls = type(index)
    back = cls.load(path, mmap=mmap)
    again = pickle.loads(pickle.dumps(index))
    q = gaussian(rng, 9, 6)
    want = index.search(q, 8)
    for other in (back, again):
        assert other.dtype == "float32" and len(other) == 398
        got = other.search(q, 8)
        np.testing.assert_array_equal(got[0], want[0])
        assert same_bits(got[1], want[1])
        assert other.get(7).dtype == np.float32
        np.testing.assert_array_equal(other.get(7), rows[7].astype(np.float32))
    # A mapped index takes more rows (copying its vectors first).
    back.add(rows[:3] * 2.0)
    assert len(back) == 401
    # float32 vectors take half the bytes of float64 ones in the file.
    wide = CLASSES[kind](6, metric)
    wide.add(rows, metadata={"n": list(range(400))})
    wide.save(tmp_path / "f64.klp")
    assert (tmp_path / "f64.klp").stat().st_size - path.stat().st_size >= 400 * 6 * 4 - 128
