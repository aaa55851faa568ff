# What graph-type and index statements leave in the database file.
import json

import mirelo

GRAPH = {"nodes": [{"id": "a", "labels": ["Person"], "props": {"city": "Lisbon"}},
                   {"id": "b", "labels": ["Person"], "props": {"city": "Lisbon"}}], "edges": []}


def declared(conn):
    return [i["name"] for i in conn.execute("SHOW INDEXES") if not i["auto"]]


def test_graph_types_are_written_at_once(tmp_path):
    path = str(tmp_path / "g.db")
    mirelo.import_json_str(path, json.dumps(GRAPH))
    conn = mirelo.open(path)
    conn.execute("CREATE GRAPH TYPE T AS { (:Person {city STRING}) }")
    conn.execute("USE GRAPH TYPE T")
    report = conn.execute("VALIDATE GRAPH TYPE T")
    assert report["ok"] and report["samples"] == [] and report["nodes_checked"] == 2
    again = mirelo.open(path)  # no save: catalog statements reach the file themselves
    shown = again.execute("SHOW CURRENT GRAPH TYPE")
    assert shown["active"] == "T" and shown["nodes"] == 1
    assert shown["validation"]["nodes_checked"] == 2 and shown["validation"]["violations"] == 0


def test_indexes_reach_the_file_with_save(tmp_path):
    path = str(tmp_path / "g.db")
    mirelo.import_json_str(path, json.dumps(GRAPH))
    conn = mirelo.open(path)
    conn.execute("CREATE INDEX byc ON :Person(city)")
    assert declared(mirelo.open(path)) == []
    conn.save()
    assert declared(mirelo.open(path)) == ["byc"]


def test_current_graph_type_of_a_new_database(tmp_path):
    conn = mirelo.open(str(tmp_path / "new.db"))
    assert conn.execute("SHOW CURRENT GRAPH TYPE")["active"] == "DEFAULT"
