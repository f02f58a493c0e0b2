"""ShardedFlat and ShardedHNSW: kelpra indexes spread over Ray actors."""

from __future__ import annotations

import functools
import operator
import threading
import weakref
from collections.abc import Callable
from typing import Any, Literal, ParamSpec, TypeVar

import numpy as np
from numpy.typing import NDArray

from kelpra import PyFlat

from . import _convert
from ._convert import Row, Vectors
from ._engine import Engine, progress_wanted, unpack_answer
from ._log import Batch, Piece
from ._merge import Distances, Ids, merge, pairs

# The metric names both sharded indexes accept ("cosine" and "angular" are one
# metric).
Metric = Literal["euclidean", "cosine", "angular", "inner_product"]


P = ParamSpec("P")
R = TypeVar("R")


def _serialised(method: Callable[P, R]) -> Callable[P, R]:
    """Runs the method holding its index's lock: calls on one index from
    several threads run one at a time, so a batch takes its first id and
    enters the record before another batch is planned."""

    @functools.wraps(method)
    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        with args[0]._lock:  # type: ignore[attr-defined]
            return method(*args, **kwargs)

    return call


def _shard_count(shards: Any) -> int | None:
    if shards is None:
        return None
    count = operator.index(shards)
    if count < 1:
        raise ValueError(f"shards must be at least 1, got {count}")
    return count


class _Sharded:
    """What both sharded indexes share: the engine, the record, storing and
    searching batches, closing."""

    _kind = ""

    def __init__(self, args: dict[str, Any], shards: Any, address: str | None) -> None:
        self._dim = int(args["dim"])
        self._lock = threading.RLock()
        self._engine: Engine | None = None
        self._engine = Engine(self._kind, args, _shard_count(shards), address)
        self._finalizer = weakref.finalize(self, self._engine.close)

    # -- life -----------------------------------------------------------

    def _open(self) -> Engine:
        if self._engine is None:
            raise RuntimeError("the index is closed")
        return self._engine

    @_serialised
    def close(self) -> None:
        """Stops the shards' actors, and the local Ray instance that this
        index started when no other index uses it. Idempotent."""
        engine = self._engine
        if engine is not None:
            self._engine = None
            self._finalizer.detach()
            engine.close()

    @property
    def closed(self) -> bool:
        return self._engine is None

    def __enter__(self) -> _Sharded:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @_serialised
    def __len__(self) -> int:
        return len(self._open().log)

    @property
    @_serialised
    def shards(self) -> int:
        """The number of shards."""
        return self._open().log.shards

    @property
    def dim(self) -> int:
        return self._dim

    @_serialised
    def _pids(self) -> list[int | None]:
        """The process id of each shard's actor (None while it is lost)."""
        return list(self._open().pids)

    # -- storing --------------------------------------------------------

    def _store(self, vectors: Vectors, rows: list[Row] | None, single: bool, progress: bool) -> None:
        """Sends one batch to its shards and records it once all have it. On
        any failure or interrupt, the shards that may hold part of it are
        stopped (they are rebuilt from the record on their next use), so the
        index holds exactly what it held before."""
        engine = self._open()
        log = engine.log
        pieces: list[Piece] = log.plan_one() if single else log.plan(len(vectors))
        held: Any = vectors if single else engine.ray.put(vectors)
        batch = Batch(len(log), len(vectors), held, rows, pieces)
        shards = [p.shard for p in pieces]
        engine.revive(shards)
        try:
            engine.feed({p.shard: [(batch, p)] for p in pieces}, progress)
        except BaseException:
            engine.discard(shards)
            raise
        log.commit(batch)

    @_serialised
    def vector(self, id: int) -> NDArray[np.float64]:
        """A copy of the vector stored under a global id."""
        batch, row = self._open().log.locate(operator.index(id))
        vectors = batch.vectors
        if not isinstance(vectors, np.ndarray):
            vectors = self._open().ray.get(vectors)
        return np.array(vectors[row], dtype=np.float64)

    # -- searching ------------------------------------------------------

    def _search(self, queries: Vectors, k: int, filter: Any = None) -> tuple[Ids, Distances]:
        """The merged k best of every query over all non-empty shards."""
        engine = self._open()
        live = [s for s in range(engine.log.shards) if engine.log.counts[s]]
        if not live:
            return _no_hits(len(queries))
        answers = engine.search(live, queries, k, filter)
        return merge([unpack_answer(answers[s]) for s in live], k)


class ShardedFlat(_Sharded):
    """An exact flat index over shards, each a ``PyFlat`` in its own actor.

    ``search`` returns exactly what one ``PyFlat`` holding the same vectors in
    the same order returns: the same ids (insertion positions over the whole
    index) and the same distances, bit for bit, ties by ascending id, NaN
    last. Bad arguments raise what ``PyFlat`` raises, in the caller's process,
    and a refused call stores nothing.
    """

    _kind = "flat"

    def __init__(self, dim: int, metric: Metric | None = None, *, shards: int | None = None, address: str | None = None) -> None:
        PyFlat(dim, metric)  # type: ignore[arg-type]  # the module's errors first: dim, a metric that is no text
        names = _convert.metric_names(metric, "euclidean")
        if names is None:
            _convert.refuse_metric(metric)
        self._metric = names[0]
        self._name = None if metric is None else _convert.text(metric)
        dim = operator.index(dim)
        self._empty = PyFlat(dim, metric)  # type: ignore[arg-type]
        self._single = PyFlat(dim, metric)  # type: ignore[arg-type]
        self._single.insert([0.0] * dim)
        super().__init__({"dim": dim, "metric": self._metric}, shards, address)

    def _probe(self) -> PyFlat:
        return self._single if len(self) else self._empty

    @_serialised
    def create(self, vectors: Any, *, progress: bool | None = None) -> None:
        """Appends the vectors in order, spread in contiguous slices over the
        shards and stored by all of them at once. Progress bars per shard
        show on a terminal unless ``progress=False``."""
        self._open()
        array = _convert.flat_batch(self._dim, self._metric, vectors)
        self._store(array, None, single=False, progress=progress_wanted(progress))

    @_serialised
    def insert(self, vector: Any) -> None:
        """Appends one vector, to the shard holding the fewest."""
        self._open()
        array = _convert.flat_vector(self._dim, self._metric, vector)
        self._store(array, None, single=True, progress=False)

    @_serialised
    def search(self, query: Any, k: int | None = None) -> list[tuple[int, float]]:
        """The k (default 1) nearest as (id, distance), as ``PyFlat.search``."""
        self._open()
        self._probe().search(query, k)
        ids, distances = self._search(_convert.one_row(query), min(_convert.count(k), len(self)))
        return pairs(ids[0], distances[0])

    @_serialised
    def search_batch(self, queries: Any, k: int | None = None) -> tuple[Ids, Distances]:
        """The k nearest of each row of a 2-D batch: arrays of ids (int64) and
        distances (float64) of shape (len(queries), min(k, len(self))), each
        row what ``search`` returns for that query. A batch of more than 16
        queries reaches the shards once, through the object store."""
        self._open()
        probe = self._probe()
        array = _convert.query_rows(queries, lambda row: probe.search(row, k), self._dim)
        return self._search(array, min(_convert.count(k), len(self)))

    @_serialised
    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} vectors, {self.shards} shards"
        return f"ShardedFlat(dim={self._dim}, metric={self._name!r}; {state})"


class ShardedHNSW(_Sharded):
    """An approximate index over shards, each a ``PyHNSW`` in its own actor.

    Parameters, metric names, metadata and filters are those of ``PyHNSW``,
    checked in the caller's process with the same errors. ``search`` returns
    (distance, id) pairs, the id being the hit's insertion position over the
    whole index; ``vector(id)`` and ``metadata(id)`` give the hit's vector and
    metadata. Each shard returns at most ``min(k, ef_search)`` hits, so a
    query returns up to k of the shards' hits together.
    """

    _kind = "hnsw"

    def __init__(
        self,
        dim: int,
        layers: int | None = None,
        m: int | None = None,
        ef_construction: int | None = None,
        ef_search: int | None = None,
        metric: Metric | None = None,
        schema: Any = None,
        *,
        shards: int | None = None,
        address: str | None = None,
    ) -> None:
        from kelpra import PyHNSW

        names = _convert.metric_names(metric, None)
        # The module's errors first, with an accepted name standing in for an
        # unknown one, then the unknown name's.
        module_metric: Any = names[1] if names else "euclidean" if metric is None or isinstance(metric, str) else metric
        PyHNSW(dim, layers, m, ef_construction, ef_search, module_metric, schema)
        if names is None:
            _convert.refuse_metric(metric)

        def number(value: Any, default: int) -> int:
            return default if value is None else operator.index(value)

        args: dict[str, Any] = {
            "dim": operator.index(dim),
            "layers": number(layers, 5),
            "m": number(m, 16),
            "ef_construction": number(ef_construction, 200),
            "ef_search": number(ef_search, 50),
            "metric": names[1],
            "schema": None if schema is None else [_convert.text(name) for name in schema],
        }
        self._args = args
        self._name = _convert.text(metric)  # type: ignore[arg-type]  # accepted: text
        self._checker = _convert.HNSWArguments(args)
        super().__init__(args, shards, address)

    def _refuse_links(self, adding: int, prefix: str) -> None:
        """With ef_construction 0, ``PyHNSW`` can link no vector after its
        first: refuse such a call whole, as that index would refuse it."""
        if self._args["ef_construction"] == 0 and len(self) + adding > 1:
            raise ValueError(f"{prefix} error: InvalidEF")

    @_serialised
    def create(self, vectors: Any, metadata: Any = None, *, progress: bool | None = None) -> None:
        """Inserts the vectors (with one metadata list each, when given),
        spread in contiguous slices over the shards, which build at once.
        Progress bars per shard show on a terminal unless ``progress=False``."""
        self._open()
        array, rows = _convert.hnsw_batch(self._checker, vectors, metadata)
        self._refuse_links(len(array), "Create")
        self._store(array, rows, single=False, progress=progress_wanted(progress))

    @_serialised
    def insert(self, vector: Any, metadata: Any = None) -> None:
        """Inserts one vector, with its metadata list when given, into the
        shard holding the fewest."""
        self._open()
        array, rows = _convert.hnsw_vector(self._checker, vector, metadata)
        self._refuse_links(1, "Insert")
        self._store(array, rows, single=True, progress=False)

    @_serialised
    def search(self, query: Any, k: int | None = None, filter: Any = None) -> list[tuple[float, int]]:
        """Up to k (default 1) hits as (distance, id), ascending under the
        module's pair order; under a filter only ids whose metadata passes."""
        self._open()
        self._checker.search(len(self), query, k, filter)
        if not len(self):
            return []
        ids, distances = self._search(
            _convert.one_row(query), min(_convert.count(k), len(self)), _convert.hnsw_filter(filter)
        )
        return [(d, i) for i, d in pairs(ids[0], distances[0])]

    @_serialised
    def search_batch(self, queries: Any, k: int | None = None, filter: Any = None) -> tuple[Ids, Distances]:
        """Hits of each row of a 2-D batch of queries: arrays of ids (int64)
        and distances (float64) of shape (len(queries), min(k, len(self))),
        rows with fewer hits padded with id -1 and distance +inf."""
        self._open()
        stored = len(self)
        array = _convert.query_rows(queries, lambda row: self._checker.search(stored, row, k, filter), self._dim)
        width = min(_convert.count(k), stored)
        if not stored:
            return _no_hits(len(array))
        return self._search(array, width, _convert.hnsw_filter(filter))

    @_serialised
    def metadata(self, id: int) -> dict[str, str | int | float] | None:
        """The metadata of a global id as {attribute: value}, or None for a
        vector inserted without metadata."""
        batch, row = self._open().log.locate(operator.index(id))
        if batch.rows is None:
            return None
        return dict(zip(self._args["schema"] or [], batch.rows[row]))

    @_serialised
    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} vectors, {self.shards} shards"
        return f"ShardedHNSW(dim={self._dim}, metric={self._name!r}; {state})"


def _no_hits(queries: int) -> tuple[Ids, Distances]:
    return np.empty((queries, 0), dtype=np.int64), np.empty((queries, 0), dtype=np.float64)
