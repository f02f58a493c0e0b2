"""ShardedFlatIndex and ShardedHNSWIndex against kelpra_index on what a
sharded index must not do differently, without Ray (ray_standin): the
constructor's arguments as kelpra_index takes them (numpy integers, the
largest seed), metadata types over several shards, one-shot iterables, and
the refusal of default ids past the largest."""

import enum
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import kelpra_shard
from kelpra_index import FlatIndex, HNSWIndex
from kelpra_shard import ShardedFlatIndex, ShardedHNSWIndex, _sharded, _store

import ray_standin
from test_shard_index_logic import Dataset, standin  # noqa: F401 - the fixture: shards in this process


class Metric(str, enum.Enum):
    COSINE = "cosine"


# Whatever kelpra_index takes for a parameter, a sharded index takes too, and
# keeps in its description (JSON) so that open() reads it back.
@pytest.mark.parametrize("make, want", [
    (lambda path: ShardedFlatIndex(np.int64(3), Metric.COSINE, dtype=np.float32, shards=2, path=path),
     dict(dim=3, metric="cosine", dtype="float32")),
    (lambda path: ShardedHNSWIndex(np.int32(3), m=np.uint8(8), ef_construction=np.int16(40), ef_search=np.int64(20),
                                   seed=np.uint64(5), shards=2, path=path),
     dict(dim=3, metric="euclidean", m=8, ef_construction=40, ef_search=20)),
    (lambda path: ShardedHNSWIndex(3, seed=2**64 - 1, shards=3, path=path), dict(dim=3, m=16)),
])
def test_parameters_are_taken_as_kelpra_index_takes_them(standin, tmp_path, make, want):
    index = make(tmp_path / "ix")
    rows = np.random.default_rng(2).standard_normal((60, 3))
    index.add(rows)
    found = index.search(rows[:5], k=1)[0][:, 0]
    index.close()
    again = kelpra_shard.open(tmp_path / "ix")
    assert {name: getattr(again, name) for name in want} == want
    assert (again.search(rows[:5], k=1)[0][:, 0] == found).all()


# The sharded index's own counts, as numpy gives them (a shard count worked
# out from an array's shape, say), are kept as plain numbers in the
# description, which is JSON.
@pytest.mark.parametrize("kwargs, want", [
    (dict(shards=np.int64(3)), dict(shards=3)),
    (dict(shards=2, replicas=np.int32(2), num_cpus=np.float32(1.5)), dict(shards=2, replicas=2)),
    (dict(shards=np.uint8(2), memory=np.int64(2**30), num_cpus=np.int64(2)), dict(shards=2)),
])
def test_shard_counts_and_ray_options_may_be_numpy_numbers(standin, tmp_path, kwargs, want):
    index = ShardedFlatIndex(2, path=tmp_path / "ix", **kwargs)
    index.add(np.eye(2))
    index.close()
    again = kelpra_shard.open(tmp_path / "ix")
    assert ({name: getattr(again, name) for name in want}, len(again)) == (want, 2)


def both(standin, path, shards=4):
    return FlatIndex(1), ShardedFlatIndex(1, shards=shards, path=path)


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - compared between the two
        return type(error).__name__, str(error)


# Ints join a float attribute as floats in kelpra_index, and a batch mixing
# ints and floats makes a float attribute. A sharded index must agree on
# every shard: a shard that first sees ints of a float attribute must store
# them as floats, and take floats afterwards.
@pytest.mark.parametrize("batches", [
    [[0.5], [1, 2, 3, 4, 5, 6, 7, 8], [1.5] * 8],
    [[1, 2.5], [0.25] * 8],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 2.5]],  # one batch, stored by each shard in slices of 2 rows
])
def test_ints_and_floats_of_one_attribute_are_floats_on_every_shard(standin, tmp_path, monkeypatch, batches):
    monkeypatch.setattr(_store, "ADD_ROWS", 2)
    results = []
    for index in both(standin, tmp_path):
        answers, next_id = [], 0
        for values in batches:
            ids = list(range(next_id, next_id + len(values)))
            next_id += len(values)
            answers.append(outcome(lambda: index.add(np.zeros((len(values), 1)), ids=ids, metadata={"w": values})))
        answers.append(repr(index.metadata(list(range(len(index))))))  # 1 == 1.0: the types by repr
        results.append(answers)
    assert results[1] == results[0]


def test_a_metadata_column_given_as_an_iterator_is_stored(standin, tmp_path):
    results = []
    for index in both(standin, tmp_path):
        index.add(np.zeros((3, 1)), ids=[1, 2, 3], metadata={"n": iter([7, 8, 9])})
        results.append(index.metadata([1, 2, 3]))
    assert results[1] == results[0] == [{"n": 7}, {"n": 8}, {"n": 9}]


def test_default_ids_past_the_largest_are_refused_as_kelpra_index_refuses_them(standin, tmp_path):
    results = []
    for index in both(standin, tmp_path):
        index.add([[0.0]], ids=[2**63 - 1])
        results.append((outcome(lambda: index.add([[1.0]])), len(index)))
    assert results[1] == results[0]


# Ids given as a list that mixes numpy's signed and unsigned integers (or
# Python ints with numpy.uint64) are each exactly the integer given, as
# kelpra_index reads them: numpy.asarray would make them float64, rounding
# every id above 2**53.
@pytest.mark.parametrize("ids", [
    [np.int64(2**60 + 1), np.uint64(3)],
    [2**62 + 1, np.uint64(3)],
])
def test_ids_of_mixed_integer_types_are_stored_exactly(standin, tmp_path, ids):
    results = []
    for index in both(standin, tmp_path):
        index.add(np.zeros((2, 1)), ids=ids)
        results.append(sorted(int(i) for i in index.search([0.0], k=5)[0] if i >= 0))
    assert results[1] == results[0] == sorted(int(i) for i in ids)


# Default ids of vectors given as object refs or a dataset are made by the
# tasks that cut the blocks; the next ones past 2**63 - 1 are refused before
# any of that, in kelpra_index's words, and the last one that fits is taken.
@pytest.mark.parametrize("source", [
    lambda x: ray_standin.Ref(x),
    lambda x: [ray_standin.Ref(x[:1]), ray_standin.Ref(x[1:])],
    lambda x: Dataset([{"vectors": x}]),
])
@pytest.mark.parametrize("rows", [2, 3])  # 2**63 - 2 and 2**63 - 1 fit; the third does not
def test_default_ids_of_refs_and_datasets_past_the_largest_are_refused_as_kelpra_index_refuses_them(
        standin, tmp_path, source, rows):
    results = []
    x = np.zeros((rows, 1))
    for index, given in zip(both(standin, tmp_path), (x, source(x))):
        index.add([[1.0]], ids=[2**63 - 3])
        results.append((outcome(lambda: index.add(given)), len(index)))
    assert results[1] == results[0]


# A Ctrl-C at the end of a write, once every shard has staged its part,
# must leave the write whole or absent, in searches and len() alike, also
# after a shard is reloaded: at the description (not yet written: absent),
# or among the commits sent after it (written: whole).
def interrupt_the_description(standin, monkeypatch):
    def interrupted(path, data):
        raise KeyboardInterrupt
    monkeypatch.setattr(_sharded, "_write_json", interrupted)


def interrupt_a_commit(standin, monkeypatch):
    pressed = []

    def interrupt(actor, name):  # one Ctrl-C
        if name == "commit" and actor.number == 1 and not pressed:
            pressed.append(True)
            raise KeyboardInterrupt
    standin.before_call = interrupt


@pytest.mark.parametrize("interrupt", [interrupt_the_description, interrupt_a_commit])
def test_an_interrupt_at_the_end_of_a_write_leaves_it_whole_or_absent(standin, tmp_path, monkeypatch, interrupt):
    index = ShardedFlatIndex(1, shards=3, path=tmp_path)
    index.add(np.arange(30.0).reshape(-1, 1))
    with monkeypatch.context() as patch:
        interrupt(standin, patch)
        with pytest.raises(KeyboardInterrupt):
            index.add(np.arange(30.0, 60.0).reshape(-1, 1))
    standin.before_call = None

    def stored():
        found = set(index.search([0.0], k=100)[0].tolist()) - {-1}
        return len(index), found in (set(range(30)), set(range(60))), len(found)

    assert stored()[:2] == (stored()[2], True)
    standin.actors[1].dead = True  # a shard lost afterwards, and reloaded from its file
    assert stored()[:2] == (stored()[2], True)


def test_a_shard_killed_mid_save_leaves_no_temporary_file_after_open(tmp_path):
    # A shard that dies while it stages a write (the OOM killer during a
    # large add, a SIGKILL) leaves kelpra_index's temporary file, as large as
    # the shard, beside its files; open() settles the shard's files and must
    # take that away too.
    file = str(tmp_path / "shard-0000.kidx")
    FlatIndex(8).save(file)
    child = subprocess.Popen([sys.executable, "-c", (
        "import sys, numpy as np, kelpra_index\n"
        "index = kelpra_index.FlatIndex(8)\n"
        "index.add(np.ones((2_000_000, 8)))\n"
        "while True:\n"
        "    index.save(sys.argv[1])\n"), _store.staged_file(file, 1)])
    try:
        for _ in range(600):
            if any(".tmp-" in name for name in os.listdir(tmp_path)):
                break
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    assert any(".tmp-" in name for name in os.listdir(tmp_path))
    _store.settle(file, 0)
    assert sorted(os.listdir(tmp_path)) == ["shard-0000.kidx"]
