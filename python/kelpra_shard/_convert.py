"""Checking and converting arguments before anything leaves the caller's process.

Every argument is first given to a kelpra index in the caller's process, so a
bad one raises exactly the exception, type and text, that the same call on one
``PyFlat`` or ``PyHNSW`` raises. Only then are the values converted for the
shards: vectors to C-contiguous float64 arrays (``array('d')`` converts items
with the same float conversion as the module), metadata and filter values to
plain ``str``/``int``/``float`` that the shards' indexes read back unchanged.
"""

from __future__ import annotations

import operator
from array import array
from collections.abc import Sequence
from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

from kelpra import PyFlat, PyHNSW

Vectors = NDArray[np.float64]
Row = tuple["MetadataValue", ...]
MetadataValue = str | int | float
Filter = tuple[str, MetadataValue]

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_READ_DIRECTLY = (np.dtype(np.float64), np.dtype(np.float32))


def _direct(value: object, ndim: int) -> NDArray[Any] | None:
    """An ndarray the module reads directly (float64 or float32) of the given
    number of dimensions, else None: other inputs go item by item."""
    if isinstance(value, np.ndarray) and value.ndim == ndim and value.dtype in _READ_DIRECTLY:
        return value
    return None


def text(value: str) -> str:
    """A plain ``str`` with the same UTF-8 text as a (possibly subclassed) str."""
    return value.encode("utf-8").decode("utf-8")


# The metric names both sharded indexes accept, and the name each module
# class gives the metric (PyFlat's None is euclidean). "cosine" and "angular"
# are one metric, cosine similarity, under PyFlat's and PyHNSW's names.
METRICS: dict[str, tuple[str | None, str]] = {
    "euclidean": (None, "euclidean"),
    "cosine": ("cosine", "angular"),
    "angular": ("cosine", "angular"),
    "inner_product": ("inner_product", "inner_product"),
}


def metric_names(metric: object, default: str | None) -> tuple[str | None, str] | None:
    """The (PyFlat, PyHNSW) names of an accepted metric name, ``None``
    standing for ``default``; None for any other value."""
    if metric is None:
        metric = default
    if not isinstance(metric, str):
        return None
    return METRICS.get(text(metric))


def refuse_metric(metric: object) -> NoReturn:
    accepted = ", ".join(repr(m) for m in METRICS)
    raise ValueError(f"Unsupported metric {metric!r}: expected one of {accepted}")


def rows_of(vectors: Any, width: int | None = None) -> Vectors:
    """A sequence of vectors the module has accepted, as an (n, width) array."""
    direct = _direct(vectors, 2)
    if direct is not None:
        return np.ascontiguousarray(direct, dtype=np.float64)
    rows = [array("d", row) for row in vectors]
    if width is None:
        width = len(rows[0]) if rows else 0
    out = np.empty((len(rows), width), dtype=np.float64)
    for i, row in enumerate(rows):
        out[i] = np.frombuffer(row, dtype=np.float64) if width else ()
    return out


def one_row(vector: Any) -> Vectors:
    """One vector the module has accepted, as a (1, len) array."""
    direct = _direct(vector, 1)
    if direct is not None:
        return np.ascontiguousarray(direct, dtype=np.float64).reshape(1, -1)
    row = array("d", vector)
    return np.frombuffer(row, dtype=np.float64).reshape(1, len(row)).copy()


def count(k: Any) -> int:
    """k as the module reads it, once the module has accepted it: None is 1."""
    return 1 if k is None else operator.index(k)


def flat_batch(dim: int, metric: str | None, vectors: Any) -> Vectors:
    """The vectors of ``PyFlat.create``, refused exactly as it refuses them.

    As in ``PyFlat.create``, a refused batch stores nothing: every vector is
    converted and its length checked before the first one is sent.
    """
    direct = _direct(vectors, 2)
    if direct is None:
        PyFlat(dim, metric).create(vectors)  # type: ignore[arg-type]  # any text, as PyFlat takes it
        return rows_of(vectors, dim)
    if direct.shape[0] == 0:
        raise ValueError("Create error: EmptyVectors")
    if direct.shape[1] != dim:
        raise ValueError(f"Vector length {direct.shape[1]} does not match index dimension {dim}")
    return np.ascontiguousarray(direct, dtype=np.float64)


def flat_vector(dim: int, metric: str | None, vector: Any) -> Vectors:
    """The vector of ``PyFlat.insert`` as a (1, dim) array, refused as it is."""
    PyFlat(dim, metric).insert(vector)  # type: ignore[arg-type]  # any text, as PyFlat takes it
    return one_row(vector)


def metadata_value(value: Any) -> MetadataValue:
    """The value that the module makes of a metadata or filter value: text,
    then a signed 64-bit integer, then a float. The module has already
    accepted it, so one of the three succeeds."""
    if isinstance(value, str):
        try:
            return text(value)
        except UnicodeEncodeError:
            pass
    if hasattr(type(value), "__index__"):
        try:
            number = operator.index(value)
        except TypeError:
            pass
        else:
            if _INT64_MIN <= number <= _INT64_MAX:
                return number
    converted: float = array("d", [value])[0]
    return converted


def metadata_row(schema: Sequence[str], pairs: Any) -> Row:
    """The row of one accepted metadata list: one value per schema name, the
    last pair of a name winning."""
    lookup: dict[str, object] = {}
    for name, value in pairs:
        lookup[text(name)] = value
    return tuple(metadata_value(lookup[name]) for name in schema)


class HNSWArguments:
    """Checks the arguments of ``PyHNSW`` calls with real ``PyHNSW`` indexes.

    ``empty`` holds nothing; ``single`` holds one vector. A search argument is
    tried on the one that has as many vectors as the sharded index has (none
    or some), so emptiness, filters, ``ef_search`` and ``layers`` raise what
    they raise on one index of that size.
    """

    def __init__(self, args: dict[str, Any]) -> None:
        self.args = args
        self.empty = PyHNSW(**args)
        self.single = PyHNSW(**args)
        self.single.insert([0.0] * args["dim"])

    def fresh(self) -> PyHNSW:
        """An index without links, for checking inserted vectors and metadata
        without building a graph."""
        args: dict[str, Any] = {**self.args, "layers": 0}
        return PyHNSW(**args)

    def search(self, stored: int, query: Any, k: Any, filter: Any) -> None:
        (self.single if stored else self.empty).search(query, k, filter)


def hnsw_batch(
    checker: HNSWArguments, vectors: Any, metadata: Any
) -> tuple[Vectors, list[Row] | None]:
    """The vectors and rows of ``PyHNSW.create``, refused exactly as it refuses
    them, before anything is stored."""
    checker.fresh().create(vectors, metadata)
    dim = checker.args["dim"]
    rows = None
    if metadata is not None:
        schema = checker.args["schema"]
        rows = [metadata_row(schema, pairs) for pairs in metadata]
    return rows_of(vectors, dim), rows


def hnsw_vector(
    checker: HNSWArguments, vector: Any, metadata: Any
) -> tuple[Vectors, list[Row] | None]:
    """The vector and row of ``PyHNSW.insert``, refused exactly as it is."""
    checker.fresh().insert(vector, metadata)
    rows = None
    if metadata is not None:
        rows = [metadata_row(checker.args["schema"], metadata)]
    return one_row(vector), rows


def hnsw_filter(filter: Any) -> Filter | None:
    """An accepted filter as (attribute, plain value)."""
    if filter is None:
        return None
    attribute, value = filter
    return text(attribute), metadata_value(value)


def query_rows(queries: Any, check: Any, dim: int, name: str = "queries") -> Vectors:
    """A 2-D batch of queries, each row checked by ``check(row)`` (a search of
    a real index). A batch without rows is checked as one zero query of its
    width (``dim`` for a list), so that its k and filter are checked too. A
    TypeError about the row names the batch instead."""
    direct = _direct(queries, 2)
    if isinstance(queries, np.ndarray) and queries.ndim != 2:
        raise ValueError(f"Expected a 2-D array of queries, got {queries.ndim} dimension(s)")
    rows = [queries[0]] if direct is not None and len(direct) else queries
    if direct is not None and not len(direct):
        rows = [np.zeros(direct.shape[1])]
    try:
        checked = False
        for row in rows:
            check(row)
            checked = True
        if not checked:
            check(np.zeros(dim))
    except TypeError as error:
        message = str(error).replace("argument 'query': ", f"argument '{name}': ", 1)
        raise TypeError(message) from error.__cause__
    if direct is not None:
        return np.ascontiguousarray(direct, dtype=np.float64)
    converted = [array("d", row) for row in queries]
    width = len(converted[0]) if converted else 0
    out = np.empty((len(converted), width), dtype=np.float64)
    for i, row in enumerate(converted):
        if len(row) != width:
            raise ValueError(f"Expected query of length {width}, got {len(row)}")
        out[i] = np.frombuffer(row, dtype=np.float64) if width else ()
    return out
