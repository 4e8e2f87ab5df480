"""Adding a camera on the real nvhub against the fake camera as cameras behave: ONVIF's default access policy
(the session opens unsigned, a wrong password is refused at the first signed question), an ONVIF port of the
user's own, and a camera that writes a huge refusal."""

import json
import sys

from conftest import SOURCE_DIR, free_port

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
from test_daemon import request, start_hub  # noqa: E402

USER = "viewer"
PASSWORD = "Zq7-camera-pw"
WRONG = "Wx9-not-the-pw"
PROFILES = [
    {"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/main"},
    {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1", "path": "/sub"},
]


def scenario(**changes):
    s = {"user": USER, "password": PASSWORD, "profiles": PROFILES, "discovery": {"unicast": False}}
    s.update(changes)
    return s


def test_wrong_passwords_bare_and_huge_refusals_and_an_own_onvif_port(start_program, hub_env, tmp_path):
    hub, port = start_hub(start_program, hub_env)
    replies = []

    def add(body):
        status, doc = request(port, "POST", "/api/v1/cameras", body=body, timeout=60)
        replies.append(json.dumps(doc))
        return status, doc

    # The default policy: a wrong password is the refused account, with the separate-user hint, not the fault.
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(start_program, tmp_path, scenario(), address, 8899)
    status, doc = add({"host": address, "username": USER, "password": WRONG, "onvifPort": 8899})
    assert status == 422 and doc["code"] == "NV-KEP-033", doc
    assert doc["error"].startswith(f"ONVIF on {address}:8899 rejected the sign-in.")
    assert "SEPARATE ONVIF user" in doc["error"] and doc["verified"] is True
    assert {"GetServices", "GetProfiles"} <= set(cam.operations())

    # A camera whose refusal is 800 KB of text: the reply and every log line stay small.
    huge = "no " * (800 * 1024 // 3)
    big = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(address,))
    FakeCamera(start_program, tmp_path, scenario(refusal_text=huge), big, 8899, extra=("--no-rtsp",))
    status, doc = add({"host": big, "username": USER, "password": WRONG, "onvifPort": 8899})
    assert status == 422 and doc["code"] == "NV-KEP-033", doc["error"][:300]
    assert len(replies[-1]) < 4096
    assert max(len(line) for line in hub.lines) < 4096

    # An ONVIF port that is none of the candidates: confirmed there, so the camera is verified.
    own = pick_address(quiet_ports=CANDIDATE_PORTS + [3702], avoid=(address, big))
    own_port = free_port(own)
    mine = FakeCamera(start_program, tmp_path, scenario(), own, own_port)
    status, doc = add({"host": own, "username": USER, "password": PASSWORD, "onvifPort": own_port})
    assert status == 201, doc
    assert doc["verified"] is True and doc["source"] == "onvif"
    assert f"confirm {own}: no WS-Discovery or ONVIF device-service answer" not in hub.output
    assert mine.operations()[0] == "GetSystemDateAndTime"

    assert hub.stop() == 0
    for secret in (PASSWORD, WRONG):
        assert secret not in hub.output + "\n".join(replies)
