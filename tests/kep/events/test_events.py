"""Motion watches, the event log, event stills and the events routes through the real hub, the stand-in media
engine (serving chosen JPEG files as the cameras' frames) and fake cameras with PullPoint events. One hub serves
the module; the tests run in order on it, and those that need a fresh start restart it."""

import json
import os
import pathlib
import signal
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

import pytest

from conftest import Program
from events_hub import AUTH, EventsHub, PushListener, camera_document, still
from harness import assert_loop_answered
from media_hub import state_template  # noqa: F401 - fixture
from onvif_helpers import FakeCamera, pick_address

USER, PASSWORD = "admin", "Mot1on-secret"
WRONG = "Wr0ng-secret"


def fnv_id(key, when):
    """FNV-1a over the UTF-16 units of the camera key, "|" and the 30 s bucket."""
    data = f"{key}|{int(when.timestamp() * 1000) // 30000}".encode("utf-16-le")
    h = 0xcbf29ce484222325
    for i in range(0, len(data), 2):
        h = ((h ^ (data[i] | (data[i + 1] << 8))) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def parse(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)


def iso(when):
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"


def quiet_after_active(messages):
    states = [m["state"] for m in messages if m["type"] == "motion" and m["cameraId"] == "cam-motion"]
    return "active" in states and "quiet" in states[states.index("active"):]


class Rig:
    def __init__(self, hub, cams, control, pictures):
        self.hub = hub
        self.cams = cams
        self.control = control
        self.pictures = pictures

    def motion(self, active):
        with open(self.control, "a", encoding="utf-8") as f:
            f.write(json.dumps({"motion": active}) + "\n")


@pytest.fixture(scope="module")
def rig(tmp_path_factory, state_template):  # noqa: F811
    tmp = tmp_path_factory.mktemp("events")
    programs = []

    def start(argv, env=None, cwd=None):
        p = Program(argv, env=dict(os.environ, **(env or {})), cwd=cwd)
        programs.append(p)
        return p

    control = tmp / "motion.jsonl"
    control.write_text("")
    used = []

    def fake(events, rtsp=False):
        address = pick_address(need_ports=[8899], avoid=used)
        used.append(address)
        scenario = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}, "events": events}
        return FakeCamera(start, tmp, scenario, address, 8899, extra=() if rtsp else ("--no-rtsp",))

    try:
        cams = {"cam-motion": fake({"control": str(control)}), "cam-fault": fake({"fault_pull": True}),
                "cam-none": fake(None), "cam-refused": fake({}, rtsp=True)}
        hub = EventsHub(start, tmp, state_template, {"NVHUB_TEST_MOTION_PARK_SECONDS": "30"})
        for key, cam in cams.items():
            # The refused camera's streams carry an account it does not have, on its own RTSP server.
            account = f"{USER}:{WRONG}" if key == "cam-refused" else f"{USER}:{PASSWORD}"
            port = cam.rtsp_port if key == "cam-refused" else 554
            urls = [f"rtsp://{account}@{cam.address}:{port}/{p}" for p in ("main", "sub")]
            hub.put_camera(camera_document(key, key.replace("-", " ").title(), cam.address, urls, cam.port))
        hub.put_camera(camera_document("cam-app", "App Cam", "127.0.0.1",
                                       ["rtsp://127.0.0.1:9/main", "rtsp://127.0.0.1:9/sub"], motionSource="app"))
        pictures = {"rest": still(tmp / "rest.jpg"), "moved": still(tmp / "moved.jpg", (96, 54, 64, 54))}
        for key in ("cam-motion", "cam-app"):
            hub.frame(f"{key}_sub", pictures["rest"])
        hub.start(wait_running=False)
        yield Rig(hub, cams, control, pictures)
    finally:
        for p in reversed(programs):
            if p.proc.poll() is None:
                p.stop()


def test_a_motion_episode_is_one_event_with_a_still_boxes_and_pushes(rig):
    hub = rig.hub
    watch = hub.wait_watch("cam-motion", "watching")
    assert "lastError" not in watch
    hub.wait_until(lambda: hub.log_count("events capability for Cam Motion: supported, saved on the camera"),
                   what="the events capability saved")
    push = PushListener(hub.port)
    try:
        hub.wait_until(lambda: push.messages, what="the hello")
        hello = push.messages[0]
        assert hello["type"] == "hello" and hello["motion"]["cam-motion"] in ("quiet", "unknown"), hello
        # Asked again by hand, the watch subscribes anew and says so.
        assert hub.call("POST", "/api/v1/events/watches/cam-motion/retry")[0] == 200
        hub.wait_until(lambda: any(m["type"] == "watch" and m["cameraId"] == "cam-motion" and m["state"] == "watching"
                                   for m in push.messages), what="the watching push")
        hub.wait_until(lambda: (hub.events()["watches"] and
                                any(m["type"] == "motion" and m["state"] == "quiet" for m in push.messages)),
                       what="the quiet push")
        # The event still shows the block; the still taken when motion ends is the scene at rest.
        hub.frame("cam-motion_sub", rig.pictures["moved"])
        rig.motion(True)
        event = hub.wait_until(lambda: [e for e in hub.events(camera="cam-motion")["events"] if e.get("imagePath")],
                               what="the event with its still")[0]
        hub.frame("cam-motion_sub", rig.pictures["rest"])
        rig.motion(False)
        event = hub.wait_until(lambda: [e for e in hub.events(camera="cam-motion")["events"] if e.get("boxes")],
                               what="the event's motion boxes")[0]
        hub.wait_until(lambda: quiet_after_active(push.messages), what="the quiet push after the motion")
    finally:
        push.close()
    page = hub.events(camera="cam-motion")
    assert page["total"] == 1 and len(page["events"]) == 1
    assert event["type"] == "motion" and event["source"] == "onvif"
    assert event["id"] == fnv_id("cam-motion", parse(event["time"]))
    assert event["image"] == f"/api/v1/events/{event['id']}/image.jpg"
    (box,) = event["boxes"]
    assert box["label"] == "motion"
    # The block covers x 0.3-0.5 and y 0.3-0.6 of the frame; area scaling may widen it by a cell.
    assert abs(box["x"] - 0.3) <= 0.03 and abs(box["w"] - 0.2) <= 0.05, box
    assert abs(box["y"] - 0.3) <= 0.04 and abs(box["h"] - 0.3) <= 0.06, box
    assert all(round(v, 4) == v for v in box.values() if isinstance(v, float))
    types = [(m["type"], m.get("state")) for m in push.messages]
    active = types.index(("motion", "active"))
    assert ("motion", "quiet") in types[active:] and ("event", None) in types[active:], types

    # The still: a JPEG at its place under the recordings, indexed as an event image of the sub stream.
    relative = f"cam-motion/events/{event['id']}.jpg"
    assert event["imagePath"] == relative
    assert (hub.recordings / relative).stat().st_size > 0
    assert hub.sql("SELECT kind, quality, duration_ms FROM segments WHERE path = ?", relative) == [
        ("eventImage", "sub", 0)]
    status, headers, body = hub.call("GET", event["image"])
    assert status == 200 and headers["content-type"] == "image/jpeg"
    assert body == rig.pictures["moved"].read_bytes()
    assert any("/api/frame.jpeg?src=cam-motion_sub" in line for line in hub.engine_requests())


def test_detections_merge_into_the_event_and_are_checked(rig):
    hub = rig.hub
    key = "cam-app"
    hub.wait_watch(key, "noEvents")
    assert hub.log_count("not watching App Cam: its motion is set to software detection") == 1
    now = datetime.now(timezone.utc).replace(microsecond=0)
    bucket = now - timedelta(seconds=(now.timestamp() % 30))
    status, _, first = hub.call("POST", "/api/v1/events/detections",
                                {"cameraId": key, "type": "motion", "time": iso(bucket + timedelta(seconds=2))})
    assert status == 200, first
    assert first["source"] == "sidecar" and first.get("imagePath") == f"cam-app/events/{first['id']}.jpg"
    status, _, person = hub.call("POST", "/api/v1/events/detections",
                                 {"cameraId": key, "type": "person", "time": iso(bucket + timedelta(seconds=20)),
                                  "labels": ["adult", 3], "source": "npu"})
    assert status == 200, person
    assert person["id"] == first["id"] == fnv_id(key, bucket)
    assert (person["type"], person["source"], person["labels"]) == ("person", "sidecar", ["adult"])
    assert person["time"] == iso(bucket + timedelta(seconds=2))
    cases = [
        ({"cameraId": key, "type": "Person"}, 400, "type must be one of motion, person, vehicle, package, animal"),
        ({"cameraId": key, "type": "person", "time": True}, 400, "time must be an ISO 8601 instant"),
        ({"type": "person"}, 400, "cameraId is required"),
        ({"cameraId": "no-such", "type": "person"}, 404, "no such camera"),
        ("[1, 2", 400, "body must be JSON"),
    ]
    for body, code, text in cases:
        status, _, answer = hub.call("POST", "/api/v1/events/detections", body)
        assert (status, answer["error"]) == (code, text), body

    # Annotations fill what is empty and never replace what is there.
    path = f"/api/v1/events/{person['id']}"
    status, _, patched = hub.call("PATCH", path, {"caption": "the postman", "type": "vehicle"})
    assert status == 200 and patched["caption"] == "the postman" and patched["type"] == "person"
    status, _, patched = hub.call("PATCH", path, {"caption": "a cat"})
    assert patched["caption"] == "the postman" and patched["source"] == "sidecar"
    assert hub.call("PATCH", path, {"caption": 5})[0] == 400
    assert hub.call("PATCH", "/api/v1/events/0000000000000000", {})[2]["error"] == "no such event"
    vehicle = hub.call("POST", "/api/v1/events/detections",
                       {"cameraId": key, "type": "vehicle", "time": iso(bucket - timedelta(seconds=60))})[2]
    assert hub.call("PATCH", f"/api/v1/events/{vehicle['id']}", {"type": "person"})[2]["type"] == "vehicle"


def test_paging_walks_to_the_end_with_a_fixed_total(rig):
    hub = rig.hub
    base = datetime(2025, 6, 1, 12, 0, tzinfo=timezone.utc)
    rows = [("p1", base), ("p2", base + timedelta(minutes=1)), ("p3a", base + timedelta(minutes=2)),
            ("p3b", base + timedelta(minutes=2)), ("p5", base + timedelta(minutes=3))]
    for event_id, when in rows:
        hub.sql("INSERT INTO events (id, camera_id, time_utc, type, source, updated_at) VALUES (?, 'cam-page', ?, "
                "'motion', 'onvif', ?)", event_id, iso(when), iso(when))
    window = {"from": iso(base), "to": iso(base + timedelta(hours=1))}
    seen, cursor, pages = [], None, 0
    while True:
        page = hub.events(limit=2, **window, **({"before": cursor} if cursor else {}))
        assert page["total"] == 5
        seen += [e["id"] for e in page["events"]]
        pages += 1
        cursor = page.get("nextCursor")
        if not cursor or pages > 5:
            break
    assert pages == 3 and seen == ["p5", "p3b", "p3a", "p2", "p1"]
    assert len(hub.events(limit=0, **window)["events"]) == 1
    assert len(hub.events(limit=5000, **window)["events"]) == 5
    assert hub.events(limit="x", camera="", **window)["total"] == 0


def test_a_camera_without_an_events_service_is_not_watched(rig):
    hub = rig.hub
    hub.wait_watch("cam-none", "noEvents")
    hub.wait_until(lambda: hub.log_count("events capability for Cam None: unsupported, saved on the camera"),
                   what="the unsupported capability saved")
    (doc,) = hub.sql("SELECT document FROM cameras WHERE id = 'cam-none'")
    assert json.loads(doc[0])["capabilities"]["events"]["state"] == "unsupported"


def test_a_refused_account_ends_in_sign_in_refused_without_showing_it(rig):
    hub = rig.hub
    hub.wait_watch("cam-refused", "signInRefused", timeout=60)
    assert hub.log_count("not watching Cam Refused: it refuses the sign-in the hub holds") >= 1
    assert WRONG not in hub.proc.output + json.dumps(hub.events()["watches"])


def test_stills_emptied_evicted_and_re_adopted_at_start(rig):
    hub = rig.hub
    made = []
    for offset in (0, 40, 80):
        when = datetime.now(timezone.utc) - timedelta(minutes=10, seconds=offset)
        made.append(hub.call("POST", "/api/v1/events/detections",
                             {"cameraId": "cam-app", "type": "animal", "time": iso(when)})[2])
    emptied, evicted, unindexed = made
    for e in made:
        assert e["imagePath"], e
    (hub.recordings / emptied["imagePath"]).write_bytes(b"")
    hub.sql("DELETE FROM segments WHERE path = ?", unindexed["imagePath"])
    hub.restart()
    hub.proc.wait_for(r"1 event still\(s\) re-adopted into the index", timeout=20)
    hub.proc.wait_for(r"1 event still\(s\) were zero bytes and are no longer claimed", timeout=20)
    assert hub.sql("SELECT kind FROM segments WHERE path = ?", unindexed["imagePath"]) == [("eventImage",)]
    assert hub.sql("SELECT image_path, boxes FROM events WHERE id = ?", emptied["id"]) == [(None, None)]
    assert not (hub.recordings / emptied["imagePath"]).exists()
    assert hub.sql("SELECT 1 FROM segments WHERE path = ?", emptied["imagePath"]) == []
    status, headers, body = hub.call("GET", f"/api/v1/events/{emptied['id']}/image.jpg")
    assert (status, body["error"]) == (404, "no image")
    (hub.recordings / evicted["imagePath"]).unlink()
    status, headers, body = hub.call("GET", f"/api/v1/events/{evicted['id']}/image.jpg")
    assert (status, body["error"], headers["cache-control"]) == (410, "that image has been evicted", "no-store")
    # A stored path that leaves the recordings folder is never served.
    hub.sql("UPDATE events SET image_path = '../state/nvhub.db' WHERE id = ?", evicted["id"])
    assert hub.call("GET", f"/api/v1/events/{evicted['id']}/image.jpg")[0] == 404


def listing_times(hub, count=9):
    """How long each of a few event listings takes; one that waited on the storage takes the guard's 10 s."""
    took = []
    for _ in range(count):
        started = time.monotonic()
        hub.events()
        took.append(time.monotonic() - started)
    return took


def test_a_storage_that_hangs_answers_503_and_ends_the_walk(rig, tmp_path):
    hub = rig.hub
    switch = tmp_path / "hang"
    switch.write_text("")
    try:
        hub.restart({"NVHUB_TEST_FOOTAGE_HANG": str(switch)})
        event = next(e for e in hub.events(camera="cam-app", limit=50)["events"] if e.get("image"))
        assert_loop_answered(listing_times(hub), held_s=10)
        status, headers, body = hub.call("GET", event["image"])
        assert status == 503 and body["error"] == "the recording disk is not answering. Try again in a moment."
        assert headers["cache-control"] == "no-store"
        assert_loop_answered(listing_times(hub), held_s=10)
        hub.proc.wait_for(r"event stills: the storage stopped answering at row 1 of \d+; the walk ended there",
                          timeout=20)
    finally:
        switch.unlink()
    hub.restart(remove_env=["NVHUB_TEST_FOOTAGE_HANG"])


def test_without_ffmpeg_events_keep_their_stills_and_carry_no_boxes(rig, tmp_path):
    hub = rig.hub
    # The search path of this machine less ffmpeg.
    bare = tmp_path / "bin"
    bare.mkdir()
    for folder in ("/usr/local/bin", "/usr/bin", "/bin"):
        for entry in pathlib.Path(folder).iterdir():
            if entry.name not in ("ffmpeg", "ffprobe") and not (bare / entry.name).exists():
                (bare / entry.name).symlink_to(entry)
    path = hub.env.get("PATH", os.environ["PATH"])
    try:
        hub.restart({"PATH": str(bare)})
        assert hub.log_count("motion boxes: off, this Hub has no ffmpeg to reduce stills with.") == 1
        when = datetime.now(timezone.utc) - timedelta(minutes=30)
        status, _, event = hub.call("POST", "/api/v1/events/detections",
                                    {"cameraId": "cam-app", "type": "package", "time": iso(when)})
        assert status == 200 and event["imagePath"] and "boxes" not in event, event
    finally:
        hub.restart({"PATH": path})


def test_a_faulting_camera_backs_off_parks_and_is_asked_again(rig):
    hub = rig.hub
    hub.wait_watch("cam-fault", "degraded")
    watch = hub.wait_watch("cam-fault", "parked", timeout=160)
    assert watch["restarts"] >= 8 and "failingSince" in watch and watch["lastError"]
    lines = [line for line in hub.proc.lines if line.startswith("motion watch for Cam Fault failed")]
    delays = [int(line.rsplit("back in ", 1)[1].rstrip("s")) for line in lines[:8]]
    assert delays == [1, 2, 4, 8, 16, 30, 30, 30], lines
    assert hub.log_count("NV-KEP-018: motion watch for Cam Fault parked: ") == 1
    creates = lambda: sum(r["operation"] == "CreatePullPointSubscription" for r in rig.cams["cam-fault"].requests())
    before = creates()
    status, _, answer = hub.call("POST", "/api/v1/events/watches/cam%2Dfault/retry")
    assert status == 200 and answer["cameraId"] == "cam-fault", answer
    hub.wait_until(lambda: creates() > before, what="a new subscription after the retry")
    assert hub.call("POST", "/api/v1/events/watches/nobody/retry")[2]["error"] == "no motion watch for that camera"
    everything = hub.proc.output + json.dumps(hub.events()["watches"])
    assert PASSWORD not in everything and WRONG not in everything


def test_removing_a_camera_deletes_its_events_and_a_stop_gives_subscriptions_back(rig):
    hub = rig.hub
    assert hub.sql("SELECT COUNT(*) FROM events WHERE camera_id = 'cam-app'")[0][0] > 0
    status, _, body = hub.call("DELETE", "/api/v1/cameras/cam-app")
    assert status == 200, body
    assert hub.sql("SELECT COUNT(*) FROM events WHERE camera_id = 'cam-app'") == [(0,)]

    cam = rig.cams["cam-motion"]
    hub.wait_watch("cam-motion", "watching")
    hub.wait_until(lambda: any(r["operation"] == "PullMessages" for r in cam.requests()), what="a pull")
    sent = time.time()
    assert hub.proc.stop(signal.SIGTERM) == 0
    unsubscribed = [r for r in cam.requests() if r["operation"] == "Unsubscribe" and r["at"] >= sent - 0.05]
    assert unsubscribed and unsubscribed[0]["at"] - sent < 2.0, cam.requests()[-3:]
