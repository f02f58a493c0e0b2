"""Index files: save/load (read or mapped) and pickling answer every search,
read and filter exactly as the saved index did; broken files are refused with
an error naming what is wrong; a mapped index stays writable."""

import copy
import os
import pathlib
import pickle

import numpy as np
import pytest

from kelpra_index import FlatIndex, HNSWIndex

METRICS = ["euclidean", "cosine", "inner_product"]
FILTERS = [None, {"color": "red"}, {"size": [1, 3]}, {"color": ["blue", "green"], "heavy": True}, {"weight": 0.5}]


def crc32c(data, crc=0):
    """The Castagnoli CRC, bit by bit: the format's checksum."""
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


CLASSES = {
    "flat": lambda dim, metric: FlatIndex(dim, metric=metric),
    "hnsw": lambda dim, metric: HNSWIndex(dim, metric=metric, m=6, ef_construction=40, ef_search=30, seed=5),
}


def build(metric, n=300, dim=12, seed=16, kind="flat"):
    """An index with every kind of metadata (some rows without), replaced
    and removed rows, and ids that are not consecutive."""
    rng = np.random.default_rng(seed)
    index = CLASSES[kind](dim, metric)
    colors = ["red", "blue", "green", "rød"]
    index.add(
        rng.standard_normal((n, dim)),
        ids=np.arange(n, dtype=np.uint64) * 3 + 7,
        metadata={
            "color": [colors[i % 4] if i % 7 else None for i in range(n)],
            "size": [i % 5 for i in range(n)],
            "weight": [0.5 if i % 3 == 0 else float(i) for i in range(n)],
            "heavy": [i % 2 == 0 for i in range(n)],
        },
    )
    index.add(rng.standard_normal((5, dim)), ids=[7, 10, 13, 1000, 1003], metadata={"color": ["red"] * 5})
    index.remove([16, 19, 1003])
    return index


def answers(index, queries):
    """Everything an index answers: searches under each filter, reads by id."""
    out = [len(index), index.dim, index.metric]
    for f in FILTERS:
        ids, dist = index.search(queries, k=15, filter=f)
        out += [ids.tolist(), dist.tobytes()]
    ids = sorted(i for i in range(0, 1100) if i in index)
    out += [ids, index.get(ids).tobytes(), index.metadata(ids)]
    return out


def loaded(index, how, path):
    if how == "pickle":
        return pickle.loads(pickle.dumps(index))
    index.save(path)
    return type(index).load(path, mmap=how == "mmap")


@pytest.fixture
def queries():
    return np.random.default_rng(1).standard_normal((20, 12))


@pytest.mark.parametrize("how", ["read", "mmap", "pickle"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", CLASSES)
def test_a_loaded_index_answers_exactly_as_the_saved_one(tmp_path, queries, kind, metric, how):
    index = build(metric, kind=kind)
    before = answers(index, queries)
    again = loaded(index, how, tmp_path / "index.klp")
    assert answers(again, queries) == before
    # The next default id and later writes go on as they would have.
    # HNSWIndex: the graph's level generator goes on from where it was.
    extra = np.random.default_rng(3).standard_normal((30, 12))
    index.add(extra, threads=1)
    again.add(extra, threads=1)
    index.remove([7])
    again.remove([7])
    assert answers(again, queries) == answers(index, queries)


@pytest.mark.parametrize("how", ["read", "mmap", "pickle"])
@pytest.mark.parametrize("kind", CLASSES)
def test_an_empty_index_round_trips(tmp_path, kind, how):
    again = loaded(CLASSES[kind](4, "cosine"), how, tmp_path / "empty")
    assert (len(again), again.dim, again.metric) == (0, 4, "cosine")
    ids, dist = again.search(np.zeros(4), k=2)
    assert ids.tolist() == [-1, -1] and dist.tolist() == [np.inf, np.inf]


# Every protocol pickle offers carries the same state: protocols 0 to 2
# write the state's bytes as latin-1 text, 3 and later as bytes; the index
# comes back answering and going on exactly as the pickled one.
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("kind", CLASSES)
def test_every_pickle_protocol_round_trips(queries, kind, protocol):
    index = build("cosine", kind=kind)
    again = pickle.loads(pickle.dumps(index, protocol=protocol))
    assert type(again) is type(index) and again.__getstate__() == index.__getstate__()
    assert answers(again, queries) == answers(index, queries)
    for i in (index, again):
        i.add(np.ones((3, 12)), threads=1)
    assert answers(again, queries) == answers(index, queries)


def test_pickling_goes_through_the_bytes_of_the_file(tmp_path):
    index = build("euclidean")
    index.save(tmp_path / "i")
    assert index.__getstate__() == (tmp_path / "i").read_bytes()
    mapped = FlatIndex.load(tmp_path / "i", mmap=True)
    assert mapped.__getstate__() == index.__getstate__()


def test_paths_may_be_str_bytes_or_pathlike(tmp_path, queries):
    index = build("euclidean")
    for path in [str(tmp_path / "a"), os.fsencode(tmp_path / "b"), tmp_path / "c"]:
        index.save(path)
        assert answers(FlatIndex.load(path), queries) == answers(index, queries)


def test_a_mapped_index_is_written_to_after_copying_its_vectors(tmp_path, queries):
    index = build("cosine")
    index.save(tmp_path / "i")
    mapped = FlatIndex.load(tmp_path / "i", mmap=True)
    mapped.remove([22])  # touches no vector: still mapped
    index.remove([22])
    assert answers(mapped, queries) == answers(index, queries)
    row = np.full(12, 0.25)
    mapped.add(row, ids=25)  # replaces a mapped row: copies first
    index.add(row, ids=25)
    assert answers(mapped, queries) == answers(index, queries)
    # The file is as it was saved.
    assert FlatIndex.load(tmp_path / "i").__getstate__() != index.__getstate__()
    assert 22 in FlatIndex.load(tmp_path / "i")


def test_saving_over_a_mapped_file_leaves_the_mapping_as_it_was(tmp_path, queries):
    first = build("euclidean", seed=1)
    first.save(tmp_path / "i")
    mapped = FlatIndex.load(tmp_path / "i", mmap=True)
    before = answers(mapped, queries)
    build("euclidean", seed=2).save(tmp_path / "i")
    assert answers(mapped, queries) == before
    assert answers(FlatIndex.load(tmp_path / "i"), queries) != before
    assert sorted(os.listdir(tmp_path)) == ["i"]


# ---------------------------------------------------------------- refusals


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "index.klp"
    build("euclidean", n=40).save(path)
    return path


def header_fields(data):
    """(header bytes, first array offset) of a file's bytes."""
    header = int.from_bytes(data[24:32], "little")
    align = int.from_bytes(data[32:36], "little")
    return header, -(-header // align) * align


def resealed(data):
    """The bytes with the header's checksums made right again."""
    data = bytearray(data)
    _, start = header_fields(data)
    data[44:48] = crc32c(data[64:start]).to_bytes(4, "little")
    data[60:64] = crc32c(data[:60]).to_bytes(4, "little")
    return bytes(data)


def patched(data, at, value):
    data = bytearray(data)
    data[at : at + len(value)] = value
    return bytes(data)


BROKEN = {
    "empty": (lambda b: b"", "the file is truncated: shorter than its header says"),
    "cut": (lambda b: b[: len(b) // 2], "the file is truncated: shorter than its header says"),
    "longer": (lambda b: b + b"\0", "the file has bytes past the end its header gives"),
    "foreign": (
        lambda b: b"PK\x03\x04" + b"\0" * 100,
        "the file is not a kelpra_index file (its first bytes are not the format's magic)",
    ),
    "other byte order": (
        lambda b: resealed(patched(b, 8, (0x0D0C0B0A).to_bytes(4, "little"))),
        "the file was written on a machine of the other byte order",
    ),
    "newer version": (
        lambda b: resealed(patched(b, 12, (7).to_bytes(4, "little"))),
        "the file has format version 7, newer than this kelpra_index reads (up to 2)",
    ),
    "header byte": (lambda b: patched(b, 70, bytes([b[70] ^ 4])), "the file is corrupt: its header fails its checksum"),
    "last byte": (lambda b: patched(b, len(b) - 1, bytes([b[-1] ^ 1])), None),
    "huge size": (
        lambda b: resealed(patched(b, 24, (2**63).to_bytes(8, "little"))),
        "the file is corrupt: its header holds impossible sizes or offsets (at byte 24)",
    ),
}


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("case", BROKEN)
def test_a_broken_file_is_refused_naming_what_is_wrong(saved, case, mmap):
    make, text = BROKEN[case]
    saved.write_bytes(make(saved.read_bytes()))
    if text is None:  # the last array's checksum: its name in the message
        text = "the file is corrupt: the array 'column.3.keys' fails its checksum"
        if mmap:  # read in place, unchecked: the file opens (a removed row's absent value changed)
            assert len(FlatIndex.load(saved, mmap=True)) == len(build("euclidean", n=40))
            return
    with pytest.raises(ValueError) as info:
        FlatIndex.load(saved, mmap=mmap)
    assert str(info.value) == f"cannot load '{saved}': {text}"


@pytest.mark.parametrize("mmap", [False, True])
def test_version_1_files_flat_read_hnsw_refused(tmp_path, queries, mmap):
    # Format version 2 changed only HNSWIndex's layout (its graph reads the
    # store's vectors): a FlatIndex file of version 1 reads as it is, an
    # HNSWIndex one is refused saying why.
    flat, hnsw = build("euclidean", n=40), build("euclidean", n=40, kind="hnsw")
    for index in (flat, hnsw):
        path = tmp_path / type(index).__name__
        index.save(path)
        path.write_bytes(resealed(patched(path.read_bytes(), 12, (1).to_bytes(4, "little"))))
    assert answers(FlatIndex.load(tmp_path / "FlatIndex", mmap=mmap), queries) == answers(flat, queries)
    with pytest.raises(ValueError) as info:
        HNSWIndex.load(tmp_path / "HNSWIndex", mmap=mmap)
    assert str(info.value) == (
        f"cannot load '{tmp_path / 'HNSWIndex'}': the file has format version 1, whose HNSWIndex layout "
        "(the graph's own copy of every vector) this kelpra_index no longer reads: load it with the "
        "kelpra_index that wrote it and save it again from an index built anew")


def test_a_file_of_the_other_class_is_refused(tmp_path):
    build("euclidean", n=10).save(tmp_path / "flat")
    build("euclidean", n=10, kind="hnsw").save(tmp_path / "hnsw")
    with pytest.raises(ValueError) as info:
        FlatIndex.load(tmp_path / "hnsw")
    assert str(info.value).endswith("the file holds a 'hnsw' index, not a FlatIndex")
    with pytest.raises(ValueError) as info:
        HNSWIndex.load(tmp_path / "flat", mmap=True)
    assert str(info.value).endswith("the file holds a 'flat' index, not a HNSWIndex")


def test_hnsw_parameters_survive_the_file(tmp_path):
    index = build("cosine", n=50, kind="hnsw")
    index.ef_search = 77
    again = loaded(index, "read", tmp_path / "i")
    assert (again.m, again.ef_construction, again.ef_search) == (6, 40, 77)


def arrays(data):
    """name -> (table record offset, array offset, bytes) of a file's bytes."""
    count, arrays_n = int.from_bytes(data[36:40], "little"), int.from_bytes(data[40:44], "little")
    at = 64
    for _ in range(count):
        key, text = data[at + 1], int.from_bytes(data[at + 4 : at + 8], "little")
        at += -(-(16 + key + text) // 8) * 8
    out = {}
    for _ in range(arrays_n):
        name = data[at + 24 : at + 24 + data[at + 1]].decode()
        out[name] = (at, int.from_bytes(data[at + 8 : at + 16], "little"), int.from_bytes(data[at + 16 : at + 24], "little"))
        at += -(-(24 + data[at + 1]) // 8) * 8
    return out


def test_id_map_slots_that_disagree_with_the_ids_are_rebuilt(queries):
    """The id map is derived data: slots moved where no lookup finds them,
    under right checksums, are replaced by a map rebuilt from the ids."""
    index = build("euclidean")
    state = bytearray(index.__getstate__())
    record, offset, size = arrays(state)["id_map"]
    slots = np.frombuffer(state[offset : offset + size], dtype=np.uint64).reshape(-1, 2).copy()
    taken = np.flatnonzero(slots[:, 1] != 2**64 - 1)
    slots[[taken[0], taken[-1]]] = slots[[taken[-1], taken[0]]]
    state[offset : offset + size] = slots.tobytes()
    seed = size.to_bytes(8, "little") + bytes([3]) + bytes(7)
    state[record + 4 : record + 8] = crc32c(bytes(state[offset : offset + size]), crc32c(seed)).to_bytes(4, "little")
    again = FlatIndex.__new__(FlatIndex)
    again.__setstate__(resealed(bytes(state)))
    assert answers(again, queries) == answers(index, queries)
    # Rebuilt, not taken: the rebuilt map's slots lie otherwise.
    assert arrays(again.__getstate__())["id_map"] and again.__getstate__() != bytes(state)


def test_broken_pickled_state_is_refused():
    state = build("euclidean", n=10).__getstate__()
    blank = FlatIndex.__new__(FlatIndex)
    for broken in (state[:-1], (state[:100], state[101:])):
        with pytest.raises(ValueError, match=r"^cannot unpickle FlatIndex: the state is (truncated|corrupt)"):
            blank.__setstate__(broken)
    for wrong in (bytearray(state), [state], (state, bytearray(b"x")), (state[:10], 3)):
        with pytest.raises(TypeError, match="the state is not bytes"):
            blank.__setstate__(wrong)


def pickled(index):
    return pickle.loads(pickle.dumps(index))


# Pickled, the file's bytes travel in pieces of 8 MiB (so that Ctrl-C ends a
# pickling between two): an index of several pieces comes back byte for
# byte through pickle, and through copy's shallow and deep copies (the
# shallow one hands the pieces themselves to __setstate__).
def pickled_as_text(index):
    return pickle.loads(pickle.dumps(index, protocol=0))


@pytest.mark.parametrize("how", [pickled, pickled_as_text, copy.copy, copy.deepcopy])
def test_a_state_of_several_pieces_comes_back_whole(how):
    n = 500_000
    index = FlatIndex(3)
    index.add(np.random.default_rng(2).standard_normal((n, 3)), metadata={"n": np.arange(n) % 5})
    state = index.__getstate__()
    assert len(state) > 3 * (8 << 20)
    again = how(index)
    assert again.__getstate__() == state
    assert again.metadata(n - 1) == {"n": (n - 1) % 5}


def test_system_errors_are_oserrors_with_the_path(tmp_path):
    index = build("euclidean", n=10)
    missing = tmp_path / "none" / "i"
    with pytest.raises(FileNotFoundError) as info:
        index.save(missing)
    assert info.value.filename == str(missing)
    assert "creating a temporary file beside it" in str(info.value)
    with pytest.raises(FileNotFoundError):
        FlatIndex.load(tmp_path / "absent")
    with pytest.raises(IsADirectoryError):
        FlatIndex.load(tmp_path, mmap=True)
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):  # rename refuses to replace a folder
        index.save(tmp_path / "folder")
    assert sorted(os.listdir(tmp_path)) == ["folder"]


@pytest.mark.parametrize("path", [None, 3, ["a"]])
def test_a_path_of_another_type_is_refused(path):
    with pytest.raises(TypeError, match="argument 'path': expected str, bytes or os.PathLike"):
        FlatIndex(2).save(path)
    with pytest.raises(TypeError, match="argument 'path'"):
        FlatIndex.load(path)


def test_every_changed_byte_of_a_small_graph_file_is_refused(tmp_path):
    """The graph's links are checked like every other byte: a file that
    loads is the file that was saved."""
    index = build("euclidean", n=6, dim=2, kind="hnsw")
    index.save(tmp_path / "g")
    good = (tmp_path / "g").read_bytes()
    for at in range(len(good)):
        with pytest.raises(ValueError):
            HNSWIndex.__new__(HNSWIndex).__setstate__(patched(good, at, bytes([good[at] ^ 0x08])))


# The arrays a mapped FlatIndex reads in place, unchecked by their checksums
# (docs/format.md): a change there opens, and every read stays in bounds.
IN_PLACE = ("vectors", "ids", "id_map", "column.0.present", "column.0.keys")


def test_every_changed_byte_of_a_small_file_is_refused(tmp_path):
    """Fuzzing: each byte changed in turn. Read files check every byte; a
    mapped one checks all but the arrays it reads in place, and reading
    those goes nowhere outside them."""
    index = FlatIndex(3)
    index.add(np.arange(6.0).reshape(2, 3), metadata={"c": ["x", "y"]})
    path = tmp_path / "small"
    index.save(path)
    good = path.read_bytes()
    header = FlatIndex.load(path).__getstate__()
    assert header == good
    table = arrays(good)
    in_place = [(table[name][1], -(-(table[name][1] + table[name][2]) // 64) * 64) for name in IN_PLACE]
    opened = 0
    for at in range(len(good)):
        path.write_bytes(patched(good, at, bytes([good[at] ^ 0x20])))
        with pytest.raises(ValueError):
            FlatIndex.load(path)
        if not any(begin <= at < end for begin, end in in_place):
            with pytest.raises(ValueError):
                FlatIndex.load(path, mmap=True)
            continue
        try:
            mapped = FlatIndex.load(path, mmap=True)
        except ValueError:
            continue
        opened += 1
        ids = [i for i in range(-1, 4) if i >= 0 and i in mapped]
        mapped.search(np.zeros((1, 3)), k=2, filter={"c": "x"})
        mapped.get(ids), mapped.metadata(ids)
        mapped.add(np.ones((1, 3)), metadata={"c": ["z"]})
        mapped.remove([2])
    assert opened > 0
    for cut in range(len(good)):
        path.write_bytes(good[:cut])
        for mmap in (False, True):
            with pytest.raises(ValueError, match="truncated"):
                FlatIndex.load(path, mmap=mmap)
