#!/usr/bin/python3
"""The camera page's live preview: the time from the click on "Watch live" to the first frame the browser presents,
by WebRTC and by the page's HLS road (the engine told to refuse WebRTC), beside ffprobe reading the engine's RTSP
restream to its first frame, in the same run.

    bench/live/run.py [build-dir]   (default build/release; ROUNDS=3)

A hub on loopback with the stand-in engine over a loopback camera (320x180, 15 frames a second, a key frame every
two seconds, so a reader that joins between key frames waits for the next one: expect up to 2 s of spread), and
headless Chromium (tools/browser) signed in through the forwarder. The page's own clock measures the click to the
first presented frame (requestVideoFrameCallback); ffprobe's is the time until it has printed the first frame.
The machine's load is printed before and after. Only comparable on a quiet machine. A WebRTC round that fell
back to HLS shows as "none"."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import ROOT, prepare  # noqa: E402

prepare("web")

from harness import free_port  # noqa: E402
from web_helpers import Lines, WebHub, add_camera, add_device, browser_installed, signed_in_browser, visit  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
TOKEN = "bench-live-token"
CAMERA = "cam-bench"
RTSP_SERVER = str(ROOT / "tools" / "rtsp_server" / "rtsp_server.py")

CLICK_TO_FRAME = """(async () => {
  const t0 = performance.now();
  document.querySelector('.preview button').click();
  const v = await new Promise((done) => {
    const look = () => { const v = document.querySelector('.live video'); v ? done(v) : setTimeout(look, 2); };
    look();
  });
  const frame = new Promise((done) => v.requestVideoFrameCallback(() => done(true)));
  const ok = await Promise.race([frame, new Promise((done) => setTimeout(() => done(false), 60000))]);
  return { ms: ok ? performance.now() - t0 : null, road: v.closest('.live').dataset.road };
})()"""


def load():
    one, five, fifteen = os.getloadavg()
    return f"load {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def ffprobe_first_frame(url):
    """Milliseconds until ffprobe prints the restream's first video frame; it is stopped there."""
    start = time.monotonic()
    proc = subprocess.Popen(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                             "-show_frames", "-of", "compact", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        for line in proc.stdout:
            if line.startswith("frame|"):
                return (time.monotonic() - start) * 1000
            if time.monotonic() - start > 60:
                break
        raise RuntimeError("ffprobe: no frame: " + (proc.stderr.read() if proc.poll() is not None else ""))
    finally:
        proc.kill()
        proc.wait()


def page_round(b):
    visit(b, f"camera/{CAMERA}/general")
    got = b.eval("p", CLICK_TO_FRAME)
    visit(b, "cameras")  # leaving the page ends the preview and its session
    return got


def summary(name, values):
    shown = ", ".join(f"{v:.0f}" if v is not None else "none" for v in values)
    good = [v for v in values if v is not None]
    best = f"  (best {min(good):.0f}, median {sorted(good)[len(good) // 2]:.0f})" if good else ""
    print(f"{name:<34} ms: {shown}{best}")


def main():
    if not browser_installed():
        sys.exit("the browser peer is not installed (scripts/install-deps --tests)")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="nv-bench-live-"))
    port = free_port()
    camera = Lines(["/usr/bin/python3", RTSP_SERVER, "--port", str(port), "--size", "320x180", "--fps", "15",
                    "--pattern", "ball"])
    camera.wait_for(r"rtsp-server: ready", timeout=30)

    def prepare_hub(h):
        add_camera(h, CAMERA, "Bench", streams=[{"name": "Main", "url": f"rtsp://127.0.0.1:{port}/main",
                                                 "role": "main"}])
        add_device(h, "bench-browser", "Bench browser", TOKEN)

    hub = WebHub(folder, prepare_hub)
    b = None
    try:
        b = signed_in_browser(hub, TOKEN, "MONITOR")
        restream = f"rtsp://127.0.0.1:{hub.env['NVHUB_GO2RTC_RTSP']}/{CAMERA}_main"
        print(load())
        webrtc, hls, probe = [], [], []
        for _ in range(ROUNDS):
            hub.engine_control.write_text("{}")
            got = page_round(b)
            webrtc.append(got["ms"] if got["road"] == "webrtc" else None)
            hub.engine_control.write_text(json.dumps({"webrtcRefused": True}))
            got = page_round(b)
            hls.append(got["ms"] if got["road"] == "hls" else None)
            probe.append(ffprobe_first_frame(restream))
        summary("page, click to frame, WebRTC", webrtc)
        summary("page, click to frame, HLS road", hls)
        summary("ffprobe on the restream, 1st frame", probe)
        print(load())
    finally:
        if b:
            b.close()
        hub.close()
        camera.stop()


if __name__ == "__main__":
    main()
