"""Loading a graph end to end from Python, against SQLite loading the same nodes and edges.

The graph is the one bench/load_bench.cpp generates (same seed and generator): node i "n{i}"
with one of four labels, a name and an age; edge j between uniform endpoints, KNOWS or LIKES, one
in eight undirected. Sizes 0, 1, 2 are 25k/600k, 100k/2.4M and 400k/9.6M nodes/edges (--sizes,
default the two smaller). The CSV form holds the same nodes, one file per label, and the same
edges, one file per label; CSV edges are always directed, so there the undirected eighth is
directed too.

Every step runs in its own process pinned to one core (--cpu), timed inside that process:
  import_json, import_csv  the module function (load, write the file, reopen it for its
                            catalog, infer DEFAULT, write the catalog), then open the file
                            (which builds the triple index and its sidecar) and answer
                            MATCH (n) RETURN count(*), then open it again (which reads the
                            sidecar) and count; the table shows the three parts and their sum
  read_csv                  reading the CSV files into row tuples, as the SQLite steps do,
                            without storing them: the share of the SQLite steps that is Python
  sqlite                    stdlib sqlite3: two tables (nodes, edges), executemany in one
                            transaction from the CSV rows, then an index on each edge endpoint,
                            commit, close, reopen, count; journal and synchronous as default
  sqlite_fast               the same with PRAGMA synchronous=OFF and journal_mode=OFF
Peak RSS is the step process's high-water resident size (VmHWM), read by the step itself.

Usage: python3 bench/load_e2e.py [--sizes 0,1 | nodes:edges,...] [--repeat R] [--cpu N]
       [--work DIR] [--build BUILD_DIR]
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SIZES = [(25_000, 600_000), (100_000, 2_400_000), (400_000, 9_600_000)]
LABELS = ("Person", "City", "Company", "Tag")
MASK = (1 << 64) - 1


def generate(nodes, edges):
    """(label index, age) per node and (a, b, knows, directed) per edge, as load_bench.cpp."""
    state = 42

    def next_random():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK
        x = state
        x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
        return x ^ (x >> 31)

    node_list = []
    for _ in range(nodes):
        r = next_random()
        node_list.append((r % 4, (r >> 8) % 90))
    edge_list = []
    for _ in range(edges):
        a = next_random() % nodes
        b = next_random() % nodes
        r = next_random()
        edge_list.append((a, b, r % 4 != 0, r % 8 != 0))
    return node_list, edge_list


def write_inputs(folder, nodes, edges):
    node_list, edge_list = generate(nodes, edges)
    json_path = os.path.join(folder, "graph.json")
    with open(json_path, "w") as f:
        f.write('{"nodes": [\n')
        f.writelines(f'{"," if i else ""}{{"id": "n{i}", "labels": ["{LABELS[lab]}"], '
                     f'"props": {{"name": "user{i}", "age": {age}}}}}\n'
                     for i, (lab, age) in enumerate(node_list))
        f.write('],\n"edges": [\n')
        f.writelines(f'{"," if j else ""}{{"id": "e{j}", "labels": ["{"KNOWS" if k else "LIKES"}"], '
                     f'"endpoints": ["n{a}", "n{b}"], "directionality": "{"->" if d else "~~"}"}}\n'
                     for j, (a, b, k, d) in enumerate(edge_list))
        f.write("]}\n")
    csv_dir = os.path.join(folder, "csv")
    os.makedirs(csv_dir, exist_ok=True)
    files = [{"path": f"{lab}.csv", "columns": {"vid": "STRING", "name": "STRING", "age": "INT64"}}
             for lab in LABELS]
    files += [{"path": f"{lab}.csv", "label": lab, "columns": {"src_id": "STRING", "dst_id": "STRING"}}
              for lab in ("KNOWS", "LIKES")]
    with open(os.path.join(csv_dir, "varavev_import_config.json"), "w") as f:
        json.dump({"files": files}, f)
    outs = [open(os.path.join(csv_dir, f"{lab}.csv"), "w") for lab in LABELS]
    for out in outs:
        out.write("vid,name,age\n")
    for i, (lab, age) in enumerate(node_list):
        outs[lab].write(f"n{i},user{i},{age}\n")
    for out in outs:
        out.close()
    with open(os.path.join(csv_dir, "KNOWS.csv"), "w") as knows, \
            open(os.path.join(csv_dir, "LIKES.csv"), "w") as likes:
        knows.write("src_id,dst_id\n")
        likes.write("src_id,dst_id\n")
        for a, b, k, _ in edge_list:
            (knows if k else likes).write(f"n{a},n{b}\n")
    return json_path, csv_dir


def csv_rows(path):
    """The data rows of one generated CSV file as tuples of texts (no quoting in these files)."""
    with open(path) as f:
        next(f)
        for line in f:
            yield tuple(line.rstrip("\n").split(","))


# Steps, run in the child process. Each returns the named parts of its time in seconds.

def step_import(kind, build, src, db, nodes, edges):
    sys.path.insert(0, os.path.join(build, "python"))
    import mirelo

    t0 = time.perf_counter()
    (mirelo.import_json if kind == "json" else mirelo.import_csv)(db, src)
    t1 = time.perf_counter()
    conn = mirelo.open(db)
    count = conn.execute("MATCH (n) RETURN count(*) AS c")[0]["c"]
    t2 = time.perf_counter()
    if count != nodes or conn.edge_count != edges:
        raise SystemExit(f"{db}: {count} nodes, {conn.edge_count} edges; wanted {nodes}, {edges}")
    del conn
    # Every later open reads the triple index from the sidecar the first one wrote.
    conn = mirelo.open(db)
    count = conn.execute("MATCH (n) RETURN count(*) AS c")[0]["c"]
    t3 = time.perf_counter()
    if count != nodes:
        raise SystemExit(f"{db}: {count} nodes after reopening; wanted {nodes}")
    return {"import": t1 - t0, "open + count": t2 - t1, "reopen + count": t3 - t2}


def step_read_csv(csv_dir):
    t0 = time.perf_counter()
    n = 0
    for lab in LABELS + ("KNOWS", "LIKES"):
        for _ in csv_rows(os.path.join(csv_dir, f"{lab}.csv")):
            n += 1
    return {"read": time.perf_counter() - t0}


def step_sqlite(fast, csv_dir, db, nodes, edges):
    t0 = time.perf_counter()
    con = sqlite3.connect(db, isolation_level=None)
    if fast:
        con.execute("PRAGMA synchronous=OFF")
        con.execute("PRAGMA journal_mode=OFF")
    con.execute("CREATE TABLE nodes (id TEXT, label TEXT, name TEXT, age INTEGER)")
    con.execute("CREATE TABLE edges (src TEXT, dst TEXT, label TEXT)")
    con.execute("BEGIN")
    for lab in LABELS:
        con.executemany(f"INSERT INTO nodes VALUES (?, '{lab}', ?, ?)",
                        csv_rows(os.path.join(csv_dir, f"{lab}.csv")))
    for lab in ("KNOWS", "LIKES"):
        con.executemany(f"INSERT INTO edges VALUES (?, ?, '{lab}')",
                        csv_rows(os.path.join(csv_dir, f"{lab}.csv")))
    t1 = time.perf_counter()
    con.execute("CREATE INDEX edges_src ON edges (src)")
    con.execute("CREATE INDEX edges_dst ON edges (dst)")
    con.execute("COMMIT")
    con.close()
    t2 = time.perf_counter()
    con = sqlite3.connect(db)
    counts = (con.execute("SELECT count(*) FROM nodes").fetchone()[0],
              con.execute("SELECT count(*) FROM edges").fetchone()[0])
    con.close()
    t3 = time.perf_counter()
    if counts != (nodes, edges):
        raise SystemExit(f"{db}: {counts}; wanted {(nodes, edges)}")
    return {"insert": t1 - t0, "index + commit": t2 - t1, "reopen + count": t3 - t2}


def child(argv):
    task = json.loads(argv[0])
    os.sched_setaffinity(0, {task["cpu"]})
    step = task["step"]
    if step in ("import_json", "import_csv"):
        parts = step_import(step[len("import_"):], task["build"], task["src"], task["db"],
                            task["nodes"], task["edges"])
    elif step == "read_csv":
        parts = step_read_csv(task["src"])
    else:
        parts = step_sqlite(step == "sqlite_fast", task["src"], task["db"], task["nodes"],
                            task["edges"])
    # The step's own peak: the rusage of a child also counts the parent's resident pages at the
    # fork (Linux keeps the high-water mark across exec), so the figure is read here.
    with open("/proc/self/status") as f:
        peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    print(json.dumps({"parts": parts, "peak_kib": peak_kib}))


def remove_database(task):
    """Removes the step's database and every file named after it (sidecars, temporaries)."""
    if "db" not in task:
        return
    folder, name = os.path.split(task["db"])
    for entry in os.listdir(folder):
        if entry == name or entry.startswith(name + "."):
            os.remove(os.path.join(folder, entry))


def run_step(task):
    remove_database(task)
    proc = subprocess.run([sys.executable, __file__, "--child", json.dumps(task)],
                          stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"step {task['step']} failed with status {proc.returncode}")
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    return out["parts"], out["peak_kib"] / 1024


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return child(sys.argv[2:])
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="0,1",
                    help="of 0 (600k edges), 1 (2.4M), 2 (9.6M), or nodes:edges")
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs per step; the fastest run is shown (a shared machine's load only adds)")
    ap.add_argument("--work", help="folder for the inputs and databases (default: temporary)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    sizes = []
    for item in args.sizes.split(","):
        if ":" in item:
            SIZES.append(tuple(int(x) for x in item.split(":")))
            sizes.append(len(SIZES) - 1)
        elif item:
            sizes.append(int(item))
    if not os.path.exists(os.path.join(args.build, "python", "mirelo.abi3.so")):
        sys.exit(f"no module under {args.build}/python: build the repository first")
    work = args.work or tempfile.mkdtemp(prefix="mirelo_load_e2e_")
    steps = [("import_json", "json"), ("import_csv", "csv"), ("read_csv", "csv"),
             ("sqlite", "csv"), ("sqlite_fast", "csv")]
    results = {}  # (step, part) -> {size: (seconds, rss)}
    try:
        for size in sizes:
            nodes, edges = SIZES[size]
            folder = os.path.join(work, f"s{size}")
            os.makedirs(folder, exist_ok=True)
            t = time.perf_counter()
            json_path, csv_dir = write_inputs(folder, nodes, edges)
            print(f"{nodes} nodes / {edges} edges: inputs written in {time.perf_counter() - t:.1f} s "
                  f"(JSON {os.path.getsize(json_path) / 2**20:.0f} MiB)", file=sys.stderr)
            for step, form in steps:
                task = {"step": step, "cpu": args.cpu, "build": args.build, "nodes": nodes,
                        "edges": edges, "src": json_path if form == "json" else csv_dir}
                if step != "read_csv":
                    task["db"] = os.path.join(folder, f"{step}.db")
                runs = [run_step(task) for _ in range(max(1, args.repeat))]
                parts, rss = min(runs, key=lambda run: sum(run[0].values()))
                for part, seconds in parts.items():
                    results.setdefault((step, part), {})[size] = (seconds, None)
                if len(parts) > 1:
                    results.setdefault((step, "total"), {})[size] = (sum(parts.values()), rss)
                else:
                    results[(step, next(iter(parts)))][size] = (next(iter(parts.values())), rss)
                print(f"  {step}: {sum(parts.values()):.2f} s, peak {rss:.0f} MiB", file=sys.stderr)
                remove_database(task)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    def label(n):
        return f"{n / 1e6:g}M" if n >= 1e6 else f"{n // 1000}k"

    head = f"{'step':34}" + "".join(
        f" | {label(SIZES[s][1]) + ' edges: ms':>16} {'ms/M edges':>10} {'peak MiB':>8}" for s in sizes)
    print(f"one core (cpu {args.cpu}); times inside each step's own process")
    print(head)
    print("-" * len(head))
    for (step, part), per_size in results.items():
        line = f"{step + ' ' + part:34}"
        for s in sizes:
            seconds, rss = per_size[s]
            line += (f" | {seconds * 1000:>16.0f} {seconds * 1000 / (SIZES[s][1] / 1e6):>10.0f} "
                     f"{rss if rss is not None else float('nan'):>8.0f}").replace("nan", "  -")
        print(line)
    for part, title in (("import", "the import alone (load, write, reopen, DEFAULT, catalog)"),
                        ("total", "the import, the first open and count, and a second one")):
        print()
        print(f"speed-up over SQLite's total, for {title};")
        print("the goal is 3x for the import; 'less reading' takes Python's CSV reading out of "
              "SQLite's time")
        print(f"{'':44}" + "".join(f" {label(SIZES[s][1]):>8}" for s in sizes))
        for mine in ("import_json", "import_csv"):
            for theirs in ("sqlite", "sqlite_fast"):
                for less in (False, True):
                    line = f"{mine + ' against ' + theirs + (' less reading' if less else ''):44}"
                    for s in sizes:
                        t = results[(theirs, "total")][s][0]
                        if less:
                            t -= results[("read_csv", "read")][s][0]
                        line += f" {t / results[(mine, part)][s][0]:>7.2f}x"
                    print(line)


if __name__ == "__main__":
    main()
