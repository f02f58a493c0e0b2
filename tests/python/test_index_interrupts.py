"""Ctrl-C in the calls by id and the calls on files, at millions of ids:
get, metadata, remove, pickling and unpickling, save and load each answer
SIGINT within the bound below. An interrupted get, metadata or pickling changes
nothing; an interrupted remove has removed exactly a prefix of its ids; an
interrupted save leaves the old file as it was and no temporary beside it.

The signal comes from another process: several of these calls convert
Python objects with the interpreter lock held (checking for signals between
them), so a thread of this process could not send it until they return."""

import gc
import os
import pickle
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from kelpra_index import FlatIndex, HNSWIndex

# How soon Ctrl-C must be answered, from the signal's sending. The aim is
# 0.2 s, which bench/index.py measures; a test on a shared machine allows
# 1 s, since the scheduler alone may keep a thread off its core that long,
# and still fails a call that ignores the signal until its work is done.
# The sanitized run (make test-sanitize, which preloads AddressSanitizer's
# runtime) computes many times slower and allows 2 s.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ANSWER_WITHIN = 2.0 if SANITIZED else 1.0

SENDER = """
import os, signal, sys, time
print("ready", flush=True)
time.sleep(float(sys.argv[1]))
sent = time.monotonic()
os.kill(int(sys.argv[2]), signal.SIGINT)
print(sent, flush=True)
"""


def answer_time(call, delay):
    """Runs call() until a SIGINT sent `delay` s after it starts interrupts
    it; returns the seconds from the sending to the KeyboardInterrupt, or
    None when the call ended first. (CLOCK_MONOTONIC is one clock for every
    process of the machine.)"""
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(delay), str(os.getpid())],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert sender.stdout.readline().strip() == "ready"
        try:
            call()
        except KeyboardInterrupt:
            done = time.monotonic()
            return done - float(sender.stdout.readline())
        # The call ended before the signal: its KeyboardInterrupt comes now.
        try:
            sender.wait()
            time.sleep(1)
        except KeyboardInterrupt:
            return None
        pytest.fail("the signal never came")
    finally:
        sender.wait()
        sender.stdout.close()


def interrupted(call, after=None, ready=None, shares=(0.5, 0.3, 0.7, 0.15, 0.85)):
    """Interrupts call() at a share of the time a whole call takes, trying
    the next share when it ended first (or when ready(), asked after an
    interrupt, says the signal came too early or too late to show what the
    test checks); after() is run after each call that is not returned on
    (to undo it); returns the answer time."""
    start = time.monotonic()
    call()
    full = time.monotonic() - start
    for share in shares:
        if after is not None:
            after()
        took = answer_time(call, share * full)
        if took is not None and (ready is None or ready()):
            return took
    pytest.fail(f"no signal came in the call (a whole call takes {full:.2f} s)")


N = 2_000_000


@pytest.fixture(scope="module")
def flat():
    rng = np.random.default_rng(3)
    ids = rng.permutation(2 * N)[:N].astype(np.int64)
    rows = rng.standard_normal((N, 2))
    index = FlatIndex(2)
    index.add(rows, ids=ids, metadata={"n": np.arange(N) % 1000})
    return index, ids, rows, ids.tolist()


def unchanged(index, ids, rows):
    assert len(index) == len(ids)
    step = len(ids) // 1000
    np.testing.assert_array_equal(index.get(ids[::step]), rows[::step])
    assert index.metadata(int(ids[-1])) == {"n": (len(ids) - 1) % 1000}


# Each a call over every id or many of them: arrays, and lists of Python
# ints, which are converted one by one with the interpreter lock held.
READS = {
    "get of an array": lambda index, ids, listed: index.get(ids),
    "get of a list": lambda index, ids, listed: index.get(listed),
    # An interrupted metadata frees the dicts it made before it raises: a
    # tenth of the ids, so that these stay few enough at the signal.
    "metadata": lambda index, ids, listed: index.metadata(ids[: N // 10]),
    # The state as one bytes object, and pickling, which copies the state
    # into its own output piece by piece.
    "pickled state": lambda index, ids, listed: index.__getstate__(),
    "pickling": lambda index, ids, listed: pickle.dumps(index),
    "membership of each": lambda index, ids, listed: sum(i in index for i in listed[: N // 4]),
}


@pytest.mark.parametrize("read", list(READS))
def test_ctrl_c_ends_a_read_of_millions_of_ids_changing_nothing(flat, read):
    index, ids, rows, listed = flat
    # Made by the million, the dicts of metadata start collections, and a
    # signal handled inside a gc callback (hypothesis installs one) is lost
    # as an unraisable exception: Python's way, so collections wait here.
    gc.disable()
    try:
        took = interrupted(lambda: READS[read](index, ids, listed))
    finally:
        gc.enable()
    assert took < ANSWER_WITHIN
    unchanged(index, ids, rows)


def test_ctrl_c_ends_the_conversion_of_millions_of_metadata_values_storing_nothing():
    rows = np.zeros((3 * N // 2, 2))
    values = list(range(len(rows)))
    made = []

    def add():
        made.append(FlatIndex(2))
        made[-1].add(rows, metadata={"n": values})

    took = interrupted(add, ready=lambda: len(made[-1]) == 0)
    assert took < ANSWER_WITHIN


@pytest.fixture(scope="module")
def graph():
    rows = np.random.default_rng(5).standard_normal((400_000, 2))
    index = HNSWIndex(2, m=4, ef_construction=8, seed=1)
    index.add(rows)
    return index, rows


@pytest.fixture(scope="module")
def plain():
    rows = np.random.default_rng(6).standard_normal((N, 2))
    index = FlatIndex(2)
    index.add(rows)
    return index, rows


# An interrupted remove keeps what it did: it checks every id first (a
# KeyError removes none), then removes them in the order given, and Ctrl-C
# ends it between two slices of ids.
@pytest.mark.parametrize("kind", ["plain", "graph"])
def test_an_interrupted_remove_removes_exactly_a_prefix_of_its_ids(request, kind):
    index, rows = request.getfixturevalue(kind)  # ids 0 .. n-1, in row order
    n = len(rows)
    order = np.random.default_rng(1).permutation(n)

    def put_back():
        gone = order[: n - len(index)]
        index.add(rows[gone], ids=gone)

    try:
        took = interrupted(lambda: index.remove(order), after=put_back, ready=lambda: 0 < len(index) < n)
        assert took < ANSWER_WITHIN
        done = n - len(index)
        # The first `done` ids of the call are gone, every later one is there.
        assert not any(int(i) in index for i in order[:done])
        np.testing.assert_array_equal(index.get(order[done:]), rows[order[done:]])
        found = index.search(rows[:200], k=5)[0]
        assert not np.isin(found, order[:done]).any()
    finally:
        put_back()
    assert len(index) == n


def test_an_interrupted_save_leaves_the_old_file(flat, tmp_path):
    index, ids, rows, _ = flat
    path = tmp_path / "index.kelpra"
    small = lambda: FlatIndex(2).save(path)  # noqa: E731
    small()
    old = path.read_bytes()
    # A signal that comes once the new file is renamed into place (while the
    # folder is synced) ends a save that has happened: tried again.
    took = interrupted(lambda: index.save(path), after=small, ready=lambda: path.stat().st_size == len(old))
    assert took < ANSWER_WITHIN
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["index.kelpra"]
    unchanged(index, ids, rows)


@pytest.fixture(scope="module")
def saved(request, tmp_path_factory):
    index = request.getfixturevalue(request.param)[0]
    path = tmp_path_factory.mktemp("saved") / "index.kelpra"
    index.save(path)
    return type(index), path, pickle.dumps(index)


LOADS = {
    "load": lambda cls, path, state: cls.load(path),
    "unpickling": lambda cls, path, state: pickle.loads(state),
}


# The reading is interrupted between pieces, and so are the checks of what
# was read (the ids, the id map, the metadata codes, the graph's links):
# the FlatIndex of millions of ids with a metadata column, and the graph.
@pytest.mark.parametrize("saved", ["flat", "graph"], indirect=True)
@pytest.mark.parametrize("how", list(LOADS))
def test_ctrl_c_ends_a_load_of_millions_of_ids(saved, how):
    cls, path, state = saved
    took = interrupted(lambda: LOADS[how](cls, path, state))
    assert took < ANSWER_WITHIN
