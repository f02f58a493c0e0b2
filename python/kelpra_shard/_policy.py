"""How a search request travels to the shards.

A small batch of queries goes inside each shard's call (by value): putting it
in the object store first would cost a round trip to the store for a few
hundred bytes. A larger batch is put once and every shard reads the one
record. A batch of a few queries is answered by one thread in each shard,
since starting a pool costs more than scoring them.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class SearchPolicy:
    # Largest request (bytes of the queries) sent by value.
    inline_bytes: int = 64 << 10
    # Largest batch a shard answers on one thread.
    one_thread_queries: int = 4

    def by_value(self, nbytes: int) -> bool:
        return nbytes <= self.inline_bytes

    def threads(self, queries: int, shard_threads: int) -> int:
        return 1 if queries <= self.one_thread_queries else shard_threads
