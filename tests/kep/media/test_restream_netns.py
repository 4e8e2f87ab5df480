"""The engine's restream as a reader on the LAN meets it: the hub and a camera in one network namespace, a reader
in another, joined by a veth pair. The reader needs the restream account from keys/restream, loses it when the
account rotates after an unpair, and finds the RTSP port closed with NVHUB_RTSP_LAN=0."""

import sqlite3
import subprocess
import time

import pytest

from conftest import binary, start_program  # noqa: F401 - fixture
from media_hub import RTSP_SERVER, TOKEN, MediaHub, state_template  # noqa: F401 - fixtures
from netns_helpers import veth_namespaces

HUB, PEER = "10.77.0.1", "10.77.0.2"
FRONT = "cam-front"


def in_ns(ns, *argv, timeout=30):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True, timeout=timeout)


def read_restream(peer, url):
    """What ffprobe in the reader's namespace makes of the URL: the codec, or its error text."""
    out = in_ns(peer, "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000",
                "-show_entries", "stream=codec_name", "-of", "csv=p=0", url)
    return out.stdout.strip() or out.stderr.strip()


def port_open(peer, port):
    code = ("import socket,sys\ns=socket.socket();s.settimeout(3)\n"
            f"sys.exit(0 if s.connect_ex(('{HUB}',{port}))==0 else 1)")
    return in_ns(peer, "/usr/bin/python3", "-c", code).returncode == 0


def account(h):
    return (h.state / "keys" / "restream").read_text().strip().split(":")


@pytest.fixture
def lan(start_program, tmp_path, state_template):  # noqa: F811
    with veth_namespaces("nvrs", f"{HUB}/24", f"{PEER}/24") as (hub_ns, peer_ns, _, _):
        cam = start_program(["ip", "netns", "exec", hub_ns, "/usr/bin/python3", RTSP_SERVER, "--port", "18554",
                             "--path", "/main", "--size", "320x180", "--fps", "10"])
        cam.wait_for(r"rtsp-server: ready", timeout=30)
        started = []

        def hub(extra_env=None):
            h = MediaHub(start_program, tmp_path / f"hub{len(started)}", state_template,
                         {"NVHUB_ADDRESS": HUB, **(extra_env or {})})
            h.add_camera(FRONT, "Front", ["rtsp://127.0.0.1:18554/main"])
            con = sqlite3.connect(h.state / "nvhub.db")
            with con:
                con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                            "expires_at, revoked) VALUES ('tablet', 'Tablet', 'admin', 'android', 'x', "
                            "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)")
            con.close()
            h.proc = start_program(["ip", "netns", "exec", hub_ns, binary("nvhub")], env=h.env)
            h.proc.wait_for(r"listening on http://")
            h.proc.wait_for(r"go2rtc API is answering", timeout=30)
            started.append(h)
            return h

        try:
            yield hub, hub_ns, peer_ns
        finally:
            for h in started:
                if h.proc.proc.poll() is None:
                    h.proc.stop()


def test_a_lan_reader_needs_the_restream_account_and_loses_it_at_a_rotation(lan, tmp_path):
    hub, hub_ns, peer = lan
    (tmp_path / "hub0").mkdir()
    h = hub()
    user, password = account(h)
    path = f"{HUB}:{h.rtsp_port}/{FRONT}_main"
    assert read_restream(peer, f"rtsp://{user}:{password}@{path}") == "h264"
    assert "401" in read_restream(peer, f"rtsp://{path}")
    assert "401" in read_restream(peer, f"rtsp://{user}:wrong@{path}")

    # Unpairing a device rotates the account: the old URL stops working, the new one works.
    out = in_ns(peer, "curl", "-s", "-m", "20", "-X", "DELETE", "-H", f"Authorization: Bearer {TOKEN}",
                f"http://{HUB}:{h.port}/api/v1/pair/devices/tablet")
    assert '"ok":true' in out.stdout, out
    h.proc.wait_for(r"restream password rotated")
    deadline = time.monotonic() + 20
    while account(h)[1] == password and time.monotonic() < deadline:
        time.sleep(0.1)
    _, rotated = account(h)
    assert rotated != password
    h.proc.wait_for(r"restarting rather than updating live: its settings changed|go2rtc config changed")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and read_restream(peer, f"rtsp://{user}:{rotated}@{path}") != "h264":
        time.sleep(0.5)
    assert read_restream(peer, f"rtsp://{user}:{rotated}@{path}") == "h264"
    assert "401" in read_restream(peer, f"rtsp://{user}:{password}@{path}")


def test_with_rtsp_kept_off_the_lan_the_port_is_closed_to_it(lan, tmp_path):
    hub, hub_ns, peer = lan
    (tmp_path / "hub0").mkdir()
    h = hub({"NVHUB_RTSP_LAN": "0"})
    user, password = account(h)
    assert not port_open(peer, h.rtsp_port)
    # The engine still serves the hub's own machine.
    assert in_ns(hub_ns, "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                 "-of", "csv=p=0", f"rtsp://127.0.0.1:{h.rtsp_port}/{FRONT}_main").stdout.strip() == "h264"
