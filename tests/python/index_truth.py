"""The exact answers kelpra_index's searches are checked against, in plain
numpy: every sum is accumulated one component at a time, in component order,
as the core's kernels do, so the truth has the same bits, not just nearly the
same values.
"""

import numpy as np

METRICS = ("euclidean", "cosine", "inner_product")


def _sequential(terms):
    """Sums a (..., dim) array over its last axis, left to right."""
    total = np.zeros(terms.shape[:-1])
    for j in range(terms.shape[-1]):
        total = total + terms[..., j]
    return total


def distances(metric, rows, queries):
    """(queries, rows) distances under `metric`, as kelpra_index reports them:
    sqrt of the sum of squared differences, 1 - cosine similarity, -dot."""
    rows = np.asarray(rows, dtype=np.float64)
    queries = np.asarray(queries, dtype=np.float64)
    with np.errstate(all="ignore"):
        if metric == "euclidean":
            diff = queries[:, None, :] - rows[None, :, :]
            return np.sqrt(_sequential(diff * diff))
        dot = _sequential(queries[:, None, :] * rows[None, :, :])
        if metric == "inner_product":
            return -dot
        query_norms = np.sqrt(_sequential(queries * queries))
        row_norms = np.sqrt(_sequential(rows * rows))
        return 1.0 - dot / (query_norms[:, None] * row_norms[None, :])


def order(dist, ids):
    """Each query's rows sorted as kelpra_index sorts hits: distance ascending
    (-0.0 equal to 0.0), NaN last, ties by ascending id."""
    ids = np.asarray(ids)
    nan = np.isnan(dist)
    key = np.where(nan, np.inf, dist) + 0.0  # + 0.0 turns -0.0 into 0.0
    return np.array([np.lexsort((ids, key[q], nan[q])) for q in range(dist.shape[0])])


def search(metric, rows, ids, queries, k):
    """(ids, distances) of the k nearest rows of each query, padded with -1
    and inf as kelpra_index pads them."""
    ids = np.asarray(ids, dtype=np.int64)
    dist = distances(metric, rows, queries)
    ranked = order(dist, ids)[:, :k]
    out_ids = np.full((len(queries), k), -1, dtype=np.int64)
    out_dist = np.full((len(queries), k), np.inf)
    n = ranked.shape[1]
    out_ids[:, :n] = ids[ranked]
    out_dist[:, :n] = np.take_along_axis(dist, ranked, axis=1)
    return out_ids, out_dist


def same_bits(a, b):
    """Equal arrays, bit for bit, except that any NaN matches any NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return bool((nan == np.isnan(b)).all() and (a.view(np.int64)[~nan] == b.view(np.int64)[~nan]).all())
