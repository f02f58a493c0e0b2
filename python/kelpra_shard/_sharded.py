"""ShardedFlatIndex and ShardedHNSWIndex: kelpra_index indexes in Ray actors.

Each shard is one ``kelpra_index`` index, held by one actor per replica,
with the ids that ``_placement`` routes to it and its file
``shard-NNNN.kidx`` under the index's folder, with the log of the writes
made after it ``shard-NNNN.kidx.log`` (both written by the shard's first
replica; ``_writelog``). The folder also holds ``kelpra-shard.json``, the
index's description (kind, parameters, shard and replica counts, Ray
options, the next default id, the metadata attributes with their types and
the number of writes committed).

Arguments are checked by kelpra_index itself before any shard is called
(``_checks``), so a refused call raises the error ``FlatIndex`` or
``HNSWIndex`` raises and stores nothing. A write that fails later, on a
shard, is undone on every shard: each shard stages its part in its log, the
write is committed in the description once every shard has staged, and a
shard loads the records of committed writes only (``_store``).
"""

from __future__ import annotations

import builtins
import json
import logging
import math
import operator
import os
import tempfile
import threading
from collections.abc import Callable
from typing import Any, ParamSpec, SupportsIndex, TypeVar

import numpy as np
from numpy.typing import NDArray

import kelpra_index

from . import _checks, _runtime, _sources
from ._errors import ShardError
from ._fanout import fan_out
from ._lane import Lanes, new_secret
from ._merge import merge
from ._placement import actor_options, bundle, slice_rows, split, threads_of
from ._policy import SearchPolicy, pack_request, unpack_answer
from ._recovery import Recovery, Replicas
from ._store import KINDS, ShardStore, give_back, ray_cancelled, ray_node, settle

MANIFEST = "kelpra-shard.json"
# Folders of format 1 hold each shard's file alone; format 2 adds the logs,
# which a reader of format 1 would not replay, so it refuses them.
FORMAT = 2
FORMATS = (1, 2)
# Seconds the shards' actors may take to be placed and to load their files,
# and to fold their logs into their files when the index closes.
PLACEMENT_TIMEOUT = 120.0
FOLD_TIMEOUT = 120.0
# Times the commits of a write are sent when Ctrl-C stops them.
COMMIT_ATTEMPTS = 5

P = ParamSpec("P")
R = TypeVar("R")
Key = tuple[int, int]  # (shard, replica)

_log = logging.getLogger("kelpra_shard")


def _serialised(method: Callable[P, R]) -> Callable[P, R]:
    """Calls on one index run one at a time (the index's lock)."""

    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        with args[0]._lock:  # type: ignore[attr-defined]
            return method(*args, **kwargs)

    call.__name__, call.__qualname__, call.__doc__ = method.__name__, method.__qualname__, method.__doc__
    return call


def _gives_back(method: Callable[P, R]) -> Callable[P, R]:
    """A write gives this process's free C heap back once it has returned,
    when its temporaries (the ids, each shard's positions, the slices) are
    freed too: a trim before that keeps them, about 15 MB after an add of
    1,000,000 rows."""

    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        out = method(*args, **kwargs)
        give_back()
        return out

    call.__name__, call.__qualname__, call.__doc__ = method.__name__, method.__qualname__, method.__doc__
    return call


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


def _positive(name: str, value: Any) -> None:
    if value is not None and (isinstance(value, bool) or operator.index(value) < 1):
        raise ValueError(f"{name} must be at least 1, got {value!r}")


class _ShardedIndex:
    _kind = ""

    def __init__(self, params: dict[str, Any], *, shards: int | None, replicas: int, address: str | None,
                 path: str | os.PathLike[str] | None, num_cpus: float, memory: int | None,
                 resources: dict[str, float] | None, _state: dict[str, Any] | None = None) -> None:
        self._lock = threading.RLock()
        self._held: list[list[Any]] = []  # each shard's actors, one per replica
        self._groups: list[Any] = []
        self._owned = False
        self._policy = SearchPolicy()
        self._lanes: Lanes[Key] = Lanes()
        self._laneless: set[Key] = set()  # replicas asked for a lane that have none
        if _state is None:
            # kelpra_index refuses bad parameters, before Ray starts. They are
            # kept as it reads them (plain ints, the metric's and the dtype's
            # names), since the description is JSON: numpy integers, a str
            # enumeration or numpy.float32 are accepted there too.
            probe = KINDS[self._kind](**params)
            params = {**params, **{name: getattr(probe, name) for name in params if name != "seed"}}
            if params.get("seed") is not None:
                params["seed"] = operator.index(params["seed"])
            _positive("shards", shards)
            _positive("replicas", replicas)
            if not num_cpus > 0:  # NaN too
                raise ValueError(f"num_cpus must be above 0, got {num_cpus!r}")
            if num_cpus == math.inf:
                raise ValueError(f"num_cpus must be finite, got {num_cpus!r}")
            # Plain ints for the description (JSON), as for the parameters.
            shards, replicas = None if shards is None else operator.index(shards), operator.index(replicas)
            memory = None if memory is None else operator.index(memory)
            num_cpus = num_cpus.item() if isinstance(num_cpus, np.generic) else num_cpus
            folder = tempfile.mkdtemp(prefix="kelpra-shard-") if path is None else os.fspath(path)
            os.makedirs(folder, exist_ok=True)
            if os.path.exists(os.path.join(folder, MANIFEST)):
                raise FileExistsError(f"{folder} already holds a sharded index: kelpra_shard.open() reopens it")
            _state = {"kind": self._kind, "params": params, "shards": shards,
                      "replicas": replicas,
                      "options": {"num_cpus": num_cpus, "memory": memory, "resources": resources},
                      "next_id": 0, "schema": {}, "writes": 0}
        else:
            folder = os.fspath(path)  # type: ignore[arg-type]
        _state.setdefault("replicas", 1)
        _state.setdefault("writes", 0)
        _state["format"] = FORMAT  # its shards may write logs from now on
        self.path = folder
        self._params = dict(_state["params"])
        self._state = _state
        try:
            self._ray, self._owned = _connect(address)
            options = _state["options"]
            if _state["shards"] is None:
                total = float(self._ray.cluster_resources().get("CPU", 0))
                _state["shards"] = max(1, int(total // (options["num_cpus"] * self.replicas)))
            self._options = actor_options(options["num_cpus"], options["memory"], options["resources"])
            self._threads = threads_of(options["num_cpus"])
            self._held = [[None] * self.replicas for _ in range(self.shards)]
            self._lengths = [0] * self.shards
            self._replica_set = Replicas(self.shards, self.replicas)
            self._loading: dict[Key, Any] = {}
            self._save_manifest()
            if self.replicas > 1:
                self._group(options)
            self._place([(s, r) for s in range(self.shards) for r in range(self.replicas)])
        except BaseException:
            self.close()
            raise

    # -- shards -----------------------------------------------------------

    def _file(self, shard: int) -> str:
        return os.path.join(self.path, f"shard-{shard:04d}.kidx")

    def _save_manifest(self) -> None:
        _write_json(os.path.join(self.path, MANIFEST), self._state)

    def _timeout(self, shard: int) -> ShardError:
        return ShardError(shard, f"shard {shard} could not be placed within {PLACEMENT_TIMEOUT:g} s "
                          f"(it asks for {self._options}); the cluster lacks the resources")

    def _group(self, options: dict[str, Any]) -> None:
        """One placement group per shard, a bundle per replica, spread over
        the nodes (on different nodes where the cluster has them)."""
        util = self._ray.util
        one = bundle(options["num_cpus"], options["memory"], options["resources"])
        self._groups = [util.placement_group([one] * self.replicas, strategy="SPREAD") for _ in range(self.shards)]
        ready = [g.ready() for g in self._groups]
        done, _ = self._ray.wait(ready, num_returns=len(ready), timeout=PLACEMENT_TIMEOUT)
        if len(done) < len(ready):
            raise self._timeout(next(s for s, r in enumerate(ready) if r not in done))

    def _spawn(self, key: Key) -> Any:
        """A new actor for a shard's replica, loading the shard's file and
        the committed writes of its log; its ``size`` call answers once it
        has."""
        s, r = key
        options = dict(self._options)
        if self._groups:
            strategies = self._ray.util.scheduling_strategies
            options["scheduling_strategy"] = strategies.PlacementGroupSchedulingStrategy(
                placement_group=self._groups[s], placement_group_bundle_index=r)
        remote = self._ray.remote(ShardStore).options(**options)
        self._lanes.drop(key)
        self._laneless.discard(key)
        self._held[s][r] = remote.remote(self._kind, self._shard_params(s), self._file(s), self._threads,
                                           ray_cancelled, r == 0, int(self._state["writes"]))
        return self._held[s][r].size.remote()

    def _place(self, keys: list[Key]) -> None:
        """New actors for the replicas, each loading its shard's file, waited for."""
        refs = [self._spawn(key) for key in keys]
        try:
            lengths = self._ray.get(refs, timeout=PLACEMENT_TIMEOUT)
        except self._ray.exceptions.GetTimeoutError:
            waiting = [key for key, ref in zip(keys, refs) if not self._ray.wait([ref], timeout=0)[0]]
            raise self._timeout(waiting[0][0]) from None
        for (s, _), n in zip(keys, lengths):
            self._lengths[s] = n

    def _shard_params(self, shard: int) -> dict[str, Any]:
        params = dict(self._params)
        if params.get("seed") is not None:  # each shard its own levels, reproducibly
            params["seed"] = (params["seed"] + shard) % 2**64
        return params

    def _kill(self, key: Key) -> None:
        try:
            self._ray.kill(self._held[key[0]][key[1]], no_restart=True)
        except Exception:
            pass

    def _reload(self, key: Key) -> None:
        """Replaces a lost replica by one loading its shard's file, waited for."""
        self._warn(key)
        self._kill(key)
        self._loading.pop(key, None)
        self._replica_set.loaded(*key)
        self._place([key])

    def _reload_later(self, key: Key) -> None:
        """Replaces a lost replica; reads leave it out until it has loaded."""
        self._warn(key)
        self._kill(key)
        self._loading[key] = self._spawn(key)
        self._replica_set.reloading(*key)

    def _warn(self, key: Key) -> None:
        if self.replicas == 1:
            _log.warning("kelpra_shard: shard %d was lost; it is reloaded from its file", key[0])
        else:
            _log.warning("kelpra_shard: replica %d of shard %d was lost; it is reloaded from its file", key[1], key[0])

    def _poll_loading(self) -> None:
        """Takes back into the reads the replicas that have loaded their file
        (one lost again while loading is reloaded again)."""
        if not self._loading:
            return
        done, _ = self._ray.wait(list(self._loading.values()), num_returns=len(self._loading), timeout=0)
        for key, ref in list(self._loading.items()):
            if ref in done:
                del self._loading[key]
                try:
                    self._ray.get(ref)
                except self._ray.exceptions.RayActorError:
                    self._reload_later(key)
                    continue
                self._replica_set.loaded(*key)

    def _call(self, calls: dict[int, Callable[[Any], Any]], replicas: list[int] | None = None) -> dict[int, Any]:
        """A read on one replica of each shard called (searches, get, ...):
        the next ones in turn, or those given."""
        self._check_open()
        self._poll_loading()
        chosen = dict(enumerate(self._replica_set.for_read() if replicas is None else replicas))
        recovery = Recovery()

        def lost(s: int) -> None:
            other = self._replica_set.instead_of(s, chosen[s])
            if other is None:
                recovery.allow(s)
                self._reload((s, chosen[s]))
            else:
                self._reload_later((s, chosen[s]))
                chosen[s] = other

        return fan_out(self._ray, calls, lambda s: self._held[s][chosen[s]], lost)

    def _call_all(self, calls: dict[Key, Callable[[Any], Any]],
                  replay: Callable[[Key], None] | None = None) -> dict[Key, Any]:
        """A call on the replicas named (writes), a lost one reloaded (and
        sent again, by ``replay``, what the call's write had sent it before)
        and sent the call again."""
        recovery = Recovery()

        def lost(key: Key) -> None:
            while True:
                recovery.allow(key[0])
                self._reload(key)
                try:
                    if replay is not None:
                        replay(key)
                    return
                except self._ray.exceptions.RayActorError:
                    continue

        return fan_out(self._ray, calls, lambda key: self._held[key[0]][key[1]], lost)

    def _write(self, slices: dict[int, int], piece: Callable[[int, int], tuple[Any, ...]], method: str,
               state: dict[str, Any]) -> None:
        """A write on the shards of ``slices``: every replica of each applies
        its part, in ``slices[s]`` slices whose arguments ``piece(s, j)``
        makes when they are sent (every slice but the last through
        ``append``, the last through ``method``, which stages the part).
        The slices go in rounds, one per shard at a time, so that the object
        store holds at most a round of them. The write (and ``state``, the
        description's new values) is then committed in the description, and
        each shard's staged file replaces its file. If any shard fails before
        the commit, every shard goes back to its file and the write is undone."""
        self._check_open()
        self._poll_loading()
        write = int(self._state["writes"]) + 1
        keys = [(s, r) for s in slices for r in range(self.replicas)]
        done = 0  # rounds every shard has applied

        def replay(key: Key) -> None:  # a replica reloaded from its file: the rounds before again
            for j in range(min(done, slices[key[0]])):
                self._ray.get(self._held[key[0]][key[1]].append.remote(write, *piece(key[0], j)))

        try:
            for j in range(max(slices.values(), default=0)):
                args = {s: piece(s, j) for s, count in slices.items() if j < count}
                name = {s: method if j == slices[s] - 1 else "append" for s in args}
                self._call_all({key: _method(name[key[0]], write, *args[key[0]]) for key in keys if key[0] in args},
                               replay)
                del args  # the round's slices leave the object store
                done = j + 1
        except BaseException:
            self._undo(keys, write)
            raise
        self._commit(keys, write, state)

    def _commit(self, keys: list[Key], write: int, state: dict[str, Any]) -> None:
        """Counts the write in the description, then has every replica take
        it as committed. Whatever stops the description's save (a Ctrl-C
        included) before the description is in place undoes the write; once
        it is in place the write is committed, so after a Ctrl-C the commits
        are sent all the same, and again after a Ctrl-C among them (a commit
        taken twice is taken once), before the call goes on: every shard then
        counts the write, and len()."""
        before = {name: self._state[name] for name in (*state, "writes")}
        self._state.update(state, writes=write)
        stopped: BaseException | None = None
        try:
            self._save_manifest()
        except BaseException as error:
            if self._saved_writes() != write:
                self._state.update(before)
                self._undo(keys, write)
                raise
            if not isinstance(error, KeyboardInterrupt):
                raise  # committed: a shard takes it at its next write or load
            stopped = error  # a Ctrl-C after the description was in place
        for _ in range(COMMIT_ATTEMPTS):
            try:
                answers = self._call_all({key: _method("commit", write) for key in keys})
            except KeyboardInterrupt as error:
                stopped = stopped or error
                continue
            for (s, _), length in answers.items():
                self._lengths[s] = length
            break
        if stopped is not None:
            raise stopped

    def _saved_writes(self) -> int | None:
        """The count of writes of the description on disk (None if unreadable)."""
        try:
            with builtins.open(os.path.join(self.path, MANIFEST)) as file:
                return int(json.load(file)["writes"])
        except Exception:
            return None

    def _write_once(self, args: dict[int, tuple[Any, ...]], method: str, state: dict[str, Any]) -> None:
        """A write whose part on each shard of ``args`` is one call."""
        self._write(dict.fromkeys(args, 1), lambda s, j: args[s], method, state)

    def _undo(self, keys: list[Key], write: int) -> None:
        """Every replica back at its shard's committed state; one that cannot
        be asked to is replaced by a new actor loading it."""
        try:
            self._call_all({key: _method("abort", write) for key in keys})
        except BaseException:
            for key in keys:
                self._kill(key)
            try:
                self._place(keys)
            except BaseException as error:  # the caller's error is the one raised
                _log.warning("kelpra_shard: the shards could not be put back at their files: %s", error)

    def _check_open(self) -> None:
        if not self._held:
            raise RuntimeError("the index is closed")

    def close(self) -> None:
        """Folds each shard's log into its file, so that a reopened shard
        loads its file alone, and stops the shards' actors (their files
        stay: open() reopens them)."""
        self._lanes.close()
        actors, self._held = self._held, []
        try:
            self._fold([row[0] for row in actors if row and row[0] is not None])
        finally:
            self._stop(actors)

    def _fold(self, writers: list[Any]) -> None:
        """Each writer's log folded into its file, as far as they answer: a
        log left as it is holds the same writes."""
        if not writers:
            return
        try:
            self._ray.get([writer.fold.remote() for writer in writers], timeout=FOLD_TIMEOUT)
        except Exception as error:
            _log.info("kelpra_shard: the shards' logs were not all folded into their files: %s", error)

    def _stop(self, actors: list[list[Any]]) -> None:
        for actor in (a for row in actors for a in row):
            if actor is not None:
                try:
                    self._ray.kill(actor, no_restart=True)
                except Exception:
                    pass
        groups, self._groups = self._groups, []
        for group in groups:
            try:
                self._ray.util.remove_placement_group(group)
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
        return not self._held

    @property
    def shards(self) -> int:
        return int(self._state["shards"])

    @property
    def replicas(self) -> int:
        return int(self._state["replicas"])

    @property
    def dim(self) -> int:
        return int(self._params["dim"])

    @property
    def metric(self) -> str:
        return str(self._params.get("metric", "euclidean"))

    @property
    def dtype(self) -> str:
        """The element type of the stored vectors ("float64" or "float32")."""
        return str(self._params.get("dtype", "float64"))

    def _described(self) -> str:
        wide = "" if self.dtype == "float64" else f", dtype={self.dtype!r}"
        return f"shards={self.shards}, replicas={self.replicas}, len={len(self)}{wide}, path={self.path!r}"

    @property
    def _actors(self) -> list[Any]:
        """Each shard's first replica's actor (for tools that call them)."""
        return [row[0] for row in self._held]

    def _pids(self, replica: int = 0) -> Any:
        return self._ray.get([row[replica].ready.remote() for row in self._held])

    # -- checks by kelpra_index -------------------------------------------

    def _probe(self) -> Any:
        """An index of one row holding a value of every attribute the index knows."""
        probe = KINDS[self._kind](**self._params)
        schema = self._state["schema"]
        metadata = {name: [_checks.SAMPLES[kind]] for name, kind in schema.items()} or None
        probe.add(np.zeros((1, self.dim)), [_checks.PROBE_ID], metadata, threads=1)
        return probe

    # -- the methods of FlatIndex and HNSWIndex ---------------------------

    @_serialised
    @_gives_back
    def add(self, vectors: Any, ids: Any = None, metadata: Any = None) -> None:
        """Stores vectors under ids (default: the next consecutive ones); an
        id already stored has its vector and metadata replaced on its shard.
        ``vectors`` may be an array, an object ref of one (or a list of them)
        or a ``ray.data.Dataset`` (a ``vectors`` column, optionally ``ids``,
        and metadata columns), read by tasks beside the data, never by the
        driver. Returns once every shard holding a part has saved it; a call
        that fails on any shard stores nothing."""
        self._check_open()
        blocks = _sources.blocks(self._ray, vectors)
        if blocks is not None:
            return self._add_blocks(blocks, ids, metadata, dataset=not isinstance(vectors, (list, tuple, self._ray.ObjectRef)))
        rows, single = _checks.vectors(self.dim, vectors, self.dtype)
        n = len(rows)
        if ids is None:
            ids = _checks.default_ids(int(self._state["next_id"]), n, single)
        metadata = _checks.readable(metadata)
        _checks.ids_and_metadata(self._state["schema"], n, single, ids, metadata)
        keys = _checks.keys(ids)
        columns = _checks.columns(metadata, single)
        if n == 0:
            return
        schema = _checks.schema_with(self._state["schema"], columns)
        state = {"schema": schema, "next_id": max(int(self._state["next_id"]), int(keys.max()) + 1)}
        columns = _checks.as_schema(columns, schema)
        parts = {s: p for s, p in enumerate(split(keys, self.shards)) if len(p)}
        step = slice_rows(self.dim, self.dtype)

        def piece(s: int, j: int) -> tuple[Any, ...]:
            at = parts[s][j * step:(j + 1) * step]
            rows_here = _checks.converted(rows[at], self.dtype)
            return (self._ray.put((rows_here, keys[at], {name: _checks.take(c, at) for name, c in columns.items()} or None)),)

        self._write({s: -(-len(p) // step) for s, p in parts.items()}, piece, "add", state)

    def _add_blocks(self, blocks: list[Any], ids: Any, metadata: Any, dataset: bool) -> None:
        """An add whose blocks are read by tasks beside them (``_sources``)."""
        if dataset and (ids is not None or metadata is not None):
            raise TypeError("add: a dataset brings its own ids and metadata (its 'ids' and other columns)")
        schema = self._state["schema"]
        # The tasks reserve no CPU: the shards' actors may hold every one.
        inspect = self._ray.remote(_sources.inspect).options(num_cpus=0)
        found = self._ray.get([inspect.remote(b, self.dim, self.dtype, schema) for b in blocks])
        for answer in found:
            if isinstance(answer, BaseException):
                raise answer
        counts = [n for n, _, _ in found]
        total = sum(counts)
        extras: list[Any] = [None] * len(blocks)
        if ids is not None or metadata is not None:
            given = _checks.default_ids(int(self._state["next_id"]), total, False) if ids is None else ids
            metadata = _checks.readable(metadata)
            _checks.ids_and_metadata(schema, total, False, given, metadata)
            keys = _checks.keys(given)
            columns = _checks.columns(metadata, False)
            columns = _checks.as_schema(columns, _checks.schema_with(schema, columns))
            bounds = np.cumsum([0, *counts])
            extras = [(keys[a:b], {name: c[a:b] for name, c in columns.items()} or None) for a, b in zip(bounds, bounds[1:])]
            found = [(n, int(k.max()) if len(k) else None, _checks.schema_with(schema, columns)) for (n, _, _), (k, _) in zip(found, extras)]
        # The tasks number the rows of blocks without ids from the next id;
        # kelpra_index's refusal if the last of them would pass the largest id.
        ends = [a + n for a, (n, top, _) in zip(np.cumsum([0, *counts]).tolist(), found) if n and top is None]
        if ends:
            _checks.default_ids(int(self._state["next_id"]) + max(ends) - 1, 1, False)
        if total == 0:
            return
        new_schema = _checks.schema_of_blocks(schema, [kinds for _, _, kinds in found])
        tops = [top for _, top, _ in found if top is not None]
        start = int(self._state["next_id"])
        next_id = max([start + total] if len(tops) < len(found) else [start, *(t + 1 for t in tops)])
        part = self._ray.remote(_sources.part).options(num_cpus=0, num_returns=self.shards)
        offsets = np.cumsum([0, *counts]).tolist()
        given = [i for i in range(len(blocks)) if counts[i]]
        cut: dict[int, list[Any]] = {}  # the parts of the round's block (one block at a time)

        def piece(s: int, j: int) -> tuple[Any, ...]:
            if j not in cut:
                i = given[j]
                cut.clear()
                parts = part.remote(blocks[i], start + offsets[i], self.shards, extras[i], self.dtype, new_schema)
                cut[j] = [parts] if self.shards == 1 else parts
            return (cut[j][s],)

        # A round per block: its parts, cut by a task beside it, leave the
        # object store once the shards have taken them.
        self._write(dict.fromkeys(range(self.shards), len(given)), piece, "add",
                    {"schema": new_schema, "next_id": next_id})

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
    @_gives_back
    def remove(self, ids: Any) -> None:
        """Removes the vectors of ids (KeyError, removing none, if one is not
        stored); returns once the shards concerned have saved."""
        self._check_open()
        keys, _ = self._ids(ids)
        self._missing(keys)
        parts = {s: p for s, p in enumerate(split(keys, self.shards)) if len(p)}
        self._write_once({s: (keys[p],) for s, p in parts.items()}, "remove", {})

    def _compact(self, options: dict[str, Any]) -> None:
        """kelpra_index's ``compact`` on every shard, as one write: each
        replica compacts its index on the shard's threads, and each shard's
        file is saved again once all have; a failure on any shard puts every
        shard back at its file."""
        self._check_open()
        KINDS[self._kind](**self._params).compact(threads=1, **options)  # kelpra_index's refusals
        self._write_once({s: (options,) for s in range(self.shards)}, "compact", {})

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
    def get(self, ids: Any) -> NDArray[np.float64] | NDArray[np.float32]:
        """The stored vectors of ids, in the index's dtype: one row per id, or
        one vector for one id."""
        self._check_open()
        rows, one = self._gather("get", ids)
        vectors = np.array(rows, dtype=self.dtype).reshape(len(rows), self.dim)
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

    def _open_lanes(self, keys: list[Key]) -> None:
        """Asks the replicas that have not been asked yet to open a lane (a
        socket for small searches, on the driver's node only)."""
        new = [key for key in keys if not self._lanes.known(key) and key not in self._laneless]
        if not new:
            return
        secret, node = new_secret(), ray_node()
        refs = [self._held[s][r].open_lane.remote(secret, node) for s, r in new]
        for key, ref in zip(new, refs):
            try:
                address = self._ray.get(ref, timeout=PLACEMENT_TIMEOUT)
            except Exception:  # a lost shard: the search's Ray call finds out and reloads it
                address = None
            if address is None:
                self._laneless.add(key)
            else:
                self._lanes.opened(key, address, secret)

    def _small_search(self, request: Any) -> dict[int, Any]:
        """A small search's packed answers: through the lanes of the shards
        on this node, and through Ray for the others (and for any lane that
        broke, so that a lost shard is reloaded as in any call)."""
        if not self._policy.lanes:
            return self._call({s: _method("search_packed", request) for s in range(self.shards)})
        self._check_open()
        self._poll_loading()
        chosen = self._replica_set.for_read()
        keys = [(s, chosen[s]) for s in range(self.shards)]
        self._open_lanes(keys)
        got = self._lanes.exchange({key: request for key in keys})
        answers = {s: got[(s, r)] for s, r in keys if (s, r) in got}
        rest = [s for s in range(self.shards) if s not in answers]
        if rest:  # the same replicas, through Ray: one that is lost is found so
            answers.update(self._call({s: _method("search_packed", request) for s in rest}, chosen))
        return answers

    def _search(self, queries: Any, k: Any, options: dict[str, Any]) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
        self._check_open()
        self._probe().search(queries, k, threads=1, **options)  # kelpra_index's refusals
        k = operator.index(k)
        q = np.asarray(queries, dtype=np.float64)
        single = q.ndim == 1
        q = np.ascontiguousarray(q.reshape(-1, self.dim))
        threads = self._policy.threads(len(q), self._threads)
        if self._policy.by_value(q.nbytes):
            answers = self._small_search(pack_request(q, k, options, threads))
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

    def __init__(self, dim: int, metric: str = "euclidean", *, dtype: Any = "float64", shards: int | None = None,
                 address: str | None = None, path: str | os.PathLike[str] | None = None, num_cpus: float = 1,
                 memory: int | None = None, resources: dict[str, float] | None = None, replicas: int = 1) -> None:
        super().__init__({"dim": dim, "metric": metric, "dtype": dtype}, shards=shards, replicas=replicas, address=address, path=path,
                         num_cpus=num_cpus, memory=memory, resources=resources)

    @_serialised
    def search(self, queries: Any, k: int = 10, *, filter: Any = None) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
        """The k nearest stored vectors of each query over every shard, most
        similar first, ties by ascending id: (ids, distances)."""
        return self._search(queries, k, {"filter": filter})

    @_serialised
    def compact(self) -> None:
        """Drops the rows of removed and replaced vectors on every shard,
        giving their memory back (``FlatIndex.compact``); ids, vectors and
        metadata stay as they are. Returns once every shard has saved."""
        self._compact({})

    def __repr__(self) -> str:
        return f"ShardedFlatIndex(dim={self.dim}, metric={self.metric!r}, {self._described()})"


class ShardedHNSWIndex(_ShardedIndex):
    """A ``kelpra_index.HNSWIndex`` per shard, one per Ray actor; a search
    walks every shard's graph and merges their k best."""

    _kind = "hnsw"

    def __init__(self, dim: int, metric: str = "euclidean", m: int = 16, ef_construction: int = 200, ef_search: int = 64,
                 seed: int | None = None, *, dtype: Any = "float64", shards: int | None = None,
                 address: str | None = None, path: str | os.PathLike[str] | None = None, num_cpus: float = 1,
                 memory: int | None = None, resources: dict[str, float] | None = None, replicas: int = 1) -> None:
        params = {"dim": dim, "metric": metric, "m": m, "ef_construction": ef_construction, "ef_search": ef_search,
                  "seed": seed, "dtype": dtype}
        super().__init__(params, shards=shards, replicas=replicas, address=address, path=path, num_cpus=num_cpus,
                         memory=memory, resources=resources)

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

    @_serialised
    def compact(self, *, rebuild: bool | None = None) -> None:
        """Drops the rows of removed and replaced vectors on every shard and
        relinks or rebuilds its graph (``HNSWIndex.compact``, ``rebuild`` as
        there); ids, vectors and metadata stay as they are. Returns once
        every shard has saved."""
        self._compact({"rebuild": rebuild})

    @property
    def ef_search(self) -> int:
        """The ef of searches that give none, on every shard."""
        return int(self._params["ef_search"])

    @ef_search.setter
    def ef_search(self, value: SupportsIndex) -> None:
        self._set_ef_search(value)

    @_serialised
    def _set_ef_search(self, value: Any) -> None:
        """Sets the ef in the index's description (which every load of a
        shard's file applies: reloads, later replicas, open) and on every
        replica. A replica lost meanwhile is reloaded with it at its next
        call; one still loading gets it before its first read."""
        self._check_open()
        probe = kelpra_index.HNSWIndex(1)
        probe.ef_search = value  # HNSWIndex's refusals
        ef = probe.ef_search
        self._params["ef_search"] = self._state["params"]["ef_search"] = ef
        self._save_manifest()
        refs = {(s, r): self._held[s][r].set_ef_search.remote(ef)
                for s in range(self.shards) for r in range(self.replicas)}
        for key, ref in refs.items():
            if key in self._loading:  # queued behind its load, so before any read of it
                continue
            try:
                self._ray.get(ref)
            except self._ray.exceptions.RayActorError:
                pass

    def __repr__(self) -> str:
        return (f"ShardedHNSWIndex(dim={self.dim}, metric={self.metric!r}, m={self.m}, "
                f"ef_construction={self.ef_construction}, ef_search={self.ef_search}, {self._described()})")


def open(path: str | os.PathLike[str], address: str | None = None) -> _ShardedIndex:
    """Reopens the sharded index saved in the folder ``path`` (by an index
    closed, or by a driver that ended): every vector, id and metadata value
    its shards had saved."""
    folder = os.fspath(path)
    with builtins.open(os.path.join(folder, MANIFEST)) as file:
        state = json.load(file)
    if state.get("format") not in FORMATS:
        raise ValueError(f"{folder}: sharded index format {state.get('format')!r}, this version reads "
                         f"{' and '.join(map(str, FORMATS))}")
    cls: type[_ShardedIndex] = {"flat": ShardedFlatIndex, "hnsw": ShardedHNSWIndex}[state["kind"]]
    for shard in range(int(state["shards"])):  # after an earlier version's driver that ended mid-write
        settle(os.path.join(folder, f"shard-{shard:04d}.kidx"), int(state.get("writes", 0)))
    index: _ShardedIndex = object.__new__(cls)
    _ShardedIndex.__init__(index, state["params"], shards=None, replicas=1, address=address, path=folder,
                           num_cpus=0, memory=None, resources=None, _state=state)
    return index

