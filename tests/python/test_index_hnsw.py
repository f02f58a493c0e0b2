"""kelpra_index.HNSWIndex: recall against the exact FlatIndex, seeded builds,
filters at several selectivities, removal and replacement, searches beside
an add, Ctrl-C during an add, and the refusals of its own arguments."""

import os
import signal
import threading
import time

import numpy as np
import pytest

kelpra_index = pytest.importorskip("kelpra_index")
HNSWIndex, FlatIndex = kelpra_index.HNSWIndex, kelpra_index.FlatIndex


def clustered(n, dim, seed, clusters=40, queries=0):
    """A mixture of gaussians of several spreads; `queries` more rows drawn
    from the same mixture, returned apart."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)) * 3.0
    spreads = rng.choice([0.3, 0.6, 1.0, 1.5], size=clusters)
    which = rng.integers(0, clusters, size=n + queries)
    x = centres[which] + rng.standard_normal((n + queries, dim)) * spreads[which, None]
    return x[:n], x[n:]


def recall(found, truth):
    return np.mean([len(set(a[a >= 0]) & set(b[b >= 0])) / max(1, (b >= 0).sum()) for a, b in zip(found, truth)])


def exact(rows, metric, queries, k, **kw):
    flat = FlatIndex(rows.shape[1], metric)
    flat.add(rows, **{x: y for x, y in kw.items() if x in ("ids", "metadata")})
    return flat, flat.search(queries, k, filter=kw.get("filter"))


@pytest.fixture(scope="module")
def data():
    return clustered(8000, 24, seed=1, queries=200)


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "inner_product"])
def test_recall_at_the_defaults_on_clustered_data(data, metric):
    rows, queries = data
    index = HNSWIndex(24, metric)
    index.add(rows)
    assert len(index) == len(rows)
    flat, (truth, truth_d) = exact(rows, metric, queries, 10)
    ids, distances = index.search(queries, 10)
    assert ids.dtype == np.int64 and distances.dtype == np.float64 and ids.shape == (200, 10)
    threshold = 0.95 if metric != "inner_product" else 0.9
    assert recall(ids, truth) >= threshold
    # The distances of the hits are the exact ones: those of the flat index,
    # bit for bit, wherever both found the same id at the same place.
    same = ids == truth
    assert same.mean() > 0.8
    assert np.array_equal(distances[same], truth_d[same])
    assert np.all(np.diff(distances, axis=1) >= 0)


def test_a_seeded_build_is_identical_twice(data):
    rows, queries = data
    results = []
    for _ in range(2):
        index = HNSWIndex(24, m=8, ef_construction=64, seed=42)
        index.add(rows[:3000], threads=1)
        results.append(index.search(queries, 10, ef=16, threads=1))
    assert np.array_equal(results[0][0], results[1][0])
    assert np.array_equal(results[0][1], results[1][1])


@pytest.mark.parametrize("share", [0.5, 0.1, 0.01, 0.001])
def test_filters_against_the_exact_truth(share):
    rows, queries = clustered(20000, 16, seed=2, queries=50)
    tag = np.arange(len(rows)) % 1000
    metadata = {"tag": tag.tolist(), "colour": ["red" if i % 2 else "blue" for i in range(len(rows))]}
    wanted = list(range(int(1000 * share)))
    flt = {"tag": wanted} if share < 0.5 else {"colour": "red"}
    index = HNSWIndex(16, seed=3)
    index.add(rows, metadata=metadata)
    _, (truth, truth_d) = exact(rows, "euclidean", queries, 10, metadata=metadata, filter=flt)
    ids, distances = index.search(queries, 10, filter=flt)
    found = ids[ids >= 0]
    if share < 0.5:
        assert np.all(np.isin(tag[found], wanted))
    else:
        assert np.all(found % 2 == 1)
    assert recall(ids, truth) >= 0.99
    # Padding only where fewer rows match than k.
    assert np.array_equal(ids < 0, truth < 0)


def test_remove_and_replace(data):
    rows, queries = data
    rows = rows[:2000]
    index = HNSWIndex(24, seed=4)
    index.add(rows, ids=np.arange(100, 2100), metadata={"n": list(range(2000))})
    gone = np.arange(100, 2100, 3)
    index.remove(gone)
    assert len(index) == 2000 - len(gone)
    assert 100 not in index and 101 in index
    ids, _ = index.search(rows, 5)
    assert not np.isin(ids, gone).any()
    # Each remaining row still finds itself.
    kept = np.setdiff1d(np.arange(2000), gone - 100)
    ids, distances = index.search(rows[kept], 1, ef=200)
    assert np.mean(ids[:, 0] == kept + 100) >= 0.99
    # A replaced id: its new vector is stored and found, its old one is not.
    new = rows[0] + 50.0
    index.add(new, ids=101, metadata={"n": -1})
    assert len(index) == 2000 - len(gone)
    assert np.array_equal(index.get(101), new)
    assert index.metadata(101) == {"n": -1}
    ids, distances = index.search(new, 1)
    assert (ids[0], distances[0]) == (101, 0.0)
    ids, distances = index.search(rows[1], 3)
    assert 101 not in ids or distances[list(ids).index(101)] > 0
    # A removed id given again comes back.
    index.add(rows[0], ids=100)
    assert 100 in index and index.search(rows[0], 1)[0][0] == 100


def test_searches_from_threads_while_another_adds():
    rows, queries = clustered(12000, 16, seed=5, queries=100)
    index = HNSWIndex(16, seed=6)
    index.add(rows[:2000])
    failures, stop = [], threading.Event()

    def search():
        try:
            while not stop.is_set():
                ids, distances = index.search(queries, 5, threads=2)
                assert ids.shape == (100, 5)
                assert np.all((ids >= 0) & (ids < 12000))
                assert np.all(np.isfinite(distances))
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    searchers = [threading.Thread(target=search) for _ in range(4)]
    for t in searchers:
        t.start()
    for first in range(2000, 12000, 2000):
        index.add(rows[first:first + 2000], threads=2)
    stop.set()
    for t in searchers:
        t.join()
    assert failures == []
    assert len(index) == 12000


def test_ctrl_c_during_a_long_add_leaves_the_rows_it_finished():
    rows, _ = clustered(400000, 32, seed=7)
    index = HNSWIndex(32, seed=8)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(1.0, interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        index.add(rows, threads=4)
    answered = time.monotonic() - sent[0]
    timer.join()
    assert answered < 0.5
    n = len(index)
    assert 0 < n < len(rows)
    # The rows kept are the batch's first ones, each stored and found.
    assert n - 1 in index and n not in index
    sample = np.arange(0, n, max(1, n // 200))
    assert np.array_equal(index.get(sample), rows[sample])
    ids, distances = index.search(rows[sample], 1)
    assert np.mean(ids[:, 0] == sample) >= 0.98
    # And the index takes the rest afterwards.
    index.add(rows[n:n + 1000])
    assert len(index) == n + 1000


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"m": 1}, ValueError, "m must be at least 2, got 1"),
        ({"m": 4096}, ValueError, "m must be at most 2048, got 4096"),
        ({"ef_construction": 0}, ValueError, "ef_construction must be at least 1, got 0"),
        ({"ef_search": 0}, ValueError, "ef_search must be at least 1, got 0"),
        ({"m": 2.5}, TypeError, "m: expected an int, got float"),
        ({"seed": [1, 2]}, TypeError, "seed: expected an int or None"),
        ({"metric": "angular"}, ValueError,
         "metric: expected one of 'euclidean', 'cosine', 'inner_product', got 'angular'"),
    ],
)
def test_construction_refusals(kwargs, exc, text):
    with pytest.raises(exc) as info:
        HNSWIndex(4, **kwargs)
    assert str(info.value) == text


def test_call_refusals_store_nothing():
    index = HNSWIndex(3, seed=1)
    index.add(np.eye(3))
    bad = np.ones((4, 3))
    bad[2, 1] = np.nan
    cases = [
        (ValueError, lambda: index.add(bad)),
        (ValueError, lambda: index.add(np.ones((2, 4)))),
        (ValueError, lambda: index.add(np.ones((2, 3)), ids=[7, 7])),
        (ValueError, lambda: index.add(np.ones((2, 3)), ids=[7])),
        (ValueError, lambda: index.search(np.ones(3), k=0)),
        (ValueError, lambda: index.search(np.ones(3), ef=0)),
        (TypeError, lambda: index.search(np.ones(3), efs=3)),
        (ValueError, lambda: index.search(np.ones(3), filter={"nope": 1})),
        (KeyError, lambda: index.remove([0, 99])),
    ]
    for exc, call in cases:
        with pytest.raises(exc):
            call()
    assert len(index) == 3 and 0 in index
    ids, distances = index.search(np.array([1.0, 0.0, 0.0]), 5)
    assert list(ids) == [0, 1, 2, -1, -1]
    assert distances[0] == 0.0 and np.isinf(distances[3:]).all()


def test_properties_and_ef():
    index = HNSWIndex(5, "cosine", m=8, ef_construction=50, ef_search=20, seed=0)
    assert (index.dim, index.metric, index.m, index.ef_construction, index.ef_search) == (5, "cosine", 8, 50, 20)
    index.ef_search = 40
    assert index.ef_search == 40
    assert repr(index) == "HNSWIndex(dim=5, metric='cosine', m=8, ef_construction=50, ef_search=40, len=0)"
    ids, distances = index.search(np.ones(5), 3)
    assert list(ids) == [-1, -1, -1] and np.isinf(distances).all()
