"""The overlay on the virtual display: the setup card's QR code and texts, state borders, the health file and
statistics line, and the screen memory that wakes a screen which reports nothing."""

import json
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

from wall_helpers import WALL_ENV, binary, free_port, pixel, read_ppm, tile, write_doc

REFERENCE = os.path.join(os.path.dirname(__file__), "reference")
SLATE = (173, 184, 199)  # 0.68, 0.72, 0.78
SETUP_URL = "https://norvalight.local:8443/#setup=Zq4-t0ken"


def capture(tmp_path, doc, env, at=12, name="doc.json", out="out.ppm"):
    write_doc(tmp_path / name, doc)
    p = subprocess.run([binary("nvwall_render_virtual"), "--capture", name, out], cwd=tmp_path,
                       env={**os.environ, **WALL_ENV, "NVWALL_CAPTURE_AT": str(at), **env}, capture_output=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    return read_ppm(tmp_path / out)


def qr_rows(text):
    """The module rows of a QR code for the text, as qrencode makes them (1 for a dark module)."""
    out = subprocess.run(["qrencode", "-m", "0", "-t", "ASCII", text], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    return [line[0::2].replace("#", "1").replace(" ", "0") for line in out.splitlines() if line]


def png_rgb(path, tmp_path):
    """A PNG decoded to (width, height, rgb bytes) by ffmpeg."""
    ppm = tmp_path / (os.path.basename(path) + ".ppm")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(path), str(ppm)], check=True,
                   timeout=60)
    return read_ppm(ppm)


def region_difference(a, b, box):
    """Mean absolute difference of two images over a box (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box
    total = count = 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            total += sum(abs(p - q) for p, q in zip(pixel(a, x, y), pixel(b, x, y)))
            count += 3
    return total / count


def bright_pixels(image, box):
    x0, y0, x1, y1 = box
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if min(pixel(image, x, y)) > 200)


@pytest.mark.skipif(not (shutil.which("qrencode") and shutil.which("zbarimg")), reason="qrencode or zbarimg missing")
def test_setup_card_shows_a_readable_code_its_headline_and_url(tmp_path):
    doc = {"setup": {"url": SETUP_URL, "headline": "Set up this Hub", "body": "Open the app on your phone",
                     "modules": qr_rows(SETUP_URL)}}
    image = capture(tmp_path, doc, {"NVWALL_VIRTUAL_SCREENS": "HDMI-A-1:960x540"})
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(tmp_path / "out.ppm"),
                    str(tmp_path / "card.png")], check=True, timeout=60)
    scan = subprocess.run(["zbarimg", "-q", "--raw", str(tmp_path / "card.png")], capture_output=True, text=True,
                          timeout=60)
    assert scan.stdout.strip() == SETUP_URL, scan.stderr
    # Headline (baseline 0.19 H) and URL (under the code) against the reference, with room for antialiasing.
    reference = png_rgb(os.path.join(REFERENCE, "setup_card_960x540.png"), tmp_path)
    headline, url = (300, 70, 660, 110), (250, 436, 710, 455)
    for box in (headline, url):
        assert bright_pixels(image, box) > 100, box
        assert region_difference(image, reference, box) < 6, box
    assert pixel(image, 5, 5) == (7, 10, 23)  # the card's background hides the wall


def test_a_down_tile_shows_the_slate_border_and_no_chrome_draws_none(tmp_path):
    dead = f"rtsp://127.0.0.1:{free_port()}/gone"
    doc = {"tiles": [tile(dead, "Gate", 0, 0, 0.5, 1, cameraId="gate"),
                     tile(dead, "Yard", 0.5, 0, 0.5, 1, cameraId="yard")],
           "state": {"gate": {"link": "down"}}}
    image = capture(tmp_path, doc, {})
    # 640x360 draws at scale 0.6: the 3-unit border covers 2.4 to 4.2 px inside the screen edge.
    for x, y in [(3, 180), (160, 3), (316, 180)]:
        assert max(abs(a - b) for a, b in zip(pixel(image, x, y), SLATE)) <= 6, (x, y, pixel(image, x, y))
    assert pixel(image, 323, 180) != pixel(image, 3, 180)  # the other tile has no state: no border
    plain = capture(tmp_path, doc, {"NVWALL_NO_CHROME": "1"}, out="plain.ppm")
    for x, y in [(3, 180), (160, 3)]:
        assert max(abs(a - b) for a, b in zip(pixel(plain, x, y), SLATE)) > 60, (x, y)


def test_health_file_statistics_and_screen_memory(start_program, tmp_path, streams):
    doc = {"screens": [{"output": "HDMI-A-1", "tiles": [tile(streams["red"], "Porch", cameraId="porch")]},
                       {"output": "DP-9", "tiles": [tile(streams["blue"], "Attic")]}]}
    path = tmp_path / "wall.json"
    write_doc(path, doc)
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=WALL_ENV)
    wall.wait_for(r"^wall: remembering HDMI-A-1 at 640x360@60 to wake it if it sleeps$")
    line = wall.wait_for(r"^wall: \d+ composites \[.*\] cpu -?\d+% load \S+ rss \S+ kB \| per pass: render \d+ms "
                         r"comp \d+ms present \d+ms \(swap \d+ms flip \d+ms \[lock \d+ addfb \d+ wait \d+\] "
                         r"gpu \d+ms\) \| Porch=\d+f/", timeout=60)
    health = tmp_path / "wall-health.json"
    # Limits for a loaded machine, where the renderer's passes take seconds.
    deadline = time.monotonic() + 60
    while not health.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    text = health.read_text()
    report = json.loads(text)
    assert text == json.dumps(report, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert stat.S_IMODE(health.stat().st_mode) == 0o600
    assert report["tiles"] == 1 and report["windowSeconds"] >= 10
    running, dark = report["screens"]
    assert running["output"] == "HDMI-A-1" and not running["failed"] and "reason" not in running
    assert (running["width"], running["height"], running["tiles"]) == (640, 360, 1)
    assert dark == {"composites": 0, "decoder": "?", "failed": True, "height": 0, "output": "DP-9",
                    "reason": dark["reason"], "tiles": 0, "width": 0}
    assert "DP-9" in dark["reason"]
    assert wall.stop() == 0

    memory = tmp_path / "wall-screen.json"
    remembered = json.loads(memory.read_text())
    assert remembered["output"] == "HDMI-A-1" and remembered["mode"]["hdisplay"] == 640
    assert [s["output"] for s in remembered["screens"]] == ["HDMI-A-1"]
    before = (memory.read_bytes(), memory.stat().st_mtime_ns)

    # The same screen again: the file is left as it is.
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=WALL_ENV)
    wall.wait_for(r"^wall: 640x360, 1 tiles on HDMI-A-1$")
    time.sleep(0.5)
    assert wall.stop() == 0
    assert "remembering" not in wall.output
    assert (memory.read_bytes(), memory.stat().st_mtime_ns) == before

    # A television that reports nothing is driven at the remembered mode when the document asks to wake it.
    write_doc(path, {"wake": True, "tiles": [tile(streams["red"], "Porch")]})
    wall = start_program([binary("nvwall_render_virtual"), str(path)],
                         env=dict(WALL_ENV, NVWALL_VIRTUAL_SCREENS="HDMI-A-1:off"))
    wall.wait_for(r"^wall: no screen reports itself; driving HDMI-A-1 at 640x360@60 from memory to wake it")
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    assert wall.stop() == 0
    assert (memory.read_bytes(), memory.stat().st_mtime_ns) == before


@pytest.mark.parametrize("memory", ["missing", "folder"])
def test_a_document_asking_to_wake_without_memory_says_so(start_program, tmp_path, streams, memory):
    path = tmp_path / "wall.json"
    write_doc(path, {"wake": True, "tiles": [tile(streams["red"], "Porch")]})
    if memory == "folder":
        (tmp_path / "wall-screen.json").mkdir()  # opens, but every read of it fails
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=WALL_ENV)
    wall.wait_for(r"^wall: asked to wake a screen, and none is remembered$")
    if memory == "folder":
        wall.wait_for(r"^wall: could not remember this screen: Is a directory \(os error 21\)$")
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    time.sleep(1.5)  # a once-a-second pass
    assert wall.stop() == 0


def test_tiles_that_stay_dark_are_named_in_the_health_file(start_program, tmp_path, clips, streams):
    """Only network streams play, and a screen plays at most 64 tiles: the others stay dark, each named in the
    health file with its reason, and the ones past the cap are told of in one line."""
    dead = f"http://127.0.0.1:{free_port()}/nothing"  # nobody listens: a player that never gets a frame
    tiles = [tile(clips["red"], "File"), tile("av://lavfi:testsrc", "Device"), tile(streams["red"], "Porch")]
    tiles += [tile(dead, f"T{i}", (i % 10) / 10, (i // 10) / 10, 0.1, 0.1) for i in range(64)]
    path = tmp_path / "wall.json"
    write_doc(path, {"tiles": tiles})
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=WALL_ENV)
    wall.wait_for(r"^wall: HDMI-A-1 is given 67 tiles; the 3 past the first 64 stay dark$")
    wall.wait_for(r"^wall: 640x360, 67 tiles$")
    health = tmp_path / "wall-health.json"
    deadline = time.monotonic() + 120
    while not health.exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    report = json.loads(health.read_text())
    screen = report["screens"][0]
    assert report["tiles"] == screen["tiles"] == 62, report
    refused = "not an rtsp, rtsps, http or https stream"
    assert screen["darkTiles"] == [{"name": "File", "reason": refused}, {"name": "Device", "reason": refused}] + [
        {"name": f"T{i}", "reason": "past the 64 tiles a screen plays"} for i in (61, 62, 63)]
    assert wall.stop() == 0
    assert "tile File: not an rtsp, rtsps, http or https stream; it stays dark" in wall.lines
    assert sum("past the first 64" in line for line in wall.lines) == 1
