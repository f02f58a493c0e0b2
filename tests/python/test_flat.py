"""PyFlat: metric selection, search order, messages and the order of checks,
and a differential against a literal model of the exhaustive search."""

import math
import random

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelpra import PyFlat

ALL = 2**64 - 1
DIM_MAX = 2**64 - 1  # a dimension whose decimal form needs all 64 bits


def flat(dim, rows, metric=None):
    index = PyFlat(dim, metric)
    for row in rows:
        index.insert(row)
    return index


def error_of(call):
    with pytest.raises(Exception) as excinfo:
        call()
    return type(excinfo.value), excinfo.value.args


def model_search(reference, rows, query, k, metric):
    """The flat search written out: one distance per id in id order, then the
    order (key, id) with NaN above every number, then the first k."""
    fn = reference.flat_metric(metric)
    keyed = [(fn(query, row), i) for i, row in enumerate(rows)]
    keyed.sort(key=lambda p: (math.isnan(p[0]), 0.0 if math.isnan(p[0]) else p[0], p[1]))
    return [(i, d) for d, i in keyed[: 1 if k is None else k]]


# --- metric selection -----------------------------------------------------------

EUCLIDEAN = [(1, 0.0), (0, math.sqrt(20.0))]
INNER = [(1, 1.0), (0, 3.0)]
COSINE = [(0, 0.6), (1, 1.0)]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), EUCLIDEAN),
        ((None,), EUCLIDEAN),
        (("euclidean",), EUCLIDEAN),
        (("angular",), EUCLIDEAN),
        (("Cosine",), EUCLIDEAN),
        (("COSINE",), EUCLIDEAN),
        (("cosine ",), EUCLIDEAN),
        ((" cosine",), EUCLIDEAN),
        (("cosine\0",), EUCLIDEAN),
        (("cos",), EUCLIDEAN),
        (("",), EUCLIDEAN),
        (("Inner_product",), EUCLIDEAN),
        (("inner-product",), EUCLIDEAN),
        (("inner_product\0x",), EUCLIDEAN),
        (("cosine",), COSINE),
        (("inner_product",), INNER),
    ],
    ids=repr,
)
def test_metric_selected_by_exact_name(args, expected):
    index = PyFlat(2, *args)
    index.create([[3.0, 4.0], [1.0, 0.0]])
    assert index.search([1.0, 0.0], 2) == expected


# --- search results ---------------------------------------------------------------


@pytest.mark.parametrize(
    "k, expected",
    [
        (3, [(0, 0.0), (2, 1.0), (1, 5.0)]),
        (2, [(0, 0.0), (2, 1.0)]),
        (None, [(0, 0.0)]),
        (0, []),
        (100, [(0, 0.0), (2, 1.0), (1, 5.0)]),
        (ALL, [(0, 0.0), (2, 1.0), (1, 5.0)]),
    ],
)
def test_search_k(k, expected):
    index = flat(2, [[0.0, 0.0], [3.0, 4.0], [1.0, 0.0]])
    assert index.search([0.0, 0.0], k) == expected
    if k is None:
        assert index.search([0.0, 0.0]) == expected
        assert index.search(query=[0.0, 0.0], k=None) == expected


@pytest.mark.parametrize(
    "metric, rows, query, k, expected",
    [
        # Equal distances: smaller id first, whatever the insertion order says.
        (None, [[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]], [0.0, 0.0], 3, [(0, 1.0), (1, 1.0), (2, 1.0)]),
        (None, [[5.0]] * 6 + [[1.0]], [0.0], 3, [(6, 1.0), (0, 5.0), (1, 5.0)]),
        # Raw values ranked ascending, for the similarity metrics too.
        ("inner_product", [[1.0, 0.0], [2.0, 0.0]], [1.0, 0.0], 2, [(0, 1.0), (1, 2.0)]),
        ("inner_product", [[1.0], [-3.0], [2.0]], [1.0], 3, [(1, -3.0), (0, 1.0), (2, 2.0)]),
        ("cosine", [[1.0, 0.0], [-1.0, 0.0]], [1.0, 0.0], 2, [(1, -1.0), (0, 1.0)]),
        # NaN after every number, NaNs among themselves by id.
        (
            "cosine",
            [[0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [-1.0, 0.0]],
            [1.0, 0.0],
            4,
            [(3, -1.0), (1, 1.0), (0, math.nan), (2, math.nan)],
        ),
        ("cosine", [[0.0, 0.0], [1.0, 0.0], [0.0, 0.0]], [1.0, 0.0], 2, [(1, 1.0), (0, math.nan)]),
        ("cosine", [[1.0, 0.0], [2.0, 0.0], [3.0, 1.0]], [0.0, 0.0], 2, [(0, math.nan), (1, math.nan)]),
        (None, [[math.nan], [math.inf], [2.0], [math.nan]], [0.0], 4, [(2, 2.0), (1, math.inf), (0, math.nan), (3, math.nan)]),
        (None, [[math.inf], [1.0]], [math.inf], 2, [(1, math.inf), (0, math.nan)]),
    ],
)
def test_search_order(exact, metric, rows, query, k, expected):
    assert exact(flat(len(query), rows, metric).search(query, k)) == exact(expected)


def test_create_appends_and_ids_continue():
    index = PyFlat(1)
    index.create([[1.0]])
    index.create([[2.0]])
    assert index.search([2.0], 2) == [(1, 0.0), (0, 1.0)]
    index.insert([3.0])
    index.create([[4.0], [5.0]])
    assert index.search([5.0], ALL) == [(4, 0.0), (3, 1.0), (2, 2.0), (1, 3.0), (0, 4.0)]
    assert index.search([5.0], ALL) == index.search([5.0], 10)  # search changes nothing


# --- messages and the order of checks -------------------------------------------------


@pytest.mark.parametrize(
    "dim, rows, call, message",
    [
        (3, [], lambda ix: ix.insert([1.0, 2.0]), "Expected vector of length 3, got 2"),
        (3, [[1.0] * 3], lambda ix: ix.insert([]), "Expected vector of length 3, got 0"),
        (3, [[1.0] * 3], lambda ix: ix.insert([1.0] * 4), "Expected vector of length 3, got 4"),
        (3, [[1.0] * 3], lambda ix: ix.search([1.0]), "Expected query of length 3, got 1"),
        # Query length is checked before emptiness, and k plays no part.
        (3, [], lambda ix: ix.search([1.0]), "Expected query of length 3, got 1"),
        (3, [], lambda ix: ix.search([1.0], 0), "Expected query of length 3, got 1"),
        (3, [], lambda ix: ix.search([1.0] * 3), "Search error: EmptyIndex"),
        (3, [], lambda ix: ix.search([1.0] * 3, 0), "Search error: EmptyIndex"),
        (3, [], lambda ix: ix.create([]), "Create error: EmptyVectors"),
        (3, [[1.0] * 3], lambda ix: ix.create(()), "Create error: EmptyVectors"),
        (2, [], lambda ix: ix.create([[1.0, 2.0], [1.0], [1.0, 2.0, 3.0]]), "Vector length 1 does not match index dimension 2"),
        (2, [], lambda ix: ix.create([[1.0, 2.0]] * 5 + [[]]), "Vector length 0 does not match index dimension 2"),
        (DIM_MAX, [], lambda ix: ix.insert([1.0]), f"Expected vector of length {DIM_MAX}, got 1"),
        (DIM_MAX, [], lambda ix: ix.search([]), f"Expected query of length {DIM_MAX}, got 0"),
        (DIM_MAX, [], lambda ix: ix.create([[1.0]]), f"Vector length 1 does not match index dimension {DIM_MAX}"),
        (0, [[]], lambda ix: ix.search([]), "Search error: EmptyIndex"),
        (0, [[]], lambda ix: ix.search([1.0]), "Expected query of length 0, got 1"),
        (0, [[]], lambda ix: ix.insert([1.0]), "Expected vector of length 0, got 1"),
        (0, [], lambda ix: ix.create([[], [1.0]]), "Vector length 1 does not match index dimension 0"),
        (0, [], lambda ix: ix.create([]), "Create error: EmptyVectors"),
    ],
)
def test_operation_errors_leave_the_index_unchanged(dim, rows, call, message):
    index = flat(dim, rows, "inner_product")
    probe = [1.0] * dim if dim != DIM_MAX else None
    before = index.search(probe, ALL) if rows and dim else None
    assert error_of(lambda: call(index)) == (ValueError, (message,))
    if before is not None:
        assert index.search(probe, ALL) == before


def test_create_checks_every_length_before_storing_any():
    index = PyFlat(2, "inner_product")
    index.insert([1.0, 2.0])
    assert error_of(lambda: index.create([[1.0, 2.0], [3.0, 4.0, 5.0], [6.0, 7.0]])) == (
        ValueError,
        ("Vector length 3 does not match index dimension 2",),
    )
    assert index.search([1.0, 0.0], ALL) == [(0, 1.0)]
    index.create([[6.0, 7.0]])  # usable afterwards, ids go on from 1
    assert index.search([1.0, 0.0], ALL) == [(0, 1.0), (1, 6.0)]


def test_numpy_create_checks_lengths_first():
    index = flat(3, [[1.0, 2.0, 3.0]], "inner_product")
    rows = [np.array([1.0, 0.0, 0.0]), np.array([0.0, 1.0]), np.array([0.0, 0.0, 1.0])]
    assert error_of(lambda: index.create(rows)) == (
        ValueError,
        ("Vector length 2 does not match index dimension 3",),
    )
    assert index.search([1.0, 0.0, 0.0], ALL) == [(0, 1.0)]


def test_dimension_zero():
    index = PyFlat(0)
    assert error_of(lambda: index.search([])) == (ValueError, ("Search error: EmptyIndex",))
    assert index.insert([]) is None
    assert index.create([[], []]) is None
    assert index.create(np.zeros((3, 0))) is None
    # No floats are ever stored, so every search finds the index empty.
    assert error_of(lambda: index.search([], 5)) == (ValueError, ("Search error: EmptyIndex",))


# --- against the model -------------------------------------------------------------

values = st.one_of(
    st.integers(-2, 2).map(float),  # plenty of exact ties
    st.sampled_from([-0.0, 0.5, math.nan, math.inf, -math.inf, 1e-320, 1e300]),
    st.floats(-1e6, 1e6),
    st.floats(allow_nan=True, allow_infinity=True),
)


@st.composite
def scenarios(draw):
    dim = draw(st.integers(1, 9))
    vector = st.lists(values, min_size=dim, max_size=dim)
    steps = draw(
        st.lists(
            st.one_of(
                vector.map(lambda v: ("insert", v)),
                st.lists(vector, min_size=1, max_size=7).map(lambda b: ("create", b)),
            ),
            min_size=1,
            max_size=8,
        )
    )
    metric = draw(st.sampled_from([None, "cosine", "inner_product"]))
    queries = draw(st.lists(st.tuples(vector, st.none() | st.integers(0, 60)), min_size=1, max_size=4))
    return dim, metric, steps, queries


@settings(max_examples=300, deadline=None)
@given(scenarios())
def test_search_matches_model(reference, exact, scenario):
    dim, metric, steps, queries = scenario
    index = PyFlat(dim, metric)
    rows = []
    for method, argument in steps:
        getattr(index, method)(argument)
        rows.extend([argument] if method == "insert" else argument)
    for query, k in queries:
        assert exact(index.search(query, k)) == exact(model_search(reference, rows, query, k, metric))


@pytest.mark.parametrize("metric", [None, "cosine", "inner_product"])
def test_large_index_matches_model(reference, exact, metric):
    # Coordinates in {-1, 0, 1} give many equal keys; a few NaN rows and an
    # odd count exercise every partial batch and the selection of the k best.
    rng = random.Random(2024)
    dim, n = 24, 2003
    rows = [[float(rng.randint(-1, 1)) for _ in range(dim)] for _ in range(n)]
    for i in rng.sample(range(n), 5):
        rows[i][rng.randrange(dim)] = math.nan
    index = PyFlat(dim, metric)
    index.create(rows[:1000])
    index.create(np.array(rows[1000:1500]))
    for row in rows[1500:]:
        index.insert(row)
    for k in (1, 7, 100, n - 1, n, ALL):
        query = [float(rng.randint(-1, 1)) for _ in range(dim)]
        expected = model_search(reference, rows, query, min(k, n), metric)
        assert exact(index.search(query, k)) == exact(expected)
