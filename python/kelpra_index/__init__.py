"""Nearest-neighbour search over float64 vectors with ids, numpy arrays,
threads, metadata filters and deletion: ``FlatIndex`` (exact).

Distances are smallest first under every metric: euclidean, 1 - cosine
similarity, and the negated inner product. See docs/index.md.
"""

from kelpra_index._core import FlatIndex

__all__ = ["FlatIndex"]
