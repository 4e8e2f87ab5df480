"""The scan without a typed range, only inside network namespaces this test makes (a veth pair on 10.99.0.0/24):
WS-Discovery finds the fake and nothing is swept; with the fake's multicast off the hub's own /24 is swept and
the fake is still found."""

import pytest

from netns_helpers import veth_namespaces
from onvif_helpers import FakeCamera, cli


@pytest.fixture
def netns():
    with veth_namespaces("nvscan", "10.99.0.1/24", "10.99.0.2/24") as (hub, camera, _, _):
        yield hub, camera


@pytest.mark.parametrize("multicast", [True, False], ids=["ws-discovery", "own-subnet-sweep"])
def test_a_scan_without_range(start_program, tmp_path, netns, multicast):
    hub, camera = netns
    scenario = {"discovery": {"unicast": False, "multicast": multicast}}
    cam = FakeCamera(start_program, tmp_path, scenario, "10.99.0.2", 8899, extra=("--no-rtsp",), netns=camera)
    [found], log = cli("scan", netns=hub, timeout=120)
    assert [c["ip"] for c in found] == ["10.99.0.2"], (found, log)
    assert found[0]["verified"] and found[0]["serviceUrl"] == "http://10.99.0.2:8899/onvif/device_service"
    swept = "scan: no netmask reported for 10.99.0.1, sweeping its /24" in log
    assert swept == (not multicast), log
    probes = [r for r in cam.requests() if r["path"] == "ws-discovery"]
    assert bool(probes) == multicast
    cam.program.stop()
