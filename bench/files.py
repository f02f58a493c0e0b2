"""Index files: save and load rates of a FlatIndex against the disk's own
sequential rates measured in the same run, and the time to open a mapped
index, cold (its pages dropped from the page cache) and warm.

    python bench/files.py [--rows 1000000] [--dim 128] [--dir DIR] [--json OUT]

The disk's rates: a file of the index's size written in 8 MiB blocks and
fsynced, then read back after its pages were dropped (posix_fadvise
DONTNEED, which touches this file's pages only). Every timing is the best of
--repeat runs. The peers' file sizes per vector (faiss write_index, usearch
save, hnswlib save_index) are printed beside kelpra_index's when they import
(--peers; the graphs over the first --graph-rows rows).
"""

import argparse
import json
import os
import pathlib
import platform
import tempfile
import time

import numpy as np

from kelpra_index import FlatIndex, HNSWIndex

BLOCK = 8 << 20


def drop_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def best(runs, fn, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def disk_rates(path, size, runs):
    block = np.random.default_rng(0).integers(0, 255, BLOCK, dtype=np.uint8).tobytes()

    def write():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            left = size
            while left > 0:
                left -= os.write(fd, block[: min(left, BLOCK)])
            os.fsync(fd)
        finally:
            os.close(fd)

    def read():
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass

    buf = bytearray(BLOCK)
    w = best(runs, write)
    r = best(runs, read, lambda: drop_cache(path))
    os.unlink(path)
    return size / w, size / r


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def peers(data, folder, graph_rows, threads):
    """File bytes per vector of kelpra_index's classes and of the peers that
    import, each written its own way: exact indexes over all of `data`
    (FlatIndex.save, faiss IndexFlatL2 write_index), graphs (M 16,
    ef_construction 200) over its first `graph_rows` rows (HNSWIndex.save,
    hnswlib save_index, faiss IndexHNSWFlat write_index, usearch save). The
    peers store float32, kelpra_index float64."""
    from kelpra_index import HNSWIndex

    out = {}
    x = data.astype(np.float32)
    g, g32 = data[:graph_rows], x[:graph_rows]

    def size_of(name, rows, write):
        path = folder / name.replace(" ", "_")
        write(str(path))
        out[name] = {"rows": rows, "bytes_per_vector": os.path.getsize(path) / rows}
        os.unlink(path)

    flat = FlatIndex(data.shape[1])
    flat.add(data, threads=threads)
    size_of("kelpra_index FlatIndex", len(data), flat.save)
    del flat
    graph = HNSWIndex(data.shape[1], m=16, ef_construction=200, seed=1)
    graph.add(g, threads=threads)
    size_of("kelpra_index HNSWIndex", len(g), graph.save)
    del graph
    try:
        import faiss

        faiss.omp_set_num_threads(threads)
        index = faiss.IndexFlatL2(x.shape[1])
        index.add(x)
        size_of("faiss IndexFlatL2", len(x), lambda p: faiss.write_index(index, p))
        index = faiss.IndexHNSWFlat(x.shape[1], 16)
        index.hnsw.efConstruction = 200
        index.add(g32)
        size_of("faiss IndexHNSWFlat", len(g32), lambda p: faiss.write_index(index, p))
    except ImportError:
        pass
    try:
        import hnswlib

        index = hnswlib.Index(space="l2", dim=x.shape[1])
        index.init_index(max_elements=len(g32), M=16, ef_construction=200, random_seed=1)
        index.add_items(g32, num_threads=threads)
        size_of("hnswlib", len(g32), index.save_index)
    except ImportError:
        pass
    try:
        from usearch.index import Index

        index = Index(ndim=x.shape[1], metric="l2sq", dtype="f32", connectivity=16, expansion_add=200)
        index.add(np.arange(len(g32)), g32, threads=threads)
        size_of("usearch", len(g32), index.save)
    except ImportError:
        pass
    return out


def hnsw_files(data, path, runs):
    """An HNSWIndex's file: opening it mapped (its graph read in place, its
    links checked) against reading it."""
    index = HNSWIndex(data.shape[1], m=16, ef_construction=40)
    index.add(data, metadata={"shard": (np.arange(len(data)) % 16).tolist()}, threads=8)
    index.save(path)
    del index
    size = os.path.getsize(path)
    load_cold = best(runs, lambda: HNSWIndex.load(path), lambda: drop_cache(path))
    map_cold = best(runs, lambda: HNSWIndex.load(path, mmap=True), lambda: drop_cache(path))
    map_warm = best(runs, lambda: HNSWIndex.load(path, mmap=True))
    return {
        "rows": len(data),
        "file_bytes": size,
        "load_cold_MBps": size / load_cold / 1e6,
        "open_mapped_cold_ms": map_cold * 1e3,
        "open_mapped_warm_ms": map_warm * 1e3,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder on the disk to measure (default: a temporary one)")
    ap.add_argument("--peers", action="store_true", help="also the file sizes of kelpra_index's graph and the peers'")
    ap.add_argument("--graph-rows", type=int, default=100_000, help="rows of the graphs --peers builds")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--hnsw-rows", type=int, default=0, help="also an HNSWIndex of this many rows (m 16, ef_construction 40)")
    ap.add_argument("--json", default=None)
    args = ap.parse_args()

    folder = pathlib.Path(tempfile.mkdtemp(prefix="kelpra-files-", dir=args.dir))
    rng = np.random.default_rng(16)
    data = rng.standard_normal((args.rows, args.dim))
    index = FlatIndex(args.dim)
    index.add(data, metadata={"shard": (np.arange(args.rows) % 16).tolist()})
    path = folder / "index.klp"

    index.save(path)
    size = os.path.getsize(path)
    write_rate, read_rate = disk_rates(folder / "disk", size, args.repeat)
    save = best(args.repeat, lambda: index.save(path))
    load_cold = best(args.repeat, lambda: FlatIndex.load(path), lambda: drop_cache(path))
    load_warm = best(args.repeat, lambda: FlatIndex.load(path))
    map_cold = best(args.repeat, lambda: FlatIndex.load(path, mmap=True), lambda: drop_cache(path))
    map_warm = best(args.repeat, lambda: FlatIndex.load(path, mmap=True))
    q = rng.standard_normal((100, args.dim))
    mapped = FlatIndex.load(path, mmap=True)
    first_search = best(1, lambda: mapped.search(q, k=10, threads=8), lambda: drop_cache(path))

    result = {
        "machine": {
            "cpu": cpu_name(),
            "cores": os.cpu_count(),
            "checksum": "CRC-32C, SSE 4.2 crc32 instruction",
            "loadavg_at_end": open("/proc/loadavg").read().split()[:3],
        },
        "rows": args.rows,
        "dim": args.dim,
        "file_bytes": size,
        "file_bytes_per_vector": size / args.rows,
        "disk_write_MBps": write_rate / 1e6,
        "disk_read_cold_MBps": read_rate / 1e6,
        "save_MBps": size / save / 1e6,
        "save_s": save,
        "load_cold_MBps": size / load_cold / 1e6,
        "load_cold_s": load_cold,
        "load_warm_MBps": size / load_warm / 1e6,
        "open_mapped_cold_ms": map_cold * 1e3,
        "open_mapped_warm_ms": map_warm * 1e3,
        "first_search_mapped_cold_s (100 queries, 8 threads)": first_search,
    }
    if args.peers:
        result["file_bytes_per_vector_by_library"] = peers(data, folder, min(args.graph_rows, args.rows), args.threads)
    del index, mapped
    if args.hnsw_rows:
        result["hnsw"] = hnsw_files(data[: args.hnsw_rows], path, args.repeat)
    for k, v in result.items():
        if isinstance(v, dict) and k.startswith("file_bytes"):
            for name, f in v.items():
                print(f"  {name:50} {f['bytes_per_vector']:8.1f} B/vector ({f['rows']:,} rows)")
            continue
        print(f"{k:52} {v:.1f}" if isinstance(v, float) else f"{k:52} {v}")
    os.unlink(path)
    folder.rmdir()
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
