"""Metadata values and rows, observed through filtered searches.

Every index here has one layer and an ef far above its size, so its graph is
complete and independent of the random level draws: a filtered search then
returns exactly the nodes whose value passes the filter."""

import pytest

from conftest import Index, raises
from kelpra import PyHNSW

EF = 64


def complete(schema):
    return PyHNSW(1, layers=1, ef_construction=EF, ef_search=EF, metric="euclidean", schema=schema)


def matching(index, attribute, value):
    """The positions (the nodes' only component) of the nodes that pass."""
    hits = index.search([0.0], k=EF, filter=(attribute, value))
    return sorted(int(vector[0]) for _, vector in hits)


def stored(index):
    return sorted(int(vector[0]) for _, vector in index.search([0.0], k=EF))


class FloatOnly:
    def __init__(self, value, calls=None):
        self.value, self.calls = value, calls

    def __float__(self):
        if self.calls is not None:
            self.calls.append("float")
        return self.value


class IndexAndFloat(Index):
    def __float__(self):
        self.calls.append("float")
        return self.value + 0.5


class FailingIndexThenFloat:
    """__index__ raises; the conversion drops that and takes __float__."""

    def __index__(self):
        raise ValueError("not an integer")

    def __float__(self):
        return 3.25


class FailingIndex:
    def __index__(self):
        raise RuntimeError("index exploded")


class Text(str):
    pass


class TextWithIndex(str):
    def __index__(self):
        raise AssertionError("a str is taken as text before any integer conversion")


class Int(int):
    pass


class Float(float):
    pass


# The stored value of node i is STORED[i].
STORED = [
    "blue",  # 0: String
    "42",  # 1: String, never parsed
    42,  # 2: Int
    True,  # 3: Int 1
    1.0,  # 4: Float
    -1,  # 5: Int -1, not a failed conversion
    -1.0,  # 6: Float -1.0
    2**70,  # 7: beyond 64 bits: Float 2.0**70
    2**63 - 1,  # 8: Int
    2**63,  # 9: Float
    -(2**63),  # 10: Int
    Index(7),  # 11: Int through __index__
    FloatOnly(2.5),  # 12: Float through __float__
    IndexAndFloat(9, []),  # 13: Int: the integer conversion comes first
    float("nan"),  # 14: Float NaN
    -0.0,  # 15: Float
    "\u00e9",  # 16: precomposed e acute
    Text("blue"),  # 17: String
    Int(5),  # 18: Int
    Float(5.5),  # 19: Float
    FailingIndexThenFloat(),  # 20: Float 3.25
    -(2**63) - 1,  # 21: Float
    TextWithIndex("idx"),  # 22: String
    False,  # 23: Int 0
    0,  # 24: Int 0
]


@pytest.fixture(scope="module")
def valued():
    index = complete(["a"])
    for i, value in enumerate(STORED):
        index.insert([float(i)], [("a", value)])
    return index


@pytest.mark.parametrize(
    "value, expected",
    [
        ("blue", [0, 17]),
        (Text("blue"), [0, 17]),
        ("Blue", []),
        ("blue ", []),
        ("42", [1]),
        (42, [2]),
        (42.0, []),
        (1, [3]),
        (True, [3]),
        (1.0, [4]),
        (Float(1.0), [4]),
        (-1, [5]),
        (-1.0, [6]),
        (2**70, [7]),
        (2.0**70, [7]),
        (2**63 - 1, [8]),
        (2**63, [9]),
        (float(2**63), [9]),
        (-(2**63), [10]),
        (float(-(2**63)), [21]),
        (7, [11]),
        (Index(7), [11]),
        (2.5, [12]),
        (FloatOnly(2.5), [12]),
        (9, [13]),
        (9.5, []),
        (float("nan"), []),
        (0.0, [15]),
        (-0.0, [15]),
        ("\u00e9", [16]),
        ("e\u0301", []),
        (5, [18]),
        (Int(5), [18]),
        (5.5, [19]),
        (3.25, [20]),
        (FailingIndexThenFloat(), [20]),
        ("idx", [22]),
        (0, [23, 24]),
        (False, [23, 24]),
    ],
)
def test_value_conversion_and_equality(valued, value, expected):
    assert matching(valued, "a", value) == expected


UNSUPPORTED = [None, [1], (1,), b"x", {}, object(), 1j, 10**400, -(10**400), "\ud800", FailingIndex()]


@pytest.mark.parametrize("value", UNSUPPORTED)
def test_unsupported_values(value):
    index = complete(["a"])
    index.insert([0.0], [("a", 0)])
    raises(ValueError, "Unsupported metadata type for attribute 'a'", index.insert, [1.0], [("a", value)])
    raises(ValueError, "Unsupported type for metadata filter", index.search, [0.0], filter=("a", value))
    assert stored(index) == [0]


class Interrupting:
    """Raises exc from __index__ (a float would then be stored), or from
    __float__ after a dropped failure of __index__."""

    def __init__(self, exc, where):
        self.exc, self.where = exc, where

    def __index__(self):
        if self.where == "index":
            raise self.exc
        raise ValueError("not an integer")

    def __float__(self):
        if self.where == "float":
            raise self.exc
        return 1.0


class Stop(BaseException):
    pass


@pytest.mark.parametrize("where", ["index", "float"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Stop()], ids=repr)
def test_exceptions_that_are_not_exceptions_end_the_conversion(where, exc):
    # Only Exceptions are dropped by the attempts; anything else propagates,
    # unchanged, and nothing is stored.
    index = complete(["a", "b"])
    index.insert([0.0], [("a", 0), ("b", 0)])
    value = Interrupting(exc, where)
    for call in [
        lambda: index.insert([1.0], [("a", value), ("b", 0)]),
        lambda: index.create([[1.0], [2.0]], [[("a", 0), ("b", 0)], [("a", 0), ("b", value)]]),
        lambda: index.search([0.0], k=EF, filter=("a", value)),
    ]:
        with pytest.raises(BaseException) as info:
            call()
        assert info.value is exc
    assert stored(index) == [0]


def test_conversion_tries_integer_before_float():
    calls = []
    index = complete(["a"])
    index.insert([0.0], [("a", IndexAndFloat(4, calls))])
    assert calls == ["index"]
    assert matching(index, "a", 4) == [0]
    calls.clear()
    assert matching(index, "a", IndexAndFloat(4, calls)) == [0]
    assert calls == ["index"]


def test_row_follows_schema_order():
    index = complete(["size", "color"])
    index.insert([0.0], [("color", "blue"), ("size", 42)])
    index.insert([1.0], [("size", 7), ("color", "red")])
    assert matching(index, "size", 42) == [0]
    assert matching(index, "color", "blue") == [0]
    assert matching(index, "color", "red") == [1]
    assert matching(index, "size", "blue") == []


@pytest.mark.parametrize(
    "pairs, value, expected",
    [
        ([("a", 1), ("a", "x")], "x", [0]),  # the last pair for a name wins
        ([("a", 1), ("a", "x")], 1, []),
        ([("a", None), ("a", 1)], 1, [0]),  # the earlier value is never converted
        ([("a", 1), ("other", None)], 1, [0]),  # pairs outside the schema are ignored
        ([("A", 2), ("a", 1)], 1, [0]),  # names are case-sensitive
        ([("a ", 2), ("a", 1)], 2, []),
        ((("a", 1),), 1, [0]),  # a tuple of pairs is a metadata list too
    ],
)
def test_row_building(pairs, value, expected):
    index = complete(["a"])
    index.insert([0.0], pairs)
    assert matching(index, "a", value) == expected


def test_values_of_ignored_and_replaced_pairs_are_never_converted():
    calls = []
    index = complete(["a"])
    index.insert([0.0], [("a", Index(1, calls)), ("b", Index(2, calls)), ("a", 3)])
    assert calls == []
    assert matching(index, "a", 3) == [0]


@pytest.mark.parametrize(
    "schema, pairs, text",
    [
        (["a", "b"], [("b", 1)], "Missing metadata for attribute 'a'"),
        (["a", "b"], [], "Missing metadata for attribute 'a'"),
        (["a", "b"], [("a", 1)], "Missing metadata for attribute 'b'"),
        (["a", "b"], [("a", None)], "Unsupported metadata type for attribute 'a'"),
        (["a", "b"], [("b", None)], "Missing metadata for attribute 'a'"),  # a comes first
        (["a", "b"], [("b", None), ("a", 1)], "Unsupported metadata type for attribute 'b'"),
        (["a", "b"], [("b", 1), ("a", None)], "Unsupported metadata type for attribute 'a'"),
        (["a"], [("a", 1), ("a", None)], "Unsupported metadata type for attribute 'a'"),
        (["A"], [("a", 1)], "Missing metadata for attribute 'A'"),
        (["\u00e9"], [("e\u0301", 1)], "Missing metadata for attribute '\u00e9'"),
        (["size", "color"], [("color", [1]), ("size", {})], "Unsupported metadata type for attribute 'size'"),
    ],
)
def test_row_building_failures_store_nothing(schema, pairs, text):
    index = complete(schema)
    index.insert([0.0], [(name, 0) for name in schema])
    raises(ValueError, text, index.insert, [1.0], pairs)
    raises(ValueError, text, index.create, [[2.0]], [pairs])
    assert stored(index) == [0]


def test_duplicated_schema_name_reads_its_first_position():
    index = complete(["a", "a"])
    index.insert([0.0], [("a", 3)])
    index.insert([1.0], [("a", 4)])
    assert matching(index, "a", 3) == [0]
    assert matching(index, "a", 4) == [1]


def test_empty_schema_accepts_any_list():
    index = complete([])
    index.insert([0.0], [("a", None), ("b", [1])])
    index.insert([1.0], [])
    index.insert([2.0])
    index.create([[3.0], [4.0]], [[("x", object())], []])
    assert stored(index) == [0, 1, 2, 3, 4]


def test_filter_reads_the_attribute_of_each_node():
    index = complete(["x", "y", "z"])
    index.insert([0.0], [("x", 1), ("y", 2), ("z", 3)])
    index.insert([1.0], [("z", 6), ("y", 5), ("x", 4)])
    index.insert([2.0], [("x", 3), ("y", 3), ("z", 3)])
    assert matching(index, "z", 6) == [1]
    assert matching(index, "z", 3) == [0, 2]
    assert matching(index, "y", 5) == [1]
    assert matching(index, "x", 3) == [2]


def test_create_builds_one_row_per_vector():
    index = complete(["k", "v"])
    index.create(
        [[0.0], [1.0], [2.0]],
        [[("k", "p"), ("v", 0)], [("v", 1), ("k", "q")], [("k", "p"), ("v", 2), ("k", "r")]],
    )
    assert matching(index, "k", "p") == [0]
    assert matching(index, "k", "q") == [1]
    assert matching(index, "k", "r") == [2]
    assert matching(index, "v", 2) == [2]


@pytest.mark.parametrize(
    "rows, text",
    [
        # Every row has its own name lookup, built in vector order.
        ([[("a", 1)], []], "Missing metadata for attribute 'a'"),
        ([[("a", 1)], [("b", 1)]], "Missing metadata for attribute 'a'"),
        ([[("a", 1)], [("a", None)]], "Unsupported metadata type for attribute 'a'"),
        ([[("a", None)], [("b", 1)]], "Unsupported metadata type for attribute 'a'"),
        ([[], [("a", None)]], "Missing metadata for attribute 'a'"),
    ],
)
def test_create_row_failures_insert_nothing(rows, text):
    index = complete(["a"])
    raises(ValueError, text, index.create, [[0.0], [1.0]], rows)
    assert stored(index) == []


def test_nodes_without_rows_keep_every_other_row_findable():
    index = complete(["c"])
    index.insert([0.0])
    index.insert([1.0], [("c", "x")])
    index.insert([2.0], metadata=None)
    index.insert([3.0], [("c", "y")])
    index.create([[4.0], [5.0]])
    index.insert([6.0], [("c", "x")])
    index.create([[7.0], [8.0]], [[("c", "y")], [("c", "z")]])
    assert stored(index) == list(range(9))
    assert matching(index, "c", "x") == [1, 6]
    assert matching(index, "c", "y") == [3, 7]
    assert matching(index, "c", "z") == [8]
    assert matching(index, "c", "w") == []


def test_node_without_row_passes_no_filter():
    index = complete(["c", "d"])
    index.insert([0.0])
    index.insert([1.0], [("c", 0), ("d", 0)])
    index.insert([2.0])
    for attribute in ("c", "d"):
        assert matching(index, attribute, 0) == [1]
