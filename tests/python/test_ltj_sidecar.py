# The triple-index sidecar seen from Python: written by the first open, loaded by the next,
# deleted by a save, and never in the way of a query when it is stale, damaged or unwritable.
import json
import os

import pytest

import mirelo

GRAPH = {
    "nodes": [{"id": f"p{i}", "labels": ["Person"], "props": {"age": 20 + i % 7}} for i in range(20)],
    "edges": [
        {"id": f"k{i}", "labels": ["KNOWS"], "endpoints": [f"p{i % 20}", f"p{(i * 7 + 3) % 20}"], "directionality": "->"}
        for i in range(40)
    ],
}
QUERY = "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n"


@pytest.fixture
def db(tmp_path, monkeypatch):
    for name in ("MIRELO_LTJ_SOURCE", "MIRELO_LTJ_PERSIST", "MIRELO_LTJ_REPR", "MIRELO_LTJ_COMPACT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("MIRELO_TRACE_OPEN", "")
    path = str(tmp_path / "g.db")
    mirelo.import_json_str(path, json.dumps(GRAPH))
    return path


def ltj_lines(capfd):
    """The sidecar trace lines written since the last call, the succ0 timing reduced to its form."""
    lines = [l for l in capfd.readouterr().err.splitlines() if "LTJ" in l]
    return ["  LTJ succ0 tables: _ ms" if l.startswith("  LTJ succ0 tables: ") and l.endswith(" ms") else l
            for l in lines]


def test_first_open_writes_second_loads_save_deletes(db, capfd):
    sidecar = db + ".ltj"
    assert not os.path.exists(sidecar)  # an import writes none
    capfd.readouterr()
    conn = mirelo.open(db)
    assert ltj_lines(capfd) == [f"  LTJ sidecar written: {sidecar}", "  LTJ succ0 tables: _ ms"]
    assert os.path.isfile(sidecar)
    expected = conn.execute(QUERY)
    assert expected == [{"n": 40}]

    again = mirelo.open(db)
    assert ltj_lines(capfd) == ["  LTJ succ0 tables: _ ms"]
    assert again.execute(QUERY) == expected
    assert ltj_lines(capfd) == []  # the query reuses the connection's index

    conn.save()
    assert not os.path.exists(sidecar)
    capfd.readouterr()
    assert conn.execute(QUERY) == expected
    # The save renumbered the file; the refilled index belongs to the saved file.
    assert ltj_lines(capfd) == [f"  LTJ sidecar written: {sidecar}", "  LTJ succ0 tables: _ ms"]
    mirelo.open(db)
    assert ltj_lines(capfd) == ["  LTJ succ0 tables: _ ms"]


def test_stale_damaged_or_other_form_sidecars_are_rebuilt(db, capfd, monkeypatch):
    sidecar = db + ".ltj"
    expected = mirelo.open(db).execute(QUERY)
    capfd.readouterr()

    monkeypatch.setenv("MIRELO_LTJ_REPR", "array")
    assert mirelo.open(db).execute(QUERY) == expected
    assert ltj_lines(capfd) == [
        "  LTJ sidecar not used: sidecar holds the compact index, this session wants array",
        f"  LTJ sidecar written: {sidecar}",
        "  LTJ succ0 tables: _ ms",
    ]

    with open(sidecar, "r+b") as f:
        f.truncate(os.path.getsize(sidecar) - 16)
    assert mirelo.open(db).execute(QUERY) == expected
    assert ltj_lines(capfd) == [
        "  LTJ sidecar not used: sidecar ends inside ordering",
        f"  LTJ sidecar written: {sidecar}",
        "  LTJ succ0 tables: _ ms",
    ]

    with open(sidecar, "wb") as f:
        f.write(b"MIRELTJ1" + bytes(40))
    assert mirelo.open(db).execute(QUERY) == expected
    assert ltj_lines(capfd)[0] == "  LTJ sidecar not used: sidecar version 0 is not 2"


def test_switches_and_an_unwritable_sidecar(db, capfd, monkeypatch):
    sidecar = db + ".ltj"
    monkeypatch.setenv("MIRELO_LTJ_PERSIST", "0")
    expected = mirelo.open(db).execute(QUERY)
    assert not os.path.exists(sidecar)
    monkeypatch.delenv("MIRELO_LTJ_PERSIST")

    os.mkdir(sidecar + ".tmp")
    capfd.readouterr()
    assert mirelo.open(db).execute(QUERY) == expected
    assert ltj_lines(capfd) == [
        f"  LTJ sidecar not written: {sidecar}.tmp: exists and is not a regular file",
        "  LTJ succ0 tables: _ ms",
    ]
    os.rmdir(sidecar + ".tmp")

    mirelo.open(db)
    monkeypatch.setenv("MIRELO_LTJ_SOURCE", "build")
    capfd.readouterr()
    mirelo.open(db)
    assert ltj_lines(capfd) == [f"  LTJ sidecar written: {sidecar}", "  LTJ succ0 tables: _ ms"]

    monkeypatch.delenv("MIRELO_TRACE_OPEN")
    capfd.readouterr()
    mirelo.open(db)
    assert ltj_lines(capfd) == []


def test_data_changes_extend_or_refill_the_cached_index(db, capfd):
    conn = mirelo.open(db)
    capfd.readouterr()
    # A refused statement empties the cache; the graph is untouched, so the sidecar serves again.
    with pytest.raises(ValueError):
        conn.execute("MATCH (a:Person) WHERE a.age = 20 NODETACH DELETE a")
    assert conn.execute(QUERY) == [{"n": 40}]
    assert ltj_lines(capfd) == ["  LTJ succ0 tables: _ ms"]

    # An insert extends the cached index by its delta: nothing is loaded, built or written.
    conn.execute("INSERT (:Person {age: 99})-[:KNOWS]->(:Person {age: 98})")
    assert conn.execute(QUERY) == [{"n": 41}]
    assert ltj_lines(capfd) == []
    # A failure now empties the cache over unsaved changes: the rebuild neither reads nor
    # writes the sidecar, and the earlier insert stays.
    with pytest.raises(ValueError):
        conn.execute("MATCH (a:Person) WHERE a.age = 20 NODETACH DELETE a")
    assert conn.execute(QUERY) == [{"n": 41}]
    assert ltj_lines(capfd) == ["  LTJ succ0 tables: _ ms"]
