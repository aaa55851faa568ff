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


SCRIPT_CATALOG_WRITE_FAILS = """
import os, resource, signal, sys
import mirelo
path = sys.argv[1]
conn = mirelo.open(path)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
# The file may not grow: the new catalog chain cannot be written.
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), resource.RLIM_INFINITY))
try:
    conn.execute("CREATE GRAPH TYPE T AS { (:Person {city STRING}) }")
except RuntimeError as e:
    print(e)
print(conn.execute("SHOW GRAPH TYPE T")["nodes"])
"""


def test_a_failed_catalog_write_raises_and_keeps_the_change_in_memory(tmp_path):
    import os
    import subprocess
    import sys
    path = str(tmp_path / "g.db")
    mirelo.import_json_str(path, json.dumps(GRAPH))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mirelo.__file__))
    out = subprocess.run([sys.executable, "-c", SCRIPT_CATALOG_WRITE_FAILS, path], env=env,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0].startswith("save catalog: ") and out[1] == "1"
