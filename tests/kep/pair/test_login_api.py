"""The sign-in routes on the running hub: sign-in requests with their QR code, approval and collection, admin
links and the first sign-in of an unpaired hub, and the browser PIN with its file, its lock and its queue."""

import base64
import concurrent.futures
import datetime
import hashlib
import http.client
import json
import os
import ssl
import stat
import threading
import time
import urllib.parse

from test_pairing_api import OTHER, Hub, read_qr


def _context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def call(hub, method, path, body=None, token=None, source=None, headers=None):
    """One request with optional extra headers (a Host of our choosing); gives the status and the JSON answer."""
    conn = http.client.HTTPSConnection("127.0.0.1", hub.port, timeout=30, context=_context(),
                                       source_address=(source, 0) if source else None)
    h = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["content-type"] = "application/json"
    if token:
        h["authorization"] = "Bearer " + token
    try:
        conn.request(method, path, body=data, headers=h)
        res = conn.getresponse()
        return res.status, json.loads(res.read())
    finally:
        conn.close()


def log_count(hub, text):
    return sum(1 for line in hub.proc.lines if text in line)


def pair_phone(hub):
    """A paired phone's token: an offer opened on the hub's own machine, claimed from another."""
    status, offer = hub.json("POST", "/api/v1/pair/offer")
    assert status == 200
    status, phone = hub.json("POST", "/api/v1/pair/claim", {"code": offer["code"], "name": "Phone",
                                                             "platform": "android"}, source=OTHER)
    assert status == 201
    return phone["token"]


def assert_web_device(hub, signed, name=None):
    device = signed["device"]
    assert device["platform"] == "web" and len(signed["token"]) == 43
    if name is not None:
        assert device["name"] == name
    paired = datetime.datetime.fromisoformat(device["pairedAt"].replace("Z", "+00:00"))
    expires = datetime.datetime.fromisoformat(device["expiresAt"].replace("Z", "+00:00"))
    assert expires - paired == datetime.timedelta(hours=12)
    # The new token works from another machine.
    status, listed = hub.json("GET", "/api/v1/pair/devices", token=signed["token"], source=OTHER)
    assert status == 200 and device["id"] in [d["id"] for d in listed["devices"]]


def test_sign_in_requests_qr_and_approval(start_program, hub_env, tmp_path):
    hub = Hub(start_program, hub_env)
    phone = pair_phone(hub)

    # Five browsers, each on an address of its own (OTHER first).
    opened = []
    for i in range(5):
        status, j = hub.json("POST", "/api/v1/login", {"name": f"Browser {i}"}, source=f"127.0.0.{2 + i}")
        assert status == 201
        assert len(j["requestId"]) == 12 and len(j["collectSecret"]) == 32
        assert not j["expiresAt"].endswith("Z")
        expires = datetime.datetime.fromisoformat(j["expiresAt"])
        assert expires.tzinfo is None and abs((expires - datetime.datetime.now()).total_seconds() - 120) < 30
        opened.append(j)
    status, j = hub.json("POST", "/api/v1/login", {"name": "Sixth"}, source="127.0.0.7")
    assert status == 429 and j["error"] == "too many sign-in requests are open; wait two minutes"
    hub.proc.wait_for(r"sign-in refused for Sixth from 127\.0\.0\.7: requests are already open from 5 other addresses")
    # An address that holds a request may open a second one, and no third.
    assert hub.json("POST", "/api/v1/login", {"name": "Reload"}, source=OTHER)[0] == 201
    status, j = hub.json("POST", "/api/v1/login", {"name": "Again"}, source=OTHER)
    assert status == 429 and j["error"] == "too many sign-in requests are open; wait two minutes"
    hub.proc.wait_for(r"sign-in refused for Again from 127\.0\.0\.2: 2 requests are already open from there")

    req = opened[0]
    status, headers, svg = hub.request("GET", "/api/v1/login/qr.svg?req=" + req["requestId"], source=OTHER)
    assert status == 200
    assert headers["content-type"] == "image/svg+xml" and headers["cache-control"] == "no-store"
    status, health = hub.json("GET", "/api/v1/system/health", source=OTHER)
    link = read_qr(svg, tmp_path)
    fp = base64.urlsafe_b64encode(bytes.fromhex(health["fingerprint"].replace(":", ""))).rstrip(b"=").decode()
    assert link == "norvalight://hub-login?" + urllib.parse.urlencode(
        {"hub": health["hubId"], "fp": fp, "req": req["requestId"]})
    assert hub.json("GET", "/api/v1/login/qr.svg?req=nosuchreques", source=OTHER)[0] == 404
    assert hub.json("GET", "/api/v1/login/qr.svg", source=OTHER)[0] == 404

    collect = {"requestId": req["requestId"], "collectSecret": req["collectSecret"]}
    assert hub.json("POST", "/api/v1/login/collect", collect, source=OTHER) == (202, {"pending": True, "ok": True})
    # A wrong secret never signs in, and leaves the request in place.
    wrong = dict(collect, collectSecret="x" * 32)
    assert hub.json("POST", "/api/v1/login/collect", wrong, source=OTHER)[0] == 410
    assert hub.json("POST", "/api/v1/login/collect", {"requestId": req["requestId"]}, source=OTHER)[0] == 400

    # Only a paired device sees and approves a request.
    assert hub.json("GET", "/api/v1/login/request?req=" + req["requestId"], source=OTHER)[0] == 401
    status, shown = hub.json("GET", "/api/v1/login/request?req=" + req["requestId"], token=phone, source=OTHER)
    assert status == 200 and shown["name"] == "Browser 0" and shown["address"] == OTHER
    status, j = hub.json("POST", "/api/v1/login/approve", {"requestId": req["requestId"]}, token=phone, source=OTHER)
    assert status == 200 and j["approved"] is True
    hub.proc.wait_for(r"sign-in approved by Phone")
    assert hub.json("POST", "/api/v1/login/collect", wrong, source=OTHER)[0] == 410

    status, signed = hub.json("POST", "/api/v1/login/collect", collect, source=OTHER)
    assert status == 201, signed
    assert signed["hubId"] == health["hubId"] and signed["fingerprint"] == health["fingerprint"]
    assert_web_device(hub, signed, "Browser 0")
    hub.proc.wait_for(r"signed in Browser 0 \(" + signed["device"]["id"] + r"\) by approval, from 127\.0\.0\.2")
    assert hub.json("POST", "/api/v1/login/collect", collect, source=OTHER)[0] == 410
    # Collecting freed a place.
    assert hub.json("POST", "/api/v1/login", source=OTHER)[0] == 201

    # A browser cannot approve through someone else's network: the relay rules aside, an anonymous caller is
    # refused before anything is looked up.
    assert hub.json("POST", "/api/v1/login/approve", {"requestId": opened[1]["requestId"]}, source=OTHER)[0] == 401


def test_admin_link_and_the_first_sign_in(start_program, hub_env):
    hub = Hub(start_program, hub_env)
    assert hub.json("GET", "/api/v1/pair/setup")[0] == 200
    assert hub.setting("hub.claimedAt") is None

    status, link = hub.json("POST", "/api/v1/login/link")
    assert status == 200
    url = urllib.parse.urlsplit(link["url"])
    assert url.scheme == "https" and url.port == hub.port and url.path == "/"
    assert url.fragment.startswith("login=") and len(url.fragment) == len("login=") + 32
    secret = url.fragment[len("login="):]
    assert hub.json("POST", "/api/v1/login/redeem", {"secret": "y" * 32}, source=OTHER)[0] == 410

    long_name = "é" * 100
    status, signed = hub.json("POST", "/api/v1/login/redeem", {"secret": secret, "name": "  " + long_name},
                              source=OTHER)
    assert status == 201, signed
    assert_web_device(hub, signed, "é" * 80)
    hub.proc.wait_for(r"signed in é{80} \(" + signed["device"]["id"] + r"\) by a link from the app")
    assert hub.json("POST", "/api/v1/login/redeem", {"secret": secret}, source=OTHER)[0] == 410

    # That first sign-in ended the setup phase.
    assert hub.json("GET", "/api/v1/pair/setup")[0] == 404
    claimed = hub.setting("hub.claimedAt")
    assert claimed and claimed.endswith("Z")

    # A Host header that names another site does not make the link point there.
    status, health = hub.json("GET", "/api/v1/system/health")
    own = health.get("addresses", []) + [health["hostname"], health["hostname"] + ".local"]
    status, link = call(hub, "POST", "/api/v1/login/link", token=signed["token"], source=OTHER,
                        headers={"Host": "evil.example:4444"})
    assert status == 200, link
    url = urllib.parse.urlsplit(link["url"])
    assert url.hostname != "evil.example" and url.port == hub.port
    assert url.hostname in own or url.hostname in ("localhost",), (url.hostname, own)
    # The hub's own name is kept, port and all.
    status, link = call(hub, "POST", "/api/v1/login/link", token=signed["token"], source=OTHER,
                        headers={"Host": f"localhost:{hub.port}"})
    assert status == 200 and link["url"].startswith(f"https://localhost:{hub.port}/#login=")
    status, link = call(hub, "POST", "/api/v1/login/link", token=signed["token"], source=OTHER,
                        headers={"Host": f"[::1]:{hub.port}"})
    assert status == 200 and link["url"].startswith(f"https://[::1]:{hub.port}/#login=")
    # A name of spaces becomes "Browser".
    secret = urllib.parse.urlsplit(link["url"]).fragment[len("login="):]
    status, again = hub.json("POST", "/api/v1/login/redeem", {"secret": secret, "name": "   "}, source=OTHER)
    assert status == 201 and again["device"]["name"] == "Browser"
    assert hub.json("POST", "/api/v1/login/link", source=OTHER)[0] == 401


def test_one_address_cannot_leave_another_without_its_qr_code(start_program, hub_env):
    hub = Hub(start_program, hub_env)
    crowd = "127.0.0.9"
    answers = [hub.json("POST", "/api/v1/login", {"name": f"Crowd {i}"}, source=crowd)[0] for i in range(5)]
    assert answers == [201, 201, 429, 429, 429]
    status, j = hub.json("POST", "/api/v1/login", {"name": "Neighbour"}, source="127.0.0.10")
    assert status == 201, j
    status, headers, svg = hub.request("GET", "/api/v1/login/qr.svg?req=" + j["requestId"], source="127.0.0.10")
    assert status == 200 and headers["content-type"] == "image/svg+xml" and b"<svg" in svg


def pin_file(hub):
    return os.path.join(hub.state, "browser-pin.json")


def put_pin(hub, pin):
    return hub.json("PUT", "/api/v1/login/pin", {"pin": pin})


def pin_try(hub, pin, name="Laptop"):
    return hub.json("POST", "/api/v1/login/pin/signin", {"pin": pin, "name": name}, source=OTHER)


def test_browser_pin(start_program, hub_env):
    hub = Hub(start_program, hub_env)
    assert hub.json("GET", "/api/v1/login/pin")[1]["set"] is False
    assert hub.json("GET", "/api/v1/system/health", source=OTHER)[1]["pinSet"] is False
    assert pin_try(hub, "123456") == (404, {"ok": False, "error": "no PIN is set on this Hub; scan the code instead"})
    assert hub.json("PUT", "/api/v1/login/pin", {"pin": "123456"}, source=OTHER)[0] == 401

    # The file and its temporary name are owner-only whenever they exist.
    modes, stop = set(), threading.Event()
    tmp = pin_file(hub) + ".tmp"

    def watch():
        while not stop.is_set():
            for path in (pin_file(hub), tmp):
                try:
                    modes.add(stat.S_IMODE(os.stat(path).st_mode))
                except FileNotFoundError:
                    pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(5):
            assert put_pin(hub, "654321") == (200, {"set": True, "ok": True})
        assert put_pin(hub, "123456") == (200, {"set": True, "ok": True})
    finally:
        stop.set()
        watcher.join()
    assert modes == {0o600}
    hub.proc.wait_for(r"browser PIN set by localhost")

    with open(pin_file(hub)) as f:
        stored = json.loads(f.read(), object_pairs_hook=lambda p: p)
    assert [k for k, _ in stored] == ["salt", "hash", "iterations", "setAt"]
    stored = dict(stored)
    salt = base64.b64decode(stored["salt"], validate=True)
    assert len(salt) == 16 and stored["iterations"] == 60000
    assert hashlib.pbkdf2_hmac("sha256", b"123456", salt, 60000) == base64.b64decode(stored["hash"])
    status, shown = hub.json("GET", "/api/v1/login/pin")
    assert shown["set"] is True and shown["setAt"] == stored["setAt"] and shown["setAt"].endswith("Z")
    for bad in ("12345", "1234567", "12a456", "١٢٣٤٥٦", 123456):
        assert put_pin(hub, bad) == (400, {"ok": False, "error": "a PIN is six digits, numbers only"})
    with open(pin_file(hub)) as f:
        assert json.load(f)["hash"] == stored["hash"]

    # Four wrong PINs count down; the fifth locks for 15 minutes, against the right PIN too.
    for left in (4, 3, 2, 1):
        status, j = pin_try(hub, "000000")
        assert (status, j["error"], j["triesLeft"]) == (403, "that PIN is not right", left)
    status, j = pin_try(hub, "000000")
    assert status == 429 and j["error"] == "too many wrong PINs; PIN sign-in is locked for now"
    until = datetime.datetime.fromisoformat(j["lockedUntil"].replace("Z", "+00:00"))
    ahead = (until - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
    assert abs(ahead - 900) < 30
    hub.proc.wait_for(r"browser PIN locked until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? "
                      r"\(last try from Laptop at 127\.0\.0\.2\)")
    assert pin_try(hub, "123456")[0] == 429

    # A new PIN clears the lock; 20 wrong tries at once judge no more than a lock allows.
    assert put_pin(hub, "246810")[0] == 200
    before = log_count(hub, "wrong browser PIN")
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        results = list(pool.map(lambda i: pin_try(hub, "%06d" % i)[0], range(20)))
    assert sorted(results) == [403] * 4 + [429] * 16
    assert log_count(hub, "wrong browser PIN") - before == 4

    # While PIN derivations run, the loop answers other requests. The tries are judged one after another, so the
    # time from the first answer to the last is that many derivations, however fast this machine is. A loop that
    # derived itself holds a health answer for half a derivation or more; one that hands them off answers in a
    # small part of one.
    assert put_pin(hub, "135790")[0] == 200
    conn = http.client.HTTPSConnection("127.0.0.1", hub.port, timeout=60, context=_context())
    conn.request("GET", "/api/v1/system/health")
    conn.getresponse().read()

    def timed_try():
        status = pin_try(hub, "135790", "Load")[0]
        return status, time.monotonic()

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        tries = [pool.submit(timed_try) for _ in range(36)]
        samples = []
        while not all(t.done() for t in tries):
            start = time.monotonic()
            conn.request("GET", "/api/v1/system/health")
            assert conn.getresponse().read()
            samples.append((start, time.monotonic()))
    conn.close()
    assert [status for status, _ in (t.result() for t in tries)] == [201] * 36
    ends = sorted(at for _, at in (t.result() for t in tries))
    derivation = (ends[-1] - ends[0]) / (len(ends) - 1)
    during = sorted(done - start for start, done in samples if ends[0] <= start and done <= ends[-1])
    assert during and during[len(during) // 2] < derivation / 5, (derivation, during)
    status, signed = pin_try(hub, "135790", "Kitchen")
    assert status == 201
    assert_web_device(hub, signed, "Kitchen")
    hub.proc.wait_for(r"signed in Kitchen \(" + signed["device"]["id"] + r"\) with the PIN, from 127\.0\.0\.2")

    # A damaged file is no PIN for sign-in, with one line saying so, while health still reports it set.
    with open(pin_file(hub)) as f:
        damaged = json.load(f)
    damaged["salt"] = "%%%"
    with open(pin_file(hub), "w") as f:
        json.dump(damaged, f)
    before = log_count(hub, "browser PIN: browser-pin.json")
    status, j = pin_try(hub, "135790")
    assert status == 404 and j["error"] == "no PIN is set on this Hub; scan the code instead"
    hub.proc.wait_for(r"browser PIN: browser-pin\.json holds no base64 salt")
    assert log_count(hub, "browser PIN: browser-pin.json") - before == 1
    assert hub.json("GET", "/api/v1/system/health", source=OTHER)[1]["pinSet"] is True

    assert hub.json("DELETE", "/api/v1/login/pin") == (200, {"set": False, "ok": True})
    assert not os.path.exists(pin_file(hub))
    assert hub.json("DELETE", "/api/v1/login/pin") == (200, {"set": False, "ok": True})
    assert hub.json("GET", "/api/v1/system/health", source=OTHER)[1]["pinSet"] is False


def test_the_pin_guard_outlives_a_restart(start_program, hub_env):
    hub = Hub(start_program, hub_env)
    assert put_pin(hub, "123456")[0] == 200
    for left in (4, 3):
        assert pin_try(hub, "000000")[1]["triesLeft"] == left
    assert hub.proc.stop() == 0
    # A restart grants no fresh guesses: the count goes on, and the lock it reaches holds across the next one.
    hub = Hub(start_program, hub_env)
    for left in (2, 1):
        assert pin_try(hub, "000000")[1]["triesLeft"] == left
    status, j = pin_try(hub, "000000")
    assert status == 429, j
    locked = j["lockedUntil"]
    assert hub.proc.stop() == 0
    hub = Hub(start_program, hub_env)
    status, j = pin_try(hub, "123456")
    assert status == 429, j
    until = datetime.datetime.fromisoformat(j["lockedUntil"].replace("Z", "+00:00"))
    assert abs((until - datetime.datetime.fromisoformat(locked.replace("Z", "+00:00"))).total_seconds()) < 1
    assert stat.S_IMODE(os.stat(pin_file(hub)).st_mode) == 0o600
    # A new PIN starts with a clear guard.
    assert put_pin(hub, "246810")[0] == 200
    assert pin_try(hub, "246810")[0] == 201
