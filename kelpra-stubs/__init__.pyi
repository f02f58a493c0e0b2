"""Nearest-neighbour search over float64 vectors: ``PyFlat`` (exact) and
``PyHNSW`` (an HNSW graph with optional metadata and equality filters).

Distances are the metric's raw value, smallest first, for every metric: under
the similarity metrics the *least* similar vectors come first. Nothing is
persisted, and every call holds the interpreter lock for its whole duration.
"""

from collections.abc import Buffer, Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias, final, overload

__all__ = ["PyFlat", "PyHNSW"]

_Number: TypeAlias = SupportsFloat | SupportsIndex
# A vector: any sequence of numbers but a str (a str is refused at run time),
# or a buffer such as a 1-D numpy array, array.array or memoryview. C-contiguous
# float64 and float32 buffers of numpy, array.array and memoryview are read
# directly; any other sequence is read item by item.
_Vector: TypeAlias = Sequence[_Number] | Buffer
# Several vectors: a sequence of vectors, or a 2-D C-contiguous numpy array.
_Vectors: TypeAlias = Sequence[_Vector] | Buffer
_MetadataValue: TypeAlias = str | int | float
# One vector's metadata: (attribute, value) tuples; the last pair of a name
# wins and names outside the schema are ignored.
_Metadata: TypeAlias = Sequence[tuple[str, _MetadataValue]]
_HNSWMetric: TypeAlias = Literal["euclidean", "angular", "inner_product"]
# The names PyFlat gives a meaning: the module takes any other text as
# "euclidean" ("angular", the cosine of PyHNSW, included), so the types accept
# only these and catch a misspelt or borrowed name before it runs.
_FlatMetric: TypeAlias = Literal["euclidean", "cosine", "inner_product"]

@final
class PyFlat:
    """Our Python-facing Flat index.

    An exact index: ``search`` compares the query with every stored vector.
    A vector's id is its insertion position, counted from 0 over every
    ``insert`` and ``create`` call.

    ``metric`` selects the distance by exact, case-sensitive name:
    ``"cosine"`` (cosine similarity), ``"inner_product"`` (dot product);
    ``"euclidean"`` and ``None`` select the euclidean distance. The module
    refuses no name and takes any other text, ``"angular"`` included, as
    euclidean too; these types accept only the three names and ``None``.
    """

    def __new__(cls, dim: SupportsIndex, metric: _FlatMetric | None = None) -> PyFlat: ...
    def insert(self, vector: _Vector) -> None:
        """Insert a vector into the index.

        Raises ``ValueError("Expected vector of length {dim}, got {n}")`` when
        its length is not ``dim``; the index is then unchanged.
        """

    def search(self, query: _Vector, k: SupportsIndex | None = None) -> list[tuple[int, float]]:
        """Search for the k nearest neighbors.

        Returns ``min(k, len)`` tuples ``(id, distance)`` (``k`` defaults to 1),
        smallest distance first, equal distances by ascending id, NaN last.
        Under ``"cosine"`` and ``"inner_product"`` the distance is the
        similarity itself, so the least similar vectors come first.

        Raises ``ValueError("Expected query of length {dim}, got {n}")``, then
        ``ValueError("Search error: EmptyIndex")`` when nothing is stored;
        ``OverflowError`` for a negative ``k``.
        """

    def create(self, vectors: _Vectors) -> None:
        """Create an index from a list of vectors.

        Appends the vectors in order, after those already stored. Raises
        ``ValueError("Create error: EmptyVectors")`` for an empty batch and
        ``ValueError("Vector length {n} does not match index dimension
        {dim}")`` when a vector's length differs; every length is checked
        before anything is stored.
        """

@final
class PyHNSW:
    """An approximate index over an HNSW graph, with optional metadata.

    ``metric`` is required: ``"euclidean"``, ``"angular"`` (cosine
    similarity) or ``"inner_product"``; ``None`` or any other text raises
    ``ValueError("Unsupported metric")``. ``dim`` must be at least 1.
    Defaults: ``layers`` 5, ``m`` 16 (accepted and unused: adjacency is never
    pruned), ``ef_construction`` 200, ``ef_search`` 50. ``schema`` names the
    metadata attributes that every vector may carry and filters may test.
    """

    # ``metric`` is required (without it the constructor always raises): by
    # keyword after any of the parameters before it, or by position after all
    # of them.
    @overload
    def __new__(
        cls,
        dim: SupportsIndex,
        layers: SupportsIndex | None = None,
        m: SupportsIndex | None = None,
        ef_construction: SupportsIndex | None = None,
        ef_search: SupportsIndex | None = None,
        *,
        metric: _HNSWMetric,
        schema: Sequence[str] | None = None,
    ) -> PyHNSW: ...
    @overload
    def __new__(
        cls,
        dim: SupportsIndex,
        layers: SupportsIndex | None,
        m: SupportsIndex | None,
        ef_construction: SupportsIndex | None,
        ef_search: SupportsIndex | None,
        metric: _HNSWMetric,
        schema: Sequence[str] | None = None,
    ) -> PyHNSW: ...
    def insert(self, vector: _Vector, metadata: _Metadata | None = None) -> None:
        """Insert a vector into the index.

        ``metadata`` is a list of ``(attribute, value)`` tuples, values being
        ``str``, ``int`` (64-bit) or ``float``; it needs a schema, and every
        schema attribute needs a pair. A vector inserted without metadata has
        no row and passes no filter.

        Raises ``ValueError`` with "Expected vector of length {dim}, got {n}",
        "No schema provided in HNSW instance; cannot use metadata",
        "Missing metadata for attribute '{name}'", "Unsupported metadata type
        for attribute '{name}'" or "Insert error: {variant}".
        """

    def search(
        self,
        query: _Vector,
        k: SupportsIndex | None = None,
        filter: tuple[str, _MetadataValue] | None = None,
    ) -> list[tuple[float, list[float]]]:
        """Search for the k nearest neighbors.

        Returns at most ``min(k, ef_search)`` tuples ``(distance, vector)``
        (``k`` defaults to 1), smallest distance first, each vector a new list
        copied from the index: the results carry no ids. ``filter`` is an
        ``(attribute, value)`` equality test on one schema attribute (text byte
        for byte; ``1`` never matches ``1.0``); filtered traversal walks only
        through passing nodes and may return fewer than k results. An empty
        index returns ``[]``.

        Raises ``ValueError`` with "No schema provided in HNSW instance; cannot
        use metadata filtering", "Unsupported type for metadata filter" or
        "Search error: {variant}" (InvalidEF, InvalidLayer, EmptySchema,
        AttributeNotFound).
        """

    def create(self, vectors: _Vectors, metadata: Sequence[_Metadata] | None = None) -> None:
        """Insert every vector in order, each with its metadata list if given.

        Every vector length and metadata row is checked before the first
        insertion. Raises ``ValueError`` with "Create error: EmptyVectors",
        "Length of metadata list must match number of vectors", the messages
        of ``insert``, or "Create error: {variant}".
        """
