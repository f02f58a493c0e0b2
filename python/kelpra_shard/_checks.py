"""The checks of an add, made by kelpra_index itself before any shard is
called, and the reading of metadata columns.

The vectors' shape and type are checked on their first row by a
``FlatIndex`` of the index's width, NaN and infinity by one pass in numpy,
and ids and metadata on a ``FlatIndex(1)`` fed rows of one zero plus one row
holding a value of each attribute the index knows (so that a type conflict
with an earlier add on another shard is refused as kelpra_index refuses it).
The probes hold no data. The driver runs these checks on an array; the tasks
that read object refs and datasets run them where the data is.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

import kelpra_index

# An id no caller may hold (ids are below 2**63): the probe's row.
PROBE_ID = 2**63 - 1
SAMPLES: dict[str, Any] = {"str": "", "int": 0, "float": 0.0, "bool": False}
# Bytes of float64 rows looked at for NaN and infinity at a time (the
# check converts them, so this bounds its temporary arrays).
_FINITE_BYTES = 4 << 20


def type_name(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (float, np.floating)):
        return "float"
    return "str"


def column(values: Any, single: bool) -> Any:
    """One metadata column as a sequence of one value per row (a single
    vector's may be a bare value)."""
    if single and (isinstance(values, str) or np.ndim(values) == 0):
        return [values.item() if isinstance(values, np.generic) else values]
    return values if isinstance(values, np.ndarray) else list(values)


def take(values: Any, positions: NDArray[np.intp]) -> Any:
    if isinstance(values, np.ndarray):
        return values[positions]
    return [values[i] for i in positions.tolist()]


def vectors(dim: int, given: Any, dtype: Any = "float64") -> tuple[NDArray[Any], bool]:
    """The vectors as rows (the caller's array itself where it is one, of
    any real type: ``converted`` turns slices of it into the index's dtype)
    and whether one vector was given, or kelpra_index's refusal of them for
    an index storing ``dtype``."""
    probe = kelpra_index.FlatIndex(dim, dtype=dtype)
    if isinstance(given, np.ndarray):
        x = given
    else:
        try:
            x = np.asarray(given)
        except (ValueError, TypeError):
            probe.add(given)  # kelpra_index's own refusal
            raise
    real = x.dtype.kind in "biuf"
    probe.add(x[:1] if real and x.ndim == 2 else x, threads=1)
    single = x.ndim == 1
    rows = x.reshape(-1, dim) if single else x
    narrow = dtype == "float32"
    step = max(1, _FINITE_BYTES // (8 * dim))
    for start in range(0, len(rows), step):
        bad = ~np.isfinite(converted(rows[start:start + step], dtype)).all(axis=1)
        if bad.any():
            at = start + int(np.argmax(bad))
            place = "the vector" if single else f"row {at}"
            beyond = " (or a value beyond float32's range)" if narrow else ""
            raise ValueError(f"vectors: {place} holds NaN or infinity{beyond}")
    return rows, single


def converted(rows: NDArray[Any], dtype: Any) -> NDArray[Any]:
    """Rows in the index's dtype, contiguous, with the values kelpra_index
    stores for them: read as float64, then rounded to float32 for a float32
    index (a value beyond float32's range becomes infinity)."""
    if dtype == "float32":
        if rows.dtype == np.float32:
            return np.ascontiguousarray(rows)
        with np.errstate(over="ignore"):
            return np.ascontiguousarray(np.asarray(rows, dtype=np.float64), dtype=np.float32)
    return np.ascontiguousarray(rows, dtype=np.float64)


def ids_and_metadata(schema: dict[str, str], n: int, single: bool, ids: Any, metadata: Any) -> None:
    """kelpra_index's refusal of the ids and metadata of n rows, if any."""
    probe = kelpra_index.FlatIndex(1)
    if schema:
        probe.add(np.zeros((1, 1)), [PROBE_ID], {name: [SAMPLES[kind]] for name, kind in schema.items()})
    probe.add(np.zeros(1) if single else np.zeros((n, 1)), ids, metadata, threads=1)


def default_ids(next_id: int, n: int, single: bool) -> NDArray[np.uint64]:
    """The n consecutive ids from next_id, or kelpra_index's refusal when
    they would pass the largest id (only then is its probe asked)."""
    if next_id + max(n, 1) > 2**63:
        probe = kelpra_index.FlatIndex(1)
        if next_id > 0:
            probe.add(np.zeros((1, 1)), [next_id - 1])
        probe.add(np.zeros(1) if single else np.zeros((n, 1)), threads=1)
    return np.arange(next_id, next_id + n, dtype=np.uint64)


def keys(ids: Any) -> NDArray[np.uint64]:
    """Ids kelpra_index has accepted, as uint64, exactly: an integer array
    as it is, anything else value by value (numpy makes a list mixing
    signed and unsigned numpy integers float64, which would round them)."""
    given = np.asarray(ids)
    if given.dtype.kind not in "iu":
        given = np.asarray(ids, dtype=object)
    return np.atleast_1d(given).astype(np.uint64)


def readable(metadata: Any) -> Any:
    """The metadata with each one-shot column (an iterator) read into a
    list, so that the checks and the add read the same values; anything
    else as given."""
    if not isinstance(metadata, Mapping):
        return metadata
    return {name: list(values) if isinstance(values, Iterator) else values for name, values in metadata.items()}


def columns(metadata: Any, single: bool) -> dict[str, Any]:
    return {} if metadata is None else {name: column(values, single) for name, values in metadata.items()}


def schema_with(schema: dict[str, str], given: dict[str, Any]) -> dict[str, str]:
    """The attribute types after an add of the columns ``given``."""
    out = dict(schema)
    for name, values in given.items():
        kinds = {t for t in map(type_name, values) if t is not None}
        # kelpra_index makes a column of ints and floats a float attribute.
        kind = "float" if kinds == {"int", "float"} else next(iter(kinds), None)
        if kind is not None:
            out.setdefault(name, kind)
    return out


def schema_of_blocks(schema: dict[str, str], blocks: list[dict[str, str]]) -> dict[str, str]:
    """The attribute types after an add of several blocks, given the types
    after each block alone (``schema_with``), as they are after the add of
    their rows in one array: an attribute new to the index whose blocks hold
    ints and floats is a float attribute."""
    out = dict(schema)
    for kinds in blocks:
        for name, kind in kinds.items():
            if name in schema:
                continue
            if {out.get(name), kind} == {"int", "float"}:
                out[name] = "float"
            else:
                out.setdefault(name, kind)
    return out


def as_schema(columns: dict[str, Any], schema: dict[str, str]) -> dict[str, Any]:
    """The columns with the ints of float attributes made floats, as
    kelpra_index stores them, so that every shard (and every slice of a
    shard's part) stores and accepts the same types."""
    out = dict(columns)
    for name, values in columns.items():
        if schema.get(name) != "float":
            continue
        if isinstance(values, np.ndarray) and values.dtype != object:
            if values.dtype.kind in "iu":
                out[name] = values.astype(np.float64)
        elif any(type_name(v) == "int" for v in values):
            out[name] = [float(v) if type_name(v) == "int" else v for v in values]
    return out
