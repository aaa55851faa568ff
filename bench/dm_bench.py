"""Data manipulation through statements, end to end through `import mirelo`.

  insert   100,000 nodes and 400,000 edges inserted by INSERT statements, in batches of
           100 nodes and 400 edges per statement (edges join random nodes of the batch; a
           statement's variables are searched linearly, so much larger batches cost more)
  single   one INSERT statement per node, for the first 10,000 nodes (statements per second)
  set      MATCH (n:P) SET n.v = n.i * 2 over every node, as one statement
  fail     a failing statement after all of the above (its undo costs its own changes only)
  save     the connection saved to its file

Usage: python3 bench/dm_bench.py [--nodes N] [--edges-per-node K] [--build BUILD_DIR]
"""
import argparse
import os
import random
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def batch_statement(rnd, start, count, edges):
    parts = [f"(n{j}:P {{i: {start + j}}})" for j in range(count)]
    for _ in range(edges):
        a, b = rnd.randrange(count), rnd.randrange(count)
        parts.append(f"(n{a})-[:K {{w: {rnd.randrange(100)}}}]->(n{b})")
    return "INSERT " + ", ".join(parts)


def timed(label, f):
    t = time.perf_counter()
    result = f()
    dt = time.perf_counter() - t
    print(f"{label:<46} {dt:8.3f} s")
    return result, dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges-per-node", type=int, default=4)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import mirelo

    rnd = random.Random(7)
    with tempfile.TemporaryDirectory() as d:
        conn = mirelo.open(os.path.join(d, "g.db"))
        statements = [batch_statement(rnd, s, min(args.batch, args.nodes - s),
                                      args.edges_per_node * min(args.batch, args.nodes - s))
                      for s in range(0, args.nodes, args.batch)]

        def insert_all():
            nodes = edges = 0
            for s in statements:
                r = conn.execute(s)
                nodes += r["nodes_inserted"]
                edges += r["edges_inserted"]
            return nodes, edges

        (nodes, edges), dt = timed(f"insert ({len(statements)} statements)", insert_all)
        print(f"  {nodes} nodes, {edges} edges: {(nodes + edges) / dt:,.0f} elements/s")

        single = min(10_000, args.nodes)

        def insert_single():
            for i in range(single):
                conn.execute(f"INSERT (s:S {{i: {i}}})")

        _, dt = timed(f"single ({single} statements)", insert_single)
        print(f"  {single / dt:,.0f} statements/s")

        r, dt = timed("set (MATCH (n:P) SET n.v = n.i * 2)", lambda: conn.execute("MATCH (n:P) SET n.v = n.i * 2"))
        print(f"  {r['nodes_modified']} nodes: {r['nodes_modified'] / dt:,.0f} nodes/s")

        def fail():
            try:
                conn.execute("MATCH (n:S) WHERE n.i < 10 INSERT (n)-[:T]->(m:T), (n:Bad)")
            except ValueError:
                return True
            return False

        timed("fail (undo of one failing statement)", fail)
        timed("save", conn.save)


if __name__ == "__main__":
    main()
