"""One shard: a kelpra_index index and its file.

``ShardStore`` is plain Python; the Ray actor of a shard is this class made
remote, so its behaviour is tested without Ray.

Writes (adds and removals) take two steps, so that a call on several shards
is all or nothing. ``add`` and ``remove`` change the index in memory and the
shard's writer (one replica of each shard) saves the result beside the
shard's file, as the write's *staged* file (an add whose rows come in
several slices sends each but the last through ``append``, which changes
the index in memory only, and the last through ``add``); the shard's file itself still
holds the state before the write. Once every shard has staged its part, the
driver records the write as committed in the index's description, then
``commit`` puts each staged file in place of the shard's file (a rename). If
any shard fails instead, ``abort`` puts every shard back to its file and
deletes the staged one. A store whose write fails part-way puts itself back
at once. kelpra_index saves by writing a temporary file and renaming it, so
every file is one whole state.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import os
import weakref
from collections.abc import Callable
from typing import Any

import numpy as np

import kelpra_index

from ._lane import Server
from ._policy import Answer, Request, pack_answer, unpack_request

# A part of a write on one shard: vectors, ids and metadata columns.
Part = tuple[np.ndarray, np.ndarray, dict[str, Any] | None]

KINDS: dict[str, Any] = {"flat": kelpra_index.FlatIndex, "hnsw": kelpra_index.HNSWIndex}

# Rows added between two looks at the cancellation flag (fewer for a graph,
# whose rows cost far more each), and queries searched.
ADD_ROWS = 16384
GRAPH_ADD_ROWS = 1024
SEARCH_QUERIES = 256

_UNKNOWN = "filter: unknown attribute"


class Abandoned(Exception):
    """The call was cancelled by its caller; the shard is back at its file."""


def _never() -> bool:
    return False


def _malloc_trim() -> Callable[[int], int] | None:
    name = ctypes.util.find_library("c")
    try:
        return ctypes.CDLL(name).malloc_trim if name else None
    except (OSError, AttributeError):  # not glibc
        return None


_TRIM = _malloc_trim()


def give_back() -> None:
    """Returns the C heap's free memory to the system. A write's temporaries
    (the rows' slices, kelpra_index's conversions, the save's buffers) are
    freed, but glibc keeps the free top of its heap below a threshold that
    grows with the largest block freed, which is tens of MB per process
    after an add of a few MB per slice; trimming after each write makes the
    process hold what its index holds."""
    if _TRIM is not None:
        _TRIM(0)


def staged_file(file: str, write: int) -> str:
    """The file in which a shard's writer stages the write numbered ``write``."""
    return f"{file}.w{write}"


def settle(file: str, committed: int) -> None:
    """Puts a shard's files in order after a driver that ended mid-write: a
    staged file of a committed write replaces the shard's file, any other
    staged file is deleted, and so is any temporary file of a save that a
    shard's death cut short (kelpra_index saves to ``.NAME.tmp-PID-N``
    first)."""
    folder, name = os.path.split(file)
    names = os.listdir(folder or ".")
    for f in names:
        if f.startswith(f".{name}.") and ".tmp-" in f:
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(folder, f))
    staged = sorted((int(f[len(name) + 2:]), f) for f in names
                    if f.startswith(name + ".w") and f[len(name) + 2:].isdigit())
    for write, f in staged:
        path = os.path.join(folder, f)
        if write <= committed:
            os.replace(path, file)
        else:
            os.remove(path)


class ShardStore:
    def __init__(self, kind: str, params: dict[str, Any], file: str, threads: int,
                 cancelled: Callable[[], bool] = _never, writer: bool = True) -> None:
        self.kind, self.params, self.file = kind, params, file
        self.threads = threads
        self.cancelled = cancelled
        self.writer = writer
        # The write this store has applied in memory (wholly or some of its
        # slices) and not yet committed, and whether it changed the index.
        self.staged: int | None = None
        self.changed = False
        # The ids that write brought here so far, sorted (an id comes once
        # per add, over all its slices and blocks, as in one array).
        self.seen: np.ndarray | None = None
        self.lane: Server | None = None
        self.index: Any = self._load(file)

    def _load(self, file: str) -> Any:
        cls = KINDS[self.kind]
        return cls.load(file) if os.path.exists(file) else cls(**self.params)

    def ready(self) -> int:
        return os.getpid()

    def __len__(self) -> int:
        return len(self.index)

    def size(self) -> int:
        return len(self.index)

    def _stage(self, write: int, changed: bool) -> int:
        if changed and self.writer:
            self.index.save(staged_file(self.file, write))
        self.staged, self.seen = write, None
        give_back()
        return len(self.index)

    def _restore(self) -> None:
        self.index = self._load(self.file)
        self.staged, self.changed, self.seen = None, False, None

    def _apply(self, write: int, parts: tuple[Part | None, ...]) -> None:
        """Adds each part's rows in slices, looking at the cancellation flag
        between them. A failure or a cancel puts the store back at its file
        (undoing the write's earlier slices too)."""
        if self.staged != write:  # the write's first rows here
            self.staged, self.changed, self.seen = write, False, None
        try:
            for part in parts:
                if part is None:
                    continue
                vectors, ids, metadata = part
                self._once(ids)
                rows = ADD_ROWS if self.kind == "flat" else GRAPH_ADD_ROWS
                for start in range(0, len(ids), rows):
                    if self.cancelled():
                        raise Abandoned
                    stop = start + rows
                    piece = None if metadata is None else {k: v[start:stop] for k, v in metadata.items()}
                    self.index.add(vectors[start:stop], ids[start:stop], piece, threads=self.threads)
                    self.changed = True
        except BaseException:
            if self.changed:
                self._restore()
            self.staged = None
            raise

    def _once(self, ids: np.ndarray) -> None:
        """Refuses an id that the write brought before (in another block of
        the add), as kelpra_index refuses one given twice in one array."""
        earlier = np.empty(0, dtype=np.uint64) if self.seen is None else self.seen
        unique, counts = np.unique(np.concatenate([earlier, np.asarray(ids, dtype=np.uint64)]), return_counts=True)
        if (counts > 1).any():
            raise ValueError(f"ids: id {int(unique[np.argmax(counts > 1)])} is given twice")
        self.seen = unique

    def append(self, write: int, part: Part | None) -> int:
        """Adds one slice of a write's rows in memory; the write's last slice
        comes through ``add``, which stages the whole write."""
        self._apply(write, (part,))
        return len(self.index)

    def add(self, write: int, *parts: Part | None) -> int:
        """Adds each part's rows (vectors, ids, metadata; None for a part
        without rows here) after the write's slices appended before, and
        stages the result. A failure or a cancel puts the store back at its
        file."""
        self._apply(write, parts)
        return self._stage(write, self.changed)

    def remove(self, write: int, ids: np.ndarray) -> int:
        """Removes the ids still stored (a repeated removal is a no-op) and
        stages the result."""
        present = [int(i) for i in ids if int(i) in self.index]
        if present:
            try:
                self.index.remove(present)
            except BaseException:
                self._restore()
                raise
        return self._stage(write, bool(present))

    def commit(self, write: int) -> int:
        """Puts the write's staged file in place of the shard's file. A store
        that did not apply the write itself (a replica placed after it did)
        loads the write's result."""
        staged = staged_file(self.file, write)
        if self.writer and os.path.exists(staged):
            os.replace(staged, self.file)
        if self.staged != write:
            try:
                self.index = KINDS[self.kind].load(staged)
            except OSError:  # already in place of the shard's file, or nothing staged
                self.index = self._load(self.file)
        self.staged, self.changed, self.seen = None, False, None
        give_back()
        return len(self.index)

    def abort(self, write: int) -> int:
        """Puts the store back at its file and deletes the write's staged file."""
        if self.staged == write:
            self._restore()
        if self.writer:
            with contextlib.suppress(FileNotFoundError):
                os.remove(staged_file(self.file, write))
        self.staged, self.changed, self.seen = None, False, None
        return len(self.index)

    def contains(self, ids: np.ndarray) -> np.ndarray:
        return np.fromiter((int(i) in self.index for i in ids), dtype=bool, count=len(ids))

    def get(self, ids: np.ndarray) -> Any:
        return self.index.get(ids)

    def metadata(self, ids: np.ndarray) -> Any:
        return self.index.metadata(ids)

    def search(self, queries: np.ndarray, k: int, options: dict[str, Any], threads: int,
               cancelled: Callable[[], bool] | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(ids, distances) of shape (queries, k), searched in slices with a
        look at the cancellation flag (the store's, or ``cancelled``) before
        each. A filter on an attribute that the index knows (the caller
        checked it) and this shard holds no value of matches nothing here."""
        cancelled = self.cancelled if cancelled is None else cancelled
        ids = np.full((len(queries), k), -1, dtype=np.int64)
        distances = np.full((len(queries), k), np.inf)
        for start in range(0, len(queries), SEARCH_QUERIES):
            if cancelled():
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

    def open_lane(self, secret: bytes, node: str | None) -> Any:
        """Listens for small searches on a local socket (``_lane``) when this
        shard runs on the driver's node ``node``: its address, or None on
        another node. The searches there stop when the driver goes."""
        if node != ray_node():
            return None
        if self.lane is not None:
            self.lane.close()

        held = weakref.ref(self)  # the lane's threads keep no store alive at the process's end

        def handle(request: Request, cancelled: Callable[[], bool]) -> Answer:
            store = held()
            if store is None:
                raise RuntimeError("the shard's store is gone")
            queries, k, options, threads = unpack_request(request)
            return pack_answer(*store.search(queries, k, options, threads, cancelled))

        self.lane = Server(secret, handle)
        return self.lane.address


def ray_node() -> str | None:
    """The Ray node this process runs on (None without Ray)."""
    import ray

    return str(ray.get_runtime_context().get_node_id()) if ray.is_initialized() else None


def ray_cancelled() -> bool:
    """Whether the running Ray call was cancelled (inside an actor)."""
    import ray

    return bool(ray.get_runtime_context().is_canceled())
