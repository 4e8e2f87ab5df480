"""The Overview in headless Chromium against the real hub recording onto a disk too small for anything (a 1 MB tmpfs
in a mount namespace of its own), with an engine whose RTSP listener did not open: one problem after another is
made to happen, for real where the harness can (a full disk, a disk remounted read-only, a folder on the boot disk,
the renderer's slow or overfull report, an engine that stops answering) and through the hub's footage-hang seam for
a disk that does not answer; each has its row in the attention list, with its code and a link to where it is
fixed, and the header says what is true."""

import inspect
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from harness import SOURCE_DIR, free_port
from web_helpers import Lines, WebHub, add_camera, add_device, browser_installed, signed_in_browser

TOKEN = "web-overview-admin-token"
# The host's disks as the stand-in lsblk prints them: only the one it boots from.
LSBLK = json.dumps({"blockdevices": [
    {"name": "vda", "size": 64_000_000_000, "type": "disk", "fstype": None, "mountpoint": None,
     "children": [{"name": "vda1", "size": 64_000_000_000, "type": "part", "fstype": "ext4", "mountpoint": "/"}]}]})
# Nearly full from the start: what is left is under any reserve.
TINY_DISK = ('/bin/mount -t tmpfs -o size=1m nvtiny /mnt && head -c 950000 /dev/zero > /mnt/filler && '
             'exec "$0" "$@"')


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-overview")
    (folder / "engine-control.json").write_text(json.dumps({"listenError": True}))
    (folder / "lsblk.json").write_text(LSBLK)

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, "cam-a", "Porch")

    h = WebHub(folder, prepare, env={"NVHUB_RECORDINGS": "/mnt/footage", "NVHUB_TEST_RECORDING_TIMERS_S": "2",
                                     "NVHUB_TEST_FOOTAGE_HANG": str(folder / "hang"),
                                     "NV_LSBLK_FIXTURE": str(folder / "lsblk.json")},
               wrap=lambda argv: ["unshare", "--mount", "--propagation", "private", "sh", "-c", TINY_DISK, *argv])
    h.folder = folder
    yield h
    h.close()


# A small disk nearly full of old footage, every file of which another program keeps a second link to (as a
# backup's snapshot does): what the hub deletes gives no space back, and it stays under its reserve.
HELD_DISK = ('/bin/mount -t tmpfs -o size=4m nvheld /mnt && { [ ! -d "$NV_SEED" ] || cp -a "$NV_SEED"/. /mnt/; } && '
             'left=$(/bin/df -k --output=avail /mnt | tail -n 1) && '
             'head -c $(( (left - 150) * 1024 )) /dev/zero > /mnt/filler && exec "$0" "$@"')


@pytest.fixture(scope="module")
def held(tmp_path_factory):
    if not browser_installed() or not shutil.which("ffmpeg"):
        pytest.skip("the browser peer or ffmpeg is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-overview-held")
    sample = folder / "sample.mkv"
    # Five minutes in a few kilobytes, written long ago.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:size=64x36:rate=1", "-t", "300",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "300", "-pix_fmt", "yuv420p", str(sample)],
                   check=True, timeout=120)
    seed = folder / "seed"
    (folder / "lsblk.json").write_text(LSBLK)

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        # Two hundred of them in a row, long ago, in the index and on the disk, each with its second link (cp -a
        # keeps the links on the disk).
        (seed / "footage" / "cam-b").mkdir(parents=True)
        (seed / "held").mkdir()
        for i in range(200):
            start = 1765000000 + i * 300
            path = "cam-b/" + time.strftime("%Y-%m-%dT%H-%M-%SZ", time.gmtime(start)) + ".mkv"
            shutil.copyfile(sample, seed / "footage" / path)
            os.utime(seed / "footage" / path, (start + 300, start + 300))
            os.link(seed / "footage" / path, seed / "held" / path.split("/")[1])
            h.db("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, codec, kind, quality) "
                 "VALUES (?, 'cam-b', ?, ?, 300000, ?, 'h264', 'segment', 'sub')",
                 (path, time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(start)),
                  time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(start + 300)), sample.stat().st_size))

    # The free space a filesystem is never left under is lowered (the hub's test seam) from 10 GB, which no test
    # disk can be above while under its reserve.
    h = WebHub(folder, prepare, env={"NVHUB_RECORDINGS": "/mnt/footage", "NVHUB_TEST_MIN_FREE_BYTES": "32768",
                                     "NV_SEED": str(seed), "NV_LSBLK_FIXTURE": str(folder / "lsblk.json")},
               wrap=lambda argv: ["unshare", "--mount", "--propagation", "private", "sh", "-c", HELD_DISK, *argv])
    h.folder = folder
    yield h
    h.close()


@pytest.fixture(scope="module")
def paced(tmp_path_factory):
    """A hub recording a loopback RTSP camera in 20 s segments: its recorders are looked at every 20 s, and one
    quiet for the product's own two minutes is restarted."""
    if not browser_installed() or not shutil.which("ffmpeg"):
        pytest.skip("the browser peer or ffmpeg is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-overview-paced")
    port = free_port()
    cam = Lines(["/usr/bin/python3", str(SOURCE_DIR / "tools" / "rtsp_server" / "rtsp_server.py"), "--port", str(port),
                 "--path", "/main", "--path", "/sub", "--size", "320x180", "--fps", "10"])
    cam.wait_for(r"rtsp-server: ready", timeout=30)

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, "cam-p", "Porch", streams=[
            {"name": "Main", "url": f"rtsp://127.0.0.1:{port}/main", "role": "main"},
            {"name": "Sub", "url": f"rtsp://127.0.0.1:{port}/sub", "role": "sub"}])
        h.db("INSERT INTO recording_settings (camera_id, enabled, record_main, updated_at) VALUES "
             "('cam-p', 1, 0, '2026-01-01T00:00:00.000Z')")

    h = WebHub(folder, prepare, env={"NVHUB_RECORDINGS": str(folder / "recordings"), "NVHUB_RECORD_ON_BOOT_DEVICE": "1",
                                     "NVHUB_TEST_SEGMENT_SECONDS": "20"})
    h.folder = folder
    yield h
    h.close()
    cam.stop()


def in_hub_mounts(hub, script):
    """A shell line inside the hub's own mount namespace, where its /mnt is."""
    subprocess.run(["nsenter", "-t", str(hub.proc.proc.pid), "-m", "sh", "-c", script], check=True, timeout=30)


def wall_report(**fields):
    def act(hub):
        (hub.state / "wall-health.json").write_text(json.dumps(dict({"at": int(time.time()), "windowSeconds": 10},
                                                                    **fields)))
    return act


def full_disk(hub):
    assert hub.call("PUT", "/api/v1/recordings/settings/cam-a", {"enabled": True})[0] == 200
    # A cleanup pass finds no room and pauses recording.
    status, outcome = hub.call("POST", "/api/v1/recordings/cleanup", {})
    assert status == 200, outcome
    assert hub.call("GET", "/api/v1/recordings")[1]["outOfSpace"] is True, json.dumps(outcome)


def hang(hub):
    (hub.folder / "hang").touch()


def unhang(hub, b):
    (hub.folder / "hang").unlink()


def read_only(hub):
    # A read-only bind over the tmpfs: every new write is refused, and not for want of room.
    in_hub_mounts(hub, "mount --bind /mnt /mnt && mount -o remount,bind,ro /mnt")


def writable_again(hub, b):
    in_hub_mounts(hub, "umount /mnt")
    deadline = time.monotonic() + 60
    while hub.call("GET", "/api/v1/recordings")[1]["unwritable"]:
        assert time.monotonic() < deadline, "the disk stayed unwritable once writable again"
        time.sleep(0.5)


def boot_disk(hub):
    # The disk goes (as one pulled out): its folder is missing, and what lies beneath is the disk the hub boots from.
    in_hub_mounts(hub, "umount -l /mnt")


def engine_down(hub):
    # The engine stops answering and its process ends: the hub restarts one that does not answer either.
    hub.engine_control.write_text(json.dumps({"silent": True, "listenError": True}))
    pids = [int(m) for m in re.findall(r"go2rtc started \(pid (\d+)\)", hub.proc.output)]
    os.kill(pids[-1], signal.SIGKILL)


def recorder_pid(hub):
    """The hub's own recording ffmpeg."""
    mine = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
            argv = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == hub.proc.proc.pid and argv[0].endswith(b"ffmpeg") \
                and b"segment" in argv:
            mine.append(int(entry))
    assert len(mine) == 1, mine
    return mine[0]


def freeze_recorder(hub):
    # The recorder's ffmpeg stops dead (as one stuck on its input or its disk) while it still runs. The hub looks at
    # its recorders every 20 s (indexing what settled then) and restarts one quiet for two minutes: frozen a few
    # seconds after such a look, its last write lies after it, and the camera is quiet past two minutes, not yet
    # restarted, for some 15 s.
    seen = len(re.findall(r"indexed \d+ new segment\(s\) for cam-p", hub.proc.output))
    deadline = time.monotonic() + 150
    while len(re.findall(r"indexed \d+ new segment\(s\) for cam-p", hub.proc.output)) == seen:
        assert time.monotonic() < deadline, hub.proc.output
        time.sleep(0.05)
    time.sleep(4)
    hub.frozen = recorder_pid(hub)
    os.kill(hub.frozen, signal.SIGSTOP)


def thaw_recorder(hub, b):
    try:
        os.kill(hub.frozen, signal.SIGCONT)
    except ProcessLookupError:
        pass  # the hub has restarted it meanwhile


def hub_goes_away(hub, b):
    # A page that has not read about recording or its disk yet (opened afresh elsewhere); then the hub stops.
    b.eval("p", "location.hash = '#clips'")
    b("reload", page="p")
    b.wait("p", "nav.rail >> text=MONITOR")
    hub.stop()


def hub_comes_back(hub, b):
    hub.start()
    b("click", page="p", selector="li.attention button:text-is('Try again')")
    b.until("p", "![...document.querySelectorAll('li.attention')].some((li) => "
                 "li.textContent.startsWith('The Hub did not answer about '))", timeout=60)


def attention(b):
    return b.eval("p", "[...document.querySelectorAll('li.attention')].map((li) => "
                       "[li.textContent, (li.querySelector('a') || {}).hash || ''])")


# Columns: what happens (given the hub, or the hub and the browser), the row it must bring (its start), the
# link's address (or the text of the row's button), what the header then says (None: not asked), and what undoes
# it before the next row (None: it stays). Rows run in order on the hub named.
ROWS = {
    "hub": [
        (full_disk, "NV-KEP-006 Recording paused for lack of room.", "#settings/storage",
         "RECORDING PAUSED · DISK FULL", None),
        (None, "The media engine could not open its rtsp listener: ", "#settings/advanced", None, None),
        # The renderer's report: one tile, each picture taking a quarter of a second.
        (wall_report(composites=20, tiles=1, renderMs=250, decoder="software"),
         "The TV wall draws too few frames a second (2 a second", "#wall", None, None),
        (wall_report(composites=300, tiles=64, renderMs=20, decoder="software"),
         "The TV wall has 64 tiles; this box is expected to drive ", "#wall", None, None),
        (hang, "NV-KEP-006 The recording disk is not answering: /mnt/footage did not answer in time.",
         "#settings/storage", None, unhang),
        (read_only, "NV-KEP-006 The disk will not take a write: ", "#settings/storage", "DISK WILL NOT TAKE WRITES",
         writable_again),
        # Paused for room before, the header now says what holds: the boot disk, not the full disk that went.
        (boot_disk, "NV-KEP-015 Recording refuses the disk this Hub boots from.", "#settings/storage",
         "NOT RECORDING · BOOT DISK", None),
        (engine_down, "NV-KEP-007 The media engine is down.", "#settings/advanced", "ENGINE DOWN", None),
    ],
    "paced": [
        (freeze_recorder, "Nothing is being recorded for Porch", "#camera/cam-p/recording", "1 CAMERA RECORDING NOTHING",
         thaw_recorder),
        # The fix is the row's own Try again, once the hub is back.
        (hub_goes_away, "The Hub did not answer about ", "Try again", None, hub_comes_back),
    ],
    "held": [
        # The hub's own look at the disk finds it under its reserve after deleting: it says so and records on.
        (None, "Old footage is not cleared fast enough: new footage arrives faster than the old goes (deleted ",
         "#settings/storage", None, None),
    ],
}


@pytest.mark.parametrize("which", sorted(ROWS))
def test_each_problem_has_its_row_with_its_code_and_where_it_is_fixed(which, request):
    hub = request.getfixturevalue(which)
    rows = ROWS[which]
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    try:
        for act, text, fix, chip, undo in rows:
            if act:
                act(*([hub, b] if len(inspect.signature(act).parameters) == 2 else [hub]))
            fixed_by = (f"(li.querySelector('a') || {{}}).hash === {json.dumps(fix)}" if fix.startswith("#") else
                        f"[...li.querySelectorAll('button')].some((x) => x.textContent === {json.dumps(fix)})")
            shown = (f"[...document.querySelectorAll('li.attention')].some((li) => li.textContent.startsWith("
                     f"{json.dumps(text)}) && {fixed_by})")
            # The Overview reads what it shows when it is drawn: once drawn whole without the row, it is opened
            # again (a leading "/" names the same place) until the hub has found the problem.
            drawn = ("!document.querySelector('.loader') && document.querySelectorAll('main .panel').length > 0 && "
                     "[...document.querySelectorAll('main .panel .body')].every((p) => p.childNodes.length > 0)")
            b.eval("p", "window.__drawnAt = 0; location.hash = location.hash === '#overview' ? '#/overview' : '#overview'")
            try:
                b.until("p", f"(() => {{ if ({shown}) return true; if (!({drawn})) return false; "
                             "if (!window.__drawnAt) window.__drawnAt = Date.now(); "
                             "else if (Date.now() - window.__drawnAt > 2000) { window.__drawnAt = 0; "
                             "location.hash = location.hash === '#overview' ? '#/overview' : '#overview'; } "
                             "return false; })()", timeout=240)
            except BaseException:
                print(text, json.dumps(attention(b), indent=1))
                if hub.proc.proc.poll() is None:
                    print(hub.call("GET", "/api/v1/recordings")[1], hub.call("GET", "/api/v1/system/health")[1].get("wall"))
                raise
            if chip:
                b.until("p", f"document.getElementById('chip').textContent === {json.dumps(chip)}", timeout=60)
            b.shot("p", "overview-attention-" + text.split(":")[0].split(" (")[0].replace(" ", "-").lower()[:40])
            if undo:
                undo(hub, b)
        if which == "hub":
            assert "bad" in b.eval("p", "document.getElementById('chip').className")
    finally:
        b.close()
