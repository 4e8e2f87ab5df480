"""A hub that drives the wall renderer on fake screens: the hub runs in a private mount namespace of its own where
the test's folder of fake connectors stands in for /sys/class/drm (this machine has no DRM card), the renderer is
the built nvwall_render_virtual on virtual screens, and the stand-in media engine restreams a loopback camera."""

import hashlib
import json
import os
import pathlib
import sqlite3
import sys
import time

import pytest

from conftest import SOURCE_DIR, binary

sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "media"))
from media_hub import MediaHub, TOKEN, camera_document  # noqa: E402,F401

STANDINS = str(SOURCE_DIR / "tools" / "host_standins")
TABLET_TOKEN = "walls-tablet-token"
# The renderer on llvmpipe: one small virtual screen, software decoding, few threads (as its own tests run it).
RENDERER_ENV = {"NVWALL_VIRTUAL_SCREENS": "HDMI-A-1:640x360", "NVWALL_HWDEC": "no", "LP_NUM_THREADS": "2"}

# Mounts the fake connectors over /sys/class/drm in a mount namespace of the hub's own, then becomes the hub.
_WRAP = ('mount -t tmpfs -o mode=0755 nvsysclass /sys/class && mkdir /sys/class/drm && '
         'mount --bind "$0" /sys/class/drm && exec "$@"')


def need_namespaces():
    if os.geteuid() != 0:
        pytest.skip("needs root to make a mount namespace")


def fake_screen(folder, connected=True, mode="640x360"):
    card = pathlib.Path(folder) / "card0-HDMI-A-1"
    card.mkdir(parents=True, exist_ok=True)
    (card / "status").write_text("connected\n" if connected else "disconnected\n")
    (card / "modes").write_text(mode + "\n")


def wrapped(drm, argv, netns=None):
    cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", _WRAP, str(drm), *argv]
    return (["ip", "netns", "exec", netns] if netns else []) + cmd


def add_device(state, device_id, token, platform="ios"):
    con = sqlite3.connect(state / "nvhub.db")
    with con:
        con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                    "expires_at, revoked) VALUES (?, ?, 'admin', ?, ?, '2026-01-01T00:00:00.000Z', "
                    "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                    (device_id, device_id.capitalize(), platform, hashlib.sha256(token.encode()).hexdigest()))
    con.close()


class WallHub(MediaHub):
    def __init__(self, start_program, tmp_path, template, renderer="nvwall_render_virtual", extra_env=None):
        env = dict(RENDERER_ENV, NVHUB_WALL_RENDERER=binary(renderer), PATH=STANDINS + ":" + os.environ["PATH"])
        env.update(extra_env or {})
        super().__init__(start_program, tmp_path, template, env)
        self.drm = tmp_path / "drm"
        fake_screen(self.drm)

    def start(self, wait_running=True, netns=None):
        """Inside a network namespace the host cannot reach the hub: the caller waits and asks through the
        namespace."""
        self.proc = self.start_program(wrapped(self.drm, [binary("nvhub")], netns=netns), env=self.env)
        self.proc.wait_for(r"listening on http://")
        if wait_running:
            self.wait_state("running")
        return self

    def call(self, method, path, body=None, token=None):
        headers = {"content-type": "application/json"}
        if token:
            headers["authorization"] = "Bearer " + token
        data = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
        status, _, raw = self.request(method, path, body=data, headers=headers)
        return status, json.loads(raw) if raw else None

    def document(self):
        return json.loads((self.state / "wall.json").read_text())

    def wait_document(self, test, timeout=20):
        deadline = time.monotonic() + timeout
        doc = None
        while time.monotonic() < deadline:
            try:
                doc = self.document()
                if test(doc):
                    return doc
            except (FileNotFoundError, json.JSONDecodeError):
                pass
            time.sleep(0.1)
        pytest.fail(f"the wall document never passed the test; last: {doc}\n{self.proc.output}")

    def renderer_pids(self):
        import re
        return [int(m) for m in re.findall(r"wall renderer started \(pid (\d+)\)", self.proc.output)]

    def renderer_environ(self, pid):
        """A renderer's environment once its exec has finished: read before that, /proc shows the hub's environment
        (between fork and exec) or none at all (while exec builds the new stack)."""
        renderer = os.path.realpath(self.env["NVHUB_WALL_RENDERER"])
        env = []

        def execed():
            nonlocal env
            try:
                if os.path.realpath(f"/proc/{pid}/exe") != renderer:
                    return False
                env = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            except (FileNotFoundError, ProcessLookupError):
                return False
            return env != [b""]
        wait_until(execed, what=f"renderer {pid} running its own binary")
        return env

    def count(self, text):
        return self.proc.output.count(text)


def alive(pid):
    """Whether the process exists and is not a zombie."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def wait_until(test, timeout=20, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.1)
    pytest.fail(f"{what} did not come true within {timeout}s")


def ppm_to_png(ppm, png):
    """The renderer's PPM snapshot as a PNG, which zbarimg reads."""
    import struct
    import zlib
    parts = pathlib.Path(ppm).read_bytes().split(b"\n", 3)
    width, height = (int(v) for v in parts[1].split())
    pixels = parts[3]
    rows = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    pathlib.Path(png).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6))
                                  + chunk(b"IEND", b""))
