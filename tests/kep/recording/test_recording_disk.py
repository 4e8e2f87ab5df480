"""The recording disk filling up, turning read-only and going away under a recording hub. The disk is a 64 MB
tmpfs in a private mount namespace that the hub runs in (`unshare --mount`); the tests change its mounts through
`nsenter`. One hub serves the module: the tests run in order on its disk; the last has a hub of its own whose
recording timers keep their real periods."""

import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import Program, binary  # noqa: E402
from media_hub import MediaHub, camera_server, state_template  # noqa: E402,F401 - fixtures
from test_recording import FRONT, children_ffmpeg, poll, rows, set_recording, status  # noqa: E402
from test_recording_upkeep import name_of, sql, utc  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")

SEED_FILES = 8
SEED_BYTES = 2_000_000


class Disk:
    def __init__(self, hub, path):
        self.hub = hub
        self.path = path

    def run(self, script):
        """A shell script inside the hub's mount namespace."""
        out = subprocess.run(["nsenter", "-t", str(self.hub.proc.proc.pid), "-m", "sh", "-c", script, "sh",
                              str(self.path)], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout

    def files(self, folder=FRONT):
        return sorted(self.run(f'ls "$1"/{folder}').split())

    def fill(self, name, megabytes):
        self.run(f'head -c {megabytes}M /dev/zero > "$1"/{name}')

    def remove(self, name):
        self.run(f'rm -f "$1"/{name}')


@contextlib.contextmanager
def mounted_hub(tmp, state_template, camera_server, env, seeds):  # noqa: F811
    """A recording hub whose recordings lie on a tmpfs mounted in its own mount namespace, with `seeds` files of
    older footage on it; yields the Disk."""
    # The folder beneath the mount lies on the boot disk, as a real recording disk's mount point does (the tests
    # themselves may run on a tmpfs of their own).
    mountpoint = pathlib.Path(tempfile.mkdtemp(prefix="nv-recordings.", dir=os.environ.get("NV_HOST_TMPDIR")))
    # Older footage to adopt: bytes that fill the disk, named hours ago, untouched for as long.
    seed = tmp / "seed" / FRONT
    seed.mkdir(parents=True)
    start = datetime.now(timezone.utc) - timedelta(hours=seeds)
    for i in range(seeds):
        path = seed / name_of(start + timedelta(hours=i))
        # Zeros, which ffprobe never takes for media: random bytes now and then pass for a subtitle file without a
        # packet, and the hub rightly clears such a file as the empty segment of a stopped recorder.
        path.write_bytes(bytes(SEED_BYTES))
        when = (start + timedelta(hours=i, minutes=5)).timestamp()
        os.utime(path, (when, when))
    started = []
    h = MediaHub(lambda argv, env=None: started.append(Program(argv, env=env)) or started[-1], tmp, state_template,
                 dict(env, NVHUB_RECORDINGS=str(mountpoint)))
    h.add_camera(FRONT, "Front", [f"{camera_server}/main", f"{camera_server}/sub"])
    set_recording(h, FRONT, True)
    h.proc = h.start_program(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              'mount -t tmpfs -o size=64m,mode=0700 nvtest "$1" && cp -a "$2"/. "$1"/ && shift 2 && '
                              'exec "$@"', "sh", str(mountpoint), str(tmp / "seed"), binary("nvhub")], env=h.env)
    try:
        h.proc.wait_for(r"listening on http://", timeout=180)
        yield Disk(h, mountpoint)
    finally:
        for p in started:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
        shutil.rmtree(mountpoint, ignore_errors=True)


@pytest.fixture(scope="module")
def disk(tmp_path_factory, state_template, camera_server):  # noqa: F811
    with mounted_hub(tmp_path_factory.mktemp("disk"), state_template, camera_server,
                     {"NVHUB_TEST_SEGMENT_SECONDS": "3", "NVHUB_TEST_RECORDING_TIMERS_S": "2"}, SEED_FILES) as d:
        yield d


def wait_after(h, mark, pattern, timeout):
    """A line matching the pattern among those logged after the first `mark` lines."""
    rx = re.compile(pattern)
    poll(f"a line {pattern!r}", lambda: any(rx.search(line) for line in h.proc.lines[mark:]), timeout, h)


def seed_rows(h):
    return [r["path"] for r in rows(h.hub if isinstance(h, Disk) else h,
                                    "SELECT path FROM segments WHERE bytes = ? ORDER BY start_utc", (SEED_BYTES,))]


def test_a_filling_disk_recycles_the_oldest_footage_and_recording_goes_on(disk):
    h = disk.hub
    # The eight seeds (a file the recorder just began may be counted too). The hub listens before it reconciles, and
    # the reconcile runs ffprobe twice on each seed, one after another: minutes on a loaded machine.
    m = h.proc.wait_for(r"recording index reconciled: adopted (\d+) orphaned file\(s\), dropped 0 missing row\(s\)",
                        timeout=240)
    assert int(m.group(1)) >= SEED_FILES, m.group(0)
    h.proc.wait_for(r"recording cam-front into ")
    # No recorder starts before the index is reconciled with the disk, even when the start's camera pass asks.
    lines = h.proc.lines
    reconciled = next(i for i, line in enumerate(lines) if "recording index reconciled" in line)
    assert all(i > reconciled for i, line in enumerate(lines) if "recording cam-front into " in line), lines
    seeds = seed_rows(disk)
    assert len(seeds) == SEED_FILES
    disk.fill("filler", 20)
    m = h.proc.wait_for(r"evicted (\d+) segment\(s\): 0 past retention, (\d+) for space", timeout=30)
    assert m.group(1) == m.group(2) and int(m.group(1)) >= 2
    gone = int(m.group(1))
    # Strictly the oldest, files and rows.
    assert seed_rows(disk) == seeds[gone:]
    on_disk = disk.files()
    assert not any(s.split("/")[1] in on_disk for s in seeds[:gone])
    assert all(s.split("/")[1] in on_disk for s in seeds[gone:])
    # The pass logs its evictions before it files its space report.
    poll("the space state recycling", lambda: status(h)["space"]["state"] == "recycling", 10, h)
    seen = h.proc.output.count("indexed ")
    poll("new segments after the eviction", lambda: h.proc.output.count("indexed ") > seen, 30, h)
    # Also when the filler landed between a pass's two looks at the disk.
    assert "NV-KEP-006" not in h.proc.output
    assert rows(h, "SELECT * FROM recording_gaps WHERE cause = 'outOfSpace'") == []


def test_with_only_clips_left_recording_pauses_and_resumes_when_space_comes_back(disk):
    h = disk.hub
    now = datetime.now(timezone.utc) - timedelta(days=1)
    disk.run('mkdir -p "$1"/clips && head -c 6M /dev/urandom > "$1"/clips/front-clip.mkv')
    sql(h, "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) VALUES "
           "('clips/front-clip.mkv', ?, ?, ?, 10000, 6291456, 'clip', 'sub')",
        (FRONT, utc(now), utc(now + timedelta(seconds=10))))
    disk.fill("filler2", 22)
    h.proc.wait_for(r"NV-KEP-006: recording is paused: nothing is left that this Hub may delete: 6\.3 MB of kept "
                    r"clips leave [\d.]+ MB free, under the [\d.]+ MB reserve\. Live viewing is unaffected", timeout=60)
    assert seed_rows(disk) == []
    assert "front-clip.mkv" in disk.files("clips")
    s = status(h)
    assert s["outOfSpace"] is True and s["space"]["state"] == "full"
    assert s["error"]["code"] == "NV-KEP-006"
    [gap] = rows(h, "SELECT * FROM recording_gaps WHERE camera_id = ? AND cause = 'outOfSpace'", (FRONT,))
    assert gap["to_utc"] is None
    disk.remove("filler")
    disk.remove("filler2")
    h.proc.wait_for(r"space again: resuming recording", timeout=30)
    [gap] = rows(h, "SELECT * FROM recording_gaps WHERE camera_id = ? AND cause = 'outOfSpace'", (FRONT,))
    assert gap["to_utc"] is not None
    seen = h.proc.output.count("indexed ")
    poll("new segments after the pause", lambda: h.proc.output.count("indexed ") > seen, 30, h)
    assert status(h)["outOfSpace"] is False


def test_a_read_only_disk_is_one_unwritable_gap_until_it_takes_writes_again(disk):
    h = disk.hub
    # A read-only bind over the tmpfs: the recorder's open file keeps its own mount, every new write is refused.
    disk.run('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"')
    h.proc.wait_for(r"NV-KEP-006: .* will not take a write \(Read-only file system\)\. Every recorder is producing "
                    r"nothing\.", timeout=30)
    time.sleep(5)  # further sweeps add nothing
    assert h.proc.output.count("will not take a write") == 1
    [gap] = rows(h, "SELECT * FROM recording_gaps WHERE camera_id = ? AND cause = 'unwritable'", (FRONT,))
    assert gap["to_utc"] is None
    assert status(h)["unwritable"] is True
    disk.run('umount "$1"')
    h.proc.wait_for(r"takes writes again; recording resumes\.", timeout=30)
    time.sleep(3)
    assert h.proc.output.count("takes writes again") == 1
    [gap] = rows(h, "SELECT * FROM recording_gaps WHERE camera_id = ? AND cause = 'unwritable'", (FRONT,))
    assert gap["to_utc"] is not None
    # The recorders come back on their own backoff; then no gap is open.
    poll("no open gap", lambda: rows(h, "SELECT cause FROM recording_gaps WHERE to_utc IS NULL") == [], 60, h)


def test_an_unmounted_disk_never_has_footage_land_on_the_boot_disk_beneath(disk):
    h = disk.hub
    h.proc.wait_for(r"recording cam-front into ")
    seen = h.proc.output.count("indexed ")
    poll("a segment before the unmount", lambda: h.proc.output.count("indexed ") > seen, 30, h)
    disk.run('umount -l "$1"')
    h.proc.wait_for(rf"NV-KEP-015: not recording into {re.escape(str(disk.path))}\.|NV-KEP-006: "
                    rf"{re.escape(str(disk.path))} will not take a write", timeout=30)
    time.sleep(8)  # several segment lengths and sweeps
    # The folder beneath the mount, as this (the host's) namespace sees it, got nothing.
    assert list(disk.path.iterdir()) == []
    gap = rows(h, "SELECT cause FROM recording_gaps WHERE camera_id = ? AND to_utc IS NULL", (FRONT,))
    assert {g["cause"] for g in gap} & {"bootDevice", "unwritable"}, gap
    mark = len(h.proc.lines)
    disk.run('mount -t tmpfs -o size=64m,mode=0700 nvtest "$1"')
    wait_after(h, mark, r"recording cam-front into ", 30)
    seen = h.proc.output.count("indexed ")
    poll("segments on the disk mounted again", lambda: h.proc.output.count("indexed ") > seen, 40, h)
    assert rows(h, "SELECT cause FROM recording_gaps WHERE camera_id = ? AND to_utc IS NULL", (FRONT,)) == []


def test_a_recorder_restarted_after_its_disk_vanished_does_not_record_onto_the_boot_disk(
        tmp_path, state_template, camera_server):  # noqa: F811
    # The service's own timers at their real periods: its 300 s sweep is far off, so only the recorder's own look at
    # the disk stands between a restarted ffmpeg and the boot disk beneath the mount point.
    with mounted_hub(tmp_path, state_template, camera_server, {"NVHUB_TEST_SEGMENT_SECONDS": "3"}, 0) as d:
        h = d.hub
        h.proc.wait_for(r"recording cam-front into ", timeout=30)
        poll("a segment file on the disk", lambda: d.files() != [], 30, h)
        pids = [pid for pid, _, _ in children_ffmpeg(h.proc.proc.pid)]
        assert pids, "no recorder runs"
        d.run('umount -l "$1"')
        mark = len(h.proc.lines)
        # Its disk's writes failing would end it; here it is ended for it.
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        wait_after(h, mark, rf"cannot make a recording directory for {FRONT}: {re.escape(str(d.path))} now lies on "
                            r"the disk this hub boots from", 30)
        assert list(d.path.iterdir()) == []
        assert [pid for pid, _, _ in children_ffmpeg(h.proc.proc.pid)] == []
        assert status(h)["cameras"][0]["waitingForStorage"] is True
