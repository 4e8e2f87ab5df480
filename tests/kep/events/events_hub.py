"""A hub with the stand-in media engine, fake cameras with PullPoint events and a recordings folder, for the tests
of motion watches, the event log and event stills. Cameras are written into the database before a start."""

import asyncio
import json
import pathlib
import sqlite3
import subprocess
import sys
import time
import urllib.parse

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent.parent / "nv_core" / "onvif"))
from media_hub import TOKEN, MediaHub  # noqa: E402

AUTH = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}


def still(path, box=None, size="320x180"):
    """A gray JPEG, with a white block (x, y, w, h in pixels) when asked."""
    vf = ["-vf", "drawbox=x={}:y={}:w={}:h={}:color=white:t=fill".format(*box)] if box else []
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"color=c=gray:s={size}",
                    *vf, "-frames:v", "1", str(path)], check=True, timeout=30)
    return path


def camera_document(key, name, ip, stream_urls, onvif_port=None, **extra):
    roles = ["main", "sub"]
    doc = {
        "cameraId": {"value": key, "source": "mac"},
        "ip": ip,
        "name": name,
        "streams": [{"name": r.capitalize(), "url": u, "role": r} for r, u in zip(roles, stream_urls)],
        "transport": "tcp",
    }
    if onvif_port:
        doc["onvifPort"] = onvif_port
    doc.update(extra)
    return doc


class EventsHub(MediaHub):
    def __init__(self, start_program, tmp_path, template, extra_env=None):
        self.recordings = tmp_path / "recordings"
        self.recordings.mkdir(exist_ok=True)
        super().__init__(start_program, tmp_path, template,
                         dict({"NVHUB_RECORDINGS": str(self.recordings)}, **(extra_env or {})))
        self.frames = {}

    def put_camera(self, doc):
        con = sqlite3.connect(self.state / "nvhub.db")
        with con:
            con.execute("INSERT OR REPLACE INTO cameras (id, ip, name, added_at, updated_at, document) VALUES "
                        "(?, ?, ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?)",
                        (doc["cameraId"]["value"], doc["ip"], doc["name"], json.dumps(doc)))
        con.close()

    def sql(self, query, *args):
        con = sqlite3.connect(self.state / "nvhub.db", timeout=10)
        try:
            with con:
                return con.execute(query, args).fetchall()
        finally:
            con.close()

    def frame(self, stream, path):
        """The stand-in engine serves the file as the stream's frame from now on."""
        self.frames[stream] = str(path)
        self.switch(frames=self.frames)

    def call(self, method, path, body=None, headers=None, timeout=20):
        data = body if body is None or isinstance(body, (str, bytes)) else json.dumps(body)
        try:
            status, hdrs, raw = self.request(method, path, data, headers or AUTH, timeout=timeout)
        except OSError as e:
            pytest.fail(f"{method} {path}: {e}; output:\n{self.proc.output}")
        try:
            return status, hdrs, json.loads(raw) if raw else None
        except ValueError:
            return status, hdrs, raw

    def events(self, **query):
        status, _, body = self.call("GET", "/api/v1/events?" + urllib.parse.urlencode(query))
        assert status == 200, body
        return body

    def watch(self, key):
        for w in self.events()["watches"]:
            if w["cameraId"] == key:
                return w
        return None

    def wait_until(self, check, timeout=60.0, what=""):
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                pytest.fail(f"{what} did not happen; output:\n{self.proc.output}")
            time.sleep(0.1)

    def wait_watch(self, key, state, timeout=20.0):
        return self.wait_until(lambda: (self.watch(key) or {}).get("state") == state and self.watch(key), timeout,
                               f"watch {key} {state}")

    def log_count(self, text):
        return sum(text in line for line in self.proc.lines)

    def start(self, wait_running=False):
        self.proc = self.start_program([__import__("conftest").binary("nvhub")], env=self.env)
        self.proc.wait_for(r"listening on http://", timeout=60)
        self.wait_state("running")
        return self

    def restart(self, extra_env=None, remove_env=()):
        if self.proc and self.proc.proc.poll() is None:
            assert self.proc.stop() == 0, self.proc.output
        self.env.update(extra_env or {})
        for name in remove_env:
            self.env.pop(name, None)
        return self.start(wait_running=False)


class PushListener:
    """A client of /api/v1/ws in a thread of its own: every message it gets, in order."""

    def __init__(self, port):
        import threading
        self.messages = []
        self.url = f"ws://127.0.0.1:{port}/api/v1/ws?token={TOKEN}"
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),), daemon=True)
        self.thread.start()
        assert self.ready.wait(10), "the push socket did not open"

    async def _run(self):
        import websockets
        async with websockets.connect(self.url, open_timeout=10) as ws:
            self.ws = ws
            self.ready.set()
            try:
                async for text in ws:
                    self.messages.append(json.loads(text))
            except websockets.ConnectionClosed:
                pass

    def close(self):
        if self.loop.is_running():
            asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop).result(5)
        self.thread.join(5)
