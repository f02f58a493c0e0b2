"""PyHNSW insert, create and search: failures and the order of their checks,
borrowing, result shapes, the ef bounds, and results against exhaustive search.

Random level draws cannot be seeded from Python, so every expectation here
holds for any draw. Two facts of the graph carry most of them:
- every new node is linked, both ways, with at least one node already stored,
  so the graph is connected at layer 0 whatever the levels are;
- a layer search whose ef is at least the number of nodes trims nothing and so
  never stops early: it reaches and keeps every node it can walk to.
So a query with ef_search >= n sees every node, and one with ef_search < n
returns exactly ef_search of them. With one layer every node has level 0 and is
linked at layer 0 only, so the whole graph is independent of the draws."""

import math
import random

import numpy as np
import pytest

from conftest import STR_REFUSAL, Index, raises
from kelpra import PyFlat, PyHNSW

NO_SCHEMA = "No schema provided in HNSW instance; cannot use metadata"
NO_SCHEMA_FILTER = "No schema provided in HNSW instance; cannot use metadata filtering"
EF_ABOVE_ALL = 4096  # an ef above the size of every index here


@pytest.fixture(scope="session")
def ref(reference):
    """The index's metric by name: raw values, smallest first."""
    functions = {"euclidean": reference.euclidean, "angular": reference.cosine, "inner_product": reference.dot}
    return lambda metric, a, b: functions[metric](a, b)


def pair_key(pair):
    distance = pair[0]
    return (math.isnan(distance), 0.0 if math.isnan(distance) else distance)


def brute_force(ref, metric, points, query):
    """(distance, vector) of every point in ascending pair order."""
    return sorted(((ref(metric, query, p), list(p)) for p in points), key=pair_key)


def contents(index, dim):
    """Every stored vector, for an index whose ef_search is EF_ABOVE_ALL."""
    return sorted(tuple(v) for _, v in index.search([0.0] * dim, k=EF_ABOVE_ALL))


def points(count, dim, seed):
    rng = random.Random(seed)
    return [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(count)]


VA, VB, VC = [1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]


@pytest.fixture
def plain():
    """Two nodes, no schema."""
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean")
    index.create([VA, VB])
    return index


@pytest.fixture
def tagged():
    """Two nodes, schema ["a"]."""
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["a"])
    index.create([VA, VB], [[("a", 1)], [("a", 2)]])
    return index


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


# --- insert -----------------------------------------------------------------

INSERT_FAILURES = [
    # (index fixture, args, kwargs, exception, text or None when it is the interpreter's)
    ("plain", (), {}, TypeError, "PyHNSW.insert() missing 1 required positional argument: 'vector'"),
    ("plain", (), {"metadata": []}, TypeError, "PyHNSW.insert() missing 1 required positional argument: 'vector'"),
    ("plain", (VC, None, 1), {}, TypeError, "PyHNSW.insert() takes from 1 to 2 positional arguments but 3 were given"),
    ("plain", (VC,), {"meta": None}, TypeError, "PyHNSW.insert() got an unexpected keyword argument 'meta'"),
    ("plain", (VC,), {"vector": VC}, TypeError, "PyHNSW.insert() got multiple values for argument 'vector'"),
    ("plain", (VC, None), {"metadata": None}, TypeError,
     "PyHNSW.insert() got multiple values for argument 'metadata'"),
    ("plain", ("abc",), {}, TypeError, "argument 'vector': " + STR_REFUSAL),
    ("plain", (5,), {}, TypeError, "argument 'vector': 'int' object cannot be converted to 'Sequence'"),
    ("plain", ({1.0, 2.0, 3.0},), {}, TypeError, "argument 'vector': 'set' object cannot be converted to 'Sequence'"),
    ("plain", ((x for x in VC),), {}, TypeError,
     "argument 'vector': 'generator' object cannot be converted to 'Sequence'"),
    ("plain", ([1.0, None, 3.0],), {}, TypeError, None),
    ("plain", ([1.0, "2", 3.0],), {}, TypeError, None),
    ("tagged", (VC, "color"), {}, TypeError, "argument 'metadata': " + STR_REFUSAL),
    ("tagged", (VC, {"a": 1}), {}, TypeError, "argument 'metadata': 'dict' object cannot be converted to 'Sequence'"),
    ("tagged", (VC, 5), {}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'Sequence'"),
    ("tagged", (VC, [["a", 1]]), {}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'tuple'"),
    ("tagged", (VC, ["a"]), {}, TypeError, "argument 'metadata': 'str' object cannot be converted to 'tuple'"),
    ("tagged", (VC, [("a", 1, 2)]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("tagged", (VC, [("a",)]), {}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("tagged", (VC, [()]), {}, ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ("tagged", (VC, [(1, 1)]), {}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'str'"),
    ("tagged", (VC, [(b"a", 1)]), {}, TypeError, "argument 'metadata': 'bytes' object cannot be converted to 'str'"),
    ("tagged", (VC, [("\ud800", 1)]), {}, UnicodeEncodeError, None),
    ("plain", (VC, []), {}, ValueError, NO_SCHEMA),
    ("plain", (VC, [("a", 1)]), {}, ValueError, NO_SCHEMA),
    ("tagged", (VC, []), {}, ValueError, "Missing metadata for attribute 'a'"),
    ("tagged", (VC, [("a", None)]), {}, ValueError, "Unsupported metadata type for attribute 'a'"),
    ("plain", ([1.0, 2.0],), {}, ValueError, "Expected vector of length 3, got 2"),
    ("plain", ([1.0, 2.0, 3.0, 4.0],), {}, ValueError, "Expected vector of length 3, got 4"),
    ("plain", ([],), {}, ValueError, "Expected vector of length 3, got 0"),
    ("tagged", ([1.0], [("a", 3)]), {}, ValueError, "Expected vector of length 3, got 1"),
    # When several things are wrong, the first check in order decides:
    ("tagged", ("abc", "color"), {}, TypeError, "argument 'vector': " + STR_REFUSAL),
    ("tagged", ([1.0, None, 3.0], {}), {}, TypeError, None),
    ("tagged", ([1.0], "color"), {}, TypeError, "argument 'metadata': " + STR_REFUSAL),
    ("plain", ([1.0], [["a", 1]]), {}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'tuple'"),
    ("plain", ([1.0], [("a", 1, 2)]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("plain", ([1.0], [(1, 1)]), {}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'str'"),
    ("plain", ([1.0], []), {}, ValueError, NO_SCHEMA),
    ("tagged", ([1.0], []), {}, ValueError, "Missing metadata for attribute 'a'"),
    ("tagged", ([1.0], [("a", None)]), {}, ValueError, "Unsupported metadata type for attribute 'a'"),
    ("tagged", ("abc",), {"extra": 1}, TypeError, "PyHNSW.insert() got an unexpected keyword argument 'extra'"),
]


@pytest.mark.parametrize(
    "vector",
    [[1, True, 2.5], (1.0, 2.0, 3.0), range(3), Seq(1.0, 2.0, 3.0), [Index(4), Real(0.25), 1e308]],
)
def test_insert_accepts_any_sequence_of_numbers(vector):
    index = PyHNSW(3, metric="euclidean")
    assert index.insert(vector) is None
    expected = [float(x) for x in vector]
    assert index.search(expected) == [(0.0, expected)]


def test_insert_copies_its_vector():
    index = PyHNSW(2, metric="euclidean")
    vector = [1.0, 2.0]
    index.insert(vector)
    vector[0] = 100.0
    assert index.search([1.0, 2.0]) == [(0.0, [1.0, 2.0])]


def test_insert_keyword_arguments_and_none_metadata():
    index = PyHNSW(2, layers=1, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["a"])
    assert index.insert(vector=[0.0, 0.0], metadata=None) is None
    assert index.insert(metadata=[("a", 1)], vector=[1.0, 0.0]) is None
    assert index.insert([2.0, 0.0], None) is None
    assert index.search([0.0, 0.0], k=5, filter=("a", 1)) == [(1.0, [1.0, 0.0])]
    assert len(index.search([0.0, 0.0], k=5)) == 3


def test_refused_vector_does_not_shift_later_nodes():
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean")
    index.insert(VA)
    raises(ValueError, "Expected vector of length 3, got 2", index.insert, [9.0, 9.0])
    raises(ValueError, "Expected vector of length 3, got 5", index.insert, [9.0] * 5)
    index.insert(VB)
    index.insert(VC)
    assert contents(index, 3) == [tuple(VA), tuple(VB), tuple(VC)]
    assert index.search(VB) == [(0.0, VB)]


def test_length_is_checked_before_the_insertion_error():
    index = PyHNSW(3, ef_construction=0, metric="euclidean")
    raises(ValueError, "Expected vector of length 3, got 2", index.insert, [1.0, 2.0])
    index.insert(VA)  # still the first node: the refused vector stored nothing
    raises(ValueError, "Expected vector of length 3, got 2", index.insert, [1.0, 2.0])
    raises(ValueError, "Insert error: InvalidEF", index.insert, VB)


# --- create -----------------------------------------------------------------

CREATE_FAILURES = [
    ("plain", (), {}, TypeError, "PyHNSW.create() missing 1 required positional argument: 'vectors'"),
    ("plain", ([VC], None, 1), {}, TypeError, "PyHNSW.create() takes from 1 to 2 positional arguments but 3 were given"),
    ("plain", ([VC],), {"vector": [VC]}, TypeError, "PyHNSW.create() got an unexpected keyword argument 'vector'"),
    ("plain", ([VC],), {"vectors": [VC]}, TypeError, "PyHNSW.create() got multiple values for argument 'vectors'"),
    ("plain", ("abc",), {}, TypeError, "argument 'vectors': " + STR_REFUSAL),
    ("plain", (["abc"],), {}, TypeError, "argument 'vectors': " + STR_REFUSAL),
    ("plain", (5,), {}, TypeError, "argument 'vectors': 'int' object cannot be converted to 'Sequence'"),
    ("plain", ([VC, 5],), {}, TypeError, "argument 'vectors': 'int' object cannot be converted to 'Sequence'"),
    ("plain", ([VC, [1.0, None, 3.0]],), {}, TypeError, None),
    ("tagged", ([VC], "ab"), {}, TypeError, "argument 'metadata': " + STR_REFUSAL),
    ("tagged", ([VC], ["ab"]), {}, TypeError, "argument 'metadata': " + STR_REFUSAL),
    ("tagged", ([VC], 5), {}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'Sequence'"),
    ("tagged", ([VC], [5]), {}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'Sequence'"),
    ("tagged", ([VC], [{"a": 1}]), {}, TypeError, "argument 'metadata': 'dict' object cannot be converted to 'Sequence'"),
    ("tagged", ([VA, VB], [("a", 1), ("a", 2)]), {}, TypeError,
     "argument 'metadata': 'str' object cannot be converted to 'tuple'"),
    ("tagged", ([VC], [[["a", 1]]]), {}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'tuple'"),
    ("tagged", ([VC], [[("a", 1, 2)]]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("tagged", ([VC], [[(None, 1)]]), {}, TypeError, "argument 'metadata': 'NoneType' object cannot be converted to 'str'"),
    ("plain", ([],), {}, ValueError, "Create error: EmptyVectors"),
    ("tagged", ([],), {}, ValueError, "Create error: EmptyVectors"),
    ("tagged", ([], []), {}, ValueError, "Create error: EmptyVectors"),
    ("plain", ([], []), {}, ValueError, NO_SCHEMA),
    ("plain", ([VA, VB], [[("a", 1)]]), {}, ValueError, "Length of metadata list must match number of vectors"),
    ("tagged", ([VA, VB], [[("a", 1)]]), {}, ValueError, "Length of metadata list must match number of vectors"),
    ("tagged", ([], [[("a", 1)]]), {}, ValueError, "Length of metadata list must match number of vectors"),
    ("tagged", ([VA], [[], []]), {}, ValueError, "Length of metadata list must match number of vectors"),
    ("plain", ([VA], [[("a", 1)]]), {}, ValueError, NO_SCHEMA),
    ("tagged", ([VA, VB], [[("a", 1)], [("a", None)]]), {}, ValueError, "Unsupported metadata type for attribute 'a'"),
    ("tagged", ([VA, VB], [[("a", 1)], []]), {}, ValueError, "Missing metadata for attribute 'a'"),
    ("plain", ([VA, [1.0, 2.0]],), {}, ValueError, "Expected vector of length 3, got 2"),
    ("plain", ([[1.0] * 4, [1.0, 2.0]],), {}, ValueError, "Expected vector of length 3, got 4"),
    ("plain", ([VA, VB, []],), {}, ValueError, "Expected vector of length 3, got 0"),
    ("tagged", ([VA, [1.0]],), {}, ValueError, "Expected vector of length 3, got 1"),
    ("tagged", ([VA, [1.0]], [[("a", 1)], [("a", 2)]]), {}, ValueError, "Expected vector of length 3, got 1"),
    # When several things are wrong, the first check in order decides:
    ("tagged", ("abc", "ab"), {}, TypeError, "argument 'vectors': " + STR_REFUSAL),
    ("tagged", ([[1.0]], "ab"), {}, TypeError, "argument 'metadata': " + STR_REFUSAL),
    ("tagged", ([[1.0]], [[["a", 1]]]), {}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'tuple'"),
    ("plain", ([[1.0], VA], [[("a", None)]]), {}, ValueError, "Length of metadata list must match number of vectors"),
    ("tagged", ([[1.0], VA], [[("a", None)]]), {}, ValueError, "Length of metadata list must match number of vectors"),
    ("plain", ([[1.0]], [[("a", 1)]]), {}, ValueError, NO_SCHEMA),
    ("tagged", ([[1.0]], [[]]), {}, ValueError, "Missing metadata for attribute 'a'"),
    ("tagged", ([[1.0], VA], [[("a", 1)], [("a", None)]]), {}, ValueError,
     "Unsupported metadata type for attribute 'a'"),
]


def test_create_inserts_in_order_and_returns_none(tagged, ref):
    assert tagged.create([VC, [0.0, 0.0, 0.0]], [[("a", 3)], [("a", 4)]]) is None
    assert contents(tagged, 3) == sorted(map(tuple, [VA, VB, VC, [0.0, 0.0, 0.0]]))
    assert tagged.search([0.0] * 3, k=EF_ABOVE_ALL, filter=("a", 3)) == [(ref("euclidean", [0.0] * 3, VC), VC)]
    assert tagged.create(vectors=[[1.0, 1.0, 1.0]]) is None  # no rows on a schema index
    assert len(contents(tagged, 3)) == 5


def test_create_checks_every_length_before_inserting():
    index = PyHNSW(3, ef_construction=0, metric="euclidean")
    raises(ValueError, "Expected vector of length 3, got 2", index.create, [VA, VB, [1.0, 2.0]])
    index.create([VA])  # still the first node
    raises(ValueError, "Create error: InvalidEF", index.create, [VB, VC])


def test_create_stops_at_the_first_failing_insertion(ref):
    index = PyHNSW(3, layers=1, ef_construction=0, ef_search=EF_ABOVE_ALL, metric="euclidean")
    raises(ValueError, "Create error: InvalidEF", index.create, [VA, VB, VC])
    # VA is node 0; VB was stored by the failed insertion but never linked,
    # so a query reaches node 0 alone.
    assert index.search(VC, k=EF_ABOVE_ALL) == [(ref("euclidean", VC, VA), VA)]
    raises(ValueError, "Create error: InvalidEF", index.create, [VC])


@pytest.mark.parametrize(
    "vectors",
    [
        np.array([VA, VB, VC]),
        np.array([VA, VB, VC], dtype=np.float32),
        np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
        np.array([VA, VB, VC, VA]).T.copy().T[:3],  # Fortran order
        np.array([VA, [0.0] * 3, VB, [0.0] * 3, VC])[::2],  # strided rows
        [np.array(VA), np.array(VB, dtype=np.float32), (7.0, 8.0, 9.0)],
        np.frombuffer(bytearray(1) + np.array([VA, VB, VC]).tobytes(), offset=1).reshape(3, 3),  # misaligned
    ],
)
@pytest.mark.parametrize("with_metadata", [False, True])
def test_create_accepts_arrays(vectors, with_metadata):
    # With metadata, whose conversion runs Python code, an array is copied.
    if with_metadata:
        index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["a"])
        index.create(vectors, [[("a", i)] for i in range(3)])
    else:
        index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean")
        index.create(vectors)
    assert contents(index, 3) == [tuple(VA), tuple(VB), tuple(VC)]


@pytest.mark.parametrize("metadata", [None, []])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_create_from_an_empty_array(metadata, dtype):
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["a"])
    raises(ValueError, "Create error: EmptyVectors", index.create, np.zeros((0, 3), dtype=dtype), metadata)


def test_create_from_array_checks_lengths():
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean")
    raises(ValueError, "Expected vector of length 3, got 4", index.create, np.zeros((2, 4)))
    assert contents(index, 3) == []


def test_create_takes_the_vectors_as_they_were_when_converted():
    # A metadata value's conversion runs Python code after the vectors were
    # converted; what it does to the array must not reach the index.
    vectors = np.array([VA, VB])

    class Meddler:
        def __index__(self):
            vectors[:] = -1.0
            return 0

    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["a"])
    index.create(vectors, [[("a", Meddler())], [("a", 1)]])
    assert contents(index, 3) == [tuple(VA), tuple(VB)]


# --- search -----------------------------------------------------------------

Q = [0.0, 0.0, 0.0]

SEARCH_FAILURES = [
    ("plain", (), {}, TypeError, "PyHNSW.search() missing 1 required positional argument: 'query'"),
    ("plain", (), {"k": 1}, TypeError, "PyHNSW.search() missing 1 required positional argument: 'query'"),
    ("plain", (Q, 1, None, 1), {}, TypeError, "PyHNSW.search() takes from 1 to 3 positional arguments but 4 were given"),
    ("plain", (Q,), {"kk": 1}, TypeError, "PyHNSW.search() got an unexpected keyword argument 'kk'"),
    ("plain", (Q,), {"query": Q}, TypeError, "PyHNSW.search() got multiple values for argument 'query'"),
    ("plain", (Q, 1), {"k": 1}, TypeError, "PyHNSW.search() got multiple values for argument 'k'"),
    ("plain", ("abc",), {}, TypeError, "argument 'query': " + STR_REFUSAL),
    ("plain", (5,), {}, TypeError, "argument 'query': 'int' object cannot be converted to 'Sequence'"),
    ("plain", ({0.0},), {}, TypeError, "argument 'query': 'set' object cannot be converted to 'Sequence'"),
    ("plain", ([0.0, "x"],), {}, TypeError, None),
    ("plain", (Q,), {"k": 1.5}, TypeError, "argument 'k': 'float' object cannot be interpreted as an integer"),
    ("plain", (Q,), {"k": "1"}, TypeError, "argument 'k': 'str' object cannot be interpreted as an integer"),
    ("plain", (Q,), {"k": -1}, OverflowError, None),
    ("plain", (Q,), {"k": 2**64}, OverflowError, None),
    ("plain", (Q,), {"k": Index(-1)}, OverflowError, None),
    ("tagged", (Q,), {"filter": ["a", 1]}, TypeError, "argument 'filter': 'list' object cannot be converted to 'tuple'"),
    ("tagged", (Q,), {"filter": "a"}, TypeError, "argument 'filter': 'str' object cannot be converted to 'tuple'"),
    ("tagged", (Q,), {"filter": {"a": 1}}, TypeError, "argument 'filter': 'dict' object cannot be converted to 'tuple'"),
    ("tagged", (Q,), {"filter": ("a",)}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("tagged", (Q,), {"filter": ("a", 1, 2)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("tagged", (Q,), {"filter": (1, 1)}, TypeError, "argument 'filter': 'int' object cannot be converted to 'str'"),
    ("tagged", (Q,), {"filter": ("\ud800", 1)}, UnicodeEncodeError, None),
    ("plain", (Q,), {"filter": ("a", 1)}, ValueError, NO_SCHEMA_FILTER),
    ("tagged", (Q,), {"filter": ("a", None)}, ValueError, "Unsupported type for metadata filter"),
    ("tagged", (Q,), {"filter": ("a", [1])}, ValueError, "Unsupported type for metadata filter"),
    ("tagged", (Q,), {"filter": ("b", 1)}, ValueError, "Search error: AttributeNotFound"),
    ("tagged", (Q,), {"filter": ("A", 1)}, ValueError, "Search error: AttributeNotFound"),
    # When several things are wrong, the first check in order decides:
    ("plain", ("abc",), {"k": -1, "filter": 5}, TypeError, "argument 'query': " + STR_REFUSAL),
    ("plain", ([0.0, None],), {"k": 1.5}, TypeError, None),
    ("plain", (Q,), {"k": -1, "filter": 5}, OverflowError, None),
    ("tagged", (Q,), {"k": 1.5, "filter": ["a"]}, TypeError,
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    ("plain", (Q,), {"filter": ["a", 1]}, TypeError, "argument 'filter': 'list' object cannot be converted to 'tuple'"),
    ("plain", (Q,), {"filter": ("a", 1, 2)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("plain", (Q,), {"filter": (1, None)}, TypeError, "argument 'filter': 'int' object cannot be converted to 'str'"),
    ("plain", (Q,), {"filter": ("a", None)}, ValueError, NO_SCHEMA_FILTER),
    ("tagged", (Q,), {"filter": ("b", None)}, ValueError, "Unsupported type for metadata filter"),
    ("tagged", ("abc",), {"kk": 1}, TypeError, "PyHNSW.search() got an unexpected keyword argument 'kk'"),
]


FAILURES = (
    [("insert",) + row for row in INSERT_FAILURES]
    + [("create",) + row for row in CREATE_FAILURES]
    + [("search",) + row for row in SEARCH_FAILURES]
)
PREFIX = {"insert": "argument 'vector': ", "create": "argument 'vectors': ", "search": "argument 'query': "}


@pytest.mark.parametrize("method, which, args, kwargs, exc, text", FAILURES)
def test_failures_leave_the_index_unchanged(request, method, which, args, kwargs, exc, text):
    """The call raises exc with text (None: the interpreter's own text, after
    the argument prefix for a TypeError) and changes nothing."""
    index = request.getfixturevalue(which)
    before = contents(index, 3)
    with pytest.raises(exc) as info:
        getattr(index, method)(*args, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    elif exc is TypeError:
        assert str(info.value).startswith(PREFIX[method])
    else:
        assert not str(info.value).startswith("argument")
    assert contents(index, 3) == before


@pytest.mark.parametrize(
    "layers, ef_search, schema, filter, text",
    [
        # The layer searches validate ef, then the layer, then the filter; the
        # first layer search of a query is the top descent step, or with one
        # layer the final search.
        (1, 0, None, None, "Search error: InvalidEF"),
        (5, 0, None, None, "Search error: InvalidEF"),
        (0, 50, None, None, "Search error: InvalidLayer"),
        (0, 0, None, None, "Search error: InvalidLayer"),
        (1, 0, [], ("a", 1), "Search error: InvalidEF"),
        (1, 0, ["a"], ("b", 1), "Search error: InvalidEF"),
        (2, 0, [], ("a", 1), "Search error: EmptySchema"),
        (2, 0, ["a"], ("b", 1), "Search error: AttributeNotFound"),
        (0, 0, ["a"], ("b", 1), "Search error: InvalidLayer"),
        (0, 50, [], ("a", 1), "Search error: InvalidLayer"),
        (1, 50, [], ("a", 1), "Search error: EmptySchema"),
        (3, 50, [], ("a", 1), "Search error: EmptySchema"),
        (3, 50, ["a"], ("b", 1), "Search error: AttributeNotFound"),
        (0, 50, None, ("a", 1), NO_SCHEMA_FILTER),
        (1, 0, None, ("a", 1), NO_SCHEMA_FILTER),
    ],
)
def test_query_errors_and_empty_index(layers, ef_search, schema, filter, text):
    index = PyHNSW(2, layers=layers, ef_search=ef_search, metric="euclidean", schema=schema)
    if text == NO_SCHEMA_FILTER:
        raises(ValueError, text, index.search, [0.0, 0.0], 3, filter)  # even when empty
    else:
        assert index.search([0.0, 0.0], 3, filter) == []
    index.insert([1.0, 1.0])
    index.insert([2.0, 2.0])
    raises(ValueError, text, index.search, [0.0, 0.0], 3, filter)


def test_unsupported_filter_value_is_reported_on_an_empty_index():
    index = PyHNSW(2, metric="euclidean", schema=["a"])
    raises(ValueError, "Unsupported type for metadata filter", index.search, [0.0, 0.0], filter=("zzz", None))
    assert index.search([0.0, 0.0], filter=("zzz", 1)) == []


@pytest.mark.parametrize("k", [None, 0, 1, 3, EF_ABOVE_ALL, 2**64 - 1])
@pytest.mark.parametrize("metric", ["euclidean", "angular", "inner_product"])
def test_empty_index_returns_nothing(k, metric):
    index = PyHNSW(3, metric=metric, schema=["a"])
    assert index.search(Q, k) == []
    assert index.search(Q, k, filter=("a", 1)) == []


# --- results ----------------------------------------------------------------


def test_results_are_fresh_copies(ref):
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric="euclidean")
    data = [[float(i), float(i * i), 1] for i in range(5)]
    index.create(data)
    hits = index.search([0.5, 0.0, 1.0], k=3)
    assert type(hits) is list and len(hits) == 3
    for hit in hits:
        assert type(hit) is tuple and len(hit) == 2
        distance, vector = hit
        assert type(distance) is float
        assert type(vector) is list and len(vector) == 3
        assert all(type(x) is float for x in vector)
    assert hits == brute_force(ref, "euclidean", data, [0.5, 0.0, 1.0])[:3]
    hits[0][1][0] = 99.0
    again = index.search([0.5, 0.0, 1.0], k=3)
    assert again[0][1] == [0.0, 0.0, 1.0]
    assert again[0][1] is not index.search([0.5, 0.0, 1.0], k=3)[0][1]


@pytest.mark.parametrize(
    "k, expected",
    [(None, 1), (0, 0), (False, 0), (True, 1), (Index(2), 2), (3, 3), (5, 5), (6, 5), (2**64 - 1, 5)],
)
def test_k(k, expected, ref):
    index = PyHNSW(2, metric="euclidean")
    data = points(5, 2, seed=1)
    index.create(data)
    q = [0.1, 0.2]
    assert index.search(q, k) == brute_force(ref, "euclidean", data, q)[:expected]
    assert index.search(q, k=k) == brute_force(ref, "euclidean", data, q)[:expected]
    if k is None:
        assert index.search(q) == brute_force(ref, "euclidean", data, q)[:1]


@pytest.mark.parametrize("layers", [1, 2, 5])
@pytest.mark.parametrize(
    "ef_search, k, expected",
    [(10, 100, 10), (10, 10, 10), (10, 3, 3), (1, 5, 1), (30, 2**64 - 1, 30), (50, 100, 40)],
)
def test_at_most_min_of_k_and_ef_search(layers, ef_search, k, expected, ref):
    index = PyHNSW(3, layers=layers, ef_search=ef_search, metric="euclidean")
    index.create(points(40, 3, seed=2))
    hits = index.search([0.0, 0.0, 0.0], k=k)
    assert len(hits) == expected
    assert [d for d, _ in hits] == sorted(d for d, _ in hits)
    for distance, vector in hits:
        assert distance == ref("euclidean", [0.0, 0.0, 0.0], vector)


@pytest.mark.parametrize("metric", ["euclidean", "angular", "inner_product"])
def test_single_node(metric, ref):
    index = PyHNSW(3, ef_search=1, metric=metric)
    index.insert(VB)
    for k in (1, 2, EF_ABOVE_ALL):
        assert index.search(VA, k) == [(ref(metric, VA, VB), VB)]


@pytest.mark.parametrize("layers", [0, 1, 5])
def test_layers_zero_stores_without_linking(layers, ref):
    index = PyHNSW(3, layers=layers, ef_construction=0, metric="euclidean")
    index.insert(VA)
    if layers == 0:
        # Nothing is linked, so insertions never search and cannot fail.
        index.insert(VB)
        index.create([VC, VA])
        raises(ValueError, "Expected vector of length 3, got 1", index.insert, [1.0])
        raises(ValueError, "Search error: InvalidLayer", index.search, VA)
    else:
        raises(ValueError, "Insert error: InvalidEF", index.insert, VB)
        raises(ValueError, "Insert error: InvalidEF", index.insert, VC)
        raises(ValueError, "Create error: InvalidEF", index.create, [VC])
        # The failed nodes are stored but unlinked: only node 0 is reachable.
        assert index.search(VC, k=EF_ABOVE_ALL) == [(ref("euclidean", VC, VA), VA)]


def test_ef_construction_zero_accepts_a_first_node_by_create():
    index = PyHNSW(3, ef_construction=0, metric="euclidean")
    index.create([VA])
    assert index.search(VA) == [(0.0, VA)]


@pytest.mark.parametrize("metric", ["euclidean", "angular", "inner_product"])
@pytest.mark.parametrize("layers", [1, 3, 5])
def test_full_ef_equals_exhaustive_search(metric, layers, ref):
    data = points(48, 4, seed=layers)
    index = PyHNSW(4, layers=layers, ef_construction=8, ef_search=64, metric=metric)
    for p in data[:20]:
        index.insert(p)
    index.create(data[20:])
    for q in points(6, 4, seed=100 + layers) + [data[3], [0.5, -0.5]]:
        expected = brute_force(ref, metric, data, q)
        assert index.search(q, k=len(data)) == expected
        assert index.search(q, k=7) == expected[:7]


@pytest.mark.parametrize(
    "metric, expected",
    [
        # Raw similarity, least similar first.
        ("angular", [(-1.0, [-1.0, 0.0]), (0.0, [0.0, 1.0]), (0.6, [3.0, 4.0]), (1.0, [2.0, 0.0])]),
        ("inner_product", [(-1.0, [-1.0, 0.0]), (0.0, [0.0, 1.0]), (2.0, [2.0, 0.0]), (3.0, [3.0, 4.0])]),
        ("euclidean", [(1.0, [2.0, 0.0]), (math.sqrt(2.0), [0.0, 1.0]), (2.0, [-1.0, 0.0]),
                       (math.sqrt(20.0), [3.0, 4.0])]),
    ],
)
def test_order_is_by_raw_metric_value(metric, expected):
    index = PyHNSW(2, metric=metric)
    index.create([[2.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [3.0, 4.0]])
    assert index.search([1.0, 0.0], k=4) == expected


def test_nan_distances_come_last():
    index = PyHNSW(2, ef_search=EF_ABOVE_ALL, metric="angular")
    index.create([[1.0, 1.0], [0.0, 0.0], [-1.0, 2.0], [2.0, -0.5]])
    hits = index.search([1.0, 0.0], k=4)
    assert [v for _, v in hits[:3]] == [[-1.0, 2.0], [1.0, 1.0], [2.0, -0.5]]
    assert math.isnan(hits[3][0]) and hits[3][1] == [0.0, 0.0]


@pytest.mark.parametrize(
    "metric, query",
    [
        ("euclidean", [1.0, 2.0]),
        ("euclidean", [1.0, 2.0, 3.0, 100.0]),
        ("euclidean", []),
        ("inner_product", [2.0]),
        ("angular", [1.0, -1.0]),
        ("angular", [1.0, -1.0, 0.0, 5.0]),
    ],
)
def test_queries_of_another_length(metric, query, ref):
    data = [[1.0, 2.0, 3.0], [1.0, 2.0, 9.0], [5.0, -5.0, 5.0], [-3.0, 1.0, 0.5]]
    index = PyHNSW(3, ef_search=EF_ABOVE_ALL, metric=metric)
    index.create(data)
    hits = index.search(query, k=4)
    expected = brute_force(ref, metric, data, query)
    assert [d for d, _ in hits] == [d for d, _ in expected]
    assert sorted(v for _, v in hits) == sorted(data)


# --- filters ----------------------------------------------------------------


def test_filter_results_all_pass():
    data = points(90, 3, seed=5)
    index = PyHNSW(3, ef_search=20, metric="euclidean", schema=["t"])
    index.create(data, [[("t", i % 3)] for i in range(len(data))])
    tag = {tuple(p): i % 3 for i, p in enumerate(data)}
    for q in points(10, 3, seed=6):
        for t in range(3):
            hits = index.search(q, k=EF_ABOVE_ALL, filter=("t", t))
            assert hits and all(tag[tuple(v)] == t for _, v in hits)
            assert len(hits) <= 20


@pytest.mark.parametrize("layers", [1, 5])
def test_filter_no_node_passes(layers):
    index = PyHNSW(2, layers=layers, metric="euclidean", schema=["t"])
    index.create(points(30, 2, seed=7), [[("t", "x")]] * 30)
    assert index.search([0.0, 0.0], k=10, filter=("t", "y")) == []
    assert index.search([0.0, 0.0], k=10, filter=("t", 1)) == []


def test_entry_node_failing_the_filter_is_not_reported():
    data = [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0]]
    index = PyHNSW(2, layers=1, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["t"])
    index.create(data, [[("t", "no")], [("t", "yes")], [("t", "yes")], [("t", "no")]])
    assert index.search([0.0, 0.0], k=10, filter=("t", "yes")) == [(1.0, [1.0, 0.0]), (2.0, [2.0, 0.0])]
    assert index.search([0.0, 0.0], k=1, filter=("t", "yes")) == [(1.0, [1.0, 0.0])]


def test_failing_nodes_block_the_paths_through_them():
    # With ef_construction 1 each node is linked with the one node a greedy
    # walk finds: 0 - 1 - 2 - 3 on a line. A filter that node 1 fails cuts
    # nodes 2 and 3 off from node 0, where every query starts.
    index = PyHNSW(1, layers=1, ef_construction=1, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["t"])
    index.create([[0.0], [10.0], [20.0], [30.0]], [[("t", "p")], [("t", "q")], [("t", "p")], [("t", "p")]])
    assert [v for _, v in index.search([30.0], k=10)] == [[30.0], [20.0], [10.0], [0.0]]
    assert index.search([30.0], k=10, filter=("t", "p")) == [(30.0, [0.0])]


# --- borrowing --------------------------------------------------------------


class Reenter:
    """A number whose conversion calls back into Python and records the outcome."""

    def __init__(self, value, action):
        self.value, self.action, self.outcomes = value, action, []

    def _run(self):
        try:
            self.action()
            self.outcomes.append("ok")
        except Exception as e:
            self.outcomes.append((type(e), str(e)))

    def __float__(self):
        self._run()
        return float(self.value)

    def __index__(self):
        self._run()
        return int(self.value)


MUT = (RuntimeError, "Already mutably borrowed")
BORROWED = (RuntimeError, "Already borrowed")


def inner_calls(index):
    return {
        "search": lambda: index.search([0.0, 0.0]),
        "insert": lambda: index.insert([5.0, 5.0]),
        "create": lambda: index.create([[5.0, 5.0]]),
        "insert-bad": lambda: index.insert("abc"),
        "insert-unbound": lambda: index.insert(),
        "search-bad": lambda: index.search("abc"),
    }


def outer_calls(index, hook):
    return {
        "insert-vector": lambda: index.insert([1.0, hook]),
        "insert-metadata": lambda: index.insert([1.0, 2.0], [("a", hook)]),
        "create-vectors": lambda: index.create([[1.0, 2.0], [hook, 3.0]]),
        "create-metadata": lambda: index.create([[1.0, 2.0], [2.0, 3.0]], [[("a", 0)], [("a", hook)]]),
        "search-query": lambda: index.search([hook, 0.0], k=3),
        "search-k": lambda: index.search([0.0, 0.0], k=hook),
        "search-filter": lambda: index.search([0.0, 0.0], k=3, filter=("a", hook)),
    }


UNBOUND = (TypeError, "PyHNSW.insert() missing 1 required positional argument: 'vector'")


@pytest.mark.parametrize(
    "outer, inner, outcome",
    [
        ("insert-vector", "search", MUT),
        ("insert-vector", "insert", BORROWED),
        ("insert-vector", "create", BORROWED),
        ("insert-vector", "search-bad", MUT),  # the borrow is taken before conversion
        ("insert-vector", "insert-unbound", UNBOUND),  # binding comes before the borrow
        ("insert-metadata", "search", MUT),
        ("insert-metadata", "insert", BORROWED),
        ("create-vectors", "search", MUT),
        ("create-vectors", "create", BORROWED),
        ("create-metadata", "search", MUT),
        ("create-metadata", "insert", BORROWED),
        ("search-query", "insert", BORROWED),
        ("search-query", "create", BORROWED),
        ("search-query", "insert-bad", BORROWED),
        ("search-query", "search", "ok"),  # shared borrows nest
        ("search-k", "insert", BORROWED),
        ("search-k", "search", "ok"),
        ("search-filter", "insert", BORROWED),
        ("search-filter", "create", BORROWED),
        ("search-filter", "search", "ok"),
    ],
)
def test_borrow_conflicts_during_conversion(outer, inner, outcome):
    index = PyHNSW(2, layers=1, ef_search=EF_ABOVE_ALL, metric="euclidean", schema=["a"])
    index.insert([0.0, 0.0], [("a", 0)])
    hook = Reenter(1, inner_calls(index)[inner])
    outer_calls(index, hook)[outer]()
    assert hook.outcomes == [outcome]
    # The instance is free again afterwards, and no inner call changed it.
    index.insert([9.0, 9.0], [("a", 9)])
    added = {
        "insert-vector": [(1.0, 1.0)],
        "insert-metadata": [(1.0, 2.0)],
        "create-vectors": [(1.0, 2.0), (1.0, 3.0)],
        "create-metadata": [(1.0, 2.0), (2.0, 3.0)],
    }.get(outer, [])
    assert contents(index, 2) == sorted([(0.0, 0.0), (9.0, 9.0)] + added)


def test_other_instances_are_not_borrowed():
    index, other = PyHNSW(2, metric="euclidean"), PyHNSW(2, metric="euclidean")
    hook = Reenter(1, lambda: other.insert([3.0, 4.0]))
    index.insert([hook, 2.0])
    assert hook.outcomes == ["ok"]
    assert other.search([0.0, 0.0]) == [(5.0, [3.0, 4.0])]


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("method", ["insert", "create", "search"])
def test_exceptions_from_conversion_code(method):
    index = PyHNSW(2, ef_search=EF_ABOVE_ALL, metric="euclidean")
    index.insert([0.0, 0.0])

    def call(element):
        if method == "create":
            return index.create([[1.0, 1.0], [element, 1.0]])
        return getattr(index, method)([element, 1.0])

    # An exception other than TypeError passes unchanged, a TypeError gets the
    # argument's name; either way the instance is released and unchanged.
    name = "vectors" if method == "create" else ("query" if method == "search" else "vector")
    raises(KeyError, "'boom'", call, Raising(KeyError("boom")))
    raises(TypeError, f"argument '{name}': boom", call, Raising(TypeError("boom")))
    hook = Reenter(1, lambda: index.insert([7.0, 7.0]))
    call(hook)
    assert hook.outcomes == [BORROWED]
    added = {"insert": [(1.0, 1.0)], "create": [(1.0, 1.0), (1.0, 1.0)], "search": []}[method]
    assert contents(index, 2) == sorted([(0.0, 0.0)] + added)


# --- against the flat index -------------------------------------------------


def layer_one_index(data, metric="euclidean", bulk=False):
    index = PyHNSW(len(data[0]), layers=1, metric=metric)
    if bulk:
        index.create(data)
    else:
        for p in data:
            index.insert(p)
    return index


RECALL_DATA = points(400, 8, seed=11)
RECALL_QUERIES = points(40, 8, seed=12)


def test_recall_against_flat_with_one_layer(ref):
    hnsw = layer_one_index(RECALL_DATA)
    flat = PyFlat(8)
    flat.create(RECALL_DATA)
    found = 0
    for q in RECALL_QUERIES:
        exact = flat.search(q, k=10)
        exact_ids = {i for i, _ in exact}
        flat_distance = dict(exact)
        hits = hnsw.search(q, k=10)
        assert len(hits) == 10
        for distance, vector in hits:
            i = RECALL_DATA.index(vector)
            if i in exact_ids:
                found += 1
                assert distance == flat_distance[i]
            assert distance == ref("euclidean", q, vector)
    assert found / (10 * len(RECALL_QUERIES)) >= 0.95


@pytest.mark.parametrize("metric, flat_metric", [("angular", "cosine"), ("inner_product", "inner_product")])
def test_distances_agree_with_flat(metric, flat_metric):
    data = RECALL_DATA[:150]
    hnsw = layer_one_index(data, metric)
    flat = PyFlat(8, metric=flat_metric)
    flat.create(data)
    for q in RECALL_QUERIES[:10]:
        every = dict(flat.search(q, k=len(data)))
        hits = hnsw.search(q, k=10)
        assert len(hits) == 10
        assert [d for d, _ in hits] == sorted(d for d, _ in hits)
        for distance, vector in hits:
            assert distance == every[data.index(vector)]


def test_one_layer_graph_is_the_same_however_it_is_built():
    data = RECALL_DATA[:200]
    a, b, c = layer_one_index(data), layer_one_index(data), layer_one_index(data, bulk=True)
    for q in RECALL_QUERIES[:15]:
        assert a.search(q, k=50) == b.search(q, k=50) == c.search(q, k=50)
