#!/usr/bin/python3
"""Footage out of 1080p fixture footage: the time to the first byte of a copy playback (for a camera with 12 rows
and for one with a year of them, 105,120, beside the direct ffmpeg over the same files), the loop's worst answer
time while playbacks start, the time of a one-hour Matroska export and its first byte beside ffmpeg's concat copy
of the same files, the time to the first byte of an H.265 transcode, and the hub's RSS while three clients read
streams slowly.

    bench/footage/run.py [build-dir]   (default build/release; ROUNDS=3, EXPORTS=3, SLOW_SECONDS=30,
                                        SLOW_RATE=32768 bytes/s)

The fixtures are made once per run by ffmpeg (testsrc at 1920x1080: one five-minute H.264 segment laid twelve
times under successive segment names, and one minute of H.265) and adopted by the hub's start-up reconciliation;
the year camera's older rows are written into the index once the hub runs (their files are never read). The
goals: a copy playback's first byte within 1.5x of the direct ffmpeg's at either row count, no answer held over
5 ms by a playback start, an export's first byte within 1 s and its total within 1.1x of the concat copy (each a
round's median of EXPORTS runs of each, in turns), and an RSS that does not grow with slow readers. Beside the
worst answer during playback starts, each round prints the watch's worst over a second with nothing started: what
the machine and the watch's own client add. The machine's load is printed with each round: only comparable on a
quiet machine.

Given three cores or more (taskset), the hub runs on the first, every ffmpeg and ffprobe, the hub's and the direct
ones alike, on the second (through a wrapper first on the PATH), and the clients on the rest: two virtual cores of
one machine can differ by half again in speed for hours, and a playback's ffmpeg and the direct one must not each
draw its own."""

import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import sqlite3
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import pin, prepare  # noqa: E402

prepare("kep/media")

from conftest import Program  # noqa: E402
from media_hub import TOKEN, MediaHub, make_template  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
EXPORTS = int(os.environ.get("EXPORTS", "3"))
YEAR_ROWS = 365 * 288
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


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def first_stdout_byte(args):
    """Seconds from starting a program to the first byte on its standard output."""
    start = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    p.stdout.read(1)
    elapsed = time.monotonic() - start
    p.kill()
    p.wait()
    return elapsed


def export_times(port, path):
    """(first body byte, whole answer) in seconds, and the body's bytes."""
    start = time.monotonic()
    s = get(port, path)
    first, total, got = None, 0, b""
    while piece := s.recv(1 << 20):
        if first is None:
            got += piece
            if b"\r\n\r\n" in got and len(got) > got.find(b"\r\n\r\n") + 4:
                first = time.monotonic() - start
                total += len(got) - got.find(b"\r\n\r\n") - 4
                if not got.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(got[:300])
            continue
        total += len(piece)
    s.close()
    return first, time.monotonic() - start, total


WATCH = r"""
import signal, socket, sys, time
# A bench started in the background has SIGINT ignored, and its children inherit that: the stop must still come.
signal.signal(signal.SIGINT, signal.default_int_handler)
port, token = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
request = f"GET /api/v1/bench-nothing HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
worst, count = 0.0, 0
print("ready", flush=True)
try:
    while True:
        start = time.monotonic()
        s.sendall(request)
        got = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                raise SystemExit
            got += piece
            head, sep, body = got.partition(b"\r\n\r\n")
            if sep:
                length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")]
                if length and len(body) >= length[0]:
                    break
        worst = max(worst, time.monotonic() - start)
        count += 1
        time.sleep(0.001)
except KeyboardInterrupt:
    pass
print(f"{worst} {count}", flush=True)
"""


class LoopWatch:
    """Asks the hub for a path that answers at once (an unknown endpoint), over and over, and keeps the worst
    answer time: a loop held by other work answers late. It asks from a process of its own: a thread beside the
    bench's readers would wait for Python's lock, up to its 5 ms switch interval, and measure that instead."""

    def __init__(self, port):
        self.port, self.worst, self.count = port, 0.0, 0

    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", WATCH, str(self.port), TOKEN], stdout=subprocess.PIPE,
                                     text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        return self

    def __exit__(self, *_):
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=30)
        worst, count = out.split()
        self.worst, self.count = float(worst), int(count)


def add_year_rows(state, cam):
    """The year before T0 in five-minute rows, written behind the hub as a long recording leaves them."""
    con = sqlite3.connect(state / "nvhub.db", timeout=30)
    rows = []
    for i in range(1, YEAR_ROWS - 11):
        start = T0 - timedelta(minutes=5 * i)
        rows.append((f"{cam}/{seg_name(start)}", cam, start.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                     (start + timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%S.000Z"), 300000, 76_000_000, "h264"))
    with con:
        con.executemany("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality, "
                        "codec) VALUES (?, ?, ?, ?, ?, ?, 'segment', 'sub', ?)", rows)
    count = con.execute("SELECT COUNT(*) FROM segments WHERE camera_id = ?", (cam,)).fetchone()[0]
    con.close()
    return count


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
        shutil.copyfile(fixtures / "h264.mkv", fixtures / "h264-copy.mkv")
        for cam in ("bench-h264", "bench-year"):
            for i in range(12):
                dst = root / cam / seg_name(T0 + timedelta(minutes=5 * i))
                dst.parent.mkdir(parents=True, exist_ok=True)
                os.link(fixtures / "h264-copy.mkv", dst)
        (root / "bench-hevc").mkdir()
        shutil.copyfile(fixtures / "hevc.mkv", root / "bench-hevc" / seg_name(T0))
        for p in root.rglob("*.mkv"):
            os.utime(p, (OLD, OLD))
        template = make_template(work / "template")
        extra = {"NVHUB_RECORDINGS": str(root), "NVHUB_RECORD_ON_BOOT_DEVICE": "1"}
        cores = sorted(os.sched_getaffinity(0))
        tools = ""
        if len(cores) >= 3:
            wrappers = work / "pinned-tools"
            wrappers.mkdir()
            for tool in ("ffmpeg", "ffprobe"):
                real = shlex.quote(shutil.which(tool))
                (wrappers / tool).write_text(f"#!/bin/sh\nexec taskset -c {cores[1]} {real} \"$@\"\n")
                (wrappers / tool).chmod(0o755)
            extra["PATH"] = f"{wrappers}:{os.environ['PATH']}"
            tools = f"{wrappers}/"
        hub = MediaHub(lambda a, env=None: Program(a, env=env), work / "run", template, extra)
        hub.start(timeout=300)  # the start measures every fixture with ffprobe before it listens
        hub.proc.wait_for(r"recording index reconciled", timeout=300)
        hub.proc.wait_for(r"host profile \(probed\)", timeout=180)
        port, pid = hub.port, hub.proc.proc.pid
        if tools:
            pin([pid], {cores[0]})
            os.sched_setaffinity(0, set(cores[2:]))
            print(f"the hub on core {cores[0]}, every ffmpeg on {cores[1]}, the clients on "
                  f"{','.join(map(str, cores[2:]))}", flush=True)
        else:
            print("fewer than three cores given: nothing pinned", flush=True)

        print(f"year camera: {add_year_rows(hub.state, 'bench-year')} rows", flush=True)
        print(load(), flush=True)

        listed = work / "list.txt"
        listed.write_text("".join(f"file '{root}/bench-h264/{seg_name(T0 + timedelta(minutes=5 * i))}'\n"
                                  for i in range(12)))
        direct = [f"{tools}ffmpeg", "-nostdin", "-loglevel", "error", "-ss", "37", "-f", "concat", "-safe", "0", "-i",
                  str(listed), "-t", "600", "-c", "copy", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov",
                  "pipe:1"]
        hevc_path = f"/api/v1/recordings/bench-hevc/clip?from={iso(T0 + timedelta(seconds=7))}&seconds=30"
        export_path = f"/api/v1/recordings/bench-h264/export?from={iso(T0)}&to={iso(T0 + timedelta(hours=1))}"
        concat = [f"{tools}ffmpeg", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", str(listed),
                  "-t", "3600.000", "-c", "copy", "-y", str(work / "concat.mkv")]
        for rnd in range(ROUNDS):
            print(f"round {rnd + 1}: {load()}", flush=True)
            # The watch's own floor: the slowest answer over as long as a playback's watch lasts, nothing started.
            with LoopWatch(port) as idle:
                time.sleep(1.0)
            print(f"  slowest answer with nothing started:  {idle.worst * 1000:.1f} ms ({idle.count} asked)",
                  flush=True)
            offset = 37 + 60 * rnd  # a new start each round: what a player asks first, memos cold for it
            for cam in ("bench-h264", "bench-year"):
                path = f"/api/v1/recordings/{cam}/clip?from={iso(T0 + timedelta(seconds=offset))}&seconds=600"
                rss_before = rss_kb(pid)
                with LoopWatch(port) as watch:
                    cold = first_body_byte(port, path)
                    warm = sorted(first_body_byte(port, path) for _ in range(3))
                print(f"  first byte, copy playback, {cam:10s}: first start {cold * 1000:.0f} ms, again median "
                      f"{warm[1] * 1000:.0f} ms; slowest other answer meanwhile {watch.worst * 1000:.1f} ms "
                      f"({watch.count} asked); RSS {rss_before / 1024:.0f} -> {rss_kb(pid) / 1024:.0f} MB",
                      flush=True)
            direct[5] = str(offset)
            ref = sorted(first_stdout_byte(direct) for _ in range(3))
            print(f"  first byte, direct ffmpeg:            median {ref[1] * 1000:.0f} ms", flush=True)
            hevc = sorted(first_body_byte(port, hevc_path) for _ in range(3))
            print(f"  first byte, H.265 transcode:          median {hevc[1] * 1000:.0f} ms", flush=True)
            # One export or one copy swings by a third here with the disk's writeback: a round's figure is the
            # median of EXPORTS of each, taken in turns (the copy first, then the export first) so that neither
            # always follows the other's writes.
            copies, exports = [], []
            for i in range(EXPORTS):
                for which in (("copy", "export") if i % 2 == 0 else ("export", "copy")):
                    if which == "copy":
                        start = time.monotonic()
                        subprocess.run(concat, check=True)
                        copies.append(time.monotonic() - start)
                        (work / "concat.mkv").unlink()
                    else:
                        exports.append(export_times(port, export_path))
            copy_s = sorted(copies)[len(copies) // 2]
            _, total, size = sorted(exports, key=lambda e: e[1])[len(exports) // 2]
            first_s = sorted(e[0] for e in exports)[len(exports) // 2]
            print(f"  one-hour Matroska export:             first byte {first_s * 1000:.0f} ms, {total:.2f} s for "
                  f"{size / 1e6:.0f} MB; ffmpeg's concat copy {copy_s:.2f} s ({total / copy_s:.2f}x); medians of "
                  f"{EXPORTS} (export {' '.join(f'{e[1]:.2f}' for e in exports)} s, copy "
                  f"{' '.join(f'{c:.2f}' for c in copies)} s)", flush=True)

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
    except BaseException:
        # What the hub said last tells why a round broke off.
        if hub and hub.proc:
            ended = hub.proc.proc.poll()
            print(("hub still running" if ended is None else f"hub ended with {ended}") + "; its last lines:\n" +
                  "\n".join(hub.proc.lines[-60:]), file=sys.stderr, flush=True)
        raise
    finally:
        if hub and hub.proc and hub.proc.proc.poll() is None:
            hub.proc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
