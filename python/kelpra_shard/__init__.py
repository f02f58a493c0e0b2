"""Sharded kelpra_index indexes on Ray: more cores and more machines for one index.

``ShardedFlatIndex`` and ``ShardedHNSWIndex`` keep the arguments, results and
errors of ``kelpra_index.FlatIndex`` and ``HNSWIndex`` (ids, metadata,
filters) and spread the vectors over shards, one kelpra_index index per Ray
actor (per replica). Each shard saves itself to a file under the index's
folder after every write, and ``open(path)`` reopens a closed index in any
process. Without an address an index starts a local Ray instance on loopback
with token authentication; with one it joins that cluster.
"""

import importlib.util as _util

# What the shard extra installs. Ray itself is imported only when an index or
# start() needs it; whether it is there is known at once.
_missing = [name for name in ("ray", "numpy") if _util.find_spec(name) is None]
if _missing:
    raise ImportError(
        f"kelpra_shard needs {' and '.join(_missing)}, which the shard extra installs: "
        'pip install "kelpra[shard]", or from a checkout pip install ".[shard]"',
        name=_missing[0],
    )

from ._errors import ShardError  # noqa: E402
from ._runtime import start, stop  # noqa: E402
from ._sharded import ShardedFlatIndex, ShardedHNSWIndex, open  # noqa: E402

__all__ = ["ShardError", "ShardedFlatIndex", "ShardedHNSWIndex", "open", "start", "stop"]
