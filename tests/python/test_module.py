# The module surface: names, the class, argument checks, the thread rule, open/save/imports.
import gc
import json
import os
import subprocess
import sys
import threading

import pytest

import mirelo

GRAPH = {
    "nodes": [
        {"id": "a", "labels": ["Person"], "props": {"name": "Ada", "born": 1815}},
        {"id": "b", "labels": ["Person", "Author"], "props": {"name": "Bo"}},
        {"id": "c", "labels": ["City"]},
    ],
    "edges": [
        {"id": "e1", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->", "props": {"since": 2001}},
    ],
}
DATA = os.path.join(os.path.dirname(__file__), "..", "data", "graph")


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "g.db")
    mirelo.import_json_str(path, json.dumps(GRAPH))
    return path


def test_module_names():
    assert mirelo.__all__ == ["Connection", "open", "import_json", "import_json_str", "import_csv"]
    assert issubclass(mirelo.PanicException, BaseException)
    assert not issubclass(mirelo.PanicException, Exception)
    assert "PanicException" not in mirelo.__all__
    assert mirelo.open.__text_signature__ == "(path)"
    assert mirelo.import_json.__text_signature__ == "(db_path, json_path)"
    assert mirelo.import_json_str.__text_signature__ == "(db_path, json)"
    assert mirelo.import_csv.__text_signature__ == "(db_path, csv_dir)"
    assert mirelo.Connection.execute.__text_signature__ == "($self, query, limit=0)"
    assert mirelo.Connection.__doc__ == ""


def test_import_warns_nothing_and_keeps_the_warning_filters():
    # The class keeps its plain name, which newer interpreters warn about when a type is made.
    script = ("import warnings; before = list(warnings.filters); import mirelo; "
              "assert warnings.filters == before; print(mirelo.Connection.__name__)")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mirelo.__file__))
    out = subprocess.run([sys.executable, "-W", "error", "-c", script], env=env,
                         capture_output=True, text=True)
    assert (out.returncode, out.stdout, out.stderr) == (0, "Connection\n", "")


def test_class_has_no_constructor_and_no_subclasses():
    with pytest.raises(TypeError, match="^No constructor defined for Connection$"):
        mirelo.Connection()
    with pytest.raises(TypeError):
        type("Sub", (mirelo.Connection,), {})


def test_new_database_and_read_only_counts(tmp_path):
    path = str(tmp_path / "new.db")
    conn = mirelo.open(path)
    assert os.path.exists(path)
    assert repr(conn) == "<mirelo.Connection nodes=0 edges=0>"
    assert (conn.node_count, conn.edge_count) == (0, 0)
    with pytest.raises(AttributeError):
        conn.node_count = 3
    assert conn.schema() == {"node_labels": [], "edge_labels": [], "node_count": 0, "edge_count": 0}


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda c: c.execute(), TypeError, "execute() missing required argument 'query'"),
        (lambda c: c.execute("RETURN 1", limit=-1), OverflowError,
         "argument 'limit' must be an integer from 0 to 18446744073709551615"),
        (lambda c: c.execute("RETURN 1", limit=2**64), OverflowError,
         "argument 'limit' must be an integer from 0 to 18446744073709551615"),
        (lambda c: c.execute("RETURN 1", limit="5"), TypeError, "argument 'limit' must be int, not str"),
        (lambda c: c.execute(b"RETURN 1"), TypeError, "argument 'query' must be str, not bytes"),
        (lambda c: c.execute("RETURN 1", 0, 1), TypeError, "execute() takes at most 2 arguments (3 given)"),
        (lambda c: c.execute("RETURN 1", query="x"), TypeError,
         "execute() got multiple values for argument 'query'"),
        (lambda c: c.execute(query="RETURN 1", lim=1), TypeError,
         "execute() got an unexpected keyword argument 'lim'"),
        (lambda c: c.save(1), TypeError, "save() takes at most 0 arguments (1 given)"),
        (lambda c: mirelo.open(), TypeError, "open() missing required argument 'path'"),
        (lambda c: mirelo.open(7), TypeError, "argument 'path' must be str, not int"),
        (lambda c: mirelo.import_json_str("x.db"), TypeError, "import_json_str() missing required argument 'json'"),
        (lambda c: mirelo.import_csv(None, "d"), TypeError, "argument 'db_path' must be str, not NoneType"),
    ],
)
def test_argument_errors(tmp_path, call, exc, message):
    conn = mirelo.open(str(tmp_path / "a.db"))
    with pytest.raises(exc) as info:
        call(conn)
    assert str(info.value) == message


def test_use_from_another_thread_raises_panic(tmp_path):
    conn = mirelo.open(str(tmp_path / "a.db"))
    seen = []

    def use():
        try:
            conn.node_count
        except BaseException as e:  # the panic exception is not an Exception
            seen.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(seen) == 1 and isinstance(seen[0], mirelo.PanicException)
    assert str(seen[0]) == "mirelo::Connection is unsendable, but sent to another thread"
    assert conn.node_count == 0  # still usable on its own thread


def test_drop_on_another_thread_is_reported_unraisable(tmp_path):
    holder = [mirelo.open(str(tmp_path / "a.db"))]
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: reports.append(info.exc_value)
    try:
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert len(reports) == 1 and isinstance(reports[0], RuntimeError)
    assert str(reports[0]) == "mirelo::Connection is unsendable, but is being dropped on another thread"


def test_second_initialisation_fails():
    code = "import sys, mirelo; del sys.modules['mirelo']\ntry:\n import mirelo\nexcept ImportError: print('refused')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"


def test_import_and_open(db):
    conn = mirelo.open(db)
    assert repr(conn) == "<mirelo.Connection nodes=3 edges=1>"
    [entry] = conn.graph_types()
    assert entry["name"] == "DEFAULT" and entry["active"] and entry["edges"] == 1
    assert conn.schema() == {"node_labels": ["Author", "City", "Person"], "edge_labels": ["KNOWS"],
                             "node_count": 3, "edge_count": 1}


def test_import_json_file_and_csv(tmp_path):
    doc = tmp_path / "g.json"
    doc.write_text(json.dumps(GRAPH))
    path = str(tmp_path / "f.db")
    mirelo.import_json(path, str(doc))
    assert mirelo.open(path).node_count == 3

    cpath = str(tmp_path / "c.db")
    mirelo.import_csv(cpath, os.path.join(DATA, "csv_social"))
    conn = mirelo.open(cpath)
    assert conn.node_count > 0 and conn.edge_count > 0
    [entry] = conn.graph_types()
    assert entry["name"] == "DEFAULT" and entry["active"]


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda d: mirelo.import_json_str(str(d / "x.db"), "{"), "load json: parse error: "),
        (lambda d: mirelo.import_json(str(d / "x.db"), str(d / "missing.json")), "load json: I/O error: "),
        (lambda d: mirelo.import_csv(str(d / "x.db"), str(d)), "load csv: "),
        (lambda d: mirelo.open(str(d / "no" / "such" / "dir.db")), "open failed: "),
        (lambda d: mirelo.import_json_str(str(d / "no" / "dir.db"), json.dumps(GRAPH)), "save: I/O error: "),
    ],
)
def test_runtime_error_prefixes(tmp_path, call, prefix):
    with pytest.raises(RuntimeError) as info:
        call(tmp_path)
    assert str(info.value).startswith(prefix)
    assert not (tmp_path / "x.db").exists()


def test_save_twice_keeps_counts(db):
    conn = mirelo.open(db)
    conn.save()
    conn.save()
    assert repr(conn) == "<mirelo.Connection nodes=3 edges=1>"
    assert mirelo.open(db).node_count == 3


def test_damage_met_by_a_read_is_a_runtime_error(db, monkeypatch):
    # Node 0's first label id, found through the node locator chain (header offset 52) and the
    # record page's slot array, is pointed outside the string table.
    with open(db, "r+b") as f:
        f.seek(52)
        locators = int.from_bytes(f.read(4), "little")
        f.seek(locators * 4096 + 8)
        page = int.from_bytes(f.read(4), "little")
        slot = int.from_bytes(f.read(2), "little")
        f.seek(page * 4096 + 8 + 2 * slot)
        cell = int.from_bytes(f.read(2), "little")
        f.seek(page * 4096 + cell + 6)
        f.write((0xFFFFFF00).to_bytes(4, "little"))
    # The automatic index build reads every record at open and would refuse the file there.
    monkeypatch.setenv("MIRELO_DISABLE_AUTO_INDEXES", "1")
    conn = mirelo.open(db)
    with pytest.raises(RuntimeError, match=r"^database file .*g\.db is damaged: node 0 carries label string"):
        conn.execute("MATCH (n) RETURN n")
    assert conn.node_count == 3  # the connection stays usable
