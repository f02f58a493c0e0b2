"""A short tour of kelpra: an exact flat index and an HNSW graph with metadata."""

import math
import random
import time

from kelpra import PyFlat, PyHNSW

DIM = 64
N_FLAT = 20_000
N_HNSW = 3_000
rng = random.Random(7)


def gaussian_vectors(n, dim):
    return [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(n)]


def timed(label, fn, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        result = fn()
    elapsed = (time.perf_counter() - start) / repeat
    unit, scale = ("ms", 1e3) if elapsed >= 1e-3 else ("us", 1e6)
    print(f"  {label:<46} {elapsed * scale:9.2f} {unit}")
    return result


def flat_demo():
    print(f"PyFlat: exact search over {N_FLAT:,} vectors of dimension {DIM}")
    vectors = gaussian_vectors(N_FLAT, DIM)
    query = vectors[123]
    index = PyFlat(DIM)  # euclidean by default
    timed("create (bulk insert from lists)", lambda: index.create(vectors))
    hits = timed("search, k = 5 (mean of 20)", lambda: index.search(query, 5), repeat=20)
    print("  nearest (id, distance):")
    for vid, dist in hits:
        print(f"    {vid:>6}  {dist:.6f}")
    # The nearest vector to a stored vector is itself, at distance 0.
    assert hits[0] == (123, 0.0)

    cosine = PyFlat(DIM, "cosine")
    cosine.create(vectors[:1000])
    # Similarity metrics rank by raw value, smallest first: the least similar
    # vectors come first.
    least = cosine.search(query, 3)
    print("  cosine, smallest similarity first:", [(i, round(d, 4)) for i, d in least])
    print()


def hnsw_demo():
    print(f"PyHNSW: approximate search over {N_HNSW:,} vectors with metadata")
    vectors = gaussian_vectors(N_HNSW, DIM)
    colors = ["red", "green", "blue"]
    metadata = [[("color", colors[i % 3]), ("shard", i // 1000)] for i in range(N_HNSW)]
    index = PyHNSW(DIM, metric="euclidean", schema=["color", "shard"])
    timed("create with metadata (defaults: 5 layers)", lambda: index.create(vectors, metadata))

    flat = PyFlat(DIM)
    flat.create(vectors)
    queries = gaussian_vectors(50, DIM)
    found = 0
    start = time.perf_counter()
    results = [index.search(q, 10) for q in queries]
    per_query = (time.perf_counter() - start) / len(queries)
    for q, hits in zip(queries, results):
        exact = {vid for vid, _ in flat.search(q, 10)}
        got = {vectors.index(v) for _, v in hits}
        found += len(exact & got)
    print(f"  {'search, k = 10':<46} {per_query * 1e3:9.2f} ms per query")
    print(f"  recall@10 against the exact index: {found / (10 * len(queries)):.3f}")

    hits = index.search(queries[0], 3, ("color", "blue"))
    print("  filtered search, color == 'blue' (distance, first components):")
    for dist, vec in hits:
        i = vectors.index(vec)
        print(f"    {dist:.6f}  node {i:>5}  color {metadata[i][0][1]:<5}  {[round(x, 3) for x in vec[:3]]}")
        assert metadata[i][0][1] == "blue"

    index.insert([0.0] * DIM, [("color", "red"), ("shard", 9)])
    hit = index.search([0.0] * DIM, 1, ("shard", 9))
    print(f"  inserted one more vector; search by shard 9 finds it at distance {hit[0][0]}")
    assert math.isclose(hit[0][0], 0.0)


if __name__ == "__main__":
    flat_demo()
    hnsw_demo()
