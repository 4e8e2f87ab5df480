"""Multicast WS-Discovery, only inside network namespaces this test makes: the client's probe leaves the hub's
namespace by a veth pair and reaches the fake camera in the other."""

import os

import pytest

from netns_helpers import veth_namespaces
from onvif_helpers import FakeCamera, cli


@pytest.fixture
def netns():
    """Two namespaces joined by a veth pair: the hub's (its multicast route out of the pair) and the camera's."""
    subnet = f"10.233.{os.getpid() % 250 + 1}"
    with veth_namespaces("nvonvif", f"{subnet}.1/24", f"{subnet}.2/24") as (hub, camera, _, _):
        yield hub, camera, f"{subnet}.2"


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
