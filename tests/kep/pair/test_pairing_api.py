"""The pairing routes on the running hub: offers, their code and QR image, claims from another machine, the first
admin's setup claim and its window, renewing, unpairing and the relay key that survives a restart."""

import base64
import datetime
import hashlib
import http.client
import json
import os
import shutil
import sqlite3
import ssl
import stat
import subprocess
import urllib.parse

import pytest

from conftest import binary

OTHER = "127.0.0.2"  # a caller that is not the hub's own machine


class Hub:
    def __init__(self, start_program, env):
        self.env = env
        self.port = int(env["NVHUB_PORT"])
        self.state = env["NVHUB_STATE_DIR"]
        self.proc = start_program([binary("nvhub")], env=env)
        self.proc.wait_for(r"listening on https://")

    def request(self, method, path, body=None, token=None, source=None, raw=None):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=15, context=ctx,
                                           source_address=(source, 0) if source else None)
        headers = {}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            headers["content-type"] = "application/json"
        if token:
            headers["authorization"] = "Bearer " + token
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            payload = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, payload
        finally:
            conn.close()

    def json(self, method, path, body=None, token=None, source=None, raw=None):
        status, _, payload = self.request(method, path, body, token, source, raw)
        return status, json.loads(payload)

    def setting(self, key):
        con = sqlite3.connect(os.path.join(self.state, "nvhub.db"))
        try:
            row = con.execute("SELECT value FROM hub_settings WHERE key = ?", (key,)).fetchone()
            return row[0] if row else None
        finally:
            con.close()


def decode_pairing_code(text):
    """Reads a pairing code from its published form alone: prefix, padded base64url, 8-bit check, key order."""
    assert text.startswith("NVHUB1:")
    rest = text[len("NVHUB1:"):]
    b64, check = rest[:-2], rest[-2:]
    h = 0
    units = b64.encode("utf-16-le")
    for i in range(0, len(units), 2):
        h = (h * 31 + int.from_bytes(units[i:i + 2], "little")) % 65536
    assert check == "%02x" % (h % 256)
    assert len(b64) % 4 == 0
    raw = base64.urlsafe_b64decode(b64)
    pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == ["hubId", "addresses", "port", "fp", "code"]
    assert raw == json.dumps(dict(pairs), separators=(",", ":")).encode()
    return dict(pairs)


def svg_size(svg):
    svg = svg.decode()
    head = svg[:svg.index(">")]
    width = int(head.split('width="')[1].split('"')[0])
    assert f'height="{width}"' in head and f'viewBox="0 0 {width} {width}"' in head
    return width


def read_qr(svg, tmp_path):
    for tool in ("rsvg-convert", "zbarimg"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is missing (scripts/install-deps installs it)")
    (tmp_path / "code.svg").write_bytes(svg)
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "code.png"), str(tmp_path / "code.svg")], check=True,
                   timeout=30)
    out = subprocess.run(["zbarimg", "--quiet", "--raw", str(tmp_path / "code.png")], capture_output=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode().strip()


def refusal(hub, body, source=OTHER):
    status, j = hub.json("POST", "/api/v1/pair/claim", body, source=source)
    return status, j.get("reason"), j.get("error"), j.get("code")


def test_offers_claims_renew_and_unpair(start_program, hub_env, tmp_path):
    hub = Hub(start_program, hub_env)

    status, fresh = hub.json("GET", "/api/v1/pair/", source=OTHER)
    assert status == 200
    assert fresh["pairingOpen"] is False and fresh["devices"] == 0 and "expiresAt" not in fresh
    assert len(fresh["fingerprint"].split(":")) == 32

    # Only the hub's own machine or a paired device opens an offer.
    assert hub.json("POST", "/api/v1/pair/offer", source=OTHER)[0] == 401
    status, offer = hub.json("POST", "/api/v1/pair/offer")
    assert status == 200 and offer["ttlSeconds"] == 600
    expires = datetime.datetime.fromisoformat(offer["expiresAt"])
    assert abs((expires - datetime.datetime.now()).total_seconds() - 600) < 60
    payload = decode_pairing_code(offer["code"])
    assert payload["hubId"] == fresh["hubId"] and payload["fp"] == fresh["fingerprint"]
    assert payload["port"] == hub.port and len(payload["code"]) == 22
    assert all(isinstance(a, str) and not a.startswith("127.") for a in payload["addresses"])
    hub.proc.wait_for(r"pairing open until " + offer["expiresAt"].replace(".", r"\."))

    status, headers, svg = hub.request("GET", "/api/v1/pair/offer.svg")
    assert status == 200
    assert headers["content-type"] == "image/svg+xml" and headers["cache-control"] == "no-store"
    n = (svg_size(svg) - 48) / 6
    assert n == int(n) and (n - 17) % 4 == 0
    link = read_qr(svg, tmp_path)
    assert link.startswith("norvalight://pair?c=NVHUB1%3A")
    assert decode_pairing_code(urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["c"][0])["code"] == \
        payload["code"]

    # A neighbour that guesses: its fifth wrong code shuts it out of this offer, and then even the right code
    # finds nothing open for it, while the offer stays open for everyone else.
    for i in range(4):
        assert refusal(hub, {"code": "x" * 22}) == (403, "wrongCode", "that code does not match", "NV-KEP-002")
        assert hub.json("GET", "/api/v1/pair/", source=OTHER)[1]["pairingOpen"] is True
    assert refusal(hub, {"code": "wrong"})[1] == "wrongCode"
    assert refusal(hub, {"code": offer["code"]})[:3] == (403, "noOfferOpen", "no pairing is open")
    hub.proc.wait_for(r"pairing refused from 127\.0\.0\.2 on 127\.0\.0\.1:\d+: no pairing is open")
    assert hub.json("GET", "/api/v1/pair/", source=OTHER)[1]["pairingOpen"] is True
    assert hub.request("GET", "/api/v1/pair/offer.svg")[0] == 200
    # Wrong codes from many addresses together close it for all.
    for n in range(3, 22):  # 19 addresses: with the neighbour's 5, the hundredth wrong code closes the offer
        for _ in range(5):
            assert refusal(hub, {"code": "y" * 22}, source=f"127.0.1.{n}")[1] == "wrongCode"
    assert hub.json("GET", "/api/v1/pair/", source=OTHER)[1]["pairingOpen"] is False
    assert refusal(hub, {"code": offer["code"]}, source="127.0.0.9")[1] == "noOfferOpen"
    assert hub.request("GET", "/api/v1/pair/offer.svg")[0] == 404

    # Bodies of the wrong shape are refused before anything counts.
    assert hub.json("POST", "/api/v1/pair/claim", raw=b"[1]", source=OTHER)[0] == 400
    assert hub.json("POST", "/api/v1/pair/claim", raw=b"{", source=OTHER)[1]["error"] == "body must be JSON"
    assert hub.json("POST", "/api/v1/pair/claim", {"code": 5}, source=OTHER)[0] == 400
    assert hub.json("POST", "/api/v1/pair/claim", {"code": "  "}, source=OTHER)[1]["error"] == \
        "a pairing code is required"
    assert hub.json("POST", "/api/v1/pair/claim", raw=b'{"code":"' + b"x" * 5000 + b'"}', source=OTHER)[0] == 413

    code = hub.json("POST", "/api/v1/pair/offer")[1]["code"]
    # The phone pairs while a neighbour keeps guessing, and after the neighbour has shut itself out.
    for _ in range(6):
        assert refusal(hub, {"code": "z" * 22}, source="127.0.0.3")[0] == 403
    status, phone = hub.json("POST", "/api/v1/pair/claim",
                             {"code": "norvalight://pair?c=" + urllib.parse.quote(code, safe=""),
                              "name": " Kitchen\x07phone ", "platform": "ios"},
                             source=OTHER)
    assert status == 201, phone
    assert len(phone["remoteKey"]) == 44 and len(base64.b64decode(phone["remoteKey"])) == 32
    assert phone["device"]["name"] == "Kitchen\x07phone" and phone["device"]["platform"] == "ios"
    assert phone["hubId"] == fresh["hubId"] and phone["fingerprint"] == fresh["fingerprint"]
    hub.proc.wait_for(r"paired Kitchen\?phone \(" + phone["device"]["id"] + r"\) from 127\.0\.0\.2")
    # The first phone that pairs ends the setup phase.
    assert hub.json("GET", "/api/v1/pair/setup", source=OTHER)[0] == 404
    assert hub.setting("hub.claimedAt") is not None

    # Renewing gives a new token and the old one stops working.
    status, renewed = hub.json("POST", "/api/v1/pair/renew", token=phone["token"], source=OTHER)
    assert status == 200 and renewed["token"] != phone["token"]
    assert hub.json("GET", "/api/v1/pair/devices", token=phone["token"], source=OTHER)[0] == 401
    status, listed = hub.json("GET", "/api/v1/pair/devices", token=renewed["token"], source=OTHER)
    assert status == 200 and [d["id"] for d in listed["devices"]] == [phone["device"]["id"]]
    assert hub.json("POST", "/api/v1/pair/renew")[1]["error"] == "only a paired device can renew a token"

    # A device unpairs itself; its token is dead afterwards, and a second unpair finds nothing.
    device_id = phone["device"]["id"]
    status, gone = hub.json("DELETE", "/api/v1/pair/devices/" + device_id, token=renewed["token"], source=OTHER)
    assert (status, gone["revoked"]) == (200, device_id)
    hub.proc.wait_for("unpaired " + device_id)
    # Restream URLs handed to the device stop working with it.
    hub.proc.wait_for(r"^restream password rotated after an unpair; every viewer has to ask /api/v1/live for a new URL$")
    assert hub.json("GET", "/api/v1/pair/devices", token=renewed["token"], source=OTHER)[0] == 401
    assert hub.json("DELETE", "/api/v1/pair/devices/" + device_id)[1]["error"] == "no such device"
    assert hub.json("GET", "/api/v1/pair/")[1]["devices"] == 0


def test_setup_claim_within_the_window_and_keys_across_a_restart(start_program, hub_env):
    hub = Hub(start_program, hub_env)
    keys = os.path.join(hub.state, "keys")
    assert stat.S_IMODE(os.stat(keys).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(keys, "remote.json")).st_mode) == 0o600
    with open(os.path.join(keys, "remote.json")) as f:
        seed = json.load(f)["seed"]
    assert len(base64.b64decode(seed)) == 32

    status, links = hub.json("GET", "/api/v1/pair/setup", source=OTHER)
    assert status == 200
    assert links["link"].startswith(f"https://127.0.0.1:{hub.port}/#setup=")
    assert links["appLink"].startswith("norvalight://pair?u=https%3A%2F%2F127.0.0.1%3A")

    assert hub.setting("hub.claimedAt") is None
    status, admin = hub.json("POST", "/api/v1/pair/setup", {}, source=OTHER)
    assert status == 201, admin
    assert admin["device"]["platform"] == "web" and admin["device"]["name"] == "Web admin"
    assert hub.setting("hub.claimedAt") is not None
    hub.proc.wait_for(r"admin session claimed by Web admin from 127\.0\.0\.2 on 127\.0\.0\.1:\d+ "
                      r"\(first-claim window, no token\)")
    status, again = hub.json("POST", "/api/v1/pair/setup", {}, source=OTHER)
    assert (status, again["reason"], again["code"]) == (403, "hasOwner", "NV-KEP-002")

    # A browser's session is not renewed.
    status, j = hub.json("POST", "/api/v1/pair/renew", token=admin["token"], source=OTHER)
    assert (status, j["reason"]) == (403, "browserSession")

    code = hub.json("POST", "/api/v1/pair/offer", token=admin["token"], source=OTHER)[1]["code"]
    key_before = hub.json("POST", "/api/v1/pair/claim", {"code": decode_pairing_code(code)["code"]},
                          source=OTHER)[1]["remoteKey"]
    assert hub.proc.stop() == 0

    hub = Hub(start_program, hub_env)
    with open(os.path.join(keys, "remote.json")) as f:
        assert json.load(f)["seed"] == seed
    code = hub.json("POST", "/api/v1/pair/offer")[1]["code"]
    # The phone pairs while a neighbour keeps guessing, and after the neighbour has shut itself out.
    for _ in range(6):
        assert refusal(hub, {"code": "z" * 22}, source="127.0.0.3")[0] == 403
    status, phone = hub.json("POST", "/api/v1/pair/claim", {"code": code}, source=OTHER)
    assert status == 201 and phone["remoteKey"] == key_before
    key_id = "k" + hashlib.sha256(base64.b64decode(phone["remoteKey"])).hexdigest()[:40]
    assert len(key_id) == 41
    # A paired hub made no setup token this time.
    assert hub.json("POST", "/api/v1/pair/setup", {}, source=OTHER)[1]["reason"] == "hasOwner"


def test_setup_claim_after_the_window(start_program, hub_env):
    hub = Hub(start_program, dict(hub_env, NVHUB_TEST_CLAIM_WINDOW_S="0"))
    assert hub.json("GET", "/api/v1/pair/setup", source=OTHER)[0] == 404
    status, j = hub.json("POST", "/api/v1/pair/setup", {}, source=OTHER)
    assert (status, j["reason"]) == (403, "windowShut")
    assert j["error"].startswith("this hub is past its first-claim window")
    hub.proc.wait_for(r"setup claim refused from 127\.0\.0\.2 on .*: no token, and the first-claim window is shut")
    status, j = hub.json("POST", "/api/v1/pair/setup", {"token": "A" * 22}, source=OTHER)
    assert (status, j["reason"], j["error"]) == (403, "tokenSpent", "that setup token is not valid")
    assert hub.setting("hub.claimedAt") is None
