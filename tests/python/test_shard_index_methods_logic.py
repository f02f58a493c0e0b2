"""ShardedFlatIndex and ShardedHNSWIndex against kelpra_index on the methods
they share with it beyond add and search, without Ray (ray_standin):
compact() as an all-or-nothing write, a settable ef_search that reloads and
open() keep, and the metadata types of an add of several blocks."""

import json
import os

import numpy as np
import pytest

import kelpra_shard
from kelpra_index import FlatIndex, HNSWIndex
from kelpra_shard import ShardError, ShardedFlatIndex, ShardedHNSWIndex, _sharded, _writelog

from test_shard_index_logic import Dataset, colors, driver_dying, refusal, snapshot
from test_shard_index_logic import standin  # noqa: F401 - the fixture: shards in this process

CLASSES = {"flat": (FlatIndex, ShardedFlatIndex, {}),
           "hnsw": (HNSWIndex, ShardedHNSWIndex, {"m": 6, "ef_construction": 40, "ef_search": 200, "seed": 4})}


def stores(index):
    """The ShardStore of every replica of every shard, as held now."""
    return [actor.body for row in index._held for actor in row]


def churn(index, x):
    """Adds, replacements and removals: rows a compaction drops on every shard."""
    index.add(x[:300], metadata=colors(300))
    index.add(x[:100] + 1, list(range(100)), {"color": ["red"] * 100})
    index.remove(list(range(150, 250)))


def files(folder):
    return {f: (folder / f).read_bytes() for f in sorted(os.listdir(folder)) if f.startswith("shard-")}


def compacted(cls, file):
    """Whether the index saved in ``file`` holds no row that compact() drops
    (compacting it again changes none of its bytes)."""
    index = cls.load(file)
    state = index.__getstate__()
    index.compact()
    return index.__getstate__() == state


class CompactSpy:
    """An index that records the arguments of its compact() calls and fails
    them with ``error`` when one is given; anything else goes to the index."""

    def __init__(self, index, calls, error=None):
        self._index, self._calls, self._error = index, calls, error

    def __getattr__(self, name):
        return getattr(self._index, name)

    def __len__(self):
        return len(self._index)

    def __contains__(self, id):
        return id in self._index

    def compact(self, **kwargs):
        self._calls.append(kwargs)
        if self._error is not None:
            raise self._error
        self._index.compact(**kwargs)


def spy_on(index, error_on=None, error=None):
    calls = []
    for s, row in enumerate(index._held):
        for actor in row:
            actor.body.index = CompactSpy(actor.body.index, calls, error if s == error_on else None)
    return calls


# -- compact -----------------------------------------------------------------

@pytest.mark.parametrize("replicas", [1, 2])
@pytest.mark.parametrize("kind", CLASSES)
def test_compact_drops_the_dead_rows_of_every_shard_and_saves_them(standin, tmp_path, kind, replicas):
    whole_cls, cls, params = CLASSES[kind]
    x = np.random.default_rng(3).integers(-2, 3, size=(300, 4)).astype(np.float64)
    whole = whole_cls(4, **params)
    sharded = cls(4, **params, shards=3, replicas=replicas, num_cpus=2, path=tmp_path)
    for index in (whole, sharded):
        churn(index, x)
    sharded.close()  # each shard's log folded into its file, which holds the dead rows
    sharded = kelpra_shard.open(tmp_path)
    before = files(tmp_path)
    queries = x[:12] + 0.5
    found = snapshot(sharded, queries)
    calls = spy_on(sharded)
    sharded.compact()
    whole.compact()
    # Every replica compacted on the shard's threads (its num_cpus).
    assert len(calls) == 3 * replicas and all(c["threads"] == 2 for c in calls)
    # Every shard saved whole (its log empty after its file) without a row
    # to drop, and no staged file left.
    after = files(tmp_path)
    assert sorted(after) == [f"shard-{s:04d}.kidx{end}" for s in range(3) for end in ("", ".log")]
    assert all(len(after[f"shard-{s:04d}.kidx.log"]) == _writelog.HEADER_BYTES for s in range(3))
    assert all(compacted(whole_cls, tmp_path / f"shard-{s:04d}.kidx") for s in range(3))
    assert snapshot(sharded, queries) == found
    if kind == "flat":
        assert snapshot(sharded, queries) == snapshot(whole, queries)
    sharded.add(x[:2] * 3)  # default ids go on after the largest
    whole.add(x[:2] * 3)
    assert len(sharded) == len(whole) == 202 and 301 in sharded
    sharded.close()
    again = kelpra_shard.open(tmp_path)
    assert len(again) == 202 and again.get([301, 5]).tobytes() == whole.get([301, 5]).tobytes()
    assert again.metadata([5, 120]) == whole.metadata([5, 120])


def test_a_graph_compact_passes_rebuild_and_refuses_as_hnsw_index_does(standin, tmp_path):
    sharded = ShardedHNSWIndex(3, m=4, ef_construction=20, shards=2, path=tmp_path)
    sharded.add(np.random.default_rng(1).standard_normal((40, 3)))
    sharded.remove(list(range(36)))
    calls = spy_on(sharded)
    for rebuild in (True, False, None):
        sharded.compact(rebuild=rebuild)
    assert [c["rebuild"] for c in calls] == [True] * 2 + [False] * 2 + [None] * 2
    standin.calls.clear()
    for bad in (1, "yes", np.bool_(True)):
        assert refusal(lambda: sharded.compact(rebuild=bad)) == refusal(lambda: HNSWIndex(3).compact(rebuild=bad))
    assert standin.calls == []  # refused before any shard
    assert sorted(i for i in range(40) if i in sharded) == [36, 37, 38, 39]


def lose_shard_1_when_compacting(actor, name):
    if name == "compact" and actor.number not in (0, 2):  # shard 1's actor and each that reloads it
        actor.dead = True


@pytest.mark.parametrize("how, error", [("memory", MemoryError), ("lost", ShardError)])
def test_a_compact_that_fails_on_one_shard_leaves_every_shard_at_its_file(standin, tmp_path, how, error):
    x = np.random.default_rng(5).standard_normal((300, 4))
    sharded = ShardedFlatIndex(4, shards=3, path=tmp_path)
    churn(sharded, x)
    before, found = files(tmp_path), snapshot(sharded, x[:8])
    if how == "memory":
        spy_on(sharded, error_on=1, error=MemoryError())
    else:
        standin.before_call = lose_shard_1_when_compacting
    with pytest.raises(error):
        sharded.compact()
    standin.before_call = None
    assert files(tmp_path) == before and snapshot(sharded, x[:8]) == found
    sharded.compact()  # goes through afterwards
    assert snapshot(sharded, x[:8]) == found
    assert all(compacted(FlatIndex, tmp_path / f"shard-{s:04d}.kidx") for s in range(3))


@pytest.mark.parametrize("dies", ["before the commit", "after the commit"])
def test_a_driver_dying_mid_compaction_leaves_every_shard_whole(standin, tmp_path, dies):
    x = np.random.default_rng(9).standard_normal((300, 4))
    whole, sharded = FlatIndex(4), ShardedFlatIndex(4, shards=3, path=tmp_path)
    for index in (whole, sharded):
        churn(index, x)
    before = files(tmp_path)
    with driver_dying(dies):
        sharded.compact()
    # The shards save a compaction at its commit step, which never ran: what
    # they hold on disk is as it was, and a reopened index holds every row.
    assert files(tmp_path) == before
    again = kelpra_shard.open(tmp_path)
    for index in (whole, again):
        index.add(x[:5] * 2, [0, 1, 2, 160, 400])
        index.remove([3, 4])
    assert snapshot(again, x[:10]) == snapshot(whole, x[:10])
    again.close()
    assert snapshot(kelpra_shard.open(tmp_path), x[:10]) == snapshot(whole, x[:10])


# -- ef_search -----------------------------------------------------------------

@pytest.mark.parametrize("value", [0, -3, 2**64, 1.5, "8", None, True, np.float64(9.0)])
def test_a_sharded_ef_search_refuses_what_hnsw_index_refuses(standin, tmp_path, value):
    whole, sharded = HNSWIndex(3, ef_search=30), ShardedHNSWIndex(3, ef_search=30, shards=2, path=tmp_path)
    standin.calls.clear()

    def set_on(index):
        index.ef_search = value

    assert refusal(lambda: set_on(sharded)) == refusal(lambda: set_on(whole))
    assert sharded.ef_search == 30 and standin.calls == []
    assert [s.index.ef_search for s in stores(sharded)] == [30, 30]


def description(folder):
    with open(folder / _sharded.MANIFEST) as file:
        return json.load(file)


def test_a_set_ef_search_reaches_every_replica_and_outlives_reloads_and_reopen(standin, tmp_path):
    rng = np.random.default_rng(6)
    x, queries = rng.standard_normal((400, 6)), rng.standard_normal((20, 6))
    sharded = ShardedHNSWIndex(6, m=4, ef_construction=20, ef_search=10, seed=1, shards=2, replicas=2, path=tmp_path)
    sharded.add(x)  # the shards' files hold ef 10
    sharded.ef_search = np.int64(90)
    assert sharded.ef_search == 90 and description(tmp_path)["params"]["ef_search"] == 90
    assert [s.index.ef_search for s in stores(sharded)] == [90] * 4
    want = sharded.search(queries, 10, ef=90)
    got = sharded.search(queries, 10)
    assert (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
    for actor in standin.actors[:3]:  # both replicas of shard 0, one of shard 1: reloaded from their files
        actor.dead = True
    for _ in range(4):
        got = sharded.search(queries, 10)
        assert (got[0] == want[0]).all()
    assert len(standin.actors) == 7 and [s.index.ef_search for s in stores(sharded)] == [90] * 4
    sharded.close()
    again = kelpra_shard.open(tmp_path)
    assert again.ef_search == 90 and [s.index.ef_search for s in stores(again)] == [90] * 4
    assert "m=4, ef_construction=20, ef_search=90, shards=2" in repr(again)  # as HNSWIndex shows them
    assert (again.search(queries, 10)[0] == want[0]).all()


# -- metadata types of an add of blocks ---------------------------------------

def typed(records):
    """Metadata with each value's type: 1 and 1.0 compare equal, but a shard
    holding an int where kelpra_index holds a float refuses the next float."""
    return [{name: (type(v).__name__, v) for name, v in record.items()} for record in records]


def test_adds_store_the_metadata_types_of_one_flat_index(standin, tmp_path):
    x = np.random.default_rng(7).standard_normal((130, 3))
    whole, sharded = FlatIndex(3), ShardedFlatIndex(3, shards=3, path=tmp_path)
    # Float attributes held on one shard only: the others learn them from
    # the adds below, in the types kelpra_index stores.
    for index in (whole, sharded):
        index.add(x[:1], [500], {"w": [0.5], "u": [0.5]})
        index.add(x[80:90], np.arange(80, 90), {"u": np.array([3, None] * 5, dtype=object)})
    # Blocks: "w" gets ints in both, "v" (new) ints in the first and floats
    # in the second, which one array makes a float attribute.
    blocks = [{"vectors": x[:40], "ids": np.arange(40), "w": np.arange(40), "v": np.arange(40)},
              {"vectors": x[40:80], "ids": np.arange(40, 80), "w": np.arange(40), "v": np.arange(40) + 0.25}]
    whole.add(x[:80], np.arange(80), {"w": [*np.arange(40), *np.arange(40)], "v": [*np.arange(40), *np.arange(40) + 0.25]})
    sharded.add(Dataset(blocks))
    ids = [*range(90), 500]
    assert typed(sharded.metadata(ids)) == typed(whole.metadata(ids))
    for index in (whole, sharded):  # floats everywhere: every shard takes them
        index.add(x[90:130], np.arange(90, 130), {"w": [0.75] * 40, "v": [2.5] * 40, "u": [1.5] * 40})
    ids = [*range(130), 500]
    assert typed(sharded.metadata(ids)) == typed(whole.metadata(ids))
    for f in ({"w": 3.0}, {"v": [1.0, 2.5]}, {"u": 3.0}):
        assert (sharded.search(x[:5], 20, filter=f)[0] == whole.search(x[:5], 20, filter=f)[0]).all()
