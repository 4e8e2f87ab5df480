#!/usr/bin/python3
"""A stand-in for the relay service, on 127.0.0.1 only.

The hub dials /v1/hub?id=<key id>; the relay challenges it (protocol 4: a nonce and an X25519 key of its own),
checks the MAC and that the key id names the key the hub proves, and answers {"t":"registered"} or closes with
4003. Apps connect to /v1/app?id=<key id>; each app connection gets an id c1, c2, ...; its messages reach the
hub as {"c","f"}, the hub's {"c","f"} go back to that app, and the app's end reaches the hub as {"c","close":true}.
The relay holds no key of the hub or of an app: it cannot read sealed frames, and logs every frame it carries,
one JSON line each, to --log.

The control socket /control takes one JSON command per message and answers with JSON:
  {"cmd":"status"}                          the hub line, its key id, the app connections, and (over wss) the
                                            TLS hellos by the server name they carry, also those whose client
                                            then refused the certificate
  {"cmd":"close","code":4003,"reason":"bad"} closes the hub line with that code and reason
  {"cmd":"mute","on":true}                  stops answering the hub's pings and stops forwarding (a dead line)
  {"cmd":"strip_kdf","on":true}             removes "kdf" from app hellos on their way to the hub
  {"cmd":"replay","c":"c1","index":-1}      sends an app frame recorded earlier to the hub line again
  {"cmd":"replay_all","c":"c1"}             sends every recorded app frame of c1 to the hub line again, in order
  {"cmd":"challenge","v":5}                 sends the hub a challenge with another version
Usage: relay.py --port N [--cert FILE --key FILE] [--log FILE]
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import ssl
import sys
import urllib.parse

import websockets
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives import serialization


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def key_id(public_b64):
    return "k" + hashlib.sha256(base64.b64decode(public_b64)).hexdigest()[:40]


class Relay:
    def __init__(self, log_path):
        self.log = open(log_path, "a", buffering=1) if log_path else None
        self.hub = None
        self.hub_id = None
        self.hub_path = None
        self.registered = 0
        self.apps = {}
        self.recorded = {}
        self.next_c = 1
        self.muted = False
        self.strip_kdf = False
        self.hub_dials = 0
        self.tls_hellos = {}  # TLS client hellos by the name they asked for ("" for none), refused ones too

    def note(self, direction, text):
        if self.log:
            self.log.write(json.dumps({"dir": direction, "frame": text}) + "\n")

    async def to_hub(self, obj):
        if self.hub is None or self.muted:
            return
        text = json.dumps(obj, separators=(",", ":"))
        self.note("to-hub", text)
        try:
            await self.hub.send(text)
        except websockets.ConnectionClosed:
            pass

    async def challenge(self, ws, version=4):
        secret = X25519PrivateKey.generate()
        nonce = os.urandom(32)
        frame = {"t": "challenge", "v": version, "nonce": base64.b64encode(nonce).decode(),
                 "epk": base64.b64encode(raw_public(secret)).decode()}
        text = json.dumps(frame)
        self.note("to-hub", text)
        await ws.send(text)
        return secret, nonce

    async def serve_hub(self, ws, query):
        self.hub_dials += 1
        wanted = query.get("id", [""])[0]
        secret, nonce = await self.challenge(ws)
        try:
            text = await asyncio.wait_for(ws.recv(), 15)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return
        self.note("from-hub", text)
        try:
            proof = json.loads(text)
            pk = proof["pk"]
            shared = secret.exchange(X25519PublicKey.from_public_bytes(base64.b64decode(pk)))
            mac = hmac.new(shared, nonce + wanted.encode(), hashlib.sha256).digest()
            good = (proof.get("t") == "proof" and proof.get("v") == 4 and key_id(pk) == wanted
                    and hmac.compare_digest(mac, base64.b64decode(proof["mac"])))
        except (ValueError, KeyError, TypeError):
            good = False
        if not good:
            await ws.close(4003, "bad proof")
            return
        if self.hub is not None:
            await self.hub.close(4009, "another line of this hub took over")
        self.hub, self.hub_id, self.hub_path = ws, wanted, ws.path
        self.registered += 1
        await ws.send(json.dumps({"t": "registered"}))
        self.note("to-hub", '{"t":"registered"}')
        try:
            async for message in ws:
                if self.muted:
                    continue
                self.note("from-hub", message if isinstance(message, str) else message.decode("utf-8", "replace"))
                try:
                    frame = json.loads(message)
                except ValueError:
                    continue
                app = self.apps.get(frame.get("c"))
                if app is not None and isinstance(frame.get("f"), str):
                    try:
                        await app.send(frame["f"])
                    except websockets.ConnectionClosed:
                        pass
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.hub is ws:
                self.hub = None

    async def serve_app(self, ws):
        c = "c%d" % self.next_c
        self.next_c += 1
        self.apps[c] = ws
        self.recorded[c] = []
        try:
            async for message in ws:
                text = message if isinstance(message, str) else message.decode("utf-8", "replace")
                if self.strip_kdf:
                    try:
                        inner = json.loads(text)
                        if isinstance(inner, dict) and inner.get("t") == "hello" and "kdf" in inner:
                            del inner["kdf"]
                            text = json.dumps(inner)
                    except ValueError:
                        pass
                self.recorded[c].append(text)
                await self.to_hub({"c": c, "f": text})
        except websockets.ConnectionClosed:
            pass
        finally:
            self.apps.pop(c, None)
            await self.to_hub({"c": c, "close": True})

    async def control(self, ws):
        async for message in ws:
            cmd = json.loads(message)
            name = cmd.get("cmd")
            answer = {"ok": True}
            if name == "status":
                answer.update({"hub": self.hub is not None, "hubId": self.hub_id, "hubPath": self.hub_path,
                               "registered": self.registered, "dials": self.hub_dials,
                               "tlsHellos": self.tls_hellos,
                               "apps": sorted(self.apps)})
            elif name == "close" and self.hub is not None:
                await self.hub.close(int(cmd.get("code", 1000)), str(cmd.get("reason", "")))
            elif name == "mute":
                self.muted = bool(cmd.get("on", True))
                if self.hub is not None:
                    # A dead line: the hub's pings go unanswered.
                    async def no_pong(data=b""):
                        return None
                    self.hub.pong = no_pong
            elif name == "strip_kdf":
                self.strip_kdf = bool(cmd.get("on", True))
            elif name == "replay":
                frames = self.recorded.get(cmd.get("c"), [])
                if frames:
                    await self.to_hub({"c": cmd["c"], "f": frames[int(cmd.get("index", -1))]})
            elif name == "replay_all":
                for text in self.recorded.get(cmd.get("c"), []):
                    await self.to_hub({"c": cmd["c"], "f": text})
            elif name == "challenge" and self.hub is not None:
                await self.challenge(self.hub, cmd.get("v", 4))
            else:
                answer = {"ok": False, "error": "unknown command or no hub line"}
            await ws.send(json.dumps(answer))

    async def route(self, ws, path=None):
        parsed = urllib.parse.urlsplit(ws.path)
        query = urllib.parse.parse_qs(parsed.query)
        if parsed.path == "/v1/hub":
            await self.serve_hub(ws, query)
        elif parsed.path == "/v1/app":
            await self.serve_app(ws)
        elif parsed.path == "/control":
            await self.control(ws)
        else:
            await ws.close(4004, "no such place")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    args = parser.parse_args()
    relay = Relay(args.log)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

        def hello(_sock, name, _ctx):
            relay.tls_hellos[name or ""] = relay.tls_hellos.get(name or "", 0) + 1
        context.sni_callback = hello
    async with websockets.serve(relay.route, "127.0.0.1", args.port, ssl=context, ping_interval=None,
                                max_size=8 * 1024 * 1024):
        print("relay listening on %s://127.0.0.1:%d" % ("wss" if context else "ws", args.port), flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
