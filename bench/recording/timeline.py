#!/usr/bin/python3
"""The timeline of a month: GET /api/v1/recordings/<id>/timeline over 30 days of a sub and a main stream with
quality all, timed end to end from a lean loopback client (bench/lean_get.py).

    bench/recording/timeline.py [build-dir]   (default build/release; RUNS=100; PERF=<file> records the hub
                                               with perf while it answers, PERF_GRAPH=dwarf with call graphs)

The hub's database is seeded while it is stopped with 17,280 five-minute rows (30 days, two qualities) beside
empty files of those names, a few holes in the footage and a gap row for each; no camera records. Prints the
median and the 99th percentile of the reply time, the reply's size and the hub's CPU time per reply; the goal is
a median under 20 ms. Beside it, the statements the hub runs for the segments (the count and the rows), run on
the same database by SQLite alone, every column of every row read through its C API (bench/sqlite_alone.py), each
run right after the hub's so both see the same load: the goal is at most 1.3 times SQLite alone, each reply against
the run after it (the median of those ratios; the ratio of the two medians is printed too). Prints the machine's
load."""

import json
import os
import pathlib
import sqlite3
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import prepare, share_core  # noqa: E402
from lean_get import LeanGet  # noqa: E402
from sqlite_alone import SqliteAlone, paired_ratio  # noqa: E402

prepare("kep/media")

from conftest import Program, binary, free_port  # noqa: E402
from media_hub import TOKEN, make_template  # noqa: E402

RUNS = int(os.environ.get("RUNS", "100"))
CAMERA = "cam-month"
DAYS = 30


def utc(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


def hub_cpu_ticks(pid):
    """The hub's own user and system time: on a loaded machine it moves far less than the time a reply takes."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def seed(state, root, start):
    con = sqlite3.connect(state / "nvhub.db")
    rows, gaps = [], []
    for quality, folder in (("sub", CAMERA), ("main", f"{CAMERA}/main")):
        (root / folder).mkdir(parents=True, exist_ok=True)
        for i in range(DAYS * 288):
            begin = start + timedelta(minutes=5 * i)
            name = begin.strftime("%Y-%m-%dT%H-%M-%SZ.mkv")
            (root / folder / name).touch()
            rows.append((f"{folder}/{name}", CAMERA, utc(begin), utc(begin + timedelta(minutes=5)), 300000,
                         2_000_000, "h264", quality))
    # A hole of ten minutes at noon every third day, explained by an "off" gap; the rows stay (the files exist),
    # shortened to leave the hole.
    for day in range(0, DAYS, 3):
        noon = start + timedelta(days=day, hours=12)
        gaps.append((CAMERA, utc(noon), utc(noon + timedelta(minutes=10)), "off"))
    hole_starts = {utc(datetime.strptime(g[1], "%Y-%m-%dT%H:%M:%S.%fZ") + timedelta(minutes=m))
                   for g in gaps for m in (0, 5)}
    with con:
        con.executemany("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, codec, "
                        "quality, kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'segment')",
                        [r if r[2] not in hole_starts else r[:3] + (utc(datetime.strptime(
                            r[2], "%Y-%m-%dT%H:%M:%S.%fZ") + timedelta(seconds=1)), 1000) + r[5:] for r in rows])
        con.executemany("INSERT INTO recording_gaps (camera_id, from_utc, to_utc, cause) VALUES (?, ?, ?, ?)", gaps)
    con.close()
    return len(rows)


def main():
    with tempfile.TemporaryDirectory(prefix="nv-timeline-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        state = make_template(tmp)
        root = state / "recordings"
        end = datetime.now(timezone.utc).replace(minute=0, second=0, microsecond=0)
        start = end - timedelta(days=DAYS)
        count = seed(state, root, start)
        port = free_port()
        hub = Program([binary("nvhub")], env={"NVHUB_STATE_DIR": str(state), "NVHUB_ADDRESS": "127.0.0.1",
                                              "NVHUB_PORT": str(port), "NVHUB_TLS": "0", "NVHUB_ADVERTISE": "0",
                                              "NVHUB_GO2RTC": "/nonexistent", "NVHUB_RECORD_ON_BOOT_DEVICE": "1"})
        try:
            hub.wait_for(r"listening on http://", timeout=120)
            # The host profile's trials at start are not what a reply costs.
            hub.wait_for(r"host profile \(", timeout=180)
            if os.environ.get("PERF"):
                import subprocess
                # PERF_GRAPH=dwarf: call graphs through a build without frame pointers.
                graph = ["--call-graph", os.environ["PERF_GRAPH"]] if os.environ.get("PERF_GRAPH") else ["-g"]
                perf = subprocess.Popen(["perf", "record", *graph, "-o", os.environ["PERF"], "-p", str(hub.proc.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
            path = f"/api/v1/recordings/{CAMERA}/timeline?from={utc(start)}&to={utc(end)}&quality=all"
            con = LeanGet(port, TOKEN, timeout=30)
            db = sqlite3.connect(state / "nvhub.db")
            longest = db.execute("SELECT MAX(duration_ms) FROM segments WHERE camera_id = ?", (CAMERA,)).fetchone()[0]
            db.close()
            upper, lower = utc(end + timedelta(hours=1)), utc(start - timedelta(milliseconds=longest))
            alone_db = SqliteAlone(state / "nvhub.db")
            rows_sql = alone_db.prepare(
                "SELECT rowid, start_utc, duration_ms, bytes, path, quality, lens, codec FROM segments "
                "WHERE camera_id = ?1 AND start_utc < ?2 AND start_utc >= ?6 AND end_utc > ?3 AND "
                "kind = 'segment' AND (?4 IS NULL OR lens = ?4) AND (?5 IS NULL OR quality = ?5) "
                "ORDER BY start_utc, lens")
            count_sql = alone_db.prepare(
                "SELECT COUNT(*) FROM segments WHERE camera_id = ?1 AND start_utc < ?2 AND start_utc >= ?3")
            alone = []
            shared, client = share_core(hub.proc.pid, alone_db.pid)
            print(f"load {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores; the hub and "
                  f"SQLite alone on core {shared}, the client on {','.join(map(str, client))}")
            times, size, reply = [], 0, None
            cpu_start = 0
            for i in range(RUNS + 5):
                if i == 5:
                    cpu_start = hub_cpu_ticks(hub.proc.pid)
                began = time.perf_counter()
                status, body = con.get(path)
                took = time.perf_counter() - began
                body = bytes(body)
                assert status == 200, body[:300]
                counted, _ = alone_db.run(count_sql, (CAMERA, upper, lower))
                read, _ = alone_db.run(rows_sql, (CAMERA, upper, utc(start), None, None, lower))
                if i >= 5:  # the first ones warm the statement cache and the longest-segment bound
                    times.append(took * 1000)
                    alone.append(counted + read)
                size, reply = len(body), body
            cpu_ms = (hub_cpu_ticks(hub.proc.pid) - cpu_start) * 1000 / os.sysconf("SC_CLK_TCK") / RUNS
            con.close()
            alone_db.close()
            if os.environ.get("PERF"):
                perf.send_signal(2)
                perf.wait()
            t = json.loads(reply)
            times_in_order = list(times)
            times.sort()
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            print(f"rows seeded: {count}; segments in the reply: {len(t['segments'])}; marks: "
                  f"{[(m['quality'], len(m['silences'])) for m in t['marks']]}; coveredMs: {t['coveredMs']}")
            print(f"timeline of {DAYS} days, quality all, {RUNS} runs: median {statistics.median(times):.1f} ms, "
                  f"p99 {p99:.1f} ms, reply {size} bytes; hub CPU {cpu_ms:.1f} ms a reply")
            median, alone_median = statistics.median(times), statistics.median(alone)
            print(f"SQLite alone: median {alone_median:.1f} ms; ratio {paired_ratio(times_in_order, alone):.2f} a pair "
                  f"(goal: at most 1.3), {median / alone_median:.2f} of the medians; "
                  f"load {' '.join(open('/proc/loadavg').read().split()[:3])}")
        finally:
            hub.stop()


if __name__ == "__main__":
    main()
