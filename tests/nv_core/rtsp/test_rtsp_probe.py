"""The RTSP probe against a real RTSP server (GStreamer's, tools/rtsp_server) on a loopback port."""

import os
import socket
import time

import pytest

from conftest import SOURCE_DIR, Program, binary, free_port

SERVER = str(SOURCE_DIR / "tools" / "rtsp_server" / "rtsp_server.py")
USER, PASSWORD = "admin", "s3cr3t-pass"


def probe(url, timeout_ms=2000):
    import subprocess
    done = subprocess.run([binary("rtsp_probe_cli"), url, str(timeout_ms)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert PASSWORD not in done.stdout + done.stderr
    return done.stdout.strip()


@pytest.fixture(params=["basic", "digest"])
def server(request):
    port = free_port()
    prog = Program(["/usr/bin/python3", SERVER, "--port", str(port), "--path", "/main", "--path", "/sub",
                    "--auth", request.param, "--user", USER, "--password", PASSWORD])
    try:
        prog.wait_for(r"rtsp-server: ready", timeout=20)
        yield port
    finally:
        prog.stop()


@pytest.mark.parametrize("userinfo,path,verdict", [
    (f"{USER}:{PASSWORD}@", "/main", "confirmed"),
    (f"{USER}:{PASSWORD}@", "/sub", "confirmed"),
    (f"{USER}:wrong@", "/main", "ambiguous"),
    ("", "/main", "ambiguous"),
    (f"{USER}:{PASSWORD}@", "/no/such/stream", "absent"),
])
def test_probe_verdicts(server, userinfo, path, verdict):
    assert probe(f"rtsp://{userinfo}127.0.0.1:{server}{path}") == verdict


def test_closed_port_is_absent_within_the_limit():
    port = free_port()  # nothing listens there
    started = time.monotonic()
    assert probe(f"rtsp://{USER}:{PASSWORD}@127.0.0.1:{port}/main", 1500) == "absent"
    assert time.monotonic() - started < 5


def test_silent_peer_is_absent_after_the_limit():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        started = time.monotonic()
        assert probe(f"rtsp://127.0.0.1:{port}/main", 800) == "absent"
        elapsed = time.monotonic() - started
    assert 0.7 < elapsed < 5
