"""ShardedFlatIndex and ShardedHNSWIndex: kelpra_index indexes in Ray actors.

Each shard is one ``kelpra_index`` index in one actor, holding the ids that
``_placement`` routes to it, and its file ``shard-NNNN.kidx`` under the
index's folder. The folder also holds ``kelpra-shard.json``, the index's
description (kind, parameters, shard count, Ray options, the next default id
and the metadata attributes with their types), written before every add so
that ``open`` finds everything the shards may hold.

Arguments are checked by kelpra_index itself before any shard is called: the
vectors' shape and type on their first row, NaN and infinity by one pass in
numpy, and ids, metadata and search arguments on an index of one row that
holds the index's attributes (and no data), so a refused call raises the
error ``FlatIndex`` or ``HNSWIndex`` raises and stores nothing.
"""

from __future__ import annotations

import builtins
import json
import operator
import os
import tempfile
import threading
from collections.abc import Callable
from typing import Any, ParamSpec, TypeVar

import numpy as np
from numpy.typing import NDArray

import kelpra_index

from . import _runtime
from ._engine import ShardError
from ._fanout import fan_out
from ._merge import merge
from ._placement import actor_options, split, threads_of
from ._policy import SearchPolicy, pack_request, unpack_answer
from ._recovery import Recovery
from ._store import KINDS, ShardStore, ray_cancelled

MANIFEST = "kelpra-shard.json"
FORMAT = 1
# Seconds the shards' actors may take to be placed and to load their files.
PLACEMENT_TIMEOUT = 120.0
# An id no caller may hold below it (ids are below 2**63): the probe's row.
_PROBE_ID = 2**63 - 1
_SAMPLES: dict[str, Any] = {"str": "", "int": 0, "float": 0.0, "bool": False}

P = ParamSpec("P")
R = TypeVar("R")


def _serialised(method: Callable[P, R]) -> Callable[P, R]:
    """Calls on one index run one at a time (the index's lock)."""

    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        with args[0]._lock:  # type: ignore[attr-defined]
            return method(*args, **kwargs)

    call.__name__, call.__qualname__, call.__doc__ = method.__name__, method.__qualname__, method.__doc__
    return call


def _type_name(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (float, np.floating)):
        return "float"
    return "str"


def _column(values: Any, single: bool) -> Any:
    """One metadata column as a sequence of one value per row (a single
    vector's may be a bare value)."""
    if single and (isinstance(values, str) or np.ndim(values) == 0):
        return [values.item() if isinstance(values, np.generic) else values]
    return values if isinstance(values, np.ndarray) else list(values)


def _take(column: Any, positions: NDArray[np.intp]) -> Any:
    if isinstance(column, np.ndarray):
        return column[positions]
    return [column[i] for i in positions.tolist()]


def _method(name: str, *args: Any) -> Callable[[Any], Any]:
    """The call of the actor method ``name`` with ``args`` on an actor."""
    return lambda actor: getattr(actor, name).remote(*args)


def _write_json(path: str, data: dict[str, Any]) -> None:
    """Replaces the file whole: a temporary file beside it, synced, renamed."""
    temporary = f"{path}.tmp{os.getpid()}"
    with builtins.open(temporary, "w") as file:
        json.dump(data, file, indent=1)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)


def _connect(address: str | None) -> tuple[Any, bool]:
    """Ray, connected (a local instance without an address), and whether
    this index started that connection."""
    owned = _runtime._acquire(address)
    import ray

    return ray, owned


class _ShardedIndex:
    _kind = ""

    def __init__(self, params: dict[str, Any], *, shards: int | None, address: str | None, path: str | os.PathLike[str] | None,
                 num_cpus: float, memory: int | None, resources: dict[str, float] | None,
                 _state: dict[str, Any] | None = None) -> None:
        self._lock = threading.RLock()
        self._actors: list[Any] = []
        self._owned = False
        self._policy = SearchPolicy()
        if _state is None:
            KINDS[self._kind](**params)  # kelpra_index refuses bad parameters, before Ray starts
            if shards is not None and (isinstance(shards, bool) or operator.index(shards) < 1):
                raise ValueError(f"shards must be at least 1, got {shards!r}")
            if num_cpus <= 0:
                raise ValueError(f"num_cpus must be above 0, got {num_cpus!r}")
            folder = tempfile.mkdtemp(prefix="kelpra-shard-") if path is None else os.fspath(path)
            os.makedirs(folder, exist_ok=True)
            if os.path.exists(os.path.join(folder, MANIFEST)):
                raise FileExistsError(f"{folder} already holds a sharded index: kelpra_shard.open() reopens it")
            _state = {"format": FORMAT, "kind": self._kind, "params": params, "shards": shards,
                      "options": {"num_cpus": num_cpus, "memory": memory, "resources": resources},
                      "next_id": 0, "schema": {}}
        else:
            folder = os.fspath(path)  # type: ignore[arg-type]
        self.path = folder
        self._params = dict(_state["params"])
        self._state = _state
        try:
            self._ray, self._owned = _connect(address)
            options = _state["options"]
            if _state["shards"] is None:
                total = float(self._ray.cluster_resources().get("CPU", 0))
                _state["shards"] = max(1, int(total // options["num_cpus"]))
            self._options = actor_options(options["num_cpus"], options["memory"], options["resources"])
            self._threads = threads_of(options["num_cpus"])
            self._actors = [None] * _state["shards"]
            self._lengths = [0] * _state["shards"]
            self._save_manifest()
            self._place(list(range(_state["shards"])))
        except BaseException:
            self.close()
            raise

    # -- shards -----------------------------------------------------------

    def _file(self, shard: int) -> str:
        return os.path.join(self.path, f"shard-{shard:04d}.kidx")

    def _save_manifest(self) -> None:
        _write_json(os.path.join(self.path, MANIFEST), self._state)

    def _place(self, shards: list[int]) -> None:
        """New actors for the shards, each loading its file (empty without)."""
        remote = self._ray.remote(ShardStore).options(**self._options)
        for s in shards:
            self._actors[s] = remote.remote(self._kind, self._shard_params(s), self._file(s), self._threads, ray_cancelled)
        refs = [self._actors[s].size.remote() for s in shards]
        try:
            lengths = self._ray.get(refs, timeout=PLACEMENT_TIMEOUT)
        except self._ray.exceptions.GetTimeoutError:
            waiting = [s for s, r in zip(shards, refs) if not self._ray.wait([r], timeout=0)[0]]
            raise ShardError(waiting[0], f"shard {waiting[0]} could not be placed within {PLACEMENT_TIMEOUT:g} s "
                             f"(it asks for {self._options}); the cluster lacks the resources") from None
        for s, n in zip(shards, lengths):
            self._lengths[s] = n

    def _shard_params(self, shard: int) -> dict[str, Any]:
        params = dict(self._params)
        if params.get("seed") is not None:
            params["seed"] = params["seed"] + shard  # each shard its own levels, reproducibly
        return params

    def _reload(self, shard: int) -> None:
        import logging

        logging.getLogger("kelpra_shard").warning("kelpra_shard: shard %d was lost; it is reloaded from its file", shard)
        try:
            self._ray.kill(self._actors[shard], no_restart=True)
        except Exception:
            pass
        self._place([shard])

    def _call(self, calls: dict[int, Callable[[Any], Any]]) -> dict[int, Any]:
        self._check_open()
        return fan_out(self._ray, self._actors, calls, self._reload, Recovery())

    def _check_open(self) -> None:
        if not self._actors:
            raise RuntimeError("the index is closed")

    def close(self) -> None:
        """Stops the shards' actors (their files stay: open() reopens them)."""
        actors, self._actors = self._actors, []
        for actor in actors:
            if actor is not None:
                try:
                    self._ray.kill(actor, no_restart=True)
                except Exception:
                    pass
        owned, self._owned = self._owned, False
        _runtime.release_for(owned)

    def __enter__(self) -> _ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return not self._actors

    @property
    def shards(self) -> int:
        return int(self._state["shards"])

    @property
    def dim(self) -> int:
        return int(self._params["dim"])

    @property
    def metric(self) -> str:
        return str(self._params.get("metric", "euclidean"))

    def _pids(self) -> Any:
        return self._ray.get([a.ready.remote() for a in self._actors])

    # -- checks by kelpra_index -------------------------------------------

    def _probe(self, dim: int | None = None) -> Any:
        """An index of one row holding a value of every attribute the index
        knows; with ``dim``, a flat one of that width without the row."""
        if dim is not None:
            return kelpra_index.FlatIndex(dim)
        probe = KINDS[self._kind](**self._params)
        schema = self._state["schema"]
        metadata = {name: [_SAMPLES[kind]] for name, kind in schema.items()} or None
        probe.add(np.zeros((1, self.dim)), [_PROBE_ID], metadata, threads=1)
        return probe

    def _check_vectors(self, vectors: Any) -> tuple[NDArray[np.float64], bool]:
        x = np.asarray(vectors) if isinstance(vectors, np.ndarray) else None
        if x is None:
            try:
                x = np.asarray(vectors)
            except (ValueError, TypeError):
                self._probe(self.dim).add(vectors)  # kelpra_index's own refusal
                raise
        real = x.dtype.kind in "biuf"
        self._probe(self.dim).add(x[:1] if real and x.ndim == 2 else x, threads=1)
        x = np.ascontiguousarray(x, dtype=np.float64)
        single = x.ndim == 1
        rows = x.reshape(-1, self.dim) if single else x
        for start in range(0, len(rows), 65536):
            bad = ~np.isfinite(rows[start:start + 65536]).all(axis=1)
            if bad.any():
                at = start + int(np.argmax(bad))
                place = "the vector" if single else f"row {at}"
                raise ValueError(f"vectors: {place} holds NaN or infinity")
        return rows, single

    # -- the methods of FlatIndex and HNSWIndex ---------------------------

    @_serialised
    def add(self, vectors: Any, ids: Any = None, metadata: Any = None) -> None:
        """Stores vectors under ids (default: the next consecutive ones); an
        id already stored has its vector and metadata replaced on its shard.
        Returns once every shard holding a part has saved it to its file."""
        self._check_open()
        rows, single = self._check_vectors(vectors)
        n = len(rows)
        if ids is None:
            ids = np.arange(self._state["next_id"], self._state["next_id"] + n, dtype=np.uint64)
        self._probe_metadata(n, single, ids, metadata)
        keys = np.atleast_1d(np.asarray(ids)).astype(np.uint64)
        columns = {}
        if metadata is not None:
            columns = {name: _column(values, single) for name, values in metadata.items()}
        schema = dict(self._state["schema"])
        for name, column in columns.items():
            kind = next((t for t in map(_type_name, column) if t is not None), None)
            if kind is not None:
                schema.setdefault(name, kind)
        if n == 0:
            return
        self._state["schema"] = schema
        self._state["next_id"] = max(int(self._state["next_id"]), int(keys.max()) + 1)
        self._save_manifest()
        parts = {s: p for s, p in enumerate(split(keys, self.shards)) if len(p)}
        put = self._ray.put
        requests = {
            s: (put(rows[p]), keys[p], {name: _take(c, p) for name, c in columns.items()} or None)
            for s, p in parts.items()
        }
        answers = self._call({s: _method("add", *r) for s, r in requests.items()})
        for s, length in answers.items():
            self._lengths[s] = length

    def _probe_metadata(self, n: int, single: bool, ids: Any, metadata: Any) -> None:
        """kelpra_index checks the ids and metadata on the probe, with rows of
        one zero for the caller's vectors."""
        probe = kelpra_index.FlatIndex(1)
        schema = self._state["schema"]
        if schema:
            probe.add(np.zeros((1, 1)), [_PROBE_ID], {name: [_SAMPLES[kind]] for name, kind in schema.items()})
        probe.add(np.zeros(1) if single else np.zeros((n, 1)), ids, metadata, threads=1)

    def _ids(self, ids: Any) -> tuple[NDArray[np.uint64], bool]:
        """The ids as kelpra_index reads them (its refusals), and whether one
        id was given."""
        try:
            kelpra_index.FlatIndex(1).get(ids)
        except KeyError:
            pass
        one = np.ndim(ids) == 0
        return np.atleast_1d(np.asarray(ids, dtype=object)).astype(np.uint64), one

    def _missing(self, keys: NDArray[np.uint64]) -> None:
        """KeyError for the first id (in the caller's order) that no shard holds."""
        parts = split(keys, self.shards)
        found = self._call({s: _method("contains", keys[p]) for s, p in enumerate(parts) if len(p)})
        present = np.zeros(len(keys), dtype=bool)
        for s, hits in found.items():
            present[parts[s]] = hits
        if not present.all():
            raise KeyError(int(keys[int(np.argmin(present))]))

    @_serialised
    def remove(self, ids: Any) -> None:
        """Removes the vectors of ids (KeyError, removing none, if one is not
        stored); returns once the shards concerned have saved."""
        self._check_open()
        keys, _ = self._ids(ids)
        self._missing(keys)
        parts = {s: p for s, p in enumerate(split(keys, self.shards)) if len(p)}
        answers = self._call({s: _method("remove", keys[p]) for s, p in parts.items()})
        for s, length in answers.items():
            self._lengths[s] = length

    def _gather(self, method: str, ids: Any) -> tuple[list[Any], bool]:
        keys, one = self._ids(ids)
        self._missing(keys)
        parts = {s: p for s, p in enumerate(split(keys, self.shards)) if len(p)}
        answers = self._call({s: _method(method, keys[p]) for s, p in parts.items()})
        out: list[Any] = [None] * len(keys)
        for s, p in parts.items():
            for at, value in zip(p.tolist(), answers[s]):
                out[at] = value
        return out, one

    @_serialised
    def get(self, ids: Any) -> NDArray[np.float64]:
        """The stored vectors of ids: one row per id, or one vector for one id."""
        self._check_open()
        rows, one = self._gather("get", ids)
        vectors = np.array(rows, dtype=np.float64).reshape(len(rows), self.dim)
        return vectors[0] if one else vectors

    @_serialised
    def metadata(self, ids: Any) -> Any:
        """The metadata of ids: one dict per id (a list), or one dict for one id."""
        self._check_open()
        rows, one = self._gather("metadata", ids)
        return rows[0] if one else rows

    @_serialised
    def __contains__(self, id: object) -> bool:
        self._check_open()
        try:
            keys, one = self._ids(id)
        except (TypeError, ValueError):
            return False
        if not one:
            return False
        s = split(keys, self.shards)
        shard = next(i for i, p in enumerate(s) if len(p))
        return bool(self._call({shard: _method("contains", keys)})[shard][0])

    def __len__(self) -> int:
        return sum(self._lengths)

    def _search(self, queries: Any, k: Any, options: dict[str, Any]) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
        self._check_open()
        self._probe().search(queries, k, threads=1, **options)  # kelpra_index's refusals
        k = operator.index(k)
        q = np.asarray(queries, dtype=np.float64)
        single = q.ndim == 1
        q = np.ascontiguousarray(q.reshape(-1, self.dim))
        threads = self._policy.threads(len(q), self._threads)
        if self._policy.by_value(q.nbytes):
            request = pack_request(q, k, options, threads)
            answers = self._call({s: _method("search_packed", request) for s in range(self.shards)})
            parts = [unpack_answer(answers[s]) for s in range(self.shards)]
        else:
            ref = self._ray.put(q)
            answers = self._call({s: _method("search", ref, k, options, threads) for s in range(self.shards)})
            parts = [answers[s] for s in range(self.shards)]
        ids, distances = merge(parts, k)
        return (ids[0], distances[0]) if single else (ids, distances)


class ShardedFlatIndex(_ShardedIndex):
    """A ``kelpra_index.FlatIndex`` spread over shards, one per Ray actor:
    the same results, ids and distances bit for bit."""

    _kind = "flat"

    def __init__(self, dim: int, metric: str = "euclidean", *, shards: int | None = None, address: str | None = None,
                 path: str | os.PathLike[str] | None = None, num_cpus: float = 1, memory: int | None = None,
                 resources: dict[str, float] | None = None) -> None:
        super().__init__({"dim": dim, "metric": metric}, shards=shards, address=address, path=path,
                         num_cpus=num_cpus, memory=memory, resources=resources)

    @_serialised
    def search(self, queries: Any, k: int = 10, *, filter: Any = None) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
        """The k nearest stored vectors of each query over every shard, most
        similar first, ties by ascending id: (ids, distances)."""
        return self._search(queries, k, {"filter": filter})

    def __repr__(self) -> str:
        return f"ShardedFlatIndex(dim={self.dim}, metric={self.metric!r}, shards={self.shards}, len={len(self)}, path={self.path!r})"


class ShardedHNSWIndex(_ShardedIndex):
    """A ``kelpra_index.HNSWIndex`` per shard, one per Ray actor; a search
    walks every shard's graph and merges their k best."""

    _kind = "hnsw"

    def __init__(self, dim: int, metric: str = "euclidean", m: int = 16, ef_construction: int = 200, ef_search: int = 64,
                 seed: int | None = None, *, shards: int | None = None, address: str | None = None,
                 path: str | os.PathLike[str] | None = None, num_cpus: float = 1, memory: int | None = None,
                 resources: dict[str, float] | None = None) -> None:
        params = {"dim": dim, "metric": metric, "m": m, "ef_construction": ef_construction, "ef_search": ef_search, "seed": seed}
        super().__init__(params, shards=shards, address=address, path=path, num_cpus=num_cpus, memory=memory, resources=resources)

    @_serialised
    def search(self, queries: Any, k: int = 10, *, filter: Any = None, ef: int | None = None) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
        """The k nearest vectors each shard's graph finds, merged: (ids, distances)."""
        return self._search(queries, k, {"filter": filter, "ef": ef})

    @property
    def m(self) -> int:
        return int(self._params["m"])

    @property
    def ef_construction(self) -> int:
        return int(self._params["ef_construction"])

    @property
    def ef_search(self) -> int:
        return int(self._params["ef_search"])

    def __repr__(self) -> str:
        return (f"ShardedHNSWIndex(dim={self.dim}, metric={self.metric!r}, m={self.m}, shards={self.shards}, "
                f"len={len(self)}, path={self.path!r})")


def open(path: str | os.PathLike[str], address: str | None = None) -> _ShardedIndex:
    """Reopens the sharded index saved in the folder ``path`` (by an index
    closed, or by a driver that ended): every vector, id and metadata value
    its shards had saved."""
    folder = os.fspath(path)
    with builtins.open(os.path.join(folder, MANIFEST)) as file:
        state = json.load(file)
    if state.get("format") != FORMAT:
        raise ValueError(f"{folder}: sharded index format {state.get('format')!r}, this version reads {FORMAT}")
    cls: type[_ShardedIndex] = {"flat": ShardedFlatIndex, "hnsw": ShardedHNSWIndex}[state["kind"]]
    index: _ShardedIndex = object.__new__(cls)
    _ShardedIndex.__init__(index, state["params"], shards=None, address=address, path=folder,
                           num_cpus=0, memory=None, resources=None, _state=state)
    return index

