"""kelpra_index at its edges: allocation failures that must stay MemoryError
(never a crash), hits at infinite distances, NaN and zero-vector queries,
k above the number stored, and a differential property test of both classes
against the numpy truth under removals and re-adds."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from index_truth import METRICS, same_bits, search as truth
from kelpra_index import FlatIndex, HNSWIndex

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
CLASSES = {"flat": lambda dim, metric="euclidean": FlatIndex(dim, metric),
           "hnsw": lambda dim, metric="euclidean": HNSWIndex(dim, metric, m=4, ef_construction=16, seed=3)}


def in_a_child(body):
    """Runs `body` in a fresh interpreter (a crash must not take the test run
    with it); returns its exit status and output."""
    code = "import numpy as np\nfrom kelpra_index import FlatIndex, HNSWIndex\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout + done.stderr


# A C++ exception on its way to Python passes through std::exception_ptr:
# nanobind's translation on the calling thread, the worker's failure carried
# back to it. Both must arrive as MemoryError with the index still usable.
# (FlatIndex keeps at most as many candidates as it stores, so only the
# graph's search asks its worker for k of them.)
@pytest.mark.parametrize("kind, where, limit, k", [
    ("flat", "result arrays, on the calling thread", None, 2**40),
    ("hnsw", "result arrays, on the calling thread", None, 2**40),
    ("hnsw", "the search's candidates, on a worker thread", 3 << 30, 2**27),
])
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer ends the process on a failed operator new")
def test_an_allocation_failure_is_a_memory_error(kind, where, limit, k):
    make = "FlatIndex(2)" if kind == "flat" else "HNSWIndex(2, seed=1)"
    cap = "" if limit is None else f"""
        import re, resource
        used = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + {limit}, resource.RLIM_INFINITY))"""
    status, out = in_a_child(f"""
        index = {make}
        index.add([[0.0, 1.0], [1.0, 0.0]]){cap}
        try:
            index.search([0.0, 0.0], k={k})
        except MemoryError:
            print("MemoryError")
        print(index.search([0.0, 0.0], k=3)[0].tolist())
    """)
    assert status == 0, out
    assert out.split() == ["MemoryError", "[0,", "1,", "-1]"], out


# A stored vector may lie at an infinite distance from a query (the sums
# overflow); it is still a hit, ranked after every finite one and before
# the padding, and never dropped as if it were padding.
@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("metric, rows, query, ids, dist", [
    ("inner_product", [[1e200], [2e200], [-1e200]], [-1e200], [2, 0, 1, -1], [-np.inf, np.inf, np.inf, np.inf]),
    ("euclidean", [[1e200, 0.0], [-1e200, 0.0]], [-1e200, 0.0], [1, 0, -1], [0.0, np.inf, np.inf]),
    ("euclidean", [[0.0, 0.0], [1.0, 0.0]], [np.inf, 0.0], [0, 1, -1], [np.inf, np.inf, np.inf]),
])
def test_hits_at_infinite_distances_come_before_the_padding(kind, metric, rows, query, ids, dist):
    index = CLASSES[kind](len(query), metric)
    index.add(rows)
    got_ids, got_dist = index.search(query, k=len(ids))
    assert got_ids.tolist() == ids
    assert got_dist.tolist() == dist


# NaN distances (a NaN query, cosine of a zero vector) rank after every
# number; between themselves, by ascending id.
@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("metric, query, ids, nan", [
    ("cosine", [1.0, 0.0], [1, 3, 0, 2, -1], [False, False, True, True, False]),
    ("cosine", [0.0, 0.0], [0, 1, 2, 3, -1], [True, True, True, True, False]),
    ("euclidean", [np.nan, 0.0], [0, 1, 2, 3, -1], [True, True, True, True, False]),
])
def test_nan_distances_rank_last_by_ascending_id(kind, metric, query, ids, nan):
    index = CLASSES[kind](2, metric)
    index.add([[0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [0.0, 1.0]])
    got_ids, got_dist = index.search(query, k=5)
    assert got_ids.tolist() == ids
    assert np.isnan(got_dist).tolist() == nan
    assert got_dist[-1] == np.inf


# Both classes through adds, removals, replacements and ids removed and
# added again, on small tie-heavy data: FlatIndex equals the numpy truth bit
# for bit; every hit of HNSWIndex is a live id at the exact distance of its
# current vector (never of a replaced one), in the pair order.
OPS = st.lists(st.tuples(st.sampled_from(["add", "remove"]),
                         st.lists(st.integers(0, 15), min_size=1, max_size=8, unique=True)), min_size=1, max_size=8)


@settings(max_examples=120, deadline=None)
@given(st.sampled_from(METRICS), st.integers(1, 3), OPS, st.integers(1, 20), st.randoms())
def test_both_classes_follow_adds_removals_and_re_adds(metric, dim, ops, k, random):
    held = {}
    flat, graph = FlatIndex(dim, metric), HNSWIndex(dim, metric, m=2, ef_construction=4, seed=random.randrange(2**32))
    for op, ids in ops:
        if op == "add":
            rows = np.array([[random.choice([-1.0, 0.0, 1.0, 2.0]) for _ in range(dim)] for _ in ids])
            for index in (flat, graph):
                index.add(rows, ids=ids)
            held.update(zip(ids, rows))
        else:
            gone = [i for i in ids if i in held]
            for index in (flat, graph):
                index.remove(gone)
            for i in gone:
                del held[i]
    queries = np.array([[random.choice([-1.0, 0.5, 1.0]) for _ in range(dim)] for _ in range(3)])
    keys = np.array(sorted(held), dtype=np.int64)
    rows = np.array([held[i] for i in keys]).reshape(-1, dim)
    for index in (flat, graph):
        assert len(index) == len(held)
        assert [i for i in range(16) if i in index] == keys.tolist()
        assert same_bits(index.get(keys.tolist()), rows)
    want_ids, want_dist = truth(metric, rows, keys, queries, k)
    got_ids, got_dist = flat.search(queries, k=k)
    np.testing.assert_array_equal(got_ids, want_ids)
    assert same_bits(got_dist, want_dist)
    got_ids, got_dist = graph.search(queries, k=k, ef=64)
    for q, (row_ids, row_dist) in enumerate(zip(got_ids, got_dist)):
        hit = row_ids >= 0
        assert set(row_ids[hit].tolist()) <= set(held) and len(set(row_ids[hit].tolist())) == hit.sum()
        assert (row_dist[~hit] == np.inf).all() and hit.tolist() == sorted(hit.tolist(), reverse=True)
        exact_ids, exact_dist = truth(metric, np.array([held[i] for i in row_ids[hit]]).reshape(-1, dim),
                                      row_ids[hit], queries[q:q + 1], int(hit.sum()))
        assert exact_ids[0].tolist() == row_ids[hit].tolist()  # in the pair order
        assert same_bits(exact_dist[0], row_dist[hit])


class Integer:
    """An integer-like object that is no int: operator.index takes it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# The counts and the seed take what operator.index takes (the stubs say
# SupportsIndex), never a bool; the seed is refused in its own words.
@pytest.mark.parametrize("call, check", [
    (lambda: FlatIndex(Integer(3)), lambda ix: ix.dim == 3),
    (lambda: HNSWIndex(3, m=Integer(4), ef_construction=Integer(8), ef_search=Integer(9), seed=Integer(2)),
     lambda ix: (ix.m, ix.ef_construction, ix.ef_search) == (4, 8, 9)),
    (lambda: HNSWIndex(3, seed=2**64 - 1), lambda ix: ix.dim == 3),
])
def test_counts_and_seeds_take_any_integer(call, check):
    index = call()
    assert check(index)
    index.add(np.eye(3), threads=Integer(2))
    ids, _ = index.search(np.eye(3)[0], k=Integer(2), **({"ef": Integer(5)} if isinstance(index, HNSWIndex) else {}))
    assert ids.tolist()[0] == 0
    if isinstance(index, HNSWIndex):
        index.ef_search = Integer(7)
        assert index.ef_search == 7


@pytest.mark.parametrize("seed, exc, text", [
    (-1, ValueError, "seed: expected an int from 0 to 2**64 - 1, got -1"),
    (2**64, ValueError, "seed: expected an int from 0 to 2**64 - 1, got 18446744073709551616"),
    (1.5, TypeError, "seed: expected an int or None"),
    (True, TypeError, "seed: expected an int or None"),
    (np.True_, TypeError, "seed: expected an int or None"),
    ("3", TypeError, "seed: expected an int or None"),
])
def test_seed_refusals_name_the_seed(seed, exc, text):
    with pytest.raises(exc) as info:
        HNSWIndex(3, seed=seed)
    assert str(info.value) == text


@pytest.mark.parametrize("value", [True, np.True_, 2.0, np.float64(2.0), "2"])
def test_counts_refuse_bools_floats_and_strs(value):
    with pytest.raises(TypeError, match=r"^k: expected an int, got "):
        FlatIndex(2).search([0.0, 0.0], k=value)


# Exact duplicates. Rows of a few values, each stored many times, shuffled:
# (values, copies, dim); in one dimension the values are the integers -2..2
# drawn at random per row, otherwise normal vectors stored `copies` times each.
COPIES = {"1d_5_values_200": (5, 200, 1), "1d_5_values_1000": (5, 1000, 1),
          "1_value_x_1000": (1, 1000, 4), "5_values_x_200": (5, 200, 4), "50_values_x_40": (50, 40, 4)}
COPY_CASES = [(metric, layout) for metric in ("euclidean", "cosine", "inner_product") for layout in COPIES
              if not (metric == "cosine" and COPIES[layout][2] == 1)]  # the zero vector has no direction


def copies_of(layout, seed):
    """The rows of a layout and its distinct values."""
    values, copies, dim = COPIES[layout]
    rng = np.random.default_rng(seed)
    if dim == 1:
        rows = rng.integers(-2, 3, size=(copies, 1)).astype(np.float64)
        return rows, np.arange(-2.0, 3.0)[:, None]
    base = rng.standard_normal((values, dim))
    return np.repeat(base, copies, axis=0)[rng.permutation(values * copies)], base


# The best row of every query is found (under euclidean, a query equal to a
# stored vector finds it at distance 0) when ef exceeds the number stored, as
# hnswlib does on the same data. Were a row's lists allowed to fill with its
# own copies, re-choosing a full list would drop the few links between the
# groups of equal vectors and cut whole groups off; under inner product a
# row's copies are not its nearest, and copies of another value need not turn
# each other away, so the lists filled with one value all the same.
@pytest.mark.parametrize("metric, layout", COPY_CASES)
def test_the_best_of_every_query_is_found_among_many_exact_duplicates(metric, layout):
    misses = []
    for seed in range(10):
        rows, values = copies_of(layout, seed)
        index = HNSWIndex(rows.shape[1], metric, seed=seed)
        index.add(rows, threads=1)
        flat = FlatIndex(rows.shape[1], metric)
        flat.add(rows)
        queries = np.vstack([rows, values, np.random.default_rng(seed).standard_normal((200, rows.shape[1]))])
        _, dist = index.search(queries, k=1, ef=2000)
        _, best = flat.search(queries, k=1)
        misses.append(int((dist[:, 0] != best[:, 0]).sum()))
    assert misses == [0] * 10


# Every copy of a value is found too, not only the first few linked: k
# nearest of a value stored 200 times are k at distance 0 (hnswlib: all),
# also after compaction has relinked the rows around a third removed.
@pytest.mark.parametrize("k", [50, 100])
@pytest.mark.parametrize("compacted", [False, True])
def test_a_search_returns_as_many_duplicates_as_asked(k, compacted):
    for seed in range(3):
        rows = np.random.default_rng(seed).integers(-2, 3, size=(1000, 1)).astype(np.float64)
        index = HNSWIndex(1, seed=seed)
        index.add(rows, threads=1)
        kept = np.arange(1000)
        if compacted:
            index.remove(kept[::3].tolist())
            index.compact()
            kept = np.setdiff1d(kept, kept[::3])
        values = np.arange(-2.0, 3.0)[:, None]
        _, dist = index.search(values, k=k, ef=2000)
        stored = [int((rows[kept, 0] == v).sum()) for v in values[:, 0]]
        assert [int((d == 0).sum()) for d in dist] == [min(k, c) for c in stored]


# A search for a value asking for as many rows as there are copies at the
# best distance returns nearly all of them: the copies of one value form one
# connected graph. Were every full list to keep only the newest copies, the
# older ones would be listed by none (a value stored 1,000 times: 23% found);
# were it the oldest, the newcomers. Also after compaction.
@pytest.mark.parametrize("metric, layout", COPY_CASES)
@pytest.mark.parametrize("compacted", [False, True])
def test_a_search_for_every_copy_returns_nearly_all(metric, layout, compacted):
    shares = []
    for seed in range(3):
        rows, values = copies_of(layout, seed)
        dim = rows.shape[1]
        index = HNSWIndex(dim, metric, seed=seed)
        index.add(rows, threads=1)
        ids = np.arange(len(rows))
        if compacted:
            index.remove(ids[::3].tolist())
            index.compact(threads=1)
            ids = np.setdiff1d(ids, ids[::3])
        flat = FlatIndex(dim, metric)
        flat.add(rows[ids], ids=ids)
        _, want = flat.search(values, k=len(ids))
        best = want[:, :1]
        k = int((want == best).sum(axis=1).max())
        _, dist = index.search(values, k=k, ef=max(2000, 2 * k))
        shares.append(float(((dist == best).sum(axis=1) / (want == best).sum(axis=1)).min()))
    assert min(shares) >= 0.95, shares


# A filter matching few rows (4,096 or fewer) makes HNSWIndex scan them
# exactly, so its filtered answers equal FlatIndex's bit for bit, through
# replacements (whose old graph rows stay behind, marked removed), removals
# and re-adds, with bool, int, float and str attributes (True == 1 == 1.0).
ATTRIBUTES = {"tag": [0, 1, 2], "flag": [True, False], "w": [0.0, -0.0, 1.0, 2.5], "color": ["red", "blue", "1"]}
WRITES = st.lists(st.tuples(st.sampled_from(["add", "remove", "compact"]),
                            st.lists(st.integers(0, 30), min_size=1, max_size=10, unique=True),
                            st.sampled_from(sorted(ATTRIBUTES)), st.randoms()), min_size=1, max_size=8)
FILTER_VALUE = st.sampled_from([0, 1, 2, True, False, 1.0, 2.5, -0.0, "red", "1"])
FILTERS = st.dictionaries(st.sampled_from(sorted(ATTRIBUTES)),
                          st.one_of(FILTER_VALUE, st.lists(FILTER_VALUE, max_size=3)), min_size=1, max_size=2)


@settings(max_examples=100, deadline=None)
@given(st.sampled_from(METRICS), WRITES, FILTERS, st.integers(1, 12))
def test_a_graph_filtered_search_of_few_rows_is_the_flat_answer(metric, writes, flt, k):
    flat, graph = FlatIndex(2, metric), HNSWIndex(2, metric, m=3, ef_construction=8, seed=1)
    for op, ids, name, random in writes:
        for index in (flat, graph):
            if op == "compact":
                index.compact()
            elif op == "remove":
                index.remove([i for i in ids if i in index])
        if op == "add":
            rows = np.array([[random.choice([-1.0, 0.0, 1.0]) for _ in range(2)] for _ in ids])
            values = [random.choice(ATTRIBUTES[name]) for _ in ids]
            for index in (flat, graph):
                index.add(rows, ids=ids, metadata={name: values})
    queries = np.array([[0.5, -1.0], [1.0, 1.0], [0.0, 0.0]])
    outcomes = []
    for index in (flat, graph):
        try:
            outcomes.append(index.search(queries, k=k, filter=flt))
        except (ValueError, TypeError) as error:
            outcomes.append((type(error), str(error)))
    if isinstance(outcomes[0][0], type):
        assert outcomes[1] == outcomes[0]
        return
    np.testing.assert_array_equal(outcomes[1][0], outcomes[0][0])
    assert same_bits(outcomes[1][1], outcomes[0][1])


# A str may hold NUL characters, in a value or in an attribute's name: each
# is kept whole, read back whole and told apart from its prefix.
@pytest.mark.parametrize("kind", sorted(CLASSES))
def test_names_and_values_with_nul_characters_are_kept_whole(kind, tmp_path):
    index = CLASSES[kind](1)
    index.add(np.zeros((3, 1)), metadata={"c": ["a\0b", "a", "\0"], "x\0y": [1, 2, 3]})
    index.add(np.zeros((1, 1)), metadata={"x": ["s"]})
    index.save(tmp_path / "nul")
    for each in (index, type(index).load(tmp_path / "nul")):
        assert each.metadata([0, 2, 3]) == [{"c": "a\0b", "x\0y": 1}, {"c": "\0", "x\0y": 3}, {"x": "s"}]
        assert [each.search([0.0], k=4, filter=f)[0].tolist()[:2] for f in (
            {"c": "a"}, {"c": "a\0b"}, {"x\0y": 2}, {"x": "s"})] == [[1, -1], [0, -1], [1, -1], [3, -1]]
        with pytest.raises(ValueError) as info:
            each.search([0.0], filter={"x\0": 1})
        assert str(info.value) == r"filter: unknown attribute 'x\x00' (known: 'c', 'x\x00y', 'x')"


# Every refusal names an attribute as Python writes it (its repr), also the
# refusal of a value of another type.
@pytest.mark.parametrize("name", ["x\0y", "it's", "q" * 70])
def test_refusals_name_an_attribute_alike(name):
    index = FlatIndex(1)
    index.add(np.zeros((1, 1)), metadata={name: [1]})
    texts = []
    for values in (["s"], [1, 2]):
        with pytest.raises((TypeError, ValueError)) as info:
            index.add(np.zeros((1, 1)), metadata={name: values})
        texts.append(str(info.value).split(": ")[0])
    assert texts[0] == texts[1] and texts[0].startswith("metadata[") and "\0" not in texts[0]


# A search's ids are numpy's own int64 (the type numpy.array([1]) holds on
# this platform), not longlong, which merely compares equal to it: the type of
# an element, `ids.dtype.type` and the dtype's character all say int64, so
# code that dispatches on them (or `type(ids[0]) is np.int64`) treats them as
# any other int64 array. The arrays stay writable, C-contiguous rows.
@pytest.mark.parametrize("kind", sorted(CLASSES))
@pytest.mark.parametrize("stored, queries, options", [
    (20, np.zeros(3), {}),
    (20, np.zeros((4, 3)), {"filter": {"even": True}}),
    (0, np.zeros((2, 3)), {}),
])
def test_result_ids_are_numpys_int64(kind, stored, queries, options):
    index = CLASSES[kind](3)
    if stored:
        index.add(np.random.default_rng(1).standard_normal((stored, 3)),
                  metadata={"even": [i % 2 == 0 for i in range(stored)]})
    ids, distances = index.search(queries, k=5, **options)
    plain = np.arange(1)
    assert type(ids.flat[0]) is type(plain[0]) is np.int64
    assert ids.dtype.type is np.int64 and ids.dtype.char == plain.dtype.char
    assert ids.flags.writeable and ids.flags.c_contiguous
    assert distances.dtype.type is np.float64


# Under inner product too: the copies of a row tie exactly with it, and a
# walk at ef above the number stored must still reach the rows of the best
# inner product. 5 vectors stored 200 times each: about 37 of 200 random
# queries per seed miss it (none with the rows moved by 1e-9, none with
# distinct rows; hnswlib misses none of the same).
def test_the_best_inner_product_is_found_among_many_exact_duplicates():
    misses = []
    for seed in range(5):
        rng = np.random.default_rng(seed)
        rows = np.repeat(rng.standard_normal((5, 4)), 200, axis=0)[rng.permutation(1000)]
        index, flat = HNSWIndex(4, "inner_product", seed=seed), FlatIndex(4, "inner_product")
        index.add(rows, threads=1)
        flat.add(rows)
        queries = rng.standard_normal((200, 4))
        got, want = index.search(queries, k=1, ef=2000)[1][:, 0], flat.search(queries, k=1)[1][:, 0]
        misses.append(int((got != want).sum()))
    assert misses == [0] * 5


def at_odd_offset(array):
    """The same values in an array that starts one byte past an aligned
    address, as np.frombuffer makes of a record read from a file."""
    raw = np.frombuffer(b"\0" + array.tobytes(), dtype=array.dtype, offset=1).reshape(array.shape)
    assert not raw.flags.aligned
    return raw


# Arrays of any byte offset are read as their values: the index copies what
# it cannot read in place (the sanitized build catches a misaligned read).
@pytest.mark.parametrize("cls", [FlatIndex, HNSWIndex])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_arrays_at_odd_byte_offsets_are_read_as_their_values(cls, dtype):
    rng = np.random.default_rng(3)
    x, queries = rng.standard_normal((300, 8)), rng.standard_normal((20, 8))
    ids = np.arange(300, dtype=np.uint64) * 7
    plain, odd = cls(8, dtype=dtype), cls(8, dtype=dtype)
    plain.add(x, ids, threads=1)
    odd.add(at_odd_offset(x), at_odd_offset(ids), threads=1)
    for got, want in zip(odd.search(at_odd_offset(queries), k=5), plain.search(queries, k=5)):
        assert got.tobytes() == want.tobytes()
    assert odd.get(at_odd_offset(ids[:4])).tobytes() == plain.get(ids[:4]).tobytes()
    odd.remove(at_odd_offset(ids[:10]))
    assert len(odd) == 290
