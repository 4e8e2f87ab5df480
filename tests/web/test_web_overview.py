"""The Overview in headless Chromium against the real hub recording onto a disk too small for anything (a 1 MB tmpfs
in a mount namespace of its own), with an engine whose RTSP listener did not open: one problem after another is
made to happen, for real where the harness can (a full disk, a disk remounted read-only, a folder on the boot disk,
the renderer's slow or overfull report, an engine that stops answering) and through the hub's footage-hang seam for
a disk that does not answer; each has its row in the attention list, with its code and a link to where it is
fixed, and the header says what is true."""

import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from web_helpers import WebHub, add_camera, add_device, browser_installed, signed_in_browser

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


def unhang(hub):
    (hub.folder / "hang").unlink()


def read_only(hub):
    # A read-only bind over the tmpfs: every new write is refused, and not for want of room.
    in_hub_mounts(hub, "mount --bind /mnt /mnt && mount -o remount,bind,ro /mnt")


def writable_again(hub):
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


def attention(b):
    return b.eval("p", "[...document.querySelectorAll('li.attention')].map((li) => "
                       "[li.textContent, (li.querySelector('a') || {}).hash || ''])")


# Columns: what happens, the row it must bring (its start), the link's address, what the header then says (None:
# not asked), and what undoes it before the next row (None: it stays). Rows run in order on the hub named.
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
                act(hub)
            shown = (f"[...document.querySelectorAll('li.attention')].some((li) => li.textContent.startsWith("
                     f"{json.dumps(text)}) && (li.querySelector('a') || {{}}).hash === {json.dumps(fix)})")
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
                             "return false; })()", timeout=120)
            except BaseException:
                print(text, json.dumps(attention(b), indent=1), hub.call("GET", "/api/v1/recordings")[1],
                      hub.call("GET", "/api/v1/system/health")[1].get("wall"))
                raise
            if chip:
                b.until("p", f"document.getElementById('chip').textContent === {json.dumps(chip)}", timeout=60)
            b.shot("p", "overview-attention-" + text.split(":")[0].split(" (")[0].replace(" ", "-").lower()[:40])
            if undo:
                undo(hub)
        if which == "hub":
            assert "bad" in b.eval("p", "document.getElementById('chip').className")
    finally:
        b.close()
