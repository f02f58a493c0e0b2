"""The driver's record of an index: every batch stored, and where it went.

Global ids are insertion positions over the whole index. A batch (one
``create`` or one ``insert``) holds the ids first_id to first_id + count - 1
and is cut into contiguous pieces, one per shard that receives any of it.
The record is what rebuilds a lost shard (its pieces, in batch order) and
what answers ``vector(id)`` and ``metadata(id)``; it only grows when every
shard has stored its piece, so it never names vectors that a shard lacks.
"""

from __future__ import annotations

import bisect
from dataclasses import dataclass, field
from typing import Any

from ._convert import Row


@dataclass(frozen=True)
class Piece:
    """Rows start to stop - 1 of a batch, stored by one shard."""

    shard: int
    start: int
    stop: int


@dataclass
class Batch:
    """One stored call: its vectors (an array, or a reference to one in the
    object store), metadata rows when given, and its pieces."""

    first_id: int
    count: int
    vectors: Any
    rows: list[Row] | None
    pieces: list[Piece]


def spread(counts: list[int], n: int) -> list[int]:
    """How many of n new vectors each shard gets so that the shards end as
    even as possible: the smallest are filled first, ties to lower indexes."""
    if not counts:
        raise ValueError("no shards")
    low, high = min(counts), min(counts) + n
    # The highest level that n vectors can fill every shard up to.
    while low < high:
        level = (low + high + 1) // 2
        if sum(max(0, level - c) for c in counts) <= n:
            low = level
        else:
            high = level - 1
    give = [max(0, low - c) for c in counts]
    left = n - sum(give)
    for shard, c in enumerate(counts):
        if left and c + give[shard] == low:
            give[shard] += 1
            left -= 1
    return give


@dataclass
class Log:
    """All batches of an index in id order, and each shard's vector count."""

    shards: int
    batches: list[Batch] = field(default_factory=list)
    counts: list[int] = field(default_factory=list)
    firsts: list[int] = field(default_factory=list)

    def __post_init__(self) -> None:
        if not self.counts:
            self.counts = [0] * self.shards

    def __len__(self) -> int:
        return sum(self.counts)

    def plan(self, n: int) -> list[Piece]:
        """Contiguous pieces of a batch of n vectors, in shard order."""
        pieces, start = [], 0
        for shard, size in enumerate(spread(self.counts, n)):
            if size:
                pieces.append(Piece(shard, start, start + size))
                start += size
        return pieces

    def plan_one(self) -> list[Piece]:
        """The piece of a single inserted vector: the smallest shard."""
        shard = min(range(self.shards), key=lambda s: (self.counts[s], s))
        return [Piece(shard, 0, 1)]

    def commit(self, batch: Batch) -> None:
        self.batches.append(batch)
        self.firsts.append(batch.first_id)
        for piece in batch.pieces:
            self.counts[piece.shard] += piece.stop - piece.start

    def pieces_of(self, shard: int) -> list[tuple[Batch, Piece]]:
        """What a shard stores, in the order it stored it."""
        return [(b, p) for b in self.batches for p in b.pieces if p.shard == shard]

    def locate(self, global_id: int) -> tuple[Batch, int]:
        """The batch holding a global id and the id's row in it."""
        if not 0 <= global_id < len(self):
            raise IndexError(f"id {global_id} out of range for an index of {len(self)} vectors")
        at = bisect.bisect_right(self.firsts, global_id) - 1
        batch = self.batches[at]
        return batch, global_id - batch.first_id
