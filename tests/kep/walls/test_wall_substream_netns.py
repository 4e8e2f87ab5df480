"""The search for a camera's unadvertised substream, as it meets cameras on a LAN: the hub (with its engine and
renderer) in one network namespace, two fake cameras on port 554 of another, joined by a veth pair. The camera
that advertises a 1080p sub stream also serves 640 x 360 at a path no profile names; the other has no account."""

import json
import pathlib
import re
import sqlite3
import subprocess
import time

import pytest

from conftest import SOURCE_DIR
from netns_helpers import ip, veth_namespaces
from wall_hub import WallHub, fake_screen, need_namespaces, wait_until
from media_hub import state_template  # noqa: E402,F401  (fixture; wall_hub puts it on the path)

FAKE_CAMERA = str(SOURCE_DIR / "tools" / "fake_camera" / "fake_camera.py")
PASSWORD = "Pw-4-walls-9q"
PORCH, YARD = "cam-search-porch", "cam-search-yard"
PROFILES = [{"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/main"},
            {"token": "sub", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/sub"}]


def camera_row(hub, cam_id, name, address, account):
    prefix = f"rtsp://{account}@{address}:554" if account else f"rtsp://{address}:554"
    doc = {"cameraId": {"value": cam_id, "source": "mac"}, "ip": address, "name": name, "transport": "tcp",
           "streams": [{"name": "Main", "url": prefix + "/main", "role": "main", "width": 1920, "height": 1080},
                       {"name": "Sub", "url": prefix + "/sub", "role": "sub", "width": 1920, "height": 1080}]}
    con = sqlite3.connect(hub.state / "nvhub.db")
    with con:
        con.execute("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES "
                    "(?, ?, ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?)",
                    (cam_id, address, name, json.dumps(doc)))
    con.close()


def fake_camera(start_program, tmp, ns, address, rtsp):
    scenario = tmp / f"camera-{address}.json"
    scenario.write_text(json.dumps({"user": "admin", "password": PASSWORD, "profiles": PROFILES, "rtsp": rtsp,
                                    "discovery": {"unicast": False, "multicast": False}}))
    cam = start_program(["ip", "netns", "exec", ns, "/usr/bin/python3", FAKE_CAMERA, "--scenario", str(scenario),
                         "--address", address, "--port", "8899", "--rtsp-port", "554"])
    cam.wait_for(r"fake-camera: ready", timeout=30)
    return cam


def in_ns(ns, method, port, path, body=None):
    argv = ["ip", "netns", "exec", ns, "curl", "-s", "--max-time", "20", "-X", method, "-w", "\n%{http_code}",
            "-H", "content-type: application/json", f"http://127.0.0.1:{port}{path}"]
    if body is not None:
        argv += ["--data", json.dumps(body)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    text, _, code = done.stdout.rpartition("\n")
    return int(code or 0), json.loads(text) if text.strip() else None


def descendants(pid):
    """Every process below `pid`, from each one's parent in /proc."""
    parents = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            parents[int(stat.parent.name)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    out, frontier = [], [pid]
    while frontier:
        p = frontier.pop()
        kids = [c for c, parent in parents.items() if parent == p]
        out += kids
        frontier += kids
    return out


def ahead_of_the_neighbours(start_program):
    """start_program with its programs raised above a loaded machine's other work: each candidate path gets the
    product's 4 s, through two stand-in media servers and ffprobe, and six times as many runnable threads as cores
    stretch that chain past 10 s while it needs a fraction of a second of CPU."""
    def start(argv, env=None, cwd=None):
        return start_program(["nice", "-n", "-10", *argv], env=env, cwd=cwd)
    return start


def test_a_real_substream_is_found_through_probe_streams_and_saved(start_program, tmp_path,
                                                                   state_template):  # noqa: F811
    need_namespaces()
    start_program = ahead_of_the_neighbours(start_program)
    with veth_namespaces("nvws", "10.99.0.1/24", "10.99.0.2/24") as (hub_ns, cam_ns, _, cam_dev):
        ip("-n", cam_ns, "addr", "add", "10.99.0.3/24", "dev", cam_dev)
        porch = fake_camera(start_program, tmp_path, cam_ns, "10.99.0.2",
                            {"auth": "digest", "size": "1920x1080", "fps": 15,
                             "extra_paths": ["/Streaming/Channels/102"],
                             "sizes": {"/Streaming/Channels/102": "640x360"}})
        yard = fake_camera(start_program, tmp_path, cam_ns, "10.99.0.3", {"auth": "none", "size": "1920x1080", "fps": 5})
        hub = WallHub(start_program, tmp_path / "hub", state_template)
        fake_screen(hub.drm, mode="1920x1080")
        camera_row(hub, YARD, "Yard", "10.99.0.3", None)
        camera_row(hub, PORCH, "Porch", "10.99.0.2", f"admin:{PASSWORD}")
        hub.start(wait_running=False, netns=hub_ns)
        hub.proc.wait_for(r"go2rtc API is answering", timeout=30)
        tiles = [{"cameraId": cam, "stream": "sub", "x": n / 4, "y": 0, "w": 0.25, "h": 0.25}
                 for n, cam in enumerate((YARD, PORCH))]
        code, r = in_ns(hub_ns, "PUT", hub.port, "/api/v1/walls",
                        {"walls": [{"id": "lan", "output": "HDMI-A-1", "tiles": tiles}]})
        assert code == 200, r

        # While the search runs, no child of the hub carries the camera's password on its command line.
        found = re.compile(r"wall: Porch has a real substream at /Streaming/Channels/102 \(640x360, advertised "
                           r"1920x1080\)")
        deadline = time.monotonic() + 180
        checked = 0
        while not found.search(hub.proc.output):
            assert time.monotonic() < deadline, hub.proc.output
            for child in descendants(hub.proc.proc.pid):
                try:
                    cmdline = pathlib.Path(f"/proc/{child}/cmdline").read_bytes()
                except OSError:
                    continue
                checked += 1
                assert PASSWORD.encode() not in cmdline, cmdline
            time.sleep(0.05)
        assert checked > 0

        requests = hub.engine_requests()
        puts = [i for i, r in enumerate(requests) if r.startswith("PUT name=wallprobe_1 src=")]
        deletes = [i for i, r in enumerate(requests) if r == "DELETE name=wallprobe_1 src="]
        assert puts and deletes and puts[0] < deletes[0], requests
        assert "@10.99.0.2:554/" in requests[puts[0]]
        # The camera without an account was examined without a single probe: no probe stream for it, and its
        # server saw only the engine's reads of its advertised sub stream.
        assert not [r for r in requests if r.startswith("PUT name=wallprobe_") and "10.99.0.3" in r]
        assert set(re.findall(r"rtsp-server: DESCRIBE (\S+)", yard.output)) <= {"/sub"}, yard.output
        assert "rtsp-server: DESCRIBE /Streaming/Channels/102" in porch.output

        hub.proc.wait_for(r"substream for Porch: 640x360 at a path the camera did not advertise; saved", timeout=30)
        code, r = in_ns(hub_ns, "GET", hub.port, "/api/v1/cameras")
        assert code == 200, r
        [camera] = [c for c in r["cameras"] if c["name"] == "Porch"]
        last = camera["streams"][-1]
        assert last["url"].endswith("@10.99.0.2:554/Streaming/Channels/102") and PASSWORD not in json.dumps(r), last
        con = sqlite3.connect(hub.state / "nvhub.db")
        stored = json.loads(con.execute("SELECT document FROM cameras WHERE id = ?", (PORCH,)).fetchone()[0])
        con.close()
        assert (stored["streams"][-1]["width"], stored["streams"][-1]["height"]) == (640, 360), stored["streams"]
        assert hub.proc.stop() == 0
        assert PASSWORD not in hub.proc.output
