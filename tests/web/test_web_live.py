"""The camera page's live preview in headless Chromium, through the real hub and the stand-in engine over a loopback
camera: a moving picture by WebRTC, the same preview kept while the page's groups change, and the hub's live HLS
when the engine cannot give the browser a WebRTC session."""

import json
import time

import pytest

from harness import SOURCE_DIR, free_port
from web_helpers import Lines, WebHub, add_camera, add_device, browser_installed, signed_in_browser, visit

RTSP_SERVER = str(SOURCE_DIR / "tools" / "rtsp_server" / "rtsp_server.py")

TOKEN = "web-live-admin-token"
CAMERA = "cam-live"

# The picture as the page shows it, read back from a canvas: its time, its size, how much its pixels vary (a black
# or flat frame varies by nothing) and a fingerprint of it, to tell a moving picture from a frozen one.
FRAME = """(() => {
  const v = document.querySelector('.live video');
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let n = 0, sum = 0, sq = 0, print = 0;
  for (let i = 0; i < d.length; i += 4) {
    const y = 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
    n++; sum += y; sq += y * y; print = (print * 31 + Math.round(y)) >>> 0;
  }
  const mean = sum / n;
  return { time: v.currentTime, width: v.videoWidth, variance: sq / n - mean * mean, print,
           road: v.closest('.live').dataset.road, said: v.closest('.live').querySelector('.live-said').textContent,
           mark: v.dataset.mark || null };
})()"""


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-live")
    port = free_port()
    # A ball that moves over a black ground, with a key frame every two seconds.
    camera = Lines(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--size", "320x180", "--fps", "15",
                    "--pattern", "ball"])
    camera.wait_for(r"rtsp-server: ready", timeout=30)

    def prepare(h):
        add_camera(h, CAMERA, "Porch", streams=[{"name": "Main", "url": f"rtsp://127.0.0.1:{port}/main",
                                                 "role": "main"}])
        add_device(h, "admin-browser", "Admin browser", TOKEN)

    h = WebHub(folder, prepare)
    yield h
    h.close()
    camera.stop()


@pytest.fixture
def browser(hub):
    hub.engine_control.write_text("{}")
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    yield b
    b.close()


def watch(b, group="general"):
    visit(b, f"camera/{CAMERA}/{group}")
    b("click", page="p", selector=".preview button")


def moving_picture(b, road):
    """Waits for a picture on the given road whose frames are neither flat nor frozen; gives the last frame."""
    first = b.until("p", f"(() => {{ const f = {FRAME}; return f && f.time > 0.5 && f.variance > 20 && f; }})()",
                    timeout=60)
    assert first["road"] == road, first
    later = b.until("p", f"(() => {{ const f = {FRAME}; return f && f.time > {first['time'] + 1} && "
                         f"f.print !== {first['print']} && f; }})()", timeout=60)
    assert later["variance"] > 20 and later["width"] == 320 and later["road"] == road, later
    return later


def test_the_preview_plays_by_webrtc_and_stays_while_the_groups_change(hub, browser):
    b = browser
    watch(b)
    seen = moving_picture(b, "webrtc")
    assert seen["said"] == "", seen
    # The hub answered the browser's offer with the engine's session: no HLS was asked for.
    asked = [r["url"] for r in b("log", clear=True)["requests"]]
    assert any(u.endswith(f"/api/v1/live/{CAMERA}_main/webrtc") for u in asked), asked
    assert not any("/hls" in u for u in asked), asked

    b.eval("p", "document.querySelector('.live video').dataset.mark = 'kept'")
    for group in ("detection", "access"):
        b("click", page="p", selector=f".tabs a[href$='/{group}']")
        b.until("p", f"document.querySelector('.group[data-group=\"{group}\"]') !== null")
        kept = moving_picture(b, "webrtc")
        assert kept["mark"] == "kept", kept
    # One offer for the whole visit: the preview was never opened again.
    assert not any(r["url"].endswith("/webrtc") for r in b("log")["requests"])
    assert b.eval("p", "document.querySelectorAll('.live video').length") == 1


def consumers(hub):
    status, body = hub.call("GET", "/api/v1/live", token=TOKEN)
    assert status == 200, body
    return next(s for s in body["streams"] if s["stream"] == f"{CAMERA}_main").get("consumers")


def no_consumers_left(hub, timeout=120.0):
    deadline = time.monotonic() + timeout
    while (left := consumers(hub)) != 0:
        assert time.monotonic() < deadline, f"the engine still counts {left} reader(s) of the stream"
        time.sleep(0.2)


def test_a_preview_opened_again_plays_by_webrtc_again(hub, browser):
    # Each opening is a session of its own with the engine: the second must bring its own moving picture, not
    # connect and stay dark while the first one's picture went. Leaving the page ends the session: the engine
    # stops counting it as a reader of the stream (a session of an earlier test's browser may still be
    # waiting to time out: hence the generous wait).
    b = browser
    for _ in range(2):
        watch(b)
        seen = moving_picture(b, "webrtc")
        assert seen["said"] == "", seen
        assert consumers(hub) >= 1
        visit(b, "cameras")
        b.until("p", "document.querySelectorAll('.live video').length === 0")
        no_consumers_left(hub)
    asked = [r["url"] for r in b("log")["requests"]]
    assert sum(u.endswith(f"/api/v1/live/{CAMERA}_main/webrtc") for u in asked) == 2, asked
    assert not any("/hls" in u for u in asked), asked


@pytest.mark.parametrize("switch, words", [
    ("webrtcRefused", "could not open a direct live connection (streams: codecs not matched"),
    ("webrtcUnreachable", "The direct live connection"),
])
def test_where_webrtc_cannot_connect_the_preview_plays_the_hubs_hls(hub, browser, switch, words):
    hub.engine_control.write_text(json.dumps({switch: True}))
    b = browser
    watch(b)
    seen = moving_picture(b, "hls")
    assert words in seen["said"] and "Playing it over HLS instead" in seen["said"], seen
    assert "Error" not in seen["said"] and "exception" not in seen["said"].lower(), seen
    asked = [r["url"] for r in b("log")["requests"]]
    assert any(f"/api/v1/live/{CAMERA}_main/hls" in u for u in asked), asked
    assert any("segment.m4s" in u for u in asked), asked


def test_the_cameras_place_watches_a_camera_by_webrtc_and_its_close_releases_it(hub, browser):
    b = browser
    visit(b, "cameras")
    b("log", clear=True)
    b("click", page="p", selector=f"tr.cam[data-camera='{CAMERA}'] button:text-is('Watch')")
    seen = moving_picture(b, "webrtc")
    assert seen["said"] == "", seen
    # The row's Watch sent the browser's own offer, which the hub answered; the row did not open the camera's page.
    offers = [r for r in b("log")["requests"] if r["method"] == "POST" and r["url"].endswith(f"/api/v1/live/{CAMERA}_main/webrtc")]
    assert len(offers) == 1 and offers[0]["body"].startswith("v=0"), offers
    answered = [r["status"] for r in b("log")["responses"] if r["url"].endswith(f"/api/v1/live/{CAMERA}_main/webrtc")]
    assert answered and all(200 <= s < 300 for s in answered), answered
    assert b.eval("p", "location.hash") == "#cameras"
    assert consumers(hub) >= 1
    b("click", page="p", selector=".cover button:text-is('Close')")
    b.until("p", "!document.querySelector('.cover') && document.querySelectorAll('.live video').length === 0")
    no_consumers_left(hub)
