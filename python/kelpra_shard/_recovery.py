"""When a lost shard is reloaded, and when the call gives up on it.

A shard whose actor died is replaced by a new actor that loads the shard's
file (what it held after the last step the caller saw complete) and is sent
the call again; repeated adds and removals are idempotent (an id added again
replaces itself; a removal skips ids already gone), so a call that the lost
shard had finished and saved before dying is simply done twice. A shard is
reloaded at most ``attempts`` times per call and not after ``deadline``
seconds from the call's first loss, measured on the clock given (so that
tests can run it without waiting).
"""

from __future__ import annotations

import time
from collections.abc import Callable

from ._engine import ShardError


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
