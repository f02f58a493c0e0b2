"""The compiled indexes of kelpra_index."""

from typing import SupportsIndex


import os
from collections.abc import Mapping, Sequence, Set
from typing import Literal, TypeAlias, final, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Metric: TypeAlias = Literal["euclidean", "cosine", "inner_product"]
# One vector (1-D) or one per row (2-D): anything numpy reads as real numbers.
_Vectors: TypeAlias = ArrayLike
_Id: TypeAlias = int | np.integer
# One id, or a 1-D sequence or array of them: integers in [0, 2**63).
_Ids: TypeAlias = _Id | Sequence[_Id] | NDArray[np.integer]
_Scalar: TypeAlias = str | int | float | bool
# Columnar metadata: attribute -> one value per vector (None: no value);
# a bare value for a single vector.
_Metadata: TypeAlias = Mapping[str, Sequence[_Scalar | None] | NDArray[np.generic] | _Scalar | None]
# attribute == value, or attribute in a collection of values; terms are ANDed.
_Filter: TypeAlias = Mapping[str, _Scalar | Sequence[_Scalar] | Set[_Scalar]]
# A file's path, as open() takes it.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Ints: TypeAlias = NDArray[np.int64]
_Floats: TypeAlias = NDArray[np.float64]
_DtypeName: TypeAlias = Literal["float64", "float32"]
# The element type of stored vectors: its name, or numpy's float64 or float32.
_Dtype: TypeAlias = _DtypeName | type[np.float64] | type[np.float32] | np.dtype[np.float64] | np.dtype[np.float32]
# Stored vectors as get() returns them: in the index's dtype.
_Stored: TypeAlias = NDArray[np.float64] | NDArray[np.float32]

@final
class FlatIndex:
    """
    FlatIndex(dim, metric='euclidean', *, dtype='float64')

    Exact nearest-neighbour search over float64 (or float32) vectors with ids,
    metadata filters and deletion. Every search scores every live vector (or
    every vector a filter matches).
    """

    def __init__(self, dim: SupportsIndex, metric: _Metric = 'euclidean', *, dtype: _Dtype = 'float64') -> None: ...

    def add(self, vectors: _Vectors, ids: _Ids | None = None, metadata: _Metadata | None = None, *, threads: SupportsIndex | None = None) -> None:
        """
        Store vectors (one 1-D vector, or a 2-D array of them) under ids (default:
        the next consecutive ones); an id already stored has its vector and
        metadata replaced. A refused call stores nothing.
        """

    def search(self, queries: _Vectors, k: SupportsIndex = 10, *, filter: _Filter | None = None, threads: SupportsIndex | None = None) -> tuple[_Ints, _Floats]:
        """
        The k nearest stored vectors of each query, most similar first: (ids,
        distances), of shape (queries, k), padded with id -1 and distance inf.
        """

    def remove(self, ids: _Ids) -> None:
        """
        Remove the vectors of ids (KeyError, removing none, if one is not stored).
        Ctrl-C ends it having removed a prefix of ids, in the order given.
        """

    def get(self, ids: _Ids) -> _Stored:
        """
        The stored vectors of ids, in the index's dtype: one row per id, or one
        vector for one id.
        """

    @overload
    def metadata(self, ids: _Id) -> dict[str, _Scalar]:
        """The metadata of ids: one dict per id (a list), or one dict for one id."""
    @overload
    def metadata(self, ids: Sequence[_Id] | NDArray[np.integer]) -> list[dict[str, _Scalar]]: ...

    def __len__(self) -> int: ...

    def __contains__(self, id: object) -> bool: ...

    def __repr__(self) -> str: ...

    @property
    def dim(self) -> int:
        """The number of values of every vector."""

    @property
    def metric(self) -> _Metric:
        """The metric's name."""

    @property
    def dtype(self) -> _DtypeName:
        """The element type of the stored vectors."""

    def save(self, path: _Path) -> None:
        """Write the index to the file `path`, replacing it whole or not at all."""

    @classmethod
    def load(cls, path: _Path, *, mmap: bool = False) -> FlatIndex:
        """
        The index saved in the file `path`; with mmap=True its vectors are read in place from the file, mapped read-only.
        """

    def __getstate__(self) -> bytes: ...

    def __setstate__(self, state: bytes | tuple[object, ...]) -> None: ...

    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[object, ...]: ...

    def compact(self, *, threads: SupportsIndex | None = None) -> None:
        """
        Drop the rows of removed and replaced vectors and renumber the rest, giving
        their memory back; ids, vectors and metadata stay as they are.
        """

@final
class HNSWIndex:
    """
    HNSWIndex(dim, metric='euclidean', m=16, ef_construction=200, ef_search=64, seed=None, *, dtype='float64')

    Approximate nearest-neighbour search over a bounded HNSW graph of float64 (or
    float32) vectors with ids, metadata filters and deletion.
    """

    def __init__(self, dim: SupportsIndex, metric: _Metric = 'euclidean', m: SupportsIndex = 16, ef_construction: SupportsIndex = 200, ef_search: SupportsIndex = 64, seed: SupportsIndex | None = None, *, dtype: _Dtype = 'float64') -> None: ...

    def add(self, vectors: _Vectors, ids: _Ids | None = None, metadata: _Metadata | None = None, *, threads: SupportsIndex | None = None) -> None:
        """
        Store vectors under ids (default: the next consecutive ones) and link them.
        """

    def search(self, queries: _Vectors, k: SupportsIndex = 10, *, filter: _Filter | None = None, ef: SupportsIndex | None = None, threads: SupportsIndex | None = None) -> tuple[_Ints, _Floats]:
        """
        The k nearest stored vectors of each query found by the graph: (ids, distances).
        """

    def remove(self, ids: _Ids) -> None:
        """Remove the vectors of ids."""

    def get(self, ids: _Ids) -> _Stored:
        """The stored vectors of ids, in the index's dtype."""

    @overload
    def metadata(self, ids: _Id) -> dict[str, _Scalar]:
        """The metadata of ids, one dict per id."""
    @overload
    def metadata(self, ids: Sequence[_Id] | NDArray[np.integer]) -> list[dict[str, _Scalar]]: ...

    def __len__(self) -> int: ...

    def __contains__(self, id: object) -> bool: ...

    def __repr__(self) -> str: ...

    @property
    def dim(self) -> int: ...

    @property
    def metric(self) -> _Metric: ...

    @property
    def dtype(self) -> _DtypeName:
        """The element type of the stored vectors."""

    @property
    def m(self) -> int: ...

    @property
    def ef_construction(self) -> int: ...

    @property
    def ef_search(self) -> int:
        """The ef of searches that give none."""

    @ef_search.setter
    def ef_search(self, value: SupportsIndex) -> None: ...

    def save(self, path: _Path) -> None:
        """Write the index to the file `path`, replacing it whole or not at all."""

    @classmethod
    def load(cls, path: _Path, *, mmap: bool = False) -> HNSWIndex:
        """
        The index saved in the file `path`; with mmap=True its vectors are read in place from the file, mapped read-only.
        """

    def __getstate__(self) -> bytes: ...

    def __setstate__(self, state: bytes | tuple[object, ...]) -> None: ...

    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[object, ...]: ...

    def compact(self, *, threads: SupportsIndex | None = None, rebuild: bool | None = None) -> None:
        """
        Drop the rows of removed and replaced vectors and renumber the rest, giving
        their memory back; ids, vectors and metadata stay as they are.
        The graph is relinked around the dropped rows, or rebuilt from the kept ones
        when at least 80% of the rows are dropped (rebuild=True or False decides).
        """
