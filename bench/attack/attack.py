#!/usr/bin/env python3
"""Long attack cases against qor_sync_server, one fresh server each.

Every case prints what it did, what the server answered, the server's peak
resident memory, and PASS or FAIL against the expected outcome. Loopback
only; every loop is bounded in count and time.
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

PIB, EMAIL = "100200300", "op@attack.invalid"
TOKEN = "attack-token-0123456789abcdef"


def seed():
    return {
        "users": [{"pib": PIB, "email": EMAIL}],
        "firms": [{"firm_id": "1", "naziv": "Napad", "user_pib": PIB}],
        "devices": [{"pib": PIB, "device_id": "D1", "user_token": "k" * 32, "token": TOKEN}],
    }


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="qor-attack-")
        with open(os.path.join(self.dir, "seed.json"), "w") as f:
            json.dump(seed(), f)
        self.proc = subprocess.Popen(
            [binary, "--data", os.path.join(self.dir, "data"), "--port", "0", "--seed",
             os.path.join(self.dir, "seed.json")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(re.search(r":(\d+)", line).group(1))
        self.proc.stdout.readline()
        self.peak = 0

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--only")
    args = parser.parse_args()
    failures = 0
    for case in CASES:
        if args.only and case.__name__ != args.only:
            continue
        print(case.__name__)
        server = Server(args.server)
        try:
            ok, expected = case(server)
        finally:
            code = server.stop()
        ok = ok and code == 0
        failures += 0 if ok else 1
        print("  expected: %s; peak %d MiB, exit %d: %s" % (expected, server.peak, code, "PASS" if ok else "FAIL"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
