"""FlatIndex's exact search of 16 queries or more, which first screens each
block of rows in float32, against plain numpy sums in float64: the same ids,
the same distance bits and ties by ascending id, whatever the data holds
(many equal distances, values near and past the screen's range, NaN and
infinite queries, tiny and subnormal values, removed rows, filters either
side of the half-way point, several threads, float32 rows, widths either
side of the screen's largest, rows that float32 cannot tell apart)."""

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from kelpra_index import FlatIndex

import index_truth

# Per-row scales: small integers make equal distances common; 2**40 is the
# largest component the screen takes, 2**41 and above take the plain path;
# 1e-310 is subnormal (zero in float32); 1e160 overflows the sums.
SCALES = [1.0, 0.5, 2.0**-30, 2.0**38, 2.0**40, 2.0**41, 1e-310, 1e160]
VALUES = np.array([-2.0, -1.0, 0.0, 0.5, 1.0, 3.0])
FILTERS = [None, {"p": 0}, {"big": True}]  # a third of the rows (a row list), most of them (a bit set)


def make_rows(rng, n, dim, scales):
    # Mostly one scale per row, some components another.
    scale = np.where(rng.random((n, dim)) < 0.1, rng.choice(scales, (n, dim)), rng.choice(scales, (n, 1)))
    return rng.choice(VALUES, (n, dim)) * scale


def check(seed, dim, n, queries, k, metric, dtype, scales, odd, removed, flt, threads):
    rng = np.random.default_rng(seed)
    if dtype == "float32":  # the index refuses values beyond float32's range
        scales = [s for s in scales if s < 1e38] or [1.0]
    rows = make_rows(rng, n, dim, scales)
    q = make_rows(rng, queries, dim, scales)
    q[:odd, rng.integers(0, dim)] = rng.choice([np.nan, np.inf, -np.inf], odd)
    q = q[rng.permutation(queries)]
    ids = rng.choice(10**6, n, replace=False).astype(np.int64)
    p = rng.integers(0, 3, n)
    big = rng.random(n) < 0.8
    index = FlatIndex(dim, metric, dtype=dtype)
    index.add(rows, ids, {"p": p.tolist(), "big": big.tolist()})
    gone = rng.random(n) < removed
    index.remove(ids[gone].tolist())

    live = ~gone
    if flt == {"p": 0}:
        live &= p == 0
    elif flt == {"big": True}:
        live &= big
    stored = rows.astype(np.float32).astype(np.float64) if dtype == "float32" else rows
    want_ids, want_dist = index_truth.search(metric, stored[live], ids[live], q, k)
    got_ids, got_dist = index.search(q, k=k, filter=flt, threads=threads)
    assert got_ids.tolist() == want_ids.tolist()
    assert index_truth.same_bits(got_dist, want_dist)


@settings(max_examples=250, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), dim=st.sampled_from([1, 2, 3, 5, 8, 17, 40]), n=st.integers(1, 300),
       queries=st.integers(16, 40), k=st.integers(1, 20), metric=st.sampled_from(index_truth.METRICS),
       dtype=st.sampled_from(["float64", "float32"]),
       scales=st.lists(st.sampled_from(SCALES), min_size=1, max_size=3, unique=True),
       odd=st.integers(0, 4), removed=st.sampled_from([0.0, 0.2, 0.6]), flt=st.sampled_from(FILTERS),
       threads=st.sampled_from([1, 3]))
def test_a_screened_search_is_the_plain_float64_answer(seed, dim, n, queries, k, metric, dtype, scales, odd,
                                                       removed, flt, threads):
    check(seed, dim, n, queries, k, metric, dtype, scales, odd, removed, flt, threads)


# The widths around the screen's largest (4,096), with enough rows for a
# few blocks of 128 and every query screened or none.
@pytest.mark.parametrize("dim", [4096, 4097])
@pytest.mark.parametrize("metric", ["euclidean", "inner_product"])
def test_wide_rows_give_the_plain_float64_answer(dim, metric):
    check(7, dim, 300, 20, 5, metric, "float64", [1.0], 0, 0.2, None, 2)


# Rows and queries a few units apart around one point far from the origin,
# which float32 rounds to the same values: the screen can tell nothing
# apart there and must let every pair that may enter through.
@settings(max_examples=100, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), dim=st.sampled_from([1, 2, 3, 8, 33]), n=st.integers(20, 400),
       queries=st.integers(16, 40), k=st.integers(1, 30), metric=st.sampled_from(["euclidean", "inner_product"]),
       far=st.sampled_from([2.0**20, 2.0**30, 2.0**39, 2.0**40, 1e6 + 0.1]), threads=st.sampled_from([1, 4]))
def test_rows_float32_cannot_tell_apart_give_the_plain_float64_answer(seed, dim, n, queries, k, metric, far, threads):
    rng = np.random.default_rng(seed)
    centre = rng.choice([-1.0, 1.0], dim) * far
    rows = centre + rng.integers(-3, 4, (n, dim)) * rng.choice([1.0, 0.5, 2.0**-10], (n, 1))
    q = centre + rng.integers(-3, 4, (queries, dim)) * rng.choice([1.0, 0.25, 2.0**-12], (queries, 1))
    ids = rng.choice(10**6, n, replace=False).astype(np.int64)
    index = FlatIndex(dim, metric)
    index.add(rows, ids)
    want_ids, want_dist = index_truth.search(metric, rows, ids, q, k)
    got_ids, got_dist = index.search(q, k=k, threads=threads)
    assert got_ids.tolist() == want_ids.tolist()
    assert index_truth.same_bits(got_dist, want_dist)
