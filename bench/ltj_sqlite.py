"""The SQLite side of the leapfrog join benchmark: loads an edge list (one "source,target" line
per directed edge) into one table with both endpoint indexes, then counts directed triangles or
4-cycles with self-joins, as the join counts them (one row per combination of edges, rotations
included). A count that runs past the cap is abandoned and reported as a timeout.

Usage: ltj_sqlite.py EDGES_FILE triangles|four_cycles CAP_SECONDS
Prints "load SECONDS" and then "SHAPE COUNT SECONDS" or "SHAPE timeout CAP_SECONDS".
"""

import sqlite3
import sys
import time

QUERIES = {
    "triangles": """
        SELECT count(*) FROM e AS e1
        JOIN e AS e2 ON e2.src = e1.dst
        JOIN e AS e3 ON e3.src = e2.dst AND e3.dst = e1.src
    """,
    "four_cycles": """
        SELECT count(*) FROM e AS e1
        JOIN e AS e2 ON e2.src = e1.dst
        JOIN e AS e3 ON e3.src = e2.dst
        JOIN e AS e4 ON e4.src = e3.dst AND e4.dst = e1.src
    """,
}


def main() -> int:
    path, shape, cap = sys.argv[1], sys.argv[2], float(sys.argv[3])
    db = sqlite3.connect(":memory:")
    start = time.monotonic()
    db.execute("CREATE TABLE e (src INTEGER NOT NULL, dst INTEGER NOT NULL)")
    with open(path) as f:
        db.executemany(
            "INSERT INTO e VALUES (?, ?)",
            (tuple(map(int, line.split(","))) for line in f),
        )
    db.execute("CREATE INDEX e_src ON e (src, dst)")
    db.execute("CREATE INDEX e_dst ON e (dst, src)")
    db.execute("ANALYZE")
    print(f"load {time.monotonic() - start:.3f}", flush=True)

    deadline = time.monotonic() + cap
    db.set_progress_handler(lambda: 1 if time.monotonic() > deadline else 0, 100_000)
    start = time.monotonic()
    try:
        (count,) = db.execute(QUERIES[shape]).fetchone()
    except sqlite3.OperationalError:
        print(f"{shape} timeout {cap:.3f}", flush=True)
        return 0
    print(f"{shape} {count} {time.monotonic() - start:.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
