"""Camera clocks through onvif_cli against the fake camera on loopback addresses: a read unsigned first and signed
with the offset a refusal's Date header tells, a correction that keeps the camera's own zone, a zone mismatch
left alone, a sync with the hub's zone spelled as the camera wants it, and a camera too slow to answer."""

import time

import pytest

from onvif_helpers import FakeCamera, check_answers, check_bodies, cli, pick_address

USER, PASSWORD = "admin", "Cl0ck-pw"


def camera(start_program, tmp_path, **changes):
    s = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}}
    s.update(changes)
    address = pick_address(need_ports=[8899])
    return FakeCamera(start_program, tmp_path, s, address, 8899, extra=("--no-rtsp",))


def clock(cam, *args, user=USER, password=PASSWORD, env=None, timeout=90):
    out, log = cli("clock", "--host", f"{cam.address}:{cam.port}", "--label", f"Door ({cam.address})", "--user", user,
                   "--password", password, *args, env=env, timeout=timeout)
    assert len(out) == 1 and out[0]["ok"], (out, log)
    return out[0], log


def clock_requests(cam, operation):
    return [r for r in cam.requests() if r["operation"] == operation]


def signed(request):
    return "UsernameToken" in request["body"]


def test_a_fast_camera_is_read_without_signing_in(start_program, tmp_path):
    cam = camera(start_program, tmp_path, clock_offset_s=90, clock={"type": "Manual", "dst": "false", "tz": "UTC0"})
    out, log = clock(cam, "--action", "read")
    assert out["state"] == "off" and out["offsetSeconds"] == 90, out
    assert out["timeType"] == "Manual"
    assert f"[clock] Door ({cam.address}): off, 1 min 30 s fast, time type Manual" in log
    reads = clock_requests(cam, "GetSystemDateAndTime")
    assert reads and not any(signed(r) for r in reads)
    assert PASSWORD not in log
    check_bodies(cam)
    check_answers(cam)


def test_a_bare_refusal_dated_an_hour_ahead_is_signed_for_the_cameras_hour(start_program, tmp_path):
    cam = camera(start_program, tmp_path, clock_offset_s=3600, anonymous_clock=False, auth_failure="digest401")
    out, log = clock(cam, "--action", "read")
    # The camera took the signed read: its digest check allows 300 s, so Created was shifted by about an hour.
    signed_reads = [r for r in clock_requests(cam, "GetSystemDateAndTime") if signed(r)]
    assert signed_reads and signed_reads[-1]["status"] == 200, cam.requests()
    assert out["state"] == "zoneMismatch" and out["zoneHours"] == 1, out

    out, log = clock(cam, "--action", "read", password="wrong")
    assert out["state"] == "unknown" and out["reason"] == "refused", out
    assert out["detail"] == "anonymously: HTTP 401; signed in: HTTP 401"
    assert "wrong" not in log.replace("wrong password", "")
    check_bodies(cam)


def test_correct_writes_the_cameras_own_zone_back(start_program, tmp_path):
    zone = "CET-1CEST,M3.5.0,M10.5.0/3"
    cam = camera(start_program, tmp_path, clock_offset_s=-300, clock={"type": "NTP", "dst": "true", "tz": zone})
    out, log = clock(cam, "--action", "correct")
    writes = clock_requests(cam, "SetSystemDateAndTime")
    assert len(writes) == 1 and writes[0]["status"] == 200, log
    assert f"<tt:TZ>{zone}</tt:TZ>" in writes[0]["body"]
    assert "<tds:DaylightSavings>true</tds:DaylightSavings>" in writes[0]["body"]
    assert out["fix"]["result"] == "corrected" and out["fix"]["typeBefore"] == "NTP", out
    assert "its time type was NTP and is Manual now" in log
    after, _ = clock(cam, "--action", "read")
    assert abs(after["offsetSeconds"]) <= 2, after
    check_bodies(cam)
    check_answers(cam)


def test_correct_leaves_a_whole_hour_alone(start_program, tmp_path):
    cam = camera(start_program, tmp_path, clock_offset_s=7200)
    out, log = clock(cam, "--action", "correct")
    assert out["state"] == "zoneMismatch"
    assert "left alone" in log
    assert clock_requests(cam, "SetSystemDateAndTime") == []


def test_sync_sends_the_hubs_zone_in_letters_then_quoted_after_a_zone_fault(start_program, tmp_path):
    cam = camera(start_program, tmp_path, set_clock={"mode": "take", "refuse_zone": "letters"})
    out, log = clock(cam, "--action", "sync", env={"TZ": "Europe/Berlin"})
    writes = clock_requests(cam, "SetSystemDateAndTime")
    assert len(writes) == 2, log
    assert "<tt:TZ>STD-1DST," in writes[0]["body"] and "InvalidTimeZone" in writes[0]["answer"]
    assert "<tt:TZ>&lt;+01&gt;-1&lt;+02&gt;," in writes[1]["body"] and writes[1]["status"] == 200
    assert "<tds:DaylightSavings>true</tds:DaylightSavings>" in writes[1]["body"]
    assert "which some firmware insists on" in log
    assert out["fix"]["result"] == "corrected" and out["fix"]["zone"].startswith("<+01>-1<+02>,"), out
    check_bodies(cam)
    check_answers(cam)


@pytest.mark.parametrize("mode, reason", [("ignore", "didNotTake"), ("204", "fault")])
def test_a_write_that_does_not_take_is_no_correction(start_program, tmp_path, mode, reason):
    cam = camera(start_program, tmp_path, clock_offset_s=-300, set_clock={"mode": mode})
    out, log = clock(cam, "--action", "correct")
    assert out["fix"]["result"] == "refused" and out["fix"]["reason"] == reason, (out, log)


@pytest.mark.parametrize("delay, line", [
    (40, "did not answer in time"),                  # each step is past its own 6 s
    (5, "gave up after 25 s without an answer"),     # each step in time, all of them together past 25 s
])
def test_a_camera_slower_than_the_limit_is_unknown_in_time(start_program, tmp_path, delay, line):
    cam = camera(start_program, tmp_path, delay_s=delay, clock_offset_s=-300)
    started = time.monotonic()
    out, log = clock(cam, "--action", "correct", timeout=60)
    took = time.monotonic() - started
    assert out["state"] == "unknown" and out["reason"] == "timedOut", out
    assert took <= 30, took
    assert line in log
