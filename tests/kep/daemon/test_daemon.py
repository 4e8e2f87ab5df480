"""The running hub as a whole: start and stop, the health and system routes, the last run, the factory reset and
the power routes, against the real nvhub on a loopback port. Power actions only ever reach stand-ins."""

import http.client
import json
import os
import signal
import sqlite3
import ssl
import subprocess
import time

import pytest

from conftest import SOURCE_DIR, binary, free_port
from harness import json_lines

STANDINS = SOURCE_DIR / "tools" / "host_standins"
LISTENING = r"nvhub 0\.12\.6 listening on https://127\.0\.0\.1:(\d+) \(standalone, state "


def request(port, method, path, body=None, token=None, timeout=10):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=timeout)
    headers = {}
    if token is not None:
        headers["authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        headers["content-type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        raw = res.read()
        return res.status, (json.loads(raw) if raw.strip() else None)
    finally:
        conn.close()


def start_hub(start_program, env):
    hub = start_program([binary("nvhub")], env=env)
    hub.wait_for(LISTENING)
    return hub, int(env["NVHUB_PORT"])


def setting(state, key):
    db = sqlite3.connect(os.path.join(state, "nvhub.db"))
    try:
        row = db.execute("SELECT value FROM hub_settings WHERE key = ?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def test_health_answers_anonymous_callers_little_and_the_local_caller_more(start_program, hub_env):
    hub, port = start_hub(start_program, hub_env)
    # A token of no device reads as anonymous on this public path, not as 401.
    status, anon = request(port, "GET", "/api/v1/system/health", token="no-such-token")
    assert status == 200
    assert list(anon) == ["name", "version", "mode", "hostname", "uptimeSeconds", "uptime", "hubId", "fingerprint",
                          "paired", "claimable", "authenticated", "pinSet", "ok"]
    assert (anon["name"], anon["version"], anon["mode"], anon["authenticated"]) == ("nvhub", "0.12.6", "standalone", False)
    assert anon["paired"] == 0
    status, local = request(port, "GET", "/api/v1/system/health")
    assert status == 200
    assert local["authenticated"] is True
    assert local["caller"] == {"role": "admin"}
    assert local["hubId"] == anon["hubId"] and local["fingerprint"].count(":") == 31
    assert "ffmpeg" in local["tools"]
    assert local["lastRun"]["machineWentDown"] is False
    assert list(local)[-2:] == ["caller", "ok"]
    assert hub.stop() == 0


def test_a_fresh_hub_makes_its_default_recordings_folder_and_reports_it(start_program, hub_env):
    hub, port = start_hub(start_program, hub_env)
    root = os.path.join(hub_env["NVHUB_STATE_DIR"], "recordings")
    assert os.path.isdir(root)
    status, body = request(port, "GET", "/api/v1/system/storage")
    assert status == 200 and "problem" not in body and body["storage"] is not None, body
    assert hub.stop() == 0


def test_a_default_recordings_folder_that_cannot_be_made_is_logged_and_the_start_goes_on(start_program, hub_env):
    state = hub_env["NVHUB_STATE_DIR"]
    os.makedirs(state, mode=0o700)
    root = os.path.join(state, "recordings")
    with open(root, "w") as f:
        f.write("a file where the folder belongs\n")
    hub, port = start_hub(start_program, hub_env)
    assert f"could not make {root}: " in hub.output
    assert request(port, "GET", "/api/v1/system/health")[0] == 200
    assert hub.stop() == 0


def test_a_taken_port_fails_the_start_at_the_socket_and_leaves_nothing_running(start_program, hub_env, tmp_path):
    first, port = start_hub(start_program, hub_env)
    second_state = str(tmp_path / "second-state")
    env = dict(os.environ, **dict(hub_env, NVHUB_STATE_DIR=second_state))
    out = subprocess.run([binary("nvhub")], env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode == 1
    assert out.stderr.startswith("startup failed at a socket on 127.0.0.1: ")
    assert str(port) in out.stderr.splitlines()[0]
    # No process of the second hub's state is left behind.
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if second_state.encode() in f.read():
                    left.append(pid)
        except OSError:
            pass
    assert left == []
    # The first hub is untouched.
    assert request(port, "GET", "/api/v1/system/health")[0] == 200
    assert first.stop() == 0


def test_the_last_run_tells_a_kill_from_a_clean_stop(start_program, hub_env):
    state = hub_env["NVHUB_STATE_DIR"]
    # The last run is read, and this one marked running, once the index is reconciled, just after the listening line.
    def last_run(port):
        return request(port, "GET", "/api/v1/system/health")[1].get("lastRun")

    hub, port = start_hub(start_program, hub_env)
    poll(lambda: setting(state, "hub.stoppedCleanly") == "0", "mark of a running hub", program=hub)
    hub.stop(signal.SIGKILL)

    hub, port = start_hub(start_program, hub_env)
    poll(lambda: last_run(port) is not None, "last run in the health", program=hub)
    last = last_run(port)
    assert last["stoppedCleanly"] is False and last["machineWentDown"] is False
    assert last["lastAlive"] > last["machineBootedAt"]
    assert hub.stop(signal.SIGTERM) == 0
    assert hub.lines[-1] == "nvhub stopped"
    assert setting(state, "hub.stoppedCleanly") == "1"

    hub, port = start_hub(start_program, hub_env)
    poll(lambda: last_run(port) is not None, "last run in the health", program=hub)
    assert last_run(port)["stoppedCleanly"] is True
    assert hub.stop(signal.SIGINT) == 0


def test_a_second_signal_during_the_stop_does_not_kill_or_restart_it(start_program, hub_env):
    hub, _ = start_hub(start_program, hub_env)
    hub.proc.send_signal(signal.SIGTERM)
    hub.proc.send_signal(signal.SIGINT)
    assert hub.wait() == 0
    assert hub.output.count("nvhub stopped") == 1
    assert setting(hub_env["NVHUB_STATE_DIR"], "hub.stoppedCleanly") == "1"


def test_sync_outcomes_and_pushless_stale_writes(start_program, hub_env):
    hub, port = start_hub(start_program, hub_env)
    entry = {"key": "app.theme", "value": {"dark": True, "updatedAt": "2026-12-15T08:00:00.000Z", "deviceId": "d1"}}
    status, res = request(port, "PUT", "/api/v1/sync", {"entries": [entry, {"key": "cameras", "value": {}}, {"x": 1}]})
    assert status == 200 and "ok" not in res
    assert res["changed"] is True
    assert res["outcomes"]["app.theme"] == "applied" and res["outcomes"]["cameras"] == "hubOwned"
    assert "malformed" in res["outcomes"].values()
    revision = res["revision"]
    older = {"key": "app.theme", "value": dict(entry["value"], updatedAt="2026-12-15T07:00:00.000Z")}
    status, res = request(port, "PUT", "/api/v1/sync", {"entries": [older]})
    assert status == 200 and res["outcomes"]["app.theme"] == "stale" and res["changed"] is False
    for body, error in [({"entries": []}, "entries is required"), ({"entries": ["a", 1]}, "entries is required"),
                        ({"entries": "x"}, "entries is required"), ([1, 2], "entries is required"),
                        ("{not json", "body must be JSON")]:
        status, res = request(port, "PUT", "/api/v1/sync", body)
        assert (status, res["error"]) == (400, error), body
    for query in ("", "?since=abc", "?since=0"):
        status, res = request(port, "GET", "/api/v1/sync" + query)
        assert status == 200 and res["revision"] == revision
        assert [e["key"] for e in res["entries"] if e["key"] == "app.theme"] == ["app.theme"]
    status, res = request(port, "GET", "/api/v1/sync?since=%d" % revision)
    assert all(e["key"] != "app.theme" for e in res["entries"])
    # Anonymous callers never reach the store.
    assert request(port, "GET", "/api/v1/sync", token="bogus")[0] == 401
    assert hub.stop() == 0


def test_log_route_limits(start_program, hub_env):
    hub, port = start_hub(start_program, hub_env)
    status, res = request(port, "GET", "/api/v1/system/log?limit=0")
    assert status == 200 and res["ok"] is True and len(res["lines"]) == 1
    assert set(res["lines"][0]) == {"at", "level", "message"}
    everything = request(port, "GET", "/api/v1/system/log?limit=10000")[1]["lines"]
    assert 1 < len(everything) <= 500
    assert any(line["message"].startswith("nvhub 0.12.6 listening on") for line in everything)
    assert request(port, "GET", "/api/v1/system/log?limit=x")[1]["lines"] == everything[-200:]
    assert hub.stop() == 0


def test_an_unclaimed_hub_announces_whole_setup_links_and_keeps_the_token_out_of_its_log(start_program, hub_env):
    hub, port = start_hub(start_program, hub_env)
    m = hub.wait_for(r"^  https://localhost:(\d+)/#setup=([A-Za-z0-9_-]{22})$")
    assert int(m.group(1)) == port
    token = m.group(2)
    assert any(line.startswith("This hub has no admin yet.") for line in hub.lines)
    status, health = request(port, "GET", "/api/v1/system/health")
    assert status == 200 and health["claimable"] is True
    lines = request(port, "GET", "/api/v1/system/log?limit=500")[1]["lines"]
    links = [line["message"] for line in lines if "#setup=" in line["message"]]
    assert links and all(message.endswith("/#setup=<redacted>") for message in links), links
    assert token not in json.dumps(lines)
    # The first owner claims it; then nothing is claimable any more and a restart announces nothing.
    status, claimed = request(port, "POST", "/api/v1/pair/setup", {"token": token, "name": "Owner", "platform": "web"})
    assert status == 201, claimed
    assert request(port, "GET", "/api/v1/system/health")[1]["claimable"] is False
    assert setting(hub_env["NVHUB_STATE_DIR"], "hub.claimedAt")
    assert hub.stop() == 0
    again, _ = start_hub(start_program, hub_env)
    assert again.stop() == 0
    assert not any("#setup=" in line for line in again.lines)


def power_env(hub_env, tmp_path):
    """Stand-ins first on PATH; as root the hub runs systemd-run, otherwise it asks the power helper."""
    log = tmp_path / "systemd-run.log"
    env = dict(hub_env, PATH=f"{STANDINS}:{os.environ['PATH']}", NV_SYSTEMD_RUN_LOG=str(log))
    return env, log


def power_calls(start_program, state, log):
    """What reached a stand-in: systemd-run's argument lists as root, else the helper's requests."""
    if os.geteuid() == 0:
        if not log.exists():
            return []
        return [c.strip("\n").split("\n") for c in log.read_text().split("--\n") if c.strip()]
    return [[r["action"], *r["args"]] for r in json_lines(log)]


def test_restart_and_reboot_reach_only_the_stand_ins(start_program, hub_env, tmp_path):
    env, log = power_env(hub_env, tmp_path)
    state = env["NVHUB_STATE_DIR"]
    if os.geteuid() != 0:
        os.makedirs(os.path.join(state, "power"), mode=0o700, exist_ok=True)
        start_program(["/usr/bin/python3", str(STANDINS / "fake_root_helper.py"), "--folder",
                       os.path.join(state, "power"), "--log", str(log)])
    hub, port = start_hub(start_program, env)
    for body in ({"confirm": "Reboot"}, {}, {"confirm": True}, [1]):
        status, res = request(port, "POST", "/api/v1/system/reboot", body)
        assert (status, res["error"]) == (400, "type reboot to confirm")
    assert request(port, "POST", "/api/v1/system/reboot", "nope")[1]["error"] == "body must be JSON"
    assert power_calls(start_program, state, log) == []

    assert request(port, "POST", "/api/v1/system/restart", token="bogus")[0] == 401
    status, res = request(port, "POST", "/api/v1/system/restart")
    assert (status, res) == (200, {"ok": True, "restarting": True})
    status, res = request(port, "POST", "/api/v1/system/reboot", {"confirm": "reboot"})
    assert (status, res) == (200, {"ok": True, "rebooting": True})
    calls = power_calls(start_program, state, log)
    if os.geteuid() == 0:
        assert calls == [["--on-active=2s", "systemctl", "restart", "nvhub"], ["--on-active=2s", "systemctl", "reboot"]]
    else:
        assert calls == [["restart"], ["reboot"]]
    hub.wait_for("restart requested; the Hub is going down and coming back")
    hub.wait_for("reboot requested; this box is going down")
    assert hub.stop() == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="the refusal text comes from the systemd-run stand-in, run as root")
def test_a_refused_power_action_answers_409_with_the_host_text(start_program, hub_env, tmp_path):
    env, _ = power_env(hub_env, tmp_path)
    env.update(NV_SYSTEMD_RUN_EXIT="1", NV_SYSTEMD_RUN_STDERR="Failed to start transient timer unit")
    hub, port = start_hub(start_program, env)
    status, res = request(port, "POST", "/api/v1/system/restart")
    assert (status, res["error"]) == (409, "Failed to start transient timer unit")
    assert "restart requested" not in hub.output
    assert hub.stop() == 0


def poll(condition, what, limit=60.0, program=None):
    """Waits for condition() with a generous limit on a loaded machine; fails naming `what` (and showing the
    program's output, when given)."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {limit:.0f} s" + (f"; output:\n{program.output}" if program else ""))
        time.sleep(0.1)


@pytest.mark.skipif(os.geteuid() != 0, reason="as root the hub runs systemd-run itself, which the test holds")
def test_a_factory_reset_stops_the_host_probe_before_it_wipes(start_program, hub_env, tmp_path):
    env, _ = power_env(hub_env, tmp_path)
    state = env["NVHUB_STATE_DIR"]
    # Every ffmpeg run waits while the hold file exists, so each run of the host probe ends at its 20 s limit,
    # whatever the machine's load. The restart request waits for "go", which keeps the hub alive after its wipe
    # for as long as the hub gives that request (30 s).
    hold, go, ffmpeg_log = tmp_path / "ffmpeg-hold", tmp_path / "restart-go", tmp_path / "ffmpeg.log"
    hold.write_text("")
    held = tmp_path / "held-bin"
    held.mkdir()
    (held / "systemd-run").write_text(f'#!/bin/sh\nwhile [ ! -e "{go}" ]; do sleep 0.1; done\n'
                                      f'exec "{STANDINS}/systemd-run" "$@"\n')
    (held / "systemd-run").chmod(0o755)
    env.update(PATH=f"{held}:{env['PATH']}", NV_FFMPEG_HOLD=str(hold), NV_FFMPEG_LOG=str(ffmpeg_log))
    hub, port = start_hub(start_program, env)
    # The probe's last run (the HEVC sample, after two runs that each used up their limit) has begun: it ends
    # within 20 s, inside the 30 s the restart request keeps the hub alive after the wipe.
    poll(lambda: ffmpeg_log.exists() and "libx265" in ffmpeg_log.read_text(), "last run of the host probe",
         limit=180, program=hub)
    hub_id = request(port, "GET", "/api/v1/system/health")[1]["hubId"]
    status, _ = request(port, "POST", "/api/v1/system/reset", {"confirm": hub_id})
    assert status == 202
    hub.wait_for("reset: done; this hub starts again as new", timeout=60)
    profile = os.path.join(state, "host-profile.json")
    poll(lambda: "was not written" in hub.output or os.path.exists(profile) or hub.proc.poll() is not None,
         "end of the host probe", program=hub)
    assert hub.proc.poll() is None, "the hub ended before its host probe did:\n" + hub.output
    go.write_text("")
    assert hub.wait(timeout=40) == 0
    assert os.listdir(state) == []


def test_factory_reset_wipes_only_what_belongs_to_the_hub(start_program, hub_env, tmp_path):
    env, log = power_env(hub_env, tmp_path)
    state = env["NVHUB_STATE_DIR"]
    recordings = tmp_path / "disk" / "footage"
    env["NVHUB_RECORDINGS"] = str(recordings)
    (recordings / "clips").mkdir(parents=True)
    (recordings / "clips" / "a.mp4").write_text("clip")
    (recordings / "not-ours").mkdir()
    (recordings / "not-ours" / "keep.txt").write_text("keep")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.txt").write_text("keep")
    if os.geteuid() != 0:
        # Without root the hub asks the power helper to start it again; answer at once.
        os.makedirs(os.path.join(state, "power"), mode=0o700, exist_ok=True)
        start_program(["/usr/bin/python3", str(STANDINS / "fake_root_helper.py"), "--folder",
                       os.path.join(state, "power"), "--log", str(log)])
    hub, port = start_hub(start_program, env)
    os.symlink(outside, os.path.join(state, "linked"))
    for name in ("wall-screen.json", "wall.json", "go2rtc.yaml"):
        with open(os.path.join(state, name), "w") as f:
            f.write("{}")
    hub_id = request(port, "GET", "/api/v1/system/health")[1]["hubId"]

    status, res = request(port, "POST", "/api/v1/system/reset", {"confirm": "someone-else"})
    assert (status, res["error"]) == (400, "confirm with this hub's id")
    status, res = request(port, "POST", "/api/v1/system/reset", {"confirm": hub_id})
    assert (status, res) == (202, {"ok": True, "resetting": True})
    assert hub.wait(timeout=40) == 0
    assert "reset requested by localhost" in hub.output
    hub.wait_for(r"reset: wiping this hub to new \(\d+ item\(s\), recordings in ")
    hub.wait_for("reset: done; this hub starts again as new")
    assert sorted(os.listdir(state)) == (["wall-screen.json"] if os.geteuid() == 0 else ["power", "wall-screen.json"])
    assert sorted(os.listdir(recordings)) == ["not-ours"]
    assert (recordings / "not-ours" / "keep.txt").read_text() == "keep"
    assert (outside / "precious.txt").read_text() == "keep"
    # The hub asked to be started again rather than rely on a restart policy.
    assert ["--on-active=2s", "systemctl", "restart", "nvhub"] in power_calls(start_program, state, log) \
        or ["restart"] in power_calls(start_program, state, log)
