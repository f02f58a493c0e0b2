"""Exact values of the three metrics as PyFlat reports them."""

import array
import math
import random

import numpy as np
import pytest

from kelpra import PyFlat

METRICS = [None, "inner_product", "cosine"]
X = 1 + 2**-30  # X * X is inexact: a fused multiply-add would keep its low bits


def only_distance(metric, query, row):
    index = PyFlat(len(row), metric)
    index.insert(row)
    [(_, distance)] = index.search(query)
    return distance


@pytest.mark.parametrize(
    "metric, query, row, expected",
    [
        (None, [1.0, 2.0], [1.0, 2.0], 0.0),
        (None, [1.0, 2.0], [4.0, 6.0], 5.0),
        (None, [0.0] * 5, [0.0] * 5, 0.0),
        ("inner_product", [1.0, 2.0, 3.0], [4.0, -5.0, 6.0], 12.0),
        ("cosine", [1.0, 0.0], [-1.0, 0.0], -1.0),
        ("cosine", [1.0, 0.0], [1.0, 0.0], 1.0),
        ("cosine", [1.0, 2.0, 3.0], [1.0, 2.0, 0.0], 5 / (math.sqrt(14) * math.sqrt(5))),
        # One sequential sum: 1e16 + 1 rounds back to 1e16 each time.
        ("inner_product", [1e16, 1.0, -1e16, 1.0], [1.0, 1.0, 1.0, 1.0], 1.0),
        (None, [0.0] * 8, [1e8] + [1.0] * 7, 1e8),
        ("cosine", [1e16, 1.0, -1e16, 1.0], [1.0, 1.0, 1.0, 1.0], 3.535533905932738e-17),
        # Every product rounded before it is added.
        ("inner_product", [X, X], [X, -X], 0.0),
        (None, [1.000000089511559, 8.000006815469533], [0.0, 0.0], 8.062264522240765),
        # dot / (sqrt(na) * sqrt(nb)), not sqrt(na * nb) nor dividing twice.
        ("cosine", [1.0, 1.0], [1.0, 9.0], 0.7808688094430303),
        # Sums start at +0.0, so a sum of negative zeros is +0.0.
        ("inner_product", [-1.0, -1.0, -1.0], [0.0, 0.0, 0.0], 0.0),
        ("inner_product", [-0.0], [5.0], 0.0),
        # IEEE rules, no guards.
        ("cosine", [0.0, 0.0], [1.0, 2.0], math.nan),
        ("cosine", [1.0, 2.0], [0.0, 0.0], math.nan),
        ("cosine", [1e-200], [1e200], math.nan),
        ("cosine", [math.inf, 0.0], [1.0, 0.0], math.nan),
        (None, [math.inf, 0.0], [0.0, 0.0], math.inf),
        (None, [math.inf], [math.inf], math.nan),
        (None, [1e200, 0.0], [-1e200, 0.0], math.inf),
        ("inner_product", [math.inf, 1.0], [0.0, 1.0], math.nan),
        ("inner_product", [math.nan, 1.0], [1.0, 1.0], math.nan),
        ("inner_product", [1e300, 1e300], [1e300, -1e300], math.nan),
    ],
)
def test_exact_values(exact, reference, metric, query, row, expected):
    distance = only_distance(metric, query, row)
    assert exact([(0, distance)]) == exact([(0, expected)])
    assert exact([(0, distance)]) == exact([(0, reference.flat_metric(metric)(query, row))])


def _mixed(rng, n):
    """Signed values over twelve orders of magnitude, so that any other order
    of summation or a fused multiply-add changes the low bits."""
    return [rng.choice((-1.0, 1.0)) * rng.random() * 10.0 ** rng.randint(-6, 6) for _ in range(n)]


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 129])
def test_every_distance_is_the_sequential_sum(exact, reference, distances, metric, dim):
    rng = random.Random(dim * 7 + METRICS.index(metric))
    rows = [_mixed(rng, dim) for _ in range(37)]
    index = PyFlat(dim, metric)
    index.create(rows)
    fn = reference.flat_metric(metric)
    for _ in range(3):
        query = _mixed(rng, dim)
        got = distances(index, query)
        assert exact(sorted(got.items())) == exact((i, fn(query, row)) for i, row in enumerate(rows))


@pytest.mark.parametrize("metric", METRICS)
def test_distances_exact_whichever_way_vectors_arrive(exact, reference, distances, metric):
    # Anything kept per stored vector (norms included) must cover every way in.
    rng = random.Random(11)
    dim = 13
    batches = [[_mixed(rng, dim) for _ in range(n)] for n in (1, 5, 9, 3, 1, 2)]
    index = PyFlat(dim, metric)
    index.insert(batches[0][0])
    index.create(batches[1])
    index.create(np.array(batches[2]))
    index.create(np.array(batches[3]).astype(np.float32))
    index.insert(array.array("d", batches[4][0]))
    index.create(tuple(tuple(row) for row in batches[5]))
    rows = [row for batch in batches for row in batch]
    rows[15:18] = [[float(x) for x in np.float32(row)] for row in rows[15:18]]
    fn = reference.flat_metric(metric)
    for query in (_mixed(rng, dim), rows[4], [0.0] * dim):
        got = distances(index, query)
        assert exact(sorted(got.items())) == exact((i, fn(query, row)) for i, row in enumerate(rows))
