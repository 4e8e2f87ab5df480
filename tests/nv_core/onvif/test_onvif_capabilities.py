"""The capability probe through onvif_cli against the fake camera: H.265, audio, recordings, resolutions and the
clock from one session, and a model's documentation lowering what the camera did not show."""

import copy
import json

import pytest

from conftest import SOURCE_DIR
from onvif_helpers import FakeCamera, check_answers, check_bodies, cli, pick_address

USER, PASSWORD = "admin", "Caps-pw1"

H264_AND_JPEG = [
    {"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/main"},
    {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1", "path": "/sub"},
    {"token": "snap", "encoding": "JPEG", "width": 1920, "height": 1080, "source": "vs1", "path": "/jpeg"},
]
H265_AND_H264 = [
    {"token": "main", "encoding": "H265", "width": 2560, "height": 1440, "source": "vs1", "audio": True},
    {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1"},
]


def camera(start_program, tmp_path, **changes):
    s = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}}
    s.update(changes)
    return FakeCamera(start_program, tmp_path, s, pick_address(need_ports=[8899]), 8899, extra=("--no-rtsp",))


def probe(cam, *args, env=None):
    out, log = cli("capabilities", "--host", f"{cam.address}:{cam.port}", "--user", USER, "--password", PASSWORD,
                   *args, env=env)
    assert len(out) == 1 and out[0]["ok"], (out, log)
    return out[0], log


def state(capability):
    return capability["state"] if capability["state"] == "supported" else f'{capability["state"]}/{capability["reason"]}'


def test_media2_h265_audio_and_recordings(start_program, tmp_path):
    cam = camera(start_program, tmp_path, media1=False, media2=True, search=True, replay=True,
                 profiles=H265_AND_H264, clock_offset_s=-45)
    caps, log = probe(cam, "--camera-db", "none", "--firmware", "2.1")
    assert caps["probeVersion"] == 6 and caps["firmware"] == "2.1"
    assert caps["mediaVersion"] == "media2"
    assert state(caps["encoderConfigurable"]) == "unknown/encoderNotTried"
    assert state(caps["h265"]) == "supported"
    assert state(caps["audio"]) == "supported"
    assert state(caps["recordings"]) == "supported"
    assert state(caps["imaging"]) == "supported"
    assert state(caps["events"]) == "unsupported/noEventService"
    assert state(caps["ptz"]) == "unsupported/ptzNoService"
    assert caps["resolutions"] == [{"w": 2560, "h": 1440}, {"w": 640, "h": 360}]
    # The camera tells whole seconds and is read against the middle of the exchange: within a second of its
    # offset, however long a loaded machine takes over the exchange.
    assert caps["clock"]["state"] == "off" and abs(caps["clock"]["offsetSeconds"] + 45) <= 1, caps["clock"]
    assert PASSWORD not in log
    check_bodies(cam)
    check_answers(cam)


def test_h264_with_jpeg_search_without_replay_and_a_model_without_microphone(start_program, tmp_path):
    shipped = json.loads((SOURCE_DIR / "nv_core" / "library" / "camera_db.json").read_text())
    model = copy.deepcopy(shipped["models"][0])
    model.update(model="FC-MUTE", caps={"mic": False})
    shipped["models"].append(model)
    db = tmp_path / "camera_db.json"
    db.write_text(json.dumps(shipped))
    cam = camera(start_program, tmp_path, profiles=H264_AND_JPEG, search=True)

    caps, _ = probe(cam, "--camera-db", "none")
    assert state(caps["h265"]) == "unsupported/h265NotInUse"
    assert state(caps["recordings"]) == "unsupported/noRecordingService"
    assert state(caps["audio"]) == "unsupported/noAudioStream"
    assert caps["mediaVersion"] == "media1"
    assert caps["resolutions"] == [{"w": 1920, "h": 1080}, {"w": 640, "h": 360}]

    caps, log = probe(cam, "--maker", model["brand"], "--model", "FC-MUTE", env={"NVHUB_CAMERA_DB": str(db)})
    assert "camera mapping" in log
    assert state(caps["audio"]) == "unsupported/noMicrophoneOnModel"
    assert state(caps["encoderConfigurable"]) == "unknown/encoderNotTried" and caps["probeVersion"] == 6
    check_bodies(cam)


def test_typed_profiles_that_break_are_read_leniently(start_program, tmp_path):
    cam = camera(start_program, tmp_path, profiles=H264_AND_JPEG, **{"break": ["profile_width"]})
    caps, log = probe(cam, "--camera-db", "none")
    assert "the typed parse failed" in log and "reading them leniently" in log
    assert state(caps["h265"]) == "unsupported/h265NotInUse"
    assert state(caps["audio"]) == "unknown/couldNotCheck"


def test_no_session_is_the_probes_one_failure(start_program, tmp_path):
    address = pick_address(quiet_ports=[80, 8899, 8000, 8080, 5000, 2020])
    out, log = cli("capabilities", "--host", address, "--user", USER, "--password", PASSWORD, "--camera-db", "none")
    assert out[0]["ok"] is False
    assert f"[clock] {address}: unknown, no ONVIF session for the probe" in log
