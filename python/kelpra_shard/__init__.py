"""Sharded kelpra indexes on Ray: more cores and more machines for one index.

``ShardedFlat`` and ``ShardedHNSW`` keep the arguments, results and errors of
``kelpra.PyFlat`` and ``kelpra.PyHNSW`` and spread the vectors over shards, one
kelpra index per Ray actor. Results carry global ids (insertion positions over
the whole index). Without an address an index starts a local Ray instance on
loopback with token authentication; with one it joins that cluster.

``ShardedFlatIndex`` and ``ShardedHNSWIndex`` hold one ``kelpra_index``
index per shard instead, with its arguments, ids, metadata and filters; each
shard saves itself to a file under the index's folder, and ``open(path)``
reopens a closed index in any process.
"""

import importlib.util as _util

# What the shard extra installs. Ray itself is imported only when an index or
# start() needs it; whether it is there is known at once.
_missing = [name for name in ("ray", "numpy", "tqdm") if _util.find_spec(name) is None]
if _missing:
    raise ImportError(
        f"kelpra_shard needs {' and '.join(_missing)}, which the shard extra installs: "
        'pip install "kelpra[shard]", or from a checkout pip install ".[shard]"',
        name=_missing[0],
    )

from ._engine import ShardError  # noqa: E402
from ._index import ShardedFlat, ShardedHNSW  # noqa: E402
from ._runtime import start, stop  # noqa: E402
from ._sharded import ShardedFlatIndex, ShardedHNSWIndex, open  # noqa: E402

__all__ = ["ShardError", "ShardedFlat", "ShardedFlatIndex", "ShardedHNSW", "ShardedHNSWIndex", "open", "start", "stop"]
