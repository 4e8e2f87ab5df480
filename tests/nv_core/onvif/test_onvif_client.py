"""The hub's ONVIF client (driven by tools/onvif_cli) against the fake camera and the RTSP test server on
loopback addresses: stream resolution, sign-in failures, learned ports, lens expansion, service addresses on
another host, host confirmation, and the SOAP bodies the client sends."""

import json
import os
import shutil
import socket
import subprocess
import threading

import pytest

from netns_helpers import ip
from onvif_helpers import (CANDIDATE_PORTS, FakeCamera, check_answers, check_bodies, cli, free_port, pick_address,
                           start_rtsp)

USER, PASSWORD = "admin", "Pa55-w0rd:x"

H264_AND_JPEG = [
    {"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/main"},
    {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1", "path": "/sub"},
    {"token": "snap", "encoding": "JPEG", "width": 640, "height": 360, "source": "vs1", "path": "/jpeg"},
]


def scenario(**changes):
    s = {"user": USER, "password": PASSWORD, "profiles": H264_AND_JPEG, "discovery": {"unicast": False}}
    s.update(changes)
    return s


class ConnectionRecorder:
    """A listener that counts the connections made to it."""

    def __init__(self, address, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    def close(self):
        self.sock.close()


def resolve(*args, **kw):
    out, log = cli("resolve", "--camera-db", "none", *args, **kw)
    return out, log


def test_resolution_on_a_searched_port_then_on_the_learned_one(start_program, tmp_path):
    # A quiet address where only the fake's 8899 and the recorder's 8000 answer among the candidate ports.
    address = pick_address(need_ports=(8899, 8000), quiet_ports=CANDIDATE_PORTS)
    recorder = ConnectionRecorder(address, 8000)
    try:
        cam = FakeCamera(start_program, tmp_path, scenario(stream_host="10.20.30.40"), address, 8899)
        runs, log = resolve("--ip", address, "--user", USER, "--password", PASSWORD, "--repeat", "2")
        tested_during_search = recorder.count
    finally:
        recorder.close()

    assert len(runs) == 2
    for r in runs:
        assert r["source"] == "onvif" and r["message"] is None
        assert [s["name"] for s in r["streams"]] == ["Main", "Sub"]
        for s in r["streams"]:
            assert s["url"].startswith(f"rtsp://admin:Pa55-w0rd%3Ax@{address}:{cam.rtsp_port}/")
    assert "skipping JPEG profile snap" in log
    # The port search touched 8000 once; the second run dialled only the learned port.
    assert tested_during_search == 1
    assert cam.operations().count("GetSystemDateAndTime") == 2
    assert "GetStreamUri" in cam.operations()
    assert all(r["local"] == f"{address}:8899" for r in cam.requests())

    probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name", "-of", "json", runs[0]["streams"][0]["url"]],
                           capture_output=True, text=True, timeout=30)
    assert json.loads(probe.stdout)["streams"][0]["codec_name"] == "h264", probe.stderr
    assert check_bodies(cam) >= 6
    assert check_answers(cam) >= 6


def test_wrong_password_and_dead_host_say_why_without_the_password(start_program, tmp_path):
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(start_program, tmp_path, scenario(), address, 8899)
    wrong = "Wr0ng-Secret-77"
    [info], log = cli("info", "--host", address, "--user", USER, "--password", wrong)
    assert info["ok"] is False and info["authRejected"] is True and info["code"] == "NV-AUTH-001"
    assert info["error"].startswith(f"ONVIF on {address} rejected the sign-in.")
    assert wrong not in json.dumps(info) + log

    # ONVIF's default policy opens the session unsigned; the refusal comes at the first signed question, here as
    # the bare HTTP 401 of a camera set to HTTP Digest.
    assert cam.operations()[:3] == ["GetSystemDateAndTime", "GetServices", "GetDeviceInformation"]
    digest_address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(address,))
    FakeCamera(start_program, tmp_path, scenario(auth_failure="digest401"), digest_address, 8899, extra=("--no-rtsp",))
    [info], log = cli("info", "--host", digest_address, "--user", USER, "--password", wrong)
    assert info["ok"] is False and info["authRejected"] is True and info["code"] == "NV-AUTH-001"
    assert "SEPARATE ONVIF user" in info["error"] and "HTTP 401" in info["error"]

    dead = pick_address(quiet_ports=CANDIDATE_PORTS, avoid=(address, digest_address))
    [info], log = cli("info", "--host", dead, "--user", USER, "--password", wrong)
    assert info["ok"] is False and info["authRejected"] is False
    assert info["error"].startswith(f"Could not reach ONVIF on {dead} (tried port(s): 80).")
    assert wrong not in json.dumps(info) + log
    check_bodies(cam)


def test_camera_information(start_program, tmp_path):
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    interfaces = [{"enabled": False, "mac": "aa:aa:aa:aa:aa:01"}, {"enabled": True, "mac": "aa:aa:aa:aa:aa:02"}]
    cam = FakeCamera(start_program, tmp_path, scenario(interfaces=interfaces, ptz={"zoom": True}, manufacturer=None),
                     address, 8899)
    [info], _ = cli("info", "--host", f"{address}:8899", "--user", USER, "--password", PASSWORD)
    assert info == {"ok": True, "manufacturer": "Unknown", "model": "FC-1", "hasPtz": True, "hasImaging": True,
                    "firmwareVersion": "1.0.0", "serialNumber": "SN0001", "mac": "aa:aa:aa:aa:aa:02"}
    [done], _ = cli("reboot", "--host", f"{address}:8899", "--user", USER, "--password", PASSWORD)
    assert done == {"ok": True} and "SystemReboot" in cam.operations()
    assert check_bodies(cam) >= 6
    assert check_answers(cam) >= 6


def test_media2_and_answers_that_break_the_typed_reading(start_program, tmp_path):
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(start_program, tmp_path, scenario(media2=True, media1=False), address, 8899)
    [r], _ = resolve("--ip", address, "--service-url", f"http://{address}:{cam.port}/onvif/device_service",
                     "--user", USER, "--password", PASSWORD)
    assert [s["name"] for s in r["streams"]] == ["Main", "Sub"]
    assert {q["namespace"] for q in cam.requests() if q["operation"] == "GetProfiles"} == \
        {"http://www.onvif.org/ver20/media/wsdl"}
    check_bodies(cam)

    # A Media1-only camera whose profiles break the schema is read leniently.
    address2 = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS, avoid=(address,))
    broken = FakeCamera(start_program, tmp_path, scenario(**{"break": ["profile_width"]}), address2, 8899)
    [r], log = resolve("--ip", address2, "--service-url", f"http://{address2}:8899/onvif/device_service",
                       "--user", USER, "--password", PASSWORD)
    # The widths are no numbers, so no stream has a size: they keep the camera's order, unnamed by role.
    assert [s["name"] for s in r["streams"]] == ["Stream 1", "Stream 2"]
    assert "reading the answer leniently" in log and "3 read leniently" in log
    check_bodies(broken)


def test_a_media1_camera_writing_its_profiles_in_the_schema_namespace(start_program, tmp_path):
    # tt:Profiles in place of trt:Profiles: the typed reading finds none of its own, so the lenient one reads them.
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(start_program, tmp_path, scenario(**{"break": ["profile_namespace"]}), address, 8899)
    [r], log = resolve("--ip", address, "--service-url", f"http://{address}:8899/onvif/device_service",
                       "--user", USER, "--password", PASSWORD)
    assert r["source"] == "onvif" and [s["name"] for s in r["streams"]] == ["Main", "Sub"]
    assert f"GetProfiles on {address}:8899: the typed parse failed" in log and "3 read leniently" in log
    check_bodies(cam)


def test_service_addresses_on_another_host_are_moved_onto_the_camera(start_program, tmp_path):
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    elsewhere = pick_address(avoid=(address,))
    recorder = ConnectionRecorder(elsewhere, 0)
    try:
        cam = FakeCamera(start_program, tmp_path,
                         scenario(advertise=f"{elsewhere}:{recorder.port}", ptz={"zoom": False}), address, 8899)
        [r], _ = resolve("--ip", address, "--user", USER, "--password", PASSWORD)
        [info], _ = cli("info", "--host", address, "--user", USER, "--password", PASSWORD)
    finally:
        recorder.close()
    assert r["source"] == "onvif" and len(r["streams"]) == 2
    assert info["ok"] and info["hasPtz"] is True
    assert recorder.count == 0
    assert {q["local"] for q in cam.requests()} == {f"{address}:8899"}
    assert {"GetProfiles", "GetConfigurations"} <= set(cam.operations())
    check_bodies(cam)


def test_template_paths_lenses_and_nothing(start_program):
    # No ONVIF: the built-in templates are probed and the one that plays is kept.
    address = pick_address(quiet_ports=CANDIDATE_PORTS)
    port = start_rtsp(start_program, address, ["/Streaming/Channels/101"])
    [r], _ = resolve("--ip", address, "--rtsp-port", str(port))
    assert r["source"] == "verifiedTemplate"
    assert [s["url"] for s in r["streams"]] == [f"rtsp://{address}:{port}/Streaming/Channels/101"]

    # A family template whose paths carry a channel: channels 2 and 3 answer, 4 and the control path do not.
    address = pick_address(quiet_ports=CANDIDATE_PORTS, avoid=(address,))
    paths = [f"/Preview_0{c}_{kind}" for c in (1, 2, 3) for kind in ("main", "sub")]
    port = start_rtsp(start_program, address, paths)
    [r], _ = resolve("--ip", address, "--rtsp-port", str(port), "--maker", "Reolink")
    assert r["source"] == "verifiedTemplate"
    assert [s["name"] for s in r["streams"]] == ["Lens 1 Main", "Lens 1 Sub", "Lens 2 Main", "Lens 2 Sub",
                                                 "Lens 3 Main", "Lens 3 Sub"]
    assert [s["lensNumber"] for s in r["streams"]] == [1, 1, 2, 2, 3, 3]

    # Nothing answers at all.
    dead = pick_address(quiet_ports=CANDIDATE_PORTS + [554])
    [r], _ = resolve("--ip", dead, "--user", USER, "--password", PASSWORD)
    assert r["source"] == "none" and r["streams"] == []
    assert r["message"].startswith(f"Could not reach ONVIF on {dead} (tried port(s): 80).")
    assert PASSWORD not in r["message"]


def test_host_confirmation(start_program, tmp_path):
    # A device service that wants a sign-in even for its clock answers 401 with a fault: still ONVIF.
    address = pick_address(quiet_ports=CANDIDATE_PORTS)
    port = free_port(address)
    cam = FakeCamera(start_program, tmp_path, scenario(anonymous_clock=False), address, port, extra=("--no-rtsp",))
    [c], _ = cli("confirm", "--host", address, "--open-port", str(port), "--probe-ms", "300")
    assert c == {"ip": address, "serviceUrl": f"http://{address}:{port}/onvif/device_service", "verified": True}
    assert [r["status"] for r in cam.requests()] == [401] and "onvif.org/ver10/device" not in cam.requests()[0]["answer"]

    # The same camera set to HTTP Digest answers a bare 401, as any web server behind Digest would: not ONVIF.
    bare = pick_address(quiet_ports=CANDIDATE_PORTS, avoid=(address,))
    bare_port = free_port(bare)
    FakeCamera(start_program, tmp_path, scenario(anonymous_clock=False, auth_failure="digest401"), bare, bare_port,
               extra=("--no-rtsp",))
    [c], log = cli("confirm", "--host", bare, "--open-port", str(bare_port), "--probe-ms", "300")
    assert c is None and f"confirm {bare}: no WS-Discovery or ONVIF device-service answer" in log

    # A direct WS-Discovery answer names the camera.
    address = pick_address(quiet_ports=CANDIDATE_PORTS, udp_ports=(3702,), avoid=(address, bare))
    port = free_port(address)
    discovery = {"unicast": True, "scopes": ["onvif://www.onvif.org/name/Lobby_Cam%20Pro",
                                             "onvif://www.onvif.org/hardware/FC-9"]}
    FakeCamera(start_program, tmp_path, scenario(discovery=discovery), address, port, extra=("--no-rtsp",))
    [c], _ = cli("confirm", "--host", address)
    assert c["ip"] == address and c["manufacturer"] == "Lobby Cam Pro" and c["model"] == "FC-9"
    assert c["serviceUrl"] == f"http://{address}:{port}/onvif/device_service"

    # Nothing there.
    dead = pick_address(quiet_ports=[80, 8000, 8899])
    [c], log = cli("confirm", "--host", dead, "--probe-ms", "300", "--http-ms", "500")
    assert c is None and f"confirm {dead}: no WS-Discovery or ONVIF device-service answer" in log
    check_bodies(cam)


@pytest.fixture
def private_loopback():
    """A network namespace of this test's own, whose loopback nobody else uses: 127.0.0.1 and the name localhost
    are free there."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and iproute2 to make a network namespace")
    name = f"nvonvifname{os.getpid()}"
    if ip("netns", "add", name, check=False).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    try:
        ip("-n", name, "link", "set", "lo", "up")
        yield name
    finally:
        ip("netns", "delete", name, check=False)


def test_a_camera_given_by_host_name_is_searched_on_the_candidate_ports(start_program, tmp_path, private_loopback):
    # The name resolves (asynchronously, with a limit) and its address is searched like a literal: 8000 is found.
    cam = FakeCamera(start_program, tmp_path, scenario(), "127.0.0.1", 8000, extra=("--no-rtsp",),
                     netns=private_loopback)
    [info], log = cli("info", "--host", "localhost", "--user", USER, "--password", PASSWORD, netns=private_loopback)
    assert info["ok"] is True and info["model"] == "FC-1", (info, log)
    assert "ONVIF connect failed on localhost:80" not in log
    assert {r["local"] for r in cam.requests()} == {"127.0.0.1:8000"}

    # A name that does not resolve is tried on port 80 alone, and says so.
    [info], log = cli("info", "--host", "no-such-camera.invalid", "--user", USER, "--password", PASSWORD,
                      netns=private_loopback)
    assert info["ok"] is False and "(tried port(s): 80)" in info["error"]
    assert "no-such-camera.invalid could not be resolved within 3 s" in log
