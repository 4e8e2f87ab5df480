"""Recording that keeps going, through the real hub: start-up reconciliation and downtime gaps, forgetting a removed
camera, retention by age and budget, a camera whose stream ends, a footage disk that hangs, and a hub killed at any
moment. Segments and the recording service's periods are shortened through the hub's test seams."""

import json
import os
import pathlib
import random
import re
import signal
import sqlite3
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import Program, binary, free_port, start_program  # noqa: E402,F401 - fixture
from harness import assert_loop_answered  # noqa: E402
from media_hub import RTSP_SERVER, TOKEN, MediaHub, camera_server, state_template  # noqa: E402,F401 - fixtures
from test_recording import FRONT, NAME, children_ffmpeg, poll, rows, set_recording, status  # noqa: E402

SEGMENT_SECONDS = 4
SEAMS = {"NVHUB_TEST_SEGMENT_SECONDS": str(SEGMENT_SECONDS), "NVHUB_TEST_RECORDING_TIMERS_S": "2",
         "NVHUB_RECORD_ON_BOOT_DEVICE": "1"}


def utc(dt):
    return dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


def name_of(dt):
    return dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H-%M-%SZ.mkv")


def parse(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)


def sql(h, statement, args=()):
    con = sqlite3.connect(h.state / "nvhub.db", timeout=10)
    with con:
        con.execute(statement, args)
    con.close()


def add_row(h, path, camera, start, ms=300000, size=1000, kind="segment"):
    sql(h, "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, 'sub')", (path, camera, utc(start), utc(start + timedelta(milliseconds=ms)),
                                                   ms, size, kind))


def aged(path, when):
    os.utime(path, (when.timestamp(), when.timestamp()))


def make_hub(start_program, tmp_path, template, camera, extra=None, record=True):
    env = dict(SEAMS)
    env.update(extra or {})
    h = MediaHub(start_program, tmp_path, template, {k: v for k, v in env.items() if v is not None})
    h.add_camera(FRONT, "Front", [f"{camera}/main", f"{camera}/sub"])
    if record:
        set_recording(h, FRONT, True)
    return h


def gaps(h, camera=FRONT):
    return rows(h, "SELECT cause, from_utc, to_utc FROM recording_gaps WHERE camera_id = ? ORDER BY id", (camera,))


def test_start_up_adopts_orphans_drops_missing_rows_refiles_and_mends_the_last_runs_gaps(
        start_program, tmp_path, state_template, camera_server):  # noqa: F811
    h = make_hub(start_program, tmp_path, state_template, camera_server)
    urn = "urn:uuid:12ab"
    h.add_camera(urn, "Yard", [f"{camera_server}/main"])
    now = datetime.now(timezone.utc)
    root = h.state / "recordings"
    old = now - timedelta(hours=3)
    orphan = root / FRONT / name_of(old)
    orphan.parent.mkdir(parents=True)
    # Zeros: random bytes now and then pass for a subtitle file without a packet, which the hub clears as empty.
    orphan.write_bytes(bytes(2000))
    aged(orphan, old)
    add_row(h, f"{FRONT}/{name_of(old - timedelta(minutes=5))}", FRONT, old - timedelta(minutes=5))  # no file
    # Footage of the yard camera filed under its folder name, as a start before the camera existed leaves it.
    yard = root / "urn-uuid-12ab" / name_of(old)
    yard.parent.mkdir(parents=True)
    yard.write_bytes(b"x" * 100)
    add_row(h, f"urn-uuid-12ab/{name_of(old)}", "urn-uuid-12ab", old, size=100)
    # A file its writer left moments ago (modified "now" however long the start takes: its time lies ahead), and
    # an old one that holds nothing. No recorder writes the main stream here.
    fresh = root / FRONT / "main" / name_of(now - timedelta(minutes=30))
    fresh.parent.mkdir(parents=True)
    fresh.write_bytes(bytes(3000))
    aged(fresh, now + timedelta(minutes=10))
    empty = root / FRONT / "main" / name_of(old)
    empty.write_bytes(b"")
    aged(empty, old)
    # The last run: alive ten minutes ago, a sign-in hold on the yard camera, and gaps it left open.
    last_alive = now - timedelta(minutes=10)
    sql(h, "INSERT OR REPLACE INTO hub_settings (key, value) VALUES ('hub.lastAliveUtc', ?)", (utc(last_alive),))
    hold = [{"cameraId": urn, "reach": __import__("hashlib").sha256(f"{camera_server}/main".encode()).hexdigest(),
             "since": utc(now - timedelta(hours=1)), "nextCheck": utc(now + timedelta(hours=1)), "knocks": 1}]
    sql(h, "INSERT INTO hub_settings (key, value) VALUES ('signIn.holds', ?)", (json.dumps(hold),))
    set_recording(h, urn, True)
    sql(h, "INSERT INTO recording_gaps (camera_id, from_utc, cause) VALUES (?, ?, 'signInRefused')",
        (urn, utc(now - timedelta(hours=1))))
    sql(h, "INSERT INTO recording_gaps (camera_id, from_utc, cause) VALUES (?, ?, 'cameraDown')",
        (FRONT, utc(now - timedelta(minutes=20))))

    h.start()
    # Three orphans of the last run (a file the recorder just began may be counted too).
    m = h.proc.wait_for(r"recording index reconciled: adopted (\d+) orphaned file\(s\), dropped 1 missing row\(s\)",
                        timeout=120)
    assert int(m.group(1)) >= 3, m.group(0)
    h.proc.wait_for(r'1 segment\(s\) filed under "urn-uuid-12ab" given back to urn:uuid:12ab')
    adopted = rows(h, "SELECT * FROM segments WHERE path = ?", (f"{FRONT}/{orphan.name}",))
    assert [(r["camera_id"], r["bytes"], r["quality"], r["lens"]) for r in adopted] == [(FRONT, 2000, "sub", None)]
    # Bytes no ffprobe can read are booked at the nominal length.
    assert adopted[0]["duration_ms"] == 300000
    assert rows(h, "SELECT camera_id FROM segments WHERE path LIKE 'urn-uuid-12ab/%'") == [{"camera_id": urn}]
    # The file written moments ago is adopted at the nominal length with its size; the empty one holds no footage.
    booked = rows(h, "SELECT * FROM segments WHERE path LIKE ?", (f"{FRONT}/main/%",))
    assert [(r["path"], r["duration_ms"], r["bytes"], r["quality"]) for r in booked] == \
        [(f"{FRONT}/main/{fresh.name}", 300000, 3000, "main")], booked
    assert not empty.exists()
    assert f"recording: removed the empty segment file {FRONT}/main/{empty.name} that a stopped recorder left" in \
        h.proc.output

    # The last run's open gaps are closed just after the reconcile, with the last run read: the health shows it.
    def last_run_read():
        code, _, body = h.request("GET", "/api/v1/system/health")
        return code == 200 and "lastRun" in json.loads(body)
    poll("the last run read", last_run_read, 60, h)
    yard_gaps = gaps(h, urn)
    assert yard_gaps[0]["cause"] == "signInRefused" and yard_gaps[0]["to_utc"] == utc(last_alive)
    assert [g["cause"] for g in yard_gaps[1:] if g["to_utc"] is None] == ["signInRefused"]
    # The camera-down gap the last run left open is closed (at the last-alive time, or by a health sweep that
    # found the camera recording first) and not opened again.
    # (A recorder that met the engine still starting may add a camera-down gap of this run; that one is not it.)
    [down] = [g for g in gaps(h) if g["cause"] == "cameraDown" and g["from_utc"] < utc(last_alive)]
    assert down["to_utc"] is not None and down["to_utc"] >= utc(last_alive)
    # The front camera's footage ends three hours ago, the hub was last alive ten minutes ago: the gap starts then.
    hub_off = rows(h, "SELECT from_utc, to_utc FROM recording_gaps WHERE camera_id = ? AND cause = 'hubOff'", (FRONT,))
    assert [g["from_utc"] for g in hub_off] == [utc(last_alive)]
    assert h.proc.stop() == 0


def test_a_long_downtime_is_a_hub_off_gap_and_a_clock_behind_the_footage_records_none(
        start_program, tmp_path, state_template, camera_server):  # noqa: F811
    h = make_hub(start_program, tmp_path, state_template, camera_server)
    now = datetime.now(timezone.utc)
    h.add_camera("cam-ahead", "Ahead", [f"{camera_server}/sub"])
    set_recording(h, "cam-ahead", True)
    root = h.state / "recordings"
    for cam, start in ((FRONT, now - timedelta(minutes=40)), ("cam-ahead", now + timedelta(minutes=9))):
        (root / cam).mkdir(parents=True, exist_ok=True)
        (root / cam / name_of(start)).write_bytes(b"x")  # a row the start-up check finds a file for
        add_row(h, f"{cam}/{name_of(start)}", cam, start)
    last_alive = now - timedelta(minutes=30)
    sql(h, "INSERT OR REPLACE INTO hub_settings (key, value) VALUES ('hub.lastAliveUtc', ?)", (utc(last_alive),))
    h.start()
    h.proc.wait_for(r"clock is behind the footage on cam-ahead by (8|9|1\d)\d\ds \(last segment ends \d{4}-\d\d-\d\d "
                    r"\d\d:\d\d:\d\d\.\d{3}Z, now .*\); waiting for time sync rather than recording a gap", timeout=30)
    # cam-front's gap is written by the same pass, just after the line about cam-ahead.
    def off_rows():
        return rows(h, "SELECT camera_id, from_utc, to_utc FROM recording_gaps WHERE cause = 'hubOff'")
    poll("cam-front's hubOff gap", off_rows, 30, h)
    off = off_rows()
    assert [(g["camera_id"], g["from_utc"]) for g in off] == [(FRONT, utc(last_alive))], off
    assert parse(off[0]["to_utc"]) >= now
    assert h.proc.stop() == 0


def test_retention_expires_by_age_and_a_budget_evicts_the_oldest(start_program, tmp_path, state_template,
                                                                 camera_server):  # noqa: F811
    h = make_hub(start_program, tmp_path, state_template, camera_server)
    root = h.state / "recordings"
    now = datetime.now(timezone.utc)
    (root / "cam-old").mkdir(parents=True)
    h.add_camera("cam-old", "Old", [f"{camera_server}/sub"])
    sql(h, "INSERT INTO recording_settings (camera_id, enabled, days, updated_at) VALUES ('cam-old', 0, 1, "
           "'2026-01-01T00:00:00.000Z')")
    expired = root / "cam-old" / name_of(now - timedelta(days=2))
    expired.write_bytes(b"old")
    add_row(h, f"cam-old/{expired.name}", "cam-old", now - timedelta(days=2), size=3)
    # Sparse files: indexed bytes without the disk space.
    big = 100_000_000
    sparse = []
    for i in range(4):
        start = now - timedelta(hours=6 - i)
        path = root / "cam-old" / name_of(start)
        with open(path, "wb") as f:
            f.truncate(big)
        add_row(h, f"cam-old/{path.name}", "cam-old", start, size=big)
        sparse.append(path)
    sql(h, "INSERT INTO hub_settings (key, value) VALUES ('recording.budgetBytes', ?)", (str(2 * big + big // 2),))
    h.start()
    m = h.proc.wait_for(r"evicted (\d+) segment\(s\): (\d+) past retention, (\d+) for space", timeout=30)
    assert m.groups() == ("3", "1", "2"), m.group(0)
    assert not expired.exists() and not sparse[0].exists() and not sparse[1].exists()
    assert sparse[2].exists() and sparse[3].exists()
    left = {r["path"] for r in rows(h, "SELECT path FROM segments WHERE camera_id = 'cam-old'")}
    assert left == {f"cam-old/{p.name}" for p in sparse[2:]}
    space = poll("a space report", lambda: status(h).get("space"), 10, h)
    assert space["state"] == "recycling", space
    assert h.proc.stop() == 0


def test_deleting_a_camera_forgets_its_footage_and_nothing_outside_it(start_program, tmp_path, state_template,
                                                                      camera_server):  # noqa: F811
    h = make_hub(start_program, tmp_path, state_template, camera_server)
    root = h.state / "recordings"
    outside = tmp_path / "precious"
    outside.mkdir()
    (outside / "keep.mkv").write_bytes(b"keep")
    now = datetime.now(timezone.utc) - timedelta(hours=1)
    # A crafted id: its raw form climbs out of the root. Its footage lies in "precious", as older hubs named it.
    crafted = "../precious"
    h.add_camera(crafted, "Crafted", [f"{camera_server}/sub"])
    (root / "precious").mkdir(parents=True)
    (root / "precious" / name_of(now)).write_bytes(b"x")
    add_row(h, f"precious/{name_of(now)}", crafted, now)
    # A link in the root named as a camera's folder.
    (root / "linked").symlink_to(outside)
    h.add_camera("linked", "Linked", [f"{camera_server}/sub"])
    # Two ids whose footage shares one folder, as older hubs named both.
    h.add_camera("cam.a", "A", [f"{camera_server}/sub"])
    h.add_camera("cam:a", "B", [f"{camera_server}/sub"])
    (root / "cam-a").mkdir()
    for cam, t in (("cam.a", now), ("cam:a", now + timedelta(minutes=5))):
        (root / "cam-a" / name_of(t)).write_bytes(b"y")
        add_row(h, f"cam-a/{name_of(t)}", cam, t)
    h.start()
    h.proc.wait_for(r"recording cam-front into ", timeout=30)
    auth = {"Authorization": f"Bearer {TOKEN}"}
    for cam in (crafted, "linked", "cam.a", FRONT):
        code, _, body = h.request("DELETE", "/api/v1/cameras/" + __import__("urllib.parse").parse.quote(cam, safe=""),
                                  headers=auth)
        assert code == 200, (cam, body)
    h.proc.wait_for(r"forgot \.\./precious: 1 segment\(s\) deleted with the camera")
    assert (outside / "keep.mkv").read_bytes() == b"keep"
    assert not (root / "precious" / name_of(now)).exists()
    assert (root / "linked").is_symlink()
    # The camera that shares the folder keeps its footage; only cam.a's indexed file went.
    assert sorted(p.name for p in (root / "cam-a").iterdir()) == [name_of(now + timedelta(minutes=5))]
    assert [r["camera_id"] for r in rows(h, "SELECT camera_id FROM segments WHERE path LIKE 'cam-a/%'")] == ["cam:a"]
    assert not (root / FRONT).exists()
    assert rows(h, "SELECT * FROM segments WHERE camera_id = ?", (FRONT,)) == []
    assert children_ffmpeg(h.proc.proc.pid) == []
    assert h.proc.stop() == 0


def test_a_camera_whose_stream_ends_gets_a_camera_down_gap_until_it_records_again(start_program, tmp_path,
                                                                                  state_template):  # noqa: F811
    port = free_port()
    argv = ["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--path", "/main", "--path", "/sub",
            "--size", "320x180", "--fps", "10"]
    cam = start_program(argv)
    cam.wait_for(r"rtsp-server: ready", timeout=30)
    h = make_hub(start_program, tmp_path, state_template, f"rtsp://127.0.0.1:{port}")
    h.start()
    h.proc.wait_for(r"indexed \d+ new segment\(s\) for cam-front", timeout=60)
    # A recorder that met the engine before its restream listened was down at the start, with no footage yet
    # ("unknown"): that line is not this one.
    mark = len(h.proc.lines)
    cam.stop()
    down = re.compile(r"NV-KEP-008: nothing is being recorded for cam-front; its recorders are not running and the "
                      r"last footage ends (\S+)")
    m = poll("the camera-down line", lambda: next((d for line in h.proc.lines[mark:] if (d := down.search(line))),
                                                  None), 90, h)
    # The gap starts at the last footage, which segments were indexed for. (An ffmpeg restarted meanwhile counts
    # as recording while it runs, so under load a sweep may close it and the next open another one.)
    assert m.group(1) != "unknown", m.group(0)
    assert m.group(1) in [g["from_utc"] for g in gaps(h) if g["cause"] == "cameraDown"]
    cam = start_program(argv)
    cam.wait_for(r"rtsp-server: ready", timeout=30)
    mark = len(h.proc.lines)
    poll("recording again", lambda: any("cam-front is recording again; its camera-down gap is closed" in line
                                        for line in h.proc.lines[mark:]) or
         (not [g for g in gaps(h) if g["cause"] == "cameraDown" and g["to_utc"] is None] and
          "cam-front is recording again" in h.proc.output), 90, h)
    poll("no open camera-down gap", lambda: not [g for g in gaps(h) if g["cause"] == "cameraDown"
                                                 and g["to_utc"] is None], 60, h)
    assert h.proc.stop() == 0


def test_a_hanging_footage_disk_at_start_and_while_recording(start_program, tmp_path, state_template,
                                                             camera_server):  # noqa: F811
    switch = tmp_path / "hang"
    switch.write_text("")
    h = make_hub(start_program, tmp_path, state_template, camera_server,
                 {"NVHUB_TEST_FOOTAGE_HANG": str(switch), "NVHUB_TEST_FOOTAGE_HOLD_S": "8"})
    h.proc = h.start_program([binary("nvhub")], env=h.env)
    deadline = time.monotonic() + 120
    latencies = []
    held_at = None
    given_up = r"recordings could not be read at .*; leaving the index alone"
    # From the listening line through the hanging call and three seconds of the hold after the footage guard met
    # it; the start's reconcile, after the listening line, is what meets it first and gives up on the index.
    while time.monotonic() < deadline:
        if held_at is None and "storage stalled:" in h.proc.output:
            held_at = time.monotonic()
        if held_at is not None and time.monotonic() > held_at + 3 and re.search(given_up, h.proc.output):
            break
        listening = "listening on http://" in h.proc.output
        began = time.monotonic()
        try:
            code, _, _ = h.request("GET", "/api/v1/system/health", timeout=5)
        except OSError:
            code = None  # not bound yet, or no answer in time
        if listening:
            latencies.append(time.monotonic() - began if code == 200 else None)
        time.sleep(0.05)
    h.proc.wait_for(r"listening on http://", timeout=1)
    h.proc.wait_for(given_up, timeout=1)
    assert_loop_answered(latencies, held_s=8)
    switch.unlink()
    h.proc.wait_for(r"recording cam-front into ", timeout=60)
    h.proc.wait_for(r"indexed \d+ new segment\(s\) for cam-front", timeout=60)
    # A second hang while recording: the hold passes without a camera-down gap, and recording goes on.
    switch.write_text("")
    h.proc.wait_for(r"storage stalled: ", timeout=30)
    time.sleep(6)
    switch.unlink()
    h.proc.wait_for(r"storage answering again", timeout=30)
    seen = h.proc.output.count("indexed ")
    poll("new segments after the hold", lambda: h.proc.output.count("indexed ") > seen, 60, h)
    assert [g for g in gaps(h) if g["cause"] == "cameraDown"] == []
    assert h.proc.stop() == 0


def ffmpeg_of_root(root):
    """Every ffmpeg on the machine that writes below this root, whoever started it."""
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            args = pathlib.Path(f"/proc/{entry.name}/cmdline").read_bytes().split(b"\0")
            state = open(f"/proc/{entry.name}/stat").read().rsplit(") ", 1)[1][0]
        except OSError:
            continue
        if state != "Z" and args and args[0].endswith(b"ffmpeg") and any(str(root).encode() in a for a in args):
            found.append(int(entry.name))
    return found


def ffprobe_ms(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                          str(path)], capture_output=True, text=True, timeout=30)
    ends = []
    for line in out.stdout.splitlines():
        parts = line.split(",")
        try:
            ends.append(float(parts[0]) + (float(parts[1]) if len(parts) > 1 and parts[1] != "N/A" else 0))
        except ValueError:
            continue
    return int(max(ends) * 1000) if ends else 0


def test_a_hub_killed_at_any_moment_loses_no_closed_segment(start_program, tmp_path, state_template,
                                                            camera_server):  # noqa: F811
    h = make_hub(start_program, tmp_path, state_template, camera_server)
    root = h.state / "recordings"
    rng = random.Random(22)
    # A start measures the orphans it adopts with ffprobe before it listens: slow on a loaded machine.
    for _ in range(4):
        h.start(wait_running=False, timeout=60)
        h.proc.wait_for(r"recording cam-front into ", timeout=30)
        time.sleep(rng.uniform(2, 9))
        os.kill(h.proc.proc.pid, signal.SIGKILL)
        h.proc.wait(10)
        time.sleep(0.5)
        assert ffmpeg_of_root(root) == [], "an ffmpeg outlived the hub that started it"
    # A start clears an empty file a kill left once it has been still for 30 s. No writer is left (checked after
    # each kill), so the files are aged by that much rather than waited for.
    final_start = time.time()
    for path in root.rglob("*.mkv"):
        os.utime(path, (final_start - 31, final_start - 31))
    # The hub listens once the start-up reconciliation is done; that logs nothing when the runs before had
    # indexed every closed file already (a kill before the last run's ffmpeg opened one leaves no orphan).
    h.start(wait_running=False, timeout=60)
    assert h.proc.stop() == 0
    files = {str(p.relative_to(root)) for p in root.rglob("*.mkv") if p.stat().st_mtime < final_start}
    indexed = {r["path"]: r for r in rows(h, "SELECT * FROM segments")}
    assert files == set(indexed), files ^ set(indexed)
    for path, r in indexed.items():
        assert r["duration_ms"] <= ffprobe_ms(root / path) + 1000, (path, r["duration_ms"])
    # Each downtime here is seconds long, far under the ten minutes that make a hub-off gap.
    assert rows(h, "SELECT * FROM recording_gaps WHERE cause = 'hubOff'") == []


def test_the_sweep_walks_every_long_row_past_those_whose_files_agree(start_program, tmp_path, state_template,
                                                                      camera_server):  # noqa: F811
    h = make_hub(start_program, tmp_path, state_template, camera_server, record=False)
    folder = h.state / "recordings" / "cam-long"
    folder.mkdir(parents=True)
    # Footage that truly lasts eleven minutes, indexed as long as it is: the sweep measures it and leaves it.
    made = tmp_path / "long.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:r=1", "-t", "660", "-c:v",
                    "mpeg4", "-f", "matroska", str(made)], check=True, timeout=120)
    out = subprocess.run(["ffprobe", "-v", "error", "-probesize", "32768", "-nofind_stream_info", "-show_entries",
                          "format=duration", "-of", "default=nw=1:nk=1", str(made)],
                         capture_output=True, text=True, timeout=30)
    true_ms = round(float(out.stdout.strip()) * 1000)
    assert true_ms > 600000
    first = datetime.now(timezone.utc) - timedelta(days=2)
    paths = []
    for i in range(65):
        start = first + timedelta(minutes=11 * i)
        path = folder / name_of(start)
        os.link(made, path)
        paths.append(f"cam-long/{path.name}")
        # The last one is indexed at twelve minutes: the files disagree there.
        add_row(h, paths[-1], "cam-long", start, ms=true_ms if i < 64 else 720000, size=made.stat().st_size)
    aged(made, first)
    h.start()
    # One ffprobe a row, 65 of them: a loaded machine may take minutes over the first sweep.
    h.proc.wait_for(r"re-measured 1 segment\(s\): the index had them at the nominal five minutes", timeout=300)
    measured = {r["path"]: r["duration_ms"] for r in rows(h, "SELECT path, duration_ms FROM segments "
                                                             "WHERE camera_id = 'cam-long'")}
    assert measured == {p: true_ms for p in paths}
    assert h.proc.stop() == 0
