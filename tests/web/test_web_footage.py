"""The Footage place in headless Chromium over footage written before the hub starts: real five-minute Matroska
files in the index, a gap with its cause and an event. The band draws them where they are at two zoom levels, a
click and a drag move the playhead, and playback asks the hub in spans of at most 300 s, goes on where a span
stopped and again after the gap, at the speed the hub says it applied."""

import json
import shutil
import subprocess
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

import pytest

from harness import SOURCE_DIR, free_port
from web_helpers import (Lines, WebHub, add_camera, add_device, browser_installed, fill_then_press, forget_notices,
                         notice, press, run_rows, signed_in_browser, visit)

TOKEN = "web-footage-admin-token"
CAM = "cam-f"
DAY = datetime(2026, 3, 10, tzinfo=timezone.utc)


def at(hh, mm, ss=0):
    return DAY + timedelta(hours=hh, minutes=mm, seconds=ss)


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


# Two touching segments (one stretch of ten minutes), a gap the camera caused, one more segment, an event in it.
SEGMENTS = [at(10, 0), at(10, 5), at(10, 20)]
GAP = (at(10, 10), at(10, 20), "cameraDown")
EVENT = at(10, 22, 30)


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed() or not shutil.which("ffmpeg"):
        pytest.skip("the browser peer or ffmpeg is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-footage")
    recordings = folder / "recordings"
    (recordings / CAM).mkdir(parents=True)
    sample = folder / "sample.mkv"
    # Small frames, a key frame every two seconds: the hub copies h264 footage as it is.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=5", "-t", "300",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", str(sample)],
                   check=True, timeout=120)

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, CAM, "Garden")
        for start in SEGMENTS:
            path = f"{CAM}/{start.strftime('%Y-%m-%dT%H-%M-%SZ')}.mkv"
            shutil.copy(sample, recordings / path)
            end = start + timedelta(seconds=300)
            h.db("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, codec, kind, quality) "
                 "VALUES (?, ?, ?, ?, 300000, ?, 'h264', 'segment', 'sub')",
                 (path, CAM, iso(start), iso(end), sample.stat().st_size))
        h.db("INSERT INTO recording_gaps (camera_id, from_utc, to_utc, cause) VALUES (?, ?, ?, ?)",
             (CAM, iso(GAP[0]), iso(GAP[1]), GAP[2]))
        h.db("INSERT INTO events (id, camera_id, time_utc, type, source, updated_at) VALUES (?, ?, ?, 'motion', "
             "'onvif', ?)", ("ev-1", CAM, iso(EVENT), iso(EVENT)))

    h = WebHub(folder, prepare, env={"NVHUB_RECORDINGS": str(recordings), "NVHUB_RECORD_ON_BOOT_DEVICE": "1"})
    yield h
    h.close()


@pytest.fixture(scope="module")
def browser(hub):
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    yield b
    b.close()


def local_clock(b, dt):
    """The browser's own clock text of a UTC time, as the page writes it."""
    return b.eval("p", f"(() => {{ const d = new Date({json.dumps(iso(dt))}); "
                       "const p = (n) => String(n).padStart(2, '0'); "
                       "return p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds()); })()")


def seconds_of(text):
    h, m, s = (int(x) for x in text.split(":"))
    return h * 3600 + m * 60 + s


def band_state(b):
    return b.eval("p", """(() => {
      const band = document.querySelector('.band');
      const pos = (n) => ({ left: parseFloat(n.style.left), width: parseFloat(n.style.width || '0'), ...n.dataset,
                            title: n.title || '' });
      return { from: band.dataset.from, to: band.dataset.to, at: document.querySelector('.player .at').textContent,
               gaps: [...band.querySelectorAll('.gap')].map(pos), events: [...band.querySelectorAll('.ev')].map(pos),
               segs: [...band.querySelectorAll('.seg')].map(pos), said: document.querySelector('.player .said').textContent };
    })()""")


def near(a, b, slack=1):
    """Two clock texts at most `slack` seconds apart (the hub measures the files' durations again)."""
    return abs(seconds_of(a) - seconds_of(b)) <= slack


def where(state, local):
    """Percent of the band's width at which a local clock time lies."""
    s, e = seconds_of(state["from"]), seconds_of(state["to"])
    return (seconds_of(local) - s) / (e - s) * 100


def click_at(b, state, local):
    s, e = seconds_of(state["from"]), seconds_of(state["to"])
    f = (seconds_of(local) - s) / (e - s)
    b("drag", page="p", selector=".band", **{"from": f, "to": f, "steps": 1})


def clip_asks(b):
    asks = []
    for r in b("log")["requests"]:
        u = urllib.parse.urlsplit(r["url"])
        if u.path == f"/api/v1/recordings/{CAM}/clip" and r["method"] == "GET":
            asks.append(dict(urllib.parse.parse_qsl(u.query)))
    return asks


def test_the_band_draws_the_day_at_two_zoom_levels_and_a_click_and_a_drag_move_the_playhead(hub, browser):
    b = browser
    b("log", clear=True)
    visit(b, "footage")
    b.wait("p", ".band .seg")
    st = band_state(b)
    # The place opens on the newest day, at the newest footage: half a minute before its end.
    assert b.eval("p", "document.querySelector('.calendar .day.on').dataset.day") == \
        b.eval("p", f"(() => {{ const d = new Date({json.dumps(iso(at(10, 24, 30)))}); const p = (n) => String(n).padStart(2, '0'); "
                    "return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()); })()")
    assert near(st["at"], local_clock(b, at(10, 24, 30))), st
    assert (st["from"], st["to"]) == ("00:00:00", "24:00:00"), st
    # Whole day: the ten minutes of footage, the gap with its cause, the five minutes after it, the event.
    gap_from, gap_to, ev = local_clock(b, GAP[0]), local_clock(b, GAP[1]), local_clock(b, EVENT)
    caused = [g for g in st["gaps"] if g["cause"]]
    assert [g["cause"] for g in caused] == ["cameraDown"], st
    gap = caused[0]
    assert near(gap["from"], gap_from) and near(gap["to"], gap_to), gap
    assert abs(gap["left"] - where(st, gap_from)) < 0.05 and abs(gap["width"] - 10 / 14.4) < 0.05, gap
    assert "The camera sent no video." in gap["title"]
    assert [e["at"] for e in st["events"]] == [ev] and abs(st["events"][0]["left"] - where(st, ev)) < 0.05
    runs = [(s["from"], s["to"]) for s in st["segs"]]
    assert len(runs) == 2, runs
    assert all(near(a, b_) for (a, b_) in zip(runs[0] + runs[1], (local_clock(b, at(10, 0)), gap_from, gap_to,
                                                                   local_clock(b, at(10, 25))))), runs

    # A click in the gap moves the playhead there and says why nothing is shown, and when footage comes next.
    click_at(b, st, local_clock(b, at(10, 15)))
    st = band_state(b)
    assert abs(seconds_of(st["at"]) - seconds_of(local_clock(b, at(10, 15)))) < 300, st
    assert st["said"] == f"No recording at this time. The camera sent no video. Next at {gap_to}.", st

    # One hour across, around the playhead: the gap and the event where they are in that hour.
    b.eval("p", "(() => { const z = document.querySelector(\"select[aria-label='Zoom']\"); z.value = '60'; "
                "z.dispatchEvent(new Event('change')); })()")
    st = band_state(b)
    assert seconds_of(st["to"]) - seconds_of(st["from"]) == 3600, st
    gap = [g for g in st["gaps"] if g["cause"] == "cameraDown"][0]
    assert abs(gap["left"] - where(st, gap_from)) < 0.05 and abs(gap["width"] - 100 / 6) < 0.05, (gap, st)
    assert abs(st["events"][0]["left"] - where(st, ev)) < 0.05, st

    # A drag across the band takes the playhead with it to where the mouse lets go; nothing plays.
    b("drag", page="p", selector=".band", **{"from": 0.2, "to": 0.75})
    st2 = band_state(b)
    aim = seconds_of(st["from"]) + 0.75 * 3600
    assert abs(seconds_of(st2["at"]) - aim) < 15, (st2, aim)
    assert clip_asks(b) == []
    # After the last footage: nothing follows.
    click_at(b, st2, local_clock(b, at(10, 40)))
    assert band_state(b)["said"] == "No recording after this time.", band_state(b)
    log = b("log")
    assert log["violations"] == [] and log["errors"] == []
    assert [r for r in log["responses"] if r["status"] >= 400] == []
    text = b.eval("p", "document.querySelector('main').innerText")
    assert not any(word in text for word in ("null", "undefined", "[object")), text


def test_playback_goes_on_across_a_300_s_span_and_across_the_gap_at_the_applied_speed(hub, browser):
    b = browser
    visit(b, "footage")
    b.wait("p", ".band .seg")
    # Near the moment on the whole day, then exactly on one hour across.
    for zoom in ("1440", "60"):
        b.eval("p", "(() => { const z = document.querySelector(\"select[aria-label='Zoom']\"); "
                    f"z.value = '{zoom}'; z.dispatchEvent(new Event('change')); }})()")
        click_at(b, band_state(b), local_clock(b, at(10, 4, 30)))
    b.eval("p", "(() => { const s = document.querySelector(\"select[aria-label='Speed']\"); "
                "s.value = '10'; s.dispatchEvent(new Event('change')); })()")
    st = band_state(b)
    start = seconds_of(st["at"])
    assert abs(start - seconds_of(local_clock(b, at(10, 4, 30)))) < 10, st
    b("log", clear=True)
    b("click", page="p", selector=".player button:text-is('Play')")
    # Copied footage comes at its own speed; the browser plays it ten times as fast. Before the first frame the hub
    # measures the span's files and finds its keyframe with ffprobe, twice (its HEAD and its GET), and starts
    # ffmpeg: on a loaded machine that takes tens of seconds.
    b.until("p", "(() => { const v = document.querySelector('.player video'); return v.currentTime > 0 && v.playbackRate === 10; })()",
            timeout=120)
    heads = [r for r in b("log")["responses"] if r["method"] == "HEAD" and "/clip?" in r["url"]]
    assert heads and heads[0]["status"] == 200
    # 300 s of footage at ten times: half a minute, then the rest of the stretch, then on after the gap (each span
    # measured and started afresh by the hub).
    deadline = time.monotonic() + 300
    while len(clip_asks(b)) < 3 and time.monotonic() < deadline:
        time.sleep(0.5)
    asks = clip_asks(b)
    assert len(asks) >= 3, (asks, b.text("p"))
    first, second, third = asks[:3]
    t0 = datetime.strptime(first["from"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    assert first["seconds"] == "300" and first["speed"] == "10" and first["quality"] == "sub"
    assert abs((t0 - at(10, 4, 30)).total_seconds()) < 10
    assert second["from"] == iso(t0 + timedelta(seconds=300)), (first, second)
    assert abs(int(second["seconds"]) - (at(10, 10) - t0 - timedelta(seconds=300)).total_seconds()) <= 1, second
    assert third["from"] == iso(GAP[1]), third
    # The video plays straight from the hub's address, signed in by the token it carries: no blob in between.
    src = b.eval("p", "document.querySelector('.player video').getAttribute('src')")
    assert src.startswith(f"/api/v1/recordings/{CAM}/clip?") and f"token={TOKEN}" in src
    b.until("p", f"document.querySelector('.player .at').textContent >= {json.dumps(local_clock(b, GAP[1]))}", timeout=120)
    log = b("log")
    assert [r for r in log["responses"] if r["status"] >= 400] == []
    assert log["violations"] == [] and log["errors"] == []


def test_marks_keep_a_clip_of_the_camera_they_began_on_and_bad_marks_ask_nothing(hub, browser):
    b = browser
    visit(b, "footage")
    b.wait("p", ".band .seg")
    b("log", clear=True)
    forget_notices(b)
    cases = [("", "", "Nothing is marked to keep. Press Record clip and press it again to stop, or mark both ends by hand."),
             (local_clock(b, at(10, 0)), local_clock(b, at(11, 0, 2)), "A clip is at most an hour. Move a mark closer.")]
    for mark_in, mark_out, said in cases:
        b("fill", page="p", selector="input[aria-label='Mark in']", value=mark_in)
        b("fill", page="p", selector="input[aria-label='Mark out']", value=mark_out)
        b("click", page="p", selector="button:text-is('Keep clip')")
        b.until("p", notice(said, match="exact"))
    assert not [r for r in b("log")["requests"] if r["url"].endswith("/api/v1/clips") and r["method"] == "POST"]
    b("fill", page="p", selector="input[aria-label='Mark in']", value=local_clock(b, at(10, 1)))
    b("fill", page="p", selector="input[aria-label='Mark out']", value=local_clock(b, at(10, 1, 20)))
    b("click", page="p", selector="button:text-is('Keep clip')")
    b.until("p", notice("Kept a clip of 00:00:20"), timeout=120)
    posts = [json.loads(r["body"]) for r in b("log")["requests"] if r["url"].endswith("/api/v1/clips") and r["method"] == "POST"]
    assert posts == [{"cameraId": CAM, "from": iso(at(10, 1)), "to": iso(at(10, 1, 20)), "quality": "sub"}]
    assert [r for r in b("log")["responses"] if r["status"] >= 400] == []


def test_the_footage_place_keeps_a_clip_through_its_route_and_shows_the_hubs_refusal(hub, browser):
    b = browser

    def marked(start, end):
        def act(b):
            b.wait("p", ".band .seg")
            fill_then_press([("input[aria-label='Mark in']", local_clock(b, start)),
                             ("input[aria-label='Mark out']", local_clock(b, end))], "button:text-is('Keep clip')")(b)
        return act

    def asked(start, end):
        return {"cameraId": CAM, "from": iso(start), "to": iso(end), "quality": "sub"}

    before = {c["id"] for c in hub.call("GET", "/api/v1/clips", token=TOKEN)[1]["clips"]}
    run_rows(hub, b, "footage", [
        ("keep a clip", marked(at(10, 21), at(10, 21, 30)), ("POST", "api/v1/clips", asked(at(10, 21), at(10, 21, 30)), 200),
         notice("Kept a clip of 00:00:30")),
        # Marks over the gap reach the hub, which kept nothing and says so.
        ("keep a clip of nothing", marked(at(10, 12), at(10, 13)),
         ("POST", "api/v1/clips", asked(at(10, 12), at(10, 13)), 404), notice("nothing recorded in that window", bad=True)),
    ])
    kept = [c for c in hub.call("GET", "/api/v1/clips", token=TOKEN)[1]["clips"] if c["id"] not in before]
    assert len(kept) == 1 and 29000 <= kept[0]["durationMs"] <= 31000, kept


def test_an_event_keeps_a_clip_of_the_moments_around_it_and_clips_are_deleted_after_asking(hub, browser):
    b = browser
    day = b.eval("p", f"(() => {{ const d = new Date({json.dumps(iso(EVENT))}); const p = (n) => String(n).padStart(2, '0'); "
                      "return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()); })()")
    # The Events place keeps the day it was last shown.
    visit(b, "events")
    b("fill", page="p", selector="input[aria-label='Day']", value=day)
    b.wait("p", ".tile.event[data-event='ev-1']")
    before = {c["id"] for c in hub.call("GET", "/api/v1/clips", token=TOKEN)[1]["clips"]}
    run_rows(hub, b, "events", [
        ("keep a clip", press(".tile.event[data-event='ev-1']", ".tile.event[data-event='ev-1'] button:text-is('Keep a clip')"),
         ("POST", "api/v1/clips", {"cameraId": CAM, "from": iso(EVENT - timedelta(seconds=10)),
                                   "to": iso(EVENT + timedelta(seconds=20)), "quality": "sub"}, 200),
         notice("Kept a clip of 30 s.")),
    ])
    kept = [c for c in hub.call("GET", "/api/v1/clips", token=TOKEN)[1]["clips"] if c["id"] not in before]
    assert len(kept) == 1 and kept[0]["durationMs"] >= 29000, kept
    clip = kept[0]["id"]
    row = f"tr.clip[data-clip={json.dumps(clip)}]"
    run_rows(hub, b, "clips", [
        ("delete picked", press(row + " input[aria-label='Pick clip']", "button:text-is('Delete picked')",
                                ".dialog button.danger:text-is('Delete')"),
         ("DELETE", "api/v1/clips/" + urllib.parse.quote(clip, safe=""), None, 200),
         f"{notice('Deleted 1 clip(s).')} && !document.querySelector({json.dumps(row)}) && "
         f"document.querySelectorAll('tr.clip').length === {len(before)}"),
    ])
    assert {c["id"] for c in hub.call("GET", "/api/v1/clips", token=TOKEN)[1]["clips"]} == before


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A hub recording a loopback RTSP camera in short segments, from before the page opens."""
    if not browser_installed() or not shutil.which("ffmpeg"):
        pytest.skip("the browser peer or ffmpeg is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-footage-live")
    port = free_port()
    cam = Lines(["/usr/bin/python3", str(SOURCE_DIR / "tools" / "rtsp_server" / "rtsp_server.py"), "--port", str(port),
                 "--path", "/main", "--path", "/sub", "--size", "320x180", "--fps", "10"])
    cam.wait_for(r"rtsp-server: ready", timeout=30)

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, "cam-l", "Drive", streams=[
            {"name": "Main", "url": f"rtsp://127.0.0.1:{port}/main", "role": "main"},
            {"name": "Sub", "url": f"rtsp://127.0.0.1:{port}/sub", "role": "sub"}])
        h.db("INSERT INTO recording_settings (camera_id, enabled, record_main, updated_at) VALUES "
             "('cam-l', 1, 0, '2026-01-01T00:00:00.000Z')")

    h = WebHub(folder, prepare, env={"NVHUB_RECORDINGS": str(folder / "recordings"), "NVHUB_RECORD_ON_BOOT_DEVICE": "1",
                                     "NVHUB_TEST_SEGMENT_SECONDS": "10", "NVHUB_TEST_RECORDING_TIMERS_S": "2"})
    b = signed_in_browser(h, TOKEN, "MONITOR")
    yield h, b
    b.close()
    h.close()
    cam.stop()


def test_the_segment_being_written_is_drawn_as_such_and_nothing_past_now(recording):
    hub, b = recording
    visit(b, "footage")
    # Five minutes across, so that a part's least width is well under a second.
    b.eval("p", "(() => { const z = document.querySelector(\"select[aria-label='Zoom']\"); z.value = '5'; "
                "z.dispatchEvent(new Event('change')); })()")
    # The first segment closed and joined the band, and the next one is being written.
    b.until("p", "!!document.querySelector('.band .seg') && !!document.querySelector('.band .open')", timeout=120)
    st = b.eval("p", """(() => {
      const band = document.querySelector('.band');
      const s = (t) => { const [h, m, x] = t.split(':').map(Number); return h * 3600 + m * 60 + x; };
      const d = new Date();
      const now = d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() + d.getMilliseconds() / 1000;
      const from = s(band.dataset.from), to = s(band.dataset.to);
      return { nowPct: (now - from) / (to - from) * 100,
               parts: [...band.querySelectorAll('.seg, .gap, .open')].map((n) => ({ cls: n.className,
                 left: parseFloat(n.style.left), right: parseFloat(n.style.left) + parseFloat(n.style.width),
                 cause: n.dataset.cause === undefined ? null : n.dataset.cause, title: n.title })),
               said: document.querySelector('.player .said').textContent };
    })()""")
    # What is being written is drawn as that, never as a gap, and so are the closed files that wait to settle into
    # the index (a segment's twice its length here, so there are some): between the first footage and now the band
    # has no gap without a cause. Nothing is drawn past now (a second's slack).
    slack = 100 / 300
    first = min(p["left"] for p in st["parts"] if p["cls"] == "seg")
    assert [p for p in st["parts"] if p["cls"] == "gap" and not p["cause"] and p["right"] > first] == [], st
    assert [p for p in st["parts"] if p["right"] > st["nowPct"] + slack] == [], st
    opens = [p for p in st["parts"] if p["cls"] == "open"]
    assert len(opens) == 1 and opens[0]["title"] == "Being recorded now", st
