"""Fingerprints of kelpra_index.HNSWIndex's search results, to show that a
change to the graph walk leaves every answer as it was: the same ids, the
same distance bits, the same order of ties.

For every data set (bench/hnsw.py's clustered mixture or gaussian rows, 128
wide), size and dtype, a graph is built once (M 16, ef_construction 200,
seed 1, 8 threads, an integer tag per row) and kept in --cache, so that two
builds of the module search the very same graph. Each then answers the same
queries in several ways: a range of k and ef, one and several threads,
filters (a half and a tenth of the rows by tag), and after removing every
twentieth id (the walk then passes removed rows). A one-thread build of a
small index is fingerprinted too, by its saved file and its answers, since
insertions walk the graph with the same layer search.

Each case records a digest of all its ids and distances and one short
digest per query, so that a difference can be traced to its queries:

    .venv-base/bin/python bench/fingerprint.py --json /tmp/fp-main.json
    .venv/bin/python bench/fingerprint.py --json /tmp/fp-new.json
    python bench/fingerprint.py --compare /tmp/fp-main.json /tmp/fp-new.json
"""

import argparse
import hashlib
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hnsw import make_data  # noqa: E402

DIM, M, EFC, QUERIES, TAGS = 128, 16, 200, 400, 1000
# (k, ef, threads) of the unfiltered searches.
SEARCHES = [(1, 10, 1), (10, 10, 1), (10, 16, 1), (10, 48, 1), (10, 64, 8), (10, 128, 3), (50, 200, 4),
            (100, 100, 1), (10, 500, 8)]
# (k, ef, fraction of the tags kept) of the filtered ones.
FILTERS = [(10, 48, 0.5), (10, 64, 0.1), (20, 100, 0.5)]
# Every this-many-th id is removed for the last cases.
REMOVE_EVERY = 20


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(a.tobytes())
    return h.hexdigest()


def answers(ids, distances):
    return {"all": digest(ids, distances), "queries": [digest(i, d)[:12] for i, d in zip(ids, distances)]}


def cases(idx, q):
    out = {}
    for k, ef, threads in SEARCHES:
        out[f"k{k} ef{ef} t{threads}"] = answers(*idx.search(q, k, ef=ef, threads=threads))
    for k, ef, share in FILTERS:
        keep = list(range(int(TAGS * share)))
        out[f"k{k} ef{ef} tags<{int(TAGS * share)}"] = answers(*idx.search(q, k, ef=ef, threads=2,
                                                                           filter={"tag": keep}))
    return out


def index_for(kelpra_index, path, x, tags, dtype, threads):
    if os.path.exists(path):
        return kelpra_index.HNSWIndex.load(path)
    idx = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=EFC, seed=1, dtype=dtype)
    idx.add(x, metadata={"tag": tags.tolist()}, threads=threads)
    idx.save(path)
    return idx


def run(args):
    import numpy as np
    import kelpra_index

    os.makedirs(args.cache, exist_ok=True)
    result = {"started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "sets": {}}
    for data in args.data:
        for n in args.sizes:
            x, q = make_data(data, n, QUERIES, 1)
            tags = np.random.default_rng(7).integers(0, TAGS, n)
            for dtype in args.dtypes:
                name = f"{data} {n} {dtype}"
                t = time.perf_counter()
                path = os.path.join(args.cache, f"fp_{data}_{n}_{dtype}.idx")
                idx = index_for(kelpra_index, path, x, tags, dtype, 8)
                rec = cases(idx, q)
                idx.remove(np.arange(0, n, REMOVE_EVERY))
                for k, ef, threads in SEARCHES[3:6]:
                    rec[f"removed k{k} ef{ef} t{threads}"] = answers(*idx.search(q, k, ef=ef, threads=threads))
                k, ef, share = FILTERS[0]
                rec["removed filtered"] = answers(*idx.search(q, k, ef=ef, threads=2,
                                                             filter={"tag": list(range(int(TAGS * share)))}))
                result["sets"][name] = rec
                print(f"{name}: {len(rec)} cases in {time.perf_counter() - t:.1f} s", flush=True)
    # Insertions: a one-thread build depends only on the seed and the rows.
    x, q = make_data("clustered", args.build_size, QUERIES, 2)
    for dtype in args.dtypes:
        idx = kelpra_index.HNSWIndex(DIM, m=M, ef_construction=EFC, seed=3, dtype=dtype)
        t = time.perf_counter()
        idx.add(x, threads=1)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "one.idx")
            idx.save(path)
            with open(path, "rb") as f:
                file_digest = hashlib.sha256(f.read()).hexdigest()
        rec = {"file": file_digest, "k10 ef48": answers(*idx.search(q, 10, ef=48, threads=1))}
        result["sets"][f"one-thread build {args.build_size} {dtype}"] = rec
        print(f"one-thread build {args.build_size} {dtype}: {time.perf_counter() - t:.1f} s", flush=True)
    with open(args.json, "w") as f:
        json.dump(result, f, indent=0)


def compare(a_path, b_path):
    with open(a_path) as f:
        a = json.load(f)["sets"]
    with open(b_path) as f:
        b = json.load(f)["sets"]
    differ = 0
    for name in sorted(set(a) | set(b)):
        if name not in a or name not in b:
            print(f"{name}: only in {'the first' if name in a else 'the second'}")
            differ += 1
            continue
        for case in sorted(set(a[name]) | set(b[name])):
            x, y = a[name].get(case), b[name].get(case)
            if x == y:
                continue
            differ += 1
            if isinstance(x, dict) and isinstance(y, dict):
                bad = [i for i, (u, v) in enumerate(zip(x["queries"], y["queries"])) if u != v]
                print(f"{name} / {case}: {len(bad)} queries differ, first {bad[:10]}")
            else:
                print(f"{name} / {case}: differs")
    total = sum(len(v) for v in a.values())
    print(f"{total} cases compared, {differ} differ")
    return 1 if differ else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[20_000, 100_000])
    ap.add_argument("--data", nargs="+", default=["clustered", "gaussian"], choices=["clustered", "gaussian"])
    ap.add_argument("--dtypes", nargs="+", default=["float64", "float32"], choices=["float64", "float32"])
    ap.add_argument("--build-size", type=int, default=5_000, help="rows of the one-thread build")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), f"kelpra-fingerprint-{os.getuid()}"))
    ap.add_argument("--json", metavar="PATH")
    ap.add_argument("--compare", nargs=2, metavar=("A", "B"))
    args = ap.parse_args()
    if args.compare:
        sys.exit(compare(*args.compare))
    if not args.json:
        ap.error("--json or --compare")
    run(args)


if __name__ == "__main__":
    main()
