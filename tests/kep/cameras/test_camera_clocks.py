"""The clock keeper and the capability back-fill on the real nvhub against the fake camera: a slow camera added
is probed and then corrected, a restart back-fills an old probe before the first pass, a held camera is never
asked, and a person's sync joins the sync in progress and sends the hub's zone in the letters spelling."""

import datetime
import hashlib
import json
import os
import sqlite3
import sys
import time

from conftest import SOURCE_DIR, free_port

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
from test_daemon import request, start_hub  # noqa: E402

USER = "keeper"
PASSWORD = "Tq3-clock-camera-pw"


def camera(start_program, tmp_path, **changes):
    scenario = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}}
    scenario.update(changes)
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    return FakeCamera(start_program, tmp_path, scenario, address, 8899)


def call(port, replies, method, path, body=None, timeout=60):
    status, doc = request(port, method, path, body=body, timeout=timeout)
    replies.append(json.dumps(doc))
    return status, doc


def add(port, replies, cam):
    status, doc = call(port, replies, "POST", "/api/v1/cameras",
                       {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899})
    assert status == 201, doc
    return doc


def until(what, probe, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        assert time.monotonic() < deadline, f"{what} did not happen in {timeout}s"
        time.sleep(0.2)


def rewrite_document(state, change):
    db = sqlite3.connect(os.path.join(state, "nvhub.db"))
    try:
        [(cam_id, text)] = db.execute("SELECT id, document FROM cameras").fetchall()
        doc = json.loads(text)
        change(doc)
        db.execute("UPDATE cameras SET document = ? WHERE id = ?", (json.dumps(doc), cam_id))
        db.commit()
        return doc
    finally:
        db.close()


def hold(state, doc):
    """The sign-in watch's saved hold of the camera, as a hub that met its refusal leaves it."""
    reach = hashlib.sha256("|".join(s["url"] for s in doc["streams"]).encode()).hexdigest()
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.000Z")  # noqa: E731
    value = json.dumps([{"cameraId": doc["cameraId"]["value"], "reach": reach, "since": stamp(now),
                         "nextCheck": stamp(now + datetime.timedelta(hours=1)), "knocks": 0}])
    db = sqlite3.connect(os.path.join(state, "nvhub.db"))
    try:
        db.execute("INSERT OR REPLACE INTO hub_settings (key, value) VALUES ('signIn.holds', ?)", (value,))
        db.commit()
    finally:
        db.close()


def no_password(hubs, replies):
    for hub in hubs:
        assert PASSWORD not in hub.output
    assert PASSWORD not in "\n".join(replies)


def test_an_added_slow_camera_is_probed_then_corrected_and_a_restart_backfills_before_the_pass(
        start_program, hub_env, tmp_path):
    replies = []
    cam = camera(start_program, tmp_path, clock_offset_s=-600)
    state = hub_env["NVHUB_STATE_DIR"]
    hub, port = start_hub(start_program, hub_env)
    added = add(port, replies, cam)

    def corrected():
        status, doc = call(port, replies, "GET", f"/api/v1/cameras/{added['id']}")
        clock = (doc.get("capabilities") or {}).get("clock") or {}
        return doc if status == 200 and (clock.get("fix") or {}).get("result") == "corrected" else None

    doc = until("the correction after the add", corrected)
    caps = doc["capabilities"]
    # The probe landed first: the correction did not store its all-unknown placeholder over it.
    assert caps["probeVersion"] == 6 and caps["imaging"]["state"] == "supported", caps
    assert caps["clock"]["state"] == "inStep" and abs(caps["clock"].get("offsetSeconds", 0)) <= 2, caps["clock"]
    assert abs(caps["clock"]["fix"]["beforeSeconds"] + 600) <= 5, caps["clock"]["fix"]
    assert "SetSystemDateAndTime" in cam.operations()
    assert hub.stop() == 0

    # Stored as an older probe: the next start probes it again before the first pass.
    rewrite_document(state, lambda d: d["capabilities"].update(probeVersion=5))
    again, port = start_hub(start_program, hub_env)
    again.wait_for(r"^\[clock\] pass finished: 1 of 1 camera\(s\)$", timeout=90)
    probed = again.lines.index("capabilities: probed 1 camera(s)")
    passed = again.lines.index("[clock] pass over 1 camera(s), 3 at a time, each keeping its own time zone")
    assert probed < passed, again.output
    status, doc = call(port, replies, "GET", f"/api/v1/cameras/{added['id']}")
    assert doc["capabilities"]["probeVersion"] == 6
    # Neither the back-fill's reading nor the pass's carries a fix of its own: the correction is kept.
    assert doc["capabilities"]["clock"]["fix"]["result"] == "corrected", doc["capabilities"]["clock"]
    status, _ = call(port, replies, "GET", "/api/v1/system/log")
    assert again.stop() == 0

    # A camera the sign-in watch holds is asked by neither.
    stored = rewrite_document(state, lambda d: d["capabilities"].update(probeVersion=5))
    hold(state, stored)
    asked_before = len(cam.requests())
    third, port = start_hub(start_program, hub_env)
    third.wait_for(r"^\[clock\] pass finished: 1 of 1 camera\(s\)$", timeout=60)
    assert f"[clock] {added['name']}: not asked, it refuses the sign-in the Hub holds" in third.lines
    assert f"capabilities: {added['name']} refuses the sign-in the hub holds, skipped" in third.lines
    assert "capabilities: probed" not in third.output
    assert len(cam.requests()) == asked_before, cam.requests()[asked_before:]
    assert third.stop() == 0
    no_password([hub, again, third], replies)


def test_a_camera_on_an_onvif_port_of_its_own_is_probed_after_the_add_and_at_start(start_program, hub_env, tmp_path):
    replies = []
    # A port none of the usual ONVIF ports: only the port the camera was added with reaches it.
    address = pick_address(quiet_ports=CANDIDATE_PORTS + [3702])
    cam = FakeCamera(start_program, tmp_path, {"user": USER, "password": PASSWORD, "discovery": {"unicast": False},
                                               "ptz": {"zoom": True}}, address, free_port(address))
    state = hub_env["NVHUB_STATE_DIR"]
    hub, port = start_hub(start_program, hub_env)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": address, "username": USER, "password": PASSWORD, "onvifPort": cam.port})
    assert status == 201, added

    def known():
        status, doc = call(port, replies, "GET", f"/api/v1/cameras/{added['id']}")
        caps = doc.get("capabilities") or {}
        return caps if status == 200 and caps.get("probeVersion") == 6 and \
            caps.get("imaging", {}).get("state") == "supported" else None

    caps = until("the probe after the add", known)
    assert (caps["ptz"]["state"], caps["h265"]["state"]) == ("supported", "unsupported"), caps
    assert caps["resolutions"], caps
    assert hub.stop() == 0

    # Stored without capabilities: the back-fill at the next start reaches the camera on its own port too.
    rewrite_document(state, lambda d: d.pop("capabilities"))
    again, port = start_hub(start_program, hub_env)
    again.wait_for(r"^capabilities: probed 1 camera\(s\)$", timeout=60)
    caps = until("the back-fill at start", known)
    assert caps["ptz"]["state"] == "supported", caps
    assert f"ONVIF connect failed on {address}:80" not in hub.output + again.output
    assert again.stop() == 0
    no_password([hub, again], replies)


def test_clock_status_during_a_sync_of_a_slow_camera_and_a_joined_second_request(start_program, hub_env, tmp_path):
    replies = []
    cam = camera(start_program, tmp_path)
    # The hub's zone is the one its time service reports (here timedatectl's stand-in), not this process's own.
    show = tmp_path / "timedatectl-show"
    show.write_text("Timezone=Europe/Berlin\nNTP=yes\n")
    standins = SOURCE_DIR / "tools" / "host_standins"
    hub, port = start_hub(start_program, dict(hub_env, TZ="UTC", NV_TIMEDATECTL_SHOW=str(show),
                                              PATH=f"{standins}:{os.environ.get('PATH', '/usr/bin:/bin')}"))
    hub.wait_for(r"^\[clock\] pass finished: 0 of 0 camera\(s\)$", timeout=30)
    added = add(port, replies, cam)
    hub.wait_for(r"^capabilities: " + added["name"] + " ptz=", timeout=60)
    until("the correction after the add", lambda: any(
        line.startswith(f"[clock] {added['name']} ({cam.address})") for line in hub.lines))
    cam.rescript(delay_s=1.0)

    status, first = call(port, replies, "POST", "/api/v1/cameras/clocks/sync")
    assert status == 202 and first["joined"] is False and first["run"]["kind"] == "sync", first
    status, second = call(port, replies, "POST", "/api/v1/cameras/clocks/sync")
    assert status == 200 and second["joined"] is True and second["run"]["id"] == first["run"]["id"], second

    status, clocks = call(port, replies, "GET", "/api/v1/cameras/clocks")
    assert status == 200 and clocks["running"] is True and "finishedAt" not in clocks["run"], clocks
    [listed] = clocks["cameras"]
    assert listed["id"] == added["id"] and listed["pending"] is True and listed["ip"] == cam.address

    hub.wait_for(r"^\[clock\] sync finished: 1 of 1 camera\(s\)$", timeout=90)
    status, clocks = call(port, replies, "GET", "/api/v1/cameras/clocks")
    assert clocks["running"] is False and clocks["run"]["id"] == first["run"]["id"], clocks
    assert clocks["run"]["finishedAt"] and clocks["run"]["done"] == 1 and clocks["run"]["running"] is False
    assert clocks["cameras"][0]["pending"] is False and clocks["cameras"][0]["clock"]["state"] == "inStep"

    # The hub's zone in the letters spelling, the spelling a camera without a known maker interface gets.
    zone = clocks["run"]["zone"]
    assert zone.startswith("<") and ">" in zone, zone
    assert zone == "<+01>-1<+02>,M3.5.0,M10.5.0/3", zone  # Berlin, though this process runs on UTC
    sets = [r for r in cam.requests() if r["operation"] == "SetSystemDateAndTime"]
    tz = sets[-1]["body"].split("TZ>")[1].split("<")[0]
    assert tz.startswith("STD") and "DST" in tz and "<" not in tz, tz
    assert hub.stop() == 0
    no_password([hub], replies)
