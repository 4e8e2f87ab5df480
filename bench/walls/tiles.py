#!/usr/bin/python3
"""What right-sized tiles save the television: 16 tiles of 1080p cameras on a 4 x 4 wall on a 1920x1080 virtual
screen, played for a window with downscaling off, then on (a fresh hub each). Prints per run the renderer's CPU
seconds and peak RSS, beside the engine's CPU seconds (the stand-in engine scales in its own process with
GStreamer where the real engine runs ffmpeg, so this is the engine side's transcoding cost).

    bench/walls/tiles.py [build-dir]   (default build/release; WINDOW=60 seconds, WARMUP=30, TILES=16; run as root)

The cameras are one loopback RTSP server sending 1920x1080 at 10 frames a second; the hub's fake connector reports
1920x1080, so each tile is 480x270 and a 1080p source is four times its area and more. The goal: a renderer that
spends a small fraction with downscaling on. The virtual screen has no GPU: its GL is Mesa's software rasteriser,
whose worker threads ("llvmpipe") compose the whole screen at every 60 Hz pass whatever the tiles' sizes; the split
by thread shows them apart from decoding ("mpv/mpv core") and the loop. Only comparable on a quiet machine."""

import json
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import prepare  # noqa: E402

prepare("kep/media", "kep/walls")

from conftest import Program, free_port  # noqa: E402
from media_hub import RTSP_SERVER, make_template  # noqa: E402
from wall_hub import WallHub, fake_screen  # noqa: E402

WINDOW = int(os.environ.get("WINDOW", "60"))
WARMUP = int(os.environ.get("WARMUP", "30"))
TILES = int(os.environ.get("TILES", "16"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, children=True):
    """The process's CPU time, with that of its reaped children and of the live ones below it."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    total = int(fields[11]) + int(fields[12]) + (int(fields[13]) + int(fields[14]) if children else 0)
    if children:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            try:
                kids = (task / "children").read_text().split()
            except OSError:
                continue
            for kid in kids:
                try:
                    total += round(cpu_seconds(int(kid)) * TICK)
                except OSError:
                    pass
    return total / TICK


def thread_ticks(pid):
    """Each live thread's CPU ticks and its kind: its name without the digits that number its like."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            fields = (task / "stat").read_text().rsplit(") ", 1)[1].split()
        except OSError:
            continue
        out[int(task.name)] = ("".join(c for c in name if not c.isdigit()).rstrip("-/:") or name,
                               int(fields[11]) + int(fields[12]))
    return out


def watch_threads(pid, seconds, every=2.0):
    """The renderer's CPU seconds over the window by kind of thread (decoders, the software GL's workers, the
    main thread): a thread seen first inside the window counts from 0, one gone counts to when it was last seen."""
    first = thread_ticks(pid)
    last = dict(first)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(min(every, max(0.0, end - time.monotonic())))
        last.update(thread_ticks(pid))
    kinds = {}
    for tid, (kind, ticks) in last.items():
        kinds[kind] = kinds.get(kind, 0) + ticks - first.get(tid, (kind, 0))[1]
    return {k: round(v / TICK, 2) for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]) if v > 0}


def peak_rss_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def run(tmp, template, camera, downscale):
    started = []

    def start_program(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    env = {"NVHUB_WALL_DOWNSCALE": "1" if downscale else "0", "NVWALL_VIRTUAL_SCREENS": "HDMI-A-1:1920x1080"}
    hub = WallHub(start_program, tmp, template, extra_env=env)
    fake_screen(hub.drm, mode="1920x1080")
    for i in range(TILES):
        hub.add_camera(f"tile-{i:02d}", f"Tile {i:02d}", [f"{camera}/main", f"{camera}/main"])
    try:
        hub.start()
        tiles = [{"cameraId": f"tile-{i:02d}", "stream": "sub", "x": (i % 4) / 4, "y": (i // 4) / 4,
                  "w": 0.25, "h": 0.25} for i in range(TILES)]
        code, r = hub.call("PUT", "/api/v1/walls", {"walls": [{"id": "bench", "output": "HDMI-A-1", "tiles": tiles}]})
        assert code == 200, r
        hub.proc.wait_for(r"wall renderer started", timeout=60)
        if downscale:
            # Measuring finds the 1080p sources; the wall reloads onto the downscaled streams.
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                doc = hub.document()
                if all("/wall_" in t["url"] for t in doc["tiles"]) and len(doc["tiles"]) == TILES:
                    break
                time.sleep(1)
            else:
                raise SystemExit("the tiles never moved to downscaled streams:\n" + hub.proc.output[-4000:])
        time.sleep(WARMUP)
        renderer = hub.renderer_pids()[-1]
        engine = hub.engine_pids()[-1]
        r0, e0, t0 = cpu_seconds(renderer, children=False), cpu_seconds(engine), time.monotonic()
        threads = watch_threads(renderer, WINDOW)
        r1, e1, t1 = cpu_seconds(renderer, children=False), cpu_seconds(engine), time.monotonic()
        health = hub.call("GET", "/api/v1/system/health")[1].get("wall") or {}
        return {"downscale": downscale, "seconds": round(t1 - t0, 1), "rendererCpuSeconds": round(r1 - r0, 2),
                "rendererPeakRssMb": round(peak_rss_mb(renderer), 1),
                "rendererCpuByThread": threads, "engineCpuSeconds": round(e1 - e0, 2),
                "wallFps": health.get("fps"), "wallTiles": health.get("tiles"),
                "rendererRestarts": len(hub.renderer_pids()) - 1}
    finally:
        for p in reversed(started):
            if p.proc.poll() is None:
                p.stop()


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: the hub needs a mount namespace for its fake screen")
    with tempfile.TemporaryDirectory(prefix="nv-tiles-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        template = make_template(tmp / "template")
        port = free_port()
        camera = Program(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--path", "/main",
                          "--size", "1920x1080", "--fps", "10"])
        try:
            camera.wait_for(r"rtsp-server: ready", timeout=30)
            results = [run(tmp / f"run-{n}", template, f"rtsp://127.0.0.1:{port}", n == 1) for n in range(2)]
        finally:
            camera.stop()
        off, on = results
        print(json.dumps({"tiles": TILES, "off": off, "on": on,
                          "rendererCpuShareOn": round(on["rendererCpuSeconds"] / max(off["rendererCpuSeconds"], 0.01),
                                                      3)}))


if __name__ == "__main__":
    main()
