"""A browser on another address than the hub's own plays live HLS through the hub with `?token=`, the only way a
<video> element can sign in: headless Chromium (Debian's, driven by tools/browser) reaches the hub from 127.0.0.2,
so the hub sees no local caller and every playlist and segment must carry the token."""

import json
import shutil
import socket
import subprocess
import threading

import pytest

from conftest import SOURCE_DIR, free_port, start_program  # noqa: F401 - fixture
from media_hub import RTSP_SERVER, TOKEN, MediaHub, state_template  # noqa: F401 - fixtures

BROWSER = SOURCE_DIR / "tools" / "browser"
FRONT = "cam-front"


class Relay:
    """Listens on 127.0.0.2 and passes each connection to the hub from 127.0.0.2, so that the hub's peer is not
    127.0.0.1 (the kernel would pick 127.0.0.1 as the source of a direct connection)."""

    def __init__(self, target_port):
        self.target = target_port
        self.server = socket.create_server(("127.0.0.2", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.socket()
            upstream.bind(("127.0.0.2", 0))
            upstream.settimeout(10)
            try:
                upstream.connect(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.server.close()


@pytest.fixture
def browser_hub(start_program, tmp_path, state_template):  # noqa: F811
    if not shutil.which("node") or not (BROWSER / "node_modules" / "playwright-core").is_dir() \
            or not shutil.which("chromium"):
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    port = free_port()
    # One key frame a second: the engine's HLS segments are whole groups of pictures.
    cam = start_program(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--path", "/main",
                         "--size", "320x180", "--fps", "30"])
    cam.wait_for(r"rtsp-server: ready", timeout=30)
    h = MediaHub(start_program, tmp_path, state_template)
    h.add_camera(FRONT, "Front", [f"rtsp://127.0.0.1:{port}/main"])
    h.start()
    relay = Relay(h.port)
    yield h, relay
    relay.close()
    if h.proc.proc.poll() is None:
        h.proc.stop()


def play(url, seconds=40):
    out = subprocess.run(["node", str(BROWSER / "browser.js"), "video", url, "--seconds", str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 60)
    assert out.stdout.strip(), out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_a_browser_on_another_address_plays_live_hls_signed_in_by_its_token(browser_hub):
    h, relay = browser_hub
    base = f"http://127.0.0.2:{relay.port}"
    path = f"/api/v1/live/{FRONT}_main/hls"
    # From there the hub asks for a device: the relay really makes the browser a caller from elsewhere.
    import http.client
    con = http.client.HTTPConnection("127.0.0.2", relay.port, timeout=20)
    con.request("GET", path)
    assert con.getresponse().status == 401
    con.close()

    seen = play(f"{base}{path}?token={TOKEN}")
    assert seen.get("error") is None and seen["currentTime"] > 0, seen
    hub_files = [u for u in seen["requests"] if "/api/v1/live/" in u]
    assert any("segment.m4s" in u for u in hub_files) and any("init.mp4" in u for u in hub_files), hub_files
    assert all(f"token={TOKEN}" in u for u in hub_files), hub_files
    # The token never reaches the engine, and no line the hub logged shows it.
    assert not any("token" in r for r in h.engine_requests())
    assert TOKEN not in h.proc.output
