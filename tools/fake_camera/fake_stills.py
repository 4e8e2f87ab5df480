"""The fake camera's still: a JPEG served over HTTP GET behind Basic or HTTP Digest (RFC 7616, MD5, qop auth),
as a camera's snapshot path answers. Mixed into the fake camera's request handler."""

import base64
import hashlib
import os
import time


def jpeg_bytes(size):
    head = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    return head + b"\x00" * max(0, size - len(head) - 2) + b"\xff\xd9"


def digest_ok(cam, header, method, nonces):
    """RFC 7616 with MD5 and qop auth, as the challenge asks."""
    if not header.lower().startswith("digest "):
        return False
    params = {}
    for part in header[7:].split(","):
        if "=" in part:
            k, v = part.split("=", 1)
            params[k.strip().lower()] = v.strip().strip('"')
    if params.get("username") != cam.s["user"] or params.get("nonce") not in nonces:
        return False
    md5 = lambda t: hashlib.md5(t.encode()).hexdigest()  # noqa: E731
    ha1 = md5(f'{cam.s["user"]}:fake-camera:{cam.s["password"]}')
    ha2 = md5(f'{method}:{params.get("uri", "")}')
    want = md5(f'{ha1}:{params["nonce"]}:{params.get("nc", "")}:{params.get("cnonce", "")}:auth:{ha2}')
    return params.get("response") == want


class StillServing:
    """do_GET for the request handler; `self.camera` is the fake camera."""

    def do_GET(self):
        cam = self.camera
        snap = cam.s["snapshot"]
        entry = {"at": time.time(), "path": self.path, "peer": self.client_address[0], "operation": "GET",
                 "authorization": self.headers.get("Authorization"), "body": ""}
        cam.log(entry)
        if self.path != snap["path"] and self.path not in snap.get("extra_paths", []):
            return self.send_bytes(404, b"", "text/plain")
        auth = snap.get("auth", "none")
        given = self.headers.get("Authorization") or ""
        if auth == "basic":
            want = "Basic " + base64.b64encode(f'{cam.s["user"]}:{cam.s["password"]}'.encode()).decode()
            if given != want:
                return self.send_bytes(401, b"", "text/plain", [("WWW-Authenticate", 'Basic realm="fake-camera"')])
        elif auth == "digest":
            if not digest_ok(cam, given, "GET", cam.nonces):
                nonce = base64.b64encode(os.urandom(12)).decode()
                cam.nonces.add(nonce)
                challenge = f'Digest realm="fake-camera", qop="auth", nonce="{nonce}", algorithm=MD5'
                return self.send_bytes(401, b"", "text/plain", [("WWW-Authenticate", challenge)])
        self.send_bytes(200, jpeg_bytes(int(snap.get("size", 2048))), snap.get("content_type", "image/jpeg"))

    def send_bytes(self, status, data, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that stops reading an oversized still
        self.close_connection = True
