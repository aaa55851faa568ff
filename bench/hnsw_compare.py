#!/usr/bin/env python3
"""HNSW search side by side with hnswlib, one thread each, on the same vectors and graph
parameters (M 16, ef_construction 100, 100,000 clustered vectors of dimension 128, 1,000
queries, recall@10 against brute force), plus the exhaustive scan against the machine's read
bandwidth. Needs scripts/install-bench-deps. Usage:
    bench/hnsw_compare.py [build-dir] [work-dir]
The work directory keeps the generated files and our cached graph between runs."""
import json
import os
import subprocess
import sys
import time

import numpy as np
import hnswlib

ROWS, DIM, QUERIES, CLUSTERS, K = 100_000, 128, 1_000, 100, 10
M, EF_CONSTRUCTION = 16, 100


def generate(work):
    rng = np.random.default_rng(42)
    centres = rng.standard_normal((CLUSTERS, DIM), dtype=np.float32)
    pick = rng.integers(0, CLUSTERS, ROWS + QUERIES)
    points = centres[pick] + np.float32(0.35) * rng.standard_normal((ROWS + QUERIES, DIM), dtype=np.float32)
    data, queries = points[:ROWS].copy(), points[ROWS:].copy()
    truth = np.empty((QUERIES, K), dtype=np.uint32)
    norms = (data.astype(np.float64) ** 2).sum(axis=1)
    for start in range(0, QUERIES, 100):
        q = queries[start:start + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ data.T.astype(np.float64)
        idx = np.argpartition(d, K, axis=1)[:, :K]
        order = np.take_along_axis(d, idx, axis=1).argsort(axis=1)
        truth[start:start + 100] = np.take_along_axis(idx, order, axis=1)
    data.tofile(os.path.join(work, "data.f32"))
    queries.tofile(os.path.join(work, "queries.f32"))
    truth.tofile(os.path.join(work, "truth.u32"))
    return data, queries, truth


def load(work):
    data = np.fromfile(os.path.join(work, "data.f32"), dtype=np.float32).reshape(ROWS, DIM)
    queries = np.fromfile(os.path.join(work, "queries.f32"), dtype=np.float32).reshape(QUERIES, DIM)
    truth = np.fromfile(os.path.join(work, "truth.u32"), dtype=np.uint32).reshape(QUERIES, K)
    return data, queries, truth


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found.tolist(), truth.tolist())) / truth.size


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    work = sys.argv[2] if len(sys.argv) > 2 else "/tmp/mirelo-hnsw-bench"
    os.makedirs(work, exist_ok=True)
    data, queries, truth = load(work) if os.path.exists(os.path.join(work, "truth.u32")) else generate(work)

    index = hnswlib.Index(space="l2", dim=DIM)
    cached = os.path.join(work, "hnswlib.bin")
    if os.path.exists(cached):
        index.load_index(cached, max_elements=ROWS)
    else:
        index.init_index(max_elements=ROWS, M=M, ef_construction=EF_CONSTRUCTION, random_seed=7)
        index.set_num_threads(1)
        t = time.perf_counter()
        index.add_items(data, np.arange(ROWS), num_threads=1)
        print(f"hnswlib build: {time.perf_counter() - t:.1f} s")
        index.save_index(cached)
    index.set_num_threads(1)

    # The machine is shared: both sides are measured in three alternating rounds and each keeps
    # its best round.
    efs = (10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256)
    best_theirs = {}
    ours = {}
    env = dict(os.environ, MIRELO_VEC_BENCH_DIR=work)
    for _ in range(3):
        for ef in efs:
            index.set_ef(ef)
            t = time.perf_counter()
            labels, _ = index.knn_query(queries, k=K, num_threads=1)
            qps = QUERIES / (time.perf_counter() - t)
            r = recall(labels, truth)
            if qps > best_theirs.get(ef, (0, 0))[1]:
                best_theirs[ef] = (r, qps)
        out = subprocess.run([os.path.join(build, "vector_search_bench"), "--benchmark_format=json"], env=env,
                             check=True, capture_output=True, text=True)
        for b in json.loads(out.stdout)["benchmarks"]:
            rate = b.get("qps", b.get("bytes_per_second", 0))
            kept = ours.get(b["name"])
            if kept is None or rate > kept.get("qps", kept.get("bytes_per_second", 0)):
                ours[b["name"]] = b
    theirs = [(ef, r, qps) for ef, (r, qps) in sorted(best_theirs.items())]
    ours = list(ours.values())

    print(f"{'hnswlib ef':>10} {'recall@10':>10} {'qps':>10}")
    for ef, r, qps in theirs:
        print(f"{ef:>10} {r:>10.4f} {qps:>10.0f}")
    print(f"\n{'our beam':>10} {'recall@10':>10} {'qps':>10} {'hnswlib qps at >= recall':>26} {'ratio':>6}")
    for b in ours:
        if not b["name"].startswith("BM_HnswQuery"):
            continue
        beam, r, qps = b["name"].split("/")[1], b["recall10"], b["qps"]
        match = [q for ef, rr, q in theirs if rr >= r]
        ref = max(match) if match else float("nan")
        print(f"{beam:>10} {r:>10.4f} {qps:>10.0f} {ref:>26.0f} {qps / ref:>6.2f}")
    print()
    for b in ours:
        if "bytes_per_second" in b:
            print(f"{b['name']:<20} {b['bytes_per_second'] / 1e9:6.2f} GB/s")
    t = time.perf_counter()
    reps = 5
    for _ in range(reps):
        q = queries[0]
        d = ((data - q) ** 2).sum(axis=1)
        np.argsort(d)
    print(f"{'numpy scan+sort':<20} {reps * data.nbytes / (time.perf_counter() - t) / 1e9:6.2f} GB/s")


if __name__ == "__main__":
    main()
