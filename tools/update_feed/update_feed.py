#!/usr/bin/python3
"""A stand-in update feed: an HTTP (or, with --tls-cert and --tls-key, HTTPS) server on a loopback address that
serves a compact JWS manifest signed with an Ed25519 key (a PEM file from `openssl genpkey -algorithm ed25519`),
the package it names, chains of redirects and a stalling body, and logs every request with its headers.

    update_feed.py --port N --key KEY.pem --script SCRIPT.json --log LOG [--listen 127.0.0.1]
                   [--tls-cert CERT --tls-key KEY]

The script is read again at every request, so a test changes what the feed serves by rewriting it:

  "payload":    the manifest's payload (a JSON object); "{base}" in any text becomes this feed's own base URL
  "header":     the JWS header (default {"alg": "EdDSA"})
  "headerText", "payloadText": the header or payload as JSON text, signed as written (a key may come twice)
  "signWith":   another key file to sign with (default --key)
  "extraPart":  true appends a fourth part to the manifest
  "artifact":   the file served at /pkg/<any name>
  "corrupt":    true changes one byte of the artifact as it is served
  "extraBytes": this many bytes are appended to the artifact as it is served
  "redirectTo": where /elsewhere/<any path> redirects to (302), as given

Paths: /manifest; /pkg/<name>; /redirect/<n>/<path> answers 302 to /redirect/<n-1>/<path>, and /redirect/0/<path>
302 to /<path>; /elsewhere/<path> 302 to the script's "redirectTo"; /stall/<path> sends the head and half the body of <path>, then nothing more for 300 s. Anything
else is 404. Every request is appended to --log as one JSON line {"method", "path", "headers"} before it is
answered. Prints "update_feed: listening on <base URL>" once it accepts; runs until killed."""

import argparse
import base64
import http.server
import json
import ssl
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def fill(value, base):
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [fill(v, base) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, base) for k, v in value.items()}
    return value


class Feed(http.server.ThreadingHTTPServer):
    daemon_threads = True
    args = None
    base = ""
    log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def script(self):
        with open(self.server.args.script) as f:
            return json.load(f)

    def manifest(self, s):
        key_path = s.get("signWith") or self.server.args.key
        with open(key_path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        header_text = s.get("headerText") or json.dumps(s.get("header", {"alg": "EdDSA"}))
        payload_text = s.get("payloadText") or json.dumps(fill(s.get("payload", {}), self.server.base))
        header = b64url(header_text.encode())
        payload = b64url(payload_text.replace("{base}", self.server.base).encode())
        signing = header + "." + payload
        text = signing + "." + b64url(key.sign(signing.encode()))
        if s.get("extraPart"):
            text += ".AAAA"
        return (text + "\n").encode()

    def artifact(self, s):
        with open(s["artifact"], "rb") as f:
            data = bytearray(f.read())
        if s.get("corrupt") and data:
            data[len(data) // 2] ^= 0x01
        data += b"x" * int(s.get("extraBytes", 0))
        return bytes(data)

    def body_of(self, path):
        s = self.script()
        if path == "/manifest":
            return self.manifest(s), "application/jose"
        if path.startswith("/pkg/"):
            return self.artifact(s), "application/vnd.debian.binary-package"
        return None, None

    def send(self, status, body=b"", ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with self.server.log_lock, open(self.server.args.log, "a") as f:
            f.write(json.dumps({"method": "GET", "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        path = self.path.split("?", 1)[0]
        if path.startswith("/redirect/"):
            _, _, n, rest = path.split("/", 3)
            n = int(n)
            target = f"/redirect/{n - 1}/{rest}" if n > 0 else "/" + rest
            self.send(302, b"moved\n", extra=[("location", target)])
            return
        if path.startswith("/elsewhere/"):
            self.send(302, b"moved\n", extra=[("location", self.script().get("redirectTo", "/"))])
            return
        if path.startswith("/stall/"):
            body, ctype = self.body_of(path[len("/stall"):])
            if body is None:
                self.send(404, b"no such file\n")
                return
            self.send_response(200)
            self.send_header("content-type", ctype)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(300)
            return
        body, ctype = self.body_of(path)
        if body is None:
            self.send(404, b"no such file\n")
            return
        self.send(200, body, ctype)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--key", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    args = p.parse_args()
    server = Feed((args.listen, args.port), Handler)
    server.args = args
    scheme = "http"
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    server.base = f"{scheme}://{args.listen}:{args.port}"
    print(f"update_feed: listening on {server.base}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
