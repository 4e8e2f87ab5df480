"""Camera control through onvif_cli against the fake camera: encoder configurations (listed, their choices, a
write sent whole and read back), the hub's text overlay (placed, verified, refused with the right reason), PTZ
(presets, moves, the stop that is tried three times) and the day/night filter."""

import time
import xml.etree.ElementTree as ET

import pytest

from onvif_helpers import SOAP12, FakeCamera, check_answers, check_bodies, check_requests, cli, pick_address

USER, PASSWORD = "admin", "C0ntrol-pw"
TRT = "http://www.onvif.org/ver10/media/wsdl"
TT = "http://www.onvif.org/ver10/schema"
TPTZ = "http://www.onvif.org/ver20/ptz/wsdl"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
NS = {"trt": TRT, "tt": TT, "tptz": TPTZ, "timg": TIMG}
THREE = [{"token": "e1", "width": 640, "height": 360}, {"token": "e2", "width": 1920, "height": 1080, "quality": "4.5"},
         {"token": "e3", "width": 1280, "height": 720}]


def camera(start_program, tmp_path, **changes):
    s = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}}
    s.update(changes)
    return FakeCamera(start_program, tmp_path, s, pick_address(need_ports=[8899], avoid=["127.0.0.9"]), 8899,
                      extra=("--no-rtsp",))


def run(cam, command, *args):
    out, log = cli(command, "--host", f"{cam.address}:{cam.port}", "--user", USER, "--password", PASSWORD, *args)
    assert len(out) == 1, (out, log)
    return out[0], log


def payloads(cam, operation):
    """(request payload element, log entry) of every request for the operation, in arrival order."""
    found = sorted((r for r in cam.requests() if r["operation"] == operation), key=lambda r: r["at"])
    return [(ET.fromstring(r["body"]).find(f"{{{SOAP12}}}Body")[0], r) for r in found]


# ---- encoder ----

def test_encoder_configurations_are_listed_largest_first_with_their_choices(start_program, tmp_path):
    cam = camera(start_program, tmp_path, encoders=THREE, encoder_options={"fps": [1, 25], "gov": [1, 150]})
    out, _ = run(cam, "encoder", "--action", "list")
    assert [(c["width"], c["height"]) for c in out["configs"]] == [(1920, 1080), (1280, 720), (640, 360)]
    assert out["configs"][0]["quality"] == "4.5"
    out, _ = run(cam, "encoder", "--action", "options", "--token", "e2")
    assert out["options"]["frameRates"] == [1, 5, 10, 15, 20, 25]
    assert out["choices"]["resolutions"][0] == [1920, 1080]
    [(options, _)] = payloads(cam, "GetVideoEncoderConfigurationOptions")
    assert options.findtext("trt:ConfigurationToken", None, NS) == "e2" and options.find("trt:ProfileToken", NS) is None
    check_bodies(cam)
    check_requests(cam)
    check_answers(cam)


@pytest.mark.parametrize("mode, result, reads", [
    ("apply", "verified", 1),
    ("late", "verified", 2),
    ("ignore", "ignored", 2),
    ("fault", "rejected", 0),
])
def test_an_encoder_write_is_sent_whole_and_read_back(start_program, tmp_path, mode, result, reads):
    cam = camera(start_program, tmp_path, encoders=THREE, encoder_set={"mode": mode, "late_s": 1})
    out, _ = run(cam, "encoder", "--action", "write", "--token", "e2", "--width", "1280", "--height", "720")
    assert out["result"] == result, out
    [(written, set_entry)] = payloads(cam, "SetVideoEncoderConfiguration")
    assert written.findtext("trt:ForcePersistence", None, NS) == "true"
    conf = written.find("trt:Configuration", NS)
    assert conf.get("token") == "e2"
    assert [el.tag.split("}")[1] for el in conf] == ["Name", "UseCount", "Encoding", "Resolution", "Quality",
                                                     "RateControl", "H264", "Multicast", "SessionTimeout"]
    assert (conf.findtext("tt:Resolution/tt:Width", None, NS), conf.findtext("tt:Resolution/tt:Height", None, NS)) == \
        ("1280", "720")
    assert conf.findtext("tt:Quality", None, NS) == "4.5"  # as the camera wrote it
    assert conf.findtext("tt:RateControl/tt:FrameRateLimit", None, NS) == "25"
    read_backs = [r for _, r in payloads(cam, "GetVideoEncoderConfigurations") if r["at"] > set_entry["at"]]
    assert len(read_backs) == reads
    if reads == 2:
        assert read_backs[1]["at"] - read_backs[0]["at"] >= 1.9
    if result == "ignored":
        assert (out["config"]["width"], out["config"]["height"]) == (1920, 1080)
    if result == "rejected":
        assert "ConfigModify" in out["message"] or "not possible" in out["message"], out
    check_bodies(cam)
    check_requests(cam)


def test_a_media2_only_camera_gets_the_media2_text(start_program, tmp_path):
    cam = camera(start_program, tmp_path, media1=False, media2=True)
    out, _ = run(cam, "encoder", "--action", "list")
    assert out["ok"] is False and "This camera offers only ONVIF Media2, which this path cannot use." in out["error"]
    out, _ = run(cam, "osd", "--action", "write", "--text", "Door")
    assert out["ok"] is False and out["reason"] == "media2Only"
    assert out["error"] == "the camera speaks only ONVIF Media2; OSD editing needs Media1"
    assert not [r for r in cam.requests() if "OSD" in (r["operation"] or "")]


# ---- overlay ----

def test_the_overlay_text_reaches_the_camera_as_typed(start_program, tmp_path):
    cam = camera(start_program, tmp_path)
    out, _ = run(cam, "osd", "--action", "write", "--text", "Front <Door> & Co", "--position", "lowerRight")
    assert out["ok"] and out["overlay"]["text"] == "Front <Door> & Co", out
    [(created, _)] = payloads(cam, "CreateOSD")
    osd = created.find("trt:OSD", NS)
    assert osd.findtext("tt:TextString/tt:PlainText", None, NS) == "Front <Door> & Co"
    assert osd.find("tt:TextString/tt:BackgroundColor", NS).get("Transparent") == "102"
    assert osd.findtext("tt:Position/tt:Type", None, NS) == "LowerRight" and osd.find("tt:Position/tt:Pos", NS) is None
    out, _ = run(cam, "osd", "--action", "delete")
    assert out == {"ok": True, "text": "Front <Door> & Co"}
    check_bodies(cam)
    check_requests(cam)
    check_answers(cam)


@pytest.mark.parametrize("may_move, landed, failure", [
    ("true", "LowerLeft", None),
    ("false", None, "the camera does not support the UpperLeft position"),
])
def test_a_taken_corner_moves_or_fails(start_program, tmp_path, may_move, landed, failure):
    cam = camera(start_program, tmp_path, osd={"options": {"positions": ["UpperLeft", "LowerLeft"]}})
    out, log = run(cam, "osd", "--action", "write", "--text", "Gate", "--position", "upperLeft", "--may-move", may_move)
    assert "osd: UpperLeft is where another overlay is (the camera's clock); not writing the name over it" in log
    if landed:
        assert out["ok"] and out["overlay"]["position"] == landed, out
        [(created, _)] = payloads(cam, "CreateOSD")
        assert created.findtext("trt:OSD/tt:Position/tt:Type", None, NS) == landed
    else:
        assert out == {"ok": False, "error": failure, "code": out["code"], "reason": "positionUnsupported"}
        assert not payloads(cam, "CreateOSD")


PLAIN = {"token": "osd-name", "type": "Text", "text_type": "Plain", "text": "Old", "position": "LowerRight"}
CLOCK = {"token": "osd-clock", "type": "Text", "text_type": "DateAndTime", "position": "UpperLeft"}


@pytest.mark.parametrize("osd, action, reason, message", [
    ({"mode": "full", "options": {"plain": 2}}, "write", "full",
     "the camera allows at most 1 overlays (2 of them text) and is already full"),
    ({"mode": "keep_old", "overlays": [CLOCK, PLAIN]}, "write", "keptOld",
     'the camera accepted the request but kept "Old"'),
    ({"mode": "ignore_delete", "overlays": [CLOCK, PLAIN]}, "delete", "deleteIgnored",
     "the camera accepted the delete but still reports the overlay"),
    ({}, "delete", "noNameOverlay", "the camera shows no text overlay of its own to remove"),
], ids=["full", "keptOld", "deleteIgnored", "noNameOverlay"])
def test_what_the_camera_did_not_do_is_refused_by_name(start_program, tmp_path, osd, action, reason, message):
    cam = camera(start_program, tmp_path, osd=osd)
    out, _ = run(cam, "osd", "--action", action, "--text", "New", "--position", "lowerRight")
    assert out["ok"] is False and out["reason"] == reason and out["error"] == message, out
    writes = [r for r in cam.requests() if r["operation"] in ("CreateOSD", "SetOSD", "DeleteOSD")]
    assert len(writes) == {"full": 0, "keptOld": 1, "deleteIgnored": 1, "noNameOverlay": 0}[reason]
    check_bodies(cam)
    check_requests(cam)


# ---- PTZ ----

PTZ_PROFILES = [{"token": "p1", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "ptz": False},
                {"token": "p2", "encoding": "H264", "width": 1280, "height": 720, "source": "vs1", "ptz": False},
                {"token": "p3", "encoding": "H264", "width": 640, "height": 360, "source": "vs1"}]


def test_ptz_presets_moves_and_the_bound_profile(start_program, tmp_path):
    cam = camera(start_program, tmp_path, profiles=PTZ_PROFILES,
                 ptz={"zoom": True, "presets": [{"token": "1", "name": " Door "}, {"token": "7"}]})
    out, _ = run(cam, "ptz", "--action", "presets")
    assert out["presets"] == [{"token": "1", "name": "Door"}, {"token": "7", "name": "Preset 7"}]
    for args in (["--action", "move", "--direction", "left"], ["--action", "move", "--direction", "zoomIn"],
                 ["--action", "goto", "--preset", "7"], ["--action", "home"], ["--action", "stop"]):
        out, log = run(cam, "ptz", *args)
        assert out["ok"], (args, out, log)
    assert out["stopped"] is True
    left, zoom_in, zero = [p for p, _ in payloads(cam, "ContinuousMove")]
    assert [el.tag.split("}")[1] for el in left.find("tptz:Velocity", NS)] == ["PanTilt"]
    assert left.find("tptz:Velocity/tt:PanTilt", NS).attrib == {"x": "-0.5", "y": "0"}
    assert [el.tag.split("}")[1] for el in zoom_in.find("tptz:Velocity", NS)] == ["Zoom"]
    assert zoom_in.find("tptz:Velocity/tt:Zoom", NS).attrib == {"x": "0.5"}
    assert left.findtext("tptz:Timeout", None, NS) == zoom_in.findtext("tptz:Timeout", None, NS) == "PT1S"
    assert zero.find("tptz:Timeout", NS) is None
    ptz_requests = [r for r in cam.requests() if r["path"].endswith("/ptz_service")]
    assert len(ptz_requests) == 7
    for r in ptz_requests:
        body = ET.fromstring(r["body"]).find(f"{{{SOAP12}}}Body")[0]
        assert body.findtext("tptz:ProfileToken", None, NS) == "p3", r["body"]
    check_bodies(cam)
    check_requests(cam)
    check_answers(cam)


def test_a_camera_that_will_not_stop_is_asked_three_times(start_program, tmp_path):
    cam = camera(start_program, tmp_path, ptz={"zoom": True, "refuse_stop": True})
    out, log = run(cam, "ptz", "--action", "stop")
    assert out == {"ok": True, "stopped": False}
    stops = [r["at"] for _, r in payloads(cam, "Stop")]
    assert len(stops) == 3 and len(payloads(cam, "ContinuousMove")) == 3
    gaps = [b - a for a, b in zip(stops, stops[1:])]
    assert all(0.19 < g < 1.5 for g in gaps), gaps
    assert [line for line in log.splitlines() if "ptz: stop attempt " in line][-1].startswith(
        f"log: ptz: stop attempt 3 failed on {cam.address}:{cam.port} -> ")


# ---- day/night ----

def test_night_sends_only_the_filter(start_program, tmp_path):
    cam = camera(start_program, tmp_path)
    out, _ = run(cam, "light", "--action", "set", "--mode", "night")
    assert out == {"ok": True}
    [(written, _)] = payloads(cam, "SetImagingSettings")
    assert written.findtext("timg:VideoSourceToken", None, NS) == "vs1"
    assert [el.tag for el in written.find("timg:ImagingSettings", NS)] == [f"{{{TT}}}IrCutFilter"]
    assert written.findtext("timg:ImagingSettings/tt:IrCutFilter", None, NS) == "OFF"
    assert written.findtext("timg:ForcePersistence", None, NS) == "true"
    out, _ = run(cam, "light")
    assert out == {"ok": True, "mode": "night"}
    check_bodies(cam)
    check_requests(cam)
    check_answers(cam)


@pytest.mark.parametrize("reply, mode", [(" auto ", "auto"), ("IR", None), ("on", "day")])
def test_the_filter_is_read_leniently(start_program, tmp_path, reply, mode):
    cam = camera(start_program, tmp_path, imaging_settings={"reply_ir_cut": reply})
    out, _ = run(cam, "light")
    assert out == {"ok": True, "mode": mode}


def test_a_camera_without_imaging_fails_after_the_profiles(start_program, tmp_path):
    cam = camera(start_program, tmp_path, imaging=False)
    out, _ = run(cam, "light", "--action", "set", "--mode", "day")
    assert out["ok"] is False and out["error"] == "This camera exposes no ONVIF imaging control."
    assert "GetProfiles" in cam.operations()
