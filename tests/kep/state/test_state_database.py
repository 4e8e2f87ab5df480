"""The state database as the real hub opens it: created owner-only and migrated, damaged files moved aside,
newer and locked files refused without being touched."""

import hashlib
import os
import re
import signal
import sqlite3
import stat
import subprocess

from conftest import binary

TABLES = ["cameras", "devices", "events", "hub_settings", "recording_gaps", "recording_settings", "segments",
          "sync_kv"]
READY = r"listen"


def sql(db, statement):
    return subprocess.run(["sqlite3", str(db), statement], check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def state_dir(hub_env, make=False):
    import pathlib
    t = pathlib.Path(hub_env["NVHUB_STATE_DIR"])
    if make:
        t.mkdir(mode=0o700)
    return t


def quarantined(t):
    return sorted(p.name for p in t.iterdir() if ".corrupt-" in p.name)


def test_fresh_state_is_owner_only_migrated_once(start_program, hub_env):
    t = state_dir(hub_env)
    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(r"database migrated from 0 to 25")
    hub.wait_for(READY)
    db = t / "nvhub.db"
    assert mode(t) == 0o700
    assert mode(db) == 0o600
    for companion in ("nvhub.db-wal", "nvhub.db-shm"):
        if (t / companion).exists():
            assert mode(t / companion) == 0o600, companion
    assert sql(db, "PRAGMA user_version") == "25"
    assert sql(db, "PRAGMA journal_mode") == "wal"
    tables = sql(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY name").split()
    assert tables == TABLES
    assert hub.stop(signal.SIGTERM) == 0

    again = start_program([binary("nvhub")], env=hub_env)
    again.wait_for(READY)
    assert again.stop(signal.SIGTERM) == 0
    assert "migrat" not in again.output, again.output


def test_random_bytes_are_moved_aside_and_replaced(start_program, hub_env):
    t = state_dir(hub_env, make=True)
    junk = os.urandom(8192)
    junk_wal = os.urandom(4096)
    (t / "nvhub.db").write_bytes(junk)
    (t / "nvhub.db-wal").write_bytes(junk_wal)
    hub = start_program([binary("nvhub")], env=hub_env)
    line = hub.wait_for(r"NV-KEP-022: the database at .*nvhub\.db could not be read \(.*\)\. It has been moved to "
                        r"(\S+) and the hub is starting with a fresh one\.")
    hub.wait_for(READY)
    moved = quarantined(t)
    main = moved[0]
    assert re.fullmatch(r"nvhub\.db\.corrupt-\d{8}T\d{6}Z", main), main
    wal = main + "-wal"
    # SQLite may have made an -shm index beside the log; it moves with the others.
    assert set(moved) - {main + "-shm"} == {main, wal}, moved
    assert line.group(1) == str(t / main)
    assert (t / main).read_bytes() == junk
    assert (t / wal).read_bytes() == junk_wal
    assert sql(t / "nvhub.db", "PRAGMA user_version") == "25"
    assert hub.stop(signal.SIGTERM) == 0


def test_newer_schema_is_refused_untouched(start_program, hub_env):
    t = state_dir(hub_env, make=True)
    db = t / "nvhub.db"
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE future (x)")
        c.execute("INSERT INTO future VALUES (1)")
        c.execute("PRAGMA user_version = 26")
    c.close()
    before = sha256(db)
    hub = start_program([binary("nvhub")], env=hub_env)
    assert hub.wait(30) == 1
    assert ("NV-KEP-023: the database is at schema 26 and this hub knows 25; refusing to open it"
            in hub.output), hub.output
    assert "startup failed: " in hub.output
    assert sha256(db) == before
    assert quarantined(t) == []


def test_database_locked_by_another_process_fails_the_start_and_is_kept(start_program, hub_env):
    t = state_dir(hub_env, make=True)
    db = t / "nvhub.db"
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("CREATE TABLE kept (x)")
        holder.execute("INSERT INTO kept VALUES ('precious')")
        holder.execute("BEGIN EXCLUSIVE")
        holder.execute("INSERT INTO kept VALUES ('pending')")
        hub = start_program([binary("nvhub")], env=hub_env)
        assert hub.wait(30) == 1
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert "startup failed: " in hub.output
    assert re.search(r"locked|busy", hub.output), hub.output
    assert "NV-KEP-022" not in hub.output
    assert quarantined(t) == []
    assert sql(db, "SELECT x FROM kept") == "precious"


HOLDER = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("ROLLBACK")
print("released", flush=True)
"""


def tls_connection(port):
    import http.client
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=20)


def exchange(con, method, path, body=None):
    import json
    headers = {"content-type": "application/json"} if body is not None else {}
    con.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    res = con.getresponse()
    raw = res.read()
    return res.status, dict((k.lower(), v) for k, v in res.getheaders()), raw


def sync_entry(n):
    return {"entries": [{"key": f"app.lock{n}", "value": {"n": n, "updatedAt": "2026-12-15T08:00:00.000Z",
                                                            "deviceId": "d1"}}]}


def test_a_write_lock_held_elsewhere_slows_no_answer_and_writes_get_503_until_it_goes(start_program, hub_env):
    import json
    import threading
    import time
    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(READY)
    port = int(hub_env["NVHUB_PORT"])
    db = state_dir(hub_env) / "nvhub.db"
    holder = start_program(["/usr/bin/python3", "-c", HOLDER, str(db), "10"])
    holder.wait_for("held")
    held_at = time.monotonic()

    # Connections opened while the lock is held are all answered: none waits out a handshake or first-byte timer.
    answers = []

    def newcomer():
        con = tls_connection(port)
        try:
            answers.append(exchange(con, "GET", "/api/v1/system/health")[0])
        finally:
            con.close()

    # Health is asked on its own connection all through the hold, beside the writes.
    latencies, done = [], threading.Event()

    def ask_health():
        con = tls_connection(port)
        try:
            while not done.is_set():
                began = time.monotonic()
                assert exchange(con, "GET", "/api/v1/system/health")[0] == 200
                latencies.append(time.monotonic() - began)
                time.sleep(0.02)
        finally:
            con.close()

    prober = threading.Thread(target=ask_health)
    prober.start()
    writer = tls_connection(port)
    refused, newcomers, write_times, n = [], [], [], 0
    while time.monotonic() - held_at < 8:
        n += 1
        began = time.monotonic()
        status, headers, raw = exchange(writer, "PUT", "/api/v1/sync", sync_entry(n))
        write_times.append(time.monotonic() - began)
        refused.append((status, headers.get("content-type"), headers.get("retry-after"), json.loads(raw)))
        if n % 3 == 0:
            t = threading.Thread(target=newcomer)
            t.start()
            newcomers.append(t)
        time.sleep(0.25)
    done.set()
    prober.join(20)
    for t in newcomers:
        t.join(20)
    # Counted, not timed: a loop that waited out the 5 s lock wait of the hub's other connections would have
    # answered a write or two and a handful of health requests in the 8 s of the hold.
    assert len(latencies) > 20 and n >= 5, (len(latencies), n, sorted(latencies)[-5:], sorted(write_times)[-5:])
    assert answers == [200] * len(newcomers)
    for status, ctype, retry, body in refused:
        assert (status, ctype, retry) == (503, "application/json; charset=utf-8", "1")
        assert body["ok"] is False and "locked" in body["error"]

    holder.wait_for("released", timeout=15)
    status, _, raw = exchange(writer, "PUT", "/api/v1/sync", sync_entry(n))
    assert status == 200 and json.loads(raw)["outcomes"] == {f"app.lock{n}": "applied"}
    writer.close()
    assert hub.stop(signal.SIGTERM) == 0
    assert "Internal Server Error" not in hub.output


# Where SQLite's unix files keep the lock that says the write-ahead index is in use (the "DMS" byte of the -shm
# file): whoever takes it alone takes the index for abandoned, rebuilds it and truncates the file.
SHM_IN_USE_BYTE = 128


def lock_holder(path, offset):
    """The process holding a lock on the byte that a write lock would meet, or None."""
    import fcntl
    import struct
    fd = os.open(path, os.O_RDWR)
    try:
        layout = "hh4xqqi4x"  # struct flock on 64-bit Linux
        probe = struct.pack(layout, fcntl.F_WRLCK, os.SEEK_SET, offset, 1, 0)
        kind, _, _, _, pid = struct.unpack(layout, fcntl.fcntl(fd, fcntl.F_GETLK, probe))
        return None if kind == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


def test_the_hub_keeps_the_write_ahead_index_held_while_other_programs_open_the_database(start_program, hub_env):
    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(READY)
    port = int(hub_env["NVHUB_PORT"])
    db = state_dir(hub_env) / "nvhub.db"
    shm = db.with_name("nvhub.db-shm")
    # Lost, the next program to open the database (the backup command, sqlite3) rebuilds the index under the hub,
    # and the hub dies of SIGBUS reading it.
    assert lock_holder(shm, SHM_IN_USE_BYTE) == hub.proc.pid
    con = tls_connection(port)
    for n in range(40):
        other = sqlite3.connect(db)
        other.execute("INSERT INTO sync_kv (key, value, revision, updated_at) VALUES (?, '{}', ?, "
                      "'2026-12-15T08:00:00.000Z')", (f"other.{n}", n))
        other.commit()
        other.close()
        assert exchange(con, "GET", "/api/v1/cameras")[0] == 200
    con.close()
    assert hub.proc.poll() is None, hub.output
    assert lock_holder(shm, SHM_IN_USE_BYTE) == hub.proc.pid
    assert hub.stop(signal.SIGTERM) == 0
