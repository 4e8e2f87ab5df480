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
    hub.wait_for(r"database migrated from 0 to 24")
    hub.wait_for(READY)
    db = t / "nvhub.db"
    assert mode(t) == 0o700
    assert mode(db) == 0o600
    for companion in ("nvhub.db-wal", "nvhub.db-shm"):
        if (t / companion).exists():
            assert mode(t / companion) == 0o600, companion
    assert sql(db, "PRAGMA user_version") == "24"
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
    assert sql(t / "nvhub.db", "PRAGMA user_version") == "24"
    assert hub.stop(signal.SIGTERM) == 0


def test_newer_schema_is_refused_untouched(start_program, hub_env):
    t = state_dir(hub_env, make=True)
    db = t / "nvhub.db"
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE future (x)")
        c.execute("INSERT INTO future VALUES (1)")
        c.execute("PRAGMA user_version = 25")
    c.close()
    before = sha256(db)
    hub = start_program([binary("nvhub")], env=hub_env)
    assert hub.wait(30) == 1
    assert ("NV-KEP-023: the database is at schema 25 and this hub knows 24; refusing to open it"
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
