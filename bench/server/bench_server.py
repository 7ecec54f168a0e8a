#!/usr/bin/env python3
"""qor_sync_server ingest and feed memory, as ratios and resident sizes.

Ingest: one upload of N rows (12 columns) with curl, against inserting the
same rows into a copy of the server's own schema with Python's sqlite3 in one
transaction (a separate process). Feeds: the whole table as a change feed,
repeated, with the server's resident memory after each. Medians of paired
runs, each on a fresh data folder.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

PIB, TOKEN = "100200300", "bench-token-0123456789abcdef"

BASELINE = r'''
import json, sqlite3, sys, time
schema, rows_file, db_file = sys.argv[1:4]
rows = json.load(open(rows_file))
db = sqlite3.connect(db_file, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL"); db.execute("PRAGMA synchronous=NORMAL")
for sql in json.load(open(schema)):
    db.execute(sql)
texts = [json.dumps(r, ensure_ascii=False, separators=(",", ":")) for r in rows]
# Earlier servers named a row's table by four columns, and kept a `seq`.
columns = [c[1] for c in db.execute("PRAGMA table_info(table_rows)")]
start = time.monotonic()
db.execute("BEGIN IMMEDIATE")
if "table_ref" in columns:
    db.executemany("INSERT INTO table_rows (table_ref, row_key, dt_last, data) VALUES (1, ?, ?, ?)",
                   ((json.dumps([r["SIFRA"]]), r["DT_LAST"], t) for r, t in zip(rows, texts)))
elif "seq" in columns:
    db.executemany("INSERT INTO table_rows (space, firm_id, pos_god, tbl, row_key, dt_last, seq, data) "
                   "VALUES ('table', '1', '2026', 'artikli', ?, ?, ?, ?)",
                   ((json.dumps([r["SIFRA"]]), r["DT_LAST"], i + 1, t) for i, (r, t) in enumerate(zip(rows, texts))))
else:
    db.executemany("INSERT INTO table_rows (space, firm_id, pos_god, tbl, row_key, dt_last, data) "
                   "VALUES ('table', '1', '2026', 'artikli', ?, ?, ?)",
                   ((json.dumps([r["SIFRA"]]), r["DT_LAST"], t) for r, t in zip(rows, texts)))
db.execute("COMMIT")
print(time.monotonic() - start)
'''


def make_rows(n):
    return [{"SIFRA": "A%07d" % i, "NAZIV": "Artikal broj %d" % i, "OPIS": "Opis artikla %d, nešto duži tekst" % i,
             "MESTO": "Beograd", "ADRESA": "Ulica %d" % (i % 500), "KOLICINA": i % 1000 + 0.5,
             "CENA": round(i * 1.37 % 10000, 2), "IZNOS": round(i * 2.11 % 50000, 2), "PDV": 20.0,
             "RBR": i % 100000, "DATUM": "20260115", "DT_LAST": "2026%02d%02d%06d" % (i % 12 + 1, i % 28 + 1, i % 240000)}
            for i in range(n)]


class Server:
    def __init__(self, binary, work, reuse=None):
        self.dir = reuse.dir if reuse else tempfile.mkdtemp(prefix="srv-", dir=work)
        seed = {"users": [{"pib": PIB, "email": "b@bench.invalid"}],
                "firms": [{"firm_id": "1", "naziv": "B", "user_pib": PIB}],
                "devices": [{"pib": PIB, "device_id": "D", "user_token": "k" * 32, "token": TOKEN}]}
        with open(os.path.join(self.dir, "seed.json"), "w") as f:
            json.dump(seed, f)
        self.data = os.path.join(self.dir, "data")
        self.proc = subprocess.Popen([binary, "--data", self.data, "--port", "0", "--seed",
                                      os.path.join(self.dir, "seed.json")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = "http://127.0.0.1:%s" % re.search(r":(\d+)", self.proc.stdout.readline()).group(1)
        self.proc.stdout.readline()

    def memory(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def curl(args):
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer " + TOKEN] + args,
                         check=True, capture_output=True, text=True).stdout
    return time.monotonic() - start, out


def schema_of(db_file, out):
    import sqlite3
    db = sqlite3.connect(db_file)
    sql = [r[0] for r in db.execute("SELECT sql FROM sqlite_master WHERE name LIKE 'table_rows%' AND sql IS NOT NULL "
                                    "ORDER BY type DESC")]
    db.close()
    with open(out, "w") as f:
        json.dump(sql, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--feeds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qor-bench-server-")
    rows = make_rows(args.rows)
    rows_file = os.path.join(work, "rows.json")
    with open(rows_file, "w") as f:
        json.dump(rows, f, ensure_ascii=False)
    body_file = os.path.join(work, "body.json")
    with open(body_file, "w") as f:
        json.dump({"firm_id": "1", "pos_god": "2026", "table": "artikli", "key_fields": ["sifra"], "rows": rows}, f,
                  ensure_ascii=False, separators=(",", ":"))
    print("%d rows, body %.1f MB" % (args.rows, os.path.getsize(body_file) / 1e6))

    ratios = []
    for run in range(args.repeat):
        server = Server(args.server, work)
        took, out = curl(["-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
                          "--data-binary", "@" + body_file, server.url + "/sync/tables/upload"])
        if out != "200":
            sys.exit("upload failed: %s" % out)
        schema = os.path.join(work, "schema.json")
        schema_of(os.path.join(server.data, "sync.sqlite"), schema)
        if run == args.repeat - 1:
            last = server
        else:
            server.stop()
        baseline = float(subprocess.run([sys.executable, "-c", BASELINE, schema, rows_file,
                                         os.path.join(work, "baseline%d.sqlite" % run)],
                                        check=True, capture_output=True, text=True).stdout)
        ratios.append(took / baseline)
        print("ingest run %d: upload %.2f s, plain insert %.2f s, ratio %.2f" % (run + 1, took, baseline, ratios[-1]))
    print("ingest ratio (median): %.2f (target at most 1.3)" % statistics.median(ratios))

    # The feeds on a fresh process over the same data, so that what the
    # upload left in the allocator does not count as the feed's.
    last.stop()
    last = Server(args.server, work, reuse=last)
    resident_at_start = last.memory("VmRSS")
    feed = last.url + "/sync/tables/changes?firm_id=1&pos_god=2026&table=artikli&from_dt_last=00000000000000"
    resident = []
    for _ in range(args.feeds):
        took, size = curl(["-o", "/dev/null", "-w", "%{size_download}", "-H", "Accept-Encoding: br, gzip", feed])
        resident.append(last.memory("VmRSS"))
    print("feed: %.1f MB in %.2f s; resident at start %.0f MiB, after feed 1: %.0f MiB, after feed %d: %.0f MiB, "
          "peak %.0f MiB" % (int(size) / 1e6, took, resident_at_start, resident[0], args.feeds, resident[-1],
                             last.memory("VmHWM")))
    last.stop()


if __name__ == "__main__":
    main()
