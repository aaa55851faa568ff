# Data manipulation from Python: what a failing statement takes back, what the connection
# keeps between statements, and catalog statements after a save.
import json
import warnings

import pytest

import mirelo

GRAPH = {"nodes": [{"id": "a", "labels": ["P"], "props": {"n": 1}},
                   {"id": "b", "labels": ["P"], "props": {"n": 2}}],
         "edges": [{"id": "ab", "labels": ["R"], "endpoints": ["a", "b"], "directionality": "->"}]}

COUNTERS = ["nodes_inserted", "edges_inserted", "nodes_deleted", "edges_deleted",
            "nodes_modified", "edges_modified", "rows"]


def open_graph(tmp_path, graph=GRAPH):
    path = str(tmp_path / "g.db")
    mirelo.import_json_str(path, json.dumps(graph))
    return path, mirelo.open(path)


def names(conn):
    return sorted(r["n"] for r in conn.execute("MATCH (x) RETURN x.n AS n"))


def test_a_failing_statement_keeps_the_changes_of_earlier_ones(tmp_path):
    path, conn = open_graph(tmp_path)
    conn.execute("INSERT (c:P {n: 3})")
    conn.execute("MATCH (p:P) WHERE p.n = 1 SET p.n = 10")
    conn.execute("MATCH (p:P) WHERE p.n = 2 DETACH DELETE p")
    conn.execute("MATCH (p:P) INSERT (p)-[:R]->(q:P {n: 50})")
    edges = "MATCH ()-[e]->() RETURN count(*) AS k"
    assert conn.execute(edges) == [{"k": 2}]
    # The first row deletes an edge, the second fails: the deletion goes, nothing earlier does.
    with pytest.raises(ValueError, match="expected a node or edge reference"):
        conn.execute("MATCH (p:P)-[e]->() DELETE e, CASE WHEN p.n = 3 THEN 5 END")
    with pytest.raises(ValueError, match="GR10"):
        conn.execute("MATCH (p:P) INSERT (q:P {n: 99})-[:R]->(p), (p:Bad)")
    assert names(conn) == [3, 10, 50, 50]
    assert conn.execute(edges) == [{"k": 2}]


def test_earlier_changes_survive_a_failure_and_reach_the_file(tmp_path):
    path, conn = open_graph(tmp_path)
    conn.execute("INSERT (c:P {n: 3})")
    with pytest.raises(ValueError, match="DELETE: target expression evaluated to Int"):
        conn.execute("MATCH (p:P) DELETE p.n")
    assert names(conn) == [1, 2, 3]
    conn.save()
    assert names(mirelo.open(path)) == [1, 2, 3]


def test_the_reply_has_seven_counters_and_ignores_the_limit(tmp_path):
    _, conn = open_graph(tmp_path)
    reply = conn.execute("MATCH (p:P) SET p.m = 1 RETURN p", limit=1)
    assert list(reply) == COUNTERS
    assert reply["nodes_modified"] == 2 and reply["rows"] == 2
    assert all(type(v) is int for v in reply.values())


def test_the_next_query_sees_default_inferred_again(tmp_path):
    _, conn = open_graph(tmp_path)
    conn.execute("INSERT (x:Fresh {k: 1})")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a stale DEFAULT would warn that Fresh is unknown
        assert conn.execute("MATCH (x:Fresh) RETURN x.k AS k") == [{"k": 1}]


@pytest.mark.parametrize("switch", ["MIRELO_DISABLE_EXISTS_PIN", "MIRELO_DISABLE_VALUE_SUBQUERY_PIN"])
def test_pin_switches_change_no_answer(tmp_path, monkeypatch, switch):
    _, conn = open_graph(tmp_path)
    conn.execute("MATCH (b:P) WHERE b.n = 2 INSERT (b)-[:R]->(c:P {n: 3}), (b)-[:R]->(d:P {n: 4})")
    query = ("MATCH (p:P) RETURN p.n AS n, EXISTS { MATCH (p)-[:R]->(q) } AS out, "
             "VALUE { MATCH (p)-[:R]->(q) RETURN q.n ORDER BY q.n DESC } AS top, "
             "VALUE { MATCH (p)-[:R]->(q) RETURN count(q) } AS k")
    plain = conn.execute(query)
    assert plain == [{"n": 1, "out": True, "top": 2, "k": 1}, {"n": 2, "out": True, "top": 4, "k": 2},
                     {"n": 3, "out": False, "top": None, "k": 0}, {"n": 4, "out": False, "top": None, "k": 0}]
    monkeypatch.setenv(switch, "")
    assert conn.execute(query) == plain


def test_catalog_and_index_statements_after_a_save_reach_the_saved_file(tmp_path):
    path, conn = open_graph(tmp_path)
    conn.execute("INSERT (c:P {n: 3})")
    conn.save()
    conn.execute("CREATE GRAPH TYPE T AS { (:P {n INT}), (:P)-[:R]->(:P) }")
    conn.execute("USE GRAPH TYPE T")
    assert conn.execute("VALIDATE GRAPH TYPE T")["nodes_checked"] == 3
    conn.execute("CREATE INDEX pk ON :P(k)")
    # Written at once, into the saved file, with the saved data beside it.
    again = mirelo.open(path)
    current = again.execute("SHOW CURRENT GRAPH TYPE")
    assert current["active"] == "T" and current["validation"]["nodes_checked"] == 3
    assert names(again) == [1, 2, 3]
    # Statements after the save change the connection's data and save again.
    conn.execute("INSERT (d:P {n: 4})")
    with pytest.raises(ValueError, match="G2000"):
        conn.execute("INSERT (e:Q)")
    conn.save()
    last = mirelo.open(path)
    assert names(last) == [1, 2, 3, 4]
    assert "pk" in [i["name"] for i in last.execute("SHOW INDEXES")]
    assert last.execute("SHOW CURRENT GRAPH TYPE")["active"] == "T"
