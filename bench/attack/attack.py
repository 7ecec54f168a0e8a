#!/usr/bin/env python3
"""Long attack cases against qor_sync_server, one fresh server each, and
against the program in whole cycles (client_cases.py).

Every case prints what it did, what the server answered, the server's peak
resident memory, and PASS or FAIL against the expected outcome. Loopback
only; every loop is bounded in count and time.
"""
import argparse
import concurrent.futures
import http.client
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_cases  # noqa: E402

PIB, EMAIL = "100200300", "op@attack.invalid"
TOKEN = "attack-token-0123456789abcdef"


def seed():
    return {
        "users": [{"pib": PIB, "email": EMAIL}],
        "firms": [{"firm_id": "1", "naziv": "Napad", "user_pib": PIB}],
        "devices": [{"pib": PIB, "device_id": "D1", "user_token": "k" * 32, "token": TOKEN}],
    }


class Server:
    def __init__(self, binary, seed_data=None):
        self.dir = tempfile.mkdtemp(prefix="qor-attack-")
        with open(os.path.join(self.dir, "seed.json"), "w") as f:
            json.dump(seed_data or seed(), f)
        self.proc = subprocess.Popen(
            [binary, "--data", os.path.join(self.dir, "data"), "--port", "0", "--seed",
             os.path.join(self.dir, "seed.json")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(re.search(r":(\d+)", line).group(1))
        self.url = "http://127.0.0.1:%d" % self.port
        self.admin_token = self.proc.stdout.readline().split("admin token: ", 1)[-1].strip()
        self.peak = 0

    def admin(self, method, path, body=None):
        status, answer = request(self.port, method, path, json.dumps(body).encode() if body is not None else b"",
                                 {"X-Admin-Token": self.admin_token})
        if status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, path, status, answer[:200]))
        return json.loads(answer)

    def rss(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak = int(line.split()[1]) // 1024
        except OSError:
            pass
        return self.peak

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.rss()
        self.proc.terminate()
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -9


def request(port, method, path, body=b"", headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        h = {"Content-Type": "application/json", "Authorization": "Bearer " + TOKEN}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as e:
        return 0, str(e).encode()
    finally:
        conn.close()


def nesting(server):
    results = []
    for depth in (10000, 100000):
        for path, make in (("/sync/login/request", lambda d: '{"pib":%s,"email":"a"}' % ("[" * d + "]" * d)),
                           ("/sync/tables/upload", lambda d: '{"rows":[%s]}' % ("{\"a\":" * d + "1" + "}" * d))):
            status, body = request(server.port, "POST", path, make(depth).encode())
            results.append(status == 400 and "nije ispravan JSON" in body.decode("utf-8", "replace"))
            print("  %s depth %d: %d %s" % (path, depth, status, body[:80]))
    return all(results) and server.alive(), "400 \"Telo zahteva nije ispravan JSON.\", server alive"


def sizes(server):
    chunk = b" " * (1 << 20)

    def big_login(_):
        body = (chunk for _ in range(500))
        return request(server.port, "POST", "/sync/login/request", body, {"Content-Length": str(500 << 20)})[0]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        statuses = list(pool.map(big_login, range(8)))
    print("  8 parallel 500 MB login bodies:", statuses)
    # The answer can come before the body is sent; a reset while sending
    # counts as refused too.
    ok = all(s in (413, 0) for s in statuses)
    return ok and server.alive() and server.rss() < 1024, "413 or reset, peak under 1 GiB"


def body_until_answer(server, path, headers, mib, whole=False):
    """Sends a head announcing `mib` MiB and then the body, 1 MiB at a time,
    until the server answers (or, `whole`, to the end) or stops reading; the
    status (0: none) and the MiB sent."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    head = "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
        path, mib << 20)
    head += "".join("%s: %s\r\n" % item for item in headers.items()) + "\r\n"
    chunk = b" " * (1 << 20)
    sent, answer = 0, b""
    try:
        s.sendall(head.encode())
        while sent < mib:
            if not whole and select.select([s], [], [], 0)[0]:
                break
            s.sendall(chunk)
            sent += 1
        answer = s.recv(200)
    except OSError:
        try:
            answer = s.recv(200)
        except OSError:
            pass
    s.close()
    match = re.match(rb"HTTP/1\.1 (\d+)", answer)
    return (int(match.group(1)) if match else 0), sent


def unauthenticated_bodies(server):
    cases = [("/sync/tables/upload", {}, 256)] * 4 + [
        ("/sync/tables/upload", {"Authorization": "Bearer " + "0" * 64}, 256),
        ("/admin/seed", {"X-Admin-Token": "nije-admin"}, 256),
        ("/sync/drafts/upload", {}, 60)]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        answers = list(pool.map(lambda c: body_until_answer(server, *c), cases))
    print("  4 x 256 MB uploads without a token, one with a wrong one, a 256 MB seed without the admin token, "
          "a 60 MB draft without a token: (status, MiB sent)", answers)
    # The answer comes from the head, before the first MiB or two are through.
    ok = all(status == 401 and sent <= 8 for status, sent in answers)
    # A client that sends its whole body anyway has it dropped as it comes,
    # and still reads the refusal.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        whole = list(pool.map(lambda _: body_until_answer(server, "/sync/tables/upload", {}, 256, True), range(4)))
    print("  4 x 256 MB uploads without a token, sent whole: (status, MiB sent)", whole)
    ok = ok and all(status == 401 and sent == 256 for status, sent in whole)
    return ok and server.alive() and server.rss() < 256, "401 at once, or after a whole body dropped; peak under 256 MiB"


def resident(server):
    with open("/proc/%d/status" % server.proc.pid) as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmRSS:"))


def send_head(server, lines, line=b"X-A: 1\r\n", first=b"GET /sync/firms HTTP/1.1\r\nHost: x\r\n"):
    """Streams a head of `lines` copies of `line` (no blank line when `line`
    has no end); the start of the answer, or what went wrong."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    block = line * max(1, (1 << 20) // len(line))
    sent, answer = 0, b""
    try:
        s.sendall(first)
        while sent < lines:
            part = block if lines - sent >= len(block) // len(line) else line * (lines - sent)
            s.sendall(part)
            sent += len(part) // len(line)
        if line.endswith(b"\r\n"):
            s.sendall(b"\r\n")
        answer = s.recv(200)
    except OSError as e:
        answer = b"after %d lines: %s" % (sent, str(e).encode())
    s.close()
    return answer


def headers(server):
    """Heads past the limits are cut while they are read: 431 (or a reset
    while the client is still sending), no memory for what comes after the
    limit, and the server goes on serving."""
    start = resident(server)
    results = []
    for name, lines, line in (("200,000 header lines", 200000, b"X-A: 1\r\n"),
                              ("5,000,000 header lines (538 MB)", 5000000, b"X-Filler: " + b"a" * 95 + b"\r\n")):
        answer = send_head(server, lines, line)
        print("  %s: %s" % (name, answer[:70]))
        results.append(b" 431 " in answer or answer.startswith(b"after "))
    # A request line without end: no answer, the connection closed.
    answer = send_head(server, 100 << 10, b"a" * 1024, b"GET /")
    print("  a 100 MB request line:", answer[:70])
    results.append(answer == b"" or answer.startswith(b"after "))
    status, _ = request(server.port, "GET", "/sync/firms")
    grew = server.rss() - start
    print("  then /sync/firms: %d; peak %d MiB over the %d MiB at start" % (status, grew, start))
    return all(results) and status == 200 and grew < 64, \
        "431 \"Zaglavlje zahteva je preveliko.\" or a reset, peak under 64 MiB over the start"


def brute_force(server):
    guesses = 0
    refused = None
    for _ in range(100):
        status, body = request(server.port, "POST", "/sync/login/request",
                               json.dumps({"pib": PIB, "email": EMAIL}).encode())
        if status == 429:
            refused = body
            break
        for code in range(5):
            status, body = request(server.port, "POST", "/sync/login/confirm", json.dumps(
                {"pib": PIB, "email": EMAIL, "code": "%06d" % (guesses + code), "device_id": "X"}).encode())
            if status == 429:
                refused = body
                break
            guesses += 1
        if refused:
            break
    years = 1e6 / max(guesses, 1) / (24 * 365.25)
    print("  %d guesses, then: %s; at that rate ~%.1f years per hit" % (guesses, refused, years))
    return refused is not None and guesses <= 10, "429 with the wait after at most 10 guesses an hour"


def pair_probing(server):
    tried, refused = 0, None
    for i in range(1000):
        status, body = request(server.port, "POST", "/sync/login/request",
                               json.dumps({"pib": str(500000000 + i), "email": EMAIL}).encode())
        if status == 429:
            refused = body
            break
        tried += 1
    print("  %d unknown PIBs tried, then: %s" % (tried, refused))
    return refused is not None and tried <= 30, "429 with the wait after at most 30 wrong pairs an hour"


def slow_clients(server):
    stalled = []
    for _ in range(64):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"POST /sync/login/request HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"pib\":")
        stalled.append(s)
    start = time.monotonic()
    status, _ = request(server.port, "GET", "/sync/firms", timeout=10)
    waited = time.monotonic() - start
    for s in stalled:
        s.close()
    print("  64 stalled half-bodies; another request: %d after %.2f s" % (status, waited))
    return status == 200 and waited < 2, "200 at once"


def parallel_uploads(server):
    rows = [{"SIFRA": str(i), "NAZIV": "Artikal %d sa nešto teksta" % i, "CENA": i * 1.5,
             "DT_LAST": "20260101000000"} for i in range(20000)]

    def upload(n):
        body = json.dumps({"firm_id": "1", "pos_god": "2026", "table": "t%d" % (n % 10), "key_fields": ["sifra"],
                           "rows": rows}).encode()
        return request(server.port, "POST", "/sync/tables/upload", body, timeout=300)[0]
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        statuses = list(pool.map(upload, range(200)))
    failed = [s for s in statuses if s != 200]
    print("  200 uploads of 20,000 rows, 50 at once: %d not 200 %s" % (len(failed), sorted(set(failed))))
    return not failed, "every upload 200"


def keep_alive(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    start = time.monotonic()
    for _ in range(500):
        conn.request("GET", "/sync/firms", headers={"Authorization": "Bearer " + TOKEN})
        conn.getresponse().read()
    kept = (time.monotonic() - start) / 500
    start = time.monotonic()
    for _ in range(500):
        request(server.port, "GET", "/sync/firms")
    fresh = (time.monotonic() - start) / 500
    print("  per request: kept-alive %.2f ms, new connection %.2f ms" % (kept * 1000, fresh * 1000))
    return kept <= fresh * 1.5, "kept-alive no slower than a new connection"


CASES = [nesting, sizes, unauthenticated_bodies, headers, brute_force, pair_probing, slow_clients, parallel_uploads, keep_alive]


# ---- The program against a hostile service -----------------------------------------------

class Hostile(http.server.BaseHTTPRequestHandler):
    """The renewal never answers; the firm list never ends, as fast as the
    line goes; everything else is refused."""
    stop = threading.Event()
    sent = [0]

    def log_message(self, *args):
        pass

    def endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b'{"firm_id":"1","naziv":"Napad","apl":"F"},' * 4096
        try:
            self.wfile.write(b'{"ok":true,"firms":[')
            while not self.stop.is_set():
                self.wfile.write(chunk)
                self.sent[0] += len(chunk)
        except OSError:
            pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if self.path.startswith("/sync/login/renew"):
            self.stop.wait(600)
        elif self.path.startswith("/sync/firms"):
            self.endless()
        else:
            body = b'{"detail": "Odbijeno."}'
            self.send_response(403)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    do_GET = answer
    do_POST = answer


def stalled_start(client):
    """The program starts against a service whose renewal stalls and whose
    firm list never ends: the countdown must not wait for either, the
    silence limit (120 s) must end the renewal, the firm list must stop at
    its cap however fast it comes, and the program must live on."""
    work = tempfile.mkdtemp(prefix="qor-attack-client-")
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hostile)
    service.daemon_threads = True
    threading.Thread(target=service.serve_forever, daemon=True).start()
    ruv = os.path.join(work, "RUVSQL")
    os.makedirs(os.path.join(ruv, "QOR_SYNC"))
    firms = [{"active": True, "localFirm": "001", "firmId": "1", "name": "Napad", "pib": "101010101", "apl": "F",
              "hasEotpApi": False, "hasEracApi": False, "syncEotp": False, "syncErac": False, "syncFiscal": True,
              "status": "", "lastSync": ""}]
    prefs = os.path.join(work, "preferences.json")
    with open(prefs, "w") as f:
        json.dump({"serverUrl": "http://127.0.0.1:%d" % service.server_address[1], "ruvPath": ruv + "/",
                   "year": "2026", "autoStartSeconds": 1, "checkIntervalSeconds": 5, "draftFolderCheckSeconds": 0,
                   "loginPib": PIB, "loginUserName": EMAIL, "loginApiQor": "k" * 32, "loginToken": TOKEN,
                   "loginUserId": "1", "loginOperId": "00", "loginApl": "F", "registeredDeviceName": "napad",
                   "qorSyncPersistentDeviceId": "QOR-SYNC-" + "AB" * 16, "syncFirms": json.dumps(firms),
                   "localFirmCatalog": json.dumps({"001": "Napad"})}, f)
    for sub in ("home", "runtime", "tmp"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
               TMPDIR=os.path.join(work, "tmp"), QOR_SYNC_PREFS=prefs, QT_QPA_PLATFORM="offscreen",
               QOR_SYNC_ECHO_LOG="1")
    app = subprocess.Popen([client], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           start_new_session=True)
    lines, seen = [], {}
    started = time.monotonic()
    wanted = {"countdown": "AutoStart zakazan", "renewal": "Automatska obnova tokena trenutno nije uspela",
              "firms": "Greška kod osvežavanja firmi: Server je vratio prevelik odgovor", "cycle": "Firma 001"}

    def read_log():
        for raw in app.stderr:
            line = raw.decode("utf-8", "replace")
            lines.append(line)
            for key, text in wanted.items():
                if text in line and key not in seen:
                    seen[key] = time.monotonic() - started

    threading.Thread(target=read_log, daemon=True).start()
    peak = 0
    try:
        while time.monotonic() - started < 200 and app.poll() is None and len(seen) < len(wanted):
            time.sleep(0.2)
            try:
                with open("/proc/%d/status" % app.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = int(line.split()[1]) // 1024
            except OSError:
                pass
        alive = app.poll() is None
    finally:
        Hostile.stop.set()
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGTERM)
        app.wait()
        service.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print("  seen after s: %s; firm list bytes sent %d MB; program peak %d MiB, alive %s"
          % (", ".join("%s %.1f" % kv for kv in sorted(seen.items(), key=lambda kv: kv[1])),
             Hostile.sent[0] >> 20, peak, alive))
    ok = (alive and len(seen) == len(wanted) and seen["countdown"] < 10 and seen["renewal"] < 160
          and peak < 600)
    if not ok:
        print("".join("    " + l for l in lines[-15:]), end="")
    return ok, "countdown at once, renewal ended by silence, firm list capped, program alive"


CLIENT_CASES = [stalled_start]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--only")
    parser.add_argument("--client", help="folder of qor_sync, qor_sync_local and qor_dbf (default: the server's)")
    args = parser.parse_args()
    client_dir = args.client or os.path.dirname(os.path.abspath(args.server))
    failures = 0
    for case in CLIENT_CASES:
        if args.only and case.__name__ != args.only:
            continue
        print(case.__name__)
        ok, expected = case(os.path.join(client_dir, "qor_sync"))
        failures += 0 if ok else 1
        print("  expected: %s: %s" % (expected, "PASS" if ok else "FAIL"))
    cases = [(case, False) for case in CASES] + [(case, True) for case in client_cases.CASES]
    for case, against_client in cases:
        if args.only and case.__name__ != args.only:
            continue
        print(case.__name__)
        server = Server(args.server, client_cases.seed() if against_client else None)
        try:
            ok, expected = case(server, client_dir) if against_client else case(server)
        finally:
            code = server.stop()
        ok = ok and code == 0
        failures += 0 if ok else 1
        print("  expected: %s; peak %d MiB, exit %d: %s" % (expected, server.peak, code, "PASS" if ok else "FAIL"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
