"""NEAREST end to end through `import mirelo`: recall@10 and latency per strategy and source
over clustered vectors (default 100,000 of dimension 128) with a selective MATCH filter
(n.g = 0, a hundredth of the nodes) and a broad one (n.g < 90), the pattern being one edge
from each vector node to one of ten tag nodes, so that the join can take it for Pre. The reference ranking is
post+globalsort, which is exact. The sidecar carries no HNSW graph, so the hnsw source runs
as globalsort here.

Usage: python3 bench/nearest_bench.py [--nodes N] [--dim D] [--queries Q] [--build BUILD_DIR]
"""
import argparse
import array
import json
import os
import random
import struct
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def fingerprint(nodes, edges):
    h = 0xCBF29CE484222325
    for b in struct.pack("<QQ", nodes, edges):
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return h


def clustered(rng, n, dim, clusters=64):
    centres = [[rng.uniform(-1, 1) for _ in range(dim)] for _ in range(clusters)]
    out = array.array("f")
    for _ in range(n):
        c = centres[rng.randrange(clusters)]
        out.extend(x + rng.gauss(0, 0.1) for x in c)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import mirelo

    rng = random.Random(7)
    work = tempfile.mkdtemp(prefix="mirelo_nearest_")
    path = os.path.join(work, "g.db")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"g": i % 100}} for i in range(args.nodes)]
    nodes += [{"id": f"t{i}", "labels": ["T"]} for i in range(10)]
    edges = [{"id": f"e{i}", "labels": ["AT"], "endpoints": [f"n{i}", f"t{i % 10}"],
              "directionality": "->"} for i in range(args.nodes)]
    mirelo.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    data = clustered(rng, args.nodes + args.queries, args.dim)
    name = b"emb"
    with open(path + ".vec.emb", "wb") as f:
        f.write(b"MIVEC1\0\0" + struct.pack("<IIIBBBBQI", 1, args.dim, args.nodes, 0, 0, 0, 0,
                                            fingerprint(args.nodes + 10, args.nodes), len(name)) + name)
        f.write(array.array("I", range(args.nodes)).tobytes())
        f.write(data[: args.nodes * args.dim].tobytes())
    conn = mirelo.open(path)
    queries = [list(data[(args.nodes + q) * args.dim:(args.nodes + q + 1) * args.dim])
               for q in range(args.queries)]

    def run(strategy, source, where):
        os.environ["MIRELO_VEC_STRATEGY"] = strategy
        os.environ["MIRELO_VEC_SOURCE"] = source
        results, elapsed = [], 0.0
        for q in queries:
            text = f"MATCH (n:P)-[:AT]->(:T) WHERE {where} NEAREST 10 n.emb TO {json.dumps(q)} RETURN n.g AS g, n"
            t0 = time.perf_counter()
            rows = conn.execute(text)
            elapsed += time.perf_counter() - t0
            results.append([str(r["n"]) for r in rows])
        return results, elapsed / len(queries)

    print(f"{args.nodes} vectors of dimension {args.dim}, {args.queries} queries, k = 10")
    for label, where in (("selective", "n.g = 0"), ("broad", "n.g < 90")):
        truth, _ = run("post", "brute", where)
        for strategy in ("post", "pre"):
            for source in ("local", "brute"):
                got, latency = run(strategy, source, where)
                hits = sum(len(set(g) & set(t)) for g, t in zip(got, truth))
                total = sum(len(t) for t in truth)
                print(f"{label:9} {strategy:4} {source:5} recall@10 {hits / total:.3f} "
                      f"latency {latency * 1000:8.2f} ms")


if __name__ == "__main__":
    main()
