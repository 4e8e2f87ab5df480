"""Helpers of the renderer's integration tests: the built programs, H.264 clips made with ffmpeg, a loopback HTTP
server that notes when each clip is fetched, wall documents written the way the hub writes them, PPM images."""

import http.server
import json
import os
import pathlib
import subprocess
import threading
import time

import pytest

from harness import BIN_DIR, binary, free_port  # noqa: F401  (re-exported for the wall tests)


# Software decoding on llvmpipe: keep the wall small and quiet, and llvmpipe to a few threads so that tests
# running side by side do not starve each other. Tests that look at a full-size picture ask for FULL_HD.
WALL_ENV = {"NVWALL_HWDEC": "no", "NVWALL_VIRTUAL_SCREENS": "HDMI-A-1:640x360", "LP_NUM_THREADS": "2"}
FULL_HD = dict(WALL_ENV, NVWALL_VIRTUAL_SCREENS="HDMI-A-1:1920x1080")


def make_clip(path, source, seconds, size="320x180", rate=15):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"{source}{':' if '=' in source else '='}s={size}:r={rate}", "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", str(rate), "-pix_fmt", "yuv420p", str(path)], check=True, timeout=120)
    return path


class ClipServer:
    """Serves a folder on a loopback port and records (monotonic time, path) of every request."""

    def __init__(self, folder):
        self.requests = []
        lock = threading.Lock()
        requests = self.requests

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(folder), **kwargs)

            def do_GET(self):
                with lock:
                    requests.append((time.monotonic(), self.path))
                try:
                    super().do_GET()
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def fetches(self, name):
        return [t for t, p in list(self.requests) if p == "/" + name]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_doc(path, doc):
    """Writes the document as the hub does: beside it under ".new", then renamed over it."""
    path = pathlib.Path(path)
    tmp = path.with_name(path.name + ".new")
    tmp.write_text(json.dumps(doc))
    os.replace(tmp, path)


def tile(url, name, x=0.0, y=0.0, w=1.0, h=1.0, **extra):
    return dict({"cameraId": name, "name": name, "url": str(url), "x": x, "y": y, "w": w, "h": h}, **extra)


def remote(url):
    """The same loopback stream under an address that the local media engine does not serve: 0.0.0.0 reaches
    this machine's loopback server, yet a tile playing it is not reopened when the engine restarts."""
    return url.replace("://127.0.0.1:", "://0.0.0.0:", 1)


def read_ppm(path):
    data = pathlib.Path(path).read_bytes()
    parts = data.split(b"\n", 3)
    assert parts[0] == b"P6", parts[0]
    width, height = (int(v) for v in parts[1].split())
    assert parts[2] == b"255"
    pixels = parts[3]
    assert len(pixels) == width * height * 3
    return width, height, pixels


def pixel(image, x, y):
    width, _, pixels = image
    i = (y * width + x) * 3
    return tuple(pixels[i:i + 3])


RTSP_SERVER = pathlib.Path(__file__).resolve().parents[2] / "tools" / "rtsp_server" / "rtsp_server.py"
