#!/usr/bin/python3
"""A stand-in for the phone app away from home: it reaches the hub through the relay over a sealed session.

Each connection makes a new X25519 key (unless one is given, to play a reused key), sends a hello with or without
"kdf" 2, derives the session key with HKDF-SHA256 and the labels the hub builds in (read from the hub's own
source), and seals its frames with AES-256-GCM under counter nonces (direction byte 1, counters from 1).
Switches for the tests: `counter` sets the next counter (0 plays a counter the hub must refuse), `direction`
the direction byte of the next frame. The app learns the hub's key at home, from the pairing answer.

    app = await App.connect("ws://127.0.0.1:PORT", hub_key_b64)
    await app.hello(kdf2=True)
    res = await app.request("GET", "/api/v1/cameras", token=token)
"""

import asyncio
import base64
import hashlib
import json
import os
import pathlib
import re

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

_LABELS = pathlib.Path(__file__).resolve().parent.parent.parent / "nv_core" / "hub" / "relay_labels.h"


def labels():
    text = _LABELS.read_text()
    one = re.search(r'kRelayKdfLabel1 = "([^"]*)"', text).group(1).encode()
    two = re.search(r'kRelayKdfLabel2 = "([^"]*)"', text).group(1).encode()
    return one, two


def key_id(public_b64):
    return "k" + hashlib.sha256(base64.b64decode(public_b64)).hexdigest()[:40]


class App:
    def __init__(self, ws, hub_key, private=None):
        self.ws = ws
        self.hub_key = hub_key
        self.private = private or X25519PrivateKey.generate()
        self.key = None
        self.kdf2 = False
        self.counter = 0
        self.direction = 1
        self.last_hub_counter = 0
        self.c = None
        self.next_id = 0
        self.inbox = asyncio.Queue()
        self.pushes = asyncio.Queue()
        self.plain = asyncio.Queue()
        self.reader = asyncio.get_event_loop().create_task(self._read())

    @classmethod
    async def connect(cls, relay_url, hub_key, private=None):
        ws = await websockets.connect(relay_url.rstrip("/") + "/v1/app?id=" + key_id(hub_key), max_size=32 << 20,
                                      ping_interval=None)
        return cls(ws, hub_key, private)

    def public_text(self):
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    async def _read(self):
        try:
            async for message in self.ws:
                frame = json.loads(message)
                if "e" in frame and self.key is not None:
                    opened = self.open(frame)
                    if opened is None:
                        continue
                    (self.pushes if opened.get("t") == "push" else self.inbox).put_nowait(opened)
                else:
                    self.plain.put_nowait(frame)
        except websockets.ConnectionClosed:
            pass
        self.plain.put_nowait(None)
        self.inbox.put_nowait(None)

    async def send_plain(self, obj):
        await self.ws.send(json.dumps(obj))

    async def hello(self, kdf2=True, timeout=10):
        hello = {"t": "hello", "epk": self.public_text()}
        if kdf2:
            hello["kdf"] = 2
        await self.send_plain(hello)
        answer = await asyncio.wait_for(self.plain.get(), timeout)
        if answer is None:
            raise ConnectionError("the relay line ended before the hub answered the hello")
        assert answer["t"] == "hello" and answer["v"] == 1, answer
        self.c = answer["c"]
        self.kdf2 = kdf2
        one, two = labels()
        shared = self.private.exchange(X25519PublicKey.from_public_bytes(base64.b64decode(self.hub_key)))
        if "n" in answer:
            assert answer.get("kdf") == 2, answer
            salt = self.c.encode() + b"\x00" + base64.b64decode(answer["n"])
            info = two
        else:
            salt, info = self.c.encode(), one
        self.key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)
        return answer

    def seal(self, obj):
        self.counter += 1
        nonce = bytes([self.direction, 0, 0, 0]) + self.counter.to_bytes(8, "big", signed=False)
        sealed = AESGCM(self.key).encrypt(nonce, json.dumps(obj).encode(), None)
        return json.dumps({"e": base64.b64encode(nonce + sealed).decode()})

    def open(self, frame):
        raw = base64.b64decode(frame["e"])
        if raw[0] != 2:
            return None
        counter = int.from_bytes(raw[4:12], "big", signed=True)
        if counter <= self.last_hub_counter:
            return None
        plain = AESGCM(self.key).decrypt(raw[:12], raw[12:], None)
        self.last_hub_counter = counter
        return json.loads(plain)

    async def send_sealed(self, obj):
        if self.kdf2:
            obj = dict(obj, kdf=2)
        text = self.seal(obj)
        await self.ws.send(text)
        return text

    def request_frame(self, method, path, token=None, body=None, headers=None):
        self.next_id += 1
        h = dict(headers or {})
        if token:
            h["authorization"] = "Bearer " + token
        frame = {"t": "req", "id": self.next_id, "method": method, "path": path, "headers": h}
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            frame["body"] = base64.b64encode(data).decode()
            h.setdefault("content-type", "application/json")
        return frame

    async def request(self, method, path, token=None, body=None, headers=None, timeout=15):
        frame = self.request_frame(method, path, token, body, headers)
        await self.send_sealed(frame)
        return await self.answer(frame["id"], timeout)

    async def answer(self, wanted_id, timeout=15):
        while True:
            res = await asyncio.wait_for(self.inbox.get(), timeout)
            if res is None:
                raise ConnectionError("the line ended before the answer")
            if res.get("id") == wanted_id:
                return Answer(res)

    async def no_answer(self, within=2.0):
        """True when nothing sealed arrives within the time."""
        try:
            res = await asyncio.wait_for(self.inbox.get(), within)
        except asyncio.TimeoutError:
            return True
        return res is None

    async def subscribe(self, sub_id, token=None, timeout=15):
        self.next_id += 1
        frame = {"t": "sub", "id": sub_id}
        if token:
            frame["headers"] = {"authorization": "Bearer " + token}
        await self.send_sealed(frame)
        return await self.answer(sub_id, timeout)

    async def unsubscribe(self, sub_id):
        await self.send_sealed({"t": "unsub", "id": sub_id})

    async def close(self):
        await self.ws.close()
        self.reader.cancel()


class Answer:
    def __init__(self, frame):
        self.frame = frame
        self.status = frame["status"]
        self.headers = frame["headers"]
        self.body = base64.b64decode(frame["body"])

    def json(self):
        return json.loads(self.body)
