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
# Rows up to which ``best`` sorts by all three keys at once.
FEW_ROWS = 16


def order(ids: Ids, distances: Distances) -> NDArray[np.intp]:
    """Per row, the column order of the pairs under the pair order, empty
    slots (id MISSING) last."""
    nan = np.isnan(distances)
    # Adding +0.0 turns -0.0 into 0.0; NaN gets one common value, ranked by
    # the class key before it.
    value = np.where(nan, 0.0, distances) + 0.0
    rank = np.where(ids == MISSING, 2, nan.astype(np.int8))
    return np.lexsort((ids, value, rank), axis=-1)


def best(ids: Ids, distances: Distances, columns: int) -> NDArray[np.intp]:
    """Per row, the columns of its ``columns`` best pairs in the pair order.

    A three-key sort of many short rows is slow (14 ms for 1,000 rows of 80
    pairs), so each row's ``columns + 1`` smallest distances are picked and
    sorted by distance alone; where the row holds no NaN and no empty slot
    and those distances are all different, that order is the pair order's
    on the first ``columns`` (nothing outside them ties with them). The
    other rows are sorted by all three keys, as are a few rows (where picking costs more
    than it saves)."""
    if len(ids) <= FEW_ROWS:
        return order(ids, distances)[:, :columns]
    value = distances + 0.0
    if columns + 1 < value.shape[1]:  # the columns + 1 smallest, then only they sorted
        index = np.argpartition(value, columns, axis=-1)[:, :columns + 1]
        index = np.take_along_axis(index, np.argsort(np.take_along_axis(value, index, axis=-1), axis=-1), axis=-1)
    else:
        index = np.argsort(value, axis=-1)
    first = np.take_along_axis(value, index, axis=-1)
    slow = (first[:, 1:] == first[:, :-1]).any(axis=-1)
    slow |= np.isnan(distances).any(axis=-1) | (ids == MISSING).any(axis=-1)
    index = index[:, :columns]
    if slow.any():
        index[slow] = order(ids[slow], distances[slow])[:, :columns]
    return index


def merge(parts: list[tuple[Ids, Distances]], k: int) -> tuple[Ids, Distances]:
    """The k best pairs of each row over all parts (at most as many columns
    as the parts have together), empty slots holding MISSING ids and +inf
    distances. Every part has one row per query; its columns may be padded."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    distances = np.concatenate([p[1] for p in parts], axis=1)
    columns = min(k, ids.shape[1])
    index = best(ids, distances, columns)
    out_ids = np.take_along_axis(ids, index, axis=1)
    out_distances = np.take_along_axis(distances, index, axis=1)
    out_distances[out_ids == MISSING] = np.inf
    return out_ids, out_distances

