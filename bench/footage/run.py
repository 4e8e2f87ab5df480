#!/usr/bin/python3
"""Footage out of 1080p fixture footage: the time to the first byte of a copy playback and of an H.265 transcode,
the time of a one-hour Matroska export, and the hub's RSS while three clients read streams slowly.

    bench/footage/run.py [build-dir]   (default build/release; SLOW_SECONDS=30, SLOW_RATE=32768 bytes/s)

The fixtures are made once per run by ffmpeg (testsrc at 1920x1080: one five-minute H.264 segment laid twelve
times under successive segment names, and one minute of H.265) and adopted by the hub's start-up reconciliation.
The goals: a copy playback's first byte within 1 s, and an RSS that does not grow with slow readers. Only
comparable on a quiet machine."""

import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import ROOT, prepare  # noqa: E402

prepare("kep/media")

from conftest import Program  # noqa: E402
from media_hub import TOKEN, MediaHub, make_template  # noqa: E402

SLOW_SECONDS = int(os.environ.get("SLOW_SECONDS", "30"))
SLOW_RATE = int(os.environ.get("SLOW_RATE", "32768"))
T0 = datetime(2025, 3, 1, 8, 0, 0, tzinfo=timezone.utc)
OLD = time.time() - 7200


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def seg_name(dt):
    return dt.strftime("%Y-%m-%dT%H-%M-%SZ.mkv")


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def rss_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def get(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode())
    return s


def first_body_byte(port, path):
    """Seconds from sending the request to the first byte after the head."""
    start = time.monotonic()
    s = get(port, path)
    got = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            raise RuntimeError(f"no body: {got[:200]!r}")
        got += piece
        head_end = got.find(b"\r\n\r\n")
        if head_end >= 0 and len(got) > head_end + 4:
            elapsed = time.monotonic() - start
            s.close()
            if not got.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(got[:300])
            return elapsed


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="nvhub-footage-bench-"))
    hub = None
    try:
        fixtures = work / "fixtures"
        fixtures.mkdir()
        print("making 1080p fixtures ...", flush=True)
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=15", "-f", "lavfi", "-i", "sine=sample_rate=16000",
               "-t", "300", "-c:v", "libx264", "-preset", "ultrafast", "-g", "150", "-crf", "30", "-pix_fmt",
               "yuv420p", "-c:a", "aac", "-b:a", "32k", "-avoid_negative_ts", "disabled", str(fixtures / "h264.mkv"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=15", "-t", "60", "-c:v", "libx265", "-preset",
               "ultrafast", "-x265-params", "log-level=error:keyint=150", str(fixtures / "hevc.mkv"))
        root = work / "recordings"
        for i in range(12):
            dst = root / "bench-h264" / seg_name(T0 + timedelta(minutes=5 * i))
            dst.parent.mkdir(parents=True, exist_ok=True)
            os.link(fixtures / "h264.mkv", dst) if i else shutil.copyfile(fixtures / "h264.mkv", dst)
        (root / "bench-hevc").mkdir()
        shutil.copyfile(fixtures / "hevc.mkv", root / "bench-hevc" / seg_name(T0))
        for p in root.rglob("*.mkv"):
            os.utime(p, (OLD, OLD))
        template = make_template(work / "template")
        hub = MediaHub(lambda a, env=None: Program(a, env=env), work / "run", template,
                       {"NVHUB_RECORDINGS": str(root), "NVHUB_RECORD_ON_BOOT_DEVICE": "1"})
        hub.start()
        hub.proc.wait_for(r"recording index reconciled", timeout=300)
        hub.proc.wait_for(r"host profile \(probed\)", timeout=180)
        port, pid = hub.port, hub.proc.proc.pid

        copy_path = f"/api/v1/recordings/bench-h264/clip?from={iso(T0 + timedelta(seconds=37))}&seconds=600"
        hevc_path = f"/api/v1/recordings/bench-hevc/clip?from={iso(T0 + timedelta(seconds=7))}&seconds=30"
        first_body_byte(port, copy_path)  # warms the codec and keyframe memos, as a player's HEAD does
        copy = sorted(first_body_byte(port, copy_path) for _ in range(5))
        hevc = sorted(first_body_byte(port, hevc_path) for _ in range(3))
        print(f"first byte, copy playback:      median {copy[2] * 1000:.0f} ms (max {copy[-1] * 1000:.0f} ms)")
        print(f"first byte, H.265 transcode:    median {hevc[1] * 1000:.0f} ms (max {hevc[-1] * 1000:.0f} ms)")

        start = time.monotonic()
        s = get(port, f"/api/v1/recordings/bench-h264/export?from={iso(T0)}&to={iso(T0 + timedelta(hours=1))}")
        total = 0
        while piece := s.recv(1 << 20):
            total += len(piece)
        s.close()
        print(f"one-hour Matroska export:       {time.monotonic() - start:.1f} s for {total / 1e6:.0f} MB")

        rss_before = rss_kb(pid)
        stop = threading.Event()
        readers = []

        def slow_reader(i):
            s = get(port, f"/api/v1/recordings/bench-h264/clip?from={iso(T0 + timedelta(minutes=10 * i))}"
                          f"&seconds=3600")
            while not stop.is_set():
                if not s.recv(SLOW_RATE // 4):
                    break
                time.sleep(0.25)
            s.close()

        for i in range(3):
            t = threading.Thread(target=slow_reader, args=(i,), daemon=True)
            t.start()
            readers.append(t)
        samples = []
        end = time.monotonic() + SLOW_SECONDS
        while time.monotonic() < end:
            time.sleep(1)
            samples.append(rss_kb(pid))
        stop.set()
        for t in readers:
            t.join(10)
        third = max(1, len(samples) // 3)
        print(f"hub RSS, three slow readers:    {rss_before / 1024:.1f} MB before, first third max "
              f"{max(samples[:third]) / 1024:.1f} MB, last third max {max(samples[-third:]) / 1024:.1f} MB "
              f"({SLOW_SECONDS} s at {SLOW_RATE // 1024} KB/s each)")
    finally:
        if hub and hub.proc and hub.proc.proc.poll() is None:
            hub.proc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
