"""A hub running the stand-in media engine over a loopback camera, for the integration tests of live view.

The state folder is made once per test module by a first start of the hub (which creates its database);
each test then gets a copy with its own cameras written into the database, and its own ports."""

import hashlib
import http.client
import json
import os
import pathlib
import shutil
import sqlite3
import time

import pytest

from conftest import SOURCE_DIR, Program, binary, free_port

ENGINE = str(SOURCE_DIR / "tools" / "engine" / "engine.py")
RTSP_SERVER = str(SOURCE_DIR / "tools" / "rtsp_server" / "rtsp_server.py")
TOKEN = "media-test-token"


def camera_document(cam_id, name, urls, transport="tcp"):
    roles = ["main", "sub"] + ["extra"] * max(0, len(urls) - 2)
    return {
        "cameraId": {"value": cam_id, "source": "mac"},
        "ip": "127.0.0.1",
        "name": name,
        "streams": [{"name": r.capitalize(), "url": u, "role": r} for r, u in zip(roles, urls)],
        "transport": transport,
    }


class MediaHub:
    def __init__(self, start_program, tmp_path, template, extra_env=None):
        self.start_program = start_program
        self.tmp = tmp_path
        self.state = tmp_path / "state"
        shutil.copytree(template, self.state, symlinks=True)
        self.port = free_port()
        self.api_port = free_port()
        self.rtsp_port = free_port()
        self.control = tmp_path / "engine-control.json"
        self.requests = tmp_path / "engine-requests.log"
        self.env = {
            "NVHUB_STATE_DIR": str(self.state),
            "NVHUB_ADDRESS": "127.0.0.1",
            "NVHUB_PORT": str(self.port),
            "NVHUB_TLS": "0",
            "NVHUB_ADVERTISE": "0",
            "NVHUB_GO2RTC": ENGINE,
            "NVHUB_GO2RTC_API": str(self.api_port),
            "NVHUB_GO2RTC_RTSP": str(self.rtsp_port),
            "NVHUB_GO2RTC_SRTP": str(free_port()),
            "NVHUB_GO2RTC_WEBRTC": str(free_port()),
            "NVENGINE_CONTROL": str(self.control),
            "NVENGINE_REQUEST_LOG": str(self.requests),
        }
        self.env.update(extra_env or {})
        self.proc = None

    def add_camera(self, cam_id, name, urls, transport="tcp"):
        con = sqlite3.connect(self.state / "nvhub.db")
        with con:
            con.execute("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES "
                        "(?, '127.0.0.1', ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?)",
                        (cam_id, name, json.dumps(camera_document(cam_id, name, urls, transport))))
        con.close()

    def switch(self, **switches):
        self.control.write_text(json.dumps(switches))

    def start(self, wait_running=True, timeout=60):
        self.proc = self.start_program([binary("nvhub")], env=self.env)
        self.proc.wait_for(r"listening on http://", timeout=timeout)
        if wait_running:
            self.wait_state("running")
        return self

    def request(self, method, path, body=None, headers=None, timeout=20):
        con = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            con.request(method, path, body=body, headers=headers or {})
            r = con.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            con.close()

    def live(self, headers=None):
        status, _, body = self.request("GET", "/api/v1/live", headers=headers)
        assert status == 200, body
        return json.loads(body)

    def wait_state(self, state, timeout=60):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.live()["mediaState"]
            if seen == state:
                return
            time.sleep(0.1)
        pytest.fail(f"media state stayed {seen!r}, not {state!r}; output:\n{self.proc.output}")

    def engine_pids(self):
        return [int(m) for m in __import__("re").findall(r"go2rtc started \(pid (\d+)\)", self.proc.output)]

    def engine_requests(self):
        try:
            return self.requests.read_text().splitlines()
        except FileNotFoundError:
            return []


def make_template(folder):
    """A state folder after one start of the hub: database, identity and restream account, and a paired device."""
    state = folder / "state"
    env = dict(os.environ, NVHUB_STATE_DIR=str(state), NVHUB_ADDRESS="127.0.0.1", NVHUB_PORT=str(free_port()),
               NVHUB_TLS="0", NVHUB_ADVERTISE="0", NVHUB_GO2RTC="/nonexistent")
    hub = Program([binary("nvhub")], env=env)
    try:
        hub.wait_for(r"listening on http://")
        assert hub.stop() == 0
    finally:
        if hub.proc.poll() is None:
            hub.proc.kill()
    con = sqlite3.connect(state / "nvhub.db")
    with con:
        con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                    "expires_at, revoked) VALUES ('phone', 'Phone', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                    "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                    (hashlib.sha256(TOKEN.encode()).hexdigest(),))
    con.close()
    for name in ("go2rtc.yaml",):
        (state / name).unlink(missing_ok=True)
    return state


@pytest.fixture(scope="module")
def state_template(tmp_path_factory):
    return make_template(tmp_path_factory.mktemp("template"))


@pytest.fixture(scope="module")
def camera_server(tmp_path_factory):
    """One loopback RTSP camera with /main and /sub for the whole module."""
    port = free_port()
    cam = Program(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--path", "/main", "--path", "/sub",
                   "--size", "320x180", "--fps", "10"])
    try:
        cam.wait_for(r"rtsp-server: ready", timeout=30)
        yield f"rtsp://127.0.0.1:{port}"
    finally:
        if cam.proc.poll() is None:
            cam.stop()
