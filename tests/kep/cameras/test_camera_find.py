"""The probe, networks, subnet and scan routes on the real nvhub against the fake camera: a probe before an add,
an address where nothing answers, the scan of a typed loopback range, the saved subnets, and, only inside network
namespaces the test makes, the hub's networks and a scan without a range. Other requests are served meanwhile."""

import http.client
import json
import ssl
import subprocess
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR, binary
from harness import hold_addresses, port_free

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from netns_helpers import veth_namespaces  # noqa: E402
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, nobody_listens, pick_address  # noqa: E402
from test_daemon import LISTENING, request, start_hub  # noqa: E402

USER = "finder"
PASSWORD = "Pr8-probe-camera-pw"


def scenario(**changes):
    s = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}}
    s.update(changes)
    return s


@pytest.fixture
def replies():
    return []


def call(port, replies, method, path, body=None, timeout=60):
    status, doc = request(port, method, path, body=body, timeout=timeout)
    replies.append(json.dumps(doc))
    return status, doc


def assert_loop_free(times):
    """Answered meanwhile: a loop held by the probe or the scan would hold a request for seconds (their time
    limits); a loaded test machine may delay one answer by a little, never by that much."""
    assert times and sorted(times)[len(times) // 2] < 0.1 and times[-1] < 1.0, times


def list_times(port, seconds):
    """How long each GET /api/v1/cameras took, asked again and again for `seconds` on one kept connection, so
    that what is timed is the hub's answer, not a TLS handshake."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    times, deadline = [], time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            started = time.monotonic()
            conn.request("GET", "/api/v1/cameras")
            res = conn.getresponse()
            res.read()
            assert res.status == 200
            times.append(time.monotonic() - started)
            time.sleep(0.05)
    finally:
        conn.close()
    return sorted(times)


def in_background(fn):
    out = {}
    t = threading.Thread(target=lambda: out.update(value=fn()), daemon=True)
    t.start()
    return t, out


def test_probe_before_an_add(start_program, hub_env, tmp_path, replies):
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    slow = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(address,))
    cam = FakeCamera(start_program, tmp_path, scenario(), address, 8899)
    FakeCamera(start_program, tmp_path, scenario(delay_s=1.0), slow, 8899, extra=("--no-rtsp",))
    hub, port = start_hub(start_program, hub_env)

    status, report = call(port, replies, "POST", "/api/v1/cameras/probe",
                          {"host": f" {address} ", "username": USER, "password": PASSWORD})
    assert status == 200 and report["ok"] is True, report
    assert report["host"] == address and report["answeredOnvif"] is True
    assert (report["manufacturer"], report["model"], report["firmware"]) == ("Acme", "FC-1", "1.0.0")
    own = report["candidates"][0]
    assert (own["id"], own["origin"], own["reason"]) == ("plain-onvif", "camera", "2 streams published over ONVIF")
    assert own["verdict"] == "confirmed", own
    assert sum(c["recommended"] for c in report["candidates"]) == 1
    assert all(c["origin"] == "family" for c in report["candidates"][1:]) and len(report["candidates"]) <= 7
    assert report["snapshot"].startswith("data:image/jpeg;base64,")
    urls = [s["url"] for c in report["candidates"] for s in c["streams"]]
    assert urls and all(f"{USER}:***@" in u for u in urls), urls
    assert "GetSnapshotUri" in cam.operations()

    # An address where nothing listens: every candidate absent or not tried, one of them still recommended.
    quiet = pick_address(quiet_ports=CANDIDATE_PORTS + [554], avoid=(address, slow))
    status, report = call(port, replies, "POST", "/api/v1/cameras/probe",
                          {"host": quiet, "username": USER, "password": PASSWORD})
    assert status == 200 and report["answeredOnvif"] is False, report
    assert report["candidates"] and {c["verdict"] for c in report["candidates"]} <= {"absent", "notTried"}
    assert report["candidates"][0]["recommended"] is True and "snapshot" not in report

    # Other requests are served while a probe of a slow camera runs.
    t, out = in_background(lambda: request(port, "POST", "/api/v1/cameras/probe",
                                           {"host": slow, "username": USER, "password": PASSWORD}, timeout=120))
    time.sleep(0.5)
    times = list_times(port, 3)
    t.join(120)
    assert out["value"][0] == 200 and out["value"][1]["answeredOnvif"] is True, out
    replies.append(json.dumps(out["value"][1]))
    assert_loop_free(times)

    for body, error in [({"host": "a b"}, "host must be an IP address or a DNS name, without a port"),
                        ({"host": "x/y"}, "host must be an IP address or a DNS name, without a port"),
                        ({"host": "  "}, "host is required"),
                        ({"username": USER}, "host is required"),
                        ({"host": 5}, "host must be a string"),
                        ({"host": address, "password": ["x"]}, "password must be a string"),
                        (["not", "an", "object"], "the body must be a JSON object"),
                        ("{", "body must be JSON")]:
        status, doc = call(port, replies, "POST", "/api/v1/cameras/probe", body)
        assert (status, doc["error"]) == (400, error), body
    status, _ = call(port, replies, "GET", "/api/v1/system/log")
    assert hub.stop() == 0
    assert PASSWORD not in hub.output + "\n".join(replies)


def test_probe_at_an_onvif_port_no_sweep_tries(start_program, hub_env, tmp_path, replies):
    # 8091 is not among the ports the confirmation tries by itself: only the given port finds the camera.
    address = pick_address(need_ports=(8091,), quiet_ports=CANDIDATE_PORTS)
    FakeCamera(start_program, tmp_path, scenario(), address, 8091)
    hub, port = start_hub(start_program, hub_env)
    status, report = call(port, replies, "POST", "/api/v1/cameras/probe",
                          {"host": address, "username": USER, "password": PASSWORD, "onvifPort": 8091})
    assert status == 200 and report["answeredOnvif"] is True, report
    assert (report["manufacturer"], report["model"], report["firmware"]) == ("Acme", "FC-1", "1.0.0")
    own = report["candidates"][0]
    assert (own["id"], own["verdict"]) == ("plain-onvif", "confirmed"), own
    for bad in (0, 65536, "8091", 80.5):
        status, doc = call(port, replies, "POST", "/api/v1/cameras/probe",
                           {"host": address, "username": USER, "password": PASSWORD, "onvifPort": bad})
        assert (status, doc["error"]) == (400, "onvifPort must be a port (1 to 65535) or null"), bad
    assert hub.stop() == 0
    assert PASSWORD not in hub.output + "\n".join(replies)


def test_scan_of_a_typed_loopback_range_and_refused_ranges(start_program, hub_env, tmp_path, replies):
    # The range the sweep covers is fixed: 127.0.0.2 and 127.0.0.3, held while a copy of the suite beside this one
    # sweeps or serves them.
    held = hold_addresses("127.0.0.2", "127.0.0.3")
    free = [a for a in ("127.0.0.2", "127.0.0.3")
            if held and port_free(a, 8899) and all(nobody_listens(a, p) for p in CANDIDATE_PORTS)]
    if not free:
        pytest.skip("127.0.0.2 and 127.0.0.3 are both in use here")
    cam = FakeCamera(start_program, tmp_path, scenario(), free[0], 8899, extra=("--no-rtsp",))
    hub, port = start_hub(start_program, hub_env)

    t, out = in_background(lambda: request(port, "POST", "/api/v1/cameras/scan", {"range": " 127.0.0.2/31 "},
                                           timeout=120))
    time.sleep(0.2)
    times = list_times(port, 1.5)
    t.join(120)
    status, found = out["value"]
    replies.append(json.dumps(found))
    assert status == 200, found
    assert [c["ip"] for c in found["found"]] == [cam.address], found
    assert found["found"][0]["verified"] is True and ":8899" in found["found"][0]["serviceUrl"]
    assert found["searched"]["method"] == "a sweep of 127.0.0.2/31" and found["searched"]["range"] == "127.0.0.2/31"
    assert found["searched"]["subnets"] == []
    assert_loop_free(times)

    # A public or unreadable range is refused before anything is sent; a saved public subnet is never kept.
    for body, error in [({"range": "8.8.8.0/24"}, "range must be a local IPv4 range"),
                        ({"range": "a camera"}, "range must be a local IPv4 range"),
                        ({"range": 10}, "range must be a string"),
                        ([1], "the body must be a JSON object")]:
        status, doc = call(port, replies, "POST", "/api/v1/cameras/scan", body)
        assert status == 400 and doc["error"].startswith(error), (body, doc)
    assert "scan: the sweep of 8.8.8.0/24" not in hub.output

    ten = [f"127.0.{i}.0/24" for i in range(1, 6)] + [f"10.{i}.0.0/24" for i in range(1, 6)]
    status, saved = call(port, replies, "PUT", "/api/v1/cameras/networks/subnets",
                         {"subnets": ten[:3] + [" 127.0.1.0/24 ", 7, "8.8.8.0/24"] + ten[3:]})
    assert status == 200, saved
    assert saved["scanSubnets"] == ten[:8] and saved["rejected"] == ["8.8.8.0/24"] + ten[8:], saved
    status, networks = call(port, replies, "GET", "/api/v1/cameras/networks")
    assert networks["scanSubnets"] == ten[:8] and networks["maxScanSubnets"] == 8
    for body in [{"subnets": "10.0.0.0/24"}, {}]:
        status, doc = call(port, replies, "PUT", "/api/v1/cameras/networks/subnets", body)
        assert (status, doc["error"]) == (400, "subnets must be a list of CIDR ranges")
    status, cleared = call(port, replies, "PUT", "/api/v1/cameras/networks/subnets", {"subnets": []})
    assert (cleared["scanSubnets"], cleared["rejected"]) == ([], [])
    assert hub.stop() == 0
    assert PASSWORD not in hub.output + "\n".join(replies)


def ns_request(ns, port, method, path, body=None):
    argv = ["ip", "netns", "exec", ns, "curl", "-sk", "--max-time", "120", "-X", method, "-w", "\n%{http_code}",
            f"https://127.0.0.1:{port}{path}"]
    if body is not None:
        argv += ["-H", "content-type: application/json", "--data", json.dumps(body)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=130)
    text, _, code = done.stdout.rpartition("\n")
    return int(code), json.loads(text) if text.strip() else None


@pytest.fixture
def netns():
    with veth_namespaces("nvfind", "10.99.0.1/24", "10.99.0.2/24") as (hub, camera, _, _):
        yield hub, camera


def test_networks_and_a_scan_without_a_range_inside_namespaces(start_program, hub_env, tmp_path, netns):
    hub_ns, camera_ns = netns
    replies = []
    cam = FakeCamera(start_program, tmp_path, scenario(discovery={"unicast": False, "multicast": True}),
                     "10.99.0.2", 8899, extra=("--no-rtsp",), netns=camera_ns)
    hub = start_program(["ip", "netns", "exec", hub_ns, binary("nvhub")], env=hub_env)
    port = int(hub.wait_for(LISTENING).group(1))

    status, networks = ns_request(hub_ns, port, "GET", "/api/v1/cameras/networks")
    replies.append(json.dumps(networks))
    assert status == 200, networks
    [veth] = networks["interfaces"]
    assert (veth["address"], veth["cidr"], veth["prefix"], veth["hosts"]) == ("10.99.0.1", "10.99.0.0/24", 24, 254)

    status, found = ns_request(hub_ns, port, "POST", "/api/v1/cameras/scan")
    replies.append(json.dumps(found))
    assert status == 200, found
    assert [c["ip"] for c in found["found"]] == ["10.99.0.2"], (found, hub.output)
    assert found["found"][0]["serviceUrl"] == "http://10.99.0.2:8899/onvif/device_service"
    assert found["searched"]["method"] == "WS-Discovery, then a sweep of this hub's own subnet"
    assert [i["cidr"] for i in found["searched"]["interfaces"]] == ["10.99.0.0/24"]
    assert any(r["path"] == "ws-discovery" for r in cam.requests())

    # Asked of a hub whose namespace has no route out: a public range is refused all the same.
    status, doc = ns_request(hub_ns, port, "POST", "/api/v1/cameras/scan", {"range": "203.0.113.0/24"})
    assert status == 400 and doc["error"].startswith("range must be a local IPv4 range"), doc
    assert hub.stop() == 0
    assert PASSWORD not in hub.output + "\n".join(replies)
