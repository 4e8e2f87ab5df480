#!/usr/bin/python3
"""The hub's start with a large recordings index beside the same start with an empty one.

    bench/startup/run.py [build-dir]   (default build/release; ROWS=300000, CAMERAS=16, ROUNDS=3)

Two state folders made from one template: one whose index is empty, one whose index holds ROWS segment rows of
CAMERAS camera folders, every row's file present (sparse, so the disk holds none of its bytes). Each round starts
the hub on the empty one, then on the large one, and measures from the start of the process: the first answer of
/api/v1/system/health over HTTPS, the "listening on" line, READY=1 on the service manager's socket, the peak RSS
(VmHWM) and the RSS 15 s after READY. The goal is READY and peak RSS with the large index within 1.5 times those
with the empty one. The machine's load is printed with each round: only comparable on a quiet machine."""

import http.client
import json
import os
import pathlib
import shutil
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import prepare  # noqa: E402

prepare("kep/media")

from conftest import binary, free_port  # noqa: E402
from media_hub import make_template  # noqa: E402

ROWS = int(os.environ.get("ROWS", "300000"))
CAMERAS = int(os.environ.get("CAMERAS", "16"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SETTLE = 15  # seconds after READY at which the RSS is read again
SEGMENT_BYTES = 1000


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def seed(state, root, rows):
    """`rows` segments of 300 s, spread over the camera folders, ending now; every file present."""
    per_camera = -(-rows // CAMERAS)
    end = datetime.now(timezone.utc).replace(second=0, microsecond=0) - timedelta(minutes=30)
    first = end - timedelta(seconds=300 * per_camera)
    con = sqlite3.connect(state / "nvhub.db")
    made = 0
    with con:
        for c in range(CAMERAS):
            cam = f"bench-{c}"
            folder = root / cam
            folder.mkdir(parents=True, exist_ok=True)
            batch = []
            for i in range(min(per_camera, rows - made)):
                start = first + timedelta(seconds=300 * i)
                name = start.strftime("%Y-%m-%dT%H-%M-%SZ.mkv")
                with open(folder / name, "wb") as f:
                    f.truncate(SEGMENT_BYTES)
                batch.append((f"{cam}/{name}", cam, iso(start), iso(start + timedelta(seconds=300)), 300000,
                              SEGMENT_BYTES))
            made += len(batch)
            con.executemany("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes) "
                            "VALUES (?, ?, ?, ?, ?, ?)", batch)
    con.close()
    return made


def rss_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_start(state, root, work):
    port = free_port()
    notify = work / f"notify-{port}"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(notify))
    env = dict(os.environ, NVHUB_STATE_DIR=str(state), NVHUB_ADDRESS="127.0.0.1", NVHUB_PORT=str(port),
               NVHUB_ADVERTISE="0", NVHUB_GO2RTC="/nonexistent", NVHUB_RECORDINGS=str(root),
               NOTIFY_SOCKET=str(notify))
    env.pop("NVHUB_TLS", None)
    marks = {}
    began = time.monotonic()
    hub = subprocess.Popen([binary("nvhub")], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    lines = []

    def read():
        for raw in hub.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(line)
            if " listening on " in line and "listening" not in marks:
                marks["listening"] = time.monotonic() - began

    def ready():
        sock.settimeout(120)
        while True:
            try:
                msg = sock.recv(256)
            except OSError:
                return
            if msg.startswith(b"READY=1"):
                marks["ready"] = time.monotonic() - began
                return

    def first_answer():
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and hub.poll() is None:
            try:
                con = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ctx)
                con.request("GET", "/api/v1/system/health")
                con.getresponse().read()
                con.close()
                marks["answer"] = time.monotonic() - began
                return
            except (OSError, http.client.HTTPException):
                time.sleep(0.002)

    threads = [threading.Thread(target=f, daemon=True) for f in (read, ready, first_answer)]
    for t in threads:
        t.start()
    try:
        threads[1].join(125)
        threads[2].join(125)
        if "ready" not in marks:
            raise RuntimeError("no READY; output:\n" + "\n".join(lines[-40:]))
        settle_at = began + marks["ready"] + SETTLE
        while time.monotonic() < settle_at:
            time.sleep(0.2)
        marks["peakMb"] = rss_kb(hub.pid, "VmHWM") / 1024
        marks["rssLaterMb"] = rss_kb(hub.pid, "VmRSS") / 1024
        marks["reconciledLine"] = next((line for line in lines if "recording index reconciled" in line), None)
    finally:
        hub.terminate()
        try:
            hub.wait(60)
        except subprocess.TimeoutExpired:
            hub.kill()
            hub.wait()
        sock.close()
        notify.unlink(missing_ok=True)
    return marks


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="nvhub-startup-bench-"))
    try:
        template = make_template(work / "template")
        cases = {}
        for name, rows in (("empty", 0), (f"{ROWS} rows", ROWS)):
            state = work / name.replace(" ", "-") / "state"
            shutil.copytree(template, state)
            root = work / name.replace(" ", "-") / "recordings"
            root.mkdir(parents=True)
            began = time.monotonic()
            made = seed(state, root, rows)
            print(f"{name}: seeded {made} rows and files in {time.monotonic() - began:.1f}s, database "
                  f"{(state / 'nvhub.db').stat().st_size / 1e6:.0f} MB", flush=True)
            cases[name] = (state, root)
        results = {name: [] for name in cases}
        for rnd in range(ROUNDS):
            for name, (state, root) in cases.items():
                at = load()
                m = one_start(state, root, work)
                results[name].append(m)
                print(f"round {rnd + 1} {name:>12}: answer {m.get('answer', float('nan')):.3f}s  listening "
                      f"{m.get('listening', float('nan')):.3f}s  READY {m['ready']:.3f}s  peak {m['peakMb']:.1f} MB"
                      f"  {SETTLE}s later {m['rssLaterMb']:.1f} MB  ({at})", flush=True)
                if m["reconciledLine"]:
                    print(f"    {m['reconciledLine']}", flush=True)
        print(load())
        print("| index | first HTTPS answer | listening line | READY | peak RSS | RSS 15 s after READY |")
        print("|---|---|---|---|---|---|")
        for name, ms in results.items():
            def col(key, unit, digits):
                vals = [m[key] for m in ms if key in m]
                return " / ".join(f"{v:.{digits}f}" for v in vals) + f" {unit} (median {statistics.median(vals):.{digits}f})"
            print(f"| {name} | {col('answer', 's', 3)} | {col('listening', 's', 3)} | {col('ready', 's', 3)} | "
                  f"{col('peakMb', 'MB', 0)} | {col('rssLaterMb', 'MB', 0)} |")
        empty, large = results["empty"], results[f"{ROWS} rows"]
        med = lambda ms, k: statistics.median(m[k] for m in ms)  # noqa: E731
        print(json.dumps({
            "readyRatio": round(med(large, "ready") / med(empty, "ready"), 2),
            "peakRssRatio": round(med(large, "peakMb") / med(empty, "peakMb"), 2),
            "goal": "both within 1.5",
        }))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
