"""Imports the sample social graph into a database file, opens it and runs a few queries.

Run with `make demo`, or `python3 examples/demo.py [DB_PATH]` once `mirelo` is importable.
"""
import os
import sys
import tempfile

import mirelo

HERE = os.path.dirname(os.path.abspath(__file__))

QUERIES = [
    ("Engineers and where they live (a label expression)",
     "MATCH (p:Person&Engineer)-[:LIVES_IN]->(c:City) "
     "RETURN p.name AS person, c.name AS city ORDER BY person"),
    ("Friends of friends (a 2-hop path)",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
     "RETURN a.name AS person, b.name AS via, c.name AS friend_of_friend ORDER BY person, via"),
    ("People and average age per city (GROUP BY with aggregates)",
     "MATCH (p:Person)-[:LIVES_IN]->(c:City) "
     "RETURN c.name AS city, count(*) AS people, avg(p.age) AS avg_age GROUP BY c.name ORDER BY city"),
    ("The three oldest people (ORDER BY ... LIMIT)",
     "MATCH (p:Person) RETURN p.name AS person, p.age AS age ORDER BY age DESC LIMIT 3"),
    ("Everyone with their employer, if any (OPTIONAL MATCH)",
     "MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(w:Company) "
     "RETURN p.name AS person, w.name AS employer ORDER BY person"),
]


def show(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.1f}"
    if isinstance(value, dict) and value.get("kind") in ("node", "edge"):
        return value["props"].get("name", f"{value['kind']} {value['id']}")
    return str(value)


def print_table(rows):
    if not rows:
        print("  (no rows)")
        return
    columns = list(rows[0].keys())
    cells = [[show(row.get(c)) for c in columns] for row in rows]
    widths = [max(len(c), *(len(r[i]) for r in cells)) for i, c in enumerate(columns)]
    print("  " + "  ".join(c.ljust(w) for c, w in zip(columns, widths)))
    print("  " + "  ".join("-" * w for w in widths))
    for r in cells:
        print("  " + "  ".join(v.ljust(w) for v, w in zip(r, widths)))


def main():
    db_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.mkdtemp(), "social.db")
    mirelo.import_json(db_path, os.path.join(HERE, "social.json"))
    conn = mirelo.open(db_path)
    print(f"{conn!r} at {db_path}")
    print(f"labels: {conn.schema()}")
    for title, query in QUERIES:
        print(f"\n{title}\n  {query}\n")
        print_table(conn.execute(query))


if __name__ == "__main__":
    main()
