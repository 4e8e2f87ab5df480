"""Continuous recording through the real hub: the stand-in engine restreams a loopback camera and the hub's
recorders cut it into segments with ffmpeg. Segments are shortened to a few seconds through the hub's test seam."""

import json
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
from conftest import binary, start_program  # noqa: E402,F401 - fixture
from harness import assert_loop_answered  # noqa: E402
from media_hub import TOKEN, MediaHub, camera_server, state_template  # noqa: E402,F401 - fixtures

FRONT = "cam-front"
BACK = "cam-back"
SEGMENT_SECONDS = 4
NAME = re.compile(r"\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.mkv")


def set_recording(h, cam_id, enabled):
    con = sqlite3.connect(h.state / "nvhub.db")
    with con:
        con.execute("INSERT INTO recording_settings (camera_id, enabled, updated_at) VALUES (?, ?, "
                    "'2026-01-01T00:00:00.000Z') ON CONFLICT(camera_id) DO UPDATE SET enabled = excluded.enabled",
                    (cam_id, 1 if enabled else 0))
    con.close()


def rows(h, sql, args=()):
    con = sqlite3.connect(h.state / "nvhub.db")
    try:
        con.row_factory = sqlite3.Row
        return [dict(r) for r in con.execute(sql, args)]
    finally:
        con.close()


def poll(what, check, timeout, h):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.2)
    pytest.fail(f"{what} did not happen within {timeout}s; output:\n{h.proc.output}")


def children_ffmpeg(hub_pid):
    """The hub's ffmpeg children: pid, argument list and environment."""
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            if int(fields[1]) != hub_pid or fields[0] == "Z":
                continue
            args = pathlib.Path(f"/proc/{entry.name}/cmdline").read_bytes().split(b"\0")[:-1]
            if not args or not args[0].endswith(b"ffmpeg") or b"segment" not in args:
                continue
            env = pathlib.Path(f"/proc/{entry.name}/environ").read_bytes().split(b"\0")
            found.append((int(entry.name), [a.decode() for a in args], [e.decode() for e in env if e]))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
    return found


def status(h):
    code, _, body = h.request("GET", "/api/v1/recordings", headers={"Authorization": f"Bearer {TOKEN}"})
    assert code == 200, body
    return json.loads(body)


def ffprobe_video(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name:format=format_name,duration",
                          "-of", "json", str(path)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def same_device_as_root(path):
    return os.stat(path).st_dev == os.stat("/").st_dev


@pytest.fixture
def hub(start_program, tmp_path, state_template, camera_server):  # noqa: F811
    made = []

    def make(extra_env=None, record=True):
        env = {"NVHUB_TEST_SEGMENT_SECONDS": str(SEGMENT_SECONDS), "NVHUB_RECORD_ON_BOOT_DEVICE": "1"}
        env.update(extra_env or {})
        env = {k: v for k, v in env.items() if v is not None}
        h = MediaHub(start_program, tmp_path, state_template, env)
        made.append(h)
        h.add_camera(FRONT, "Front", [f"{camera_server}/main", f"{camera_server}/sub"])
        if record:
            set_recording(h, FRONT, True)
        return h
    yield make
    for h in made:
        if h.proc and h.proc.proc.poll() is None:
            h.proc.stop()


def assert_timestamp_warnings_counted(h):
    # A restarted or wandering source gives ffmpeg a timestamp warning by the packet: one is logged, the rest counted.
    warned = [line for line in h.proc.lines if "[record cam-front]" in line and "DTS" in line]
    assert len(warned) <= 1, warned[:3]


def test_a_stream_is_recorded_into_utc_named_matroska_segments_that_the_index_holds(hub):
    h = hub().start()
    h.proc.wait_for(r"recording cam-front into ", timeout=20)
    h.proc.wait_for(r"segments for cam-front are named in UTC \(TZ=UTC in the ffmpeg environment\); a file "
                    r"starting now would be \d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.mkv")
    [(pid, args, env)] = poll("an ffmpeg recorder", lambda: children_ffmpeg(h.proc.proc.pid), 10, h)

    # The loopback restream, without the restream account, is the only input.
    source = args[args.index("-i") + 1]
    assert re.fullmatch(rf"rtsp://127\.0\.0\.1:{h.rtsp_port}/[^@/]+", source), source
    assert args[args.index("-segment_format") + 1] == "matroska"
    assert args[args.index("-segment_time") + 1] == str(SEGMENT_SECONDS)
    assert "TZ=UTC" in env
    assert not any("@" in a for a in args)

    folder = h.state / "recordings" / FRONT
    # A closed segment is indexed once it has been still for a while (30 s; two segment lengths under the test
    # seam), so a clock step never indexes a live file.
    indexed = poll("a segment in the index", lambda: rows(h, "SELECT * FROM segments WHERE camera_id = ?", (FRONT,)),
                   60, h)
    row = indexed[0]
    assert re.fullmatch(rf"{FRONT}/{NAME.pattern}", row["path"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", row["start_utc"])
    assert row["kind"] == "segment" and row["quality"] == "sub" and row["lens"] is None
    assert row["bytes"] == (h.state / "recordings" / row["path"]).stat().st_size
    probe = ffprobe_video(h.state / "recordings" / row["path"])
    # The file's own length, not the nominal one: ffmpeg cuts at the first keyframe past the segment length, and a
    # loaded camera's keyframes come further apart in time.
    assert abs(row["duration_ms"] - float(probe["format"]["duration"]) * 1000) <= 500, (row, probe["format"])
    assert "matroska" in probe["format"]["format_name"]
    assert [s["codec_name"] for s in probe["streams"] if s["codec_type"] == "video"] == ["h264"]
    h.proc.wait_for(r"indexed \d+ new segment\(s\) for cam-front")
    assert_timestamp_warnings_counted(h)

    # SIGTERM: the recorder gets SIGINT and closes its file whole before the hub ends.
    started = time.monotonic()
    assert h.proc.stop(timeout=20) == 0
    assert time.monotonic() - started < 15
    assert "stopped recording cam-front" in h.proc.output
    assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().rsplit(") ", 1)[1][0] == "Z"
    last = max(p for p in folder.iterdir() if NAME.fullmatch(p.name))
    assert ffprobe_video(last)["streams"], last


def test_recorders_wait_for_a_slow_engine_so_a_clean_start_has_no_failed_recorder_and_no_gap(hub):
    h = hub()
    h.switch(listenAfter=3)
    # The start applies recording once the engine answers; its listening line comes after that.
    h.start(timeout=60)
    h.proc.wait_for(r"recording cam-front into ", timeout=30)
    poll("a segment in the index", lambda: rows(h, "SELECT * FROM segments WHERE camera_id = ?", (FRONT,)), 60, h)
    assert "recorder for cam-front exited" not in h.proc.output
    assert "the media engine is not answering yet" not in h.proc.output
    assert rows(h, "SELECT cause FROM recording_gaps WHERE camera_id = ? AND cause = 'cameraDown'", (FRONT,)) == []
    [cam] = status(h)["cameras"]
    assert (cam["state"], cam["restarts"]) == ("recording", 0), cam
    assert h.proc.stop() == 0


def test_a_killed_recorder_is_restarted_with_its_backoff(hub):
    # Segments, and so the sweeps that look at the files, far apart: the status must look for itself.
    h = hub({"NVHUB_TEST_SEGMENT_SECONDS": "30"}).start()
    [(pid, _, _)] = poll("an ffmpeg recorder", lambda: children_ffmpeg(h.proc.proc.pid), 20, h)

    # The quiet time counts from the last bytes written, not from the start or the last sweep.
    folder = h.state / "recordings" / FRONT
    poll("a growing segment", lambda: [p for p in folder.glob("*.mkv") if p.stat().st_size > 0], 20, h)
    began = time.monotonic()
    poll("six seconds of writing", lambda: time.monotonic() - began >= 6, 10, h)
    [cam] = status(h)["cameras"]
    assert cam["state"] == "recording" and cam["quietSeconds"] <= 2, cam
    assert "lastError" not in cam, cam

    os.kill(pid, signal.SIGKILL)
    # Under load the first ffmpeg may have met an engine still starting, so the attempt need not be the first.
    m = h.proc.wait_for(r"recorder for cam-front exited with 137 after \d+s; back in (\d+)s \(attempt (\d+)\)")
    assert int(m.group(1)) == min(30, 2 ** (int(m.group(2)) - 1)), m.group(0)
    [(again, _, _)] = poll("a new recorder", lambda: [p for p in children_ffmpeg(h.proc.proc.pid) if p[0] != pid],
                           10, h)
    assert again != pid
    # The hub logs the new run after it has spawned it, and the line reaches this process's reader later still.
    poll("the new run's log line", lambda: h.proc.output.count("recording cam-front into ") >= 2, 60, h)
    assert_timestamp_warnings_counted(h)


def test_switching_recording_off_opens_an_off_gap_and_on_again_closes_it(hub):
    h = hub().start()
    h.proc.wait_for(r"recording cam-front into ", timeout=20)
    auth = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}

    def poke(detect):
        # A camera edit applies recording again with the settings as stored.
        code, _, body = h.request("PATCH", f"/api/v1/cameras/{FRONT}", json.dumps({"detectMotion": detect}), auth)
        assert code == 200, body

    set_recording(h, FRONT, False)
    poke(False)
    gaps = rows(h, "SELECT * FROM recording_gaps WHERE camera_id = ?", (FRONT,))
    assert [(g["cause"], g["to_utc"]) for g in gaps] == [("off", None)]
    assert status(h)["recording"] == 0

    set_recording(h, FRONT, True)
    poke(True)
    gaps = rows(h, "SELECT * FROM recording_gaps WHERE camera_id = ?", (FRONT,))
    assert len(gaps) == 1 and gaps[0]["cause"] == "off" and gaps[0]["to_utc"] >= gaps[0]["from_utc"]
    assert status(h)["recording"] == 1


@pytest.fixture
def boot_folder():
    """A folder on the host's own temporary folder (the tests may run on a tmpfs of their own)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="nv-boot.", dir=os.environ.get("NV_HOST_TMPDIR")))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_the_boot_disk_is_refused_and_a_tmpfs_of_its_own_records(hub, tmp_path, camera_server,  # noqa: F811
                                                                 boot_folder):
    if not same_device_as_root(boot_folder):
        pytest.skip("the temporary folder is not on the boot device here")
    h = hub({"NVHUB_RECORD_ON_BOOT_DEVICE": None, "NVHUB_RECORDINGS": str(boot_folder / "recordings")})
    h.add_camera(BACK, "Back", [f"{camera_server}/sub"])
    h.start()
    h.proc.wait_for(r"NV-KEP-015: not recording into .*recordings\. That is the device this hub booted from",
                    timeout=20)
    s = status(h)
    assert s["refusingBootDevice"] is True and s["recording"] == 0
    assert s["error"]["code"] == "NV-KEP-015"
    assert children_ffmpeg(h.proc.proc.pid) == []
    gaps = rows(h, "SELECT cause, to_utc FROM recording_gaps WHERE camera_id = ?", (FRONT,))
    assert {"cause": "bootDevice", "to_utc": None} in gaps

    # A camera switched on while the refusal lasts is refused and told so, every time it is switched on.
    edits = []

    def switch_back(on):
        set_recording(h, BACK, on)
        # A camera edit that changes something applies recording again with the settings as stored.
        edits.append(len(edits) % 2 == 1)
        code, _, body = h.request("PATCH", f"/api/v1/cameras/{FRONT}", json.dumps({"detectMotion": edits[-1]}),
                                  {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
        assert code == 200, body

    def back_gaps():
        return [(g["cause"], g["to_utc"] is None)
                for g in rows(h, "SELECT cause, to_utc FROM recording_gaps WHERE camera_id = ? ORDER BY id", (BACK,))]

    refused_back = rf"NV-KEP-015: not recording {BACK} into .*recordings\. That is the device this hub booted from"

    def refusals():
        return [line for line in h.proc.lines if re.search(refused_back, line)]

    switch_back(True)
    h.proc.wait_for(refused_back)
    assert back_gaps() == [("bootDevice", True)]
    switch_back(False)
    assert back_gaps() == [("bootDevice", False), ("off", True)]
    switch_back(True)
    # The hub logs the refusal before it answers the edit; the line reaches this process's reader in its own time.
    poll("the second refusal", lambda: len(refusals()) >= 2, 60, h)
    assert len(refusals()) == 2
    assert back_gaps() == [("bootDevice", False), ("off", False), ("bootDevice", True)]
    assert children_ffmpeg(h.proc.proc.pid) == []
    assert h.proc.stop() == 0
    # The applies in the same state that follow the first one open no second gap and say nothing more.
    assert h.proc.output.count("NV-KEP-015: not recording into") == 1

    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    disk = tmp_path / "tmpfs"
    disk.mkdir()
    env = dict(h.env, NVHUB_RECORDINGS=str(disk))
    env.pop("NVHUB_RECORD_ON_BOOT_DEVICE", None)
    # The mount lives only in this private namespace, and goes with it.
    h.proc = h.start_program(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              'mount -t tmpfs -o size=64m,mode=0700 nvtest "$1" && shift && exec "$@"', "sh",
                              str(disk), binary("nvhub")], env=env)
    h.proc.wait_for(rf"recording cam-front into {re.escape(str(disk))}/{FRONT}", timeout=30)
    assert status(h)["refusingBootDevice"] is False
    assert h.proc.stop() == 0


def test_a_hanging_footage_disk_never_stalls_the_event_loop(hub, tmp_path):
    switch = tmp_path / "hang"
    h = hub({"NVHUB_TEST_FOOTAGE_HANG": str(switch), "NVHUB_TEST_FOOTAGE_HOLD_S": "3"}).start()
    h.proc.wait_for(r"recording cam-front into ", timeout=60)
    switch.write_text("")
    latencies = []
    deadline = time.monotonic() + 90
    # Through the hanging call, which the guard gives up on after its 10 s.
    while "storage stalled:" not in h.proc.output and time.monotonic() < deadline:
        began = time.monotonic()
        try:
            code, _, _ = h.request("GET", "/api/v1/system/health", timeout=5)
        except OSError:
            code = None
        latencies.append(time.monotonic() - began if code == 200 else None)
        time.sleep(0.05)
    h.proc.wait_for(r"storage stalled: \S+ .* did not answer in 10s\. Not asking again for", timeout=1)
    assert_loop_answered(latencies, held_s=10)
    switch.unlink()
    h.proc.wait_for(r"storage answering again \(was: ", timeout=20)
