"""Sharded kelpra indexes on Ray: more cores and more machines for one index.

``ShardedFlat`` and ``ShardedHNSW`` keep the arguments, results and errors of
``kelpra.PyFlat`` and ``kelpra.PyHNSW`` and spread the vectors over shards, one
kelpra index per Ray actor. Results carry global ids (insertion positions over
the whole index). Without an address an index starts a local Ray instance on
loopback with token authentication; with one it joins that cluster.
"""

from ._engine import ShardError
from ._index import ShardedFlat, ShardedHNSW
from ._runtime import start, stop

__all__ = ["ShardError", "ShardedFlat", "ShardedHNSW", "start", "stop"]
