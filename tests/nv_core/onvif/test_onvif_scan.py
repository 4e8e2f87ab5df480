"""The camera scan through onvif_cli: a typed loopback range swept port by port, a confirmed fake camera and an
RTSP-only host, and a public range refused unswept inside a network namespace without routes."""

import subprocess

import pytest

from conftest import binary
from harness import hold_addresses, port_free
from onvif_helpers import RTSP_SERVER, FakeCamera, cli


def test_a_typed_range_finds_the_camera_and_the_rtsp_only_host(start_program, tmp_path):
    # A copy of the suite running beside this one binds the same two: wait for its test to end.
    if not (hold_addresses("127.0.0.2", "127.0.0.3") and port_free("127.0.0.2", 8899) and port_free("127.0.0.3", 554)):
        pytest.skip("127.0.0.2:8899 or 127.0.0.3:554 is taken")
    cam = FakeCamera(start_program, tmp_path, {"discovery": {"unicast": False}}, "127.0.0.2", 8899,
                     extra=("--no-rtsp",))
    rtsp = start_program(["/usr/bin/python3", RTSP_SERVER, "--address", "127.0.0.3", "--port", "554",
                          "--path", "/main"])
    rtsp.wait_for(r"rtsp-server: ready", timeout=30)
    [found], log = cli("scan", "--range", "127.0.0.2/31")
    by_ip = {c["ip"]: c for c in found}
    assert set(by_ip) == {"127.0.0.2", "127.0.0.3"}, (found, log)
    assert by_ip["127.0.0.2"]["verified"] and ":8899" in by_ip["127.0.0.2"]["serviceUrl"]
    assert by_ip["127.0.0.3"] == {"ip": "127.0.0.3", "serviceUrl": "http://127.0.0.3/onvif/device_service",
                                  "verified": False}
    assert [c["ip"] for c in found] == ["127.0.0.2", "127.0.0.3"]  # host order
    assert "GetSystemDateAndTime" in cam.operations()


def test_a_public_range_is_refused_and_not_swept():
    # A namespace of its own without routes: even a fault would send nothing anywhere.
    done = subprocess.run(["unshare", "--net", binary("onvif_cli"), "scan", "--range", "11.0.0.0/24"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
    assert "scan: 11.0.0.0/24 is not a local range" in done.stderr and "not swept" in done.stderr
