"""The stand-in update feed as the update tests (and the web page's) drive it: Ed25519 keys made with openssl, the
feed peer, and manifest payloads."""

import base64
import json
import subprocess
import urllib.request

from harness import SOURCE_DIR, free_port, json_lines

FEED = str(SOURCE_DIR / "tools" / "update_feed" / "update_feed.py")
PACKAGE = "norvalight-hub_0.13.0.deb"


def genkey(path):
    """A new Ed25519 key in a PEM file; gives its public half as NVHUB_UPDATE_AUTHORITY takes it."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(path)], check=True, capture_output=True)
    return public_of(path)


def public_of(path):
    der = subprocess.run(["openssl", "pkey", "-in", str(path), "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return base64.b64encode(der[-32:]).decode()


class FeedPeer:
    def __init__(self, folder, key, tls=None):
        self.folder = folder
        self.port = free_port()
        self.script = folder / "feed-script.json"
        self.log = folder / "feed-log.jsonl"
        self.log.write_text("")
        self.set()
        argv = ["/usr/bin/python3", FEED, "--port", str(self.port), "--key", str(key), "--script", str(self.script),
                "--log", str(self.log)]
        if tls:
            argv += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("update_feed: listening on "):
            self.proc.kill()
            raise AssertionError("the update feed did not start: " + line + self.proc.stdout.read())
        self.base = line.split()[-1]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def set(self, **script):
        self.script.write_text(json.dumps(script))

    def requests(self):
        return json_lines(self.log)

    def manifest_text(self):
        with urllib.request.urlopen(self.base + "/manifest", timeout=10) as r:
            return r.read().decode().strip()


def payload(version="0.13.0", path="/pkg/" + PACKAGE, sha=None, size=None, artifact=None):
    a = {"url": "{base}" + path, "sha256": sha or "0" * 64}
    if size is not None:
        a["bytes"] = size
    return {"version": version, "notes": "Quicker clips", "publishedAt": "2026-12-01T00:00:00Z",
            "artifacts": {"linux-x64": a, "linux-arm64": a, "linux-arm": a}}
