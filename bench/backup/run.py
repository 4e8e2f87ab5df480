#!/usr/bin/python3
"""A backup download of a large hub: GET /api/v1/system/backup of a hub whose database holds 300,000 segment rows,
while another client polls the health route.

    bench/backup/run.py [build-dir]   (default build/release; ROWS=300000)

Prints the download's time and size, the slowest health answer during it, and the hub's RSS and peak RSS before
and after;
the goals are no health answer over 100 ms and an RSS that does not grow with the database. Only comparable on a
quiet machine."""

import http.client
import json
import os
import pathlib
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import prepare  # noqa: E402

prepare("kep/media")

from conftest import Program, binary, free_port  # noqa: E402
from media_hub import make_template  # noqa: E402

ROWS = int(os.environ.get("ROWS", "300000"))


def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        state = make_template(tmp)
        con = sqlite3.connect(state / "nvhub.db")
        with con:
            con.executemany(
                "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) "
                "VALUES (?, 'cam-big', ?, ?, 300000, 1000000, 'segment', 'sub')",
                ((f"cam-big/{i:08d}.mkv", f"2026-01-01T00:00:{i % 60:02d}.{i % 1000:03d}Z",
                  f"2026-01-01T00:05:{i % 60:02d}.{i % 1000:03d}Z") for i in range(ROWS)))
        con.close()
        db_bytes = (state / "nvhub.db").stat().st_size
        port = free_port()
        # A recordings folder that does not exist: the index is left alone rather than reconciled away.
        env = {"NVHUB_STATE_DIR": str(state), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_PORT": str(port), "NVHUB_TLS": "0",
               "NVHUB_ADVERTISE": "0", "NVHUB_GO2RTC": "/nonexistent", "NVHUB_RECORDINGS": str(tmp / "absent")}
        hub = Program([binary("nvhub")], env=env)
        try:
            hub.wait_for(r"listening on http://", timeout=60)
            time.sleep(2)
            before = rss_kb(hub.proc.pid, "VmRSS")
            peak_before = rss_kb(hub.proc.pid, "VmHWM")
            done = threading.Event()
            slowest = [0.0, 0]

            def poll():
                con = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                while not done.is_set():
                    began = time.monotonic()
                    con.request("GET", "/api/v1/system/health")
                    con.getresponse().read()
                    slowest[0] = max(slowest[0], time.monotonic() - began)
                    slowest[1] += 1
                    time.sleep(0.01)
                con.close()

            poller = threading.Thread(target=poll)
            poller.start()
            began = time.monotonic()
            con = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            con.request("GET", "/api/v1/system/backup")
            res = con.getresponse()
            size = 0
            while chunk := res.read(1 << 16):
                size += len(chunk)
            took = time.monotonic() - began
            done.set()
            poller.join()
            print(json.dumps({"rows": ROWS, "databaseBytes": db_bytes, "status": res.status, "archiveBytes": size,
                              "seconds": round(took, 2), "healthAnswers": slowest[1],
                              "slowestHealthMs": round(slowest[0] * 1000, 1), "rssBeforeKb": before, "peakRssBeforeKb": peak_before,
                              "rssAfterKb": rss_kb(hub.proc.pid, "VmRSS"),
                              "peakRssKb": rss_kb(hub.proc.pid, "VmHWM")}))
        finally:
            hub.stop()


if __name__ == "__main__":
    main()
