"""Nearest-neighbour search over float64 vectors with ids, numpy arrays,
threads, metadata filters and deletion: ``FlatIndex`` (exact) and
``HNSWIndex`` (a bounded HNSW graph).

Distances are smallest first under every metric: euclidean, 1 - cosine
similarity, and the negated inner product. See docs/index.md.
"""

from kelpra_index._core import FlatIndex, HNSWIndex

__all__ = ["FlatIndex", "HNSWIndex"]
