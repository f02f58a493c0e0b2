"""Adds from where the data is: object refs of arrays and ray.data datasets.

The vectors of such an add never pass through the driver. It takes two
rounds of small tasks, one per block (an object ref, or one block of the
dataset), placed by Ray beside the block:

1. ``inspect`` reads its block, makes kelpra_index's checks (the ones the
   driver makes on an array) and answers its row count, its largest id and
   the attribute types of its metadata, or the refusal itself;
2. once the driver knows where each block's default ids start (ids follow
   each other over the blocks in order, as for one array), ``part`` cuts its
   block into one part per shard, each a separate object the shard reads.

A dataset's block is a dict of columns: ``vectors`` (one vector per row),
optionally ``ids``, and every other column is a metadata attribute.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _checks
from ._placement import split

VECTORS, IDS = "vectors", "ids"

Part = tuple[np.ndarray, np.ndarray, dict[str, Any] | None]


def blocks(ray: Any, given: Any) -> list[Any] | None:
    """The refs of the blocks of an add's vectors, or None for data in hand."""
    if isinstance(given, ray.ObjectRef):
        return [given]
    if isinstance(given, (list, tuple)) and given and all(isinstance(v, ray.ObjectRef) for v in given):
        return list(given)
    if callable(getattr(given, "to_numpy_refs", None)):  # a ray.data.Dataset
        return list(given.to_numpy_refs())
    return None


def unpack(block: Any) -> tuple[Any, Any, dict[str, Any] | None]:
    """(vectors, ids or None, metadata columns or None) of one block."""
    if not isinstance(block, dict):
        return block, None, None
    if VECTORS not in block:
        raise ValueError(f"dataset: no {VECTORS!r} column (columns: {', '.join(map(repr, block))})")
    vectors = block[VECTORS]
    if isinstance(vectors, np.ndarray) and vectors.dtype == object and len(vectors):
        vectors = np.stack(list(vectors))  # a column of one array per row
    metadata = {name: values for name, values in block.items() if name not in (VECTORS, IDS)}
    return vectors, block.get(IDS), metadata or None


def inspect(block: Any, dim: int, dtype: str, schema: dict[str, str]) -> tuple[int, int | None, dict[str, str]] | BaseException:
    """(rows, largest id or None, attribute types after it), or the refusal."""
    try:
        vectors, ids, metadata = unpack(block)
        rows, single = _checks.vectors(dim, vectors, dtype)
        n = len(rows)
        if ids is not None or metadata is not None:
            _checks.ids_and_metadata(schema, n, single, np.arange(n) if ids is None else ids, metadata)
        keys = None if ids is None else _checks.keys(ids)
        top = None if keys is None or not n else int(keys.max())
        return n, top, _checks.schema_with(schema, _checks.columns(metadata, single))
    except Exception as error:  # the driver raises it as the add's own
        return error


def part(block: Any, start: int, shards: int, extra: tuple[Any, Any] | None,
         dtype: str = "float64", schema: dict[str, str] | None = None) -> tuple[Part | None, ...] | Part | None:
    """The block's rows of each shard (None for a shard without any), in the
    index's dtype, under the block's ids, the caller's (``extra``: ids and
    metadata for these rows) or consecutive ids from ``start``, with the
    metadata in the attribute types ``schema`` of the index after the add
    (ints of a float attribute made floats, as kelpra_index stores them, so
    that every shard holds and accepts the same types). One shard's part
    alone when there is one shard (as Ray returns a single value)."""
    vectors, ids, metadata = unpack(block)
    if extra is not None:
        ids, metadata = extra
    x = np.asarray(vectors)  # checked by inspect
    single = x.ndim == 1
    rows = x.reshape(1, -1) if single else x
    n = len(rows)
    keys = (np.arange(start, start + n, dtype=np.uint64) if ids is None
            else _checks.keys(ids))
    metadata = _checks.as_schema(_checks.columns(metadata, single), schema or {})
    out = tuple(None if not len(p) else
                (_checks.converted(rows[p], dtype), keys[p], {name: _checks.take(values, p) for name, values in metadata.items()} or None)
                for p in split(keys, shards))
    return out[0] if shards == 1 else out
