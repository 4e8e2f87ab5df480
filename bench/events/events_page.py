#!/usr/bin/python3
"""The event log's page: GET /api/v1/events over 1,000,000 events of 20 cameras spread over 30 days, timed end to
end from a lean loopback client (bench/lean_get.py).

    bench/events/events_page.py [build-dir]   (default build/release; RUNS=50)

The hub's database is seeded while it is stopped (every event one row, a third of them with labels and boxes, no
stills); no camera is watched. Times, each as the median and the 99th percentile of the reply time: the default
window (the last 24 hours, 500 events), one camera's events in it, a cursor deep in that window, and a cursor deep
in the whole month. Beside each, the same two statements the hub runs (the page's rows and the window's count),
run on the same database by SQLite alone, every column of every row read through its C API
(bench/sqlite_alone.py), each run right after the hub's so both see the same load: the goal is a page at most 1.5
times SQLite alone, each page against the run after it (the median of those ratios; the ratio of the two medians is
printed too). Prints the machine's load."""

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
from bench_env import prepare, share_core  # noqa: E402
from lean_get import LeanGet  # noqa: E402
from sqlite_alone import SqliteAlone, paired_ratio  # noqa: E402

prepare("kep/media")

from conftest import Program, binary, free_port  # noqa: E402
from media_hub import TOKEN, make_template  # noqa: E402

RUNS = int(os.environ.get("RUNS", "50"))
EVENTS = 1_000_000
CAMERAS = 20
DAYS = 30
# Spelled as the hub stores them (motionRegionsText): every stored row was written by the hub.
BOXES = json.dumps([{"label": "motion", "x": 0.1042, "y": 0.3704, "w": 0.0313, "h": 0.0556, "score": 1.0}],
                   separators=(",", ":"))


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


KCOLUMNS = "id, camera_id, time_utc, type, source, image_path, caption, labels, boxes, updated_at"


def alone_query(query):
    """The hub's two statements for a page: (rows SQL, rows args, count SQL, count args)."""
    frm, to, camera, before, limit = query
    where, args = "time_utc >= ? AND time_utc < ?", [frm, to]
    if camera:
        where += " AND camera_id = ?"
        args.append(camera)
    rows_sql, rows_args = f"SELECT {KCOLUMNS} FROM events WHERE time_utc >= ?", [frm]
    if before and before.split("|")[0] < to:
        rows_sql += " AND (time_utc, id) < (?, ?)"
        rows_args += before.split("|", 1)
    else:
        rows_sql += " AND time_utc < ?"
        rows_args.append(to)
    if camera:
        rows_sql += " AND camera_id = ?"
        rows_args.append(camera)
    rows_sql += " ORDER BY time_utc DESC, id DESC LIMIT ?"
    rows_args.append(limit + 1)
    return rows_sql, rows_args, "SELECT COUNT(*) AS n FROM events WHERE " + where, args


def timed(con, path, db, query, runs=RUNS):
    times, alone, body = [], [], None
    rows_sql, rows_args, count_sql, count_args = alone_query(query)
    rows_sql, count_sql = db.prepare(rows_sql), db.prepare(count_sql)
    for i in range(runs + 3):
        began = time.perf_counter()
        status, body = con.get(path)
        took = time.perf_counter() - began
        body = bytes(body)
        assert status == 200, body[:300]
        read, _ = db.run(rows_sql, rows_args)
        counted, _ = db.run(count_sql, count_args)
        if i >= 3:
            times.append(took * 1000)
            alone.append(read + counted)
    ratio = paired_ratio(times, alone)
    times.sort()
    return (statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], json.loads(body),
            statistics.median(alone), ratio)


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
            # The host profile's trials at start run beside the first pages otherwise: not what a page costs.
            hub.wait_for(r"host profile \(", timeout=180)
            con = LeanGet(port, TOKEN)
            # A cursor deep in a window: the row that many events in, read once from the database.
            db = sqlite3.connect(state / "nvhub.db")

            def cursor_at(frm, skip):
                t, i = db.execute("SELECT time_utc, id FROM events WHERE time_utc >= ? ORDER BY time_utc DESC, "
                                  "id DESC LIMIT 1 OFFSET ?", (frm, skip)).fetchone()
                return f"{t}|{i}"

            day_ago, month_ago = utc(now - timedelta(hours=24)), utc(now - timedelta(days=DAYS + 1))
            deep_day, deep_month = cursor_at(day_ago, 30_000), cursor_at(month_ago, 900_000)
            # The hub takes its window's end when it is asked; the anchor's end is a moment after, with the same rows.
            later = utc(datetime.now(timezone.utc) + timedelta(minutes=5))
            cases = [
                ("default window", "/api/v1/events", (day_ago, later, None, None, 500)),
                ("camera filter", "/api/v1/events?camera=cam-07", (day_ago, later, "cam-07", None, 500)),
                ("deep cursor, default window",
                 "/api/v1/events?" + urllib.parse.urlencode({"before": deep_day}), (day_ago, later, None, deep_day, 500)),
                ("deep cursor, whole month", "/api/v1/events?" + urllib.parse.urlencode(
                    {"from": month_ago, "before": deep_month}), (month_ago, later, None, deep_month, 500)),
            ]
            db.close()
            alone_db = SqliteAlone(state / "nvhub.db")
            shared, client = share_core(hub.proc.pid, alone_db.pid)
            print(f"load {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores; the hub and "
                  f"SQLite alone on core {shared}, the client on {','.join(map(str, client))}")
            for name, path, query in cases:
                median, p99, page, alone, ratio = timed(con, path, alone_db, query)
                print(f"{name}: median {median:.1f} ms, p99 {p99:.1f} ms ({len(page['events'])} events, "
                      f"total {page['total']}); SQLite alone {alone:.1f} ms; ratio {ratio:.2f} a pair "
                      f"(goal: at most 1.5), {median / alone:.2f} of the medians")
            print(f"load {' '.join(open('/proc/loadavg').read().split()[:3])}")
            alone_db.close()
            con.close()
        finally:
            hub.stop()


if __name__ == "__main__":
    main()
