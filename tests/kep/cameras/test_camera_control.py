"""The camera-control routes on the real nvhub against the fake camera's ONVIF services: PTZ, presets, the day/night
filter, the encoder, the on-screen name over ONVIF (and a rename that writes it), the reboot, a camera held back
for its sign-in that is never asked, and no password in any reply or log line."""

import json
import os
import re
import sqlite3
import sys
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from conftest import SOURCE_DIR, Program, free_port

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "vendor"))
from maker_helpers import CAMERA_DB, camera_pair  # noqa: E402
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
from test_camera_clocks import hold  # noqa: E402
from test_camera_routes import PASSWORD, USER, scenario  # noqa: E402
from test_daemon import request, start_hub  # noqa: E402

TT = "http://www.onvif.org/ver10/schema"
TRT = "http://www.onvif.org/ver10/media/wsdl"
TPTZ = "http://www.onvif.org/ver20/ptz/wsdl"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
SOAP = "http://www.w3.org/2003/05/soap-envelope"
HELD_PASSWORD = "Hk3-held-camera-pw"
MAKER_PASSWORD = "Rl5-maker-door-pw"
# Sixteen user-perceived characters, each a family emoji of five code points.
FAMILY = "\U0001F468\u200D\U0001F469\u200D\U0001F467"


class Rig:
    def __init__(self, start_program, tmp):
        self.replies = []
        ptz = {"ptz": {"zoom": True, "presets": [{"token": "1", "name": "Door"}, {"token": "7", "name": "Yard"}]}}
        address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
        self.cam = FakeCamera(start_program, tmp, scenario(**ptz), address, 8899)
        held_address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(address,))
        self.held = FakeCamera(start_program, tmp, scenario(
            password=HELD_PASSWORD, interfaces=[{"enabled": True, "mac": "00:11:22:33:44:66"}], serial="SN0002",
            discovery={"unicast": False, "uuid": "6f1c0a4e-3b2d-4c1a-9e8f-0123456789ac"}, **ptz), held_address, 8899)
        state = tmp / "state"
        # A camera whose model the fixture database pairs with the Reolink door, served on port 80 of its address.
        self.door_cam, self.maker = camera_pair(start_program, tmp, "reolink", "R-1", USER, MAKER_PASSWORD)
        self.env = {"NVHUB_STATE_DIR": str(state), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_PORT": str(free_port()),
                    "NVHUB_ADVERTISE": "0", "NVHUB_CAMERA_DB": CAMERA_DB}
        first, self.port = start_hub(start_program, self.env)
        self.id = self.add(self.cam, PASSWORD)
        self.held_id = self.add(self.held, HELD_PASSWORD)
        self.door_id = self.add(self.door_cam, MAKER_PASSWORD)
        assert first.stop() == 0
        self.hubs = [first]
        # The second camera is held back for a refused sign-in, as a hub that met the refusal leaves it.
        db = sqlite3.connect(os.path.join(state, "nvhub.db"))
        try:
            [(document,)] = db.execute("SELECT document FROM cameras WHERE id = ?", (self.held_id,)).fetchall()
        finally:
            db.close()
        hold(str(state), json.loads(document))
        self.hub, self.port = start_hub(start_program, self.env)
        self.hubs.append(self.hub)

    def add(self, cam, password):
        status, added = self.call("POST", "/api/v1/cameras",
                                  {"host": cam.address, "username": USER, "password": password, "onvifPort": 8899})
        assert status == 201, added
        return added["id"]

    def call(self, method, path, body=None):
        status, doc = request(self.port, method, path, body=body, timeout=60)
        self.replies.append(json.dumps(doc))
        return status, doc

    def path(self, cam_id, rest=""):
        return f"/api/v1/cameras/{urllib.parse.quote(cam_id, safe='')}{rest}"

    def control(self, method, rest, body=None, cam_id=None):
        return self.call(method, self.path(cam_id or self.id, rest), body)


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    started = []

    def start_program(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    r = Rig(start_program, tmp_path_factory.mktemp("control"))
    yield r
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def since(cam, start, operation=None):
    return [r for r in cam.requests()[start:] if operation is None or r["operation"] == operation]


def body_of(entry, name, ns):
    return ET.fromstring(entry["body"]).find(f"{{{SOAP}}}Body/{{{ns}}}{name}")


def test_ptz_moves_only_the_asked_axis_lists_presets_and_refuses_unknown_words(rig):
    start = len(rig.cam.requests())
    status, doc = rig.control("POST", "/ptz", {"action": "move", "direction": "left"})
    assert (status, doc) == (200, {"action": "move", "ok": True})
    [move] = since(rig.cam, start, "ContinuousMove")
    el = body_of(move, "ContinuousMove", TPTZ)
    pan_tilt = el.find(f"{{{TPTZ}}}Velocity/{{{TT}}}PanTilt")
    assert (float(pan_tilt.get("x")), float(pan_tilt.get("y"))) == (-0.5, 0.0)
    assert el.find(f"{{{TPTZ}}}Velocity/{{{TT}}}Zoom") is None
    assert el.findtext(f"{{{TPTZ}}}Timeout") == "PT1S"

    for body, error in [
            ({"action": "move", "direction": "north"},
             "direction must be one of up, down, left, right, zoomIn, zoomOut"),
            ({"action": "move", "direction": 3}, "direction must be one of up, down, left, right, zoomIn, zoomOut"),
            ({"action": "preset", "preset": ""}, "preset is required: a token from /ptz/presets"),
            ({"action": "spin"}, "action must be move, stop, home or preset"),
            ([1, 2], "the body must be a JSON object")]:
        status, doc = rig.control("POST", "/ptz", body)
        assert (status, doc["error"]) == (400, error), body
    status, doc = rig.control("POST", "/ptz", "{not json")
    assert (status, doc["error"]) == (400, "body must be JSON")

    status, doc = rig.control("GET", "/ptz/presets")
    assert status == 200 and doc["presets"] == [{"token": "1", "name": "Door"}, {"token": "7", "name": "Yard"}]
    status, doc = rig.control("POST", "/ptz", {"action": "preset", "preset": "7"})
    assert (status, doc["action"]) == (200, "preset")
    [goto] = since(rig.cam, start, "GotoPreset")
    assert body_of(goto, "GotoPreset", TPTZ).findtext(f"{{{TPTZ}}}PresetToken") == "7"


def test_a_stop_the_camera_refuses_every_time_is_a_502_not_a_stop(rig):
    rig.cam.rescript(ptz={"zoom": True, "refuse_stop": True})
    try:
        start = len(rig.cam.requests())
        status, doc = rig.control("POST", "/ptz", {"action": "stop"})
        assert status == 502 and doc["error"].startswith("the camera refused: "), doc
        assert "Busy" in doc["error"] or "refused" in doc["error"], doc
        assert len(since(rig.cam, start, "Stop")) == 3
    finally:
        rig.cam.rescript(ptz={"zoom": True})
    status, doc = rig.control("POST", "/ptz", {"action": "stop"})
    assert (status, doc["action"]) == (200, "stop")


def test_day_and_night_switch_the_ir_cut_filter_persistently(rig):
    start = len(rig.cam.requests())
    status, doc = rig.control("PUT", "/light", {"mode": "night"})
    assert (status, doc) == (200, {"mode": "night", "ok": True})
    [setting] = since(rig.cam, start, "SetImagingSettings")
    el = body_of(setting, "SetImagingSettings", TIMG)
    assert el.findtext(f"{{{TIMG}}}ImagingSettings/{{{TT}}}IrCutFilter") == "OFF"
    assert el.findtext(f"{{{TIMG}}}ForcePersistence") == "true"
    status, doc = rig.control("GET", "/light")
    assert (status, doc["mode"]) == (200, "night")
    for body in ({"mode": "dusk"}, {"mode": None}, {}):
        status, doc = rig.control("PUT", "/light", body)
        assert (status, doc["error"]) == (400, "mode must be auto, day or night"), body


def test_encoder_configurations_and_a_change_the_camera_ignores(rig):
    status, doc = rig.control("GET", "/encoder")
    assert status == 200, doc
    main = doc["configs"][0]
    assert (main["width"], main["height"], main["reportedOptions"]) == (1920, 1080, True)
    assert {"width": 1280, "height": 720} in main["choices"]["resolutions"]
    assert main["choices"]["frameRates"] and main["choices"]["govLengths"]

    reads = len(since(rig.cam, 0, "GetVideoEncoderConfigurations"))
    status, doc = rig.control("POST", "/encoder", {"token": main["token"]})
    assert (status, doc["error"]) == (400, "no changes given")
    # The configurations were read before the body's values were judged.
    assert len(since(rig.cam, 0, "GetVideoEncoderConfigurations")) == reads + 1
    for body, error in [({"token": main["token"], "width": "1280"}, "width must be a whole number"),
                        ({"token": main["token"], "gov": 12.5}, "gov must be a whole number"),
                        ({"token": " "}, "token is required"),
                        ({"token": "nope", "width": 1280}, "no such encoder config")]:
        status, doc = rig.control("POST", "/encoder", body)
        assert status in (400, 404) and doc["error"].startswith(error), (body, doc)

    rig.cam.rescript(encoder_set={"mode": "ignore"})
    try:
        status, doc = rig.control("POST", "/encoder", {"token": main["token"], "width": 1280, "height": 720})
        assert status == 200, doc
        assert (doc["result"], doc["width"], doc["height"]) == ("ignored", 1920, 1080)
    finally:
        rig.cam.rescript(encoder_set={"mode": "apply"})


def overlays_on(cam):
    """The overlays of the fake camera's newest GetOSDs answer: (text type, position, text)."""
    [*_, last] = [r for r in cam.requests() if r["operation"] == "GetOSDs"]
    root = ET.fromstring(last["answer"])
    out = []
    for osd in root.iter(f"{{{TRT}}}OSDs"):
        out.append((osd.findtext(f"{{{TT}}}TextString/{{{TT}}}Type"), osd.findtext(f"{{{TT}}}Position/{{{TT}}}Type"),
                    osd.findtext(f"{{{TT}}}TextString/{{{TT}}}PlainText")))
    return out


def test_the_on_screen_name_over_onvif_written_moved_with_a_rename_and_removed(rig):
    status, doc = rig.control("PUT", "/osd", {"text": "Gate", "corner": "topRight"})
    assert status == 200, doc
    assert (doc["result"], doc["text"], doc["corner"], doc["follows"]) == ("applied", "Gate", "topRight", "topRight")
    rig.hub.wait_for("^" + re.escape(f"osd {rig.cam.address}: no vendor door paired, writing over ONVIF") + "$")
    assert ("Plain", "UpperRight", "Gate") in overlays_on(rig.cam)
    status, doc = rig.control("GET", "/osd")
    assert status == 200 and doc["door"] == "onvif" and doc["name"] == {"support": "supported", "text": "Gate"}
    assert (doc["corner"]["value"], doc["follows"], doc["limit"], doc["hasOverlay"]) == ("topRight", "topRight", 16, True)

    for body, error in [({"text": 5}, "text must be a string"), ({"text": "  "}, "the on-screen text cannot be empty"),
                        ({"text": "a" * 17}, "the on-screen text must be 16 characters or fewer"),
                        ({"corner": 2}, "corner must be one of topLeft, topRight, bottomLeft, bottomRight")]:
        status, doc = rig.control("PUT", "/osd", body)
        assert (status, doc["error"]) == (400, error), body

    # A rename of a camera that shows its name: 17 clusters are refused and nothing is stored.
    status, doc = rig.control("PATCH", "", {"name": "x" * 17})
    assert status == 400 and doc["error"].startswith("this camera shows its name on its video, which fits 16"), doc
    status, doc = rig.control("GET", "")
    assert doc["name"] != "x" * 17
    status, doc = rig.control("PATCH", "", {"name": FAMILY * 16})
    assert status == 200, doc
    assert doc["name"] == FAMILY * 16 and doc["osd"] == {"result": "applied", "text": FAMILY * 16}
    assert doc["osdCorner"] == "topRight"
    assert ("Plain", "UpperRight", FAMILY * 16) in overlays_on(rig.cam)

    status, doc = rig.control("DELETE", "/osd/overlay")
    assert status == 200, doc
    assert (doc["result"], doc["text"], doc["follows"]) == ("removed", FAMILY * 16, None)
    assert all(t != "Plain" for t, _, _ in overlays_on(rig.cam))
    status, doc = rig.control("DELETE", "/osd")
    assert (status, doc) == (200, {"follows": None, "ok": True})


@pytest.mark.parametrize("mode, status, reason", [("full", 422, "full"), ("keep_old", 422, "keptOld")])
def test_a_full_camera_and_one_that_keeps_the_old_text_refuse_the_name(rig, mode, status, reason):
    if mode == "keep_old":
        # Only a change of the hub's own overlay can be kept: it shows one first.
        code, doc = rig.control("PUT", "/osd", {"text": "First", "corner": "bottomRight"})
        assert code == 200, doc
    rig.cam.rescript(osd={"mode": mode})
    try:
        code, doc = rig.control("PUT", "/osd", {"text": "Gate", "corner": "bottomRight"})
        assert (code, doc.get("reason")) == (status, reason), doc
        assert doc["error"].startswith("the camera did not take it: "), doc
        if mode == "full":
            assert "overlays (" in doc["error"] and "already full" in doc["error"], doc
    finally:
        rig.cam.rescript(osd={"mode": ""})
        rig.control("DELETE", "/osd/overlay")


def test_a_held_camera_is_never_asked_and_a_rename_skips_its_name(rig):
    start = len(rig.held.requests())
    for method, rest, body in [("GET", "/encoder", None), ("POST", "/encoder", "{not json"),
                               ("POST", "/ptz", {"action": "stop"}), ("GET", "/light", None),
                               ("GET", "/osd", None), ("POST", "/reboot", {"confirm": "reboot"})]:
        status, doc = rig.control(method, rest, body, cam_id=rig.held_id)
        assert (status, doc["code"], doc["reason"]) == (409, "NV-KEP-033", "signInHeld"), (method, rest, doc)
    # The hub keeps this camera's name in step, so the rename reaches the name step and skips it.
    db = sqlite3.connect(os.path.join(rig.env["NVHUB_STATE_DIR"], "nvhub.db"))
    try:
        [(document,)] = db.execute("SELECT document FROM cameras WHERE id = ?", (rig.held_id,)).fetchall()
        doc = json.loads(document)
        doc["osdCorner"] = "bottomLeft"
        db.execute("UPDATE cameras SET document = ? WHERE id = ?", (json.dumps(doc), rig.held_id))
        db.commit()
    finally:
        db.close()
    status, doc = rig.control("PATCH", "", {"name": "Shed"}, cam_id=rig.held_id)
    assert status == 200 and doc["name"] == "Shed", doc
    assert doc["osd"]["result"] == "skipped" and doc["osd"]["code"] == "NV-KEP-033", doc
    assert since(rig.held, start) == []
    assert "control " in rig.hub.output and "held back for a refused sign-in; the camera is not asked" in rig.hub.output


def test_a_reboot_needs_the_word_and_a_fault_echoing_the_password_is_masked(rig):
    start = len(rig.cam.requests())
    for body in ({"confirm": "Reboot"}, {}, ""):
        status, doc = rig.control("POST", "/reboot", body)
        assert (status, doc["error"]) == (400, "type reboot to confirm"), body
    assert since(rig.cam, start, "SystemReboot") == []
    status, doc = rig.control("POST", "/reboot", {"confirm": "reboot"})
    assert (status, doc) == (200, {"rebooting": True, "ok": True})
    assert len(since(rig.cam, start, "SystemReboot")) == 1

    rig.cam.rescript(refuse={"GetImagingSettings": f"no imaging for {USER}/{PASSWORD} today"})
    try:
        status, doc = rig.control("GET", "/light")
    finally:
        rig.cam.rescript(refuse={})
    assert status == 502 and doc["error"].startswith("the camera refused: "), doc
    assert PASSWORD not in doc["error"] and "***" in doc["error"], doc
    rig.hub.wait_for(r"^control .*" + re.escape(f"no imaging for {USER}/*** today"))


def test_the_name_over_the_reolink_door_is_read_back_and_keeps_its_time_stamp(rig):
    start = len(rig.maker.requests())
    status, doc = rig.control("PUT", "/osd", {"text": "Gate", "corner": "topRight"}, cam_id=rig.door_id)
    assert status == 200, doc
    assert (doc["result"], doc["text"], doc["corner"], doc["follows"]) == ("applied", "Gate", "topRight", "topRight")
    asked = rig.maker.requests()[start:]
    commands = [r.get("cmd") for r in asked]
    assert "GetOsd" in commands and commands.index("GetOsd") < commands.index("SetOsd"), commands
    [written] = [r for r in asked if r.get("cmd") == "SetOsd"]
    osd = written["body"][0]["param"]["Osd"]
    assert osd["osdChannel"] == {"enable": 1, "name": "Gate", "pos": "Upper Right"}, osd
    # The time stamp goes back as it was read.
    assert osd["osdTime"] == {"enable": 1, "pos": "Top Center"}, osd
    rig.hub.wait_for("^" + re.escape(f"osd {rig.door_cam.address}: vendor write verified") + "$")
    assert not any(r["operation"] in ("CreateOSD", "SetOSD") for r in rig.door_cam.requests())
    status, doc = rig.control("GET", "/osd", cam_id=rig.door_id)
    assert (status, doc["door"], doc["name"]["text"], doc["corner"]["value"]) == (200, "vendor", "Gate", "topRight")
    assert "hasOverlay" not in doc


def test_a_reboot_lets_the_held_maker_client_go(rig):
    status, doc = rig.control("GET", "/spotlight", cam_id=rig.door_id)
    assert status == 200 and doc["paired"] is True, doc
    logins = rig.maker.commands().count("Login")
    status, doc = rig.control("POST", "/reboot", {"confirm": "reboot"}, cam_id=rig.door_id)
    assert (status, doc) == (200, {"rebooting": True, "ok": True})
    assert any(r["operation"] == "SystemReboot" for r in rig.door_cam.requests())
    status, doc = rig.control("GET", "/spotlight", cam_id=rig.door_id)
    assert status == 200, doc
    assert rig.maker.commands().count("Login") == logins + 1


def test_no_camera_password_in_any_reply_or_log_line(rig):
    status, _ = rig.call("GET", "/api/v1/system/log")
    assert status == 200
    text = "\n".join(h.output for h in rig.hubs) + "\n".join(rig.replies)
    tokens = [r["token_issued"] for r in rig.maker.requests() if r.get("token_issued")]
    assert tokens
    for secret in (PASSWORD, HELD_PASSWORD, MAKER_PASSWORD, *tokens):
        assert secret not in text and urllib.parse.quote(secret, safe="") not in text
    assert not re.search(r"no imaging for \S+/(?!\*\*\*)", text)
