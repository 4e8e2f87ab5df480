#!/usr/bin/python3
"""The event log's page: GET /api/v1/events over 1,000,000 events of 20 cameras spread over 30 days, timed end to
end from a loopback client.

    bench/events/events_page.py [build-dir]   (default build/release; RUNS=50)

The hub's database is seeded while it is stopped (every event one row, a third of them with labels and boxes, no
stills); no camera is watched. Times, each as the median and the 99th percentile of the reply time: the default
window (the last 24 hours, 500 events), one camera's events in it, a cursor deep in that window, and a cursor deep
in the whole month. The goal is under 50 ms each. Only comparable on a quiet machine."""

import http.client
import json
import os
import pathlib
import random
import sqlite3
import statistics
import sys
import tempfile
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import ROOT, prepare  # noqa: E402

prepare("kep/media")

from conftest import Program, binary, free_port  # noqa: E402
from media_hub import TOKEN, make_template  # noqa: E402

RUNS = int(os.environ.get("RUNS", "50"))
EVENTS = 1_000_000
CAMERAS = 20
DAYS = 30
BOXES = json.dumps([{"label": "motion", "x": 0.1042, "y": 0.3704, "w": 0.0313, "h": 0.0556, "score": 1}])


def utc(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


def seed(state, now):
    rng = random.Random(7)
    span_ms = DAYS * 86_400_000
    con = sqlite3.connect(state / "nvhub.db")

    def rows():
        for i in range(EVENTS):
            when = now - timedelta(milliseconds=rng.randrange(span_ms))
            text = utc(when)
            smart = i % 3 == 0
            yield (f"{i:016x}", f"cam-{i % CAMERAS:02d}", text, "person" if smart else "motion", "onvif", None,
                   None, '["adult"]' if smart else None, BOXES if smart else None, text)

    with con:
        con.executemany("INSERT INTO events (id, camera_id, time_utc, type, source, image_path, caption, labels, "
                        "boxes, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows())
    con.execute("ANALYZE")
    con.close()


def timed(con, path, runs=RUNS):
    times, body = [], None
    for i in range(runs + 3):
        began = time.perf_counter()
        con.request("GET", path, headers={"Authorization": f"Bearer {TOKEN}"})
        r = con.getresponse()
        body = r.read()
        took = time.perf_counter() - began
        assert r.status == 200, body[:300]
        if i >= 3:
            times.append(took * 1000)
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], json.loads(body)


def main():
    with tempfile.TemporaryDirectory(prefix="nv-events-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        state = make_template(tmp)
        now = datetime.now(timezone.utc)
        began = time.monotonic()
        seed(state, now)
        print(f"seeded {EVENTS} events of {CAMERAS} cameras over {DAYS} days in {time.monotonic() - began:.0f} s")
        port = free_port()
        hub = Program([binary("nvhub")], env={"NVHUB_STATE_DIR": str(state), "NVHUB_ADDRESS": "127.0.0.1",
                                              "NVHUB_PORT": str(port), "NVHUB_TLS": "0", "NVHUB_ADVERTISE": "0",
                                              "NVHUB_GO2RTC": "/nonexistent", "NVHUB_RECORD_ON_BOOT_DEVICE": "1",
                                              "NVHUB_RECORDINGS": str(tmp / "recordings")})
        try:
            hub.wait_for(r"listening on http://", timeout=120)
            con = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            # A cursor deep in a window: the row that many events in, read once from the database.
            db = sqlite3.connect(state / "nvhub.db")

            def cursor_at(frm, skip):
                t, i = db.execute("SELECT time_utc, id FROM events WHERE time_utc >= ? ORDER BY time_utc DESC, "
                                  "id DESC LIMIT 1 OFFSET ?", (frm, skip)).fetchone()
                return f"{t}|{i}"

            day_ago, month_ago = utc(now - timedelta(hours=24)), utc(now - timedelta(days=DAYS + 1))
            cases = [
                ("default window", "/api/v1/events"),
                ("camera filter", "/api/v1/events?camera=cam-07"),
                ("deep cursor, default window",
                 "/api/v1/events?" + urllib.parse.urlencode({"before": cursor_at(day_ago, 30_000)})),
                ("deep cursor, whole month", "/api/v1/events?" + urllib.parse.urlencode(
                    {"from": month_ago, "before": cursor_at(month_ago, 900_000)})),
            ]
            db.close()
            for name, path in cases:
                median, p99, page = timed(con, path)
                print(f"{name}: median {median:.1f} ms, p99 {p99:.1f} ms ({len(page['events'])} events, "
                      f"total {page['total']})")
            con.close()
        finally:
            hub.stop()


if __name__ == "__main__":
    main()
