"""One shard: a kelpra_index index and its file.

``ShardStore`` is plain Python; the Ray actor of a shard is this class made
remote, so its behaviour is tested without Ray. A store saves its index to
its file after every add and removal (kelpra_index writes a temporary file
and renames it over the old one, so the file is always one whole state), and
a new store for the same file starts from it.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import numpy as np

import kelpra_index

from ._policy import Answer, Request, pack_answer, unpack_request

KINDS: dict[str, Any] = {"flat": kelpra_index.FlatIndex, "hnsw": kelpra_index.HNSWIndex}

# Rows added between two looks at the cancellation flag, and queries searched.
ADD_ROWS = 16384
SEARCH_QUERIES = 256

_UNKNOWN = "filter: unknown attribute"


class Abandoned(Exception):
    """The call was cancelled by its caller; what it finished is saved."""


def _never() -> bool:
    return False


class ShardStore:
    def __init__(self, kind: str, params: dict[str, Any], file: str, threads: int,
                 cancelled: Callable[[], bool] = _never) -> None:
        self.file = file
        self.threads = threads
        self.cancelled = cancelled
        cls = KINDS[kind]
        self.index: Any = cls.load(file) if os.path.exists(file) else cls(**params)

    def ready(self) -> int:
        return os.getpid()

    def __len__(self) -> int:
        return len(self.index)

    def size(self) -> int:
        return len(self.index)

    def save(self) -> None:
        self.index.save(self.file)

    def add(self, vectors: np.ndarray, ids: np.ndarray, metadata: dict[str, list[Any]] | None) -> int:
        """Adds the rows in slices, looking at the cancellation flag between
        them; saves what was added (all of it, or up to where it stopped)."""
        try:
            for start in range(0, len(ids), ADD_ROWS):
                if self.cancelled():
                    raise Abandoned
                stop = start + ADD_ROWS
                part = None if metadata is None else {k: v[start:stop] for k, v in metadata.items()}
                self.index.add(vectors[start:stop], ids[start:stop], part, threads=self.threads)
        finally:
            if len(ids):
                self.save()
        return len(self.index)

    def remove(self, ids: np.ndarray) -> int:
        """Removes the ids still stored (a repeated removal is a no-op)."""
        present = [int(i) for i in ids if int(i) in self.index]
        if present:
            self.index.remove(present)
            self.save()
        return len(self.index)

    def contains(self, ids: np.ndarray) -> np.ndarray:
        return np.fromiter((int(i) in self.index for i in ids), dtype=bool, count=len(ids))

    def get(self, ids: np.ndarray) -> Any:
        return self.index.get(ids)

    def metadata(self, ids: np.ndarray) -> Any:
        return self.index.metadata(ids)

    def search(self, queries: np.ndarray, k: int, options: dict[str, Any], threads: int) -> tuple[np.ndarray, np.ndarray]:
        """(ids, distances) of shape (queries, k), searched in slices with a
        look at the cancellation flag before each. A filter on an attribute
        that the index knows (the caller checked it) and this shard holds no
        value of matches nothing here."""
        ids = np.full((len(queries), k), -1, dtype=np.int64)
        distances = np.full((len(queries), k), np.inf)
        for start in range(0, len(queries), SEARCH_QUERIES):
            if self.cancelled():
                raise Abandoned
            stop = start + SEARCH_QUERIES
            try:
                found = self.index.search(queries[start:stop], k, threads=threads, **options)
            except ValueError as error:
                if str(error).startswith(_UNKNOWN):
                    return ids, distances
                raise
            ids[start:stop], distances[start:stop] = found
        return ids, distances

    def search_packed(self, request: Request) -> Answer:
        """``search`` of a small request in one argument of bytes, answered
        in bytes (``_policy``)."""
        return pack_answer(*self.search(*unpack_request(request)))


def ray_cancelled() -> bool:
    """Whether the running Ray call was cancelled (inside an actor)."""
    import ray

    return bool(ray.get_runtime_context().is_canceled())
