"""The running hub's server against hostile peers: TLS suites as a scanner sees them, requests framed to be read
two ways, a connection flood from one address, and a database locked by another process."""

import hashlib
import http.client
import json
import pathlib
import re
import select
import socket
import sqlite3
import ssl
import subprocess
import time

import pytest

from conftest import binary


def start_hub(start_program, env):
    hub = start_program([binary("nvhub")], env=env)
    hub.wait_for(r"listening on https?://")
    return hub


def test_tls12_offers_only_forward_secret_aead_suites_in_server_order(start_program, hub_env):
    hub = start_hub(start_program, hub_env)
    out = subprocess.run(["sslscan", "--no-colour", "--no-heartbleed", "--no-check-certificate",
                          f"127.0.0.1:{hub_env['NVHUB_PORT']}"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    accepted = re.findall(r"^(Preferred|Accepted)\s+(TLSv1\.[0-3])\s+\d+ bits\s+(\S+)", out.stdout, re.M)
    tls12 = [suite for _, version, suite in accepted if version == "TLSv1.2"]
    assert tls12, out.stdout
    for suite in tls12:
        # No static RSA key exchange, and no CBC suite (their names carry neither GCM nor CHACHA20).
        assert suite.startswith("ECDHE-"), suite
        assert "GCM" in suite or "CHACHA20" in suite, suite
    assert not [s for _, v, s in accepted if v in ("TLSv1.0", "TLSv1.1")]
    # The server's order decides: its first choice is the scanner's "Preferred" one.
    assert ("Preferred", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256") in accepted, out.stdout
    assert hub.stop() == 0


def exchange(port, data, wait=10):
    """Sends raw bytes and reads until the hub closes (or `wait` passes); returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        got = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                return got, True
            got += chunk
        return got, False


@pytest.mark.parametrize("framing", [
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: identity\r\n",
    b"Transfer-Encoding: xchunked\r\n",
    b"Transfer-Encoding: chunked, identity\r\n",
    b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
    b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
    b"Host: 127.0.0.2\r\n",  # a second Host
    b"Content-Length: 2, 2\r\n",  # a list of lengths, even of equal ones
    b"Content-Length: 2\r\nContent-Length: 2\r\n",
    b"Content-Length: +2\r\n",
    b"X-Note: a\r\n b\r\n",  # obs-fold, which Beast would join into "a b"
    b"Transfer-Encoding:\r\n\tchunked\r\n",
])
def test_ambiguous_framing_is_refused_and_closes(start_program, hub_env, framing):
    hub = start_hub(start_program, dict(hub_env, NVHUB_TLS="0"))
    port = int(hub_env["NVHUB_PORT"])
    # What a front proxy would read as one request with a body, and the hub, wrongly, as two.
    smuggled = b"GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    request = (b"POST /api/v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing +
               b"\r\n0\r\n\r\n" + smuggled)
    got, closed = exchange(port, request)
    assert got.startswith(b"HTTP/1.1 400 "), got[:200]
    assert got.count(b"HTTP/1.1 ") == 1, got
    assert closed
    assert hub.stop() == 0


def test_host_is_required_once_in_http11_only(start_program, hub_env):
    hub = start_hub(start_program, dict(hub_env, NVHUB_TLS="0"))
    port = int(hub_env["NVHUB_PORT"])
    got, closed = exchange(port, b"GET /favicon.svg HTTP/1.1\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 400 ") and closed, got[:200]
    got, _ = exchange(port, b"GET /favicon.svg HTTP/1.0\r\n\r\n")
    assert got.startswith(b"HTTP/1.0 200 "), got[:200]
    got, _ = exchange(port, b"POST /api/v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            b"Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 404 "), got[:200]  # a plain chunked body still reads
    assert hub.stop() == 0


def https_status(port, source, path="/api/v1/system/none"):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0)) as raw:
        with ctx.wrap_socket(raw) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            head = s.recv(4096)
    return int(head.split(b" ")[1])


def test_a_flood_from_one_address_leaves_room_for_others(start_program, hub_env):
    hub = start_hub(start_program, hub_env)
    port = int(hub_env["NVHUB_PORT"])
    flood = []
    try:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.2", 0))
            flood.append(s)
        # Connections beyond one address's share are closed as they are accepted, before any time limit could
        # close the earlier ones: the first 44 to close are the last 44 opened.
        open_ = {s: i for i, s in enumerate(flood)}
        closed = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(closed) < 300 - 256:
            readable, _, _ = select.select(list(open_), [], [], 0.5)
            for s in readable:
                try:
                    data = s.recv(1)
                except OSError:
                    data = b""
                if not data:
                    closed.append(open_.pop(s))
        assert len(closed) >= 300 - 256
        assert min(closed[:300 - 256]) >= 256, closed
        # The hub's own machine and another address are both still answered.
        assert https_status(port, "127.0.0.1") == 404
        assert https_status(port, "127.0.0.3") == 401
    finally:
        for s in flood:
            s.close()

    # A connection that never sends a byte is closed well before the TLS handshake's own limit.
    with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.4", 0)) as idle:
        started = time.monotonic()
        assert idle.recv(1) == b""
        assert time.monotonic() - started < 30
    assert hub.stop() == 0


def test_many_addresses_of_one_network_leave_room_for_another_network_and_each_other(start_program, hub_env):
    """Twenty addresses of one neighbour's /24 share one network's part of the pool, so another network, and
    another address of theirs, still get a connection while they flood."""
    hub = start_hub(start_program, hub_env)
    port = int(hub_env["NVHUB_PORT"])
    flood = []
    try:
        # More than the whole pool would be without the networks' parts: 20 x 200 against 4096 - 256.
        for n in range(1, 21):
            for _ in range(200):
                flood.append(socket.create_connection(("127.0.0.1", port), timeout=20,
                                                      source_address=(f"127.0.1.{n}", 0)))
        assert https_status(port, "127.0.2.1") == 401
        assert https_status(port, "127.0.1.21") == 401
        assert https_status(port, "127.0.0.1") == 404
    finally:
        for s in flood:
            s.close()
    assert hub.stop() == 0


def test_a_database_locked_elsewhere_does_not_stall_token_requests(start_program, hub_env):
    hub = start_hub(start_program, hub_env)
    port = int(hub_env["NVHUB_PORT"])
    # The start goes on writing after the listening line (the index, the last run); the lock is taken once it has,
    # which the health shows by its last run.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    def last_run_known():
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
        try:
            conn.request("GET", "/api/v1/system/health")
            return "lastRun" in json.loads(conn.getresponse().read())
        finally:
            conn.close()

    deadline = time.monotonic() + 60
    while not last_run_known():
        assert time.monotonic() < deadline, "the start did not finish within 60 s:\n" + hub.output
        time.sleep(0.1)
    db = pathlib.Path(hub_env["NVHUB_STATE_DIR"]) / "nvhub.db"
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, "
                "revoked) VALUES ('p1', 'Phone', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                (hashlib.sha256(b"lock-token").hexdigest(),))
    con.execute("BEGIN IMMEDIATE")  # another process holds the write lock
    try:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for _ in range(3):
            started = time.monotonic()
            out = subprocess.run(["curl", "-sk", "--max-time", "20", "-w", "\n%{http_code}", "--interface",
                                  "127.0.0.2", "-H", "Authorization: Bearer lock-token",
                                  f"https://127.0.0.1:{port}/api/v1/anything"],
                                 capture_output=True, text=True, timeout=30)
            body, _, status = out.stdout.rpartition("\n")
            assert status == "404", out.stdout
            assert json.loads(body)["error"] == "no such endpoint"
            # The database waits up to 5 s for a lock; the stamp must not.
            assert time.monotonic() - started < 4.5
        hub.wait_for(r"could not record when a device was last seen")
    finally:
        con.execute("ROLLBACK")
        con.close()
    assert hub.stop() == 0
