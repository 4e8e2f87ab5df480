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
    # The RTSP demuxer may still say something of its teardown after the capture line ("ret=1 c=24 [$]").
    assert "captured out.ppm" in err.splitlines(), err
    assert "s3cret-pw" not in err
    image = read_ppm(tmp_path / "out.ppm")
    assert pixel(image, 320, 180) == BACKGROUND  # the gap between the tiles
    for x in (160, 480):
        assert max(abs(a - b) for a, b in zip(pixel(image, x, 100), BACKGROUND)) > 30, x


def newest_pixel(folder, x, y, since):
    """The pixel at (x, y) of the newest snapshot written after `since` (wall-clock seconds), or None."""
    shots = [p for p in folder.glob("wall-*.ppm") if p.stat().st_mtime > since]
    for shot in sorted(shots, key=lambda p: p.stat().st_mtime, reverse=True)[:1]:
        try:
            return pixel(read_ppm(shot), x, y)
        except (AssertionError, ValueError, OSError):
            return None  # caught while being written
    return None


def wait_for_picture(folder, since, looks_right, what, timeout=40):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = newest_pixel(folder, 320, 180, since) or seen
        if seen and looks_right(seen):
            return
        time.sleep(0.2)
    pytest.fail(f"the tile never showed {what}; last pixel seen {seen}")


def test_a_dead_server_gets_its_tile_reopened_and_playing_again(start_program, tmp_path):
    if not RTSP_SERVER.exists():
        pytest.skip("the RTSP test server is not in tools/")
    port = free_port()

    def serve(pattern):
        server = start_program(["/usr/bin/python3", str(RTSP_SERVER), "--port", str(port), "--path", "/one",
                                "--auth", "basic", "--user", "viewer", "--password", "s3cret-pw", "--size", "320x180",
                                "--pattern", pattern])
        server.wait_for(r"rtsp-server: ready", timeout=20)
        return server

    server = serve("red")
    write_doc(tmp_path / "wall.json", {"tiles": [tile(f"rtsp://viewer:s3cret-pw@127.0.0.1:{port}/one", "Porch")]})
    shots = tmp_path / "shots"
    env = dict(WALL_ENV, NVWALL_SNAPSHOT_DIR=str(shots), NVWALL_SNAPSHOT_SECS="1")
    wall = start_program([binary("nvwall_render_virtual"), str(tmp_path / "wall.json")], env=env)
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    wait_for_picture(shots, 0, lambda p: p[0] > 180 and p[2] < 80, "the red test picture")

    # The server goes away and comes back with another picture: only frames of the new stream turn the tile blue.
    server.stop(signal.SIGTERM)
    restarted = time.time()
    serve("blue")
    m = wall.wait_for(r"^wall: Porch has had no frames for (\d+)s, reopening it$", timeout=40)
    assert int(m.group(1)) >= 15
    wait_for_picture(shots, restarted, lambda p: p[2] > 180 and p[0] < 80, "the blue test picture")
    assert wall.stop() == 0
    assert "s3cret-pw" not in wall.output
