"""The frame stays up and answering under clients that stall halfway and under random or cut-off requests."""

import random
import socket
import ssl
import time

import pytest

from kep_http_frame import Frame, frame  # noqa: F401 (fixture)


def test_stalled_clients_do_not_block_others(frame):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    stalled = []
    try:
        for i in range(500):
            s = socket.create_connection(("127.0.0.1", frame.port), timeout=10)
            s = ctx.wrap_socket(s)
            s.sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            stalled.append(s)
        started = time.monotonic()
        status, _, _ = frame.request("GET", "/favicon.svg")
        assert status == 200
        assert time.monotonic() - started < 1.0
    finally:
        for s in stalled:
            s.close()


def requests_to_mangle(port):
    host = f"127.0.0.1:{port}".encode()
    return [
        b"GET /favicon.svg HTTP/1.1\r\nHost: " + host + b"\r\nRange: bytes=0-10\r\n\r\n",
        b"POST /api/v1/pair/claim HTTP/1.1\r\nHost: " + host + b"\r\nContent-Type: application/json\r\n"
        b"Content-Length: 12\r\n\r\n{\"code\":\"1\"}",
        b"POST /api/v1/x HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: chunked\r\n"
        b"Content-Type: application/json\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        b"GET /api/v1/ws?token=abc HTTP/1.1\r\nHost: " + host + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    ]


def mangle(rng, data):
    kind = rng.randrange(4)
    if kind == 0:
        return data[:rng.randrange(len(data))]
    if kind == 1:
        b = bytearray(data)
        for _ in range(rng.randrange(1, 8)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return bytes(b)
    if kind == 2:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
    cut = rng.randrange(len(data))
    return data[:cut] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))) + data[cut:]


def test_random_and_truncated_requests_leave_it_up(start_program, tmp_path):
    plain = Frame(start_program, tmp_path, tls=False).start()
    rng = random.Random(20261215)
    seeds = requests_to_mangle(plain.port)
    deadline = time.monotonic() + 120
    sent = 0
    while sent < 10000 and time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", plain.port), timeout=5) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            try:
                s.sendall(mangle(rng, rng.choice(seeds)))
                s.shutdown(socket.SHUT_WR)
                s.settimeout(0.05)
                s.recv(4096)
            except OSError:
                pass
        sent += 1
    assert sent == 10000, f"only {sent} requests within the time bound"
    status, _, _ = plain.request("GET", "/favicon.svg")
    assert status == 200
    assert plain.proc.proc.poll() is None
    plain.stop()
