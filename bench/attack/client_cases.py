"""Attack cases against the program itself: whole cycles of the built
program (qor_sync) with the stand-in as QOR_SYNC.EXE and the reference
service, all on loopback. A case damages what the program reads (a feed
row, an export file), runs a cycle and checks that nothing of the table went
through; then it mends the damage, runs the next cycle and checks that every
row arrives: no row may be lost for good.
"""
import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

YEAR = time.strftime("%Y")
PIB, EMAIL = "100200300", "op@attack.invalid"
FIRM = "7001"

# The PC and BOTH offices run the receipt stage (a firm needs one switch
# on), which reads the ERAC block.
ERAC_BLOCK = "[TABLE]\nNAME=ERAC\nSOURCE=WEB\nKEY=ESERV,BOX,ID\n"
INI = {
    "both": "[TABLE]\nNAME=ARTIKLI\nSOURCE=BOTH\nKEY=SIFRA\n" + ERAC_BLOCK,
    "eotp": "[TABLE]\nNAME=EOTP\nSOURCE=WEB\nKEY=ESERV,BOX,EI,ID\n",
    "erac": ERAC_BLOCK,
    "pc": "[SYNC]\nDEL_DBF=1\n\n[TABLE]\nNAME=PROMET\nSOURCE=PC\nKEY=BROJ\n" + ERAC_BLOCK,
}
BASE_SQL = """[TABLE]
TABLE=ARTIKLI
STRUC={{ {"SIFRA","C",10,0}, {"NAZIV","C",40,0}, {"DT_LAST","C",14,0} }}

[TABLE]
TABLE=EOTP
STRUC={{ {"ESERV","C",1,0}, {"BOX","C",1,0}, {"EI","C",1,0}, {"ID","C",20,0}, {"NAZIV","C",40,0}, {"DT_LAST","C",14,0} }}

[TABLE]
TABLE=ERAC
STRUC={{ {"ESERV","C",1,0}, {"BOX","C",1,0}, {"ID","C",20,0}, {"NAZIV","C",40,0}, {"DT_LAST","C",14,0} }}
"""
PROMET_FIELDS = "BROJ:C:10:0,NAZIV:C:40:0,DT_LAST:C:14:0"

# QOR_SYNC.EXE: the stand-in, then the damage named in the file DAMAGE done
# to the export file it wrote.
WRAPPER = """#!/bin/sh
{real} "$@"
code=$?
for f in {sync}/QORSYNC_*_PROMET_EXPORT.DBF; do
  [ -f "$f" ] && [ -f {damage} ] || continue
  case "$(cat {damage})" in
    cut) truncate -s -40 "$f" ;;
    random) head -c 4096 /dev/urandom >"$f" ;;
    reclen) printf '\\377\\377' | dd of="$f" bs=1 seek=10 conv=notrunc 2>/dev/null ;;
  esac
done
exit $code
"""


def row(space, i, naziv=None):
    stamp = YEAR + "0101%06d" % i
    name = naziv if naziv is not None else "Red %d" % i
    if space == "both":
        return {"SIFRA": "A%d" % i, "NAZIV": name, "DT_LAST": stamp}
    if space == "eotp":
        return {"ESERV": "E", "BOX": "I", "EI": "E", "ID": str(i), "NAZIV": name, "DT_LAST": stamp}
    return {"ESERV": "E", "BOX": "I", "ID": str(i), "NAZIV": name, "DT_LAST": stamp}


def feed_with(space, bad_value):
    """A feed of rows 1 to 3 whose row 2 has NAZIV as the raw JSON text
    bad_value."""
    rows = [json.dumps(row(space, i), ensure_ascii=False) for i in (1, 3)]
    bad = json.dumps(row(space, 2, "@@"), ensure_ascii=False).replace('"@@"', bad_value)
    return '{"ok":true,"rows":[%s,%s,%s]}' % (rows[0], bad, rows[1])


class Office:
    """One workstation with firm 001 against the running reference service."""

    def __init__(self, server, client_dir, space):
        self.server = server
        self.bin = client_dir
        self.work = tempfile.mkdtemp(prefix="qor-attack-client-")
        self.ruv = os.path.join(self.work, "RUVSQL")
        self.sync = os.path.join(self.ruv, "QOR_SYNC")
        self.data = os.path.join(self.ruv, "DATA", "001", YEAR)
        self.damage = os.path.join(self.work, "DAMAGE")
        for d in (os.path.join(self.ruv, "SYS"), self.sync, self.data):
            os.makedirs(d)
        for name, text in (("QOR_SYNC.INI", INI[space]), ("BASE_SQL.INI", BASE_SQL),
                           ("FIRME.INI", "[FIRME]\n001=Napad\n")):
            with open(os.path.join(self.ruv, "SYS", name), "w", newline="\r\n") as f:
                f.write(text)
        real = os.path.join(self.ruv, "QOR_SYNC_REAL")
        shutil.copy(os.path.join(self.bin, "qor_sync_local"), real)
        exe = os.path.join(self.ruv, "QOR_SYNC.EXE")
        with open(exe, "w") as f:
            f.write(WRAPPER.format(real=shlex.quote(real), sync=shlex.quote(self.sync),
                                   damage=shlex.quote(self.damage)))
        os.chmod(exe, 0o755)
        self.prefs = os.path.join(self.work, "preferences.json")
        self._sign_in(space)

    def _post(self, path, body, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.server.url + path, json.dumps(body).encode(), headers)
        with urllib.request.urlopen(req, timeout=60) as answer:
            return json.loads(answer.read())

    def _sign_in(self, space):
        device = {"device_id": "QOR-SYNC-" + "CD" * 16, "legacy_device_id": "QOR-SYNC-attack",
                  "device_name": "attack", "device_platform": "windows"}
        # One sign-in per service: every office is the same workstation,
        # and codes are limited per user.
        login = getattr(self.server, "client_login", None)
        if login is None:
            self._post("/sync/login/request", dict(pib=PIB, email=EMAIL, server_name="QOR Sync Manager",
                                                   app_id="sync", **device))
            with open(os.path.join(self.server.dir, "data", "outbox.log")) as f:
                line = [l for l in f if "pib=%s " % PIB in l][-1]
            code = line.split(" code=")[1][:6]
            login = self._post("/sync/login/confirm", dict(pib=PIB, email=EMAIL, code=code, app_id="sync",
                                                           **device))
            self.server.client_login = login
        firms = [{"active": True, "localFirm": "001", "firmId": FIRM, "name": "Napad", "pib": "101010101",
                  "apl": "OR", "hasEotpApi": True, "hasEracApi": True, "syncEotp": space == "eotp",
                  "syncErac": space == "erac",
                  # A firm without any switch on is not active.
                  "syncFiscal": space in ("pc", "both"), "status": "", "lastSync": ""}]
        with open(self.prefs, "w") as f:
            json.dump({"serverUrl": self.server.url, "ruvPath": self.ruv + "/", "year": YEAR, "autoStartSeconds": 1,
                       "checkIntervalSeconds": 3600, "draftFolderCheckSeconds": 0,
                       "downloadServerDocuments": False, "loginPib": PIB, "loginUserName": EMAIL,
                       "loginApiQor": login["user_token"], "loginToken": login["token"],
                       "loginUserId": login.get("user_id", ""), "loginOperId": "00", "loginApl": login.get("apl", ""),
                       "registeredDeviceName": "attack", "qorSyncPersistentDeviceId": device["device_id"],
                       "syncFirms": json.dumps(firms), "localFirmCatalog": json.dumps({"001": "Napad"})}, f)

    def cycle(self, damage=None):
        """One automatic cycle of the program; its activity log lines."""
        if damage:
            with open(self.damage, "w") as f:
                f.write(damage)
        elif os.path.exists(self.damage):
            os.remove(self.damage)
        with open(self.prefs) as f:
            prefs = json.load(f)
        firms = json.loads(prefs["syncFirms"])
        for firm in firms:
            firm["lastSync"] = ""
        prefs["syncFirms"] = json.dumps(firms)
        with open(self.prefs, "w") as f:
            json.dump(prefs, f)
        home = tempfile.mkdtemp(dir=self.work)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, TMPDIR=home, QOR_SYNC_PREFS=self.prefs,
                   QT_QPA_PLATFORM="offscreen", QOR_SYNC_ECHO_LOG="1")
        app = subprocess.Popen([os.path.join(self.bin, "qor_sync")], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
        lines = []

        def read():
            for raw in app.stderr:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and app.poll() is None:
            time.sleep(0.1)
            try:
                with open(self.prefs) as f:
                    saved = json.loads(json.load(f).get("syncFirms", "[]"))
            except (OSError, ValueError):
                continue
            if saved and all(x.get("lastSync") for x in saved) or any("Nema aktivnih firmi" in l for l in lines):
                break
        os.killpg(app.pid, signal.SIGTERM)
        app.wait()
        reader.join(5)
        return lines

    def local_rows(self, table):
        path = os.path.join(self.data, table + ".DBF")
        if not os.path.exists(path):
            return 0
        out = subprocess.run([os.path.join(self.bin, "qor_dbf"), "dump", path], capture_output=True, check=True)
        return len([l for l in out.stdout.splitlines() if l.strip()])

    def write_promet(self, first, count):
        """Rows first .. first + count - 1, their stamps growing with them."""
        path = os.path.join(self.data, "PROMET.DBF")
        lines = "".join(json.dumps({"BROJ": "P%d" % i, "NAZIV": "Promet %d" % i,
                                    "DT_LAST": YEAR + "0201%06d" % i}) + "\n" for i in range(first, first + count))
        subprocess.run([os.path.join(self.bin, "qor_dbf"), "write", "--fields", PROMET_FIELDS, "--out", path],
                       input=lines.encode(), check=True)

    def server_stamp(self, table):
        # The program renews the token at start: the newest is in its file.
        with open(self.prefs) as f:
            token = json.load(f)["loginToken"]
        query = urllib.parse.urlencode({"firm_id": FIRM, "pos_god": YEAR, "tables": table})
        req = urllib.request.Request(self.server.url + "/sync/tables/dt-last?" + query,
                                     headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return json.loads(answer.read())["dt_last_by_table"].get(table, "")

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def seed(space=None, rows=()):
    data = {"users": [{"pib": PIB, "email": EMAIL, "apl": "ORF"}],
            "firms": [{"firm_id": FIRM, "naziv": "Napad", "pib": "101010101", "user_pib": PIB,
                       "has_api_eotp": True, "has_api_erac": True, "ruvfirm_id": "001"}]}
    if space == "both":
        data["tables"] = [{"firm_id": FIRM, "pos_god": YEAR, "table": "artikli", "key_fields": ["sifra"],
                           "rows": list(rows)}]
    elif space in ("eotp", "erac"):
        data[space] = [{"firm_id": FIRM, "pos_god": YEAR, "rows": list(rows)}]
    return data


STAGES = {
    # space: feed path, local table, the failure line, the success line
    "both": ("/sync/tables/changes", "ARTIKLI", "Firma 001 BOTH: BOTH WEB -> PC nije uspeo: ARTIKLI: ",
             "Firma 001 BOTH: BOTH WEB -> PC OK: ARTIKLI: 3"),
    "eotp": ("/sync/eotp/changes", "EOTP", "Firma 001: EOTP: ", "Firma 001 EOTP: EOTP OK, WEB promena: 3"),
    "erac": ("/sync/erac/changes", "ERAC", "Firma 001: ERAC: ", "Firma 001 ERAC: ERAC OK, WEB promena: 3"),
}
BAD_VALUES = [("NaN", "NaN", "nije ispravan JSON"), ("1e400", "1e400", "nije ispravan JSON"),
              ("lone surrogate", '"a\\ud800"', "nije ispravan JSON"),
              ("NUL", '"Ca\\u0000sa"', "sadrži znak NUL")]


def bad_feed_rows(server, client_dir):
    """Every feed stage, every kind of bad row at place 2 of 3: the table
    fails naming the row and nothing is imported; once the service answers
    well, the next cycle imports all three rows."""
    results = []
    for space, (path, table, failed, done) in STAGES.items():
        server.admin("POST", "/admin/seed", seed(space, [row(space, i) for i in (1, 2, 3)]))
        for name, value, reason in BAD_VALUES:
            office = Office(server, client_dir, space)
            try:
                server.admin("POST", "/admin/faults", {"path": path, "body": feed_with(space, value),
                                                       "content_type": "application/json", "times": 1})
                first = office.cycle()
                want = failed + "Server je poslao neispravan red 2 (%s)." % reason
                ok1 = any(want in l for l in first) and office.local_rows(table) == 0
                second = office.cycle()
                ok2 = any(done in l for l in second) and office.local_rows(table) == 3
                print("  %s, %s: %s; then %s" % (space, name, "refused" if ok1 else "NOT REFUSED",
                                                  "all 3 rows" if ok2 else "ROWS MISSING"))
                if not (ok1 and ok2):
                    print("    " + "\n    ".join(l for l in first + second if "Firma" in l))
                results.append(ok1 and ok2)
            finally:
                office.close()
    # A NUL the service itself keeps and sends: refused until it is mended.
    server.admin("POST", "/admin/seed", seed("both", [row("both", 1), row("both", 2, "Ca\u0000sa"), row("both", 3)]))
    office = Office(server, client_dir, "both")
    try:
        first = office.cycle()
        ok1 = any("ARTIKLI: Server je poslao neispravan red 2 (sadrži znak NUL)." in l for l in first)
        server.admin("POST", "/admin/seed", seed("both", [row("both", i) for i in (1, 2, 3)]))
        second = office.cycle()
        ok2 = any("BOTH WEB -> PC OK: ARTIKLI: 3" in l for l in second) and office.local_rows("ARTIKLI") == 3
        print("  a NUL stored on the service: %s; mended: %s" % (ok1, ok2))
        results.append(ok1 and ok2)
    finally:
        office.close()
    return all(results) and server.alive(), "each bad row refuses its table with its place; then every row"


def damaged_exports(server, client_dir):
    """An export file cut short, of random bytes, or with a record length
    of 0xFFFF: nothing uploaded, the service's stamp unmoved, the file named;
    the next cycle with a sound export uploads every row."""
    results = []
    for n, damage in enumerate(("cut", "random", "reclen")):
        office = Office(server, client_dir, "pc")
        try:
            # Rows newer than those of the case before, which the service holds.
            office.write_promet(10 * n + 1, 3)
            before = office.server_stamp("promet")
            first = office.cycle(damage)
            named = any("PC slanje nije uspelo: PROMET: " in l and "PROMET_EXPORT.DBF: DBF " in l for l in first)
            unmoved = office.server_stamp("promet") == before
            second = office.cycle()
            sent = any("PC OK: PROMET (dodato 3" in l for l in second)
            print("  %s: refused and named %s, stamp unmoved %s; then every row %s" % (damage, named, unmoved,
                                                                                      sent))
            if not (named and unmoved and sent):
                print("    " + "\n    ".join(l for l in first + second if "Firma" in l))
            results.append(named and unmoved and sent)
        finally:
            office.close()
    return all(results) and server.alive(), "each damaged export refused and named, stamp unmoved; then every row"


CASES = [bad_feed_rows, damaged_exports]
