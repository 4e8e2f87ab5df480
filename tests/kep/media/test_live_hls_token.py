"""Live HLS for players that cannot set headers: every URL the hub hands out in its playlists carries the caller's
?token=, so that a player on another device plays on. "Another device" is a client whose connections come from
127.0.0.2, which the hub does not take for its own machine. One hub serves the whole module."""

import http.client
import time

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


def neighbour_get(h, target):
    """GET from 127.0.0.2, as a device on the network would."""
    con = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30, source_address=("127.0.0.2", 0))
    try:
        con.request("GET", target)
        r = con.getresponse()
        return r.status, r.read()
    finally:
        con.close()


def uris(playlist):
    out = []
    for line in playlist.decode().splitlines():
        if line.startswith("#"):
            out += [part.split('"')[1] for part in line.split("URI=")[1:]]
        elif line.strip():
            out.append(line.strip())
    return out


def follow(h):
    """Opens a session with the query token and follows its URLs as a player does; None when the engine was not
    ready (it answers 503 while it cuts its first segments, 404 once a session it gave up on has gone)."""
    status, master = neighbour_get(h, f"{PATH}?token={TOKEN}")
    assert status == 200, master
    fetched = 0
    pending = uris(master)
    assert pending, master
    while pending and fetched < 8:
        uri = pending.pop(0)
        assert uri.startswith(f"{PATH}/hls/") and f"token={TOKEN}" in uri, uri
        status, body = neighbour_get(h, uri)
        if status in (503, 404):
            return None
        assert status == 200, (uri, body[:200])
        fetched += 1
        if b"#EXTM3U" in body[:16]:
            pending += uris(body)
        else:
            assert body, uri
    return fetched


def test_a_neighbour_with_a_query_token_follows_every_playlist_url(hub):
    assert neighbour_get(hub, PATH)[0] == 401
    deadline = time.monotonic() + 60
    fetched = follow(hub)
    while fetched is None and time.monotonic() < deadline:
        time.sleep(1)
        fetched = follow(hub)
    assert fetched is not None and fetched >= 3  # the media playlist, its init section and a segment
    # The engine never sees the token, and no logged line holds it.
    assert not any("token" in r for r in hub.engine_requests())
    assert TOKEN not in hub.proc.output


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
