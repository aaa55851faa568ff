"""Query behaviour as data: every tests/cases/*.gql file runs here, one test per file.

A file is a list of blocks, each opened by a line starting with "--":

    -- graph                      the graph, as import JSON on the following lines, or
    -- graph examples/social.json one file named relative to the repository
    -- query [title]              a statement (any lines up to the next block)
    -- rows                       the expected rows, one JSON object per line, in order
    -- rows unordered             the same, compared as a multiset
    -- result                     the expected reply as one JSON value (dicts of statements)
    -- error ValueError           the exception type; the following line, if any, is its text

Lines starting with "#" are comments. Statements run in file order
on one connection, so a query block without an expectation just changes the graph.
"""
import builtins
import glob
import json
import os

import pytest

import mirelo

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CASES = sorted(glob.glob(os.path.join(ROOT, "tests", "cases", "*.gql")))


def parse_blocks(path):
    blocks = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("--"):
                head, _, arg = line[2:].strip().partition(" ")
                blocks.append({"kind": head, "arg": arg.strip(), "line": number, "body": []})
            elif line.startswith("#"):
                continue
            elif blocks:
                blocks[-1]["body"].append(line)
            elif line.strip():
                raise ValueError(f"{path}:{number}: text before the first block")
    for b in blocks:
        while b["body"] and not b["body"][-1].strip():
            b["body"].pop()
    return blocks


def canonical(value):
    return json.dumps(value, sort_keys=True)


def check(conn, query, expect):
    kind, arg, body = expect["kind"], expect["arg"], expect["body"]
    if kind == "error":
        with pytest.raises(getattr(builtins, arg)) as info:
            conn.execute(query)
        if body:
            assert str(info.value) == "\n".join(body)
        return
    got = conn.execute(query)
    if kind == "result":
        assert got == json.loads("\n".join(body))
        return
    expected = [json.loads(line) for line in body if line.strip()]
    if arg == "unordered":
        assert sorted(map(canonical, got)) == sorted(map(canonical, expected))
    else:
        assert got == expected


@pytest.mark.parametrize("path", CASES, ids=[os.path.basename(p) for p in CASES])
def test_case_file(path, tmp_path):
    blocks = parse_blocks(path)
    conn = None
    failures = []
    i = 0
    while i < len(blocks):
        block = blocks[i]
        if block["kind"] == "graph":
            db = str(tmp_path / f"case{block['line']}.db")
            if block["arg"]:
                mirelo.import_json(db, os.path.join(ROOT, block["arg"]))
            else:
                mirelo.import_json_str(db, "\n".join(block["body"]))
            conn = mirelo.open(db)
            i += 1
            continue
        assert block["kind"] == "query", f"{path}:{block['line']}: unexpected block '{block['kind']}'"
        if conn is None:
            conn = mirelo.open(str(tmp_path / "empty.db"))
        query = "\n".join(block["body"])
        expect = blocks[i + 1] if i + 1 < len(blocks) and blocks[i + 1]["kind"] in ("rows", "result", "error") \
            else None
        try:
            if expect:
                check(conn, query, expect)
            else:
                conn.execute(query)
        except AssertionError as e:
            failures.append(f"{os.path.basename(path)}:{block['line']} {block['arg']}\n  {query}\n  {e}")
        except Exception as e:
            failures.append(f"{os.path.basename(path)}:{block['line']} {block['arg']}\n  {query}\n"
                            f"  raised {type(e).__name__}: {e}")
        i += 2 if expect else 1
    assert not failures, "\n\n".join(failures)
