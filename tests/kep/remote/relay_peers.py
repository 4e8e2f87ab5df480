"""The hub, the relay stand-in and the phone-app stand-in as the remote-access tests drive them."""

import asyncio
import concurrent.futures
import base64
import http.client
import json
import os
import ssl
import sys
import time

import websockets

from harness import SOURCE_DIR, binary, free_port, json_lines

sys.path.insert(0, str(SOURCE_DIR / "tools" / "remote_app"))
from remote_app import App, key_id  # noqa: E402

OTHER = "127.0.0.2"  # a paired phone is not the hub's own machine


class Hub:
    def __init__(self, start_program, env):
        self.env = env
        self.port = int(env["NVHUB_PORT"])
        self.start_program = start_program
        self.start()

    def start(self):
        self.proc = self.start_program([binary("nvhub")], env=self.env)
        self.proc.wait_for(r"listening on https://")

    def restart(self):
        self.proc.stop()
        self.start()

    def request(self, method, path, body=None, token=None, source=None, raw=None):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=15, context=ctx,
                                           source_address=(source, 0) if source else None)
        headers = {}
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            headers["content-type"] = "application/json"
        if token:
            headers["authorization"] = "Bearer " + token
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            return res.status, json.loads(res.read() or b"null")
        finally:
            conn.close()

    def pair(self, name="Phone"):
        """Pairs a phone from another address; its token and the hub's remote key, as the phone learns them."""
        status, offer = self.request("POST", "/api/v1/pair/offer")
        assert status == 200, offer
        text = offer["code"][len("NVHUB1:"):-2]
        code = json.loads(base64.urlsafe_b64decode(text))["code"]
        status, phone = self.request("POST", "/api/v1/pair/claim", {"code": code, "name": name, "platform": "ios"},
                                     source=OTHER)
        assert status == 201, phone
        return phone["token"], phone["remoteKey"]

    def remote(self):
        return self.request("GET", "/api/v1/system/remote")[1]

    def count(self, text):
        return sum(text in line for line in self.proc.lines)

    def wait_count(self, text, n, timeout=60.0):
        deadline = time.monotonic() + timeout
        while self.count(text) < n:
            assert time.monotonic() < deadline, f"{text!r} seen {self.count(text)} times, not {n}"
            time.sleep(0.05)


class Relay:
    def __init__(self, start_program, tmp_path, cert=None, key=None):
        self.port = free_port()
        self.log = tmp_path / f"relay-{self.port}.log"
        argv = ["/usr/bin/python3", str(SOURCE_DIR / "tools" / "relay" / "relay.py"), "--port", str(self.port),
                "--log", str(self.log)]
        if cert:
            argv += ["--cert", str(cert), "--key", str(key)]
        self.scheme = "wss" if cert else "ws"
        self.proc = start_program(argv)
        self.proc.wait_for("relay listening")

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def control(self, **cmd):
        async def ask():
            ctx = None
            if self.scheme == "wss":
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            async with websockets.connect(self.url + "/control", ssl=ctx) as ws:
                await ws.send(json.dumps(cmd))
                return json.loads(await ws.recv())
        # Its own loop in its own thread, so that a test's scenario may call it from inside its loop.
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(asyncio.run, ask()).result(30)

    def frames(self):
        return json_lines(self.log)

    def wait_hub(self, registered=1, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            status = self.control(cmd="status")
            if status["hub"] and status["registered"] >= registered:
                return status
            assert time.monotonic() < deadline, status
            time.sleep(0.1)


def poll(check, timeout=60.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, "the condition did not hold in time"
        time.sleep(step)


def hub_env_for(hub_env, relay_url, **extra):
    env = dict(hub_env)
    env["NVHUB_SIGNAL_URL"] = relay_url
    env.update(extra)
    return env


__all__ = ["App", "Hub", "Relay", "hub_env_for", "key_id", "poll", "OTHER"]
