"""The spotlight and microphone routes on the real nvhub through the makers' own interfaces: one hub for the
module, cameras added from the fake ONVIF camera, the maker stand-ins (tools/maker_camera) on port 80 of each
camera's address, and the fixture camera database that pairs each model with a door. Every reply is kept, and at
the end neither the hub's log nor any reply holds a stand-in's password or a Reolink token."""

import json
import sys
import threading
import time

import pytest

from conftest import Program, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from maker_helpers import CAMERA_DB, MakerCamera, camera_pair  # noqa: E402
from maker_camera import DOOR_STATE  # noqa: E402
from test_daemon import request, start_hub  # noqa: E402

REUSE_S = 5  # the hub's reuse window, shortened through its test seam
USER = "operator"
PASSWORDS = []  # every password a camera was given, looked for at the end
REPLIES = []


def password(tag):
    p = f"Mk4-{tag}-pw!"
    PASSWORDS.append(p)
    return p


class World:
    def __init__(self, tmp, env):
        self.tmp = tmp
        self.started = []
        self.hub, self.port = start_hub(self.start_program, env)

    def start_program(self, argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        self.started.append(p)
        return p

    def call(self, method, path, body=None, timeout=30):
        status, doc = request(self.port, method, path, body=body, timeout=timeout)
        REPLIES.append(json.dumps(doc))
        return status, doc

    def add(self, door, model, maker_script=None, tag=None):
        pw = password(tag or model)
        onvif, maker = camera_pair(self.start_program, self.tmp, door, model, USER, pw, maker_script)
        status, added = self.call("POST", "/api/v1/cameras",
                                  {"host": onvif.address, "username": USER, "password": pw, "onvifPort": 8899,
                                   "name": f"{model} {onvif.address}"})
        assert status == 201, added
        return added["id"], onvif, maker, pw


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("makers")
    env = {"NVHUB_STATE_DIR": str(tmp / "state"), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_ADVERTISE": "0",
           "NVHUB_CAMERA_DB": CAMERA_DB, "NVHUB_TEST_VENDOR_REUSE_S": str(REUSE_S)}
    from conftest import free_port
    env["NVHUB_PORT"] = str(free_port())
    w = World(tmp, env)
    yield w
    for p in w.started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def path(cam, what):
    return f"/api/v1/cameras/{cam}/{what}"


def test_reolink_switches_the_light_with_the_profiles_body_and_reads_it_back(world):
    cam, _, maker, _ = world.add("reolink", "R-1")
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 200 and r == {"on": True, "ok": True}, r
    assert maker.commands() == ["Login", "GetWhiteLed", "SetWhiteLed"]
    set_led = maker.requests()[2]["body"][0]
    # The profile's state body, filled: channel 0 and the brightness the camera had.
    assert set_led == {"cmd": "SetWhiteLed", "param": {"WhiteLed": {"channel": 0, "state": 1, "bright": 73}}}
    status, r = world.call("GET", path(cam, "spotlight"))
    assert status == 200, r
    assert r["paired"] is True and r["spotlight"] == {"on": True, "brightness": 73, "mode": "1"}
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": "yes"})
    assert status == 400 and r["error"] == "on must be true or false"
    status, r = world.call("PUT", path(cam, "microphone"), "[true]")
    assert status == 400, r
    status, r = world.call("PUT", path(cam, "microphone"), {"on": True})
    assert status == 200, r
    # The encoder written back whole, with only audio changed.
    set_enc = [q for q in maker.requests() if q.get("cmd") == "SetEnc"][0]["body"][0]["param"]["Enc"]
    assert set_enc["audio"] == 1 and set_enc["mainStream"] == {"size": "2560*1440", "frameRate": 25, "bitRate": 4096}


def test_one_sign_in_is_shared_until_the_client_is_too_old(world):
    cam, _, maker, _ = world.add("reolink", "R-1", tag="reuse")
    started = time.monotonic()
    assert world.call("GET", path(cam, "microphone"))[0] == 200
    time.sleep(2)
    status, r = world.call("GET", path(cam, "microphone"))
    assert status == 200 and r["microphone"] == {"on": False, "semantic": "include_microphone_audio_in_encoded_stream"}
    assert maker.commands().count("Login") == 1
    time.sleep(max(0.0, REUSE_S + 0.5 - (time.monotonic() - started)))
    assert world.call("GET", path(cam, "microphone"))[0] == 200
    # The old client logged out when it was let go, and a new one signed in.
    # (the Logout goes out without waiting, so it may meet the new sign-in in either order)
    deadline = time.monotonic() + 5
    while "Logout" not in maker.commands() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sorted(maker.commands()[-3:]) == ["GetEnc", "Login", "Logout"], maker.commands()
    assert maker.commands().count("Login") == 2


def test_a_refused_reolink_login_rests_the_camera_until_its_password_changes(world):
    cam, onvif, maker, _ = world.add("reolink", "R-1", {"refuse": True}, tag="refused")
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 502 and r["code"] == "NV-KEP-033", r
    world.hub.wait_for(r"sign-in for .* looks refused \(its spotlight: the camera refused the sign-in\)")
    world.hub.wait_for(r"not signing in again for 300 s, or until its account changes")
    sent = len(maker.requests())
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 409 and (r["code"], r["reason"]) == ("NV-KEP-033", "signInResting"), r
    assert len(maker.requests()) == sent
    # A new password on the camera and on the hub ends the rest at once.
    new = password("refused-new")
    onvif.rescript(password=new)
    maker.rescript(password=new, refuse=False)
    status, r = world.call("PATCH", f"/api/v1/cameras/{cam}", {"username": USER, "password": new})
    assert status == 200, r
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 200, r
    assert maker.commands()[-3:] == ["Login", "GetWhiteLed", "SetWhiteLed"]


def test_dahua_lock_time_rests_the_camera_for_as_long_as_it_said(world):
    # The fixture names the lock field "remain.Lock(s)+": it is found only when taken literally.
    cam, _, maker, _ = world.add("dahua", "D-1", {"auth": "digest-sha256", "refuse": True, "lock_s": 180})
    status, r = world.call("GET", path(cam, "spotlight"))
    assert status == 502 and r["code"] == "NV-KEP-033", r
    assert "locked sign-ins for another 180 s" in r["words"]
    kinds = [(q["authorization"], q["status"]) for q in maker.requests()]
    assert kinds == [(None, 401), ("digest-sha-256", 401)]
    status, r = world.call("GET", path(cam, "microphone"))
    assert status == 409 and r["reason"] == "signInResting", r
    assert "for another 17" in r["error"] or "for another 180 s" in r["error"], r
    assert len(maker.requests()) == 2


def test_dahua_digest_light_and_microphone(world):
    cam, _, maker, _ = world.add("dahua", "D-1", tag="dahua-ok")
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 200, r
    # Digest on the second request, the white light (the second light) switched at the camera's brightness.
    assert [(q["authorization"], q["status"]) for q in maker.requests()[:2]] == [(None, 401), ("digest", 200)]
    sets = [q for q in maker.requests() if ["action", "setConfig"] in q["query"]]
    assert ["Lighting_V2[0][0][1].Mode", "Manual"] in sets[-1]["query"]
    assert ["Lighting_V2[0][0][1].MiddleLight[0].Light", "60"] in sets[-1]["query"]
    status, r = world.call("GET", path(cam, "spotlight"))
    assert r["spotlight"] == {"on": True, "brightness": 60, "mode": "Manual"}, r
    status, r = world.call("PUT", path(cam, "microphone"), {"on": True})
    assert status == 200, r
    status, r = world.call("GET", path(cam, "microphone"))
    assert r["microphone"]["on"] is True, r


def test_hikvision_light_put_back_whole_and_a_light_it_does_not_offer(world):
    cam, _, maker, _ = world.add("hikvision", "H-1")
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 200, r
    assert [(q["authorization"], q["status"]) for q in maker.requests()[:2]] == [(None, 401), ("digest", 200)]
    put = [q for q in maker.requests() if q["method"] == "PUT"][-1]
    assert put["body"] == DOOR_STATE["hikvision"]["light"].replace("<supplementLightMode>close<", "<supplementLightMode>colorVuWhiteLight<")
    status, r = world.call("GET", path(cam, "spotlight"))
    assert r["spotlight"] == {"on": True, "brightness": 55, "mode": "colorVuWhiteLight"}, r

    # A 404 to the light while deviceInfo answers 401: not offered.
    cam2, _, maker2, _ = world.add("hikvision", "H-1", tag="hik-none",
                                   maker_script={"missing": ["/ISAPI/Image/channels/1/supplementLight/capabilities"],
                                                 "deny": ["/ISAPI/System/deviceInfo"]})
    status, r = world.call("GET", path(cam2, "spotlight"))
    assert status == 200 and r == {"paired": True, "spotlight": None, "ok": True}, r


def test_a_first_403_reads_not_offered_and_silences_the_host_for_30_s(world):
    cam, _, maker, _ = world.add("hikvision", "H-1", tag="hik-403",
                                 maker_script={"forbid": ["/ISAPI/Image/channels/1/supplementLight/capabilities"]})
    status, r = world.call("GET", path(cam, "spotlight"))
    assert status == 200 and r["spotlight"] is None, r
    world.hub.wait_for(r"vendor hikvision: supplementLight capabilities answered 403; not offered")
    # The host is held back now: the microphone read finds its feature not offered without reaching the camera.
    status, r = world.call("GET", path(cam, "microphone"))
    assert status == 200 and r["microphone"] is None, r
    assert [(q["path"], q["status"]) for q in maker.requests()] == \
        [("/ISAPI/Image/channels/1/supplementLight/capabilities", 403)]


def test_axis_basic_after_its_401_and_ok_in_any_case(world):
    cam, _, maker, _ = world.add("axis", "A-1", {"auth": "basic", "ok_word": "ok"})
    status, r = world.call("PUT", path(cam, "microphone"), {"on": True})
    assert status == 200, r
    assert [(q["authorization"], q["status"]) for q in maker.requests()] == [(None, 401), ("basic", 200)]
    status, r = world.call("GET", path(cam, "microphone"))
    assert r["microphone"] == {"on": True, "semantic": "audio_input_enabled"}, r
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 200, r
    status, r = world.call("GET", path(cam, "spotlight"))
    assert r["spotlight"] == {"on": True, "brightness": 30}, r


@pytest.mark.parametrize("door,model,auth", [
    ("axis", "A-1", "unchallenged"),     # a 401 that asks for nothing
    ("hikvision", "H-1", "unchallenged"),
    ("dahua", "D-1", "basic"),           # the fixture's Dahua profile says its cameras speak Digest
])
def test_the_password_goes_in_the_clear_only_to_a_camera_that_asks_for_basic(world, door, model, auth):
    cam, _, maker, _ = world.add(door, model, {"auth": auth}, tag=f"clear-{door}-{auth}")
    status, r = world.call("PUT", path(cam, "microphone"), {"on": True})
    assert status >= 400, r
    assert maker.requests(), "the camera was not asked"
    assert all(q["authorization"] is None and q["status"] == 401 for q in maker.requests()), maker.requests()


def test_foscam_result_code_reaches_the_reply(world):
    cam, _, maker, _ = world.add("foscam", "F-1", {"foscam_result": -2})
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 502, r
    assert r["words"] == "result -2" and r["error"].startswith("the camera refused: "), r
    assert all(q["authorization"] is None for q in maker.requests())
    status, r = world.call("PUT", path(cam, "microphone"), {"on": True})
    assert status == 502 and "no microphone capture command" in r["words"], r


def test_a_camera_without_a_door_reaches_no_host(world):
    cam, onvif, _, _ = world.add(None, "N-1")
    # A maker interface that would answer, to show nothing asked it.
    listener = MakerCamera(world.start_program, world.tmp, "reolink", onvif.address, {})
    status, r = world.call("GET", path(cam, "spotlight"))
    assert status == 200 and r == {"paired": False, "spotlight": None, "ok": True}, r
    status, r = world.call("GET", path(cam, "microphone"))
    assert status == 200 and r["paired"] is False, r
    status, r = world.call("PUT", path(cam, "spotlight"), {"on": True})
    assert status == 422, r
    assert listener.requests() == []
    status, r = world.call("GET", path("no-such-camera", "spotlight"))
    assert status == 404 and r["code"] == "NV-KEP-035", r


def test_a_slow_camera_gives_502_while_the_hub_answers_others(world):
    cam, _, maker, _ = world.add("axis", "A-1", {"auth": "none", "slow_s": 10}, tag="slow")
    result = {}

    def slow():
        result["reply"] = world.call("GET", path(cam, "spotlight"), timeout=40)

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(1)
    before = time.monotonic()
    status, _ = world.call("GET", "/api/v1/system/health")
    assert status == 200 and time.monotonic() - before < 3
    t.join(40)
    status, r = result["reply"]
    assert status == 502 and r["code"] == "NV-KEP-008", r
    assert r["error"].startswith("the camera did not answer: "), r


def test_an_answer_past_one_mebibyte_is_not_read(world):
    cam, _, _, _ = world.add("axis", "A-1", {"auth": "none", "pad_kib": 1100}, tag="huge")
    status, r = world.call("GET", path(cam, "microphone"))
    assert status == 502 and "passed 1 MiB" in r["error"], r
    cam, _, _, _ = world.add("axis", "A-1", {"auth": "none", "pad_kib": 1000}, tag="big")
    status, r = world.call("GET", path(cam, "microphone"))
    assert status == 200 and r["microphone"]["on"] is False, r


def test_zz_no_password_or_token_in_the_log_or_any_reply(world):
    tokens = []
    for f in world.tmp.glob("maker-*.jsonl"):
        for line in f.read_text().splitlines():
            entry = json.loads(line)
            if entry.get("token_issued"):
                tokens.append(entry["token_issued"])
    assert tokens
    text = world.hub.output + "\n".join(REPLIES)
    for secret in PASSWORDS + tokens:
        assert secret not in text, secret
