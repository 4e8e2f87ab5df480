#!/usr/bin/python3
"""Cleanup passes over 30 days of 16 recorded streams: how long the evicting pass takes and how long the health
route waits while passes run.

    bench/recording/cleanup.py [build-dir]   (default build/release; DAYS=30, STREAMS=16, EXPIRE_DAYS=1)

The index is seeded with one 300 s segment per stream every 300 s for DAYS days, each a sparse file (its bytes are
indexed, the disk holds none). A retention of DAYS - EXPIRE_DAYS days makes the first pass expire the oldest
EXPIRE_DAYS days of every stream, and a budget below the indexed bytes makes it evict as much again for space; the
hub runs its four recording timers every 2 s (its test seam), so further passes follow. A client asks
/api/v1/system/health back to back the whole time. Only comparable on a quiet machine."""

import http.client
import json
import os
import pathlib
import shutil
import sqlite3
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

DAYS = int(os.environ.get("DAYS", "30"))
STREAMS = int(os.environ.get("STREAMS", "16"))
EXPIRE_DAYS = int(os.environ.get("EXPIRE_DAYS", "1"))
SEGMENT_BYTES = 30_000_000  # about 800 kbit/s


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def seed(state, root):
    con = sqlite3.connect(state / "nvhub.db")
    end = datetime.now(timezone.utc).replace(second=0, microsecond=0)
    first = end - timedelta(days=DAYS)
    per_stream = DAYS * 288
    with con:
        for s in range(STREAMS):
            cam = f"bench-{s}"
            folder = root / cam
            folder.mkdir(parents=True)
            batch = []
            for i in range(per_stream):
                start = first + timedelta(seconds=300 * i)
                name = start.strftime("%Y-%m-%dT%H-%M-%SZ.mkv")
                with open(folder / name, "wb") as f:
                    f.truncate(SEGMENT_BYTES)
                batch.append((f"{cam}/{name}", cam, iso(start), iso(start + timedelta(seconds=300)), 300000,
                              SEGMENT_BYTES))
            con.executemany("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes) "
                            "VALUES (?, ?, ?, ?, ?, ?)", batch)
        total = STREAMS * per_stream * SEGMENT_BYTES
        budget = total - 2 * EXPIRE_DAYS * 288 * STREAMS * SEGMENT_BYTES
        con.execute("INSERT OR REPLACE INTO hub_settings (key, value) VALUES ('recording.defaultDays', ?)",
                    (str(DAYS - EXPIRE_DAYS),))
        con.execute("INSERT OR REPLACE INTO hub_settings (key, value) VALUES ('recording.budgetBytes', ?)",
                    (str(budget),))
    con.close()
    return STREAMS * per_stream


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="nvhub-cleanup-bench-"))
    hub = None
    try:
        state = make_template(work / "template")
        root = work / "recordings"
        began = time.monotonic()
        rows = seed(state, root)
        print(f"seeded {rows} segments in {time.monotonic() - began:.1f}s", flush=True)
        port = free_port()
        env = dict(os.environ, NVHUB_STATE_DIR=str(state), NVHUB_ADDRESS="127.0.0.1", NVHUB_PORT=str(port),
                   NVHUB_TLS="0", NVHUB_ADVERTISE="0", NVHUB_GO2RTC="/nonexistent", NVHUB_RECORDINGS=str(root),
                   NVHUB_RECORD_ON_BOOT_DEVICE="1", NVHUB_TEST_RECORDING_TIMERS_S="2")
        import subprocess
        hub = subprocess.Popen([binary("nvhub")], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        lines = []  # (monotonic time, text)

        def read():
            for raw in hub.stdout:
                lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
        threading.Thread(target=read, daemon=True).start()

        def seen(text):
            return next((t for t, line in lines if text in line), None)

        latencies = []  # (monotonic time, seconds)
        stop = threading.Event()

        def ask():
            while not stop.is_set():
                began = time.monotonic()
                try:
                    con = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    con.request("GET", "/api/v1/system/health")
                    con.getresponse().read()
                    con.close()
                    latencies.append((began, time.monotonic() - began))
                except OSError:
                    time.sleep(0.05)
        threading.Thread(target=ask, daemon=True).start()

        deadline = time.monotonic() + 600
        while seen("evicted ") is None and time.monotonic() < deadline and hub.poll() is None:
            time.sleep(0.2)
        evicted_at = seen("evicted ")
        listening = seen("listening on")
        applied = seen("recording index reconciled") or listening
        time.sleep(12)  # further passes
        stop.set()
        after_start = [s for t, s in latencies if listening and t >= listening]
        con = sqlite3.connect(state / "nvhub.db")
        left = con.execute("SELECT COUNT(*) FROM segments").fetchone()[0]
        con.close()
        if os.environ.get("VERBOSE") and listening:
            for t, s in sorted(latencies, key=lambda x: -x[1])[:8]:
                print(f"  {s * 1000:7.1f} ms at {t - listening:+7.2f}s")
            for t, line in lines:
                print(f"  {t - listening:+7.2f}s {line[:120]}")
        print(json.dumps({
            "streams": STREAMS, "days": DAYS, "segmentsSeeded": rows, "segmentsLeft": left,
            "evictedLine": next((line for _, line in lines if "evicted " in line), None),
            "listeningToEvictedSeconds": round(evicted_at - listening, 2) if evicted_at and listening else None,
            "healthRequestsAfterStart": len(after_start),
            "healthWorstMsAfterStart": round(max(after_start) * 1000, 1) if after_start else None,
            "healthWorstMsOverall": round(max(s for _, s in latencies) * 1000, 1) if latencies else None,
            "startToListeningSeconds": round(listening - applied, 2) if listening and applied else None,
        }, indent=2))
    finally:
        if hub and hub.poll() is None:
            hub.terminate()
            hub.wait(60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
