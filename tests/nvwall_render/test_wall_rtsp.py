"""Tiles playing H.264 from the loopback RTSP test server: a signed-in stream on the wall, and a server that dies."""

import os
import signal
import subprocess
import time

import pytest

from wall_helpers import RTSP_SERVER, WALL_ENV, binary, free_port, pixel, read_ppm, tile, write_doc

BACKGROUND = (7, 11, 22)


@pytest.fixture
def rtsp(start_program):
    if not RTSP_SERVER.exists():
        pytest.skip("the RTSP test server is not in tools/")
    port = free_port()
    server = start_program(["/usr/bin/python3", str(RTSP_SERVER), "--port", str(port), "--path", "/one",
                            "--path", "/two", "--auth", "basic", "--user", "viewer", "--password", "s3cret-pw",
                            "--size", "320x180"])
    server.wait_for(r"rtsp-server: ready", timeout=20)
    return server, f"rtsp://viewer:s3cret-pw@127.0.0.1:{port}"


def test_two_rtsp_tiles_are_captured(rtsp, tmp_path):
    _, base = rtsp
    write_doc(tmp_path / "wall.json", {"tiles": [tile(base + "/one", "One", 0, 0, 0.5, 1),
                                                 tile(base + "/two", "Two", 0.5, 0, 0.5, 1)]})
    env = {**os.environ, **WALL_ENV, "NVWALL_CAPTURE_AT": "400"}
    p = subprocess.run([binary("nvwall_render_virtual"), "--capture", "wall.json", "out.ppm"], cwd=tmp_path, env=env,
                       capture_output=True, timeout=120)
    err = p.stderr.decode()
    assert p.returncode == 0, err
    assert err.splitlines()[-1] == "captured out.ppm"
    assert "s3cret-pw" not in err
    image = read_ppm(tmp_path / "out.ppm")
    assert pixel(image, 320, 180) == BACKGROUND  # the gap between the tiles
    for x in (160, 480):
        assert max(abs(a - b) for a, b in zip(pixel(image, x, 100), BACKGROUND)) > 30, x


def test_a_dead_server_gets_its_tile_reopened(rtsp, start_program, tmp_path):
    server, base = rtsp
    write_doc(tmp_path / "wall.json", {"tiles": [tile(base + "/one", "Porch")]})
    wall = start_program([binary("nvwall_render_virtual"), str(tmp_path / "wall.json")], env=WALL_ENV)
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    time.sleep(3.0)  # playing by now
    server.stop(signal.SIGTERM)
    m = wall.wait_for(r"^wall: Porch has had no frames for (\d+)s, reopening it$", timeout=30)
    assert int(m.group(1)) >= 15
    assert wall.stop() == 0
    assert "s3cret-pw" not in wall.output
