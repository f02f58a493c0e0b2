"""Threads and the interpreter lock: searches from several Python threads
while another adds, and Ctrl-C answered promptly by a search, an add
and a call waiting for another's write, an interrupted add keeping exactly
the rows it finished."""

import os
import signal
import threading
import time

import numpy as np
import pytest

from index_truth import distances, same_bits, search as truth
from kelpra_index import FlatIndex

# How soon Ctrl-C must be answered, from the signal's sending. The aim is
# 0.2 s, which bench/index.py measures; a test on a shared machine allows
# 1 s, since the scheduler alone may keep a thread off its core that long,
# and still fails a call that ignores the signal until its work is done.
# The sanitized run (make test-sanitize, which preloads AddressSanitizer's
# runtime) computes many times slower and allows 2 s.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ANSWER_WITHIN = 2.0 if SANITIZED else 1.0


def vectors_of(ids, dim):
    """A fixed vector for each id, so that any thread can tell what it is."""
    ids = np.asarray(ids, dtype=np.float64)
    return np.sin(ids[:, None] * (np.arange(dim) + 1.0))


def test_searches_from_threads_beside_an_add():
    dim, base = 8, 3_000
    index = FlatIndex(dim)
    index.add(vectors_of(np.arange(base), dim))
    queries = np.random.default_rng(3).standard_normal((16, dim))
    _, base_dist = truth("euclidean", vectors_of(np.arange(base), dim), np.arange(base), queries, 10)
    failures, stop = [], threading.Event()

    def reader():
        try:
            while not stop.is_set():
                ids, dist = index.search(queries, k=10, threads=2)
                # Every hit is a stored vector at its true distance, in
                # order, and at least as near as the rows always present.
                want = distances("euclidean", vectors_of(ids.ravel(), dim), np.repeat(queries, 10, axis=0))
                assert same_bits(dist.ravel(), np.diagonal(want))
                assert (np.diff(dist, axis=1) >= 0).all()
                assert (dist[:, -1] <= base_dist[:, -1]).all()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in readers:
        t.start()
    for first in range(base, base + 20_000, 2_000):
        new = np.arange(first, first + 2_000)
        index.add(vectors_of(new, dim), ids=new, threads=2)
    stop.set()
    for t in readers:
        t.join()
    assert not failures, failures[0]
    every = np.arange(base + 20_000)
    ids, dist = index.search(queries, k=10)
    want_ids, want_dist = truth("euclidean", vectors_of(every, dim), every, queries, 10)
    np.testing.assert_array_equal(ids, want_ids)
    assert same_bits(dist, want_dist)


def interrupt_after(delay):
    """Sends SIGINT to this process after `delay` s; returns a list that then
    holds the time it was sent."""
    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.start()
    return sent, timer


def answer_time(call, delay):
    """Runs call() until a SIGINT sent after `delay` s interrupts it; returns
    the seconds from the signal to the KeyboardInterrupt, or None when the
    call ended first."""
    sent, timer = interrupt_after(delay)
    try:
        call()
    except KeyboardInterrupt:
        took = time.monotonic() - sent[0]
        timer.join()
        return took
    # The call ended before the signal: its KeyboardInterrupt comes now,
    # while the timer is waited for or just after.
    try:
        timer.join()
        time.sleep(1)
    except KeyboardInterrupt:
        return None
    pytest.fail("the signal never came")


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(9)
    index = FlatIndex(64)
    index.add(rng.standard_normal((100_000, 64)))
    return index, rng.standard_normal((3_000, 64))


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_ends_a_long_search(big, threads):
    index, queries = big
    took = answer_time(lambda: index.search(queries, k=10, threads=threads), 0.3)
    assert took is not None, "the search ended before the signal"
    assert took < ANSWER_WITHIN
    # The index is as it was.
    assert len(index) == 100_000
    assert index.search(queries[0], k=1)[0].shape == (1,)


def test_an_interrupted_add_keeps_exactly_the_rows_it_finished():
    rng = np.random.default_rng(4)
    n, dim = 2_000_000, 8
    rows = rng.standard_normal((n, dim))
    ids = rng.permutation(2 * n)[:n]
    metadata = {"n": np.arange(n)}

    def add(index):
        index.add(rows, ids=ids, metadata=metadata, threads=4)

    # An add first checks its whole batch, then stores its rows: the signal
    # must come while rows are being stored, late in the call.
    start = time.monotonic()
    add(FlatIndex(dim, "cosine"))
    full = time.monotonic() - start
    for share in (0.9, 0.8, 0.95, 0.7, 0.6):
        index = FlatIndex(dim, "cosine")
        took = answer_time(lambda: add(index), share * full)
        if took is not None and 0 < len(index) < n:
            break
    else:
        pytest.fail(f"no signal came while rows were stored (a whole add takes {full:.2f} s)")
    assert took < ANSWER_WITHIN
    done = len(index)
    # The first `done` rows are there, whole, and no other.
    np.testing.assert_array_equal(index.get(ids[:done]), rows[:done])
    assert index.metadata([int(ids[0]), int(ids[done - 1])]) == [{"n": 0}, {"n": done - 1}]
    assert ids[done] not in index
    found, dist = index.search(rows[done - 1], k=1)
    assert found[0] == ids[done - 1] and dist[0] <= 1e-15
    assert index.search(rows[:5], k=1, filter={"n": [0, 1, 2, 3, 4]})[0].ravel().tolist() == ids[:5].tolist()


def test_ctrl_c_ends_a_wait_for_another_threads_write(big):
    _, queries = big
    index = FlatIndex(64)
    index.add(queries)
    rows = np.random.default_rng(2).standard_normal((1_500_000, 64))
    # The search must start while the writer holds the index: the writer reads
    # and checks its rows first, which takes longer in the sanitized run, so a
    # search that ended before the signal is tried again with a later start.
    for attempt, head_start in enumerate((0.05, 0.3, 1.0, 3.0)):
        ids = np.arange(10_000, 10_000 + len(rows)) + attempt * len(rows)
        writer = threading.Thread(target=lambda: index.add(rows, ids=ids))
        writer.start()
        time.sleep(head_start)
        try:
            took = answer_time(lambda: index.search(queries[:5], k=3), 0.1)
        finally:
            writer.join()
        if took is not None:
            break
    assert took is not None and took < ANSWER_WITHIN
    assert len(index) == len(queries) + (attempt + 1) * len(rows)
