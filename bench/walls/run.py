#!/usr/bin/python3
"""The wall's steady cost in the hub: 64 cameras on four walls, one per fake screen, the renderer drawing them on
four virtual screens beside it. Prints the hub's CPU time per refresh (its whole CPU time over the window divided
by the 1 s refreshes in it, so an upper bound), the same hub's CPU time per second before it had walls (its
timers, the engine's poll), their difference, and the wall document's writes in the window.

    bench/walls/run.py [build-dir]   (default build/release; DURATION=180 and BASELINE=60 seconds, CAMERAS=64,
                                      DEAD=0; WAIT_MEASURED=0 for a hub that does not measure; run as root)

The hub runs in a mount namespace of its own with fake connectors over /sys/class/drm, as the tests run it. The
cameras are one small loopback RTSP server; the window opens once the hub has measured every tile's stream (one
ffprobe each, in the background), so what is measured is the hub deciding, building and comparing the document
every second. With DEAD=1 the cameras' addresses answer nothing instead: the hub then probes each stream again
every 30 s for as long as it runs, and the figure is mostly those ffprobe starts.
The goal: well under 1 ms per refresh, and no write while nothing changes. Only comparable on a quiet machine."""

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

DURATION = int(os.environ.get("DURATION", "180"))
CAMERAS = int(os.environ.get("CAMERAS", "64"))
WARMUP = 20
BASELINE = int(os.environ.get("BASELINE", "60"))
DEAD = os.environ.get("DEAD") == "1"
SCREENS = ["DP-1", "DP-2", "HDMI-A-1", "HDMI-A-2"]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: the hub needs a mount namespace for its fake screens")
    started = []

    def start_program(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    with tempfile.TemporaryDirectory(prefix="nv-walls-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        template = make_template(tmp / "template")
        virtual = ",".join(f"{s}:320x180" for s in SCREENS)
        probes = tmp / "ffprobe.log"
        hub = WallHub(start_program, tmp / "run", template,
                      extra_env={"NVWALL_VIRTUAL_SCREENS": virtual, "NV_FFPROBE_LOG": str(probes)})
        camera = "rtsp://127.0.0.1:9"  # nothing listens there
        if not DEAD:
            port = free_port()
            server = start_program(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--path", "/main",
                                    "--size", "320x180", "--fps", "5"])
            server.wait_for(r"rtsp-server: ready", timeout=30)
            camera = f"rtsp://127.0.0.1:{port}"
        for s in SCREENS:
            card = hub.drm / f"card0-{s}"
            card.mkdir(parents=True, exist_ok=True)
            (card / "status").write_text("connected\n")
            (card / "modes").write_text("1920x1080\n")
        fake_screen(hub.drm, mode="1920x1080")
        for i in range(CAMERAS):
            hub.add_camera(f"bench-{i:02d}", f"Camera {i:02d}", [f"{camera}/main", f"{camera}/main"])
        try:
            hub.start()
            pid = hub.proc.proc.pid
            # The same hub without walls first: what it costs while the wall has nothing to do.
            time.sleep(WARMUP)
            base0, b0 = cpu_seconds(pid), time.monotonic()
            time.sleep(BASELINE)
            base1, b1 = cpu_seconds(pid), time.monotonic()
            per = CAMERAS // len(SCREENS)
            walls = []
            for n, s in enumerate(SCREENS):
                tiles = [{"cameraId": f"bench-{n * per + k:02d}", "stream": "sub", "x": (k % 4) / 4, "y": (k // 4) / 4,
                          "w": 0.25, "h": 0.25} for k in range(per)]
                walls.append({"id": f"wall-{n}", "output": s, "tiles": tiles})
            code, r = hub.call("PUT", "/api/v1/walls", {"walls": walls})
            assert code == 200, r
            hub.proc.wait_for(r"wall renderer started", timeout=30)
            if not DEAD and os.environ.get("WAIT_MEASURED", "1") == "1":
                # Every tile's stream measured once: nothing runs in the background any more.
                deadline = time.monotonic() + 600
                while time.monotonic() < deadline:
                    try:
                        ran = [int(line.split()[0]) for line in probes.read_text().splitlines()]
                    except FileNotFoundError:
                        ran = []
                    if len(ran) >= CAMERAS and not any(os.path.exists(f"/proc/{p}") for p in ran):
                        break
                    time.sleep(1)
            time.sleep(WARMUP)
            doc = hub.document()
            assert len(doc["screens"]) == len(SCREENS), doc.keys()
            path = hub.state / "wall.json"
            inode = os.stat(path).st_ino
            writes = 0
            lines0 = len(hub.proc.lines)
            perf = None
            if os.environ.get("PERF"):
                import subprocess
                perf = subprocess.Popen(["perf", "record", "-g", "-o", os.environ["PERF"], "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            while time.monotonic() - t0 < DURATION:
                time.sleep(0.05)
                now = os.stat(path).st_ino
                if now != inode:
                    writes += 1
                    inode = now
            cpu1, t1 = cpu_seconds(pid), time.monotonic()
            if perf:
                perf.send_signal(2)
                perf.wait(60)
            refreshes = int(t1 - t0)
            base_ms = (base1 - base0) * 1000 / (b1 - b0)
            wall_ms = (cpu1 - cpu0) * 1000 / max(refreshes, 1)
            print(json.dumps({"cameras": CAMERAS, "screens": len(SCREENS), "seconds": round(t1 - t0, 1),
                              "refreshes": refreshes, "hubCpuSeconds": round(cpu1 - cpu0, 2),
                              "hubCpuMsPerRefresh": round(wall_ms, 3),
                              "hubCpuMsPerSecondWithoutWalls": round(base_ms, 3),
                              "wallCpuMsPerRefresh": round(wall_ms - base_ms, 3),
                              "documentWrites": writes, "renderers": len(hub.renderer_pids()),
                              "deadCameras": DEAD,
                              "logLines": len(hub.proc.lines) - lines0}))
        finally:
            for p in started:
                if p.proc.poll() is None:
                    p.stop()


if __name__ == "__main__":
    main()
