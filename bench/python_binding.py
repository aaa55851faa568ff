"""End-to-end figures of the Python module, each step in its own process.

  import   import_json of a generated graph (100,000 nodes with a label and two properties,
           2,400,000 random directed edges): wall time and peak memory
  convert  one million result values turned into Python objects: a list of a million ints
           (one collected column), a million ints as row dicts, a million node dicts' worth
           of values (values per second)

Usage: python3 bench/python_binding.py [--nodes N] [--edges M] [--build BUILD_DIR]
"""
import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def write_graph(path, nodes, edges, seed=7):
    rnd = random.Random(seed)
    with open(path, "w") as f:
        f.write('{"nodes": [\n')
        for i in range(nodes):
            sep = ",\n" if i else ""
            f.write(f'{sep}{{"id": "n{i}", "labels": ["Person"], "props": {{"age": {rnd.randrange(100)}, '
                    f'"name": "person {i}"}}}}')
        f.write('\n], "edges": [\n')
        for i in range(edges):
            sep = ",\n" if i else ""
            a, b = rnd.randrange(nodes), rnd.randrange(nodes)
            f.write(f'{sep}{{"id": "e{i}", "labels": ["KNOWS"], "endpoints": ["n{a}", "n{b}"], '
                    f'"directionality": "->"}}')
        f.write("\n]}\n")


def child(step, args):
    sys.path.insert(0, os.path.join(args.build, "python"))
    import mirelo

    if step == "import":
        t = time.perf_counter()
        mirelo.import_json(args.db, args.json)
        elapsed = time.perf_counter() - t
        print(json.dumps({"seconds": elapsed}))
    elif step == "convert":
        conn = mirelo.open(args.db)
        out = {}
        for name, query, values in [
            ("collected list", "MATCH (n:Person) RETURN collect_list(n.age) AS ages", None),
            ("row dicts", "MATCH (n:Person) RETURN n.age AS a, n.name AS b", None),
        ]:
            t = time.perf_counter()
            rows = conn.execute(query)
            elapsed = time.perf_counter() - t
            count = len(rows[0]["ages"]) if "ages" in rows[0] else 2 * len(rows)
            out[name] = {"values": count, "seconds": elapsed, "values_per_second": count / elapsed}
        print(json.dumps(out))
    print(json.dumps({"peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))


def run(step, args):
    cmd = [sys.executable, __file__, "--child", step, "--build", args.build, "--db", args.db,
           "--json", args.json]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=2_400_000)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--child")
    p.add_argument("--db")
    p.add_argument("--json")
    args = p.parse_args()
    if args.child:
        child(args.child, args)
        return
    work = tempfile.mkdtemp()
    args.json = os.path.join(work, "graph.json")
    args.db = os.path.join(work, "graph.db")
    write_graph(args.json, args.nodes, args.edges)
    print(f"graph: {args.nodes} nodes, {args.edges} edges, {os.path.getsize(args.json) / 2**20:.0f} MiB of JSON")
    imported = run("import", args)
    print(f"import_json: {imported[0]['seconds']:.2f} s, peak {imported[1]['peak_rss_mib']:.0f} MiB")
    # A million values: enough nodes for the conversion step whatever the import size.
    if args.nodes < 1_000_000:
        args.json = os.path.join(work, "values.json")
        args.db = os.path.join(work, "values.db")
        write_graph(args.json, 1_000_000, 0)
        run("import", args)
    converted = run("convert", args)
    for name, fig in converted[0].items():
        print(f"convert ({name}): {fig['values']} values in {fig['seconds']:.3f} s, "
              f"{fig['values_per_second'] / 1e6:.2f} M values/s (query included)")
    print(f"convert: peak {converted[1]['peak_rss_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
