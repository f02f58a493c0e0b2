"""A shard's write log: the writes made after its file, one record each.

A shard's file (``shard-NNNN.kidx``, a kelpra_index file) holds the shard as
it was at some write; the log beside it (``shard-NNNN.kidx.log``) holds every
write after that one, in order, so that the shard is its file with the log's
records applied. A write appends a few kilobytes instead of saving the whole
file again; now and then the log is folded into the file (a full save, then
an empty log), when replaying it would cost too much (``FoldPolicy``).

The log, byte by byte (integers little-endian)::

    header   8 bytes  b"KSWLOG\\x00\\x01" (the format's name and version 1)
             8 bytes  the write the file held when this log began (u64)
             4 bytes  zero
             4 bytes  CRC-32 of the 20 bytes before
    record   8 bytes  length L of the body (u64)
             4 bytes  CRC-32 of the length's 8 bytes and the body
             L bytes  the body
    (records follow one another to the end of the file)

    body     8 bytes  the write's number (u64), as the index's description
                      counts them
             1 byte   1: an add, 2: a removal
             then, for a removal, the ids (an array), and for an add the ids,
             the vectors (2-D, the index's dtype), a u32 count of metadata
             columns and, for each, a u16 length and the UTF-8 bytes of its
             name, a u8 type (0 no value, 1 int, 2 float, 3 bool, 4 str), the
             presence of a value in each row (bool array) and the values: an
             int64, float64 or bool array (a row without a value holds 0), or
             for str the end offset of each row's UTF-8 bytes (int64 array)
             and the bytes (uint8 array).

Every array is numpy's own format (``.npy``) read with ``allow_pickle=False``
and checked for its type and shape against the body's remaining bytes before
any memory is taken for it: a log in a shared folder holds data, never code,
and a damaged one is refused, never trusted. A write sent in several slices
has a record per slice, all with its number.

A record is whole when its CRC matches. Reading stops at the first record
that is not (the tail of a write cut short by the end of its process, or
damaged bytes); what follows is ignored, and the shard's writer truncates it
away before it appends again. A write is staged by appending its records and
syncing the file, and committed by the driver, which records the number of
writes committed in the index's description: a record of a later write is
not yet committed, and is dropped.

Folding writes the new file (kelpra_index writes a synced temporary file and
renames it) and then the new empty log (the same way); a reader opens the log
before it loads the file, so it sees either the old log and the old file,
the new ones, or (between the two renames) the old log and the new file,
whose replay applies again writes that the file holds already, which leaves
every id with the vector and metadata it has (each record sets or removes
ids, and the records applied again end in the values that the file holds).
"""

from __future__ import annotations

import contextlib
import io
import logging
import math
import os
import struct
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np

MAGIC = b"KSWLOG\x00\x01"
_HEADER = struct.Struct("<8sQI")  # magic, base write, zero; then the CRC
HEADER_BYTES = _HEADER.size + 4
_FRAME = struct.Struct("<QI")  # body length, CRC
_BODY = struct.Struct("<QB")  # write, kind
ADD, REMOVE = 1, 2
_NONE, _INT, _FLOAT, _BOOL, _STR = range(5)
_TYPES = {_INT: np.int64, _FLOAT: np.float64, _BOOL: np.bool_}
# The most bytes of a .npy header read (numpy writes a few hundred).
_NPY_HEADER_BYTES = 4096

_log = logging.getLogger("kelpra_shard")


def log_file(file: str) -> str:
    """The log beside a shard's file."""
    return file + ".log"


class Damaged(ValueError):
    """A record whose CRC matched holds something this format does not."""


@dataclass
class Record:
    write: int
    kind: int  # ADD or REMOVE
    ids: np.ndarray
    vectors: np.ndarray | None = None
    metadata: dict[str, Any] | None = None

    @property
    def rows(self) -> int:
        """The rows a replay of the record inserts (a removal inserts none)."""
        return len(self.ids) if self.kind == ADD else 0


# -- the body: numpy arrays and metadata columns ----------------------------

def _put_array(out: io.BytesIO, array: np.ndarray) -> None:
    np.lib.format.write_array(out, np.ascontiguousarray(array), allow_pickle=False)


def _type_of(value: Any) -> int | None:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return _BOOL
    if isinstance(value, (int, np.integer)):
        return _INT
    if isinstance(value, (float, np.floating)):
        return _FLOAT
    return _STR


def _put_column(out: io.BytesIO, values: Any) -> None:
    """One metadata column, as kelpra_index took it: an int, float or bool
    array keeps its values; any other column is read value by value (ints
    among floats are floats, as kelpra_index stores them)."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        code = {"b": _BOOL, "i": _INT, "u": _INT, "f": _FLOAT}[values.dtype.kind]
        out.write(struct.pack("<B", code))
        _put_array(out, np.ones(len(values), dtype=bool))
        _put_array(out, values.astype(_TYPES[code], copy=False))
        return
    items = values.tolist() if isinstance(values, np.ndarray) else list(values)
    kinds: set[int] = {kind for kind in map(_type_of, items) if kind is not None}
    code = _FLOAT if kinds == {_INT, _FLOAT} else next(iter(kinds), _NONE)
    if len(kinds) > 1 and code != _FLOAT:  # kelpra_index refuses such a column before it is logged
        raise TypeError(f"a metadata column mixes values of types {sorted(kinds)}")
    present = np.fromiter((v is not None for v in items), dtype=bool, count=len(items))
    out.write(struct.pack("<B", code))
    _put_array(out, present)
    if code == _STR:
        encoded = [b"" if v is None else str.encode(v, "utf-8") for v in items]
        _put_array(out, np.cumsum([len(b) for b in encoded], dtype=np.int64))
        _put_array(out, np.frombuffer(b"".join(encoded), dtype=np.uint8))
    elif code != _NONE:
        zero = _TYPES[code](0)
        _put_array(out, np.array([zero if v is None else v for v in items], dtype=_TYPES[code]))


def encode(record: Record) -> bytes:
    """The body of a record."""
    out = io.BytesIO()
    out.write(_BODY.pack(record.write, record.kind))
    _put_array(out, np.asarray(record.ids, dtype=np.uint64))
    if record.kind == ADD:
        assert record.vectors is not None
        _put_array(out, record.vectors)
        columns = record.metadata or {}
        out.write(struct.pack("<I", len(columns)))
        for name, values in columns.items():
            raw = name.encode("utf-8")
            out.write(struct.pack("<H", len(raw)) + raw)
            _put_column(out, values)
    return out.getvalue()


class _Reader:
    """Reads a body's fields in order, refusing anything out of place."""

    def __init__(self, body: bytes) -> None:
        self.view = memoryview(body)
        self.at = 0

    def take(self, n: int) -> memoryview:
        if n > len(self.view) - self.at:
            raise Damaged("a record ends inside a field")
        piece = self.view[self.at:self.at + n]
        self.at += n
        return piece

    def unpack(self, layout: str) -> tuple[Any, ...]:
        return struct.unpack(layout, self.take(struct.calcsize(layout)))

    def array(self, dtypes: tuple[Any, ...], ndim: int) -> np.ndarray:
        """One .npy array of one of ``dtypes`` and ``ndim`` dimensions, read
        in place (never unpickled)."""
        stream = io.BytesIO(self.view[self.at:self.at + _NPY_HEADER_BYTES])
        try:
            version = np.lib.format.read_magic(stream)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
            elif version == (2, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
            else:
                raise Damaged(f"an array of .npy version {version}")
        except ValueError as error:  # numpy's refusal of a damaged or cut header
            raise Damaged(f"an array's header: {error}") from None
        if dtype.hasobject or fortran or len(shape) != ndim or dtype not in [np.dtype(d) for d in dtypes]:
            raise Damaged(f"an array of type {dtype} and shape {shape}")
        self.at += stream.tell()
        data = self.take(math.prod(shape) * dtype.itemsize)
        return np.frombuffer(data, dtype=dtype).reshape(shape)

    def done(self) -> None:
        if self.at != len(self.view):
            raise Damaged("a record holds bytes beyond its fields")


def _get_column(reader: _Reader, rows: int) -> Any:
    (code,) = reader.unpack("<B")
    present = reader.array((np.bool_,), 1)
    if len(present) != rows:
        raise Damaged("a metadata column of another length than the ids")
    if code == _NONE:
        return [None] * rows
    if code == _STR:
        ends = reader.array((np.int64,), 1)
        data = reader.array((np.uint8,), 1).tobytes()
        if len(ends) != rows or (rows and (ends[-1] != len(data) or (np.diff(ends) < 0).any() or ends[0] < 0)):
            raise Damaged("the offsets of a str column")
        starts = np.concatenate([[0], ends[:-1]]).tolist()
        try:
            return [data[a:b].decode("utf-8") if p else None
                    for a, b, p in zip(starts, ends.tolist(), present.tolist())]
        except UnicodeDecodeError as error:
            raise Damaged(f"a str column: {error}") from None
    if code not in _TYPES:
        raise Damaged(f"a metadata column of type {code}")
    values = reader.array((_TYPES[code],), 1)
    if len(values) != rows:
        raise Damaged("a metadata column of another length than the ids")
    if present.all():
        return values
    return [v if p else None for v, p in zip(values.tolist(), present.tolist())]


def decode(body: bytes) -> Record:
    reader = _Reader(body)
    write, kind = reader.unpack(_BODY.format)
    if kind not in (ADD, REMOVE):
        raise Damaged(f"a record of kind {kind}")
    ids = reader.array((np.uint64,), 1)
    if kind == REMOVE:
        reader.done()
        return Record(write, kind, ids)
    vectors = reader.array((np.float64, np.float32), 2)
    if len(vectors) != len(ids):
        raise Damaged("an add of another number of vectors than ids")
    (count,) = reader.unpack("<I")
    metadata = {}
    for _ in range(count):
        (length,) = reader.unpack("<H")
        try:
            name = bytes(reader.take(length)).decode("utf-8")
        except UnicodeDecodeError as error:
            raise Damaged(f"a column's name: {error}") from None
        metadata[name] = _get_column(reader, len(ids))
    reader.done()
    return Record(write, kind, ids, vectors, metadata or None)


def frame(body: bytes) -> bytes:
    length = struct.pack("<Q", len(body))
    return length + struct.pack("<I", zlib.crc32(body, zlib.crc32(length))) + body


def header(base: int) -> bytes:
    head = _HEADER.pack(MAGIC, base, 0)
    return head + struct.pack("<I", zlib.crc32(head))


# -- the file -----------------------------------------------------------------

@dataclass
class Scan:
    """What a reading of a log found: its base write (None without a whole
    header), the records taken, where the last of them ends, and the bytes
    of the log (``end`` is below it when a tail was left unread)."""
    base: int | None = None
    end: int = 0
    size: int = 0
    records: int = 0
    rows: int = 0


def _read_exactly(stream: BinaryIO, n: int) -> bytes | None:
    data = stream.read(n)
    return data if len(data) == n else None


def records(stream: BinaryIO, scan: Scan, upto: int | None = None, warn: bool = True) -> Iterator[Record]:
    """The whole records of an open log, in order, up to those of write
    ``upto`` (every one when None); ``scan`` follows the reading. A record
    cut short or damaged ends the reading (with a warning when ``warn``: a
    reader beside the writer may see the record it is appending cut short);
    one whose CRC matches but which holds what this format does not raises
    ``Damaged``."""
    stream.seek(0, os.SEEK_END)
    scan.size = stream.tell()
    stream.seek(0)
    head = _read_exactly(stream, HEADER_BYTES)
    if head is None or head[:8] != MAGIC or struct.unpack("<I", head[-4:])[0] != zlib.crc32(head[:-4]):
        return
    scan.base, scan.end = _HEADER.unpack(head[:-4])[1], HEADER_BYTES
    while scan.end < scan.size:
        framing = _read_exactly(stream, _FRAME.size)
        if framing is None:
            break
        length, crc = _FRAME.unpack(framing)
        if length > scan.size - scan.end - _FRAME.size:
            break
        body = _read_exactly(stream, length)
        if body is None or zlib.crc32(body, zlib.crc32(framing[:8])) != crc:
            break
        record = decode(body)
        if upto is not None and record.write > upto:
            return  # the records of writes not committed
        scan.end, scan.records, scan.rows = stream.tell(), scan.records + 1, scan.rows + record.rows
        yield record
    if warn and scan.end < scan.size:
        _log.warning("kelpra_shard: %s: %d bytes after the last whole record are left out",
                     getattr(stream, "name", "a write log"), scan.size - scan.end)


@contextlib.contextmanager
def opened(path: str) -> Iterator[BinaryIO | None]:
    """The log opened for reading (None when there is none). Open it before
    loading the shard's file, so that a fold between the two is seen whole."""
    try:
        stream: BinaryIO | None = open(path, "rb")
    except FileNotFoundError:
        stream = None
    try:
        yield stream
    finally:
        if stream is not None:
            stream.close()


def _sync_folder(path: str) -> None:
    with contextlib.suppress(OSError):  # a folder that cannot be opened (Windows) or synced
        fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def start(path: str, base: int) -> None:
    """Replaces the log by an empty one beginning after write ``base``:
    written beside it, synced and renamed."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.tmp-{os.getpid()}")  # which open() deletes if left
    with open(temporary, "wb") as out:
        out.write(header(base))
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)
    _sync_folder(path)


def append(path: str, body: bytes) -> int:
    """Appends one record's body; the log's new length."""
    with open(path, "ab") as out:
        out.write(frame(body))
        return out.tell()


def sync(path: str) -> None:
    with open(path, "rb+") as out:
        os.fsync(out.fileno())


def truncate(path: str, end: int) -> None:
    """Cuts the log back to ``end`` bytes (the records before it stay)."""
    with open(path, "rb+") as out:
        out.truncate(end)
        os.fsync(out.fileno())


# -- when to fold -------------------------------------------------------------

@dataclass(frozen=True)
class FoldPolicy:
    """When a shard's writer folds its log into a full save of its file.

    A shard reloads by loading its file and replaying its log, so the log is
    kept short against what a reload costs anyway: at most ``ratio`` of the
    file's bytes (a flat shard replays a byte about as fast as it loads one,
    and the full saves then cost a constant factor of the data written, not
    a save per write), but never folded below ``floor_bytes`` (a small
    index's log is replayed in no time). A graph shard re-inserts each row
    of its log into the graph, a thousand times slower than loading it, so
    its log also holds at most ``graph_rows`` rows per thread of the shard:
    1.2-1.6 s of replay on a shard of 125,000 x 128 (650-870 rows per second
    on one thread, M 16, ef_construction 200, at loads of 16-25 on a shared
    15-core machine: bench/shard_writes.py), so that such a shard reloads
    well within 5 s.
    """

    ratio: float = 0.25
    floor_bytes: int = 8 << 20
    graph_rows: int = 1024

    def fold(self, kind: str, file_bytes: int, log_bytes: int, log_rows: int, threads: int) -> bool:
        """Whether a log of ``log_bytes`` bytes of records holding
        ``log_rows`` added rows, beside a file of ``file_bytes``, is folded."""
        if log_bytes <= 0:
            return False
        if log_bytes > max(self.ratio * file_bytes, self.floor_bytes):
            return True
        return kind == "hnsw" and log_rows > self.graph_rows * max(1, threads)
