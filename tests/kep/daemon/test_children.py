"""A hub killed outright takes its children along: the stand-in engine, the loopback camera and real ffmpeg
recorders, with the hub ended by SIGKILL, so that no stop of its own runs."""

import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "media"))
from conftest import start_program  # noqa: E402,F401 - fixture
from media_hub import MediaHub, camera_server, state_template  # noqa: E402,F401 - fixtures

FRONT = "cam-front"


def processes():
    """pid -> (parent pid, state, argument list) of every process on the machine."""
    found = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            args = pathlib.Path(f"/proc/{entry.name}/cmdline").read_bytes().split(b"\0")[:-1]
            found[int(entry.name)] = (int(fields[1]), fields[0], [a.decode("utf-8", "replace") for a in args])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
    return found


def descendants(pid):
    table = processes()
    out, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for child, (ppid, state, _) in table.items():
            if ppid == parent and child not in out and state != "Z":
                out.add(child)
                todo.append(child)
    return out


def living(pids):
    table = processes()
    return sorted(p for p in pids if p in table and table[p][1] != "Z")


def recorders(state):
    """Every ffmpeg on the machine that writes segments into this hub's recordings folder."""
    folder = str(state / "recordings")
    return [(pid, ppid) for pid, (ppid, st, args) in processes().items()
            if st != "Z" and args and args[0].endswith("ffmpeg") and "segment" in args and any(folder in a for a in args)]


def engines(state):
    config = str(state / "go2rtc.yaml")
    return [(pid, ppid) for pid, (ppid, st, args) in processes().items() if st != "Z" and config in args]


def poll(what, check, timeout, hub):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.1)
    pytest.fail(f"{what} did not happen within {timeout}s; output:\n{hub.proc.output}")


def test_a_hub_killed_outright_leaves_no_child_and_its_restart_records_once(start_program, tmp_path, state_template,
                                                                          camera_server):  # noqa: F811
    h = MediaHub(start_program, tmp_path, state_template,
                 {"NVHUB_TEST_SEGMENT_SECONDS": "4", "NVHUB_RECORD_ON_BOOT_DEVICE": "1"})
    h.add_camera(FRONT, "Front", [f"{camera_server}/main", f"{camera_server}/sub"])
    con = sqlite3.connect(h.state / "nvhub.db")
    with con:
        con.execute("INSERT INTO recording_settings (camera_id, enabled, updated_at) VALUES (?, 1, "
                    "'2026-01-01T00:00:00.000Z')", (FRONT,))
    con.close()

    h.start()
    hub_pid = h.proc.proc.pid
    poll("a recorder", lambda: [r for r in recorders(h.state) if r[1] == hub_pid], 20, h)
    # Let the recorder get a segment under way, so that its close on the kill is seen.
    folder = h.state / "recordings" / FRONT
    poll("a segment file", lambda: [p for p in folder.glob("*.mkv") if p.stat().st_size > 0], 20, h)
    children = descendants(hub_pid)
    assert {pid for pid, _ in engines(h.state)} <= children
    assert {pid for pid, _ in recorders(h.state)} <= children and len(children) >= 2, children

    os.kill(hub_pid, signal.SIGKILL)
    h.proc.wait()
    # The kernel signals each child; the recorder gets SIGINT and first closes its segment, which on a loaded
    # machine takes seconds. With the hub gone nobody kills a child that never ends: one still there at the limit.
    killed = time.monotonic()
    while living(children) and time.monotonic() - killed < 60:
        time.sleep(0.05)
    left = living(children)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert left == [], f"still running 60 s after the hub was killed: {left}"
    # The recorder was told with SIGINT, so the segment it was writing is a whole file.
    newest = max(folder.glob("*.mkv"))
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv",
                            str(newest)], capture_output=True, text=True, timeout=20)
    assert probe.returncode == 0 and "video" in probe.stdout, probe.stderr

    # The next start finds the engine's ports free and records the stream once.
    h.start()
    hub_pid = h.proc.proc.pid
    poll("a recorder of the new hub", lambda: [r for r in recorders(h.state) if r[1] == hub_pid], 20, h)
    # An orphan of the first run would still be writing beside it.
    assert [ppid for _, ppid in recorders(h.state)] == [hub_pid]
    assert [ppid for _, ppid in engines(h.state)] == [hub_pid]
    assert h.proc.stop() == 0
