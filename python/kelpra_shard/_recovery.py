"""When a lost shard is reloaded, and which replica answers meanwhile.

A shard whose actor died is replaced by a new actor that loads the shard's
file (what it held after the last write the caller saw complete) and is sent
the call again; repeated adds and removals are idempotent (an id added again
replaces itself; a removal skips ids already gone), so a call that the lost
shard had finished before dying is simply done twice. A shard is reloaded at
most ``attempts`` times per call and not after ``deadline`` seconds from the
call's first loss, measured on the clock given (so that tests can run it
without waiting).

With replicas, each shard is held by several actors. Searches and reads go
to one replica of each shard, taking turns; a replica being reloaded is left
out until its file is loaded. A read whose replica is lost is sent to another
ready replica at once, and the lost one reloads in the background; only when
no other replica is ready does the call wait for the reload. Writes go to
every replica of the shards they touch.
"""

from __future__ import annotations

import time
from collections.abc import Callable

from ._errors import ShardError


class Recovery:
    """The reload budget of one call."""

    def __init__(self, attempts: int = 2, deadline: float = 120.0, clock: Callable[[], float] = time.monotonic) -> None:
        self.attempts = attempts
        self.deadline = deadline
        self.clock = clock
        self.reloads: dict[int, int] = {}
        self.first_loss: float | None = None

    def allow(self, shard: int) -> None:
        """Counts one reload of the shard; raises ShardError when the budget
        is spent."""
        now = self.clock()
        if self.first_loss is None:
            self.first_loss = now
        done = self.reloads.get(shard, 0)
        if done >= self.attempts:
            raise ShardError(shard, f"shard {shard} was lost again after {done} reload(s) from its file")
        if now - self.first_loss > self.deadline:
            raise ShardError(shard, f"shard {shard} was lost and {self.deadline:g} s of reloading have passed")
        self.reloads[shard] = done + 1


class Replicas:
    """Which replica of each shard answers a read, and which are loading."""

    def __init__(self, shards: int, replicas: int) -> None:
        self.shards, self.replicas = shards, replicas
        self.loading: set[tuple[int, int]] = set()
        self.turn = 0

    def ready(self, shard: int) -> list[int]:
        return [r for r in range(self.replicas) if (shard, r) not in self.loading]

    def for_read(self) -> list[int]:
        """One replica per shard for the next read: the ready ones take
        turns from read to read and from shard to shard (so that a batch of
        searches spreads over every replica); when every replica of a shard
        is loading, the first one (the call waits for it)."""
        turn, self.turn = self.turn, self.turn + 1
        chosen = []
        for s in range(self.shards):
            ready = self.ready(s)
            chosen.append(ready[(turn + s) % len(ready)] if ready else 0)
        return chosen

    def instead_of(self, shard: int, replica: int) -> int | None:
        """The replica a read goes to after ``replica`` was lost: another
        ready one (the lost one then reloads in the background), or None when
        there is none and the read waits for the reload."""
        others = [r for r in self.ready(shard) if r != replica]
        return others[0] if others else None

    def reloading(self, shard: int, replica: int) -> None:
        self.loading.add((shard, replica))

    def loaded(self, shard: int, replica: int) -> None:
        self.loading.discard((shard, replica))
