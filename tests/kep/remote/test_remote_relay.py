"""Remote access on the running hub through the relay and phone stand-ins: the line and its proof, sealed
requests and what the relay sees, the switches through the relay, relay push, the stream cap, the line's ends."""

import asyncio
import re
import subprocess
import time

import pytest

from relay_peers import App, Hub, Relay, hub_env_for, key_id, poll


@pytest.fixture
def relay(start_program, tmp_path):
    return Relay(start_program, tmp_path)


def turn_on(hub, anywhere=False):
    status, j = hub.request("PUT", "/api/v1/system/remote", {"enabled": True})
    assert status == 200, j
    if anywhere:
        assert hub.request("PUT", "/api/v1/system/remote/anywhere", {"enabled": True})[0] == 200


def test_line_proof_sealed_requests_and_what_the_relay_sees(start_program, hub_env, relay):
    hub = Hub(start_program, hub_env_for(hub_env, relay.url + "/x?y=1"))
    token, hub_key = hub.pair()
    assert hub.remote()["connected"] is False and "since" not in hub.remote()
    turn_on(hub)
    status = relay.wait_hub()
    # The relay checked the MAC and that the id names the proved key; the URL's own path and query are gone.
    assert re.fullmatch(r"/v1/hub\?id=k[0-9a-f]{40}", status["hubPath"]) and status["hubId"] == key_id(hub_key)
    hub.proc.wait_for(r"remote: the relay accepted this hub's key")
    remote = poll(lambda: hub.remote() if hub.remote()["connected"] else None)
    assert remote["since"].endswith("Z") and remote["key"] == hub_key

    async def scenario():
        app = await App.connect(relay.url, hub_key)
        hello = await app.hello(kdf2=True)
        assert list(hello) == ["t", "v", "c", "kdf", "n"] and hello["c"] == app.c
        res = await app.request("GET", "/api/v1/cameras", token=token)
        assert res.status == 200 and "content-length" not in res.headers
        res = await app.request("GET", "/api/v1/pair/devices", token=token)
        assert res.status == 403 and res.json()["error"].startswith("not through the relay: the Hub is not exposed")
        # A backup holds every camera password: it downloads only at home (the relay's list refuses it first).
        res = await app.request("GET", "/api/v1/system/backup", token=token)
        assert res.status == 403 and res.json()["error"].startswith("not through the relay"), res.json()
        res = await app.request("GET", "/api/v1/ws", token=token)
        assert res.status == 400 and res.json()["ok"] is False

        # Frames that must not open: the same frame again, counter 0, the hub's own direction byte.
        frame = app.request_frame("GET", "/api/v1/cameras", token=token)
        await app.send_sealed(frame)
        assert (await app.answer(frame["id"])).status == 200
        relay.control(cmd="replay", c=app.c, index=-1)
        assert await app.no_answer(1.5)
        app.counter = -1
        await app.send_sealed(app.request_frame("GET", "/api/v1/cameras", token=token))
        assert await app.no_answer(1.5)
        app.counter, app.direction = 50, 2
        await app.send_sealed(app.request_frame("GET", "/api/v1/cameras", token=token))
        assert await app.no_answer(1.5)
        app.direction = 1
        assert (await app.request("GET", "/api/v1/cameras", token=token)).status == 200

        # An unsealed request gets the plain 426.
        plain = await App.connect(relay.url, hub_key)
        await plain.send_plain({"t": "req", "id": 7, "method": "GET", "path": "/plain"})
        refusal = await asyncio.wait_for(plain.plain.get(), 10)
        assert refusal["status"] == 426 and refusal["id"] == 7

        # The relay strips the offer of the second mode: the hub answers in the first, and drops the connection
        # once the app's sealed frame says it had offered.
        relay.control(cmd="strip_kdf", on=True)
        stripped = await App.connect(relay.url, hub_key)
        assert "n" not in await stripped.hello(kdf2=True)
        await stripped.send_sealed(stripped.request_frame("GET", "/api/v1/cameras", token=token))
        assert await stripped.no_answer(1.5)
        relay.control(cmd="strip_kdf", on=False)
        for a in (app, plain, stripped):
            await a.close()

    asyncio.run(scenario())
    hub.proc.wait_for(r"the offer was taken out of its hello on the way")
    assert hub.remote()["served"] == 3  # the three camera lists; refusals are not served

    # The relay carried only the challenge, the proof, plain hellos, refusals of unsealed frames and sealed frames.
    for entry in relay.frames():
        text = entry["frame"]
        assert "/api/v1" not in text and token not in text and "cameras" not in text, text
        inner = __import__("json").loads(text)
        if "f" in inner:
            inner = __import__("json").loads(inner["f"])
        if "close" in inner:
            continue
        assert set(inner) == {"e"} or inner.get("t") in ("challenge", "proof", "registered", "hello", "res", "req"), text


def test_push_through_the_relay_and_turning_viewing_off(start_program, hub_env, relay):
    hub = Hub(start_program, hub_env_for(hub_env, relay.url))
    token, hub_key = hub.pair()
    turn_on(hub, anywhere=True)
    relay.wait_hub()

    async def scenario():
        app = await App.connect(relay.url, hub_key)
        await app.hello(kdf2=False)
        res = await app.subscribe("s1", token)
        first = app.pushes.get_nowait()  # it came ahead of the answer
        assert res.status == 200 and first["id"] == "s1" and first["m"]["type"] == "hello"
        assert hub.remote()["subscribed"] == 1
        # A change at home reaches the app as a push frame.
        assert hub.request("PUT", "/api/v1/system/remote/anywhere", {"enabled": True})[0] == 200
        pushed = await asyncio.wait_for(app.pushes.get(), 10)
        assert pushed["t"] == "push" and pushed["m"]["type"] == "remote" and pushed["m"]["anywhere"] is True
        assert (await app.subscribe("s0")).status == 401  # no token: refused by authentication
        for n in (2, 3, 4):
            assert (await app.subscribe(f"s{n}", token)).status == 200
        fifth = await app.subscribe("s5", token)
        assert fifth.status == 429 and fifth.json()["error"] == "too many subscriptions on one line"
        assert hub.remote()["subscribed"] == 4

        dials = relay.control(cmd="status")["dials"]
        res = await app.request("PUT", "/api/v1/system/remote", token=token, body={"enabled": False})
        assert res.status == 200 and res.json()["enabled"] is False
        answered = time.monotonic()
        # The line goes down behind the answer and comes back 2 s later for turn on from anywhere.
        while relay.control(cmd="status")["dials"] == dials:
            assert time.monotonic() - answered < 6
            await asyncio.sleep(0.05)
        assert time.monotonic() - answered > 1.5
        await app.close()

    asyncio.run(scenario())
    hub.proc.wait_for(r"remote: hung up the relay line \(the switch was turned off through the relay\)")
    assert hub.remote()["subscribed"] == 0 and hub.remote()["enabled"] is False


def test_while_viewing_is_off_only_the_three_asks_pass(start_program, hub_env, relay):
    hub = Hub(start_program, hub_env_for(hub_env, relay.url))
    token, hub_key = hub.pair()
    assert hub.request("PUT", "/api/v1/system/remote/anywhere", {"enabled": True})[0] == 200
    relay.wait_hub()

    async def asks():
        app = await App.connect(relay.url, hub_key)
        await app.hello(kdf2=True)
        res = await app.request("GET", "/api/v1/system/remote/status", token=token)
        assert res.status == 200 and res.json()["enabled"] is False and res.json()["mayTurnOn"] is True
        res = await app.request("GET", "/api/v1/cameras", token=token)
        assert res.status == 403 and res.json()["code"] == "NV-KEP-036"
        for n in range(5):
            res = await app.request("PUT", "/api/v1/system/remote", token="not-a-token", body={"enabled": True})
            assert res.status == 401, n
        res = await app.request("PUT", "/api/v1/system/remote", token="not-a-token", body={"enabled": True})
        assert res.status == 429 and res.json()["reason"] == "tooManyAttempts"
        assert 590 <= res.json()["retryAfter"] <= 600
        await app.close()

        # A turn-on in the first mode that the relay records and plays back to a restarted hub.
        recorded = await App.connect(relay.url, hub_key)
        await recorded.hello(kdf2=False)
        res = await recorded.request("PUT", "/api/v1/system/remote", token=token, body={"enabled": True})
        assert res.status == 200 and res.json()["enabled"] is True
        return recorded

    recorded_app = None

    async def run_first():
        nonlocal recorded_app
        recorded_app = await asks()
        return recorded_app.c
    c = asyncio.run(run_first())
    assert hub.request("PUT", "/api/v1/system/remote", {"enabled": False})[0] == 200
    relay.wait_hub(registered=2)  # hung up, and dialled again for turn on from anywhere
    hub.restart()
    relay.wait_hub(registered=3)
    relay.control(cmd="replay_all", c=c)
    hub.proc.wait_for(r"already turned it on once, so this is a recording played back")
    assert hub.remote()["enabled"] is False


@pytest.mark.parametrize("where", ["relay", "home"])
def test_live_stream_cap(start_program, hub_env, relay, where):
    hub = Hub(start_program, hub_env_for(hub_env, relay.url))
    token, hub_key = hub.pair()
    turn_on(hub)
    relay.wait_hub()

    async def fetch_all():
        app = await App.connect(relay.url, hub_key)
        await app.hello()
        answers = [await app.request("GET", f"/api/v1/live/s{n}/hls/index.m3u8", token=token) for n in range(17)]
        again = await app.request("GET", "/api/v1/live/s3/hls", token=token)
        return [a.status for a in answers], answers[-1].json(), again.status

    if where == "relay":
        statuses, refusal, again = asyncio.run(fetch_all())
        assert 429 not in statuses[:16] and statuses[16] == 429 and again != 429
        assert refusal["code"] == "NV-KEP-010" and refusal["limit"] == 16
        assert refusal["playing"] == [f"s{n}" for n in range(16)]
        hub.proc.wait_for(r"remote: refused live stream s16 for Phone: 16 already playing through the relay")
    else:
        statuses = [hub.request("GET", f"/api/v1/live/s{n}/hls/index.m3u8", token=token, source="127.0.0.2")[0]
                    for n in range(17)]
        assert 429 not in statuses


def test_switch_routes_refuse_bad_asks(start_program, hub_env, relay, tmp_path):
    hub = Hub(start_program, hub_env_for(hub_env, relay.url))
    token, hub_key = hub.pair()
    status, j = hub.request("PUT", "/api/v1/system/remote", {"enabled": "true"})
    assert status == 400 and j["error"] == "enabled must be true or false"
    status, j = hub.request("PUT", "/api/v1/system/remote/anywhere", raw=b"[true]")
    assert status == 400 and j["error"] == "body must be an object"
    # Viewing on at home, then a relayed turn-on of anywhere is refused, and a relayed turn-on of viewing while
    # anywhere is off is refused with the log naming "on".
    turn_on(hub)
    relay.wait_hub()

    async def relayed():
        app = await App.connect(relay.url, hub_key)
        await app.hello()
        a = await app.request("PUT", "/api/v1/system/remote", token=token, body={"enabled": True})
        b = await app.request("PUT", "/api/v1/system/remote/anywhere", token=token, body={"enabled": True})
        return a.status, b.status
    assert asyncio.run(relayed()) == (403, 403)
    hub.proc.wait_for(r'remote: switch not changed, on refused for "Phone" through the relay, naming no control: '
                      r"Watch away from home is turned on at home")
    hub.proc.stop()

    env = dict(hub_env)
    env["NVHUB_STATE_DIR"] = str(tmp_path / "unconfigured")
    bare = Hub(hub.start_program, env)
    status, j = bare.request("PUT", "/api/v1/system/remote", {"enabled": True})
    assert status == 409 and "no relay configured" in j["error"]
    assert bare.request("PUT", "/api/v1/system/remote", {"enabled": False})[0] == 200


def test_relay_close_codes_and_a_dead_line(start_program, hub_env, relay):
    hub = Hub(start_program, hub_env_for(hub_env, relay.url, NVHUB_RELAY_PING_SECONDS="1"))
    turn_on(hub)
    relay.wait_hub()
    relay.control(cmd="close", code=4003, reason="bad\x07")
    closed = time.monotonic()
    poll(lambda: hub.remote().get("error") == "relay closed the line (4003): bad ")
    hub.proc.wait_for(r"remote: relay closed the line \(4003\): bad")
    relay.wait_hub(registered=2, timeout=20)
    assert 8 < time.monotonic() - closed < 14

    relay.control(cmd="mute", on=True)
    hub.wait_count("remote: relay connection closed", 1, timeout=15)
    relay.control(cmd="mute", on=False)
    relay.wait_hub(registered=3, timeout=20)
    poll(lambda: hub.remote()["connected"])


def make_ca_and_cert(tmp_path):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    ca_key, ca, key, csr, cert = (tmp_path / n for n in ("ca.key", "ca.pem", "relay.key", "relay.csr", "relay.pem"))
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
        "-subj", "/CN=Test relay CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    ext = tmp_path / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-out", str(cert),
        "-days", "2", "-extfile", str(ext))
    return ca, cert, key


def test_wss_with_a_trusted_and_an_untrusted_certificate(start_program, hub_env, tmp_path):
    ca, cert, key = make_ca_and_cert(tmp_path)
    relay = Relay(start_program, tmp_path, cert=cert, key=key)
    trusted = Hub(start_program, hub_env_for(hub_env, relay.url, SSL_CERT_FILE=str(ca)))
    turn_on(trusted)
    relay.wait_hub()
    poll(lambda: trusted.remote()["connected"])
    trusted.proc.stop()
    sent_before = [f for f in relay.frames() if f["dir"] == "from-hub"]

    env = hub_env_for(hub_env, relay.url, SSL_CERT_FILE="/nonexistent/ca.pem")
    env["NVHUB_STATE_DIR"] = str(tmp_path / "untrusted")
    untrusted = Hub(start_program, env)
    turn_on(untrusted)
    error = poll(lambda: untrusted.remote().get("error"))
    assert error == "the relay's certificate was refused: unable to get local issuer certificate", error
    assert untrusted.remote()["connected"] is False
    # Said once, with the reason, however often the hub dials again.
    line = "remote: the relay's certificate was refused: unable to get local issuer certificate"
    untrusted.proc.wait_for(re.escape(line))
    dials = relay.control(cmd="status")["tlsHellos"].get("127.0.0.1", 0)
    poll(lambda: relay.control(cmd="status")["tlsHellos"].get("127.0.0.1", 0) >= dials + 2, timeout=60, step=0.5)
    assert sum(1 for l in untrusted.proc.lines if line in l) == 1
    assert [f for f in relay.frames() if f["dir"] == "from-hub"] == sent_before
