"""Edits of a stored camera on the real nvhub against the fake camera: a transport, ports and an account through
PATCH, the search for the ONVIF port again when the learned one stops answering, ports saved while the camera
is held back, and camera identities: one camera per identity, and one engine name per camera."""

import hashlib
import json
import os
import re
import sqlite3
import sys
import threading
import time
import urllib.parse

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
from test_camera_routes import (CHANGED, PASSWORD, USER, WRONG, call, camera, engine_env, replies,  # noqa: E402,F401
                                rows, scenario)
from test_daemon import setting, start_hub  # noqa: E402

# Characters a URI component may leave bare, which the engine's configuration refused in a camera's URL.
QUOTED = "it's-(Pw)!*"


def document(state):
    [(_, _, _, doc)] = rows(state)
    return json.loads(doc)


def no_secrets(hub, replies, *secrets):
    text = hub.output + "\n".join(replies)
    for secret in secrets:
        assert secret not in text and urllib.parse.quote(secret, safe="") not in text, secret


def wait_until(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_patch_a_transport_ports_and_an_account_and_search_again_when_the_learned_port_stops(
        start_program, hub_env, tmp_path, replies):
    address = pick_address(need_ports=(8899, 8000), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(start_program, tmp_path, scenario(password=QUOTED), address, 8899)
    env = engine_env(hub_env, tmp_path)
    state = env["NVHUB_STATE_DIR"]
    config = tmp_path / "state" / "go2rtc.yaml"
    hub, port = start_hub(start_program, env)
    hub.wait_for(r"^go2rtc API is answering$", timeout=30)
    # No ONVIF port given: the hub searches for it and learns 8899.
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": address, "username": USER, "password": QUOTED})
    assert status == 201, added
    cam_id, name = added["id"], added["name"]
    path = f"/api/v1/cameras/{urllib.parse.quote(cam_id, safe='')}"
    # The password's quote and parentheses are encoded, so the streams reach the engine instead of being dropped.
    account = f"{USER}:{urllib.parse.quote(QUOTED, safe='')}@{address}:{cam.rtsp_port}/"
    assert all(account in s["url"] for s in document(state)["streams"])
    hub.wait_for(r"^go2rtc: updated live, no restart \(2 added, 0 removed", timeout=30)
    assert all(f"  {s['name']}:" in config.read_text() for s in added["streams"])
    assert "go2rtc: not writing" not in hub.output

    status, udp = call(port, replies, "PATCH", path, {"transport": "udp"})
    assert status == 200 and udp["transport"] == "udp"
    wait_until(lambda: config.read_text().count("#input=rtsp/udp") == 2, "the engine never got the udp sources")
    status, plain = call(port, replies, "PATCH", path, {"transport": None})
    assert status == 200 and "transport" not in plain
    assert "transport" not in document(state)

    # Ports: the RTSP port moves every stream; a port left out goes back to the camera's default.
    status, moved = call(port, replies, "PATCH", path, {"rtspPort": 10554})
    assert status == 200, moved
    assert moved["rtspPort"] == 10554 and "onvifPort" not in moved
    assert all(f"@{address}:10554/" in s["url"] for s in document(state)["streams"])
    hub.wait_for(r"^relearn " + re.escape(name) + r": streams moved onto RTSP port 10554$")
    status, back = call(port, replies, "PATCH", path, {"onvifPort": 8899, "rtspPort": None})
    assert status == 200 and back["onvifPort"] == 8899 and "rtspPort" not in back
    assert all(account in s["url"] for s in document(state)["streams"])
    status, back = call(port, replies, "PATCH", path, {"onvifPort": None})
    assert status == 200 and "onvifPort" not in back

    # An account the camera refuses changes nothing; a missing camera and bad types are told apart.
    before = document(state)
    status, doc = call(port, replies, "PATCH", path, {"username": USER, "password": WRONG})
    assert (status, doc["error"]) == (404, "no such camera, or nothing playable with that account")
    assert document(state) == before
    for body, expected in [({"username": USER}, (400, "username and password must both be strings")),
                           ({"username": USER, "password": 5}, (400, "username and password must both be strings")),
                           ({"rtspPort": "554"}, (400, "onvifPort and rtspPort must be ports (0 to 65535) or null"))]:
        status, doc = call(port, replies, "PATCH", path, body)
        assert (status, doc["error"]) == expected, body
    for body, error in [({"username": USER, "password": CHANGED},
                         "no such camera, or nothing playable with that account"),
                        ({"rtspPort": 554}, "no such camera, or nothing playable on those ports"),
                        ({"transport": "tcp"}, "no such camera")]:
        status, doc = call(port, replies, "PATCH", "/api/v1/cameras/no-such-camera", body)
        assert (status, doc["error"]) == (404, error), body

    # The camera's password changed behind the hub's back; the new account is learned with its streams.
    cam.rescript(password=CHANGED)
    status, relearned = call(port, replies, "PATCH", path, {"username": USER, "password": CHANGED})
    assert status == 200, relearned
    assert all(f"{USER}:{CHANGED}@{address}:{cam.rtsp_port}/" in s["url"] for s in document(state)["streams"])
    assert all(f"{USER}:***@" in s["url"] for s in relearned["streams"])

    # The camera now answers ONVIF on 8000 only: the learned 8899 fails once, and the search finds 8000.
    cam.program.stop()
    moved_cam = FakeCamera(start_program, tmp_path, scenario(password=CHANGED), address, 8000)
    status, found = call(port, replies, "PATCH", path, {"username": USER, "password": CHANGED})
    assert status == 200, found
    hub.wait_for(r"^ONVIF port 8899 no longer answers on " + re.escape(address) + " -> ")
    assert "GetStreamUri" in moved_cam.operations()
    assert all(f"@{address}:{moved_cam.rtsp_port}/" in s["url"] for s in document(state)["streams"])
    assert hub.stop() == 0
    no_secrets(hub, replies, QUOTED, WRONG, CHANGED)


def hold_before_restart(state, cam_id, minutes_ahead):
    """Writes a hold of the stored camera as the sign-in watch keeps it, as if it had refused before a restart."""
    reach = hashlib.sha256("|".join(s["url"] for s in document(state)["streams"]).encode()).hexdigest()
    now = time.time()
    stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))  # noqa: E731
    holds = [{"cameraId": cam_id, "reach": reach, "since": stamp(now - 600),
              "nextCheck": stamp(now + minutes_ahead * 60), "knocks": 0}]
    db = sqlite3.connect(os.path.join(state, "nvhub.db"))
    db.execute("INSERT OR REPLACE INTO hub_settings (key, value) VALUES (?, ?)", ("signIn.holds", json.dumps(holds)))
    db.commit()
    db.close()


def hub_with_a_camera(start_program, hub_env, tmp_path, replies):
    """A fake camera, a hub and the camera added to it: (camera, state folder, hub, port, the added camera)."""
    cam = camera(start_program, tmp_path)
    hub, port = start_hub(start_program, hub_env)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": 8899})
    assert status == 201, added
    return cam, hub_env["NVHUB_STATE_DIR"], hub, port, added


def test_ports_saved_while_held_are_not_dialled_and_learned_once_the_camera_accepts(start_program, hub_env,
                                                                                    tmp_path, replies):
    cam, state, hub, port, added = hub_with_a_camera(start_program, hub_env, tmp_path, replies)
    assert hub.stop() == 0
    cam_id, name = added["id"], re.escape(added["name"])
    path = f"/api/v1/cameras/{urllib.parse.quote(cam_id, safe='')}"
    hold_before_restart(state, cam_id, 40)

    again, port = start_hub(start_program, hub_env)
    again.wait_for(r"^sign-in for " + name + r" was refused before the restart: still held back")
    asked = len(cam.requests())
    status, saved = call(port, replies, "PATCH", path, {"onvifPort": 8899, "rtspPort": 10554})
    assert status == 200, saved
    assert saved["rtspPort"] == 10554 and saved["onvifPort"] == 8899
    assert all(f"@{cam.address}:10554/" in s["url"] for s in document(state)["streams"])
    again.wait_for(r"^ports for " + name + r" saved while its sign-in is refused \(RTSP 10554, ONVIF 8899\): not "
                   r"dialled with the refused account, its streams learned again once it takes the sign-in$")
    again.wait_for(r"^sign-in for " + name + r" still refused: held back where its record now reaches it$")
    again.wait_for(r"^sign-in for " + name + r" saved as it was while held back; asking its video once$")
    # Nothing listens on 10554: the one ask finds no answer, and a re-check by hand keeps the schedule.
    again.wait_for(r"^sign-in for " + name + r" still not answering; asking again in 15 min$")
    assert len(cam.requests()) == asked, "the held camera was dialled over ONVIF"
    [hold] = json.loads(setting(state, "signIn.holds"))
    reach = hashlib.sha256("|".join(s["url"] for s in document(state)["streams"]).encode()).hexdigest()
    assert (hold["reach"], hold["relearn"], hold["knocks"]) == (reach, True, 0)

    # The ports saved back where the camera answers: the ask finds it accepting, and its streams are learned once.
    status, back = call(port, replies, "PATCH", path, {"onvifPort": 8899, "rtspPort": cam.rtsp_port})
    assert status == 200, back
    again.wait_for(r"^sign-in for " + name + r" accepted again; signing in on every path$")
    again.wait_for(r"^sign-in for " + name + r" accepted again; learning its streams once, for the port change "
                   r"made while it was held$")
    again.wait_for(r"^relearned " + name + r": 2 stream\(s\) from onvif$")
    assert "GetStreamUri" in [r["operation"] for r in cam.requests()[asked:]]
    assert setting(state, "signIn.holds") is None
    assert again.stop() == 0
    no_secrets(again, replies, PASSWORD)


def test_one_record_per_camera_and_one_engine_name_per_identity(start_program, hub_env, tmp_path, replies):
    """Cloned firmware shares a MAC: the second camera is refused while the first still answers with it. Two
    spellings of one MAC, and a MAC of 1,100 characters, each get an engine name of their own."""
    first_at = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    first = FakeCamera(start_program, tmp_path, scenario(), first_at, 8899)  # MAC 00:11:22:33:44:55
    clone_at = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(first_at,))
    clone = FakeCamera(start_program, tmp_path, scenario(), clone_at, 8899)
    dashed_at = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(first_at, clone_at))
    FakeCamera(start_program, tmp_path, scenario(interfaces=[{"enabled": True, "mac": "00-11-22-33-44-55"}]),
               dashed_at, 8899)
    long_at = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(first_at, clone_at, dashed_at))
    FakeCamera(start_program, tmp_path, scenario(interfaces=[{"enabled": True, "mac": "A" * 1100}]), long_at, 8899)
    state = hub_env["NVHUB_STATE_DIR"]
    hub, port = start_hub(start_program, hub_env)

    def add(address):
        return call(port, replies, "POST", "/api/v1/cameras",
                    {"host": address, "username": USER, "password": PASSWORD, "onvifPort": 8899})

    status, added = add(first_at)
    assert status == 201 and added["identity"] == "mac", added
    status, _ = call(port, replies, "PATCH", f"/api/v1/cameras/{added['id']}", {"name": "Porch"})
    assert status == 200
    status, refused = add(clone_at)
    assert status == 409, refused
    assert refused["error"] == (f"This camera reports the identity of Porch at {first_at}, which still answers with "
                                "it, so it was not added: two cameras with one identity (cloned firmware shares UUIDs "
                                "and MACs) would become one record.")
    assert [(r[0], r[1], r[2]) for r in rows(state)] == [(added["id"], first_at, "Porch")]

    status, dashed = add(dashed_at)
    status2, long_mac = add(long_at)
    assert (status, status2) == (201, 201), (dashed, long_mac)
    names = [s["name"] for c in (added, dashed, long_mac) for s in c["streams"]]
    assert len(set(names)) == len(names) == 6, names
    assert [s["name"] for s in added["streams"]] == ["00-11-22-33-44-55_main", "00-11-22-33-44-55_sub"]
    assert all(len(n) <= 64 for n in names), names

    # The first camera is gone from its address: the same identity elsewhere is that camera, moved.
    first.program.stop()
    status, moved = add(clone_at)
    assert status == 201, moved
    assert moved["id"] == added["id"]
    hub.wait_for(r"^add " + re.escape(clone_at) + r": Porch moved here from " + re.escape(first_at) +
                 r", which no longer answers with its identity; its record is replaced$")
    assert sorted(r[1] for r in rows(state)) == sorted([clone_at, dashed_at, long_at])
    assert hub.stop() == 0
    no_secrets(hub, replies, PASSWORD)
    del clone


def test_a_cloned_endpoint_reference_is_refused_while_its_first_camera_answers_with_it(start_program, hub_env,
                                                                                        tmp_path, replies):
    discovery = {"unicast": True, "uuid": "5f1c0a4e-3b2d-4c1a-9e8f-0123456789ab"}
    first_at = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, udp_ports=(3702,))
    FakeCamera(start_program, tmp_path, scenario(discovery=discovery), first_at, 8899)
    clone_at = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, udp_ports=(3702,), avoid=(first_at,))
    FakeCamera(start_program, tmp_path, scenario(discovery=discovery), clone_at, 8899)
    hub, port = start_hub(start_program, hub_env)
    status, added = call(port, replies, "POST", "/api/v1/cameras",
                         {"host": first_at, "username": USER, "password": PASSWORD})
    assert status == 201 and added["identity"] == "endpointReference", added
    # The usual endpoint reference keeps the engine name it always had.
    slug = added["id"].replace("urn:uuid:", "urn-uuid-")
    assert [s["name"] for s in added["streams"]] == [f"{slug}_main", f"{slug}_sub"]
    status, refused = call(port, replies, "POST", "/api/v1/cameras",
                           {"host": clone_at, "username": USER, "password": PASSWORD})
    assert status == 409 and refused["error"].startswith(
        f"This camera reports the identity of {added['name']} at {first_at}, which still answers with it"), refused
    assert [r[1] for r in rows(hub_env["NVHUB_STATE_DIR"])] == [first_at]
    assert hub.stop() == 0
    no_secrets(hub, replies, PASSWORD)


def test_a_relearn_stores_the_camera_as_it_stands_when_done_and_never_brings_back_a_removed_one(
        start_program, hub_env, tmp_path, replies):
    """A relearn probes the camera for seconds; a rename made meanwhile stays, and a camera removed meanwhile stays
    removed."""
    cam, state, hub, port, added = hub_with_a_camera(start_program, hub_env, tmp_path, replies)
    path = f"/api/v1/cameras/{urllib.parse.quote(added['id'], safe='')}"
    cam.rescript(delay_s=1.0)

    def relearn_while(change):
        """Starts a relearn (the same account again), makes `change` once the camera is being asked for its
        streams, and gives the relearn's answer."""
        seen = len(cam.requests())
        answer = {}
        relearn = threading.Thread(target=lambda: answer.update(
            reply=call(port, replies, "PATCH", path, {"username": USER, "password": PASSWORD}, timeout=90)))
        relearn.start()
        wait_until(lambda: any(r.get("operation") in ("GetProfiles", "GetStreamUri")
                               for r in cam.requests()[seen:]), "the relearn never asked the camera", timeout=60)
        assert relearn.is_alive(), answer
        change()
        relearn.join(120)
        return answer["reply"]

    def rename():
        status, renamed = call(port, replies, "PATCH", path, {"name": "Porch"})
        assert status == 200 and renamed["name"] == "Porch", renamed

    status, relearned = relearn_while(rename)
    assert status == 200 and relearned["name"] == "Porch", relearned
    assert document(state)["name"] == "Porch"
    assert len(document(state)["streams"]) == 2

    def remove():
        status, gone = call(port, replies, "DELETE", path)
        assert status == 200, gone

    status, doc = relearn_while(remove)
    assert status == 404, doc
    assert rows(state) == []
    hub.wait_for(r"^relearn Porch: the camera was removed meanwhile; nothing stored$")
    assert hub.stop() == 0
    no_secrets(hub, replies, PASSWORD)
