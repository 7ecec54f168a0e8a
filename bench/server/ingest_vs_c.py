#!/usr/bin/env python3
"""The server's ingest against a C bulk insert of the same rows.

Ours: one upload of N rows with curl to a fresh qor_sync_server (the whole
request: receiving, parsing and storing). The peer: bench/server/ingest_c.c
inserting the rows the server stored (same keys, stamps and texts) into the
same schema with a prepared statement in one transaction. Both are timed as
whole processes started the same way, in alternating pairs on fresh data;
medians and the pair by pair ratio are printed.

  bench/server/ingest_vs_c [--rows N] [--pairs N]
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import Server, TOKEN, make_rows  # noqa: E402


def timed(argv):
    start = time.monotonic()
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return time.monotonic() - start, out


def stored(db_file):
    db = sqlite3.connect(db_file)
    schema = [r[0] for r in db.execute("SELECT sql FROM sqlite_master WHERE name LIKE 'table_rows%' "
                                       "AND sql IS NOT NULL ORDER BY type DESC")]
    rows = db.execute("SELECT row_key, dt_last, data FROM table_rows ORDER BY id").fetchall()
    db.close()
    return schema, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--pairs", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qor-bench-ingest-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    rows = make_rows(args.rows)
    body_file = os.path.join(work, "body.json")
    with open(body_file, "w") as f:
        json.dump({"firm_id": "1", "pos_god": "2026", "table": "artikli", "key_fields": ["sifra"], "rows": rows}, f,
                  ensure_ascii=False, separators=(",", ":"))
    print("%d rows, body %.1f MB" % (args.rows, os.path.getsize(body_file) / 1e6))
    upload = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + TOKEN,
              "-H", "Content-Type: application/json", "--data-binary", "@" + body_file]

    ours, peer, ratios = [], [], []
    schema_file = os.path.join(work, "schema.sql")
    rows_file = os.path.join(work, "rows.tsv")
    for pair in range(args.pairs + 1):
        server = Server(args.server, work)
        took, code = timed(upload + [server.url + "/sync/tables/upload"])
        server.stop()
        data_dir = server.data
        if code != "200":
            sys.exit("upload failed: %s" % code)
        if pair == 0:
            # The peer stores exactly what the server stored.
            schema, kept = stored(os.path.join(data_dir, "sync.sqlite"))
            if len(kept) != args.rows:
                sys.exit("the server kept %d rows of %d" % (len(kept), args.rows))
            with open(schema_file, "w") as f:
                f.write("\n".join(" ".join(s.split()) for s in schema) + "\n")
            with open(rows_file, "w") as f:
                for key, stamp, data in kept:
                    f.write("%s\t%s\t%s\n" % (key, stamp, data))
        # Each pair's databases go at once: a few hundred MB each.
        shutil.rmtree(server.dir)
        db_file = os.path.join(work, "peer.sqlite")
        base, count = timed([args.baseline, schema_file, rows_file, db_file])
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db_file + suffix):
                os.remove(db_file + suffix)
        if int(count) != args.rows:
            sys.exit("the peer stored %s rows" % count)
        if pair == 0:
            continue  # warm-up
        ours.append(took)
        peer.append(base)
        ratios.append(took / base)
        print("pair %d: upload %.3f s, C insert %.3f s, ratio %.2f" % (pair, took, base, ratios[-1]))
    print("median: upload %.3f s, C insert %.3f s; ratio (median of pairs) %.2f, min %.2f, max %.2f"
          % (statistics.median(ours), statistics.median(peer), statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
