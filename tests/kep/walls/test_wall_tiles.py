"""Right-sized wall tiles against the real hub, the stand-in engine (which downscales "ffmpeg:" sources), a
loopback camera sending 1080p and the renderer on a virtual screen: an oversized tile plays a downscaled stream of
the engine, a measurement that changes a tile reloads the wall, the stream is retired with its wall and asked
again of a restarted engine, and an ffprobe that never ends is killed at its limit while the API keeps answering."""

import json
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import Program, free_port
from wall_hub import WallHub, alive, fake_screen, need_namespaces, wait_until
from media_hub import RTSP_SERVER, state_template  # noqa: E402,F401  (fixture; wall_hub puts it on the path)

CAM, CAM2, CAM3 = "cam-tiles-1", "cam-tiles-2", "cam-tiles-3"


@pytest.fixture(scope="module")
def camera_1080p():
    """A loopback camera without an account whose every path sends 1920 x 1080."""
    port = free_port()
    cam = Program(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--path", "/main", "--path", "/sub",
                   "--path", "/big", "--size", "1920x1080", "--fps", "5"])
    try:
        cam.wait_for(r"rtsp-server: ready", timeout=30)
        yield f"rtsp://127.0.0.1:{port}"
    finally:
        if cam.proc.poll() is None:
            cam.stop()


def add_camera(hub, cam_id, name, main, sub, sub_size):
    """A camera whose sub stream advertises `sub_size` (width, height)."""
    doc = {"cameraId": {"value": cam_id, "source": "mac"}, "ip": "127.0.0.1", "name": name, "transport": "tcp",
           "streams": [{"name": "Main", "url": main, "role": "main", "width": 1920, "height": 1080},
                       {"name": "Sub", "url": sub, "role": "sub", "width": sub_size[0], "height": sub_size[1]}]}
    con = sqlite3.connect(hub.state / "nvhub.db")
    with con:
        con.execute("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES "
                    "(?, '127.0.0.1', ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?)",
                    (cam_id, name, json.dumps(doc)))
    con.close()


def quarter(cam_id, n=0):
    """A tile of a 4 x 4 wall."""
    return {"cameraId": cam_id, "stream": "sub", "x": (n % 4) / 4, "y": (n // 4) / 4, "w": 0.25, "h": 0.25}


def wall(*tiles):
    return {"walls": [{"id": "den", "output": "HDMI-A-1", "tiles": list(tiles)}]}


def make_hub(start_program, tmp, template, camera, downscale=True):
    env = {"NV_FFPROBE_LOG": str(tmp / "ffprobe.log"), "NV_FFPROBE_HANG_WHILE": str(tmp / "ffprobe-hangs")}
    if downscale:
        env["NVHUB_WALL_DOWNSCALE"] = "1"
    h = WallHub(start_program, tmp, template, extra_env=env)
    fake_screen(h.drm, mode="1920x1080")  # tiles of a 4 x 4 wall are 480 x 270 pixels
    add_camera(h, CAM, "Porch", f"{camera}/main", f"{camera}/sub", (1920, 1080))
    add_camera(h, CAM2, "Garage", f"{camera}/main", f"{camera}/big", (640, 360))
    add_camera(h, CAM3, "Shed", f"{camera}/main", f"{camera}/big", (640, 360))
    return h.start()


@pytest.fixture(scope="module")
def hub(tmp_path_factory, state_template, camera_1080p):  # noqa: F811
    need_namespaces()
    started = []

    def start_program(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    h = make_hub(start_program, tmp_path_factory.mktemp("tiles"), state_template, camera_1080p)
    yield h
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def put_line(hub, cam_id):
    return (f"PUT name=wall_{cam_id} src=ffmpeg:rtsp://127.0.0.1:{hub.rtsp_port}/{cam_id}_sub"
            "#video=h264#hardware#width=480#height=270#raw=-r 12")


def probe_size(hub, name):
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                          "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                          f"rtsp://127.0.0.1:{hub.rtsp_port}/{name}"], capture_output=True, text=True, timeout=60)
    return out.stdout.strip() or out.stderr.strip()


def playing(hub, since=0):
    report = hub.state / "wall-health.json"
    try:
        if json.loads(report.read_text()).get("at", 0) < since:
            return False
    except (OSError, ValueError):
        return False
    wall_health = hub.call("GET", "/api/v1/system/health")[1].get("wall")
    return wall_health is not None and wall_health["fps"] > 0 and wall_health["tiles"] >= 1


def line_after(hub, index, pattern):
    return any(re.search(pattern, line) for line in hub.proc.lines[index:])


def test_an_oversized_tile_plays_a_stream_the_engine_downscales(hub):
    assert hub.call("PUT", "/api/v1/walls", wall(quarter(CAM)))[0] == 200
    wait_until(lambda: put_line(hub, CAM) in hub.engine_requests(), timeout=30, what="the downscaled stream's PUT")
    doc = hub.wait_document(lambda d: d.get("tiles"))
    assert doc["tiles"][0]["url"].endswith(f"@127.0.0.1:{hub.rtsp_port}/wall_{CAM}"), doc
    assert probe_size(hub, f"wall_{CAM}") == "480,270"
    wait_until(lambda: playing(hub), timeout=60, what="the renderer playing the tile")


def test_a_measurement_that_changes_a_tile_reloads_the_wall(hub):
    _, password = (hub.state / "keys" / "restream").read_text().strip().split(":", 1)
    mark = len(hub.proc.lines)
    assert hub.call("PUT", "/api/v1/walls", wall(quarter(CAM), quarter(CAM2, 1)))[0] == 200
    # Garage advertises 640 x 360, which fits its tile: it starts on its restream, and measuring finds 1080p.
    m = hub.proc.wait_for(r"wall: measuring Garage changed its tile \(1920x1080\), now (\S+); reloading the wall",
                          timeout=60)
    assert m.group(1).endswith(f"/wall_{CAM2}") and password not in m.group(0), m.group(0)
    index = next(i for i, line in enumerate(hub.proc.lines) if i >= mark and "wall: measuring Garage" in line)
    wait_until(lambda: line_after(hub, index, r"renderer told to reload") and
               line_after(hub, index, r"wall: reloaded 2 tiles"), timeout=30, what="the renderer's reload")
    assert hub.document()["tiles"][1]["url"].endswith(f"/wall_{CAM2}")
    wait_until(lambda: put_line(hub, CAM2) in hub.engine_requests(), timeout=20,
               what="Garage's downscaled stream")


def test_an_ffprobe_that_never_ends_is_killed_at_its_limit_and_the_api_keeps_answering(hub):
    hangs = pathlib.Path(hub.env["NV_FFPROBE_HANG_WHILE"])
    log = pathlib.Path(hub.env["NV_FFPROBE_LOG"])
    hangs.write_text("")
    try:
        assert hub.call("PUT", "/api/v1/walls", wall(quarter(CAM), quarter(CAM3, 1)))[0] == 200

        def probe_pids():
            try:
                return [int(line.split()[0]) for line in log.read_text().splitlines() if f"/{CAM3}_sub" in line]
            except FileNotFoundError:
                return []
        wait_until(lambda: probe_pids(), timeout=30, what="an ffprobe of Shed's stream")
        started = time.monotonic()
        took = []
        while time.monotonic() - started < 14:  # the probe's limit is 12 s
            t = time.monotonic()
            assert hub.call("GET", "/api/v1/walls")[0] == 200
            took.append(time.monotonic() - t)
            time.sleep(0.05)
        pids = probe_pids()
        # Killed and reaped: not even a zombie is left.
        assert not [p for p in pids if pathlib.Path(f"/proc/{p}").exists()], pids
        # Judged by most answers: a loaded machine may hold one back now and then.
        assert max(took) < 1.0 and sorted(took)[int(len(took) * 0.8)] < 0.1, took
    finally:
        hangs.unlink(missing_ok=True)


def test_a_restarted_engine_is_asked_for_the_downscaled_stream_again(hub):
    assert hub.call("PUT", "/api/v1/walls", wall(quarter(CAM)))[0] == 200
    wait_until(lambda: put_line(hub, CAM) in hub.engine_requests(), timeout=20, what="the first PUT")
    asked = hub.engine_requests().count(put_line(hub, CAM))
    engines = hub.engine_pids()
    os.kill(engines[-1], signal.SIGKILL)
    wait_until(lambda: len(hub.engine_pids()) > len(engines), timeout=30, what="a new engine")
    wait_until(lambda: hub.engine_requests().count(put_line(hub, CAM)) > asked, timeout=30,
               what="the downscaled stream asked of the new engine")
    assert probe_size(hub, f"wall_{CAM}") == "480,270"
    since = int(time.time())
    wait_until(lambda: playing(hub, since), timeout=60, what="the tile playing again")


def test_removing_the_wall_retires_its_downscaled_streams(hub):
    assert hub.call("DELETE", "/api/v1/walls/den")[0] == 200
    hub.proc.wait_for(rf"wall: retired downscaled stream wall_{CAM}", timeout=20)
    assert f"DELETE name=wall_{CAM} src=" in hub.engine_requests()


def test_without_the_switch_a_tile_keeps_its_restream(tmp_path, start_program, state_template,  # noqa: F811
                                                      camera_1080p):
    need_namespaces()
    h = make_hub(start_program, tmp_path, state_template, camera_1080p, downscale=False)
    assert h.call("PUT", "/api/v1/walls", wall(quarter(CAM2)))[0] == 200
    log = tmp_path / "ffprobe.log"

    def measured():
        try:
            pids = [int(line.split()[0]) for line in log.read_text().splitlines() if f"/{CAM2}_sub" in line]
        except FileNotFoundError:
            return False
        return pids and not any(alive(p) for p in pids)
    wait_until(measured, timeout=40, what="Garage measured")
    time.sleep(1)
    assert "changed its tile" not in h.proc.output
    assert h.document()["tiles"][0]["url"].endswith(f"@127.0.0.1:{h.rtsp_port}/{CAM2}_sub")
    assert not [r for r in h.engine_requests() if r.startswith("PUT name=wall_")]
    assert h.proc.stop() == 0
