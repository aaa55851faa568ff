"""NEAREST end to end through `import mirelo`: recall@10 and latency per strategy and candidate
source over clustered vectors (default 100,000 of dimension 128) with a selective MATCH filter
(n.g = 0, a hundredth of the nodes) and a broad one (n.g < 90). The pattern is one edge from each
vector node to one of ten tag nodes, so that the join can take it for Pre.

The vectors, the sidecars and the exact rankings come from the helper program
nearest_sidecar_bench (bench/nearest_sidecar_bench.cpp, built with the benchmarks): one database
per HNSW build beam (ef_construction, --efs), all holding the same graph and vectors. The first
beam's database runs every strategy x source; the others run the hnsw source only, which with
the tau_eps values of --taus for Pre shows what graph quality and early stopping cost and buy.

Every query runs with MIRELO_DEBUG_VEC set and the trace is read back, so each line reports the
arm that actually ran (a strategy that is not available falls back and says so) and its mean
counters. Recall is against the exact top 10 of the filtered nodes, computed by the helper
outside the engine. Latency is the wall time of `execute`, median and p95 over the queries,
after one untimed warm-up query per setting; the settings take turns query by query, so that a
shared machine's changing load falls on all of them alike.

Usage: python3 bench/nearest_bench.py [--nodes N] [--dim D] [--queries Q] [--efs 100,24]
       [--m 16] [--taus 0,0.1] [--jobs 3] [--work DIR] [--build BUILD_DIR]
With --work the vectors and graphs are kept there and reused by later runs of the same shape.
"""
import argparse
import array
import concurrent.futures
import json
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
K = 10
STRATEGIES = ("post", "pre", "interleave", "memo")
SOURCES = ("hnsw", "localsort", "globalsort")
FILTERS = (("selective", "n.g = 0", lambda g: g == 0), ("broad", "n.g < 90", lambda g: g < 90))
COUNTERS = ("nn_pops", "nn_expanded", "pattern_runs")


def fingerprint(nodes, edges):
    h = 0xCBF29CE484222325
    for b in struct.pack("<QQ", nodes, edges):
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return h


def parse_trace(text):
    """The vsearch records of a captured standard error, each a dict with its fallback text."""
    records = []
    for line in text.splitlines():
        if line.startswith("vsearch "):
            fields = dict(f.split("=", 1) for f in line[len("vsearch "):].split(" "))
            records.append(fields)
        elif line.startswith(" fallback=") and records:
            records[-1]["fallback"] = line[len(" fallback="):]
    return records


class StderrCapture:
    """Redirects file descriptor 2 (where the engine writes its traces) into a temporary file."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        self.file = tempfile.TemporaryFile()
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode("utf-8", "replace")
        self.file.close()


def percentile(sorted_values, p):
    return sorted_values[max(0, math.ceil(p * len(sorted_values)) - 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--efs", default="100,24", help="HNSW build beams; the first runs every setting")
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--taus", default="0,0.1", help="tau_eps values for pre+hnsw")
    ap.add_argument("--jobs", type=int, default=3, help="HNSW builds run at once")
    ap.add_argument("--work", help="keep the generated files here (default: a temporary folder)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    efs = [int(x) for x in args.efs.split(",") if x]
    taus = [x for x in args.taus.split(",") if x]
    helper = os.path.join(args.build, "nearest_sidecar_bench")
    if not os.path.exists(helper):
        sys.exit(f"{helper} is missing: build it with cmake --build {args.build} "
                 "--target nearest_sidecar_bench")
    sys.path.insert(0, os.path.join(args.build, "python"))
    import mirelo

    top = args.work or tempfile.mkdtemp(prefix="mirelo_nearest_")
    # One folder per data set, so that a kept work folder serves several shapes; the databases
    # are made anew each run, the vectors and HNSW graphs reused when present.
    work = os.path.join(top, f"n{args.nodes}_d{args.dim}_q{args.queries}")
    os.makedirs(work, exist_ok=True)
    started = time.perf_counter()
    n, dim = args.nodes, args.dim

    def run_helper(*cmd):
        out = subprocess.run([helper, *map(str, cmd)], capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"{helper} {cmd[0]} failed: {out.stderr.strip()}")
        return out.stdout

    if not os.path.exists(os.path.join(work, "queries.f32")):
        run_helper("vectors", "--dir", work, "--rows", n, "--queries", args.queries, "--dim", dim)
    for name in os.listdir(work):
        if name.endswith(".db") or ".db." in name:
            os.remove(os.path.join(work, name))
    base = os.path.join(work, "base.db")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"g": i % 100}} for i in range(n)]
    nodes += [{"id": f"t{i}", "labels": ["T"]} for i in range(10)]
    edges = [{"id": f"e{i}", "labels": ["AT"], "endpoints": [f"n{i}", f"t{i % 10}"],
              "directionality": "->"} for i in range(n)]
    mirelo.import_json_str(base, json.dumps({"nodes": nodes, "edges": edges}))
    del nodes, edges

    # Node i of the import is row i of the vectors: the P nodes come first and keep their order.
    def build(ef):
        db = os.path.join(work, f"g_ef{ef}.db")
        shutil.copyfile(base, db)
        cached = os.path.join(work, f"emb_m{args.m}_ef{ef}.vec")
        seconds = None
        if not os.path.exists(cached):
            out = run_helper("sidecar", "--dir", work, "--dim", dim, "--out", cached + ".tmp",
                             "--fingerprint", fingerprint(n + 10, n), "--m", args.m, "--ef", ef)
            os.replace(cached + ".tmp", cached)
            seconds = json.loads(out)["build_seconds"]
        shutil.copyfile(cached, db + ".vec.emb")
        return ef, db, seconds

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        built = list(pool.map(build, efs))

    truth = {}
    for label, _, keep in FILTERS:
        rows_file = os.path.join(work, f"rows_{label}.u32")
        with open(rows_file, "wb") as f:
            array.array("I", (i for i in range(n) if keep(i % 100))).tofile(f)
        out_file = os.path.join(work, f"truth_{label}.u32")
        run_helper("truth", "--dir", work, "--dim", dim, "--rows-file", rows_file, "--k", K,
                   "--out", out_file)
        ids = array.array("I")
        with open(out_file, "rb") as f:
            ids.frombytes(f.read())
        truth[label] = [set(ids[q * K:(q + 1) * K]) - {2**32 - 1} for q in range(args.queries)]
    queries = array.array("f")
    with open(os.path.join(work, "queries.f32"), "rb") as f:
        queries.frombytes(f.read())
    texts = {label: [f"MATCH (n:P)-[:AT]->(:T) WHERE {where} NEAREST {K} n.emb TO "
                     f"{json.dumps([float(x) for x in queries[q * dim:(q + 1) * dim]])} RETURN n"
                     for q in range(args.queries)] for label, where, _ in FILTERS}
    prepared = time.perf_counter() - started

    def run_all(settings, connections):
        """Runs every setting once as a warm-up, then query after query every setting in turn,
        so that a change of the machine's load falls on all settings alike. Gives per setting the
        latencies, the node ids of each answer and the trace records."""
        out = [{"latencies": [], "answers": [], "records": []} for _ in settings]
        order = [None] + list(range(args.queries))
        with StderrCapture() as cap:
            for q in order:
                for i, (_, db, label, strategy, source, tau) in enumerate(settings):
                    os.environ.update({"MIRELO_VEC_STRATEGY": strategy, "MIRELO_VEC_SOURCE": source,
                                       "MIRELO_VEC_TAU_EPS": tau, "MIRELO_DEBUG_VEC": "1"})
                    text = texts[label][0 if q is None else q]
                    t0 = time.perf_counter()
                    rows = connections[db].execute(text)
                    elapsed = time.perf_counter() - t0
                    if q is not None:
                        out[i]["latencies"].append(elapsed)
                        out[i]["answers"].append({r["n"]["id"] for r in rows})
        for key in ("MIRELO_VEC_STRATEGY", "MIRELO_VEC_SOURCE", "MIRELO_VEC_TAU_EPS",
                    "MIRELO_DEBUG_VEC"):
            os.environ.pop(key, None)
        records = parse_trace(cap.text)
        if len(records) != len(order) * len(settings):
            sys.exit(f"expected {len(order) * len(settings)} trace records, read {len(records)}:\n"
                     f"{cap.text[:4000]}")
        for j, record in enumerate(records[len(settings):]):
            out[j % len(settings)]["records"].append(record)
        return out

    def summary(label, got):
        hits = sum(len(a & t) for a, t in zip(got["answers"], truth[label]))
        total = sum(len(t) for t in truth[label])
        latencies = sorted(got["latencies"])
        records = got["records"]
        return {
            "recall": hits / total if total else 1.0,
            "median_ms": statistics.median(latencies) * 1000,
            "p95_ms": percentile(latencies, 0.95) * 1000,
            "arm": ",".join(sorted({r["arm"] for r in records})),
            "fallback": "; ".join(sorted({r["fallback"] for r in records if "fallback" in r})),
            **{c: statistics.mean(int(r[c]) for r in records) for c in COUNTERS},
        }

    print(f"{n} vectors of dimension {dim} (SquaredL2, 100 clusters), {args.queries} queries, "
          f"k = {K}, HNSW M = {args.m}; query beam 64 (fixed by the engine)")
    for ef, _, seconds in built:
        took = "reused" if seconds is None else f"{seconds:.1f} s"
        print(f"HNSW build with ef_construction {ef}: {took}")
    print(f"preparation (vectors, import, graphs, exact rankings): {prepared:.1f} s\n")
    header = (f"{'filter':9} {'ef':>4} {'tau':>4} {'requested':21} {'arm that ran':22} "
              f"{'recall@10':>9} {'median ms':>9} {'p95 ms':>8} {'nn_pops':>8} "
              f"{'expanded':>8} {'pattern':>7}")
    print(header)
    print("-" * len(header))
    settings = []
    for i, (ef, db, _) in enumerate(built):
        for label, _, _ in FILTERS:
            for strategy in STRATEGIES:
                for source in (SOURCES if i == 0 else ("hnsw",)):
                    for tau in (taus if strategy == "pre" and source == "hnsw" else ["0"]):
                        settings.append((ef, db, label, strategy, source, tau))
    connections = {}
    for _, db, _ in built:
        with StderrCapture() as cap:
            connections[db] = mirelo.open(db)
        if cap.text.strip():
            print(cap.text.strip())
    fallbacks = {}
    for (ef, db, label, strategy, source, tau), got in zip(settings, run_all(settings, connections)):
        r = summary(label, got)
        if r["fallback"]:
            fallbacks.setdefault(r["fallback"], []).append(f"{strategy}+{source}")
        print(f"{label:9} {ef:>4} {tau:>4} {strategy + '+' + source:21} {r['arm']:22} "
              f"{r['recall']:>9.3f} {r['median_ms']:>9.2f} {r['p95_ms']:>8.2f} "
              f"{r['nn_pops']:>8.0f} {r['nn_expanded']:>8.0f} {r['pattern_runs']:>7.0f}")
    for text, where in fallbacks.items():
        print(f"fallback of {', '.join(sorted(set(where)))}: {text}")
    # What the MATCH alone costs, for reading the latencies above: the same pattern and filter
    # counted without NEAREST.
    conn = connections[built[0][1]]
    for label, where, _ in FILTERS:
        text = f"MATCH (n:P)-[:AT]->(:T) WHERE {where} RETURN count(*) AS c"
        conn.execute(text)
        latencies = []
        for _ in range(args.queries):
            t0 = time.perf_counter()
            conn.execute(text)
            latencies.append(time.perf_counter() - t0)
        latencies.sort()
        print(f"{label} MATCH alone (count, no NEAREST): median "
              f"{statistics.median(latencies) * 1000:.2f} ms, p95 {percentile(latencies, 0.95) * 1000:.2f} ms")
    print(f"\ntotal {time.perf_counter() - started:.1f} s")
    if not args.work:
        connections.clear()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
