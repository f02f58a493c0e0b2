"""The compiled indexes of kelpra_index."""

from collections.abc import Mapping, Sequence
from typing import Literal, SupportsIndex, TypeAlias, final, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Metric: TypeAlias = Literal["euclidean", "cosine", "inner_product"]
# One id, or a 1-D sequence or array of them: integers in [0, 2**63).
_Id: TypeAlias = int | np.integer
_Ids: TypeAlias = Sequence[_Id] | NDArray[np.integer]
_Scalar: TypeAlias = str | int | float | bool
# Columnar metadata: attribute -> one value per vector (None: no value).
_Metadata: TypeAlias = Mapping[str, Sequence[_Scalar | None] | NDArray[np.generic] | _Scalar | None]
# attribute == value, or attribute in a collection of values; terms are ANDed.
_Filter: TypeAlias = Mapping[str, _Scalar | Sequence[_Scalar] | set[_Scalar] | frozenset[_Scalar]]
_Ints: TypeAlias = NDArray[np.int64]
_Floats: TypeAlias = NDArray[np.float64]

@final
class FlatIndex:
    """Exact nearest-neighbour search over float64 vectors with ids, metadata and filters."""

    def __init__(self, dim: SupportsIndex, metric: _Metric = "euclidean") -> None: ...
    def add(
        self,
        vectors: ArrayLike,
        ids: _Ids | _Id | None = None,
        metadata: _Metadata | None = None,
        *,
        threads: SupportsIndex | None = None,
    ) -> None:
        """Store vectors under ids (default: the next consecutive ones)."""

    def search(
        self,
        queries: ArrayLike,
        k: SupportsIndex = 10,
        *,
        filter: _Filter | None = None,
        threads: SupportsIndex | None = None,
    ) -> tuple[_Ints, _Floats]:
        """The k nearest stored vectors of each query: (ids, distances)."""

    def remove(self, ids: _Ids | _Id) -> None:
        """Remove the vectors of ids."""

    def get(self, ids: _Ids | _Id) -> _Floats:
        """The stored vectors of ids."""

    @overload
    def metadata(self, ids: _Id) -> dict[str, _Scalar]: ...
    @overload
    def metadata(self, ids: _Ids) -> list[dict[str, _Scalar]]: ...
    def __len__(self) -> int: ...
    def __contains__(self, id: object) -> bool: ...
    @property
    def dim(self) -> int: ...
    @property
    def metric(self) -> _Metric: ...
