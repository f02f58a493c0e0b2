"""One shard: a kelpra_index index, its file and its write log.

``ShardStore`` is plain Python; the Ray actor of a shard is this class made
remote, so its behaviour is tested without Ray.

A shard's state on disk is its file (a kelpra_index file) and the log beside
it of the writes made after the file (``_writelog``): loading a shard loads
the file and replays the log's records of the writes committed. One replica
of each shard, its writer, writes both; the others only read them.

Writes (adds, removals, compactions) take two steps, so that a call on
several shards is all or nothing. ``add`` and ``remove`` change the index in
memory and the writer appends the write's part to the log as records of the
write's number
(an add whose rows come in several slices sends each but the last through
``append``, which the writer logs as it comes, and the last through ``add``,
which syncs the log: the write is *staged*). Once every shard has staged its
part, the driver records the write as committed in the index's description
and calls ``commit``, after which the writer may fold the log into a full
save of the file (``FoldPolicy``). If any shard fails instead, ``abort`` cuts
each log back to its length before the write and puts every shard back at
its committed state (file and log). A store whose write fails part-way puts
itself back at once. The records of a write that the description does not
count as committed (its driver ended before) are dropped when the writer
loads the shard. A compaction changes no id, vector or metadata value, so it
logs nothing: ``compact`` compacts the index in memory and its commit folds
(a replica that did not compact loads the folded file).
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import logging
import os
import weakref
from collections.abc import Callable
from typing import Any

import numpy as np

import kelpra_index

from . import _writelog
from ._lane import Server
from ._policy import Answer, Request, pack_answer, unpack_request
from ._writelog import ADD, HEADER_BYTES, REMOVE, FoldPolicy, Record, Scan, log_file

# A part of a write on one shard: vectors, ids and metadata columns.
Part = tuple[np.ndarray, np.ndarray, dict[str, Any] | None]

KINDS: dict[str, Any] = {"flat": kelpra_index.FlatIndex, "hnsw": kelpra_index.HNSWIndex}

# Rows added between two looks at the cancellation flag (fewer for a graph,
# whose rows cost far more each), and queries searched.
ADD_ROWS = 16384
GRAPH_ADD_ROWS = 1024
SEARCH_QUERIES = 256

_UNKNOWN = "filter: unknown attribute"

# When a shard's writer folds its log into its file, unless a store is given its own policy.
FOLD_POLICY = FoldPolicy()

_log = logging.getLogger("kelpra_shard")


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
    """The file in which a shard's writer of an earlier version staged the
    write numbered ``write`` (a full save, renamed over the file on commit)."""
    return f"{file}.w{write}"


def settle(file: str, committed: int) -> None:
    """Puts in order the staged files that an earlier version's driver left
    when it ended mid-write: a staged file of a committed write replaces the
    shard's file, any other staged file is deleted. So is any temporary file
    of a save that a shard's death cut short (kelpra_index saves to
    ``.NAME.tmp-PID-N`` first, and a new log goes to ``.NAME.log.tmp-PID``).
    A log's records of writes not committed are dropped by the shard's
    writer when it loads."""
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
                 cancelled: Callable[[], bool] = _never, writer: bool = True, committed: int | None = None,
                 policy: FoldPolicy | None = None) -> None:
        """A shard loaded from ``file`` and its log: the writes up to
        ``committed`` (the number of writes that the index's description
        counts; every whole record of the log when None)."""
        self.kind, self.params, self.file = kind, params, file
        self.log = log_file(file)
        self.threads = threads
        self.cancelled = cancelled
        self.writer = writer
        self.policy = FOLD_POLICY if policy is None else policy
        # The write this store has applied in memory (wholly or some of its
        # slices) and not yet committed, and whether it changed the index.
        self.staged: int | None = None
        self.changed = False
        # Whether that write is a compaction (which its commit saves).
        self.compacted = False
        # The ids that write brought here so far, sorted (an id comes once
        # per add, over all its slices and blocks, as in one array).
        self.seen: np.ndarray | None = None
        self.lane: Server | None = None
        # The last committed write the index holds; the writer's log: where
        # the committed records end, where its records end (beyond them, the
        # staged write's), and the rows the committed ones add.
        self.committed = 0
        self.log_end = self.log_size = 0
        self.log_rows = self.staged_rows = 0
        self.index: Any = self._load(committed)

    def _load(self, upto: int | None) -> Any:
        """The shard's file with the log's records of the writes up to
        ``upto`` replayed (every whole one when None). The writer cuts the
        log back to the end of those records: what follows belongs to writes
        not committed or is the damaged tail of a write cut short."""
        cls = KINDS[self.kind]
        scan, last = Scan(), 0
        with _writelog.opened(self.log) as stream:  # before the file: see _writelog
            index = self._loaded(self.file) if os.path.exists(self.file) else cls(**self.params)
            if stream is not None:
                for record in _writelog.records(stream, scan, upto, warn=self.writer):
                    self._replay(index, record)
                    last = record.write
        self.committed = max(last, scan.base or 0) if upto is None else upto
        if self.writer:
            if scan.end < scan.size:
                _writelog.truncate(self.log, scan.end)
            self.log_end = self.log_size = scan.end
            self.log_rows, self.staged_rows = scan.rows, 0
        return index

    def _loaded(self, file: str) -> Any:
        """The index saved in ``file``, with the searches' ef of the index's
        description (which a setting of ``ef_search`` changes without a save)."""
        index = KINDS[self.kind].load(file)
        if "ef_search" in self.params:
            index.ef_search = self.params["ef_search"]
        return index

    def _replay(self, index: Any, record: Record) -> None:
        if record.kind == ADD:
            index.add(record.vectors, record.ids, record.metadata, threads=self.threads)
        else:  # the ids still stored (a replay over a file that holds the removal already has none)
            present = [i for i in record.ids.tolist() if i in index]
            if present:
                index.remove(present)

    def _log(self, record: Record) -> None:
        """The writer appends a record of the write in progress (synced when
        the write is staged)."""
        if not self.writer:
            return
        if self.log_end < HEADER_BYTES:  # no log yet (or one without a whole header)
            _writelog.start(self.log, self.committed)
            self.log_end = self.log_size = HEADER_BYTES
        self.log_size = _writelog.append(self.log, _writelog.encode(record))
        self.staged_rows += record.rows

    def ready(self) -> int:
        return os.getpid()

    def __len__(self) -> int:
        return len(self.index)

    def size(self) -> int:
        return len(self.index)

    def _stage(self, write: int, changed: bool) -> int:
        if changed and self.writer and self.log_size > self.log_end:
            _writelog.sync(self.log)
        self.staged, self.seen = write, None
        give_back()
        return len(self.index)

    def _restore(self) -> None:
        """Back at the committed state: the log cut back to its committed
        records, the index loaded again from the file and the log."""
        if self.writer and self.log_size > self.log_end:
            _writelog.truncate(self.log, self.log_end)
        self.index = self._load(self.committed)
        self.staged, self.changed, self.seen, self.compacted = None, False, None, False

    def _apply(self, write: int, parts: tuple[Part | None, ...]) -> None:
        """Adds each part's rows in slices, looking at the cancellation flag
        between them, and logs the part. A failure or a cancel puts the
        store back at its committed state (undoing the write's earlier
        slices too)."""
        if self.staged != write:  # the write's first rows here
            self._begin(write)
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
                if len(ids):
                    self._log(Record(write, ADD, np.asarray(ids, dtype=np.uint64), np.asarray(vectors), metadata))
        except BaseException:
            if self.changed or self.log_size > self.log_end:
                self._restore()
            self.staged = None
            raise

    def _begin(self, write: int) -> None:
        """The first call of a write here. A write staged before it with a
        lower number was committed, though its commit never came (the
        driver numbers a write after the last one committed, and an undone
        one is numbered again): it is taken as committed first, so that the
        log keeps its records."""
        if self.staged is not None and self.staged < write:
            self.commit(self.staged)
        self.staged, self.changed, self.seen, self.staged_rows = write, False, None, 0

    def _once(self, ids: np.ndarray) -> None:
        """Refuses an id that the write brought before (in another block of
        the add), as kelpra_index refuses one given twice in one array."""
        earlier = np.empty(0, dtype=np.uint64) if self.seen is None else self.seen
        unique, counts = np.unique(np.concatenate([earlier, np.asarray(ids, dtype=np.uint64)]), return_counts=True)
        if (counts > 1).any():
            raise ValueError(f"ids: id {int(unique[np.argmax(counts > 1)])} is given twice")
        self.seen = unique

    def append(self, write: int, part: Part | None) -> int:
        """Adds one slice of a write's rows in memory and logs it; the
        write's last slice comes through ``add``, which stages the whole
        write."""
        self._apply(write, (part,))
        return len(self.index)

    def add(self, write: int, *parts: Part | None) -> int:
        """Adds each part's rows (vectors, ids, metadata; None for a part
        without rows here) after the write's slices appended before, and
        stages the result. A failure or a cancel puts the store back at its
        committed state."""
        self._apply(write, parts)
        return self._stage(write, self.changed)

    def remove(self, write: int, ids: np.ndarray) -> int:
        """Removes the ids still stored (a repeated removal is a no-op) and
        stages the result."""
        self._begin(write)
        present = [int(i) for i in ids if int(i) in self.index]
        if present:
            try:
                self.index.remove(present)
                self._log(Record(write, REMOVE, np.asarray(present, dtype=np.uint64)))
            except BaseException:
                self._restore()
                raise
        return self._stage(write, bool(present))

    def compact(self, write: int, options: dict[str, Any]) -> int:
        """Drops the rows of removed and replaced vectors (kelpra_index's
        ``compact`` with ``options``, on the shard's threads). Nothing is
        logged, since no id, vector or metadata value changes: the commit
        saves the compacted index as the shard's file whenever the shard has
        a file or a log, since nothing tells from outside whether a loaded
        index held such rows."""
        self._begin(write)
        try:
            self.index.compact(threads=self.threads, **options)
        except BaseException:
            self._restore()
            raise
        self.compacted = len(self.index) > 0 or os.path.exists(self.file) or self.log_end > HEADER_BYTES
        return self._stage(write, False)

    def commit(self, write: int) -> int:
        """Takes the write as committed. A store that did not apply the
        write itself (a replica placed after it did) loads the shard again,
        the write's records included. The writer then folds its log into
        its file if the policy says so."""
        compacted = self.compacted and self.staged == write
        if self.staged == write:
            self.committed = write
            if self.writer:
                self.log_end, self.log_rows = self.log_size, self.log_rows + self.staged_rows
        elif self.committed < write:
            self.index = self._load(write)
        self.staged, self.changed, self.seen, self.compacted = None, False, None, False
        if self.writer and (compacted or self.policy.fold(self.kind, self._file_bytes(), self.log_end - HEADER_BYTES,
                                                          self.log_rows, self.threads)):
            try:
                self._fold()
            except Exception as error:  # the write is committed all the same, in the log
                _log.warning("kelpra_shard: %s: the log was not folded into the file (%s); it keeps the writes",
                             self.file, error)
        give_back()
        return len(self.index)

    def abort(self, write: int) -> int:
        """Puts the store back at its committed state, the log cut back to
        its length before the write."""
        if self.staged == write:
            self._restore()
        self.staged, self.changed, self.seen, self.compacted = None, False, None, False
        return len(self.index)

    def fold(self) -> int:
        """Folds the log into the file (the writer, between writes; nothing
        when the log holds no record): the next load reads the file alone."""
        if self.writer and self.staged is None and self.log_end > HEADER_BYTES:
            self._fold()
            give_back()
        return len(self.index)

    def _fold(self) -> None:
        """Saves the index whole as the shard's file, then starts an empty
        log after it (see ``_writelog`` for a reader meanwhile)."""
        self.index.save(self.file)
        _writelog.start(self.log, self.committed)
        self.log_end = self.log_size = HEADER_BYTES
        self.log_rows = 0

    def _file_bytes(self) -> int:
        try:
            return os.path.getsize(self.file)
        except FileNotFoundError:
            return 0

    def set_ef_search(self, ef: int) -> None:
        """The ef of searches that give none, here and in every later load."""
        self.index.ef_search = ef
        self.params["ef_search"] = ef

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
