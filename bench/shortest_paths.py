"""ANY SHORTEST and ALL SHORTEST between random node pairs, mirelo against networkx on the same
generated graph in the same run; every answer is checked against networkx's (path lengths for
ANY, path counts for ALL).

The graph: N nodes labelled N with k = their index, M distinct random directed edges (no
self-loops). networkx's all_shortest_paths searches the whole graph from the source in Python,
so it runs over the first --nx-all pairs only; its figure is per pair.

Usage: python bench/shortest_paths.py [--nodes N] [--edges M] [--pairs P] [--build BUILD_DIR]
Needs a Python 3.10+ with networkx (the abi3 module loads in any of them).
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def generate(nodes, edges, seed):
    rnd = random.Random(seed)
    pairs = set()
    while len(pairs) < edges:
        a, b = rnd.randrange(nodes), rnd.randrange(nodes)
        if a != b:
            pairs.add((a, b))
    return sorted(pairs)


def write_graph(path, nodes, edge_list):
    with open(path, "w") as f:
        f.write('{"nodes": [\n')
        f.write(",\n".join(f'{{"id": "n{i}", "labels": ["N"], "props": {{"k": {i}}}}}'
                           for i in range(nodes)))
        f.write('\n], "edges": [\n')
        f.write(",\n".join(f'{{"id": "e{i}", "labels": ["R"], "endpoints": ["n{a}", "n{b}"], '
                           f'"directionality": "->"}}' for i, (a, b) in enumerate(edge_list)))
        f.write("\n]}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--nx-all", type=int, default=20)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import mirelo
    import networkx as nx

    edge_list = generate(args.nodes, args.edges, seed=11)
    rnd = random.Random(5)
    pairs = [(rnd.randrange(args.nodes), rnd.randrange(args.nodes)) for _ in range(args.pairs)]

    with tempfile.TemporaryDirectory() as tmp:
        doc, db = os.path.join(tmp, "g.json"), os.path.join(tmp, "g.db")
        write_graph(doc, args.nodes, edge_list)
        t = time.perf_counter()
        mirelo.import_json(db, doc)
        conn = mirelo.open(db)
        print(f"graph: {args.nodes} nodes, {len(edge_list)} edges; import and open "
              f"{time.perf_counter() - t:.1f} s")

        g = nx.DiGraph()
        g.add_nodes_from(range(args.nodes))
        g.add_edges_from(edge_list)

        any_q = ("MATCH p = ANY SHORTEST (a:N WHERE a.k = {})-[]->{{1,}}(b:N WHERE b.k = {}) "
                 "RETURN path_length(p) AS len")
        all_q = ("MATCH p = ALL SHORTEST (a:N WHERE a.k = {})-[]->{{1,}}(b:N WHERE b.k = {}) "
                 "RETURN count(*) AS n")
        conn.execute(any_q.format(0, 1))  # warm the caches the first query fills

        t = time.perf_counter()
        ours_any = [conn.execute(any_q.format(a, b)) for a, b in pairs]
        ours_any_s = time.perf_counter() - t
        t = time.perf_counter()
        ours_all = [conn.execute(all_q.format(a, b)) for a, b in pairs]
        ours_all_s = time.perf_counter() - t

        t = time.perf_counter()
        nx_any = []
        for a, b in pairs:
            try:
                nx_any.append(len(nx.shortest_path(g, a, b)) - 1)
            except nx.NetworkXNoPath:
                nx_any.append(None)
        nx_any_s = time.perf_counter() - t
        t = time.perf_counter()
        nx_all = []
        for a, b in pairs[:args.nx_all]:
            try:
                nx_all.append(sum(1 for _ in nx.all_shortest_paths(g, a, b)))
            except nx.NetworkXNoPath:
                nx_all.append(0)
        nx_all_s = time.perf_counter() - t

        for (a, b), ours, theirs in zip(pairs, ours_any, nx_any):
            got = None if a == b else (ours[0]["len"] if ours else None)
            want = None if a == b else theirs
            assert got == want, (a, b, ours, theirs)
        for (a, b), ours, theirs in zip(pairs, ours_all, nx_all):
            if a != b:
                assert ours[0]["n"] == theirs, (a, b, ours, theirs)

        n, m = len(pairs), min(len(pairs), args.nx_all)
        print(f"ANY SHORTEST, {n} pairs: mirelo {ours_any_s * 1e3 / n:.3f} ms/pair, "
              f"networkx {nx_any_s * 1e3 / n:.3f} ms/pair, {nx_any_s / ours_any_s:.1f}x")
        print(f"ALL SHORTEST: mirelo {ours_all_s * 1e3 / n:.3f} ms/pair ({n} pairs), networkx "
              f"{nx_all_s * 1e3 / m:.3f} ms/pair ({m} pairs), "
              f"{(nx_all_s / m) / (ours_all_s / n):.1f}x")


if __name__ == "__main__":
    main()
