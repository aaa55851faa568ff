"""A path search that outgrows the memory it may use ends as MemoryError, and the connection
stays usable; run in a child process whose address space is capped."""
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import mirelo
    db = sys.argv[1]
    nodes = [{"id": f"n{i}", "labels": ["N"], "props": {"k": i}} for i in range(8)]
    edges = [{"id": f"e{i}_{j}", "labels": ["R"], "endpoints": [f"n{i}", f"n{j}"],
              "directionality": "->"} for i in range(8) for j in range(8) if i != j]
    mirelo.import_json_str(db, json.dumps({"nodes": nodes, "edges": edges}))
    conn = mirelo.open(db)
    limit = 1 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        conn.execute("MATCH (a)-[e]->{1,40}(b) RETURN count(*) AS n")
        print("no error")
    except MemoryError:
        print("MemoryError")
    print(conn.execute("MATCH (a WHERE a.k = 0)-[e]->{1,1}(b) RETURN count(*) AS n")[0]["n"])
""")


def test_exploding_repetition_raises_memory_error(tmp_path):
    env = dict(os.environ)
    build = os.environ.get("MIRELO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    env["PYTHONPATH"] = os.path.abspath(os.path.join(build, "python"))
    child = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "g.db")], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["MemoryError", "7"]
