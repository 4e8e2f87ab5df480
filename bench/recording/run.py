#!/usr/bin/python3
"""Continuous recording of 16 streams: the hub's own CPU time beside its recorders' ffmpeg CPU time, and its RSS.

    bench/recording/run.py [build-dir]   (default build/release; DURATION=600 seconds, STREAMS=16, SEGMENT=300)

A loopback RTSP camera serves one path per stream, the stand-in engine restreams them, and the hub records each
in segments of SEGMENT seconds (shorter ones through its test seam). The hub's short runs (ffprobe on closed
segments) are counted apart from the hub as the CPU of the children it reaped; the goal is hub and short runs
under 2 % of the recorders. The camera's and the engine's CPU are not counted. Only comparable on a quiet
machine."""

import json
import os
import pathlib
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import prepare  # noqa: E402

prepare("kep/media")

from conftest import Program, free_port  # noqa: E402
from media_hub import RTSP_SERVER, MediaHub, make_template  # noqa: E402

# The goal's setting: 300 s segments, as the hub records, over ten minutes. SEGMENT=10 closes thirty times as many
# segments, a harder case for the indexing side.
DURATION = int(os.environ.get("DURATION", "600"))
STREAMS = int(os.environ.get("STREAMS", "16"))
SEGMENT = int(os.environ.get("SEGMENT", "300"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return int(fields[11]) + int(fields[12]), int(fields[1])


def reaped_children_ticks(pid):
    """CPU of the children the process has reaped: its short runs (ffprobe), not the recorders still running."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return int(fields[13]) + int(fields[14])


def recorders_of(hub_pid):
    out = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            ticks, ppid = cpu_ticks(entry.name)
            if ppid != hub_pid:
                continue
            args = pathlib.Path(f"/proc/{entry.name}/cmdline").read_bytes().split(b"\0")
            if args[0].endswith(b"ffmpeg") and b"segment" in args:
                out[int(entry.name)] = ticks
        except (OSError, IndexError):
            continue
    return out


def rss_kb(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="nvhub-recording-bench-"))
    port = free_port()
    paths = [f"/c{i}" for i in range(STREAMS)]
    argv = ["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--size", "320x180", "--fps", "10"]
    for p in paths:
        argv += ["--path", p]
    camera = Program(argv)
    hub = None
    try:
        camera.wait_for(r"rtsp-server: ready", timeout=60)
        template = make_template(work / "template")
        # Every ffprobe the hub runs is counted by a wrapper first on its search path.
        wrappers = work / "bin"
        wrappers.mkdir()
        probes = work / "ffprobe-runs"
        real = shutil.which("ffprobe")
        (wrappers / "ffprobe").write_text(f'#!/bin/sh\necho "$*" >> "{probes}"\nexec "{real}" "$@"\n')
        (wrappers / "ffprobe").chmod(0o755)
        os.environ["PATH"] = f"{wrappers}:{os.environ['PATH']}"
        hub = MediaHub(lambda a, env=None: Program(a, env=env), work / "run", template,
                       {"NVHUB_TEST_SEGMENT_SECONDS": str(SEGMENT), "NVHUB_RECORD_ON_BOOT_DEVICE": "1"})
        for i, p in enumerate(paths):
            hub.add_camera(f"bench-{i}", f"Bench {i:02d}", [f"rtsp://127.0.0.1:{port}{p}"])
        con = sqlite3.connect(hub.state / "nvhub.db")
        with con:
            for i in range(STREAMS):
                con.execute("INSERT INTO recording_settings (camera_id, enabled, updated_at) VALUES (?, 1, "
                            "'2026-01-01T00:00:00.000Z')", (f"bench-{i}",))
        con.close()
        hub.start()
        pid = hub.proc.proc.pid
        deadline = time.monotonic() + 60
        while len(recorders_of(pid)) < STREAMS and time.monotonic() < deadline:
            time.sleep(0.5)
        # The host profile's own ffmpeg trials at start are not recording's cost.
        hub.proc.wait_for(r"host profile \(probed\)", timeout=180)
        print(f"{len(recorders_of(pid))} recorders running; measuring {DURATION}s", flush=True)

        hub_start, _ = cpu_ticks(pid)
        probes_before = len(probes.read_text().splitlines()) if probes.exists() else 0
        probes_start = reaped_children_ticks(pid)
        seen_start = recorders_of(pid)
        last = dict(seen_start)
        rss_max = 0
        end = time.monotonic() + DURATION
        while time.monotonic() < end:
            time.sleep(1)
            for p, t in recorders_of(pid).items():
                last[p] = t
            rss_max = max(rss_max, rss_kb(pid, "VmRSS"))
        hub_end, _ = cpu_ticks(pid)
        hub_cpu = (hub_end - hub_start) / TICK
        # A recorder that ended (and was restarted) is reaped too: its CPU is the recorders', not a short run's.
        ended = [p for p in last if not os.path.exists(f"/proc/{p}")]
        probes_cpu = (reaped_children_ticks(pid) - probes_start - sum(last[p] for p in ended)) / TICK
        probe_runs = (len(probes.read_text().splitlines()) if probes.exists() else 0) - probes_before
        ffmpeg_cpu = sum(t - seen_start.get(p, 0) for p, t in last.items()) / TICK
        con = sqlite3.connect(hub.state / "nvhub.db")
        indexed = con.execute("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM segments").fetchone()
        con.close()
        restarts = hub.proc.output.count("exited with")
        print(json.dumps({
            "streams": STREAMS, "seconds": DURATION, "segmentSeconds": SEGMENT,
            "hubCpuSeconds": round(hub_cpu, 2), "recordersCpuSeconds": round(ffmpeg_cpu, 2),
            "hubShareOfRecorders": round(hub_cpu / ffmpeg_cpu, 3) if ffmpeg_cpu else None,
            "shortRunsCpuSeconds": round(probes_cpu, 2), "ffprobeRuns": probe_runs,
            "hubAndShortRunsShareOfRecorders": round((hub_cpu + probes_cpu) / ffmpeg_cpu, 4) if ffmpeg_cpu else None,
            "hubRssMb": round(rss_kb(pid, "VmRSS") / 1024, 1), "hubRssPeakMb": round(rss_max / 1024, 1),
            "hubHighWaterMb": round(rss_kb(pid, "VmHWM") / 1024, 1),
            "segmentsIndexed": indexed[0], "bytesIndexed": indexed[1], "recorderRestarts": restarts,
        }, indent=2))
    finally:
        if hub and hub.proc and hub.proc.proc.poll() is None:
            hub.proc.stop(timeout=30)
        if camera.proc.poll() is None:
            camera.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
