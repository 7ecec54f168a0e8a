#!/usr/bin/env python3
"""qor_dbf dump/write against GDAL's ogr2ogr and Python's dbfread, in one run.

Generates 200,000 rows with a dozen typical fields as JSON lines, makes the
DBF with `qor_dbf write`, then times every reader and writer on the same
files and prints wall-time ratios and peak memory (max RSS of the process).
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

FIELDS = [
    ("SIFRA", "C", 10, 0),
    ("NAZIV", "C", 40, 0),
    ("OPIS", "C", 100, 0),
    ("MESTO", "C", 20, 0),
    ("ADRESA", "C", 20, 0),
    ("KOLICINA", "N", 12, 3),
    ("CENA", "N", 14, 2),
    ("IZNOS", "N", 16, 2),
    ("PDV", "N", 5, 2),
    ("RBR", "N", 6, 0),
    ("DATUM", "D", 8, 0),
    ("DATUM_VAL", "D", 8, 0),
    ("AKTIVAN", "L", 1, 0),
    ("DT_LAST", "C", 14, 0),
]

WORDS = ["Čačak", "Šabac", "Niš", "Đurđevac", "Žabalj", "Kragujevac", "Subotica", "Užice",
         "roba", "usluga", "prevoz", "materijal", "održavanje", "šećer", "čokolada", "ćevapi",
         "Beograd", "Novi Sad", "Zaječar", "Požega", "Smederevo", "Valjevo"]


def generate(rows, path):
    rnd = random.Random(1250)
    with open(path, "w", encoding="utf-8") as out:
        for i in range(rows):
            words = rnd.sample(WORDS, 6)
            kol = rnd.randint(1, 99999) / 1000
            cena = rnd.randint(1, 9999999) / 100
            row = {
                "sifra": "A%07d" % i,
                "naziv": " ".join(words[:3]),
                "opis": " ".join(words) + " — stavka %d" % i,
                "mesto": words[0],
                "adresa": "Ulica %d" % rnd.randint(1, 300),
                "kolicina": kol,
                "cena": cena,
                "iznos": "%.2f" % (kol * cena),
                "pdv": rnd.choice([0, 10, 20]),
                "rbr": i % 999999,
                "datum": "2025-%02d-%02d" % (rnd.randint(1, 12), rnd.randint(1, 28)),
                "datum_val": "2026%02d%02d" % (rnd.randint(1, 12), rnd.randint(1, 28)),
                "aktivan": rnd.choice(["T", "F", "da", "ne"]),
                "dt_last": "2025%02d%02d%02d%02d%02d" % (rnd.randint(1, 12), rnd.randint(1, 28),
                                                           rnd.randint(0, 23), rnd.randint(0, 59),
                                                           rnd.randint(0, 59)),
            }
            out.write(json.dumps(row, ensure_ascii=False) + "\n")


GNU_TIME = "/usr/bin/time"


def measure(argv, stdin=None, stdout=None, env=None):
    """Wall time and peak RSS (bytes) of one process.

    The peak comes from GNU time when it is there: the rusage of a child
    of this script would count the memory of the Python process it was
    forked from.
    """
    report = None
    if os.access(GNU_TIME, os.X_OK):
        fd, report = tempfile.mkstemp(prefix="qor_bench_rss_")
        os.close(fd)
        argv = [GNU_TIME, "-f", "%M", "-o", report] + argv
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(argv), err))
    peak = usage.ru_maxrss * 1024
    if report:
        with open(report) as f:
            peak = int(f.read().split()[-1]) * 1024
        os.remove(report)
    return wall, peak


def best(repeat, run):
    walls, peaks = [], []
    for _ in range(repeat):
        wall, peak = run()
        walls.append(wall)
        peaks.append(peak)
    return min(walls), max(peaks)


DBFREAD_TO_JSON = r"""
import json, sys
from dbfread import DBF
with open(sys.argv[2], "w", encoding="utf-8") as out:
    for rec in DBF(sys.argv[1], encoding="cp1250", char_decode_errors="replace"):
        out.write(json.dumps(rec, ensure_ascii=False, default=str) + "\n")
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--qor-dbf", required=True, help="path of a release build of qor_dbf")
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3, help="runs per command; the fastest counts")
    ap.add_argument("--work", help="folder for the files (default: a temporary one)")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="qor_dbf_bench_")
    os.makedirs(work, exist_ok=True)
    jsonl = os.path.join(work, "rows.jsonl")
    dbf = os.path.join(work, "rows.dbf")
    fields = ",".join("%s:%s:%d:%d" % f for f in FIELDS)
    try:
        generate(args.rows, jsonl)
        with open(jsonl, "rb") as src:
            measure([args.qor_dbf, "write", "--fields", fields, "--out", dbf], stdin=src)
        # GDAL takes the code page of a DBF from a .cpg file beside it.
        with open(os.path.join(work, "rows.cpg"), "w") as cpg:
            cpg.write("1250\n")
        size = os.path.getsize(dbf)
        jsonl_size = os.path.getsize(jsonl)
        print("DBF: %d rows, %d fields, %.1f MB; JSON lines %.1f MB; best of %d runs"
              % (args.rows, len(FIELDS), size / 1e6, jsonl_size / 1e6, args.repeat))

        def out(name):
            p = os.path.join(work, name)
            for stale in (p, p[:-4] + ".csvt" if p.endswith(".csv") else None):
                if stale and os.path.exists(stale):
                    os.remove(stale)
            return p

        results = {}

        def dump():
            with open(out("dump.jsonl"), "wb") as sink:
                return measure([args.qor_dbf, "dump", dbf], stdout=sink)

        results["qor_dbf dump (DBF -> JSON lines)"] = best(args.repeat, dump)
        with open(os.path.join(work, "dump.jsonl"), "rb") as f:
            lines = sum(1 for _ in f)
        if lines != args.rows:
            sys.exit("qor_dbf dump printed %d rows, not %d" % (lines, args.rows))

        readers = {}
        if shutil.which("ogr2ogr"):
            readers["ogr2ogr DBF -> GeoJSON"] = lambda: measure(
                ["ogr2ogr", "-f", "GeoJSON", out("gdal.geojson"), dbf])
            readers["ogr2ogr DBF -> CSV"] = lambda: measure(
                ["ogr2ogr", "-f", "CSV", out("gdal.csv"), dbf, "-lco", "CREATE_CSVT=YES"])
        # The Debian package serves the system's Python, which need not be
        # the first python3 on PATH.
        for python in ("/usr/bin/python3", sys.executable):
            if subprocess.run([python, "-c", "import dbfread"], capture_output=True).returncode == 0:
                readers["dbfread DBF -> JSON lines"] = lambda python=python: measure(
                    [python, "-c", DBFREAD_TO_JSON, dbf, out("dbfread.jsonl")])
                break
        for name, run in readers.items():
            results[name] = best(args.repeat, run)

        def write():
            with open(jsonl, "rb") as src:
                return measure([args.qor_dbf, "write", "--fields", fields, "--out", out("qor.dbf")], stdin=src)

        writers = {"qor_dbf write (JSON lines -> DBF)": best(args.repeat, write)}
        if shutil.which("ogr2ogr"):
            # The CSV that GDAL made above, with its column types (.csvt).
            csv = os.path.join(work, "gdal_in.csv")
            shutil.copy(os.path.join(work, "gdal.csv"), csv)
            shutil.copy(os.path.join(work, "gdal.csvt"), os.path.join(work, "gdal_in.csvt"))
            gdal_out = os.path.join(work, "gdal_out")

            def gdal_write():
                shutil.rmtree(gdal_out, ignore_errors=True)
                return measure(["ogr2ogr", "-f", "ESRI Shapefile", gdal_out, csv, "-lco", "ENCODING=CP1250"])

            writers["ogr2ogr CSV -> DBF"] = best(args.repeat, gdal_write)

        def table(title, rows, base, mb):
            print("\n%s" % title)
            print("  %-36s %9s %9s %10s %9s" % ("", "wall s", "MB/s", "peak MB", "x ours"))
            for name, (wall, peak) in rows.items():
                print("  %-36s %9.3f %9.1f %10.1f %9.1f" % (name, wall, mb / wall, peak / 1e6, wall / base))

        dump_wall, dump_peak = results["qor_dbf dump (DBF -> JSON lines)"]
        table("Reading (MB/s of the DBF file)", results, dump_wall, size / 1e6)
        write_wall, _ = writers["qor_dbf write (JSON lines -> DBF)"]
        table("Writing (MB/s of the DBF file)", writers, write_wall, size / 1e6)

        print("\nTargets")
        others = [w for n, (w, _) in results.items() if not n.startswith("qor_dbf")]
        if others:
            ratio = min(others) / dump_wall
            print("  dump vs fastest other reader: %.1fx (target >= 10x) %s" % (ratio, "met" if ratio >= 10 else "MISSED"))
        mem = dump_peak / size
        print("  dump peak memory / file size: %.2f (target <= 1.5) %s" % (mem, "met" if mem <= 1.5 else "MISSED"))
        if "ogr2ogr CSV -> DBF" in writers:
            ratio = writers["ogr2ogr CSV -> DBF"][0] / write_wall
            print("  write vs ogr2ogr CSV -> DBF:  %.1fx (target >= 10x) %s" % (ratio, "met" if ratio >= 10 else "MISSED"))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
