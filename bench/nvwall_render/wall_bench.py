#!/usr/bin/python3
"""Renderer cost on the virtual display: plays 1, 4, 9 and 16 tiles of 640x360 H.264 at 15 fps for 20 s each and
reports the renderer's CPU seconds and peak resident size beside the CPU seconds ffmpeg needs only to decode the
same streams. Not a ctest test; run it by hand:

    bench/nvwall_render/wall_bench.py [build-dir]     (default build/release)
"""

import json
import math
import os
import pathlib
import resource
import signal
import subprocess
import sys
import tempfile
import time

SECONDS = 20
COUNTS = (1, 4, 9, 16)


def make_clip(path):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=640x360:r=15", "-t", str(SECONDS + 10), "-c:v", "libx264", "-preset", "veryfast",
                    "-g", "30", "-pix_fmt", "yuv420p", str(path)], check=True, timeout=300)


def grid(n, clip):
    cols = math.ceil(math.sqrt(n))
    rows = math.ceil(n / cols)
    return [{"name": f"t{i}", "url": str(clip), "x": (i % cols) / cols, "y": (i // cols) / rows,
             "w": 1 / cols, "h": 1 / rows} for i in range(n)]


def run_renderer(binary, folder, n, clip):
    doc = folder / f"wall-{n}.json"
    doc.write_text(json.dumps({"tiles": grid(n, clip)}))
    env = dict(os.environ, NVWALL_HWDEC="no", NVWALL_VIRTUAL_SCREENS="HDMI-A-1:1920x1080")
    log = open(folder / f"wall-{n}.log", "wb")
    proc = subprocess.Popen([binary, str(doc)], env=env, stdout=log, stderr=log)
    time.sleep(SECONDS)
    proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status)
        time.sleep(0.1)
    proc.kill()
    _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, "killed"


def decode_seconds(n, clip):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "2", "-t", str(SECONDS),
                               "-i", str(clip), "-f", "null", "-"]) for _ in range(n)]
    for p in procs:
        p.wait(timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    binary = str(build / "bin" / "nvwall_render_virtual")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        clip = folder / "clip.mkv"
        make_clip(clip)
        print(f"{'tiles':>5} {'renderer cpu s':>15} {'peak rss MB':>12} {'decode cpu s':>13} {'ratio':>7}  exit")
        for n in COUNTS:
            cpu, rss, code = run_renderer(binary, folder, n, clip)
            decode = decode_seconds(n, clip)
            ratio = cpu / decode if decode > 0 else float("inf")
            print(f"{n:>5} {cpu:>15.2f} {rss:>12.1f} {decode:>13.2f} {ratio:>7.2f}  {code}", flush=True)


if __name__ == "__main__":
    main()
