"""Motion over PullPoint through `onvif_cli events` against the fake camera: the requests a camera sees (the
grant asked, the pull waits, renewal as Unsubscribe then a new subscription), the subscription given back on
SIGINT, WS-Addressing learned per action, the advertised addresses moved onto the camera, and the failures that
end a run after the subscription was given back."""

import json
import re
import signal
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import binary
from onvif_helpers import SOAP12, FakeCamera, check_answers, check_bodies, check_requests, pick_address
from test_onvif_client import ConnectionRecorder

USER, PASSWORD = "admin", "Ev3nts-pw"
TEV = "http://www.onvif.org/ver10/events/wsdl"
WSA = "http://www.w3.org/2005/08/addressing"
CREATE_ACTION = f"{TEV}/EventPortType/CreatePullPointSubscriptionRequest"
EVENT_OPS = ("CreatePullPointSubscription", "PullMessages", "Unsubscribe", "Renew")


def camera(start_program, tmp_path, **events):
    s = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}, "events": events}
    return FakeCamera(start_program, tmp_path, s, pick_address(need_ports=[8899], avoid=["127.0.0.9"]), 8899,
                      extra=("--no-rtsp",))


def follow(start_program, cam):
    prog = start_program([binary("onvif_cli"), "events", "--host", f"{cam.address}:{cam.port}", "--user", USER,
                          "--password", PASSWORD])
    prog.wait_for(r"^log: subscribed$", timeout=20)
    return prog


def transitions(prog):
    return [json.loads(line)["active"] for line in list(prog.lines) if line.startswith('{"active"')]


def event_requests(cam):
    """In the order they arrived (the fake logs each once answered; a pull may be answered after a later request)."""
    return sorted((r for r in cam.requests() if r["operation"] in EVENT_OPS), key=lambda r: r["at"])


def wait_until(check, timeout=15.0, what=""):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def body_of(request):
    return ET.fromstring(request["body"]).find(f"{{{SOAP12}}}Body")[0]


def headers_of(request):
    header = ET.fromstring(request["body"]).find(f"{{{SOAP12}}}Header")
    return {} if header is None else {el.tag.split("}", 1)[1]: el for el in header if el.tag.startswith(f"{{{WSA}}}")}


def interrupt(prog):
    """SIGINT; returns (seconds until the program ended, its output)."""
    sent = time.monotonic()
    assert prog.stop(signal.SIGINT, timeout=10) == 0, prog.output
    return time.monotonic() - sent, sent


def test_motion_on_and_off_renewal_and_the_subscription_given_back(start_program, tmp_path):
    cam = camera(start_program, tmp_path, grant_s=4, script=[{"motion": True}, {"motion": False}])
    prog = follow(start_program, cam)
    wait_until(lambda: transitions(prog) == [True, False], what=prog.output)
    # The grant of 4 s leaves 0.8 s of slack: the second subscription follows about 3.2 s after the first.
    wait_until(lambda: [r["operation"] for r in event_requests(cam)].count("CreatePullPointSubscription") >= 2,
               what=prog.output)
    took, sent = interrupt(prog)
    assert prog.lines[-1] == '{"ok":true,"stopped":true}', prog.output
    assert transitions(prog) == [True, False], "a renewal that reads the same state reports nothing"

    ops = event_requests(cam)
    names = [r["operation"] for r in ops]
    assert "Renew" not in names
    creates = [i for i, n in enumerate(names) if n == "CreatePullPointSubscription"]
    for i in creates[1:]:
        assert names[i - 1] == "Unsubscribe", names  # renewal gives the old one back first
    assert names[-1] == "Unsubscribe" and ops[-1]["status"] == 200, names
    assert ops[-1]["at"] - (time.time() - (time.monotonic() - sent)) < 2.0
    for r in ops:
        body = body_of(r)
        if r["operation"] == "CreatePullPointSubscription":
            assert body.findtext(f"{{{TEV}}}InitialTerminationTime") == "PT600S"
            assert body.find(f"{{{TEV}}}Filter") is None
        elif r["operation"] == "PullMessages":
            assert body.findtext(f"{{{TEV}}}MessageLimit") == "20"
    first_pull = body_of(ops[names.index("PullMessages")])
    assert first_pull.findtext(f"{{{TEV}}}Timeout") == "PT3S"
    assert PASSWORD not in prog.output
    check_bodies(cam)
    check_requests(cam)
    check_answers(cam)


def test_a_silent_camera_is_left_after_two_seconds(start_program, tmp_path):
    cam = camera(start_program, tmp_path, silent=["PullMessages", "Unsubscribe"])
    prog = follow(start_program, cam)
    wait_until(lambda: "PullMessages" in [r["operation"] for r in event_requests(cam)])
    took, _ = interrupt(prog)
    assert 1.8 < took < 6, took
    assert re.search(re.escape(f"log: {cam.address}:{cam.port}: the event subscription was not given back within 2s;"
                               " the camera drops it within 10 minutes"), prog.output), prog.output
    assert [r["operation"] for r in event_requests(cam)][-1] == "Unsubscribe"


def test_a_stop_during_the_subscribe_gives_back_what_it_made(start_program, tmp_path):
    cam = camera(start_program, tmp_path, create_delay_s=1.2)
    prog = start_program([binary("onvif_cli"), "events", "--host", f"{cam.address}:{cam.port}", "--user", USER,
                          "--password", PASSWORD])
    wait_until(lambda: "GetCapabilities" in cam.operations())  # the subscribe is under way now
    took, _ = interrupt(prog)
    assert took < 2.5 and prog.lines[-1] == '{"ok":true,"stopped":true}', prog.output
    assert "not given back" not in prog.output and "log: subscribed" not in prog.output
    names = [r["operation"] for r in event_requests(cam)]
    assert names == ["CreatePullPointSubscription", "Unsubscribe"], names
    assert event_requests(cam)[-1]["status"] == 200


def test_addressing_is_learned_for_the_action_that_needs_it(start_program, tmp_path):
    control = tmp_path / "control.jsonl"
    cam = camera(start_program, tmp_path, grant_s=4, addressing=["CreatePullPointSubscription"],
                 control=str(control))
    prog = follow(start_program, cam)
    control.write_text(json.dumps({"motion": True}) + "\n")
    wait_until(lambda: transitions(prog) == [True], what=prog.output)
    wait_until(lambda: [r["operation"] for r in event_requests(cam)].count("CreatePullPointSubscription") >= 3,
               what=prog.output)
    interrupt(prog)
    retried = [line for line in prog.lines if "plain failed (" in line]
    assert len(retried) == 1 and retried[0].startswith(f"log: [events {cam.address}:{cam.port}] plain failed (")
    assert retried[0].endswith("); retrying with addressing") and "MessageAddressingHeaderRequired" in retried[0]

    creates = [r for r in event_requests(cam) if r["operation"] == "CreatePullPointSubscription"]
    assert headers_of(creates[0]) == {} and creates[0]["status"] == 400
    for r in creates[1:]:  # the addressed retry, then every later subscription addressed at once
        h = headers_of(r)
        assert list(h) == ["Action", "MessageID", "To", "ReplyTo"], r["body"]
        assert h["Action"].text == CREATE_ACTION
        assert re.fullmatch(r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                            h["MessageID"].text)
        assert h["To"].text == f"http://{cam.address}:{cam.port}/onvif/events_service"
        assert h["ReplyTo"].findtext(f"{{{WSA}}}Address") == f"{WSA}/anonymous"
        assert r["status"] == 200
    assert len({headers_of(r)["MessageID"].text for r in creates[1:]}) == len(creates) - 1
    pulls = [r for r in event_requests(cam) if r["operation"] == "PullMessages"]
    assert pulls and all(headers_of(r) == {} for r in pulls)
    check_bodies(cam)
    check_requests(cam)


@pytest.mark.parametrize("reference", [True, False], ids=["advertised-elsewhere", "no-subscription-address"])
def test_every_request_goes_to_the_camera_itself(start_program, tmp_path, reference):
    elsewhere = ConnectionRecorder("127.0.0.9", 0)
    try:
        cam = camera(start_program, tmp_path, xaddr_host=f"127.0.0.9:{elsewhere.port}", reference=reference,
                     script=[{"motion": True}])
        prog = follow(start_program, cam)
        wait_until(lambda: transitions(prog) == [True], what=prog.output)
        interrupt(prog)
        ops = event_requests(cam)
        assert [r["operation"] for r in ops][-1] == "Unsubscribe" and ops[-1]["status"] == 200
        assert all(r["local"] == f"{cam.address}:{cam.port}" for r in cam.requests())
        if not reference:
            assert {r["path"] for r in ops} == {"/onvif/events_service"}
        assert elsewhere.count == 0
    finally:
        elsewhere.close()


@pytest.mark.parametrize("events, error, pulls", [
    ({"fault_pull": True}, "PullMessages failed", 2),  # plain, then once more with addressing
    ({"grant_s": 1}, "the camera granted a 1s subscription, too short to pull in", 0),
], ids=["pull-fault", "grant-too-short"])
def test_a_failed_run_gives_the_subscription_back_first(start_program, tmp_path, events, error, pulls):
    cam = camera(start_program, tmp_path, **events)
    prog = start_program([binary("onvif_cli"), "events", "--host", f"{cam.address}:{cam.port}", "--user", USER,
                          "--password", PASSWORD])
    assert prog.wait(20) == 0
    out = json.loads(prog.lines[-1])
    assert out["ok"] is False and error in out["error"], prog.output
    names = [r["operation"] for r in event_requests(cam)]
    assert names == ["CreatePullPointSubscription"] + ["PullMessages"] * pulls + ["Unsubscribe"], names


def test_a_learned_mode_that_stops_working_is_found_again(start_program, tmp_path):
    cam = camera(start_program, tmp_path, grant_s=4, addressing=["CreatePullPointSubscription"])
    prog = follow(start_program, cam)
    # Learned: addressed. Then the camera changes its mind and refuses the headers.
    cam.rescript(events={**cam.scenario["events"], "addressing": [],
                         "refuse_addressing": ["CreatePullPointSubscription"]})
    wait_until(lambda: [r["operation"] for r in event_requests(cam)].count("CreatePullPointSubscription") >= 5,
               what=prog.output)
    interrupt(prog)
    creates = [(bool(headers_of(r)), r["status"]) for r in event_requests(cam)
               if r["operation"] == "CreatePullPointSubscription"]
    assert creates[:5] == [(False, 400), (True, 200), (True, 400), (False, 200), (False, 200)], creates
    assert sum("cached mode failed (" in line and line.endswith("); re-resolving") for line in prog.lines) == 1
