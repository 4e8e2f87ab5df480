"""The push web socket against a real server: the hello comes first with its members in order, a paired device
may present its token in the query, and a caller from another machine without one is refused."""

import asyncio
import json
import pathlib
import ssl
import sys

import pytest
import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "api"))
from kep_http_frame import open_frame  # noqa: F401 (fixture)


def tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def first_message(url, **kw):
    async with websockets.connect(url, ssl=tls(), open_timeout=10, **kw) as ws:
        return json.loads(await asyncio.wait_for(ws.recv(), 10))


def test_hello_first_for_a_paired_device(open_frame):
    open_frame.seed_device("ws-token")
    url = f"wss://127.0.0.1:{open_frame.port}/api/v1/ws?token=ws-token"
    hello = asyncio.run(first_message(url))
    assert list(hello) == ["version", "revision", "motion", "type", "at"]
    assert hello["type"] == "hello" and hello["version"] == "0.12.6"
    assert open_frame.last_seen("phone") is not None


def test_local_caller_and_strangers(open_frame):
    local = f"wss://127.0.0.1:{open_frame.port}/api/v1/ws"
    assert asyncio.run(first_message(local))["type"] == "hello"

    async def from_other_machine():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            await first_message(local, local_addr=("127.0.0.2", 0))
        return refused.value.status_code

    assert asyncio.run(from_other_machine()) == 401


def test_a_page_on_another_site_cannot_open_the_push_stream(open_frame):
    """A page from elsewhere, opened in a browser on the hub's own machine, must not read the pushes."""
    url = f"wss://localhost:{open_frame.port}/api/v1/ws"  # Host: localhost

    async def from_page(origin):
        try:
            async with websockets.connect(url, ssl=tls(), open_timeout=10, origin=origin) as ws:
                return json.loads(await asyncio.wait_for(ws.recv(), 10))["type"]
        except websockets.exceptions.InvalidStatusCode as refused:
            return refused.status_code

    assert asyncio.run(from_page("https://evil.example")) == 403
    assert asyncio.run(from_page(f"https://localhost:{open_frame.port}")) == "hello"


def test_plain_get_is_not_an_upgrade(open_frame):
    status, _, body = open_frame.request("GET", "/api/v1/ws")
    assert status == 404
    assert b"Only WebSocket connections are supported." in body


def test_stop_closes_open_sockets(open_frame):
    async def held_open():
        url = f"wss://127.0.0.1:{open_frame.port}/api/v1/ws"
        async with websockets.connect(url, ssl=tls(), open_timeout=10) as ws:
            await ws.recv()
            open_frame.proc.proc.terminate()
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)

    asyncio.run(held_open())
    assert open_frame.proc.wait() == 0
    assert "push: closed" in open_frame.proc.output
