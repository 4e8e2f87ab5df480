"""Footage out of the real hub: exports, playback streams, kept clips and the file and cleanup routes, over fixture
footage that ffmpeg made (testsrc; H.264 with AAC and H.265 with a silent audio track; keyframes every 10 s) and
laid into the recordings folder under segment names before the start, where the reconciliation adopts it.
One hub serves the module and the tests run in order on it; the last one kills it. ffmpeg is the system's,
behind the stand-in of tools/host_standins that logs its runs and can hold them or slow them to real time."""

import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "recording"))
from conftest import SOURCE_DIR, Program  # noqa: E402
from harness import assert_loop_answered  # noqa: E402
from media_hub import TOKEN, MediaHub, state_template  # noqa: E402,F401 - fixture
from test_recording_upkeep import aged, name_of, sql, utc  # noqa: E402

AUTH = {"Authorization": f"Bearer {TOKEN}"}
T0 = datetime(2025, 3, 1, 8, 0, 0, tzinfo=timezone.utc)
H264 = "cam-h264"
HEVC = "cam-hevc"
RECUT = "cam-recut"
GONE = "cam-gone"
STREAMED = "cam-stream"  # its rows say it holds more footage than an export makes whole before sending
BROKEN = "cam\nbroken"  # a folder whose name holds a line break
UNINDEXED = "cam-unindexed"  # its file lists no keyframes of its own
FIVE = "cam-five"  # its file lasts exactly the nominal five minutes
NAME = 'Café "Nord" « 1 »'
LONG_AGO = datetime.now(timezone.utc) - timedelta(hours=2)


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def ffmpeg(*args):
    subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True, timeout=120)


def probe(target, *entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", ",".join(entries) if entries else
                          "format=format_name,duration:stream=codec_name,codec_type,width", "-of", "json", target],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def footage(tmp_path_factory):
    """The fixture files, made once: two 50 s H.264+AAC segments, one 30 s H.265 segment with a silent track."""
    d = tmp_path_factory.mktemp("fixtures")
    for i in range(2):
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size=800x450:rate=10:decimals=1,hue=h={i * 90}",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "50",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "100", "-keyint_min", "100", "-sc_threshold", "0",
               "-crf", "35", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-avoid_negative_ts", "disabled",
               str(d / f"h264-{i}.mkv"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
           "-map", "0:v", "-map", "1:a", "-t", "30", "-c:v", "libx265", "-preset", "ultrafast",
           "-x265-params", "log-level=error:keyint=100:min-keyint=100:scenecut=0", "-c:a", "aac", "-frames:a", "0",
           str(d / "hevc.mkv"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", str(d / "still.jpg"))
    # Written to a pipe, as a recorder's file is before ffmpeg closes it: no index of its keyframes.
    with open(d / "unindexed.mkv", "wb") as out:
        subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=320x180:rate=10", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                        "100", "-keyint_min", "100", "-sc_threshold", "0", "-f", "matroska", "pipe:1"],
                       stdout=out, check=True, timeout=120)
    # Exactly the nominal five minutes long.
    ffmpeg("-f", "lavfi", "-i", "color=c=black:s=16x16:r=1", "-t", "300", "-c:v", "mpeg4", "-f", "matroska",
           str(d / "five.mkv"))
    return d


class Hub:
    def __init__(self, media, root, tools):
        self.media = media
        self.root = root
        self.tools = tools

    @property
    def log(self):
        return self.media.proc.output

    # An export answers once its ffmpeg has made the file whole: beyond a minute on a loaded machine.
    def request(self, method, path, body=None, headers=None, timeout=180):
        h = dict(AUTH)
        h.update(headers or {})
        if body is not None:
            h["Content-Type"] = "application/json"
        return self.media.request(method, path, None if body is None else json.dumps(body), h, timeout=timeout)

    def call(self, method, path, body=None):
        code, headers, raw = self.request(method, path, body)
        return code, json.loads(raw) if raw else None

    def url(self, path):
        sep = "&" if "?" in path else "?"
        return f"http://127.0.0.1:{self.media.port}{path}{sep}token={TOKEN}"

    def ffmpeg_runs(self):
        try:
            return self.tools["log"].read_text().splitlines()
        except FileNotFoundError:
            return []

    def probe_runs(self, *words):
        """The ffprobe runs so far whose arguments hold every one of `words`."""
        try:
            lines = self.tools["probes"].read_text().splitlines()
        except FileNotFoundError:
            return []
        return [line for line in lines if all(w in line for w in words)]

    def working_files(self):
        """Export and play files in the recordings, and concat lists in the hub's own folder."""
        found = [p.name for p in self.root.iterdir() if p.name.startswith(".export-")]
        if (self.root / "clips").is_dir():
            found += [p.name for p in (self.root / "clips").iterdir() if p.name.startswith((".play-", ".cut-"))]
        work = self.media.state / "clip-work"
        if work.is_dir():
            found += [p.name for p in work.iterdir()]
        return found

    # What the hub is to clean up is waited for, however long a loaded machine takes; how soon is a benchmark's
    # business.
    def wait(self, what, check, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.05)
        pytest.fail(f"{what} within {timeout}s (working files {self.working_files()}); hub log:\n{self.log}")


def segment(cam, start):
    return f"{cam}/{name_of(start)}"


def lay_out(footage, root):
    """The fixture files under segment names, old enough for the start-up reconciliation to adopt."""
    files = {
        segment(H264, T0): "h264-0.mkv",
        segment(H264, T0 + timedelta(seconds=50)): "h264-1.mkv",
        segment(HEVC, T0): "hevc.mkv",
        segment(RECUT, T0): "h264-0.mkv",
        segment(GONE, T0): "h264-1.mkv",
        segment(STREAMED, T0): "h264-0.mkv",
        segment(STREAMED, T0 + timedelta(seconds=50)): "h264-1.mkv",
        segment(BROKEN, T0): "h264-0.mkv",
        segment(UNINDEXED, T0): "unindexed.mkv",
        segment(FIVE, T0): "five.mkv",
    }
    for rel, src in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(footage / src, root / rel)
        aged(root / rel, LONG_AGO)
    (root / "stills").mkdir(exist_ok=True)
    shutil.copyfile(footage / "still.jpg", root / "stills" / "event.jpg")


def make_hub(tmp, template, footage, extra_env=None, path=None, clip=None):
    root = tmp / "recordings"
    root.mkdir()
    lay_out(footage, root)
    if clip:
        (root / "clips").mkdir()
        shutil.copyfile(footage / "h264-0.mkv", root / "clips" / clip)
    bin_dir = tmp / "bin"
    bin_dir.mkdir()
    (bin_dir / "ffmpeg").symlink_to(SOURCE_DIR / "tools" / "host_standins" / "ffmpeg")
    (bin_dir / "ffprobe").symlink_to(SOURCE_DIR / "tools" / "host_standins" / "ffprobe")
    tools = {"log": tmp / "ffmpeg-runs.log", "hold": tmp / "ffmpeg-hold", "slow": tmp / "ffmpeg-slow",
             "hang": tmp / "storage-hangs", "probes": tmp / "ffprobe-runs.log"}
    env = {"NVHUB_RECORDINGS": str(root), "NVHUB_RECORD_ON_BOOT_DEVICE": "1",
           "NVHUB_TEST_FOOTAGE_HANG": str(tools["hang"]), "NVHUB_TEST_FOOTAGE_HOLD_S": "3",
           "PATH": path or f"{bin_dir}:{os.environ['PATH']}", "NV_FFMPEG_LOG": str(tools["log"]),
           "NV_FFMPEG_HOLD": str(tools["hold"]), "NV_FFMPEG_REALTIME": str(tools["slow"]),
           "NV_FFPROBE_LOG": str(tools["probes"])}
    env.update(extra_env or {})
    started = []
    media = MediaHub(lambda argv, env=None: started.append(Program(argv, env=env)) or started[-1], tmp, template,
                     env)
    media.add_camera(H264, NAME, ["rtsp://127.0.0.1:9/main", "rtsp://127.0.0.1:9/sub"])
    media.add_camera(HEVC, "Yard", ["rtsp://127.0.0.1:9/main", "rtsp://127.0.0.1:9/sub"])
    sql(media, "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) "
               "VALUES ('stills/event.jpg', ?, ?, ?, 0, ?, 'eventImage', 'sub')",
        (H264, utc(T0), utc(T0), (root / "stills" / "event.jpg").stat().st_size))
    media.start(timeout=90)
    return Hub(media, root, tools), started


@pytest.fixture(scope="module")
def hub(tmp_path_factory, state_template, footage):  # noqa: F811
    tmp = tmp_path_factory.mktemp("footage")
    h, started = make_hub(tmp, state_template, footage,
                          {"NVHUB_MAX_CLIP_STREAMS": "1", "NVHUB_TEST_CLIP_IDLE_SECONDS": "2"})
    h.started = started
    try:
        # The hub listens before it reconciles, and the reconcile reads each fixture's length with ffprobe, one
        # after another: minutes on a loaded machine.
        h.wait("the fixtures indexed", lambda: "recording index reconciled" in h.log, 180)
        sql(h.media, "UPDATE segments SET bytes = 100000000 WHERE camera_id = ?", (STREAMED,))
        yield h
    finally:
        for p in h.started:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()


def export_path(cam, start, end, **query):
    q = urllib.parse.urlencode(dict({"from": iso(start), "to": iso(end)}, **query))
    return f"/api/v1/recordings/{urllib.parse.quote(cam, safe='')}/export?{q}"


def clip_path(cam, start, **query):
    q = urllib.parse.urlencode(dict({"from": iso(start)}, **query))
    return f"/api/v1/recordings/{urllib.parse.quote(cam, safe='')}/clip?{q}"


def ffmpeg_alive(pid):
    try:
        return "ffmpeg" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return False


def new_runs(h, before):
    return h.ffmpeg_runs()[before:]


def test_an_mp4_export_starts_at_the_keyframe_and_leaves_no_working_file(hub, tmp_path):
    code, headers, body = hub.request("GET", export_path(H264, T0 + timedelta(seconds=25),
                                                         T0 + timedelta(seconds=80), format="mp4"))
    assert code == 200, body
    assert headers["content-type"] == "video/mp4"
    assert int(headers["content-length"]) == len(body) > 0
    assert headers["x-nv-start"] == "2025-03-01T08:00:20.000Z"
    assert headers["content-disposition"] == (
        "attachment; filename=\"cam-h264_2025-03-01T08-00-25.000Z.mp4\"; "
        "filename*=UTF-8''cam-h264_2025-03-01T08-00-25.000Z.mp4")
    out = tmp_path / "export.mp4"
    out.write_bytes(body)
    info = probe(str(out))
    assert "mp4" in info["format"]["format_name"]
    assert sorted(s["codec_name"] for s in info["streams"]) == ["aac", "h264"]
    # The closed file's track list and clusters told its video and its audio: no ffprobe was started for them.
    assert hub.probe_runs("nb_read_packets", H264) == []
    assert hub.probe_runs("codec_name,height,bit_rate", H264) == []
    assert abs(float(info["format"]["duration"]) - 60.0) <= 0.2
    assert hub.working_files() == []


def test_a_matroska_export_of_h265_footage_is_copied(hub, tmp_path):
    code, headers, body = hub.request("GET", export_path(HEVC, T0 + timedelta(seconds=5), T0 + timedelta(seconds=25)))
    assert code == 200, body
    assert headers["content-type"] == "video/x-matroska"
    assert headers["content-disposition"].startswith('attachment; filename="cam-hevc_2025-03-01T08-00-05.000Z.mkv"')
    out = tmp_path / "export.mkv"
    out.write_bytes(body)
    assert [s["codec_name"] for s in probe(str(out))["streams"] if s["codec_type"] == "video"] == ["hevc"]
    assert hub.working_files() == []


def test_an_mp4_of_footage_with_a_silent_track_is_encoded_without_audio(hub, tmp_path):
    code, _, body = hub.request("GET", export_path(HEVC, T0, T0 + timedelta(seconds=10), format="mp4"))
    assert code == 200, body
    (tmp_path / "silent.mp4").write_bytes(body)
    assert [s["codec_name"] for s in probe(str(tmp_path / "silent.mp4"))["streams"]] == ["h264"]
    hub.wait("the silent track's log line", lambda: "carries no packets" in hub.log)
    assert hub.probe_runs("nb_read_packets", HEVC) == []


@pytest.mark.parametrize("length, code", [(timedelta(hours=1), 200), (timedelta(hours=1, milliseconds=1), 400)])
def test_an_export_is_at_most_one_hour(hub, length, code):
    end = T0 + length
    q = urllib.parse.urlencode({"from": iso(T0), "to": end.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"})
    status, _, body = hub.request("GET", f"/api/v1/recordings/{H264}/export?{q}")
    assert status == code, body
    if code == 400:
        assert json.loads(body)["error"] == "an export is at most one hour"


@pytest.mark.parametrize("cam", [H264, STREAMED])
def test_a_client_that_leaves_during_an_export_stops_its_ffmpeg_and_its_files_go(hub, cam):
    hub.tools["slow"].touch()
    try:
        before = len(hub.ffmpeg_runs())
        con = http.client.HTTPConnection("127.0.0.1", hub.media.port, timeout=30)
        con.request("GET", export_path(cam, T0, T0 + timedelta(seconds=90)), headers=AUTH)
        runs = hub.wait("the export's ffmpeg", lambda: [r for r in new_runs(hub, before) if "concat" in r])
        pid = int(runs[0].split()[0])
        assert hub.working_files()
        con.close()
        hub.wait("the export's ffmpeg gone", lambda: not ffmpeg_alive(pid))
        hub.wait("the working files gone", lambda: hub.working_files() == [])
        hub.wait("the stop's log line", lambda: "export stopped: the client has gone" in hub.log)
    finally:
        hub.tools["slow"].unlink(missing_ok=True)


def test_a_long_matroska_export_is_sent_while_ffmpeg_writes_it(hub, tmp_path):
    window = export_path(STREAMED, T0 + timedelta(seconds=25), T0 + timedelta(seconds=95))
    hub.tools["slow"].touch()
    try:
        before = len(hub.ffmpeg_runs())
        s = raw_get(hub, window)
        runs = hub.wait("the export's ffmpeg", lambda: [r for r in new_runs(hub, before) if "concat" in r])
        # Its head and first bytes came while ffmpeg, slowed to real time, still writes the rest.
        assert ffmpeg_alive(int(runs[0].split()[0]))
        s.close()
    finally:
        hub.tools["slow"].unlink(missing_ok=True)
    hub.wait("the stopped export's files gone", lambda: hub.working_files() == [])
    con = http.client.HTTPConnection("127.0.0.1", hub.media.port, timeout=60)
    try:
        con.request("GET", window, headers=AUTH)
        r = con.getresponse()
        assert r.status == 200
        assert r.getheader("transfer-encoding") == "chunked" and r.getheader("content-length") is None
        assert (r.getheader("content-type"), r.getheader("x-nv-start")) == (
            "video/x-matroska", "2025-03-01T08:00:20.000Z")
        assert r.getheader("content-disposition").startswith(
            'attachment; filename="cam-stream_2025-03-01T08-00-25.000Z.mkv"')
        data = r.read()
    finally:
        con.close()
    out = tmp_path / "streamed.mkv"
    out.write_bytes(data)
    info = probe(str(out))
    assert sorted(s["codec_name"] for s in info["streams"]) == ["aac", "h264"]
    # Its length stands in its header (from the keyframe at 20 s to 95 s), as in a file made whole.
    assert abs(float(info["format"]["duration"]) - 75.0) <= 0.2
    times = [float(p["pts_time"]) for p in probe(str(out), "packet=pts_time")["packets"] if "pts_time" in p]
    assert abs(max(times) - 75.0) <= 0.5
    hub.wait("its working files gone", lambda: hub.working_files() == [])


def test_head_of_a_playback_starts_no_ffmpeg_and_gives_the_keyframe_before_the_start(hub):
    before = len(hub.ffmpeg_runs())
    code, headers, body = hub.request("HEAD", clip_path(H264, T0 + timedelta(seconds=37), seconds=20))
    assert code == 200 and body == b""
    assert (headers["x-nv-video"], headers["x-nv-speed"], headers["x-nv-start"]) == (
        "copy", "1", "2025-03-01T08:00:30.000Z")
    assert (headers["content-type"], headers["cache-control"], headers["accept-ranges"]) == (
        "video/mp4", "no-store", "none")
    assert new_runs(hub, before) == []


@pytest.mark.parametrize("cam,start,keyframe", [
    (H264, 37, "08:00:30"),  # keyframes every 10 s
    (H264, 40, "08:00:40"),  # on a keyframe
    (H264, 59, "08:00:50"),  # the second file, 9 s in
    (UNINDEXED, 27, "08:00:20"),  # no index of its own: ffprobe reads the packets before the in point
])
def test_a_playback_starts_at_the_keyframe_and_a_closed_file_answers_from_its_own_index(hub, cam, start, keyframe):
    first = f"{cam}/{name_of(T0 + timedelta(seconds=50 if start >= 50 else 0))}"
    before = len(hub.probe_runs("packet=pts_time,flags", first))
    code, headers, _ = hub.request("HEAD", clip_path(cam, T0 + timedelta(seconds=start), seconds=5))
    assert code == 200
    assert headers["x-nv-start"] == f"2025-03-01T{keyframe}.000Z"
    probed = len(hub.probe_runs("packet=pts_time,flags", first)) - before
    assert probed == (1 if cam == UNINDEXED else 0), hub.probe_runs(first)


def test_a_file_read_at_the_nominal_length_is_not_measured_again_before_each_use(hub):
    path = segment(FIVE, T0)
    # The start's reconciliation measured it once when it adopted it.
    assert len(hub.probe_runs("format=duration", path)) == 1
    code, headers, _ = hub.request("HEAD", clip_path(FIVE, T0 + timedelta(seconds=60), seconds=30))
    assert code == 200, headers
    code, _, body = hub.request("GET", export_path(FIVE, T0, T0 + timedelta(seconds=120)))
    assert code == 200 and body
    assert len(hub.probe_runs("format=duration", path)) == 1, hub.probe_runs(path)


def mp4_boxes(data):
    boxes, i = [], 0
    while i + 8 <= len(data):
        size = int.from_bytes(data[i:i + 4], "big")
        boxes.append(data[i + 4:i + 8].decode("latin-1"))
        if size < 8:
            break
        i += size
    return boxes


def test_a_playback_streams_fragmented_mp4_from_the_keyframe(hub):
    code, headers, _ = hub.request("HEAD", clip_path(H264, T0 + timedelta(seconds=37), seconds=30))
    assert headers["x-nv-start"] == "2025-03-01T08:00:30.000Z"
    con = http.client.HTTPConnection("127.0.0.1", hub.media.port, timeout=30)
    try:
        con.request("GET", clip_path(H264, T0 + timedelta(seconds=37), seconds=30), headers=AUTH)
        r = con.getresponse()
        assert r.status == 200
        assert r.getheader("transfer-encoding") == "chunked" and r.getheader("content-length") is None
        data = r.read()
    finally:
        con.close()
    boxes = mp4_boxes(data)
    assert boxes[:2] == ["ftyp", "moov"] and "moof" in boxes, boxes[:8]
    info = probe(hub.url(clip_path(H264, T0 + timedelta(seconds=37), seconds=30)))
    assert "mp4" in info["format"]["format_name"]
    assert "h264" in [s["codec_name"] for s in info["streams"]]


def test_a_fast_playback_of_h265_is_transcoded_without_audio(hub):
    path = clip_path(HEVC, T0 + timedelta(seconds=2), seconds=20, speed=4)
    code, headers, _ = hub.request("HEAD", path)
    assert (code, headers["x-nv-video"], headers["x-nv-speed"]) == (200, "transcode", "4")
    info = probe(hub.url(path))
    assert [(s["codec_type"], s["codec_name"]) for s in info["streams"]] == [("video", "h264")]
    code, headers, _ = hub.request("HEAD", clip_path(H264, T0, seconds=20, speed=4))
    assert (headers["x-nv-video"], headers["x-nv-speed"]) == ("copy", "1")


@pytest.mark.parametrize("seconds", ["0", "3601"])
def test_a_playback_window_outside_an_hour_is_refused(hub, seconds):
    code, body = hub.call("GET", clip_path(H264, T0, seconds=seconds))
    assert (code, body["error"]) == (400, "seconds must be between 1 and 3600")


def raw_get(h, path, rcvbuf=None):
    """A GET on a socket of the test's own: the socket, once the head and the first bytes of the body came."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(60)
    s.connect(("127.0.0.1", h.media.port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        piece = s.recv(4096)
        assert piece, got
        got += piece
    assert got.startswith(b"HTTP/1.1 200"), got
    return s


def read_to_end(s, limit):
    """Bytes until the hub ends the answer; fails when it runs past `limit` seconds."""
    deadline = time.monotonic() + limit
    total = 0
    while time.monotonic() < deadline:
        try:
            piece = s.recv(65536)
        except (ConnectionError, socket.timeout):
            return total
        if not piece:
            return total
        total += len(piece)
    pytest.fail(f"the stream still ran after {limit}s")


def stream_pid(h, before):
    runs = h.wait("the stream's ffmpeg", lambda: [x for x in new_runs(h, before) if "pipe:1" in x])
    return int(runs[0].split()[0])


def test_a_second_stream_over_the_cap_ends_the_first(hub):
    hub.tools["slow"].touch()
    try:
        before = len(hub.ffmpeg_runs())
        first = raw_get(hub, clip_path(H264, T0, seconds=90))
        pid = stream_pid(hub, before)
        second = raw_get(hub, clip_path(H264, T0 + timedelta(seconds=10), seconds=90))
        hub.wait("the cap's log line",
                 lambda: "clip streams at the limit of 1; stopping the oldest to make room" in hub.log, 5)
        read_to_end(first, 5)
        hub.wait("the first stream's ffmpeg gone", lambda: not ffmpeg_alive(pid))
        first.close()
        second.close()
    finally:
        hub.tools["slow"].unlink(missing_ok=True)
    hub.wait("the streams' lists gone", lambda: hub.working_files() == [])


def test_a_client_that_hangs_up_has_its_ffmpeg_and_list_gone_within_a_second(hub):
    hub.tools["slow"].touch()
    try:
        before = len(hub.ffmpeg_runs())
        idle_stops = hub.log.count("with nobody reading it")
        s = raw_get(hub, clip_path(H264, T0, seconds=90))
        pid = stream_pid(hub, before)
        assert ffmpeg_alive(pid) and hub.working_files()
        s.close()
        hub.wait("the stream's ffmpeg gone", lambda: not ffmpeg_alive(pid))
        hub.wait("its list gone", lambda: hub.working_files() == [])
        # Ended by the hang-up, not by the idle limit.
        assert hub.log.count("with nobody reading it") == idle_stops
    finally:
        hub.tools["slow"].unlink(missing_ok=True)


def test_an_unread_stream_stops_after_the_idle_limit(hub):
    before = len(hub.ffmpeg_runs())
    # A client with a small window that takes the head and then nothing: the hub's writes block.
    s = raw_get(hub, clip_path(H264, T0, seconds=100), rcvbuf=4096)
    try:
        pid = stream_pid(hub, before)
        hub.wait("the idle stop", lambda: re.search(r"clip stream idle for \d+s with nobody reading it", hub.log))
        hub.wait("the idle stream's ffmpeg gone", lambda: not ffmpeg_alive(pid))
        read_to_end(s, 5)
    finally:
        s.close()
    hub.wait("its list gone", lambda: hub.working_files() == [])


def clips(hub):
    code, body = hub.call("GET", "/api/v1/clips")
    assert code == 200, body
    return body["clips"]


def test_a_kept_clip_is_cut_listed_downloaded_played_and_deleted(hub, tmp_path):
    code, body = hub.call("POST", "/api/v1/clips", {"cameraId": H264, "from": iso(T0 + timedelta(seconds=12)),
                                                    "to": iso(T0 + timedelta(seconds=27))})
    assert code == 200, body
    clip = body["clip"]
    assert clip["id"] == "cam-h264_2025-03-01T08-00-12.mkv"
    assert (clip["camera"], clip["start"]) == (NAME, "2025-03-01T08:00:10.000Z")
    file = hub.root / "clips" / clip["id"]
    poster = hub.root / "clips" / (clip["id"] + ".jpg")
    assert file.is_file() and clip["poster"] == f"/api/v1/clips/{clip['id']}/poster.jpg"
    assert probe(str(poster))["streams"][0]["width"] == 640
    code, body = hub.call("POST", "/api/v1/clips", {"cameraId": H264, "from": iso(T0 + timedelta(seconds=60)),
                                                    "to": iso(T0 + timedelta(seconds=65))})
    assert code == 200, body
    assert [c["id"] for c in clips(hub)][:2] == ["cam-h264_2025-03-01T08-01-00.mkv", clip["id"]]
    assert hub.call("GET", "/api/v1/clips?count")[1] == {"count": 2, "ok": True}

    code, headers, data = hub.request("GET", clip["url"] + "?offsetMinutes=60")
    assert code == 200 and data == file.read_bytes()
    assert headers["content-disposition"] == (
        "attachment; filename=\"Caf- -Nord- - 1 - 2025-03-01 09-00-10.mkv\"; filename*=UTF-8''"
        + urllib.parse.quote("Café -Nord- « 1 » 2025-03-01 09-00-10.mkv", safe=""))
    code, headers, data = hub.request("GET", clip["play"])
    assert (code, headers["x-nv-video"]) == (200, "copy")
    (tmp_path / "play.mp4").write_bytes(data)
    assert "h264" in [s["codec_name"] for s in probe(str(tmp_path / "play.mp4"))["streams"]]
    assert hub.working_files() == []

    code, body = hub.call("DELETE", f"/api/v1/clips/{clip['id']}")
    assert (code, body["deleted"]) == (200, clip["id"])
    assert not file.exists() and not poster.exists()
    assert clip["id"] not in [c["id"] for c in clips(hub)]


def test_cuts_that_cannot_be_made_are_refused(hub):
    code, body = hub.call("POST", "/api/v1/clips", {"cameraId": H264, "from": "2025-03-01T09:00:00Z",
                                                    "to": "2025-03-01T09:00:10Z"})
    assert code == 409, body
    recorded = datetime.strptime(body["recordedUpTo"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    assert abs((recorded - (T0 + timedelta(seconds=100))).total_seconds()) < 0.2
    code, body = hub.call("POST", "/api/v1/clips", {"cameraId": H264, "from": iso(T0),
                                                    "to": iso(T0 + timedelta(hours=1, seconds=1))})
    assert (code, body["error"]) == (400, "a clip is at most an hour")
    code, body = hub.call("POST", "/api/v1/clips", {"cameraId": H264, "from": True, "to": iso(T0)})
    assert (code, body["error"]) == (400, "cameraId, from and to are required")


def test_a_failed_recut_leaves_the_earlier_clip_as_it_was(hub):
    window = {"cameraId": RECUT, "from": iso(T0 + timedelta(seconds=5)), "to": iso(T0 + timedelta(seconds=15))}
    code, body = hub.call("POST", "/api/v1/clips", window)
    assert code == 200, body
    file = hub.root / "clips" / body["clip"]["id"]
    kept = file.read_bytes()
    poster = (hub.root / "clips" / (body["clip"]["id"] + ".jpg")).read_bytes()
    (hub.root / segment(RECUT, T0)).unlink()
    code, again = hub.call("POST", "/api/v1/clips", window)
    assert (code, again["error"]) == (500, "could not cut that clip; the hub log says why")
    assert file.read_bytes() == kept
    assert (hub.root / "clips" / (body["clip"]["id"] + ".jpg")).read_bytes() == poster
    assert body["clip"] in clips(hub)
    assert hub.working_files() == []


def test_the_file_route_serves_indexed_paths_only(hub):
    seg = urllib.parse.quote(segment(H264, T0), safe="")
    code, headers, data = hub.request("GET", f"/api/v1/recordings/file/{seg}", headers={"Range": "bytes=0-99"})
    assert (code, len(data), headers["content-type"]) == (206, 100, "video/x-matroska")
    assert headers["content-range"] == f"bytes 0-99/{(hub.root / segment(H264, T0)).stat().st_size}"
    for path in ["cam-h264/nothing.mkv", "cam-h264/../cam-h264/" + name_of(T0), "..%2Fstate%2Fnvhub.db"]:
        code, body = hub.call("GET", f"/api/v1/recordings/file/{path}")
        assert (code, body["error"]) == (404, "no such recording"), path
    (hub.root / segment(GONE, T0)).unlink()
    code, body = hub.call("GET", f"/api/v1/recordings/file/{urllib.parse.quote(segment(GONE, T0), safe='')}")
    assert (code, body["error"]) == (410, "that recording is in the index but not on disk")
    code, headers, data = hub.request("GET", "/api/v1/recordings/file/stills%2Fevent.jpg")
    assert (code, headers["content-type"]) == (200, "image/jpeg") and data[:2] == b"\xff\xd8"


def test_a_cleanup_asked_by_the_owner_answers_its_outcome(hub):
    code, body = hub.call("POST", "/api/v1/recordings/cleanup")
    assert code == 200, body
    assert body["ok"] is True and "evicted" in body and "state" in body


def test_a_file_whose_name_holds_a_line_break_is_left_out_of_every_plan(hub):
    cam = urllib.parse.quote(BROKEN, safe="")
    code, body = hub.call("GET", f"/api/v1/recordings/{cam}/export?from={iso(T0)}&to={iso(T0 + timedelta(seconds=9))}")
    assert (code, body["error"]) == (404, "nothing recorded in that window")
    code, body = hub.call("GET", f"/api/v1/recordings/{cam}/clip?from={iso(T0)}&seconds=9")
    assert (code, body["error"]) == (404, "nothing recorded in that window")
    hub.wait("the plan's log line", lambda: "footage left out of a plan: the file name holds a control character "
             "(cam broken/" in hub.log, 5)


def test_a_share_that_hangs_during_an_export_leaves_the_hub_answering_and_footage_refused_while_held(hub):
    seg = urllib.parse.quote(segment(H264, T0), safe="")
    answer = {}

    def export():
        answer["export"] = hub.call("GET", export_path(H264, T0, T0 + timedelta(seconds=20)))

    hub.tools["hang"].touch()
    try:
        exporting = threading.Thread(target=export)
        began = time.monotonic()
        exporting.start()
        answered = []
        # The export's file call blocks on its worker for the guard's 10 s: the loop answers beside it.
        while exporting.is_alive() and len(answered) < 500:
            start = time.monotonic()
            code, _, _ = hub.request("GET", "/api/v1/system/health", timeout=5)
            assert code == 200
            answered.append((start - began, time.monotonic() - start))
            time.sleep(0.1)
        late = [latency for at, latency in answered if at > 5]
        assert late, f"no health answer 5 s into the hang: {answered} {answer}"
        assert_loop_answered([latency for _, latency in answered], held_s=10)
        exporting.join(30)
        code, body = answer["export"]
        assert (code, body["error"]) == (503, "the recording disk is not answering. Try again in a moment."), body
        assert "storage stalled: creating a working file in" in hub.log
        # While the guard holds nothing footage is asked of the storage: every route refuses at once.
        for path in [export_path(H264, T0, T0 + timedelta(seconds=20)), clip_path(H264, T0, seconds=20),
                     f"/api/v1/recordings/file/{seg}"]:
            code, body = hub.call("GET", path)
            assert code == 503, (path, code, body)
    finally:
        hub.tools["hang"].unlink(missing_ok=True)
    # After the hold the storage is asked again.
    hub.wait("an export once the hold is over",
             lambda: hub.request("GET", export_path(H264, T0, T0 + timedelta(seconds=5)))[0] == 200, 30)
    hub.wait("the recovery's log line", lambda: "storage answering again" in hub.log)
    hub.wait("the working files gone", lambda: hub.working_files() == [])


def test_zz_after_a_kill_during_an_export_a_restart_leaves_no_working_file_and_readopts_a_clip(hub):
    code, body = hub.call("POST", "/api/v1/clips", {"cameraId": HEVC, "from": iso(T0 + timedelta(seconds=3)),
                                                    "to": iso(T0 + timedelta(seconds=8))})
    assert code == 200, body
    sql(hub.media, "DELETE FROM segments WHERE path = ?", ("clips/" + body["clip"]["id"],))
    hub.tools["hold"].touch()
    try:
        con = http.client.HTTPConnection("127.0.0.1", hub.media.port, timeout=30)
        con.request("GET", export_path(H264, T0, T0 + timedelta(seconds=30)), headers=AUTH)
        hub.wait("the export's working files",
                 lambda: sorted(n.split("-")[0] for n in hub.working_files()) == [".export", "list"])
        hub.media.proc.proc.send_signal(signal.SIGKILL)
        hub.media.proc.proc.wait()
        con.close()
    finally:
        hub.tools["hold"].unlink(missing_ok=True)
    assert len(hub.working_files()) == 2
    hub.media.proc = None
    hub.media.start()
    hub.media.proc.wait_for(r"1 clip\(s\) re-adopted from the disk")
    assert hub.working_files() == []
    hub.wait("the sweep's log line", lambda: "cleared 2 stale clip working file(s)" in hub.log)
    assert body["clip"]["id"] in [c["id"] for c in clips(hub)]


def test_without_ffmpeg_every_footage_route_answers_503(tmp_path, state_template, footage):  # noqa: F811
    path = tmp_path / "path"
    path.mkdir()
    for d in ("/usr/local/bin", "/usr/bin", "/bin"):
        for entry in os.scandir(d):
            if entry.name != "ffmpeg" and not (path / entry.name).exists():
                (path / entry.name).symlink_to(entry.path)
    kept = "cam-h264_2025-03-01T08-00-00.mkv"
    h, started = make_hub(tmp_path, state_template, footage, path=str(path), clip=kept)
    try:
        h.media.proc.wait_for(r"1 clip\(s\) re-adopted from the disk")
        window = {"from": iso(T0), "to": iso(T0 + timedelta(seconds=10))}
        answers = [
            hub_call(h, "GET", export_path(H264, T0, T0 + timedelta(seconds=10))),
            hub_call(h, "GET", clip_path(H264, T0, seconds=10)),
            hub_call(h, "POST", "/api/v1/clips", dict(window, cameraId=H264)),
            hub_call(h, "GET", f"/api/v1/clips/{kept}/play"),
        ]
        for code, body in answers:
            assert (code, body["tool"]) == (503, "ffmpeg"), body
    finally:
        for p in started:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()


def hub_call(h, method, path, body=None):
    return h.call(method, path, body)
