"""A hub's HTTP frame on a loopback port over its own state folder, with devices seeded into its database."""

import hashlib
import http.client
import socket
import sqlite3
import ssl
import subprocess
import time

import pytest

from conftest import binary, free_port

ICON = "favicon.svg"


def make_cert(folder):
    cert, key = folder / "test.crt", folder / "test.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=nvhub/O=Norvalight Hub", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class Frame:
    def __init__(self, start_program, tmp_path, address="127.0.0.1", tls=True):
        self.state = tmp_path / "state"
        self.state.mkdir(exist_ok=True)
        self.port = free_port()
        self.tls = tls
        self.address = address
        argv = [binary("kep_http_fixture"), str(self.state), address, str(self.port)]
        if tls:
            argv += [str(p) for p in make_cert(tmp_path)]
        self._start = lambda: start_program(argv)
        self.proc = None

    def start(self):
        self.proc = self._start()
        self.proc.wait_for(r"^listening on")
        return self

    def stop(self):
        assert self.proc.stop() == 0
        self.proc.wait_for(r"^stopped")

    @property
    def db(self):
        return self.state / "nvhub.db"

    def seed_device(self, token, name="Phone", platform="ios", revoked=0, expires_at="2099-01-01T00:00:00.000Z"):
        """Writes a paired device straight into the database; the hub must have created it already."""
        con = sqlite3.connect(self.db)
        with con:
            con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                        "expires_at, revoked) VALUES (?, ?, 'admin', ?, ?, '2026-01-01T00:00:00.000Z', "
                        "'2026-01-01T00:00:00.000Z', ?, ?)",
                        (name.lower(), name, platform, hashlib.sha256(token.encode()).hexdigest(), expires_at,
                         revoked))
        con.close()

    def last_seen(self, device_id):
        con = sqlite3.connect(self.db)
        try:
            return con.execute("SELECT last_seen_at FROM devices WHERE id = ?", (device_id,)).fetchone()[0]
        finally:
            con.close()

    def connection(self, source=None, timeout=10):
        src = (source, 0) if source else None
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=ctx,
                                               source_address=src)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=src)

    def request(self, method, path, body=None, headers=None, source=None):
        conn = self.connection(source)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()


@pytest.fixture
def frame(start_program, tmp_path):
    """A running frame over TLS on 127.0.0.1 with a fresh database."""
    f = Frame(start_program, tmp_path)
    return f.start()


@pytest.fixture
def open_frame(start_program, tmp_path):
    """A running frame bound to every address, so that 127.0.0.2 can reach it as another machine would."""
    f = Frame(start_program, tmp_path, address="0.0.0.0")
    return f.start()


def raw_socket(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def raw_exchange(frame, data, timeout=10):
    """Sends bytes as they are and returns everything the frame answers until it closes or goes quiet."""
    s = socket.create_connection(("127.0.0.1", frame.port), timeout=timeout)
    if frame.tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ssl.SSLError, ConnectionError):
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()
