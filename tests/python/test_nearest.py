# NEAREST through the module: a sidecar written beside the database, the ranked rows, the
# statement limit, every strategy and source giving Post's rows, and the MIRELO_DEBUG_VEC trace
# with its fallback line.
import json
import struct

import pytest

import mirelo

VECTORS = {0: [0.0, 0.0], 1: [1.0, 0.0], 2: [2.0, 0.0], 4: [4.0, 0.0]}  # p3 has none


def graph_fingerprint(nodes, edges):
    h = 0xCBF29CE484222325
    for b in struct.pack("<QQ", nodes, edges):
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return h


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.db")
    nodes = [{"id": f"p{i}", "labels": ["P"], "props": {"i": i}} for i in range(5)]
    edges = [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"p{i}", "p3"], "directionality": "->"}
             for i in (0, 2, 2)]
    edges[2]["id"] = "e2b"
    mirelo.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    name = b"emb"
    data = b"MIVEC1\0\0" + struct.pack("<IIIBBBBQI", 1, 2, len(VECTORS), 0, 0, 0, 0,
                                       graph_fingerprint(5, 3), len(name)) + name
    data += b"".join(struct.pack("<I", i) for i in VECTORS)
    data += b"".join(struct.pack("<2f", *v) for v in VECTORS.values())
    with open(path + ".vec.emb", "wb") as f:
        f.write(data)
    return mirelo.open(path)


def ranked(conn, query, limit=0):
    return [(r["i"], r["d"]) for r in conn.execute(query, limit)]


def test_ranked_rows_and_modes(conn):
    q = "MATCH (n:P) NEAREST 3 n.emb TO [2.5, 0] AS d RETURN n.i AS i, d"
    assert ranked(conn, q) == [(2, 0.25), (1, 2.25), (4, 2.25)]
    assert ranked(conn, q, 2) == [(2, 0.25), (1, 2.25)]
    assert ranked(conn, q + " LIMIT 1") == [(2, 0.25)]
    # p2 matches twice: both rows in DistinctVar mode, one place each in Rows mode.
    q = "MATCH (n:P)-[:R]->(m) NEAREST {} n.emb TO [2, 0] AS d RETURN n.i AS i, d"
    assert ranked(conn, q.format(1)) == [(2, 0.0), (2, 0.0)]
    assert ranked(conn, q.format("1 ROWS")) == [(2, 0.0)]
    assert ranked(conn, q.format("2 ROWS")) == [(2, 0.0), (2, 0.0)]
    assert ranked(conn, q.format(2)) == [(2, 0.0), (2, 0.0), (0, 4.0)]


NOT_JOINED = "MATCH (n:P) WHERE n.i <> 1 NEAREST 2 n.emb TO [1.2, 0] AS d RETURN n.i AS i, d"
JOINED = "MATCH (n:P)-[:R]->(m) NEAREST 2 n.emb TO [1.2, 0] AS d RETURN n.i AS i, d"
CORRELATED = ("MATCH (a:P)-[:R]->(m)<-[:R]-(n:P) NEAREST 1 n.emb TO VECTOR(a, 'emb') AS d"
              " RETURN a.i AS a, n.i AS i, d")


def trace_arms(capfd):
    return [line.split()[1] for line in capfd.readouterr().err.splitlines()
            if line.startswith("vsearch ")]


@pytest.mark.parametrize("strategy", ["post", "pre", "interleave", "memo"])
@pytest.mark.parametrize("source", ["hnsw", "local", "brute"])
def test_every_setting_gives_the_exact_ranking(conn, monkeypatch, capfd, strategy, source):
    monkeypatch.setenv("MIRELO_DEBUG_VEC", "")
    expected = {q: conn.execute(q) for q in (NOT_JOINED, JOINED, CORRELATED)}
    capfd.readouterr()
    monkeypatch.setenv("MIRELO_VEC_STRATEGY", strategy)
    monkeypatch.setenv("MIRELO_VEC_SOURCE", source)
    got = ranked(conn, NOT_JOINED)
    assert [i for i, _ in got] == [2, 0]
    assert got[0][1] == pytest.approx(0.64) and got[1][1] == pytest.approx(1.44)
    assert conn.execute(NOT_JOINED) == expected[NOT_JOINED]
    # p2 has two R edges: both rows come with its one distance.
    assert ranked(conn, JOINED) == [(2, pytest.approx(0.64))] * 2 + [(0, pytest.approx(1.44))]
    assert conn.execute(JOINED) == expected[JOINED]
    # Each anchor is its own nearest node, once per pair of edges.
    assert sorted(conn.execute(CORRELATED), key=lambda r: r["a"]) == sorted(
        expected[CORRELATED], key=lambda r: r["a"])
    # The sidecar has no HNSW graph, and pre never scores locally. A lone node is no join, so
    # every strategy but post falls back to post there.
    src = "localsort" if source == "local" else "globalsort"
    in_join = strategy in ("interleave", "memo")
    not_joined = f"arm=post+{src}"
    joined = f"arm={strategy}+{'globalsort' if strategy == 'pre' else src}"
    correlated = f"arm={strategy if in_join else 'correlated'}+{src}"
    assert trace_arms(capfd) == [not_joined, not_joined, joined, joined, correlated]


def test_in_join_trace_lines(conn, monkeypatch, capfd):
    monkeypatch.setenv("MIRELO_DEBUG_VEC", "1")
    monkeypatch.setenv("MIRELO_VEC_SOURCE", "brute")
    monkeypatch.setenv("MIRELO_VEC_STRATEGY", "interleave")
    conn.execute(JOINED)
    conn.execute(NOT_JOINED)
    conn.execute("MATCH (n:P)-[:R]->(m) WHERE n.i + 0 <> 1 NEAREST 2 n.emb TO [1.2, 0] RETURN n")
    monkeypatch.setenv("MIRELO_VEC_STRATEGY", "memo")
    monkeypatch.setenv("MIRELO_VEC_SOURCE", "local")
    conn.execute(CORRELATED)
    monkeypatch.setenv("MIRELO_VEC_STRATEGY", "in-ltj")
    conn.execute("MATCH (a:P)-[:R]->(m)<-[:R]-(n:P) NEAREST 1 n.emb TO [1, 0] RETURN n")
    assert capfd.readouterr().err.splitlines() == [
        "vsearch arm=interleave+globalsort accepted=3 nn_pops=3 nn_expanded=4 pattern_runs=1"
        " ltj_visits=1 candidates=2 resumes=0 replays=3 extends=3 buffered=3 evicted=0"
        " anchor_groups=0",
        "vsearch arm=post+globalsort accepted=2 nn_pops=3 nn_expanded=4 pattern_runs=1"
        " ltj_visits=0 candidates=0 resumes=0 replays=0 extends=0 buffered=2 evicted=0"
        " anchor_groups=0",
        " fallback=the pattern does not decompose with `n` at a variable-elimination level",
        "vsearch arm=post+globalsort accepted=3 nn_pops=3 nn_expanded=4 pattern_runs=1"
        " ltj_visits=0 candidates=0 resumes=0 replays=0 extends=0 buffered=3 evicted=0"
        " anchor_groups=0",
        " fallback=the query has a WHERE the in-LTJ arms cannot evaluate inside the search",
        "vsearch arm=memo+localsort accepted=5 nn_pops=2 nn_expanded=0 pattern_runs=1"
        " ltj_visits=2 candidates=4 resumes=2 replays=0 extends=0 buffered=5 evicted=0"
        " anchor_groups=2",
        "vsearch arm=interleave+localsort accepted=3 nn_pops=4 nn_expanded=0 pattern_runs=1"
        " ltj_visits=2 candidates=4 resumes=0 replays=0 extends=0 buffered=3 evicted=0"
        " anchor_groups=0",
    ]


def test_debug_trace(conn, monkeypatch, capfd):
    monkeypatch.setenv("MIRELO_DEBUG_VEC", "1")
    conn.execute("MATCH (n:P) NEAREST 2 n.emb TO [3.9, 0] RETURN n")
    conn.execute("MATCH (n:P) NEAREST 2 n.emb TO [3.9] RETURN n")
    conn.execute("MATCH (n:P) NEAREST 2 n.emb TO [1, 'a'] RETURN n")
    assert capfd.readouterr().err.splitlines() == [
        "vsearch arm=post+globalsort accepted=2 nn_pops=2 nn_expanded=4 pattern_runs=1 ltj_visits=0"
        " candidates=0 resumes=0 replays=0 extends=0 buffered=2 evicted=0 anchor_groups=0",
        "vsearch arm=none accepted=0 nn_pops=0 nn_expanded=0 pattern_runs=0 ltj_visits=0"
        " candidates=0 resumes=0 replays=0 extends=0 buffered=0 evicted=0 anchor_groups=0",
        " fallback=vector attribute `emb` has dimension 2, query vector has 1",
        "vsearch arm=none accepted=0 nn_pops=0 nn_expanded=0 pattern_runs=0 ltj_visits=0"
        " candidates=0 resumes=0 replays=0 extends=0 buffered=0 evicted=0 anchor_groups=0",
        " fallback=NEAREST ... TO must be a vector (a list of numbers), got a list containing non-numbers",
    ]
