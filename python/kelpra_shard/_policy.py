"""How a search request travels to the shards.

A small batch of queries goes inside each shard's call (by value): putting it
in the object store first would cost a round trip to the store for a few
hundred bytes. It travels as one argument of plain bytes, and each shard
answers in bytes too: Ray serialises every argument of a call on its own and
moves bytes with less work than arrays, which is most of what a single
search costs beside the shards' own walk. Where the shards run on the
driver's node, the same bytes go down a socket of each shard instead
(``_lane``), which skips Ray's per-call work altogether. A larger batch is put once and
every shard reads the one record. A batch of a few queries is answered by
one thread in each shard, since starting a pool costs more than scoring them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

# A small search's request: the queries' shape and bytes (float64 rows), k,
# the search options and the threads; and a shard's answer: the shape and
# the bytes of its ids (int64) and of its distances (float64).
Request = tuple[tuple[int, ...], bytes, int, dict[str, Any], int]
Answer = tuple[tuple[int, ...], bytes, bytes]


@dataclass(frozen=True)
class SearchPolicy:
    # Largest request (bytes of the queries) sent by value.
    inline_bytes: int = 64 << 10
    # Largest batch a shard answers on one thread.
    one_thread_queries: int = 4
    # Whether small searches go through the shards' sockets (``_lane``)
    # where the shards run on the driver's node.
    lanes: bool = True

    def by_value(self, nbytes: int) -> bool:
        return nbytes <= self.inline_bytes

    def threads(self, queries: int, shard_threads: int) -> int:
        return 1 if queries <= self.one_thread_queries else shard_threads


def pack_request(queries: NDArray[np.float64], k: int, options: dict[str, Any], threads: int) -> Request:
    return queries.shape, queries.tobytes(), k, options, threads


def unpack_request(request: Request) -> tuple[NDArray[np.float64], int, dict[str, Any], int]:
    shape, data, k, options, threads = request
    return np.frombuffer(data, dtype=np.float64).reshape(shape), k, options, threads


def pack_answer(ids: NDArray[np.int64], distances: NDArray[np.float64]) -> Answer:
    return ids.shape, ids.tobytes(), distances.tobytes()


def unpack_answer(answer: Answer) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    shape, ids, distances = answer
    return (np.frombuffer(ids, dtype=np.int64).reshape(shape),
            np.frombuffer(distances, dtype=np.float64).reshape(shape))
