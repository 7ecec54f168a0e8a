#!/usr/bin/env python3
"""qor_sync_server ingest and feed memory, as ratios and resident sizes.

Ingest: one upload of N rows (12 columns) with curl (the whole process),
against a C program (bulk_insert.c) inserting the same rows into a copy of
the server's own schema with one prepared statement in one transaction, the
rows already in memory (a separate process, its BEGIN to COMMIT). Feeds: the whole table as a change feed,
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

# Inserts for the schemas the server has had: rows naming their table by an
# integer id; earlier, by four columns, and with a `seq`.
INSERTS = {
    "table_ref": ("INSERT INTO table_rows (table_ref, row_key, dt_last, data) VALUES (1, ?, ?, ?)", False),
    "seq": ("INSERT INTO table_rows (space, firm_id, pos_god, tbl, row_key, dt_last, seq, data) "
            "VALUES ('table', '1', '2026', 'artikli', ?, ?, ?, ?)", True),
    "": ("INSERT INTO table_rows (space, firm_id, pos_god, tbl, row_key, dt_last, data) "
         "VALUES ('table', '1', '2026', 'artikli', ?, ?, ?)", False),
}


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
    """Writes the server's table_rows schema to `out` and returns the insert
    that fits it, and whether it takes a seq."""
    import sqlite3
    db = sqlite3.connect(db_file)
    sql = [r[0] for r in db.execute("SELECT sql FROM sqlite_master WHERE name LIKE 'table_rows%' AND sql IS NOT NULL "
                                    "ORDER BY type DESC")]
    columns = [c[1] for c in db.execute("PRAGMA table_info(table_rows)")]
    db.close()
    with open(out, "w") as f:
        f.write(";\n".join(sql) + ";\n")
    return INSERTS["table_ref" if "table_ref" in columns else "seq" if "seq" in columns else ""]


def write_tsv(rows, path, with_seq):
    # Compact JSON holds no raw tab or line break, so they part the fields.
    with open(path, "w") as f:
        for i, r in enumerate(rows):
            fields = [json.dumps([r["SIFRA"]]), r["DT_LAST"]] + ([str(i + 1)] if with_seq else [])
            f.write("\t".join(fields + [json.dumps(r, ensure_ascii=False, separators=(",", ":"))]) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--baseline", required=True, help="the compiled bulk_insert.c")
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--feeds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qor-bench-server-")
    rows = make_rows(args.rows)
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
        schema = os.path.join(work, "schema.sql")
        insert, with_seq = schema_of(os.path.join(server.data, "sync.sqlite"), schema)
        rows_tsv = os.path.join(work, "rows.tsv")
        if not os.path.exists(rows_tsv):
            write_tsv(rows, rows_tsv, with_seq)
        if run == args.repeat - 1:
            last = server
        else:
            server.stop()
        baseline = float(subprocess.run([args.baseline, os.path.join(work, "baseline%d.sqlite" % run), schema,
                                         rows_tsv, insert], check=True, capture_output=True, text=True).stdout)
        ratios.append(took / baseline)
        print("ingest run %d: upload %.2f s, C bulk insert %.2f s, ratio %.2f" % (run + 1, took, baseline, ratios[-1]))
    print("ingest / C bulk insert (median of %d): %.2f (target at most 1.5)" % (args.repeat, statistics.median(ratios)))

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
