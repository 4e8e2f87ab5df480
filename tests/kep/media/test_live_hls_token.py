"""Live HLS tokens: a token from a header never goes into the URLs the hub hands out (the query token's own way,
played by a browser on another address, is test_live_browser's). "Another device" is a client whose connections
come from 127.0.0.2, which the hub does not take for its own machine."""

import http.client

import pytest

from conftest import Program
from media_hub import TOKEN, MediaHub, camera_server, state_template  # noqa: F401 - fixtures

FRONT = "cam-front"
PATH = f"/api/v1/live/{FRONT}_main/hls"


@pytest.fixture(scope="module")
def hub(tmp_path_factory, state_template, camera_server):  # noqa: F811
    started = []

    def start_program(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    h = MediaHub(start_program, tmp_path_factory.mktemp("hls-token"), state_template)
    h.add_camera(FRONT, "Front", [f"{camera_server}/main", f"{camera_server}/sub"])
    try:
        yield h.start()
    finally:
        for p in started:
            if p.proc.poll() is None:
                p.stop()


def uris(playlist):
    out = []
    for line in playlist.decode().splitlines():
        if line.startswith("#"):
            out += [part.split('"')[1] for part in line.split("URI=")[1:]]
        elif line.strip():
            out.append(line.strip())
    return out


def test_a_bearer_token_is_never_written_into_the_urls(hub):
    con = http.client.HTTPConnection("127.0.0.1", hub.port, timeout=30, source_address=("127.0.0.2", 0))
    try:
        con.request("GET", PATH, headers={"Authorization": f"Bearer {TOKEN}"})
        r = con.getresponse()
        body = r.read()
    finally:
        con.close()
    assert r.status == 200, body
    assert uris(body) and not any("token" in u for u in uris(body)), body
