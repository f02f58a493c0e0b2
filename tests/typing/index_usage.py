"""Calls of kelpra_index that the type checkers must accept, and calls marked
`# error` that they must flag (tests/python/test_typing.py runs mypy and
basedpyright on it, and runs it).
"""

from typing import Literal, assert_type

import numpy as np
from numpy.typing import NDArray

from kelpra_index import FlatIndex

flat = FlatIndex(3)
flat = FlatIndex(3, "cosine")
flat = FlatIndex(dim=np.int64(3), metric="inner_product")
flat.add(np.zeros((2, 3)))
flat.add([[1, 2, 3], [4, 5, 6]], ids=[10, 11], metadata={"color": ["red", None], "size": [1, 2]})
flat.add([1.0, 2.0, 3.0], ids=12, metadata={"color": "blue", "size": 3})
flat.add(np.ones((2, 3), dtype=np.float32), np.array([13, 14], dtype=np.uint64), threads=2)
flat.add(np.ones((1, 3)), metadata={"price": np.array([2.5]), "sale": [True]}, threads=None)
ids, distances = flat.search(np.zeros((4, 3)), k=2)
assert_type(ids, NDArray[np.int64])
assert_type(distances, NDArray[np.float64])
assert_type(flat.search([0, 0, 0]), tuple[NDArray[np.int64], NDArray[np.float64]])
flat.search([0, 0, 0], 5, filter={"color": "red", "size": [1, 2]}, threads=1)
flat.search([0, 0, 0], filter={"size": {1, 2}, "color": ("red", "blue")})
assert_type(flat.get([10, 11]), NDArray[np.float64] | NDArray[np.float32])
assert_type(flat.get(12), NDArray[np.float64] | NDArray[np.float32])
small = FlatIndex(3, dtype="float32")
small = FlatIndex(3, "cosine", dtype=np.float32)
small = FlatIndex(3, dtype=np.dtype(np.float64))
assert_type(small.dtype, Literal["float64", "float32"])
assert_type(flat.metadata(10), dict[str, str | int | float | bool])
assert_type(flat.metadata([10, 11]), list[dict[str, str | int | float | bool]])
assert_type(flat.metadata(np.array([10])), list[dict[str, str | int | float | bool]])
assert_type(len(flat), int)
assert_type(10 in flat, bool)
assert_type(flat.dim, int)
flat.remove([13])
flat.remove(np.array([14]))
metric = flat.metric
assert metric in ("euclidean", "cosine", "inner_product")

# Calls that fail at run time and that the types catch.
FlatIndex()  # error
FlatIndex("3")  # error
FlatIndex(3, "angular")  # error
FlatIndex(3, metrc="cosine")  # error
FlatIndex(3, dtype="float16")  # error
FlatIndex(3, "cosine", "float32")  # error
flat.add(np.zeros((1, 3)), None, None, 2)  # error
flat.add(np.zeros((1, 3)), ids=[1.5])  # error
flat.add(np.zeros((1, 3)), metadata=[("color", "red")])  # error
flat.add(np.zeros((1, 3)), metadata={1: [1]})  # error
flat.add(np.zeros((1, 3)), threads="2")  # error
flat.search([0, 0, 0], k="two")  # error
flat.search([0, 0, 0], k=1.5)  # error
flat.search([0, 0, 0], 2, {"color": "red"})  # error
flat.search([0, 0, 0], ef=3)  # error
flat.search([0, 0, 0], filter=[("color", "red")])  # error
flat.search([0, 0, 0], filter={"color": None})  # error
flat.get("10")  # error
flat.remove()  # error
class Sub(FlatIndex): pass  # error
bad_ids: list[int] = flat.search([0, 0, 0])[0]  # wrong type
bad_distances: list[float] = flat.search([0, 0, 0])[1]  # wrong type
