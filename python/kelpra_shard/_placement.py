"""Where each id lives and what each shard's actor asks of Ray.

An id lives on shard ``mix(id) % shards``, where ``mix`` is splitmix64's
finaliser (a fixed bijection of 64-bit integers). Consecutive ids spread
evenly, ids that are all multiples of the shard count do too, and the rule
needs no table: any driver that knows the shard count finds any id, so an id
added again replaces its vector and metadata on the one shard that holds it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

_M1 = np.uint64(0xBF58476D1CE4E5B9)
_M2 = np.uint64(0x94D049BB133111EB)


def mix(ids: NDArray[np.uint64]) -> NDArray[np.uint64]:
    """splitmix64's finaliser of each id (arithmetic modulo 2**64)."""
    z = np.asarray(ids, dtype=np.uint64)
    with np.errstate(over="ignore"):
        z = (z ^ (z >> np.uint64(30))) * _M1
        z = (z ^ (z >> np.uint64(27))) * _M2
    return z ^ (z >> np.uint64(31))


def shard_of(ids: NDArray[np.uint64], shards: int) -> NDArray[np.int64]:
    """The shard of each id."""
    return (mix(ids) % np.uint64(shards)).astype(np.int64)


def split(ids: NDArray[np.uint64], shards: int) -> list[NDArray[np.intp]]:
    """For each shard, the positions (in the caller's order) of its ids."""
    owner = shard_of(ids, shards)
    order = np.argsort(owner, kind="stable")
    bounds = np.searchsorted(owner[order], np.arange(shards + 1))
    return [order[bounds[s]:bounds[s + 1]] for s in range(shards)]


# Bytes of one shard's slice of an add's rows: the object store holds a
# round of slices (one per shard) at a time, whatever the add's size.
SLICE_BYTES = 2 << 20


def slice_rows(dim: int, dtype: str) -> int:
    """Rows of one shard's slice of an add, in the index's dtype."""
    return max(1, SLICE_BYTES // (dim * np.dtype(dtype).itemsize))


def actor_options(num_cpus: float, memory: int | None, resources: dict[str, float] | None) -> dict[str, Any]:
    """Ray options of one shard's actor: its CPUs (which its index's threads
    use), memory and custom resources reserved, spread over the nodes, and no
    restarts by Ray (a lost shard is reloaded from its file by the index)."""
    options: dict[str, Any] = {"num_cpus": num_cpus, "max_restarts": 0, "scheduling_strategy": "SPREAD"}
    if memory is not None:
        options["memory"] = memory
    if resources:
        options["resources"] = dict(resources)
    return options


def bundle(num_cpus: float, memory: int | None, resources: dict[str, float] | None) -> dict[str, float]:
    """The resources of one replica in its shard's placement group."""
    out: dict[str, float] = {"CPU": num_cpus, **(resources or {})}
    if memory is not None:
        out["memory"] = memory
    return out


def threads_of(num_cpus: float) -> int:
    """The threads a shard's index uses: its whole CPUs, at least one."""
    return max(1, int(num_cpus))
