"""One shard: a kelpra index and what the module does not keep for it.

A shard holds the global id of each of its vectors (its local ids, the
module's own, are positions in that list) and, for HNSW, each vector's
metadata row and a lookup from a vector's bytes to the local ids that hold
it, since ``PyHNSW.search`` reports a hit by a copy of its vector. Global ids
reach a shard in ascending order, so its local order is its global order and
the module's ties by ascending local id are ties by ascending global id.

Nothing here knows about Ray: the engine places one shard in each actor.
"""

from __future__ import annotations

import time
from array import array
from collections.abc import Callable
from typing import Any

import numpy as np

from kelpra import PyFlat, PyHNSW

from ._convert import Filter, Row, Vectors
from ._merge import MISSING, Distances, Ids, merge


class Abandoned(Exception):
    """The caller gave the search up (interrupted, or failed elsewhere): the
    shard stops working on it."""


def _never() -> bool:
    return False


class IdList:
    """A growable int64 array of global ids, indexed by local id."""

    def __init__(self) -> None:
        self._ids = np.empty(0, dtype=np.int64)
        self._len = 0

    def __len__(self) -> int:
        return self._len

    def extend(self, first: int, count: int) -> None:
        end = self._len + count
        if end > len(self._ids):
            grown = np.empty(max(end, 2 * len(self._ids), 16), dtype=np.int64)
            grown[: self._len] = self._ids[: self._len]
            self._ids = grown
        self._ids[self._len : end] = np.arange(first, first + count, dtype=np.int64)
        self._len = end

    def view(self) -> Ids:
        return self._ids[: self._len]


def _empty_answer(queries: int, width: int) -> tuple[Ids, Distances]:
    return (
        np.full((queries, width), MISSING, dtype=np.int64),
        np.full((queries, width), np.inf, dtype=np.float64),
    )


class FlatShard:
    """Blocks of ``PyFlat`` and the global ids of their vectors.

    The vectors are kept in blocks of a few megabytes, one ``PyFlat`` each,
    and a batch of queries is answered block by block, every query against
    one block before the next block: the block stays in the cache instead of
    the whole shard streaming from memory once per query. Each block answers
    its own k best and the merge under the pair order gives exactly the k
    best of the shard (block ids ascend with global ids).
    """

    def __init__(self, dim: int, metric: str | None, block_bytes: int = 4 << 20) -> None:
        self.dim = dim
        self.metric = metric
        self.block_rows = max(1, block_bytes // (8 * max(dim, 1)))
        self.blocks: list[tuple[PyFlat, int]] = []  # (index, its first local id)
        self.ids = IdList()

    def __len__(self) -> int:
        return len(self.ids)

    def _block_len(self, at: int) -> int:
        end = self.blocks[at + 1][1] if at + 1 < len(self.blocks) else len(self.ids)
        return end - self.blocks[at][1]

    def add(self, vectors: Vectors, first_id: int, rows: list[Row] | None = None) -> float:
        """Appends the vectors, global ids first_id onwards; returns the
        seconds it took."""
        start = time.perf_counter()
        done = 0
        while done < len(vectors):
            if not self.blocks or self._block_len(len(self.blocks) - 1) >= self.block_rows:
                self.blocks.append((PyFlat(self.dim, self.metric), len(self.ids)))  # type: ignore[arg-type]
            room = self.block_rows - self._block_len(len(self.blocks) - 1)
            part = vectors[done : done + room]
            self.blocks[-1][0].create(part)
            self.ids.extend(first_id + done, len(part))
            done += len(part)
        return time.perf_counter() - start

    def search(
        self, queries: Vectors, k: int, filter: Filter | None = None, abandoned: Callable[[], bool] = _never
    ) -> tuple[Ids, Distances]:
        """The min(k, len) best (global id, distance) of each query, in the
        pair order. ``abandoned()`` is asked before each query of each block;
        once it says so, the search raises Abandoned."""
        width = min(k, len(self))
        if not width:
            return _empty_answer(len(queries), 0)
        globals_ = self.ids.view()
        parts = []
        for at, (block, first) in enumerate(self.blocks):
            block_width = min(width, self._block_len(at))
            ids, distances = _empty_answer(len(queries), block_width)
            for row, query in enumerate(queries):
                if abandoned():
                    raise Abandoned
                hits = block.search(query, block_width)
                ids[row] = [i for i, _ in hits]
                distances[row] = [d for _, d in hits]
            ids += first
            parts.append((globals_[ids], distances))
        if len(parts) == 1:
            return parts[0]
        return merge(parts, width)


class HNSWShard:
    """A ``PyHNSW``, the global ids and metadata rows of its vectors, and the
    local ids of each distinct vector."""

    def __init__(self, args: dict[str, Any]) -> None:
        self.index = PyHNSW(**args)
        self.schema: list[str] | None = args.get("schema")
        self.ids = IdList()
        self.rows: list[Row | None] = []
        self.holders: dict[bytes, list[int]] = {}

    def __len__(self) -> int:
        return len(self.ids)

    def add(self, vectors: Vectors, first_id: int, rows: list[Row] | None = None) -> float:
        """Inserts the vectors (with their rows, when given) in order, global
        ids first_id onwards; returns the seconds it took."""
        start = time.perf_counter()
        if not len(vectors):
            return 0.0
        schema = self.schema or []
        metadata = None if rows is None else [list(zip(schema, row)) for row in rows]
        self.index.create(vectors, metadata)
        local = len(self.ids)
        self.ids.extend(first_id, len(vectors))
        self.rows.extend(rows if rows is not None else [None] * len(vectors))
        for offset, vector in enumerate(vectors):
            self.holders.setdefault(vector.tobytes(), []).append(local + offset)
        return time.perf_counter() - start

    def _passes(self, local: int, filter: Filter | None) -> bool:
        if filter is None:
            return True
        row = self.rows[local]
        if row is None or self.schema is None:
            return False
        attribute, wanted = filter
        value = row[self.schema.index(attribute)]
        # Equal only within one kind: 1 never matches 1.0, NaN matches nothing.
        return type(value) is type(wanted) and value == wanted

    def identify(self, hits: list[tuple[float, list[float]]], filter: Filter | None) -> list[tuple[float, int]]:
        """(distance, global id) for hits given as (distance, vector copy).

        Identical vectors are told apart: each hit takes the smallest local id
        holding its vector that no earlier hit of the list took and that
        passes the filter. A hit with no such id is dropped.
        """
        taken: set[int] = set()
        globals_ = self.ids.view()
        out: list[tuple[float, int]] = []
        for distance, vector in hits:
            for local in self.holders.get(array("d", vector).tobytes(), ()):
                if local not in taken and self._passes(local, filter):
                    taken.add(local)
                    out.append((distance, int(globals_[local])))
                    break
        return out

    def search(
        self, queries: Vectors, k: int, filter: Filter | None = None, abandoned: Callable[[], bool] = _never
    ) -> tuple[Ids, Distances]:
        """Up to min(k, len) (global id, distance) hits of each query in the
        graph's order, padded with MISSING ids; Abandoned as FlatShard's."""
        width = min(k, len(self))
        ids, distances = _empty_answer(len(queries), width)
        if not width:
            return ids, distances
        for row, query in enumerate(queries):
            if abandoned():
                raise Abandoned
            hits = self.identify(self.index.search(query, width, filter), filter)
            for column, (distance, global_id) in enumerate(hits):
                ids[row, column] = global_id
                distances[row, column] = distance
        return ids, distances
