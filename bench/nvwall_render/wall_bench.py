#!/usr/bin/python3
"""Renderer cost on the virtual display: plays 1, 4, 9 and 16 tiles of 640x360 H.264 at 15 fps for 20 s each
(served over HTTP on a loopback port), with the overlay on and off, and reports the renderer's CPU seconds,
passes per second (from its statistics lines), composition milliseconds per pass and peak resident size beside
the CPU seconds ffmpeg needs only to decode the same streams. llvmpipe runs LP_NUM_THREADS threads (2 unless set), so runs on different machines compare.
The overlay's own redraw and upload cost is measured by nvwall_chrome_bench beside this script. Not a ctest
test; run it by hand:

    bench/nvwall_render/wall_bench.py [build-dir]     (default build/release)
"""

import functools
import http.server
import json
import math
import os
import re
import pathlib
import resource
import signal
import subprocess
import sys
import tempfile
import threading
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


THREADS = os.environ.get("LP_NUM_THREADS", "2")
STATS = re.compile(r"^wall: (\d+) composites .* comp (\d+)ms")


def run_renderer(binary, folder, n, clip, overlay):
    doc = folder / f"wall-{n}.json"
    tiles = grid(n, clip)
    doc.write_text(json.dumps({"tiles": tiles, "notice": "Benchmark running",
                               "state": {t["name"]: {"link": "ok", "recording": True} for t in tiles}}))
    env = dict(os.environ, NVWALL_HWDEC="no", NVWALL_VIRTUAL_SCREENS="HDMI-A-1:1920x1080", LP_NUM_THREADS=THREADS)
    if not overlay:
        env["NVWALL_NO_CHROME"] = "1"
    log_path = folder / f"wall-{n}-{overlay}.log"
    log = open(log_path, "wb")
    proc = subprocess.Popen([binary, str(doc)], env=env, stdout=log, stderr=log)
    time.sleep(SECONDS)
    proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            return (usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status),
                    window_stats(log_path))
        time.sleep(0.1)
    proc.kill()
    _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, "killed", window_stats(log_path)


def window_stats(log_path):
    """Passes per second and composition ms per pass of the last full statistics window."""
    found = [STATS.match(line) for line in log_path.read_text(errors="replace").splitlines()]
    found = [m for m in found if m]
    if not found:
        return float("nan"), float("nan")
    passes, comp = found[-1].groups()
    return int(passes) / 10.0, int(comp)


def decode_seconds(n, clip):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "2", "-t", str(SECONDS),
                               "-i", str(clip), "-f", "null", "-"]) for _ in range(n)]
    for p in procs:
        p.wait(timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def serve(folder):
    """The folder over HTTP on a loopback port, as tiles play only network streams; the server's URL."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(folder)))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    binary = str(build / "bin" / "nvwall_render_virtual")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        clip = folder / "clip.mkv"
        make_clip(clip)
        stream = f"{serve(folder)}/{clip.name}"
        print(f"LP_NUM_THREADS={THREADS}, {SECONDS} s per run, 1920x1080")
        print(f"{'tiles':>5} {'overlay':>7} {'renderer cpu s':>15} {'passes/s':>9} {'comp ms':>8} {'peak rss MB':>12} "
              f"{'decode cpu s':>13} {'ratio':>7}  exit")
        for n in COUNTS:
            decode = decode_seconds(n, clip)
            for overlay in (True, False):
                cpu, rss, code, (rate, comp) = run_renderer(binary, folder, n, stream, overlay)
                ratio = cpu / decode if decode > 0 else float("inf")
                print(f"{n:>5} {'on' if overlay else 'off':>7} {cpu:>15.2f} {rate:>9.1f} {comp:>8} {rss:>12.1f} "
                      f"{decode:>13.2f} {ratio:>7.2f}  {code}", flush=True)


if __name__ == "__main__":
    main()
