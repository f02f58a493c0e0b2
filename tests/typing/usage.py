"""Calls that the type checkers must accept, and calls marked `# error` that
they must flag (tests/python/test_typing.py runs mypy and basedpyright on it);
`# unknown name` marks a metric name that PyFlat takes as euclidean without a
word, which the types refuse.
"""

import array
from typing import assert_type

import numpy as np

from kelpra import PyFlat, PyHNSW

flat = PyFlat(3)
flat = PyFlat(3, "cosine")
flat = PyFlat(dim=3, metric=None)
flat = PyFlat(3, "euclidean")
flat = PyFlat(3, metric="inner_product")
flat.insert([1, 2, 3])
flat.insert((1.0, 2.5, True))
flat.insert(np.zeros(3))
flat.insert(np.zeros(3, dtype=np.float32))
flat.insert(array.array("d", [1.0, 2.0, 3.0]))
flat.insert(memoryview(array.array("d", [1.0, 2.0, 3.0])))
flat.create([[1, 2, 3], [4, 5, 6]])
flat.create(np.zeros((2, 3)))
flat.create([np.zeros(3), [1, 2, 3]])
flat.insert(range(3))
flat.insert([np.float64(1.0), np.int64(2), 3])
assert_type(flat.search([0, 0, 0], True), list[tuple[int, float]])
assert_type(flat.search([0, 0, 0]), list[tuple[int, float]])
assert_type(flat.search([0, 0, 0], k=2), list[tuple[int, float]])
assert_type(flat.search(np.zeros(3), None), list[tuple[int, float]])
ids = [i for i, _ in flat.search([0, 0, 0], 2)]
assert_type(ids, list[int])

index = PyHNSW(3, metric="euclidean")
index = PyHNSW(4, 3, 8, 100, 20, "angular", ["color"])
index = PyHNSW(3, layers=5, m=16, ef_construction=200, ef_search=50, metric="inner_product", schema=("color", "size"))
index = PyHNSW(3, None, None, None, None, "euclidean", ["color", "size"])
index = PyHNSW(3, 5, metric="euclidean", schema=["color", "size"])
index.insert([1, 2, 3])
index.insert([1, 2, 3], [("color", "blue"), ("size", 42), ("weight", 2.5)])
index.insert([1, 2, 3], metadata=None)
index.create([[1, 0, 0], [0, 1, 0]], [[("color", "red"), ("size", 1)], [("color", "blue"), ("size", 2.5)]])
index.create(np.eye(3))
hits = index.search([0, 1, 0], k=2, filter=("color", "blue"))
assert_type(hits, list[tuple[float, list[float]]])
assert_type(index.search([0, 1, 0], 1, ("size", 42)), list[tuple[float, list[float]]])
assert_type(index.search([0, 1], filter=("size", 2.5)), list[tuple[float, list[float]]])
index.insert([0, 0, 1], [("color", "green"), ("size", True)])
distance, vector = hits[0]
assert_type(distance, float)
assert_type(vector, list[float])

# Calls that fail at run time and that the types catch.
PyFlat()  # error
PyFlat("3")  # error
PyFlat(3, 5)  # error
PyFlat(3, metric_name="cosine")  # error
PyFlat(3, "angular")  # unknown name
PyFlat(3, metric="Cosine")  # unknown name
flat.insert(5)  # error
flat.insert("abc")  # error
flat.insert([1], [2])  # error
flat.insert(["x", "y", "z"])  # error
flat.search([0, 0, 0], k="two")  # error
flat.search([0, 0, 0], k=1.5)  # error
flat.search("oops")  # error
flat.create([[1, 2, 3]], [[4, 5, 6]])  # error
flat.search([0, 0, 0], kk=1)  # error
PyHNSW(3, metric="cosine")  # error
PyHNSW(8)  # error
PyHNSW(8, 5, 16, 200, 50)  # error
PyHNSW(8, metric=None)  # error
PyHNSW(8, ef_search=10, schema=["color"])  # error
PyHNSW(3, metric=1)  # error
PyHNSW(3, ef_searh=10, metric="euclidean")  # error
PyHNSW(3, layers=2.5, metric="euclidean")  # error
PyHNSW(3, metric="euclidean", schema=[1, 2])  # error
index.insert([1, 2, 3], [["color", "blue"]])  # error
index.insert([1, 2, 3], [("color", None)])  # error
index.insert([1, 2, 3], [(1, "blue")])  # error
index.insert([1, 2, 3], [("color", "blue", 1)])  # error
index.create([[1, 2, 3]], [("color", "blue")])  # error
index.search([0, 1, 0], filter=["color", "blue"])  # error
index.search([0, 1, 0], filter=("color",))  # error
index.search([0, 1, 0], filter=("color", None))  # error
bad_ids: list[int] = [d for d, _ in index.search([0, 1, 0])]  # wrong type
bad_vector: str = flat.search([0, 0, 0])[0][1]  # wrong type
