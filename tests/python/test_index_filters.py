"""Filters of FlatIndex against a brute-force truth at several
selectivities, the equality rules of filter values, and the per-value counts
kept through replacement and removal."""

import numpy as np
import pytest

from index_truth import METRICS, same_bits, search as truth
from kelpra_index import FlatIndex

N, DIM = 20_000, 8


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((N, DIM))
    ids = rng.permutation(3 * N)[:N]
    # bucket b holds a share 1/2, 1/10, 1/100 or 1/1000 of the rows, by id.
    bucket = np.select([ids % 2 == 0, ids % 10 == 1, ids % 100 == 3, ids % 1000 == 5], [0, 1, 2, 3], 4)
    metadata = {
        "bucket": bucket,
        "color": np.array(["red", "green", "blue"])[ids % 3],
        "weight": (ids % 7) / 2.0,
        "even": ids % 2 == 0,
    }
    queries = rng.standard_normal((12, DIM))
    return rows, ids, metadata, queries


@pytest.fixture(scope="module", params=METRICS)
def indexed(request, data):
    rows, ids, metadata, _ = data
    index = FlatIndex(DIM, request.param)
    index.add(rows, ids=ids, metadata={k: v.tolist() for k, v in metadata.items()})
    return request.param, index


@pytest.mark.parametrize("flt, mask", [
    ({"bucket": 0}, lambda m: m["bucket"] == 0),
    ({"bucket": 1}, lambda m: m["bucket"] == 1),
    ({"bucket": 2}, lambda m: m["bucket"] == 2),
    ({"bucket": 3}, lambda m: m["bucket"] == 3),
    ({"bucket": [2, 3]}, lambda m: np.isin(m["bucket"], [2, 3])),
    ({"bucket": (1, 3), "color": "red"}, lambda m: np.isin(m["bucket"], [1, 3]) & (m["color"] == "red")),
    ({"color": {"red", "blue"}, "even": True}, lambda m: (m["color"] != "green") & m["even"]),
    ({"weight": [0.5, 3], "color": "green"}, lambda m: np.isin(m["weight"], [0.5, 3.0]) & (m["color"] == "green")),
    ({"color": "purple"}, lambda m: np.zeros(N, bool)),
    ({"bucket": []}, lambda m: np.zeros(N, bool)),
    ({}, lambda m: np.ones(N, bool)),
])
@pytest.mark.parametrize("threads", [1, 4])
def test_filtered_search_equals_the_truth(data, indexed, flt, mask, threads):
    rows, ids, metadata, queries = data
    metric, index = indexed
    keep = mask(metadata)
    k = 15
    got_ids, got_dist = index.search(queries, k=k, filter=flt, threads=threads)
    want_ids, want_dist = truth(metric, rows[keep], ids[keep], queries, k)
    np.testing.assert_array_equal(got_ids, want_ids)
    assert same_bits(got_dist, want_dist)


EQUALITY = [
    # (stored values, filter value, rows that match)
    ([1, 2, 3], 2, [1]),
    ([1, 2, 3], 2.0, [1]),
    ([1, 2, 3], 2.5, []),
    ([1, 0, 3], True, [0]),
    ([1, 0, 3], False, [1]),
    ([1.0, 2.5, -0.0], 1, [0]),
    ([1.0, 2.5, -0.0], 0.0, [2]),
    ([1.0, 2.5, -0.0], 0, [2]),
    ([1.0, np.nan, 2.0], float("nan"), []),
    ([2.0**53, 1.0, 2.0], 2**53 + 1, []),
    ([2.0**53, 1.0, 2.0], 2**53, [0]),
    ([2.0**64, 1.0, 2.0], 2**64, [0]),
    ([2**62, 1, 2], 2.0**62, [0]),
    ([2**62, 1, 2], 2**64, []),
    ([True, False, True], 1, [0, 2]),
    ([True, False, True], 1.0, [0, 2]),
    ([True, False, True], 2, []),
    ([True, False, True], "True", []),
    (["1", "a", "b"], 1, []),
    (["1", "a", "b"], "1", [0]),
    (["é", "e", "b"], "é", [0]),
    ([1, None, 3], 3, [2]),
    ([np.int8(4), np.int64(5), 6], np.uint16(5), [1]),
    ([1, 2, 3], [3, 1, 1], [0, 2]),
]


@pytest.mark.parametrize("values, wanted, matching", EQUALITY)
def test_filter_values_compare_as_python_does(values, wanted, matching):
    index = FlatIndex(1)
    index.add(np.zeros((len(values), 1)), metadata={"a": values})
    ids, _ = index.search([0.0], k=len(values), filter={"a": wanted})
    assert sorted(i for i in ids.tolist() if i >= 0) == matching
    # Python's own == agrees, for every row.
    listed = wanted if isinstance(wanted, list) else [wanted]
    assert [i for i, v in enumerate(values) if v is not None and any(v == w for w in listed)] == matching


def test_rows_without_the_attribute_never_match():
    index = FlatIndex(1)
    index.add(np.zeros((2, 1)), metadata={"a": [1, 2]})
    index.add(np.zeros((2, 1)))
    index.add(np.zeros((1, 1)), metadata={"b": ["x"]})
    assert index.search([0.0], k=5, filter={"a": [1, 2]})[0].tolist() == [0, 1, -1, -1, -1]
    assert index.search([0.0], k=5, filter={"b": "x"})[0].tolist() == [4, -1, -1, -1, -1]
    assert index.metadata([2, 4]) == [{}, {"b": "x"}]


def test_ints_join_a_float_attribute_as_floats():
    index = FlatIndex(1)
    index.add(np.zeros((2, 1)), metadata={"w": [0.5, 1.5]})
    index.add(np.zeros((1, 1)), metadata={"w": [2]})
    assert index.metadata(2) == {"w": 2.0} and isinstance(index.metadata(2)["w"], float)
    assert index.search([0.0], k=3, filter={"w": 2})[0].tolist() == [2, -1, -1]


def test_filters_follow_replacement_and_removal():
    index = FlatIndex(1)
    index.add(np.arange(6.0)[:, None], metadata={"color": ["red"] * 3 + ["blue"] * 3})
    index.add([[10.0], [11.0]], ids=[0, 4], metadata={"color": ["blue", "red"]})
    index.remove([1])
    red = index.search([0.0], k=6, filter={"color": "red"})[0]
    blue = index.search([0.0], k=6, filter={"color": "blue"})[0]
    assert red.tolist() == [2, 4, -1, -1, -1, -1]
    assert blue.tolist() == [3, 5, 0, -1, -1, -1]


@pytest.mark.parametrize("removed", [0.3, 0.7])
def test_filters_skip_removed_rows(data, removed):
    rows, ids, metadata, queries = data
    index = FlatIndex(DIM)
    index.add(rows, ids=ids, metadata={"bucket": metadata["bucket"].tolist()})
    gone = np.random.default_rng(1).random(N) < removed
    index.remove(ids[gone])
    for flt, mask in [({"bucket": 0}, metadata["bucket"] == 0), ({"bucket": 2}, metadata["bucket"] == 2)]:
        keep = mask & ~gone
        got_ids, got_dist = index.search(queries, k=10, filter=flt, threads=3)
        want_ids, want_dist = truth("euclidean", rows[keep], ids[keep], queries, 10)
        np.testing.assert_array_equal(got_ids, want_ids)
        assert same_bits(got_dist, want_dist)
