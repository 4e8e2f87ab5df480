"""The steps of the real hub's start that a user sees: the warning after a machine went down, browser sessions
capped and old network browsers signed out, the port checked, a signal during the build, the leftovers of a run
cut short, and setup links and pairing codes that name only addresses the hub listens on."""

import base64
import datetime
import hashlib
import json
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import binary
from netns_helpers import ip, veth_namespaces
from test_daemon import poll, setting

LISTENING = r"nvhub 0\.12\.6 listening on "


def db(state):
    return sqlite3.connect(pathlib.Path(state) / "nvhub.db")


def first_run(start_program, env):
    """A state folder after one clean run."""
    hub = start_program([binary("nvhub")], env=env)
    hub.wait_for(LISTENING)
    assert hub.stop() == 0


def test_a_machine_that_went_down_under_the_hub_is_warned_about(start_program, hub_env):
    env = dict(hub_env, TZ="UTC")
    first_run(start_program, env)
    con = db(env["NVHUB_STATE_DIR"])
    with con:
        # Last alive long before this machine booted, and no clean stop: the power went.
        con.execute("UPDATE hub_settings SET value = '2001-02-03T04:05:06.000Z' WHERE key = 'hub.lastAliveUtc'")
        con.execute("UPDATE hub_settings SET value = '0' WHERE key = 'hub.stoppedCleanly'")
    con.close()
    hub = start_program([binary("nvhub")], env=env)
    hub.wait_for(r"^the last run did not shut down: last alive at 2001-02-03 04:05:06, and this machine booted at "
                 r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\. A power cut or a hard reset; a USB disk or its enclosure is the "
                 r"likeliest thing to have been hurt by it\.$")
    hub.wait_for(LISTENING)
    assert hub.stop() == 0
    # A clean stop leaves nothing to warn about.
    again = start_program([binary("nvhub")], env=env)
    again.wait_for(LISTENING)
    assert again.stop() == 0
    assert "did not shut down" not in again.output


def add_device(con, device_id, platform, expires):
    con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, "
                "revoked) VALUES (?, ?, 'admin', ?, ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?, 0)",
                (device_id, device_id, platform, hashlib.sha256(device_id.encode()).hexdigest(), expires))


def test_browser_sessions_are_capped_and_network_browsers_signed_out_with_a_new_restream_account(start_program,
                                                                                                hub_env):
    state = pathlib.Path(hub_env["NVHUB_STATE_DIR"])
    first_run(start_program, hub_env)
    con = db(state)
    with con:
        add_device(con, "phone", "ios", "2099-01-01T00:00:00.000Z")
        add_device(con, "laptop", "web", "2099-01-01T00:00:00.000Z")
        add_device(con, "old-browser", "web-network", "2099-01-01T00:00:00.000Z")
    con.close()
    account = (state / "keys" / "restream").read_bytes()

    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(r"^browser sessions now last 12 hours: 1 signed in for longer end 12 hours from now$")
    hub.wait_for(r"^signed out 1 browser\(s\) an older hub let in through its admin opened to the network$")
    hub.wait_for(LISTENING)
    con = db(state)
    rows = {r[0]: (r[1], r[2]) for r in con.execute("SELECT id, expires_at, revoked FROM devices")}
    con.close()
    limit = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=12, minutes=1)).strftime(
        "%Y-%m-%dT%H:%M:%S")
    assert rows["phone"] == ("2099-01-01T00:00:00.000Z", 0)
    assert rows["laptop"][1] == 0 and rows["laptop"][0] < limit
    assert rows["old-browser"][1] == 1
    assert (state / "keys" / "restream").read_bytes() != account
    assert hub.stop() == 0

    # Nothing is left to cap or sign out, and the account stays.
    account = (state / "keys" / "restream").read_bytes()
    again = start_program([binary("nvhub")], env=hub_env)
    again.wait_for(LISTENING)
    assert again.stop() == 0
    assert "browser sessions now last" not in again.output and "signed out" not in again.output
    assert (state / "keys" / "restream").read_bytes() == account


@pytest.mark.parametrize("where,value", [("env", "0"), ("env", "70000"), ("arg", "65536"), ("arg", "-1")])
def test_a_port_outside_the_range_fails_the_start_and_never_wraps(start_program, hub_env, where, value):
    env, args = dict(hub_env), []
    if where == "env":
        env["NVHUB_PORT"] = value
    else:
        args = ["--port", value]
    hub = start_program([binary("nvhub"), *args], env=env)
    assert hub.wait(30) == 1
    assert f"startup failed: the port {value} is outside 1-65535" in hub.output, hub.output
    assert "listening on" not in hub.output


HOLDER = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("CREATE TABLE IF NOT EXISTS kept (x)")
con.execute("BEGIN EXCLUSIVE")
con.execute("INSERT INTO kept VALUES (1)")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("ROLLBACK")
print("released", flush=True)
"""


def test_a_sigterm_while_the_daemon_is_built_stops_it_cleanly(start_program, hub_env):
    state = pathlib.Path(hub_env["NVHUB_STATE_DIR"])
    state.mkdir(mode=0o700)
    # The file is locked outright, so the database open inside the build waits for it.
    holder = start_program(["/usr/bin/python3", "-c", HOLDER, str(state / "nvhub.db"), "3"])
    holder.wait_for("held")
    hub = start_program([binary("nvhub")], env=hub_env)
    fd_dir = pathlib.Path(f"/proc/{hub.proc.pid}/fd")

    def opening():
        try:
            return any(os.readlink(fd).endswith("/nvhub.db") for fd in fd_dir.iterdir())
        except OSError:
            return False
    deadline = time.monotonic() + 10
    while not opening() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert opening(), hub.output
    hub.proc.send_signal(signal.SIGTERM)
    holder.wait_for("released", timeout=10)
    assert hub.wait(20) == 0, hub.output
    assert "listening on" not in hub.output and "startup failed" not in hub.output, hub.output


def test_another_process_holding_the_write_lock_for_a_moment_delays_the_start_and_the_stop(start_program, hub_env):
    """An offline command or a sqlite3 shell may hold the write lock for a moment: longer than the loop's own short
    wait, shorter than the database's 5 s. Wherever it falls, the start must neither fail nor lose its writes, and
    the stop must still mark itself clean."""
    state = pathlib.Path(hub_env["NVHUB_STATE_DIR"])
    first_run(start_program, hub_env)
    con = db(state)
    with con:
        # A row whose file is gone: the start's reconciliation deletes it.
        con.execute("INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) "
                    "VALUES ('cam/20200101T000000Z.mp4', 'cam', '2020-01-01T00:00:00.000Z', "
                    "'2020-01-01T00:05:00.000Z', 300000, 1000, 'segment', 'sub')")
    con.close()

    def stopped_cleanly():
        return setting(state, "hub.stoppedCleanly")

    def hold(seconds=1.5):
        locker = start_program(["/usr/bin/python3", "-c", HOLDER, str(state / "nvhub.db"), str(seconds)])
        locker.wait_for("held")
        return locker

    # Held as the hub opens and prepares (it waits, serving nothing), and again once it serves, as the start's
    # own writes come (they are tried again without holding up answers).
    locker = hold()
    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(LISTENING)
    locker.wait_for("released")
    locker = hold()
    hub.wait_for(r"recording index reconciled: adopted 0 orphaned file\(s\), dropped 1 missing row\(s\)")
    locker.wait_for("released")
    poll(lambda: stopped_cleanly() == "0" or hub.proc.poll() is not None, "mark of a running hub", program=hub)
    assert hub.proc.poll() is None and stopped_cleanly() == "0", hub.output

    locker = hold()
    hub.proc.send_signal(signal.SIGTERM)
    locker.wait_for("released")
    assert hub.wait(60) == 0, hub.output
    assert "startup failed" not in hub.output and "stop: " not in hub.output, hub.output
    assert stopped_cleanly() == "1"


def test_the_leftovers_of_a_run_cut_short_are_removed_at_start(start_program, hub_env):
    state = pathlib.Path(hub_env["NVHUB_STATE_DIR"])
    first_run(start_program, hub_env)
    (state / "disk").mkdir(mode=0o700)
    ours = [state / "go2rtc.yaml.tmp", state / "keys" / "restream.tmp", state / "keys" / "remote.json.tmp-4242",
            state / "disk" / "request.part"]
    others = [state / "keys" / "remote.json.tmp-x1", state / "notes.tmp", state / "keys" / "remote.json.tmp-"]
    for path in ours + others:
        path.write_text("secret\n")
    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(LISTENING)
    assert hub.stop() == 0
    assert [p for p in ours if p.exists()] == []
    assert [p for p in others if not p.exists()] == []
    for path in ours:
        assert f"removed {path}, an unfinished file of an earlier run that was cut short" in hub.output


def netns_request(ns, port, method, path, body=None):
    args = ["ip", "netns", "exec", ns, "curl", "-sk", "--max-time", "10", "-X", method,
            f"https://127.0.0.1:{port}{path}"]
    if body is not None:
        args += ["-H", "content-type: application/json", "-d", json.dumps(body)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def offer_addresses(ns, port):
    code = netns_request(ns, port, "POST", "/api/v1/pair/offer", {})["code"]
    assert code.startswith("NVHUB1:")
    return json.loads(base64.urlsafe_b64decode(code[len("NVHUB1:"):-2]))["addresses"]


def setup_links(hub):
    return re.findall(r"^  https://(\S+):\d+/#setup=\S+$", hub.output, re.M)


def test_setup_links_and_pairing_codes_name_only_addresses_the_hub_listens_on(start_program, hub_env, tmp_path):
    with veth_namespaces("nvsu", "10.98.0.1/24", "10.98.0.2/24") as (ns, _, dev, _):
        port = int(hub_env["NVHUB_PORT"])
        loopback = start_program(["ip", "netns", "exec", ns, binary("nvhub")], env=hub_env)
        loopback.wait_for(r"^The link works once")
        assert setup_links(loopback) == ["localhost"]
        assert "setup QR: no address yet, so no QR" in loopback.output
        assert offer_addresses(ns, port) == []
        assert loopback.stop() == 0

        everywhere = start_program(["ip", "netns", "exec", ns, binary("nvhub")],
                                   env=dict(hub_env, NVHUB_ADDRESS="0.0.0.0", NVHUB_TEST_SETUP_QR_S="1"))
        everywhere.wait_for(r"^The link works once")
        links = setup_links(everywhere)
        assert links[0].endswith(".local") and links[1:] == ["localhost", "10.98.0.1"], links
        assert "setup QR: addresses 10.98.0.1" in everywhere.output
        assert offer_addresses(ns, port) == ["10.98.0.1"]
        # The check that follows the addresses sees a new one within its period.
        ip("-n", ns, "addr", "add", "10.98.0.7/24", "dev", dev)
        everywhere.wait_for(r"^setup QR: addresses changed to (10\.98\.0\.1, 10\.98\.0\.7|10\.98\.0\.7, 10\.98\.0\.1)$",
                            timeout=10)
        assert everywhere.stop() == 0
