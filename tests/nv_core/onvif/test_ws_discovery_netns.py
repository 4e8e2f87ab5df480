"""Multicast WS-Discovery, only inside network namespaces this test makes: the client's probe leaves the hub's
namespace by a veth pair and reaches the fake camera in the other."""

import os
import shutil
import subprocess

import pytest

from onvif_helpers import FakeCamera, cli


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20, check=check)


@pytest.fixture
def netns():
    """Two namespaces joined by a veth pair: the hub's (its multicast route out of the pair) and the camera's."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and iproute2 to make a network namespace")
    pid = os.getpid()
    hub, camera = f"nvonvif{pid}h", f"nvonvif{pid}c"
    a, b = f"nvoa{pid % 100000}", f"nvob{pid % 100000}"
    subnet = f"10.233.{pid % 250 + 1}"
    if ip("netns", "add", hub, check=False).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    try:
        ip("netns", "add", camera)
        ip("-n", hub, "link", "add", a, "type", "veth", "peer", "name", b)
        ip("-n", hub, "link", "set", b, "netns", camera)
        ip("-n", hub, "addr", "add", f"{subnet}.1/24", "dev", a)
        ip("-n", camera, "addr", "add", f"{subnet}.2/24", "dev", b)
        for ns, dev in ((hub, "lo"), (hub, a), (camera, "lo"), (camera, b)):
            ip("-n", ns, "link", "set", dev, "up")
        ip("-n", hub, "route", "add", "224.0.0.0/4", "dev", a)
        ip("-n", camera, "route", "add", "224.0.0.0/4", "dev", b)
        yield hub, camera, f"{subnet}.2"
    finally:
        ip("netns", "delete", hub, check=False)
        ip("netns", "delete", camera, check=False)


def test_multicast_probe_finds_the_fake_with_its_name(start_program, tmp_path, netns):
    hub, camera, camera_address = netns
    scenario = {"discovery": {"unicast": False, "multicast": True, "uuid": "0a1b2c3d-0000-4000-8000-00000000beef",
                              "scopes": ["onvif://www.onvif.org/name/Garden_Cam%20Two",
                                         "onvif://www.onvif.org/hardware/GC-2"]}}
    cam = FakeCamera(start_program, tmp_path, scenario, camera_address, 8899, extra=("--no-rtsp",), netns=camera)
    [found], log = cli("discover", netns=hub)
    assert found == [{"ip": camera_address, "serviceUrl": f"http://{camera_address}:8899/onvif/device_service",
                      "verified": True, "manufacturer": "Garden Cam Two", "model": "GC-2",
                      "endpointReference": "0a1b2c3d-0000-4000-8000-00000000beef"}]
    assert "ws-discovery: 1 camera(s) answered in 4000 ms" in log
    # The probe and its repeat both reached the camera; only one record came of them.
    probes = [r for r in cam.requests() if r["path"] == "ws-discovery"]
    assert len(probes) == 2
    assert "dn:NetworkVideoTransmitter" in probes[0]["body"]
    cam.program.stop()
