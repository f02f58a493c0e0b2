"""Every refusal of FlatIndex: the exception, its exact text naming the
argument, and nothing stored by a refused call."""

import numpy as np
import pytest

from kelpra_index import FlatIndex

Z2 = np.zeros((2, 3))


@pytest.fixture
def index():
    """Two vectors with metadata: color (str) and n (int)."""
    index = FlatIndex(3)
    index.add([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], ids=[10, 11], metadata={"color": ["a", "b"], "n": [1, 2]})
    return index


def state(index):
    ids = sorted(int(i) for i in index.search([0.0, 0.0, 0.0], k=100)[0] if i >= 0)
    return len(index), ids, index.get(ids).tolist(), index.metadata(ids)


@pytest.mark.parametrize("args, exc, text", [
    ((0,), ValueError, "dim must be at least 1, got 0"),
    ((-2,), ValueError, "dim must be at least 1, got -2"),
    ((3.0,), TypeError, "dim: expected an int, got float"),
    ((True,), TypeError, "dim: expected an int, got bool"),
    ((2**70,), ValueError, "dim: 1180591620717411303424 is too large"),
    ((3, "angular"), ValueError, "metric: expected one of 'euclidean', 'cosine', 'inner_product', got 'angular'"),
    ((3, None), TypeError, "metric: expected a str, got NoneType"),
])
def test_construction_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        FlatIndex(*args)
    assert str(info.value) == text


ADD = [
    # vectors
    (dict(vectors=np.zeros((2, 4))), ValueError, "vectors: vectors of 4 values do not match the index's dimension 3"),
    (dict(vectors=[1, 2]), ValueError, "vectors: vectors of 2 values do not match the index's dimension 3"),
    (dict(vectors=np.zeros((1, 2, 3))), ValueError, "vectors: expected a 1-D or 2-D array, got 3-D"),
    (dict(vectors=5.0), ValueError, "vectors: expected a 1-D or 2-D array, got 0-D"),
    (dict(vectors=[["a", "b", "c"]]), TypeError, "vectors: expected real numbers, got an array of dtype <U1"),
    (dict(vectors=np.zeros((1, 3), complex)), TypeError,
     "vectors: expected real numbers, got an array of dtype complex128"),
    (dict(vectors=None), TypeError, "vectors: expected real numbers, got an array of dtype object"),
    (dict(vectors=[[0, 0, 0], [1, np.nan, 0]]), ValueError, "vectors: row 1 holds NaN or infinity"),
    (dict(vectors=[[0, 0, 0], [0, 0, 0], [0, 0, -np.inf]]), ValueError, "vectors: row 2 holds NaN or infinity"),
    (dict(vectors=[np.inf, 0, 0]), ValueError, "vectors: the vector holds NaN or infinity"),
    # ids
    (dict(vectors=Z2, ids=[1]), ValueError, "ids: 1 id for 2 vectors"),
    (dict(vectors=np.zeros((3, 3)), ids=[1, 2, 1]), ValueError, "ids: id 1 is given twice (at 2)"),
    (dict(vectors=Z2, ids=[10, 10]), ValueError, "ids: id 10 is given twice (at 1)"),
    (dict(vectors=Z2, ids=[1, -2]), ValueError, "ids[1]: ids are non-negative, got -2"),
    (dict(vectors=Z2, ids=np.array([1, -2])), ValueError, "ids[1]: ids are non-negative, got -2"),
    (dict(vectors=Z2, ids=[2**64 - 1, -1]), ValueError, "ids[1]: ids are non-negative, got -1"),
    (dict(vectors=Z2, ids=[1.0, 2.0]), TypeError, "ids[0]: ids are non-negative integers, not float"),
    (dict(vectors=Z2, ids=np.array([1.5, 2.0])), TypeError, "ids[0]: ids are non-negative integers, not float"),
    (dict(vectors=Z2, ids=[True, False]), TypeError, "ids[0]: ids are non-negative integers, not bool"),
    (dict(vectors=Z2, ids=["1", "2"]), TypeError, "ids[0]: ids are non-negative integers, not str"),
    (dict(vectors=np.zeros((1, 3)), ids=[2**63]), ValueError,
     "ids[0]: 9223372036854775808 is above the largest id, 2**63 - 1"),
    (dict(vectors=np.zeros((1, 3)), ids=[2**64]), ValueError, "ids[0]: 18446744073709551616 does not fit in 64 bits"),
    (dict(vectors=Z2, ids=3), TypeError, "ids: expected a sequence of ids, got int"),
    (dict(vectors=[0, 0, 0], ids=-3), ValueError, "ids: ids are non-negative, got -3"),
    (dict(vectors=Z2, ids=[[1, 2]]), TypeError, "ids[0]: ids are non-negative integers, not list"),
    (dict(vectors=Z2, ids=np.array([[1, 2]])), ValueError, "ids: expected a 1-D sequence of ids, got a 2-D array"),
    # metadata
    (dict(vectors=Z2, metadata=[("a", 1)]), TypeError,
     "metadata: expected a mapping from attribute names to values, got list"),
    (dict(vectors=Z2, metadata={"color": ["a"]}), ValueError, "metadata['color']: 1 value for 2 vectors"),
    (dict(vectors=Z2, metadata={"color": "red"}), TypeError,
     "metadata['color']: expected a sequence of one value per vector, got str"),
    (dict(vectors=Z2, metadata={"color": ["a", [1]]}), TypeError,
     "metadata['color'][1]: values are str, int, float, bool or None, not list"),
    (dict(vectors=Z2, metadata={"x": ["a", 1]}), TypeError, "metadata['x'][1]: an int among str values"),
    (dict(vectors=Z2, metadata={"x": [1, True]}), TypeError, "metadata['x'][1]: a bool among int values"),
    (dict(vectors=Z2, metadata={"color": [1, 2]}), TypeError,
     "metadata['color']: int values for an attribute whose values are str"),
    (dict(vectors=Z2, metadata={"n": [1.5, 2]}), TypeError,
     "metadata['n']: float values for an attribute whose values are int"),
    (dict(vectors=Z2, metadata={1: [1, 2]}), TypeError, "metadata: attribute names are str, not int"),
    (dict(vectors=Z2, metadata={"z": [2**63, 1]}), ValueError,
     "metadata['z'][0]: 9223372036854775808 does not fit in a signed 64-bit integer"),
    # threads
    (dict(vectors=Z2, threads=0), ValueError, "threads must be at least 1, got 0"),
    (dict(vectors=Z2, threads=2.0), TypeError, "threads: expected an int, got float"),
]


@pytest.mark.parametrize("kwargs, exc, text", ADD)
def test_add_refusals_store_nothing(index, kwargs, exc, text):
    before = state(index)
    with pytest.raises(exc) as info:
        index.add(**kwargs)
    assert str(info.value) == text
    assert state(index) == before


def test_a_refused_batch_leaves_no_new_attribute(index):
    with pytest.raises(TypeError):
        index.add(Z2, metadata={"fresh": [1, 2], "n": ["x", "y"]})
    with pytest.raises(ValueError, match="unknown attribute 'fresh'"):
        index.search([0, 0, 0], filter={"fresh": 1})


SEARCH = [
    (dict(k=0), ValueError, "k must be at least 1, got 0"),
    (dict(k=-1), ValueError, "k must be at least 1, got -1"),
    (dict(k=1.5), TypeError, "k: expected an int, got float"),
    (dict(k=2**70), ValueError, "k: 1180591620717411303424 is too large"),
    (dict(queries=[0, 0]), ValueError, "queries: vectors of 2 values do not match the index's dimension 3"),
    (dict(queries=np.zeros((2, 2, 3))), ValueError, "queries: expected a 1-D or 2-D array, got 3-D"),
    (dict(filter={"colour": "a"}), ValueError, "filter: unknown attribute 'colour' (known: 'color', 'n')"),
    (dict(filter={"color": [["a"]]}), TypeError, "filter['color']: unhashable value of type list"),
    (dict(filter={"color": {"a": 1}}), TypeError, "filter['color']: unhashable value of type dict"),
    (dict(filter={"color": None}), TypeError, "filter['color']: filter values are str, int, float or bool, not None"),
    (dict(filter={"color": b"a"}), TypeError, "filter['color']: filter values are str, int, float or bool, not bytes"),
    (dict(filter=[("color", "a")]), TypeError, "filter: expected a mapping from attribute names to values, got list"),
    (dict(filter={3: "a"}), TypeError, "filter: attribute names are str, not int"),
    (dict(threads=-1), ValueError, "threads must be at least 1, got -1"),
]


@pytest.mark.parametrize("kwargs, exc, text", SEARCH)
def test_search_refusals(index, kwargs, exc, text):
    kwargs = {"queries": [0.0, 0.0, 0.0], **kwargs}
    with pytest.raises(exc) as info:
        index.search(**kwargs)
    assert str(info.value) == text


def test_an_empty_index_knows_no_attribute():
    with pytest.raises(ValueError) as info:
        FlatIndex(2).search([0, 0], filter={"color": "a"})
    assert str(info.value) == "filter: unknown attribute 'color' (the index holds no metadata)"


@pytest.mark.parametrize("method, ids, exc, text", [
    ("remove", [-1], ValueError, "ids[0]: ids are non-negative, got -1"),
    ("remove", [1.0], TypeError, "ids[0]: ids are non-negative integers, not float"),
    ("get", "10", TypeError, "ids: ids are non-negative integers, not str"),
    ("metadata", np.array([[10]]), ValueError, "ids: expected a 1-D sequence of ids, got a 2-D array"),
])
def test_id_refusals(index, method, ids, exc, text):
    before = state(index)
    with pytest.raises(exc) as info:
        getattr(index, method)(ids)
    assert str(info.value) == text
    assert state(index) == before


@pytest.mark.parametrize("method, ids", [("remove", [10, 7]), ("get", [11, 7]), ("metadata", 7), ("get", 7)])
def test_unknown_ids_are_key_errors(index, method, ids):
    before = state(index)
    with pytest.raises(KeyError) as info:
        getattr(index, method)(ids)
    assert info.value.args == (7,)
    assert state(index) == before


@pytest.mark.parametrize("call", [
    lambda index: index.search([0, 0, 0], ef=3),
    lambda index: index.search([0, 0, 0], 3, {"color": "a"}),
    lambda index: index.add(Z2, None, None, 2),
    lambda index: index.add(vector=Z2),
    lambda index: FlatIndex(3, metrc="cosine"),
    lambda index: index.remove(),
])
def test_unknown_or_misplaced_arguments_are_type_errors(index, call):
    before = state(index)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(index)
    assert state(index) == before


def test_default_ids_past_the_largest_are_refused():
    index = FlatIndex(1)
    index.add([[0.0]], ids=[2**63 - 1])
    with pytest.raises(ValueError) as info:
        index.add([[1.0]])
    assert str(info.value) == "ids: the next consecutive ids would pass 2**63 - 1; give ids explicitly"
    assert len(index) == 1
