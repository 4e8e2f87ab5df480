"""The recordings routes through the real hub: the summary, days and timeline over fixture rows and live footage,
the recording settings with the storage estimate, and moving the recordings directory. One hub serves the module,
in a private mount namespace with two tmpfs disks (an 8 GB one that holds the recordings and a second one to move
to); the tests run in order on it. Segments and the recording service's periods are shortened through the hub's
test seams."""

import json
import os
import pathlib
import subprocess
import sys
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import Program, binary  # noqa: E402
from media_hub import TOKEN, MediaHub, camera_server, state_template  # noqa: E402,F401 - fixtures
from test_recording import FRONT, NAME, poll, rows, status  # noqa: E402
from test_recording_upkeep import name_of, parse, sql, utc  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")

AUTH = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}
DISK_BYTES = 8_000_000_000
EIGHT_DAYS_AGO = datetime.now(timezone.utc) - timedelta(days=8)


def at(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)


# Fixture footage, written into the database and beside files of those names before the hub starts:
# camera, start, duration in ms, bytes.
FIXTURES = [
    ("cam1", at("2025-03-01T08:00:00Z"), 300_000, 1000),
    ("cam1", at("2025-03-01T08:05:10Z"), 290_000, 1000),
    ("cam2", at("2025-03-01T08:00:00Z"), 300_000, 1000),
    ("cam2", at("2025-03-01T08:05:02Z"), 298_000, 1000),
    ("cam3", at("2025-03-01T23:58:00Z"), 300_000, 1000),
    ("cam-rate", at("2025-03-02T10:00:00Z"), 1_000, 1_000_000),
    ("cam-old", EIGHT_DAYS_AGO, 300_000, 1000),
]

# The timeline's query and writer are tuned for a month of rows; this one camera's rows must give the answers byte
# for byte as the route gave them before (timeline_answers.jsonl): equal starts of two qualities in the order they were
# indexed, a lens beside none, an overlap trimmed, a start with microseconds, a row after the window that trims
# the last one, a ten-minute row that began before the window, a clip and another camera's row left out, a path
# that needs escaping and gaps with causes. Columns: path, camera, start, duration in ms, quality, lens, codec, kind.
GOLDEN_CAMERA = 'cam "g\u00f6"'
GOLDEN = [
    ("g/2025-04-01T00-00-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:00:00.000Z", 300_000, "sub", None, "h264", "segment"),
    ("g/main/2025-04-01T00-00-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:00:00.000Z", 299_000, "main", None, "hevc",
     "segment"),
    ("g/wide/2025-04-01T00-00-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:00:00.000Z", 300_000, "sub", "wide", None,
     "segment"),
    ("g/2025-04-01T00-04-58Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:04:58.500Z", 300_000, "sub", None, "h264", "segment"),
    ("g/2025-04-01T00-20-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:20:00.000250Z", 600_000, "sub", None, None,
     "segment"),
    ("g/\u00f6 dir/2025-04-01T00-30-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:30:00.000Z", 300_000, "sub", "wide",
     None, "segment"),
    ("g/2025-03-31T23-55-00Z.mkv", GOLDEN_CAMERA, "2025-03-31T23:55:00.000Z", 300_000, "sub", None, None, "segment"),
    ("g/2025-04-01T00-59-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T00:59:00.000Z", 300_000, "sub", None, None, "segment"),
    ("g/2025-04-01T01-02-00Z.mkv", GOLDEN_CAMERA, "2025-04-01T01:02:00.000Z", 300_000, "sub", None, None, "segment"),
    ("g/hd/2025-03-31T23-51-00Z.mkv", GOLDEN_CAMERA, "2025-03-31T23:51:00.000Z", 600_000, "hd", None, None,
     "segment"),
    ("g/clips/kept.mp4", GOLDEN_CAMERA, "2025-04-01T00:10:00.000Z", 60_000, "sub", None, None, "clip"),
    ("other/2025-04-01T00-10-00Z.mkv", "other", "2025-04-01T00:10:00.000Z", 300_000, "sub", None, None, "segment"),
]
GOLDEN_GAPS = [(GOLDEN_CAMERA, "2025-04-01T00:12:00.000Z", "2025-04-01T00:18:00.000Z", "off"),
               (GOLDEN_CAMERA, "2025-04-01T00:40:00.000Z", "2025-04-01T00:41:00.000Z", "cameraDown"),
               (GOLDEN_CAMERA, "2025-04-01T02:00:00.000Z", "2025-04-01T03:00:00.000Z", "off")]
GOLDEN_QUERIES = [{"quality": "all"}, {"quality": "main"}, {"lens": "wide"}]


def stored_time(dt):
    """The stored form: milliseconds, and three more digits only when the microseconds are not whole ones."""
    micros = f"{dt.microsecond:06d}"
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + (micros if dt.microsecond % 1000 else micros[:3]) + "Z"


class Hub:
    def __init__(self, media, first, second, hang):
        self.media = media
        self.first = first
        self.second = second
        self.hang = hang

    def call(self, method, path, body=None):
        try:
            code, headers, raw = self.media.request(method, path, None if body is None else json.dumps(body), AUTH)
        except OSError as e:
            pytest.fail(f"{method} {path}: {e}; output:\n{self.media.proc.output}")
        return code, json.loads(raw) if raw else None

    def ns(self, script):
        """A shell script inside the hub's mount namespace."""
        out = subprocess.run(["nsenter", "-t", str(self.media.proc.proc.pid), "-m", "sh", "-c", script, "sh",
                              str(self.first), str(self.second)], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout

    def timeline(self, cam, frm, to, **query):
        q = urllib.parse.urlencode(dict({"from": frm, "to": to}, **query))
        return self.call("GET", f"/api/v1/recordings/{urllib.parse.quote(cam, safe='')}/timeline?{q}")


@pytest.fixture(scope="module")
def hub(tmp_path_factory, state_template, camera_server):  # noqa: F811
    tmp = tmp_path_factory.mktemp("recapi")
    first, second, seed = tmp / "disk1", tmp / "disk2", tmp / "seed"
    for d in (first, second, seed):
        d.mkdir()
    started = []
    media = MediaHub(lambda argv, env=None: started.append(Program(argv, env=env)) or started[-1], tmp,
                     state_template, {"NVHUB_TEST_SEGMENT_SECONDS": "4", "NVHUB_TEST_RECORDING_TIMERS_S": "2",
                                      "NVHUB_RECORDINGS": str(first),
                                      "NVHUB_TEST_FOOTAGE_HANG": str(tmp / "storage-hangs"),
                                      "NVHUB_TEST_FOOTAGE_HOLD_S": "10"})
    media.add_camera(FRONT, "Front", [f"{camera_server}/main", f"{camera_server}/sub"])
    sql(media, "INSERT INTO recording_settings (camera_id, enabled, record_main, updated_at) VALUES (?, 1, 1, ?)",
        (FRONT, utc(datetime.now(timezone.utc))))
    for cam, start, ms, size in FIXTURES:
        path = f"{cam}/{name_of(start)}"
        (seed / cam).mkdir(exist_ok=True)
        (seed / path).write_bytes(b"")
        sql(media, "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) "
                   "VALUES (?, ?, ?, ?, ?, ?, 'segment', 'sub')",
            (path, cam, utc(start), utc(start + timedelta(milliseconds=ms)), ms, size))
    for path, cam, start, ms, quality, lens, codec, kind in GOLDEN:
        (seed / path).parent.mkdir(parents=True, exist_ok=True)
        (seed / path).write_bytes(b"")
        begin = datetime.strptime(start, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        end = begin + timedelta(milliseconds=ms)
        sql(media, "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality, "
                   "lens, codec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (path, cam, start, stored_time(end), ms, 2000 + len(path), kind, quality, lens, codec))
    for gap in GOLDEN_GAPS:
        sql(media, "INSERT INTO recording_gaps (camera_id, from_utc, to_utc, cause) VALUES (?, ?, ?, ?)", gap)
    media.proc = media.start_program(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f'mount -t tmpfs -o size={DISK_BYTES},mode=0700 nvtest "$1" && mount -t tmpfs -o size=64m,mode=0700 '
         'nvtest2 "$2" && cp -a "$3"/. "$1"/ && shift 3 && exec "$@"', "sh", str(first), str(second), str(seed),
         binary("nvhub")], env=media.env)
    try:
        media.proc.wait_for(r"listening on http://", timeout=60)
        media.wait_state("running")
        yield Hub(media, first, second, tmp / "storage-hangs")
    finally:
        (tmp / "storage-hangs").unlink(missing_ok=True)
        for p in started:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()


def test_the_timeline_of_fixture_rows_covers_their_union_and_marks_a_silence_longer_than_three_seconds(hub):
    code, t = hub.timeline("cam1", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z")
    assert code == 200, t
    assert (t["cameraId"], t["from"], t["to"]) == ("cam1", "2025-03-01T08:00:00.000Z", "2025-03-01T08:10:00.000Z")
    assert t["coveredMs"] == 590000
    assert [s["url"] for s in t["segments"]] == ["/api/v1/recordings/file/cam1%2F2025-03-01T08-00-00Z.mkv",
                                                 "/api/v1/recordings/file/cam1%2F2025-03-01T08-05-10Z.mkv"]
    assert t["segments"][1] == {"start": "2025-03-01T08:05:10.000Z", "end": "2025-03-01T08:10:00.000Z",
                                "durationMs": 290000, "bytes": 1000, "url": t["segments"][1]["url"],
                                "quality": "sub"}
    assert t["gaps"] == [] and t["lenses"] == []
    assert t["marks"] == [{"quality": "sub", "open": [], "starts": ["2025-03-01T08:05:10.000Z"],
                           "silences": [{"from": "2025-03-01T08:05:00.000Z", "to": "2025-03-01T08:05:10.000Z"}]}]

    # A 2 s break is continuous footage.
    code, t = hub.timeline("cam2", "2025-03-01T08:00:00Z", "2025-03-01T08:10:00Z")
    assert code == 200 and t["coveredMs"] == 598000
    assert t["marks"][0]["silences"] == [] and t["marks"][0]["starts"] == []

    for frm, to, error in (("2025-03-01T08:00:00Z", "2025-03-01T08:00:00Z", "from must be before to"),
                           ("2025-03-01T08:10:00Z", "2025-03-01T08:00:00Z", "from must be before to"),
                           ("yesterday", "2025-03-01T08:00:00Z", "from and to are required, as ISO 8601 times")):
        code, t = hub.timeline("cam1", frm, to)
        assert (code, t["error"], t["ok"]) == (400, error, False)
    code, t = hub.call("GET", "/api/v1/recordings/cam1/timeline?to=2025-03-01T08:00:00Z")
    assert code == 400


def test_the_timeline_answers_as_it_did_byte_for_byte(hub):
    answers = (pathlib.Path(__file__).parent / "timeline_answers.jsonl").read_bytes().splitlines(keepends=True)
    assert len(answers) == len(GOLDEN_QUERIES)
    for query, expected in zip(GOLDEN_QUERIES, answers):
        q = urllib.parse.urlencode(dict({"from": "2025-04-01T00:00:00Z", "to": "2025-04-01T01:00:00Z"}, **query))
        code, _, raw = hub.media.request("GET", f"/api/v1/recordings/{urllib.parse.quote(GOLDEN_CAMERA, safe='')}"
                                                f"/timeline?{q}", headers=AUTH)
        assert code == 200, raw
        assert raw == expected, query


def test_days_shift_by_the_viewers_offset_clamped_to_fourteen_hours(hub):
    def days(cam, offset=None):
        q = "" if offset is None else f"?offsetMinutes={urllib.parse.quote(str(offset))}"
        code, body = hub.call("GET", f"/api/v1/recordings/{cam}/days{q}")
        assert code == 200, body
        return body["days"]

    assert days("cam3") == ["2025-03-01", "2025-03-02"]
    assert days("cam3", 60) == ["2025-03-02"]
    assert days("cam3", "abc") == days("cam3", 0) == ["2025-03-01", "2025-03-02"]
    assert days("cam3", -900) == days("cam3", -840) == ["2025-03-01"]
    code, body = hub.call("GET", "/api/v1/recordings/no-such-camera/days")
    assert (code, body["cameraId"], body["days"]) == (200, "no-such-camera", [])


def test_the_footage_out_routes_answer_in_their_places_an_unknown_path_does_not_and_head_has_no_body(hub):
    for path, error in (("/api/v1/recordings/cam1/export?from=2025-03-01T08:00:00Z",
                         "from and to are required, as ISO 8601 times, in order"),
                        ("/api/v1/recordings/cam1/clip", "from is required, as an ISO 8601 time")):
        code, body = hub.call("GET", path)
        assert (code, body["error"]) == (400, error), path
    code, headers, raw = hub.media.request("GET", "/api/v1/recordings/file/cam1%2F2025-03-01T08-00-00Z.mkv",
                                           headers=AUTH)
    assert (code, raw, headers["content-type"]) == (200, b"", "video/x-matroska")
    code, body = hub.call("GET", "/api/v1/recordings/cam1/unknown")
    assert (code, body) == (404, {"ok": False, "error": "no such endpoint", "path": "/api/v1/recordings/cam1/unknown"})
    code, headers, raw = hub.media.request("HEAD", "/api/v1/recordings/cam1/days", headers=AUTH)
    assert (code, raw) == (200, b"") and headers["content-type"].startswith("application/json")


def test_the_summary_has_the_status_the_disk_and_the_measured_rates(hub):
    code, s = hub.call("GET", "/api/v1/recordings")
    assert code == 200, s
    keys = list(s)
    assert keys[:6] == ["directory", "recording", "segments", "bytes", "outOfSpace", "refusingBootDevice"]
    assert s["directory"] == str(hub.first)
    assert s["diskTotalBytes"] == DISK_BYTES and 0 < s["diskFreeBytes"] <= DISK_BYTES
    assert keys.index("diskFreeBytes") > keys.index("cameras")
    assert {"cameraId": "cam-rate", "bytesPerDay": 86400000000} in s["measured"]
    assert keys[-1] == "ok"



def test_the_estimate_keeps_positive_whole_bit_rates_only(hub):
    code, e = hub.call("GET", "/api/v1/recordings/estimate?bitrates=2000000,x,1000,-8,2.5,0")
    assert code == 200, e
    assert e["bitratesBps"] == [2000000, 1000]
    assert e["bytesPerDay"] == [21600000000, 10800000]
    assert e["totalBytesPerDay"] == 21610800000
    # No budget set: the recordings disk's free bytes.
    assert 0 < e["budgetBytes"] <= DISK_BYTES and e["days"] == pytest.approx(e["budgetBytes"] / 21610800000)
    code, e = hub.call("GET", "/api/v1/recordings/estimate")
    assert (e["bitratesBps"], e["bytesPerDay"], e["totalBytesPerDay"], "days" in e) == ([], [], 0, False)
    # The most a day can count, and past it: one rate alone, and two that fit each on their own.
    code, e = hub.call("GET", "/api/v1/recordings/estimate?bitrates=853000000000000")
    assert code == 200 and e["totalBytesPerDay"] == 853000000000000 // 8 * 86400, e
    for rates in ("900000000000000", "1000,900000000000000", "800000000000000,800000000000000"):
        code, e = hub.call("GET", "/api/v1/recordings/estimate?bitrates=" + rates)
        assert (code, e["error"]) == (400, "those bit rates are too high to estimate: a day of them is more bytes "
                                           "than can be counted"), (rates, e)


def test_a_cameras_setting_is_replaced_whole_and_a_bulk_change_is_all_or_nothing(hub):
    h = hub.media
    code, r = hub.call("PUT", f"/api/v1/recordings/settings/{FRONT}", {"enabled": True})
    assert (code, r) == (200, {"cameraId": FRONT, "enabled": True, "recordMain": False, "ok": True})
    assert rows(h, "SELECT record_main FROM recording_settings WHERE camera_id = ?", (FRONT,)) == [{"record_main": 0}]
    for body, error in (({"enabled": True, "days": 2.5}, "days must be a positive whole number of days"),
                        ({"enabled": True, "days": 2 ** 64}, "days must be a positive whole number of days"),
                        ({"enabled": "yes"}, "enabled must be true or false"),
                        ({"enabled": True, "recordMain": 1}, "recordMain must be true or false")):
        code, r = hub.call("PUT", f"/api/v1/recordings/settings/{FRONT}", body)
        assert (code, r["error"]) == (400, error), body
    code, r = hub.call("PUT", "/api/v1/recordings/settings/nope", {"enabled": True})
    assert (code, r["error"]) == (404, "no such camera")

    before = rows(h, "SELECT * FROM recording_settings ORDER BY camera_id")
    code, r = hub.call("POST", "/api/v1/recordings/settings/bulk", {"enabled": False, "cameraIds": [FRONT, "nope"]})
    assert (code, r["error"], r["unknown"]) == (404, "no such camera: nope. Nothing was changed.", ["nope"])
    assert rows(h, "SELECT * FROM recording_settings ORDER BY camera_id") == before
    for body, error in (({"enabled": True, "cameraIds": "cam-front"},
                         "cameraIds must be a list of camera ids, or send all: true"),
                        ({"enabled": True, "cameraIds": []},
                         "cameraIds is empty: name at least one camera, or send all: true"),
                        ({"enabled": True, "all": True, "cameraIds": [FRONT]}, "send cameraIds or all, not both"),
                        ({"enabled": True, "all": "yes"}, "all must be true or false")):
        code, r = hub.call("POST", "/api/v1/recordings/settings/bulk", body)
        assert (code, r["error"]) == (400, error), body

    code, r = hub.call("POST", "/api/v1/recordings/settings/bulk", {"enabled": True, "cameraIds": [FRONT, FRONT]})
    assert code == 200, r
    assert (r["changed"], r["unchanged"]) == ([], [FRONT])
    assert r["cameras"] == [{"cameraId": FRONT, "name": "Front", "enabled": True, "recordMain": False}]
    h.proc.wait_for(r"recording turned on for 0 camera\(s\) \(1 already on\) by Phone")
    h.proc.wait_for(r"recording bulk change: nothing to apply")
    code, s = hub.call("GET", "/api/v1/recordings/settings")
    assert s["budgetFloorBytes"] == 10000000000 and s["clipAudio"] is True
    assert s["cameras"] == [{"cameraId": FRONT, "name": "Front", "enabled": True, "recordMain": False}]


def test_recording_off_and_on_shows_an_off_silence_a_start_and_the_segment_being_written(hub):
    h = hub.media
    t0 = datetime.now(timezone.utc)
    code, r = hub.call("PUT", f"/api/v1/recordings/settings/{FRONT}", {"enabled": True, "recordMain": True})
    assert code == 200 and r["recordMain"] is True, r
    poll("sub and main footage", lambda: {q["quality"] for q in rows(
        h, "SELECT DISTINCT quality FROM segments WHERE camera_id = ? AND start_utc >= ?", (FRONT, utc(t0)))} ==
        {"sub", "main"}, 60, h)
    assert hub.call("PUT", f"/api/v1/recordings/settings/{FRONT}", {"enabled": False})[0] == 200
    time.sleep(6)
    back_on = datetime.now(timezone.utc)
    assert hub.call("PUT", f"/api/v1/recordings/settings/{FRONT}", {"enabled": True, "recordMain": True})[0] == 200

    def settled(m):
        # Closed files join the index a little after they close, so the marks settle over a few sweeps.
        offs = [s for s in m["silences"] if s.get("cause") == "off"]
        return (len(offs) == 1 and any(start >= offs[0]["to"] for start in m["starts"]) and
                any(o["start"] >= offs[0]["to"] for o in m["open"]))

    def resumed_marks():
        code, t = hub.timeline(FRONT, utc(t0), utc(datetime.now(timezone.utc) + timedelta(minutes=1)), quality="all")
        assert code == 200, t
        return t if len(t["marks"]) == 2 and all(settled(m) for m in t["marks"]) else None
    t = poll("both streams recording again", resumed_marks, 90, h)
    assert sorted(m["quality"] for m in t["marks"]) == ["main", "sub"]
    for m in t["marks"]:
        [off] = [s for s in m["silences"] if s.get("cause") == "off"]
        assert off["to"] <= utc(back_on + timedelta(seconds=2))
        # The file being written counts as covered up to its closing time: no silence reaches into it.
        writing = max(m["open"], key=lambda o: o["start"])
        assert all(s["to"] <= writing["start"] or s["from"] >= writing["closesAt"] for s in m["silences"])
        assert writing["closesAt"] > writing["start"]
    assert any(g["cause"] == "off" and "open" not in g for g in t["gaps"])

    def union(segs):
        spans = sorted((s["start"], s["end"]) for s in segs)
        total, run = 0, None
        for a, b in ((datetime.strptime(a, "%Y-%m-%dT%H:%M:%S.%fZ"), datetime.strptime(b, "%Y-%m-%dT%H:%M:%S.%fZ"))
                     for a, b in spans):
            if run is None or a > run[1]:
                total += 0 if run is None else int((run[1] - run[0]) / timedelta(milliseconds=1))
                run = [a, b]
            else:
                run[1] = max(run[1], b)
        return total + (0 if run is None else int((run[1] - run[0]) / timedelta(milliseconds=1)))
    by_quality = [union([s for s in t["segments"] if s["quality"] == q]) for q in ("sub", "main")]
    # Minutes held by both qualities count once.
    assert t["coveredMs"] == union(t["segments"]) < sum(by_quality)


def test_closed_files_that_wait_for_the_index_count_with_the_one_being_written_not_as_a_silence(hub):
    """A closed segment joins the index only once it has been still a while; until then the timeline counts it with
    the file being written, so no silence without a cause lies between the indexed footage and now."""
    h = hub.media
    t0 = datetime.now(timezone.utc)
    waited, deadline = 0, time.monotonic() + 90
    while waited < 3 and time.monotonic() < deadline:
        listed = sorted(n for n in hub.ns(f'ls "$1/{FRONT}"').split() if NAME.fullmatch(n))
        code, t = hub.timeline(FRONT, utc(t0), utc(datetime.now(timezone.utc) + timedelta(minutes=1)))
        assert code == 200, t
        indexed = {r["path"].rsplit("/", 1)[-1] for r in rows(
            h, "SELECT path FROM segments WHERE camera_id = ? AND quality = 'sub'", (FRONT,))}
        [m] = t["marks"]
        assert [s for s in m["silences"] if "cause" not in s] == [], (t, listed, sorted(indexed)[-3:])
        # Closed (not the newest), of this test's time, and still not indexed once the timeline answered.
        if t["segments"] and any(n not in indexed and n >= name_of(t0) for n in listed[:-1]):
            waited += 1
            assert len(m["open"]) == 1, t
            assert parse(m["open"][0]["start"]) - parse(t["segments"][-1]["end"]) <= timedelta(seconds=3), t
        time.sleep(0.5)
    assert waited >= 3, "no closed segment was seen waiting for the index"


def test_settings_refusals_keep_what_was_saved_before_them_and_retention_follows(hub):
    h = hub.media
    for budget, error in ((5_000_000_000, "a budget of 5 GB is below the 10 GB the recorders need to keep anything"),
                          (12_500_000_000, "a budget of 12.5 GB is more than the 8 GB the storage holds"),
                          ("lots", "budgetBytes must be a number of bytes")):
        code, r = hub.call("PUT", "/api/v1/recordings/settings", {"budgetBytes": budget})
        assert (code, r["error"]) == (409 if isinstance(budget, int) else 400, error)
    assert rows(h, "SELECT value FROM hub_settings WHERE key = 'recording.budgetBytes'") == []

    old = f"cam-old/{name_of(EIGHT_DAYS_AGO)}"
    assert rows(h, "SELECT path FROM segments WHERE path = ?", (old,)) == [{"path": old}]
    code, r = hub.call("PUT", "/api/v1/recordings/settings", {"defaultDays": 7, "clipAudio": "yes"})
    assert (code, r["error"]) == (400, "clipAudio must be true or false")
    assert rows(h, "SELECT value FROM hub_settings WHERE key = 'recording.defaultDays'") == [{"value": "7"}]
    # The saved days were applied: the next cleanup pass expires the eight-day-old footage, file and row.
    poll("the old footage expired", lambda: rows(h, "SELECT path FROM segments WHERE path = ?", (old,)) == [], 30, h)
    assert "cam-old" not in hub.ns('ls "$1"/cam-old 2>/dev/null; true').split()
    assert name_of(EIGHT_DAYS_AGO) not in hub.ns('ls "$1"/cam-old 2>/dev/null; true')

    code, r = hub.call("PUT", "/api/v1/recordings/settings", {"defaultDays": None, "clipAudio": False})
    assert code == 200, r
    assert r == {"clipAudio": False, "directory": str(hub.first), "ok": True}


def test_the_recordings_move_to_a_second_disk_and_unsafe_or_boot_disk_folders_are_refused(hub, tmp_path):
    h = hub.media
    state = h.state
    for path, start in (("recordings", "the recordings directory must be an absolute path"),
                        ("/", "the recordings directory cannot be the file-system root"),
                        (f"{state}/", "the recordings directory cannot be the state directory"),
                        (f"{state}/keys/../keys", "the recordings directory cannot be inside the state directory"),
                        (str(state.parent), f"the recordings directory cannot be {state.parent}: it holds the state"),
                        ("  ", "directory must be an absolute path")):
        code, r = hub.call("PUT", "/api/v1/recordings/settings", {"directory": path})
        assert code == (400 if not path.strip() else 409) and r["error"].startswith(start), (path, r)
    if os.stat(tmp_path).st_dev == os.stat("/").st_dev:
        code, r = hub.call("PUT", "/api/v1/recordings/settings", {"directory": str(tmp_path / "on-boot")})
        assert (code, r["error"]) == (409, "NV-KEP-015: that path is on the disk this hub boots from")
    assert status(h)["directory"] == str(hub.first)
    assert "recordings moved" not in h.proc.output
    assert rows(h, "SELECT value FROM hub_settings WHERE key = 'recording.directory'") == []

    code, health = hub.call("GET", "/api/v1/system/health")
    hub_id = health["hubId"]
    code, r = hub.call("PUT", "/api/v1/recordings/settings", {"directory": f" {hub.second}/ "})
    assert (code, r["directory"]) == (200, str(hub.second)), r
    h.proc.wait_for(rf"recordings moved: new footage lands in {hub.second}\. What is under {hub.first} stays")
    assert hub.ns('cat "$2"/.norvalight-hub') == hub_id + "\n"
    poll("footage on the new disk", lambda: "cam-front" in hub.ns('ls "$2"'), 30, h)
    moved = rows(h, "SELECT from_utc, to_utc FROM recording_gaps WHERE camera_id = ? AND cause = 'storageChanged'",
                 (FRONT,))
    assert moved and all(g["to_utc"] is not None for g in moved)
    assert status(h)["directory"] == str(hub.second)


def test_a_hanging_storage_only_drops_the_disk_from_the_summary(hub):
    """Last in the module: the hang stalls the footage guard, which pauses recording for its hold."""
    hub.hang.write_text("")
    try:
        # The first summary waits out the footage guard's own limit on the recorders' last writes, which starts
        # its hold; the disk facts are asked every time and given up after 3 s, hold or not.
        code, s = hub.call("GET", "/api/v1/recordings")
        assert code == 200 and "diskFreeBytes" not in s and "diskTotalBytes" not in s
        began = time.monotonic()
        code, s = hub.call("GET", "/api/v1/recordings")
        took = time.monotonic() - began
    finally:
        hub.hang.unlink()
    assert code == 200 and "diskFreeBytes" not in s and "diskTotalBytes" not in s
    assert 2.5 < took < 4.5, took
    assert "measured" in s
    code, s = hub.call("GET", "/api/v1/recordings")
    assert code == 200 and s["diskTotalBytes"] > 0, s
