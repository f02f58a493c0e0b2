"""Shards on Ray: one actor per shard, fan-out, streamed building, recovery.

Each shard lives in one Ray actor that reserves one CPU, so a shard never
shares its core with another and a cluster without a free CPU refuses a new
shard at once instead of queueing it forever. Nothing else here reserves
CPUs: the driver does the merging itself and starts no tasks.

Building streams each shard's rows in chunks (about a quarter of a second of
work each, two in flight per shard), so progress is reported as it happens
and an interrupt is answered at once. Inserting chunk after chunk is the same
as inserting the rows in one call: ``create`` inserts one vector at a time.

A search that ends without its answers (an interrupt, an error) cancels
its outstanding calls: a queued one is dropped and a running one stops at its
next query, since Ray only flags a running call of a synchronous actor and the
shard asks for the flag between queries. An interrupted store stops the
actors that received part of it.

A shard whose actor died is rebuilt from the driver's record (the vectors in
the object store or the driver, the metadata rows in the driver) by a new
actor, and the call that noticed it is sent again. A rebuilt flat shard is
identical to the lost one; a rebuilt graph is a new graph over the same
vectors, since the module's random generator cannot be seeded.

Small searches (up to SMALL_BATCH query rows) are latency-bound: an ordinary
call on every shard costs Ray several milliseconds, most of it per call. A
run of them goes through a compiled graph over the searched shards' actors
(Ray's compiled graphs: shared-memory channels and a loop in each actor that
waits on them), which answers in about a millisecond. Compiling one takes
about half a second and, while it lives, its loop keeps one core busy in
each actor, so the graph is compiled only once a run of small searches has
spent about as long on ordinary calls as compiling takes (a short run never
pays for a graph it would not earn back; a long one pays at most about
twice), and is torn down after IDLE_SECONDS without a small search. Any
change of the actors (a rebuilt or stopped shard, close) tears it down first.
Whatever goes wrong on the compiled path, the graph is torn down and the call
takes the ordinary path, which does the recovery; a call interrupted while
waiting for the graph tears it down before the interrupt goes on, so no
later call can read the answer it left behind.
"""

from __future__ import annotations

import logging
import os
import pickle
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from . import _runtime
from ._errors import ShardError
from ._log import Batch, Log, Piece
from ._shard import FlatShard, HNSWShard

# Seconds a new shard may wait for its CPU before the call fails.
PLACEMENT_TIMEOUT = 60.0
# Seconds a new index waits for CPUs that stopping actors are giving back.
FREE_CPU_WAIT = 5.0
# Seconds of work a streamed chunk aims at.
CHUNK_SECONDS = 0.25
# Times a lost shard is rebuilt within one call before the call fails.
REBUILD_ATTEMPTS = 2
# Query rows of a search sent by value, and eligible for the compiled graph;
# a larger batch goes through the object store once.
SMALL_BATCH = 16
# Seconds a compile is expected to take until one has measured it, and the
# share of it a run of small searches spends on ordinary calls before a graph
# is compiled (1: the break-even of paying for calls against paying once).
COMPILE_SECONDS = 0.5
RENT_SHARE = 1.0
# Seconds without a small search after which a run ends and its graph is
# torn down.
IDLE_SECONDS = 1.0
# Bytes of each channel of a graph. A search whose request or answer could
# come near it takes the ordinary path.
CHANNEL_BYTES = 1 << 20


class ShardActor:
    """The body of a shard's actor: one shard and calls on it."""

    def __init__(self, kind: str, args: dict[str, Any]) -> None:
        if kind == "flat":
            self.shard: FlatShard | HNSWShard = FlatShard(args["dim"], args["metric"])
        else:
            self.shard = HNSWShard(args)
        # A compiled graph's searches run in a thread of their own beside
        # the ordinary calls: one shard operation at a time.
        self.lock = threading.Lock()

    def ready(self) -> int:
        return os.getpid()

    def add(self, vectors: Any, start: int, stop: int, first_id: int, rows: Any) -> float:
        with self.lock:
            return self.shard.add(vectors[start:stop], first_id, rows)

    def search(self, request: tuple[Any, int, Any]) -> Packed:
        # One argument: Ray serialises each argument of a call on its own.
        queries, k, filter = request
        if isinstance(queries, tuple):
            queries = unpack_rows(queries)
        else:  # a reference to the batch in the object store, read in place
            import ray

            queries = ray.get(queries)
        with self.lock:
            ids, distances = self.shard.search(queries, k, filter, _cancelled)
        return ids.shape, ids.tobytes(), distances.tobytes()


def _cancelled() -> bool:
    """Whether the caller cancelled the actor call being run (``ray.cancel``
    only flags a running call of a synchronous actor). A graph's loop is no
    cancellable call: False there."""
    import ray

    try:
        return bool(ray.get_runtime_context().is_canceled())
    except Exception:
        return False


# Small arrays travel as (shape, bytes): Ray moves bytes faster than arrays,
# which matters for the latency of a single search.
Packed = tuple[tuple[int, ...], bytes, bytes]


def pack_rows(rows: Any) -> tuple[tuple[int, ...], bytes]:
    return rows.shape, rows.tobytes()


def unpack_rows(packed: tuple[tuple[int, ...], bytes]) -> Any:
    shape, data = packed
    return np.frombuffer(data, dtype=np.float64).reshape(shape)


def unpack_answer(packed: Packed) -> tuple[Any, Any]:
    shape, ids, distances = packed
    return (
        np.frombuffer(ids, dtype=np.int64).reshape(shape),
        np.frombuffer(distances, dtype=np.float64).reshape(shape),
    )


_remote_class: Any = None


def _actor_class() -> Any:
    global _remote_class
    if _remote_class is None:
        import ray

        _remote_class = ray.remote(num_cpus=1, max_restarts=0, max_task_retries=0)(ShardActor)
    return _remote_class


class Stream:
    """The rows one shard still has to store, cut into chunks on demand."""

    def __init__(self, work: list[tuple[Batch, Piece]], rows: int) -> None:
        self.work = work
        self.rows = rows
        self.total = sum(p.stop - p.start for _, p in work)
        self.at = 0
        self.offset = 0
        self.inflight: list[Any] = []

    def next_chunk(self) -> tuple[Batch, int, int] | None:
        while self.at < len(self.work):
            batch, piece = self.work[self.at]
            start = piece.start + self.offset
            if start < piece.stop:
                stop = min(piece.stop, start + self.rows)
                self.offset += stop - start
                return batch, start, stop
            self.at += 1
            self.offset = 0
        return None


class _QuietGraph(logging.Filter):
    """Drops the compiled graphs' own log records (compiling, cancelling,
    tearing down, and the errors and tracebacks of a teardown after a shard
    was lost) when they come from a thread working for a fan-out: whatever
    fails there is answered by the ordinary path, which raises what it
    cannot recover from and reports a lost shard in one line."""

    def __init__(self) -> None:
        super().__init__()
        self.threads: set[int] = set()

    def filter(self, record: logging.LogRecord) -> bool:
        return record.thread not in self.threads


_quiet = _QuietGraph()
_GRAPH_LOGGER = "ray.dag.compiled_dag_node"
# Where a lost shard is reported: one warning line per rebuild.
_log = logging.getLogger("kelpra_shard")


class FanOut:
    """A compiled graph that sends one search request to each of a fixed
    list of actors and returns their answers in that order.

    A thread of its own compiles the graph, tears it down once it has been
    idle for IDLE_SECONDS or is closed, and ends; an interrupt in the caller
    therefore never leaves a compile or a teardown half done. Once closed, or
    once a search on it failed or was interrupted, it answers nothing more.
    """

    def __init__(self, ray: Any, actors: tuple[Any, ...]) -> None:
        self.ray = ray
        self.actors = actors
        self.compiled: Any = None
        self.error: BaseException | None = None
        self.compile_seconds = 0.0
        self.used = time.monotonic()
        self.closing = False
        self.lock = threading.Lock()  # one execution at a time; held to close
        self.ready = threading.Event()
        self.wake = threading.Event()
        logger = logging.getLogger(_GRAPH_LOGGER)
        if _quiet not in logger.filters:
            logger.addFilter(_quiet)
        self.keeper = threading.Thread(target=self._keep, name="kelpra-fanout", daemon=True)
        self.keeper.start()

    def serves(self, actors: tuple[Any, ...]) -> bool:
        return not self.closing and len(actors) == len(self.actors) and all(
            a is b for a, b in zip(actors, self.actors)
        )

    def wait(self) -> bool:
        """Waits for the compile; whether the graph is ready for searches."""
        self.ready.wait()
        return self.compiled is not None and not self.closing

    def search(self, request: Any) -> list[Any]:
        with self.lock:
            if self.closing:
                raise RuntimeError("the fan-out is closed")
            try:
                refs = self.compiled.execute(request)
                # No timeout: as with an ordinary call, a lost actor ends the
                # wait (the graph's monitor closes the channels), a slow
                # search does not.
                answers: list[Any] = self.ray.get(refs, timeout=-1)
                return answers
            except BaseException:
                self.closing = True
                self.wake.set()
                raise
            finally:
                self.used = time.monotonic()

    def close(self) -> None:
        """Stops answering and has the thread tear the graph down."""
        with self.lock:
            self.closing = True
        self.wake.set()

    def _keep(self) -> None:
        mine = {threading.get_ident()}
        _quiet.threads |= mine
        try:
            if self._compile(mine):
                self._idle()
                self.compiled.teardown()
        except Exception as error:  # a failed teardown: the graph is gone either way
            self.error = self.error or error
        finally:
            _quiet.threads -= mine

    def _compile(self, mine: set[int]) -> bool:
        try:
            from ray.dag import InputNode, MultiOutputNode

            start = time.monotonic()
            with InputNode() as request:
                dag = MultiOutputNode([actor.search.bind(request) for actor in self.actors])
            self.compiled = dag.experimental_compile(_buffer_size_bytes=CHANNEL_BYTES)
            self.compile_seconds = time.monotonic() - start
            monitor = getattr(self.compiled, "_monitor", None)
            if monitor is not None and monitor.ident is not None:
                mine.add(monitor.ident)
                _quiet.threads |= mine
            self.used = time.monotonic()
            return True
        except Exception as error:
            self.error = error
            self.closing = True
            return False
        finally:
            self.ready.set()

    def _idle(self) -> None:
        while True:
            with self.lock:
                left = self.used + IDLE_SECONDS - time.monotonic()
                if self.closing or left <= 0:
                    self.closing = True
                    return
            self.wake.wait(left)


class Engine:
    """The actors of one index, with the driver's record that rebuilds them."""

    def __init__(self, kind: str, args: dict[str, Any], shards: int | None, address: str | None) -> None:
        self.kind = kind
        self.args = args
        self.fanout: FanOut | None = None
        self.retired: list[FanOut] = []
        # The current run of small searches: when its last search ended, the
        # seconds its ordinary calls took, and the compiled graph's cost.
        self.last_small = -float("inf")
        self.rent = 0.0
        self.compile_cost = COMPILE_SECONDS
        self.failures = 0  # compiled-path failures since its last answer
        self.answered = {"compiled": 0, "ordinary": 0}  # small searches by path
        self.compiles = 0
        self.owned = _runtime._acquire(address)
        try:
            import ray

            self.ray = ray
            total = int(ray.cluster_resources().get("CPU", 0))
            count = total if shards is None else shards
            free = self._free_cpus(count if count <= total else 0)
            if count < 1 or count > free:
                raise RuntimeError(
                    f"cannot place {count} shards: each shard reserves one CPU and the "
                    f"cluster has {free:g} free of {total}"
                )
            self.log = Log(count)
            self.actors: list[Any] = [None] * count
            self.pids: list[int | None] = [None] * count
            self._spawn(list(range(count)))
        except BaseException:
            self.close()
            raise

    # -- actors ---------------------------------------------------------

    def _free_cpus(self, wanted: int) -> float:
        """The cluster's free CPUs, waiting a little while fewer than wanted
        are free: actors being stopped give theirs back within moments."""
        deadline = time.monotonic() + FREE_CPU_WAIT
        while True:
            free = float(self.ray.available_resources().get("CPU", 0.0))
            if free >= wanted or time.monotonic() > deadline:
                return free
            time.sleep(0.05)

    def _spawn(self, shards: list[int]) -> None:
        """New empty actors for the shards, each placed on its CPU."""
        self.drop_fanout()
        cls = _actor_class()
        for s in shards:
            self.actors[s] = cls.options(scheduling_strategy="SPREAD").remote(self.kind, self.args)
        refs = [self.actors[s].ready.remote() for s in shards]
        try:
            pids = self.ray.get(refs, timeout=PLACEMENT_TIMEOUT)
        except self.ray.exceptions.GetTimeoutError:
            waiting = [s for s, r in zip(shards, refs) if not self.ray.wait([r], timeout=0)[0]]
            if waiting:
                self.discard(shards)
                raise ShardError(
                    waiting[0],
                    f"shard {', '.join(map(str, waiting))} could not be placed within "
                    f"{PLACEMENT_TIMEOUT:g} s: each shard reserves one CPU",
                ) from None
            pids = self.ray.get(refs)  # the last ones became ready just after the limit
        for s, pid in zip(shards, pids):
            self.pids[s] = pid

    def discard(self, shards: list[int]) -> None:
        """Stops the shards' actors; they are rebuilt from the record when
        next needed. Used when their state may differ from the record."""
        self.drop_fanout()
        for s in shards:
            actor, self.actors[s], self.pids[s] = self.actors[s], None, None
            if actor is not None:
                try:
                    self.ray.kill(actor, no_restart=True)
                except Exception:
                    pass

    def close(self) -> None:
        actors = getattr(self, "actors", [])
        self.discard(list(range(len(actors))))
        owned, self.owned = self.owned, False
        _runtime.release_for(owned)

    def rebuild(self, shard: int, lost: bool = False) -> None:
        """A new actor for the shard, filled from the record; a shard found
        dead (``lost``) is reported in one warning line."""
        if lost:
            _log.warning("kelpra_shard: shard %d was lost; it is rebuilt from the record", shard)
        error: BaseException | None = None
        for _ in range(REBUILD_ATTEMPTS):
            self.discard([shard])
            try:
                self._spawn([shard])
                self.feed({shard: self.log.pieces_of(shard)}, progress=False, recover=False)
                return
            except (self.ray.exceptions.RayActorError, ShardError) as lost:
                error = lost
            except BaseException:
                self.discard([shard])
                raise
        self.discard([shard])
        raise ShardError(shard, f"shard {shard} could not be rebuilt: {error}") from error

    def revive(self, shards: list[int]) -> None:
        for s in shards:
            if self.actors[s] is None:
                self.rebuild(s)

    # -- the compiled fan-out -------------------------------------------

    def drop_fanout(self, wait: bool = True) -> None:
        """Tears the compiled graph down and (``wait``) waits until it is
        gone, and any earlier one whose teardown was left running."""
        fan, retired = self.fanout, self.retired
        if fan is not None:
            retired.append(fan)  # first, so that it is waited for whatever happens next
            self.fanout = None
            fan.close()
        while wait and retired:
            retired[0].keeper.join()
            del retired[0]

    def _fanout_for(self, shards: list[int]) -> FanOut | None:
        """The graph over the shards' actors: the current one, or a new one
        once the run has earned it; None for the ordinary path."""
        actors = tuple(self.actors[s] for s in shards)
        if self.fanout is not None and self.fanout.serves(actors):
            return self.fanout
        self.drop_fanout()
        if self.rent < RENT_SHARE * self.compile_cost * 2 ** min(self.failures, 20):
            return None
        fan = self.fanout = FanOut(self.ray, actors)
        try:
            ready = fan.wait()
        except BaseException:
            # The compile finishes in its thread, which then tears it down;
            # whatever next uses the actors waits for that.
            self.drop_fanout(wait=False)
            raise
        if not ready:
            self.drop_fanout()
            self.failures += 1
            self.rent = 0.0
            return None
        self.compiles += 1
        self.compile_cost = fan.compile_seconds
        self.rent = 0.0
        return fan

    def _compiled_search(self, shards: list[int], request: Any) -> dict[int, Packed] | None:
        self.revive(shards)
        fan = self._fanout_for(shards)
        if fan is None:
            return None
        try:
            answers = fan.search(request)
        except Exception:
            self.drop_fanout()
            self.failures += 1
            return None
        except BaseException:
            self.drop_fanout()
            raise
        self.failures = 0
        return dict(zip(shards, answers))

    def search(self, shards: list[int], queries: Any, k: int, filter: Any) -> dict[int, Packed]:
        """Each shard's packed answer to the queries. A small batch goes by
        value, through the compiled graph when the run of small searches has
        one (or has earned one) and the request and answer fit its channels."""
        if len(queries) > SMALL_BATCH:
            return self._ordinary_search(shards, (self.ray.put(queries), k, filter))
        request = (pack_rows(queries), k, filter)
        if time.monotonic() - self.last_small > IDLE_SECONDS:
            self.rent = 0.0
        # Bytes of the request and of each shard's answer (8-byte ids and
        # distances), with room for their framing.
        largest = max(queries.nbytes + len(pickle.dumps(filter)), 16 * len(queries) * k)
        fits = largest <= CHANNEL_BYTES - CHANNEL_BYTES // 16
        answers = self._compiled_search(shards, request) if fits else None
        if answers is None:
            start = time.monotonic()
            answers = self._ordinary_search(shards, request)
            if fits:
                self.rent += time.monotonic() - start
            self.answered["ordinary"] += 1
        else:
            self.answered["compiled"] += 1
        self.last_small = time.monotonic()
        return answers

    def _ordinary_search(self, shards: list[int], request: tuple[Any, int, Any]) -> dict[int, Packed]:
        return self.run({s: (lambda actor: actor.search.remote(request)) for s in shards})

    # -- calls ----------------------------------------------------------

    def run(self, calls: dict[int, Callable[[Any], Any]]) -> dict[int, Any]:
        """Makes each call on its shard's actor and returns the answers; a
        shard found dead is rebuilt and called again. A call that ends
        without its answers (an interrupt, an error) cancels the calls still
        outstanding, so no shard goes on working for it."""
        self.revive(list(calls))
        refs: dict[int, Any] = {}
        try:
            refs = {s: call(self.actors[s]) for s, call in calls.items()}
            answers: dict[int, Any] = {}
            for attempt in range(REBUILD_ATTEMPTS + 1):
                try:
                    answers.update(zip(refs, self.ray.get(list(refs.values()))))
                    return answers
                except self.ray.exceptions.RayActorError:
                    pass
                lost = []
                for s, ref in refs.items():
                    try:
                        answers[s] = self.ray.get(ref)
                    except self.ray.exceptions.RayActorError:
                        lost.append(s)
                if not lost:
                    return answers
                if attempt == REBUILD_ATTEMPTS:
                    break
                refs = {}
                for s in lost:
                    self.rebuild(s, lost=True)
                refs = {s: calls[s](self.actors[s]) for s in lost}
            raise ShardError(min(lost), f"shard {min(lost)} failed again after being rebuilt")
        except BaseException:
            self._cancel(list(refs.values()))
            raise

    def _cancel(self, refs: list[Any]) -> None:
        """Cancels actor calls: a queued one is dropped, a running search
        stops at its next query (it raises Abandoned, which nobody reads)."""
        for ref in refs:
            try:
                self.ray.cancel(ref)
            except Exception:  # finished, or its actor is gone
                pass

    def feed(self, work: dict[int, list[tuple[Batch, Piece]]], progress: bool, recover: bool = True) -> None:
        """Streams each shard's pieces to it in chunks. A shard that dies is
        rebuilt from the record and its pieces are sent again (``recover``);
        without it the actor error is raised."""
        rows = max(1, (1 << 21) // max(int(self.args["dim"]), 1)) if self.kind == "flat" else 64
        streams = {s: Stream(w, rows) for s, w in work.items() if w}
        bars = _bars(streams, progress)
        owner: dict[Any, int] = {}
        rebuilt = dict.fromkeys(streams, 0)
        try:
            while True:
                for s, stream in streams.items():
                    while len(stream.inflight) < 2 and (chunk := stream.next_chunk()) is not None:
                        batch, start, stop = chunk
                        ref = self.actors[s].add.remote(
                            batch.vectors, start, stop, batch.first_id + start,
                            None if batch.rows is None else batch.rows[start:stop],
                        )
                        ref_rows = stop - start
                        stream.inflight.append((ref, ref_rows))
                        owner[ref] = s
                pending = [ref for st in streams.values() for ref, _ in st.inflight]
                if not pending:
                    return
                done, _ = self.ray.wait(pending, num_returns=1, timeout=0.1)
                for ref in done:
                    s = owner.pop(ref)
                    stream = streams[s]
                    chunk_rows = next(n for r, n in stream.inflight if r == ref)
                    stream.inflight = [(r, n) for r, n in stream.inflight if r != ref]
                    try:
                        seconds = self.ray.get(ref)
                    except self.ray.exceptions.RayActorError:
                        if not recover:
                            raise
                        # A shard that dies each time it is fed fails the call
                        # instead of being rebuilt without end.
                        if rebuilt[s] == REBUILD_ATTEMPTS:
                            raise ShardError(s, f"shard {s} failed again after being rebuilt") from None
                        rebuilt[s] += 1
                        for r, _ in stream.inflight:
                            owner.pop(r, None)
                        self.rebuild(s, lost=True)
                        streams[s] = Stream(work[s], stream.rows)
                        if bars:
                            bars[s].reset()
                        continue
                    if seconds > 0:
                        stream.rows = max(16, min(1 << 20, int(stream.rows * CHUNK_SECONDS / seconds)))
                    if bars:
                        bars[s].update(chunk_rows)
        finally:
            for bar in (bars or {}).values():
                bar.close()


def _bars(streams: dict[int, Stream], progress: bool) -> dict[int, Any] | None:
    if not progress or not streams:
        return None
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    return {
        s: tqdm(total=stream.total, desc=f"shard {s}", unit="vec", position=i, leave=False, delay=0.5)
        for i, (s, stream) in enumerate(streams.items())
    }


def progress_wanted(progress: bool | None) -> bool:
    """Progress bars when asked for, or by default when stderr is a terminal."""
    if progress is None:
        return sys.stderr.isatty()
    return bool(progress)
