"""The camera routes on the real nvhub against the fake camera: add, refusals, edits, removal, the route order,
an add that waits on a slow camera, a camera that starts refusing its account, and no camera password in any
reply or log line."""

import hashlib
import json
import os
import re
import socket
import sqlite3
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR, binary, free_port

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
from test_daemon import request, setting, start_hub  # noqa: E402

ENGINE = str(SOURCE_DIR / "tools" / "engine" / "engine.py")
USER = "viewer"
PASSWORD = "Zq7-camera-pw"
WRONG = "Wx9-not-the-pw"
CHANGED = "Vb4-changed-on-the-camera"
PROFILES = [
    {"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/main"},
    {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1", "path": "/sub"},
]
# A camera that lists its media without a sign-in, so that only the video can refuse a wrong password.
OPEN_MEDIA = ["GetSystemDateAndTime", "GetServices", "GetCapabilities", "GetProfiles", "GetStreamUri"]


def scenario(**changes):
    s = {"user": USER, "password": PASSWORD, "profiles": PROFILES, "discovery": {"unicast": False}}
    s.update(changes)
    return s


@pytest.fixture
def replies():
    """Every reply body of a test, to look for passwords in at the end."""
    return []


def call(port, replies, method, path, body=None, timeout=30):
    status, doc = request(port, method, path, body=body, timeout=timeout)
    replies.append(json.dumps(doc))
    return status, doc


def camera(start_program, tmp_path, **changes):
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    return FakeCamera(start_program, tmp_path, scenario(**changes), address, 8899)


def rows(state):
    db = sqlite3.connect(os.path.join(state, "nvhub.db"))
    try:
        return db.execute("SELECT id, ip, name, document FROM cameras").fetchall()
    finally:
        db.close()


def no_passwords(hub, replies):
    text = hub.output + "\n".join(replies)
    for secret in (PASSWORD, WRONG, CHANGED):
        assert secret not in text


def test_add_edit_remove_and_the_route_order(start_program, hub_env, tmp_path, replies):
    cam = camera(start_program, tmp_path)
    hub, port = start_hub(start_program, hub_env)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899})
    assert status == 201, added
    assert added["source"] == "onvif" and added["ok"] is True
    assert added["identity"] == "mac" and added["stableIdentity"] is True
    assert [s["role"] for s in added["streams"]] == ["main", "sub"]
    assert all(f"{USER}:***@" in s["url"] for s in added["streams"])
    assert len(rows(hub_env["NVHUB_STATE_DIR"])) == 1
    cam_id = added["id"]

    status, listed = call(port, replies, "GET", "/api/v1/cameras")
    assert status == 200 and [c["id"] for c in listed["cameras"]] == [cam_id]

    # The first key group present decides: the video fit changes, the name does not.
    status, edited = call(port, replies, "PATCH", f"/api/v1/cameras/{cam_id}", {"videoFit": "fill", "name": "x"})
    assert status == 200 and edited["videoFit"] == "fill" and edited["name"] == added["name"]
    status, renamed = call(port, replies, "PATCH", f"/api/v1/cameras/{cam_id}", {"name": "  Porch  "})
    assert status == 200 and renamed["name"] == "Porch"
    status, refused = call(port, replies, "PATCH", f"/api/v1/cameras/{cam_id}", {"detectMotion": "false"})
    assert (status, refused["error"]) == (400, "detectMotion must be true or false")
    status, motion = call(port, replies, "PATCH", f"/api/v1/cameras/{cam_id}",
                          {"detectMotion": False, "motionSource": "app"})
    assert status == 200 and (motion["detectMotion"], motion["motionSource"]) == (False, "app")
    status, motion = call(port, replies, "PATCH", f"/api/v1/cameras/{cam_id}", {"motionSource": None})
    assert status == 200 and "motionSource" not in motion and motion["detectMotion"] is False
    for body, error in [({"transport": "ftp"}, 'transport must be "tcp", "udp" or null'),
                        ({"videoFit": "Fill"}, 'videoFit must be "fit", "fill" or "stretch"'),
                        ({"onvifPort": 65536}, "onvifPort and rtspPort must be ports (0 to 65535) or null"),
                        ({"name": 5}, "name must be a string"),
                        ({"name": " "}, "a name is required")]:
        status, doc = call(port, replies, "PATCH", f"/api/v1/cameras/{cam_id}", body)
        assert (status, doc["error"]) == (400, error), body

    # The networks route comes before the lookup by id: "networks" is never read as a camera id.
    status, doc = call(port, replies, "GET", "/api/v1/cameras/networks")
    assert status == 200 and "interfaces" in doc and doc["maxScanSubnets"] == 8, doc

    status, gone = call(port, replies, "DELETE", f"/api/v1/cameras/{cam_id}")
    assert status == 200 and gone["removed"] == cam_id
    status, doc = call(port, replies, "GET", f"/api/v1/cameras/{cam_id}")
    assert (status, doc["error"], doc["code"]) == (404, "no such camera", "NV-KEP-035")
    status, doc = call(port, replies, "DELETE", f"/api/v1/cameras/{cam_id}")
    assert status == 404 and doc["code"] == "NV-KEP-035"
    assert rows(hub_env["NVHUB_STATE_DIR"]) == []
    assert hub.stop() == 0
    no_passwords(hub, replies)


def engine_env(hub_env, tmp_path):
    """The hub's environment with the stand-in engine on ports of its own."""
    return dict(hub_env, NVHUB_GO2RTC=ENGINE, NVHUB_GO2RTC_API=str(free_port()), NVHUB_GO2RTC_RTSP=str(free_port()),
                NVHUB_GO2RTC_SRTP=str(free_port()), NVHUB_GO2RTC_WEBRTC=str(free_port()),
                NVENGINE_REQUEST_LOG=str(tmp_path / "engine-requests.log"))


def test_an_added_camera_reaches_the_running_engine_without_a_restart(start_program, hub_env, tmp_path, replies):
    cam = camera(start_program, tmp_path)
    requests = tmp_path / "engine-requests.log"
    env = engine_env(hub_env, tmp_path)
    hub, port = start_hub(start_program, env)
    hub.wait_for(r"^go2rtc API is answering$", timeout=30)
    starts = sum("go2rtc: started" in line or "go2rtc started" in line for line in hub.lines)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899})
    assert status == 201, added
    names = [s["name"] for s in added["streams"]]
    hub.wait_for(r"^go2rtc: updated live, no restart \(2 added, 0 removed: " + re.escape(", ".join(sorted(names))),
                 timeout=30)
    config = (tmp_path / "state" / "go2rtc.yaml").read_text()
    assert all(f"{name}:" in config for name in names), config
    assert any(line.startswith("PUT /api/streams") for line in requests.read_text().splitlines())
    assert sum("go2rtc: started" in line or "go2rtc started" in line for line in hub.lines) == starts

    status, gone = call(port, replies, "DELETE", f"/api/v1/cameras/{added['id']}")
    assert status == 200
    hub.wait_for(r"^go2rtc: updated live, no restart \(0 added, 2 removed\)$", timeout=30)
    assert not any(f"{name}:" in (tmp_path / "state" / "go2rtc.yaml").read_text() for name in names)
    assert hub.stop() == 0
    no_passwords(hub, replies)


def test_refused_adds_store_nothing(start_program, hub_env, tmp_path, replies):
    cam = camera(start_program, tmp_path, anonymous=OPEN_MEDIA)
    hub, port = start_hub(start_program, hub_env)
    status, doc = call(port, replies, "POST", "/api/v1/cameras",
                       {"host": cam.address, "username": USER, "password": WRONG, "onvifPort": 8899})
    assert status == 422, doc
    assert doc["code"] == "NV-KEP-033" and doc["error"].startswith("The camera refused this username and password")
    status, doc = call(port, replies, "POST", "/api/v1/cameras",
                       {"host": cam.address, "username": USER, "password": PASSWORD, "profileId": "no-such"})
    assert (status, doc["error"], doc["code"], doc["verified"]) == (422, "no such profile", "NV-KEP-017", False)
    for body, error in [({"host": cam.address, "onvifPort": 0},
                         "onvifPort and rtspPort must be ports (1 to 65535) or null"),
                        ({"host": cam.address, "rtspPort": 80.5},
                         "onvifPort and rtspPort must be ports (1 to 65535) or null"),
                        ({"host": " "}, "host is required"),
                        ({"host": ["x"]}, "host must be a string"),
                        ({"host": cam.address, "password": 12}, "password must be a string"),
                        ({"host": "cam/../x"}, "host must be an IP address or a DNS name, without a port"),
                        ({"host": cam.address + ":8899"}, "host must be an IP address or a DNS name, without a port")]:
        status, doc = call(port, replies, "POST", "/api/v1/cameras", body)
        assert (status, doc["error"]) == (400, error), body
    status, doc = call(port, replies, "POST", "/api/v1/cameras", "not json")
    assert (status, doc["error"]) == (400, "body must be JSON")
    assert rows(hub_env["NVHUB_STATE_DIR"]) == []
    assert hub.stop() == 0
    no_passwords(hub, replies)


def test_the_list_answers_while_an_add_waits_on_a_slow_camera(start_program, hub_env, tmp_path, replies,
                                                              record_property):
    cam = camera(start_program, tmp_path, delay_s=1.0)
    hub, port = start_hub(start_program, hub_env)
    outcome = {}

    def add():
        outcome["add"] = call(port, replies, "POST", "/api/v1/cameras",
                              {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899},
                              timeout=60)
        outcome["added_at"] = time.time()

    adder = threading.Thread(target=add)
    adder.start()
    # Wait until the hub is talking to the camera, then ask for the list.
    deadline = time.monotonic() + 60
    while not cam.requests() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert cam.requests()
    began = time.monotonic()
    status, listed = call(port, replies, "GET", "/api/v1/cameras")
    took = time.monotonic() - began
    listed_at = time.time()
    assert status == 200 and listed["cameras"] == []
    adder.join(60)
    assert outcome["add"][0] == 201
    # By order, not by the clock: the list was answered before the add had even sent its last question to the
    # camera (each of which waits a second there), so the loop served it while the add was pending.
    asked = [r["at"] for r in cam.requests()]
    assert len(asked) >= 3 and listed_at < asked[-1] < outcome["added_at"]
    record_property("list_latency_ms", round(took * 1000, 1))
    print(f"list answered in {took * 1000:.1f} ms while the add waited on the camera")
    assert hub.stop() == 0
    no_passwords(hub, replies)


def test_a_hold_from_before_the_restart_is_kept_only_for_the_same_reach(start_program, hub_env, tmp_path, replies):
    cam = camera(start_program, tmp_path)
    hub, port = start_hub(start_program, hub_env)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899})
    assert status == 201, added
    assert hub.stop() == 0
    state = hub_env["NVHUB_STATE_DIR"]
    [(cam_id, _, _, document)] = rows(state)
    reach = hashlib.sha256("|".join(s["url"] for s in json.loads(document)["streams"]).encode()).hexdigest()
    holds = [{"cameraId": cam_id, "reach": reach, "since": "2026-01-01T00:00:00.000Z",
              "nextCheck": "2026-01-01T00:15:00.000Z", "knocks": 2},
             {"cameraId": "uuid:gone", "reach": "0" * 64, "since": "2026-01-01T00:00:00.000Z",
              "nextCheck": "2026-01-01T00:15:00.000Z", "knocks": 0}]
    db = sqlite3.connect(os.path.join(state, "nvhub.db"))
    db.execute("INSERT OR REPLACE INTO hub_settings (key, value) VALUES (?, ?)", ("signIn.holds", json.dumps(holds)))
    db.commit()
    db.close()

    again, port = start_hub(start_program, hub_env)
    again.wait_for(r"sign-in for [^\n]+ was refused before the restart: still held back, asking again in 1 min")
    kept = json.loads(setting(state, "signIn.holds"))
    # The camera that no longer exists is dropped; the kept hold carries the digest, never a URL or password.
    assert [(h["cameraId"], h["reach"], h["knocks"]) for h in kept] == [(cam_id, reach, 2)]
    assert re.fullmatch(r"[0-9a-f]{64}", kept[0]["reach"])
    # Removing the camera ends its hold.
    status, _ = call(port, replies, "DELETE", f"/api/v1/cameras/{cam_id}")
    assert status == 200 and setting(state, "signIn.holds") is None
    assert again.stop() == 0
    no_passwords(hub, replies)
    no_passwords(again, replies)


def ask_restream(rtsp_port, name):
    """A reader on the hub's machine asks the engine for a stream, so that the engine dials its camera."""
    with socket.create_connection(("127.0.0.1", rtsp_port), timeout=10) as s:
        s.settimeout(10)
        s.sendall(f"DESCRIBE rtsp://127.0.0.1:{rtsp_port}/{name} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        try:
            s.recv(4096)
        except OSError:
            pass  # the engine may not answer a stream whose camera refuses it; the ask is what counts


def test_a_camera_that_starts_refusing_is_held_back_across_a_restart(start_program, hub_env, tmp_path, replies):
    cam = camera(start_program, tmp_path)
    env = engine_env(hub_env, tmp_path)
    state = env["NVHUB_STATE_DIR"]
    hub, port = start_hub(start_program, env)
    hub.wait_for(r"^go2rtc API is answering$", timeout=30)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899})
    assert status == 201, added
    names = sorted(s["name"] for s in added["streams"])
    hub.wait_for(r"^go2rtc: updated live, no restart \(2 added, 0 removed", timeout=30)

    # The camera's account changes behind the hub's back; the next reader makes the engine meet the refusal.
    cam.rescript(password=CHANGED)
    ask_restream(int(env["NVHUB_GO2RTC_RTSP"]), names[0])
    refusal = hub.wait_for(r"^\[go2rtc\] .*wrong user/pass.* stream=" + re.escape(names[0]), timeout=30)
    # The engine's line names the stream, never the camera's account.
    assert PASSWORD not in refusal.string and CHANGED not in refusal.string
    hub.wait_for(r"^sign-in for [^\n]+ looks refused \(the media engine said wrong user/pass\); asking once$")
    hub.wait_for(r"^sign-in for [^\n]+: the video answered ambiguous$")
    hub.wait_for(r"^sign-in for [^\n]+ refused: the hub stops signing in to it, and asks again in 15 min$")
    # The held camera's streams leave the running engine and its configuration.
    hub.wait_for(r"^go2rtc: updated live, no restart \(0 added, 2 removed\)$", timeout=30)
    config = (tmp_path / "state" / "go2rtc.yaml").read_text()
    assert not any(f"{name}:" in config for name in names), config

    saved = setting(state, "signIn.holds")
    [(_, _, _, document)] = rows(state)
    reach = hashlib.sha256("|".join(s["url"] for s in json.loads(document)["streams"]).encode()).hexdigest()
    [hold] = json.loads(saved)
    assert (hold["cameraId"], hold["reach"], hold["knocks"]) == (added["id"], reach, 0)
    assert re.fullmatch(r"[0-9a-f]{64}", hold["reach"]) and "relearn" not in hold
    assert PASSWORD not in saved and "rtsp:" not in saved
    # The camera is still listed; it was asked once.
    status, listed = call(port, replies, "GET", "/api/v1/cameras")
    assert status == 200 and [c["id"] for c in listed["cameras"]] == [added["id"]]
    status, _ = call(port, replies, "GET", "/api/v1/system/log")  # the kept log, for the password check
    assert status == 200
    assert hub.stop() == 0
    assert sum("looks refused" in line for line in hub.lines) == 1

    again, port = start_hub(start_program, env)
    again.wait_for(r"^sign-in for [^\n]+ was refused before the restart: still held back, asking again in "
                   r"1[45] min$")
    config = (tmp_path / "state" / "go2rtc.yaml").read_text()
    assert not any(f"{name}:" in config for name in names), config
    assert json.loads(setting(state, "signIn.holds"))[0]["reach"] == reach
    assert again.stop() == 0
    no_passwords(hub, replies)
    no_passwords(again, replies)
