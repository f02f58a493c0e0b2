"""PyHNSW construction: binding of the seven parameters, their conversion, the
metric names, the refusal of dim 0 and the schema argument."""

import math

import pytest

from conftest import STR_REFUSAL, Index, raises
from kelpra import PyHNSW

SIGNATURE = "(dim, layers=None, m=None, ef_construction=None, ef_search=None, metric=None, schema=None)"


class Text(str):
    pass


class Names:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *names):
        self.names = names

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        return self.names[i]


def fill(index, count, dim=2):
    for i in range(count):
        index.insert([float(i)] + [0.5 * i] * (dim - 1))


def test_text_signature():
    assert PyHNSW.__text_signature__ == SIGNATURE


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"metric": None},
        {"metric": "Euclidean"},
        {"metric": "EUCLIDEAN"},
        {"metric": "euclidean "},
        {"metric": " euclidean"},
        {"metric": "Angular"},
        {"metric": "INNER_PRODUCT"},
        {"metric": "inner-product"},
        {"metric": "cosine"},
        {"metric": "l2"},
        {"metric": ""},
        {"metric": "euclidean\x00"},
        {"layers": 3, "schema": ["a"]},
    ],
)
def test_unsupported_metric(kwargs):
    raises(ValueError, "Unsupported metric", PyHNSW, 3, **kwargs)


@pytest.mark.parametrize(
    "metric, query, vector, expected",
    [
        # Each pair gives a different value under each of the three functions.
        ("euclidean", [1.0, 2.0], [4.0, 6.0], 5.0),
        ("angular", [1.0, 0.0], [-2.0, 0.0], -1.0),
        ("inner_product", [1.0, 2.0], [3.0, -4.0], -5.0),
        (Text("inner_product"), [1.0, 2.0], [3.0, -4.0], -5.0),
    ],
)
def test_metric_name_selects_function(metric, query, vector, expected):
    index = PyHNSW(2, metric=metric)
    index.insert(vector)
    assert index.search(query) == [(expected, vector)]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"metric": 5}, TypeError, "argument 'metric': 'int' object cannot be converted to 'str'"),
        ({"metric": b"euclidean"}, TypeError, "argument 'metric': 'bytes' object cannot be converted to 'str'"),
        ({"metric": ["euclidean"]}, TypeError, "argument 'metric': 'list' object cannot be converted to 'str'"),
        ({"dim": "3"}, TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
        ({"dim": 3.0}, TypeError, "argument 'dim': 'float' object cannot be interpreted as an integer"),
        ({"layers": 2.5}, TypeError, "argument 'layers': 'float' object cannot be interpreted as an integer"),
        ({"m": "16"}, TypeError, "argument 'm': 'str' object cannot be interpreted as an integer"),
        ({"ef_construction": []}, TypeError,
         "argument 'ef_construction': 'list' object cannot be interpreted as an integer"),
        ({"ef_search": 1.0}, TypeError,
         "argument 'ef_search': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_argument_type_errors(kwargs, exc, text):
    args = {"dim": 3, "metric": "euclidean", **kwargs}
    raises(exc, text, PyHNSW, **args)


@pytest.mark.parametrize("name", ["dim", "layers", "m", "ef_construction", "ef_search"])
@pytest.mark.parametrize("value", [-1, 2**64, Index(-5)])
def test_out_of_range_integers_overflow_unprefixed(name, value):
    args = {"dim": 3, "metric": "euclidean", name: value}
    with pytest.raises(OverflowError) as info:
        PyHNSW(**args)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument")


def test_metric_that_is_not_utf8_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        PyHNSW(3, metric="euclid\ud800")


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((), {}, "PyHNSW.__new__() missing 1 required positional argument: 'dim'"),
        ((), {"metric": "euclidean"}, "PyHNSW.__new__() missing 1 required positional argument: 'dim'"),
        ((3, 5, 16, 200, 50, "euclidean", None, 1), {},
         "PyHNSW.__new__() takes from 1 to 7 positional arguments but 8 were given"),
        ((3,), {"metric": "euclidean", "metrics": "x"},
         "PyHNSW.__new__() got an unexpected keyword argument 'metrics'"),
        ((3,), {"dim": 3}, "PyHNSW.__new__() got multiple values for argument 'dim'"),
        ((3, 5, 16, 200, 50, "euclidean"), {"metric": "angular"},
         "PyHNSW.__new__() got multiple values for argument 'metric'"),
    ],
)
def test_binding_errors(args, kwargs, text):
    raises(TypeError, text, PyHNSW, *args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        # The first argument in parameter order that fails is the one reported,
        # and every conversion comes before the metric is looked at.
        ({"dim": "x", "layers": -1}, TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
        ({"layers": -1, "m": "x"}, OverflowError, None),
        ({"m": "x", "schema": "y"}, TypeError, "argument 'm': 'str' object cannot be interpreted as an integer"),
        ({"ef_search": -1, "metric": "bogus"}, OverflowError, None),
        ({"metric": 5, "schema": "s"}, TypeError, "argument 'metric': 'int' object cannot be converted to 'str'"),
        ({"metric": "bogus", "schema": [1]}, TypeError, "argument 'schema': 'int' object cannot be converted to 'str'"),
        ({"schema": "abc"}, TypeError, "argument 'schema': " + STR_REFUSAL),
        ({"ef_construction": 2**64}, OverflowError, None),
    ],
)
def test_conversion_order(kwargs, exc, text):
    args = {"dim": 3, **kwargs}
    with pytest.raises(exc) as info:
        PyHNSW(**args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        # dim 0 is refused only after every conversion and the metric check.
        ((0,), {}, ValueError, "Unsupported metric"),
        ((0,), {"metric": "Euclidean"}, ValueError, "Unsupported metric"),
        ((0,), {"metric": "euclidean"}, ValueError, "dim must be at least 1"),
        ((False,), {"metric": "angular", "schema": ["a"]}, ValueError, "dim must be at least 1"),
        ((Index(0),), {"metric": "inner_product"}, ValueError, "dim must be at least 1"),
        ((0, 0, 0, 0, 0, "euclidean", []), {}, ValueError, "dim must be at least 1"),
        ((0,), {"metric": "euclidean", "schema": 5}, TypeError,
         "argument 'schema': 'int' object cannot be converted to 'Sequence'"),
        ((0,), {"metric": "euclidean", "schema": "ab"}, TypeError, "argument 'schema': " + STR_REFUSAL),
        ((0,), {"metric": 1}, TypeError, "argument 'metric': 'int' object cannot be converted to 'str'"),
        ((0,), {"layers": -1, "metric": "euclidean"}, OverflowError, None),
    ],
)
def test_dim_zero(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        PyHNSW(*args, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("dim", [True, Index(1), 1])
def test_dim_one_and_integer_likes(dim):
    index = PyHNSW(dim, layers=Index(2), ef_search=True, metric="euclidean")
    index.insert([2.0])
    index.insert([5.0])
    assert len(index.search([4.0], k=5)) == 1  # ef_search is 1


def test_positional_binding_of_all_seven():
    index = PyHNSW(4, 3, 8, 100, 20, "angular", ["color"])
    for i in range(30):
        index.insert([1.0, float(i), 0.0, 0.0], [("color", "red" if i % 2 else "blue")])
    hits = index.search([1.0, 0.0, 0.0, 0.0], k=100)
    assert len(hits) == 20  # ef_search bounds the result
    for distance, vector in hits:
        assert distance == 1.0 / math.sqrt(1.0 + vector[1] ** 2)  # cosine, not negated
    assert [d for d, _ in hits] == sorted(d for d, _ in hits)
    red = index.search([1.0, 0.0, 0.0, 0.0], k=100, filter=("color", "red"))
    assert red and all(int(v[1]) % 2 == 1 for _, v in red)


DEFAULT_ARGS = [2, 1, 16, 200, 50, "euclidean", None]


@pytest.mark.parametrize(
    "position, outcome",
    [
        (1, "Search error: InvalidLayer"),  # layers
        (2, None),  # m: read by nothing
        (3, "Insert error: InvalidEF"),  # ef_construction
        (4, "Search error: InvalidEF"),  # ef_search
    ],
)
@pytest.mark.parametrize("by_keyword", [False, True])
def test_zero_in_each_numeric_slot(position, outcome, by_keyword):
    names = ["dim", "layers", "m", "ef_construction", "ef_search", "metric", "schema"]
    values = list(DEFAULT_ARGS)
    values[position] = 0
    index = PyHNSW(**dict(zip(names, values))) if by_keyword else PyHNSW(*values)

    def run():
        index.insert([0.0, 0.0])
        index.insert([1.0, 1.0])
        return index.search([1.0, 1.0], k=2)

    if outcome is None:
        assert run() == [(0.0, [1.0, 1.0]), (math.sqrt(2.0), [0.0, 0.0])]
    else:
        raises(ValueError, outcome, run)


def layer_one_results(**kwargs):
    """Search results of a one-layer index (independent of random draws)."""
    index = PyHNSW(3, layers=1, metric="euclidean", **kwargs)
    points = [[math.sin(i * 1.7), math.cos(i * 0.3), (i * 7919 % 101) / 50.0] for i in range(120)]
    for p in points:
        index.insert(p)
    return [index.search(q, k=60) for q in points[::7]]


def test_none_and_defaults_and_m_give_the_same_graph():
    reference = layer_one_results()
    assert len(reference[0]) == 50  # ef_search defaults to 50
    assert layer_one_results(ef_construction=None, ef_search=None, m=None) == reference
    assert layer_one_results(ef_construction=200, ef_search=50) == reference
    assert layer_one_results(m=0) == reference
    assert layer_one_results(m=2**64 - 1) == reference


def test_default_layers_and_ef_construction_accept_insertions_and_queries():
    index = PyHNSW(2, metric="euclidean", layers=None)
    fill(index, 60)
    hits = index.search([0.0, 0.0], k=100)
    assert len(hits) == 50
    assert hits[0] == (0.0, [0.0, 0.0])


@pytest.mark.parametrize("layers", [2**61, 2**62, 2**64 - 1])
def test_layers_beyond_any_memory_raise_memory_error(layers):
    # More layers than an array can have: the C++ exception becomes
    # MemoryError (under the sanitizers too, which must see it thrown), and
    # the module stays usable.
    with pytest.raises(MemoryError):
        PyHNSW(3, layers, metric="euclidean")
    index = PyHNSW(3, 2, metric="euclidean")
    index.create([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    assert index.search([1.0, 0.0, 0.0], 1) == [(0.0, [1.0, 0.0, 0.0])]


@pytest.mark.parametrize(
    "schema",
    [["a", "b"], ("a", "b"), [Text("a"), "b"], Names("a", "b"), ["a", "b", "a"]],
)
def test_schema_sequences(schema):
    index = PyHNSW(2, layers=1, metric="euclidean", schema=schema)
    index.insert([0.0, 0.0], [("a", 1), ("b", "x")])
    index.insert([1.0, 0.0], [("a", 2), ("b", "y")])
    assert index.search([0.0, 0.0], k=5, filter=("b", "y")) == [(1.0, [1.0, 0.0])]
    assert index.search([0.0, 0.0], k=5, filter=("a", 1)) == [(0.0, [0.0, 0.0])]


def test_schema_order_is_kept():
    index = PyHNSW(2, layers=1, metric="euclidean", schema=["b", "a"])
    index.insert([0.0, 0.0], [("a", 1), ("b", 2)])
    assert index.search([0.0, 0.0], filter=("a", 1)) == [(0.0, [0.0, 0.0])]
    assert index.search([0.0, 0.0], filter=("a", 2)) == []


def test_empty_names_are_stored_like_any_other():
    index = PyHNSW(2, layers=1, metric="euclidean", schema=[""])
    index.insert([0.0, 0.0], [("", "e")])
    assert index.search([0.0, 0.0], filter=("", "e")) == [(0.0, [0.0, 0.0])]


def test_empty_schema_is_present():
    index = PyHNSW(2, metric="euclidean", schema=[])
    assert index.search([0.0, 0.0], filter=("a", 1)) == []
    index.insert([0.0, 0.0], [("anything", None)])
    raises(ValueError, "Search error: EmptySchema", index.search, [0.0, 0.0], filter=("a", 1))


def test_no_schema_refuses_metadata_and_filters():
    index = PyHNSW(2, metric="euclidean", schema=None)
    raises(ValueError, "No schema provided in HNSW instance; cannot use metadata",
           index.insert, [0.0, 0.0], [])
    raises(ValueError, "No schema provided in HNSW instance; cannot use metadata filtering",
           index.search, [0.0, 0.0], filter=("a", 1))


def names():
    yield "a"


class BrokenIter:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        return "a"

    def __iter__(self):
        raise RuntimeError("no iteration today")


@pytest.mark.parametrize(
    "schema, exc, text",
    [
        ("color", TypeError, "argument 'schema': " + STR_REFUSAL),
        (Text("color"), TypeError, "argument 'schema': " + STR_REFUSAL),
        ("", TypeError, "argument 'schema': " + STR_REFUSAL),
        (5, TypeError, "argument 'schema': 'int' object cannot be converted to 'Sequence'"),
        ({"a": 1}, TypeError, "argument 'schema': 'dict' object cannot be converted to 'Sequence'"),
        ({"a"}, TypeError, "argument 'schema': 'set' object cannot be converted to 'Sequence'"),
        (names(), TypeError, "argument 'schema': 'generator' object cannot be converted to 'Sequence'"),
        (b"ab", TypeError, "argument 'schema': 'int' object cannot be converted to 'str'"),
        (["a", 1], TypeError, "argument 'schema': 'int' object cannot be converted to 'str'"),
        (["a", None], TypeError, "argument 'schema': 'NoneType' object cannot be converted to 'str'"),
        ([["a"]], TypeError, "argument 'schema': 'list' object cannot be converted to 'str'"),
        (BrokenIter(), RuntimeError, "no iteration today"),
    ],
)
def test_schema_refusals(schema, exc, text):
    raises(exc, text, PyHNSW, 3, metric="euclidean", schema=schema)


def test_schema_name_that_is_not_utf8_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        PyHNSW(3, metric="euclidean", schema=["ok", "\udcff"])
