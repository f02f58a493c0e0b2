"""Merging the shards' answers under the module's pair order.

The pair order ranks (distance, id) pairs by distance ascending, where NaN is
greater than every number and equal to every other NaN and -0.0 equals 0.0,
then by id ascending. Each shard answers its own k best in that order; the k
best of the union are the k best of the whole index. Sorting is by three keys
(missing last, then distance class and value, then id) with a stable sort, so
ties never fall to arrival order; the distances returned are the shards' own,
bit for bit.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

Ids = NDArray[np.int64]
Distances = NDArray[np.float64]

# The id of an empty slot in a padded answer (fewer hits than columns).
MISSING = -1


def order(ids: Ids, distances: Distances) -> NDArray[np.intp]:
    """Per row, the column order of the pairs under the pair order, empty
    slots (id MISSING) last."""
    nan = np.isnan(distances)
    # Adding +0.0 turns -0.0 into 0.0; NaN gets one common value, ranked by
    # the class key before it.
    value = np.where(nan, 0.0, distances) + 0.0
    rank = np.where(ids == MISSING, 2, nan.astype(np.int8))
    return np.lexsort((ids, value, rank), axis=-1)


def merge(parts: list[tuple[Ids, Distances]], k: int) -> tuple[Ids, Distances]:
    """The k best pairs of each row over all parts (at most as many columns
    as the parts have together), empty slots holding MISSING ids and +inf
    distances. Every part has one row per query; its columns may be padded."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    distances = np.concatenate([p[1] for p in parts], axis=1)
    columns = min(k, ids.shape[1])
    index = order(ids, distances)[:, :columns]
    out_ids = np.take_along_axis(ids, index, axis=1)
    out_distances = np.take_along_axis(distances, index, axis=1)
    out_distances[out_ids == MISSING] = np.inf
    return out_ids, out_distances

