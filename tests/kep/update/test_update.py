"""Checking and staging updates against the real nvhub and the stand-in feed (tools/update_feed), which signs its
manifests with an Ed25519 key each test run makes with openssl: what verifies, what is newer, the staged files,
refused packages, redirects, the idle limit, where the token goes, and a hub without an update authority."""

import hashlib
import http.client
import json
import os
import ssl
import subprocess

import pytest

from conftest import Program, binary, free_port

from update_helpers import PACKAGE, FeedPeer, genkey, payload, public_of


def request(port, method, path, source=None, token=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60,
                                       source_address=(source, 0) if source else None)
    headers = {"authorization": "Bearer " + token} if token else {}
    try:
        conn.request(method, path, headers=headers)
        res = conn.getresponse()
        return res.status, json.loads(res.read())
    finally:
        conn.close()


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    folder = tmp_path_factory.mktemp("update")
    key, other = folder / "authority.pem", folder / "other.pem"
    public = genkey(key)
    genkey(other)
    package = folder / PACKAGE
    package.write_bytes(os.urandom(300_000))
    feed = FeedPeer(folder, key)
    state = folder / "state"
    env = {"NVHUB_STATE_DIR": str(state), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_PORT": str(free_port()),
           "NVHUB_ADVERTISE": "0", "NVHUB_UPDATE_AUTHORITY": public, "NVHUB_UPDATE_FEED": feed.base + "/manifest",
           "NVHUB_UPDATE_TOKEN": "feed-token-Zq7", "NVHUB_TEST_UPDATE_IDLE_S": "2"}
    hub = Program([binary("nvhub")], env=env)
    hub.wait_for(r"listening on https://")
    s = type("Setup", (), {})()
    s.feed, s.hub, s.port, s.state, s.package, s.other, s.key = feed, hub, int(env["NVHUB_PORT"]), state, package, other, key
    s.sha = hashlib.sha256(package.read_bytes()).hexdigest()
    s.size = package.stat().st_size
    yield s
    assert hub.stop() == 0
    feed.stop()


def updates(s):
    folder = s.state / "updates"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def test_a_check_believes_only_a_manifest_the_authority_signed(setup):
    s = setup
    s.feed.set(payload=payload(sha=s.sha, size=s.size), artifact=str(s.package))
    status, u = request(s.port, "POST", "/api/v1/system/update/check")
    assert status == 200
    assert list(u) == ["current", "feed", "checkedAt", "latest", "notes", "canStage"]
    assert (u["current"], u["feed"], u["latest"], u["notes"], u["canStage"]) == \
        ("0.12.6", "configured", "0.13.0", "Quicker clips", True)
    s.hub.wait_for(r"update available: 0\.13\.0 \(running 0\.12\.6\)")

    twice = '{"version": "0.12.0", "notes": "", "version": "0.14.0"}'
    for bad in [dict(signWith=str(s.other)), dict(header={"alg": "HS256"}), dict(extraPart=True),
                dict(header={"alg": "EdDSA", "crit": ["exp"], "exp": 1}), dict(payloadText=twice),
                dict(headerText='{"alg": "HS256", "alg": "EdDSA"}')]:
        s.feed.set(payload=payload(version="0.14.0"), **bad)
        status, u = request(s.port, "POST", "/api/v1/system/update/check")
        assert (status, u["refusal"], u["latest"]) == (200, "the feed's manifest did not verify", "0.13.0"), bad
    # Numbers, not text, are compared; 1.0 is no version at all.
    s.feed.set(payload=payload(version="0.12.10"))
    assert request(s.port, "POST", "/api/v1/system/update/check")[1]["latest"] == "0.12.10"
    s.feed.set(payload=payload(version="1.0"))
    status, u = request(s.port, "POST", "/api/v1/system/update/check")
    assert "latest" not in u and "refusal" not in u
    # GET shows the same status, and so does the health of a known caller (never of an anonymous one).
    assert request(s.port, "GET", "/api/v1/system/update")[1] == u
    assert request(s.port, "GET", "/api/v1/system/health")[1]["update"] == u
    assert "update" not in request(s.port, "GET", "/api/v1/system/health", source="127.0.0.2")[1]


def check(s, **script):
    s.feed.set(**script)
    status, u = request(s.port, "POST", "/api/v1/system/update/check")
    assert status == 200 and "refusal" not in u, u
    return u


def test_a_refused_package_leaves_nothing_in_the_updates_folder(setup):
    s = setup
    cases = [
        (dict(corrupt=True), payload(sha=s.sha), "the downloaded artifact does not match its manifest hash"),
        (dict(extraBytes=1), payload(sha=s.sha, size=s.size),
         f"staging failed: the artifact is longer than its signed {s.size} bytes"),
        ({}, payload(sha=s.sha, path="/stall/pkg/" + PACKAGE), "staging failed: no data for 2 s from 127.0.0.1"),
        ({}, payload(sha=s.sha, path="/pkg/norvalight-hub_0.13.0.tar.gz"),
         f"the feed's linux-x64 build for 0.13.0 is not a .deb ({s.feed.base}/pkg/norvalight-hub_0.13.0.tar.gz)"),
    ]
    for extra, manifest, refusal in cases:
        check(s, payload=manifest, artifact=str(s.package), **extra)
        status, u = request(s.port, "POST", "/api/v1/system/update/stage")
        assert (status, u.get("refusal")) == (200, refusal), extra
        assert "staged" not in u
        assert updates(s) == [], (extra, updates(s))
    s.hub.wait_for(r"update stage refused: sha256 [0-9a-f]{64} != " + s.sha)


def test_a_stage_leaves_the_proved_package_its_manifest_and_the_request_last(setup):
    s = setup
    check(s, payload=payload(sha=s.sha, size=s.size), artifact=str(s.package))
    manifest = s.feed.manifest_text()
    status, u = request(s.port, "POST", "/api/v1/system/update/stage")
    assert status == 200 and u["staged"] == "0.13.0" and "refusal" not in u, u
    folder = s.state / "updates"
    assert updates(s) == ["apply-request", "manifest.jws", PACKAGE]
    pkg = folder / PACKAGE
    assert hashlib.sha256(pkg.read_bytes()).hexdigest() == s.sha
    assert (folder / "manifest.jws").read_text() == manifest
    assert (folder / "apply-request").read_text() == f"{pkg}\n{s.sha}\n0.13.0\n"
    # The request file is the last to land.
    assert (folder / "apply-request").stat().st_mtime_ns >= (folder / "manifest.jws").stat().st_mtime_ns >= \
        pkg.stat().st_mtime_ns
    s.hub.wait_for(r"update 0\.13\.0 staged and verified")
    assert request(s.port, "GET", "/api/v1/system/health")[1]["update"]["staged"] == "0.13.0"


def test_redirects_are_followed_four_times_and_the_token_never_leaves(setup):
    s = setup
    check(s, payload=payload(sha=s.sha, path="/redirect/3/pkg/" + PACKAGE), artifact=str(s.package))
    before = len(s.feed.requests())
    status, u = request(s.port, "POST", "/api/v1/system/update/stage")
    assert status == 200 and u["staged"] == "0.13.0" and "refusal" not in u, u
    assert [r["path"] for r in s.feed.requests()[before:]] == \
        ["/redirect/3/pkg/" + PACKAGE, "/redirect/2/pkg/" + PACKAGE, "/redirect/1/pkg/" + PACKAGE,
         "/redirect/0/pkg/" + PACKAGE, "/pkg/" + PACKAGE]
    check(s, payload=payload(sha=s.sha, path="/redirect/4/pkg/" + PACKAGE), artifact=str(s.package))
    status, u = request(s.port, "POST", "/api/v1/system/update/stage")
    assert u["refusal"] == f"staging failed: too many redirects from {s.feed.base}/redirect/4/pkg/{PACKAGE}"
    assert not (s.state / "updates" / (PACKAGE + ".part")).exists()
    # A redirect may lead only to http or https.
    check(s, payload=payload(sha=s.sha, path="/elsewhere/" + PACKAGE), artifact=str(s.package),
          redirectTo="file:///etc/passwd")
    status, u = request(s.port, "POST", "/api/v1/system/update/stage")
    assert u["refusal"] == "staging failed: a redirect to file: is refused; only http and https are followed"
    assert not (s.state / "updates" / (PACKAGE + ".part")).exists()
    # The hub was given a token, but no request to this feed (not the release API's host) ever carried it.
    seen = s.feed.requests()
    assert seen and not [r for r in seen if "authorization" in r["headers"]]
    assert not [r for r in seen if "feed-token-Zq7" in json.dumps(r)]


def test_staging_needs_a_caller_the_hub_lets_in(setup):
    s = setup
    status, r = request(s.port, "POST", "/api/v1/system/update/stage", source="127.0.0.2")
    assert status == 401
    status, r = request(s.port, "POST", "/api/v1/system/update/check", source="127.0.0.2")
    assert status == 401


def test_without_an_authority_nothing_is_fetched(tmp_path, setup):
    s = setup
    env = {"NVHUB_STATE_DIR": str(tmp_path / "state"), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_PORT": str(free_port()),
           "NVHUB_ADVERTISE": "0", "NVHUB_UPDATE_FEED": s.feed.base + "/manifest"}
    hub = Program([binary("nvhub")], env=env)
    hub.wait_for(r"listening on https://")
    try:
        before = len(s.feed.requests())
        status, u = request(int(env["NVHUB_PORT"]), "POST", "/api/v1/system/update/check")
        assert (status, u) == (200, {"current": "0.12.6", "feed": "no update authority in this build"})
        status, u = request(int(env["NVHUB_PORT"]), "POST", "/api/v1/system/update/stage")
        assert u["refusal"] == "nothing newer than 0.12.6 is known; check first"
        assert len(s.feed.requests()) == before
    finally:
        assert hub.stop() == 0


def test_a_feed_over_https_must_show_a_certificate_the_system_trusts(tmp_path, setup):
    s = setup
    cert, key = tmp_path / "feed.crt", tmp_path / "feed.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    feed = FeedPeer(tmp_path, s.key, tls=(cert, key))
    feed.set(payload=payload())
    public = public_of(s.key)
    env = {"NVHUB_STATE_DIR": str(tmp_path / "state"), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_PORT": str(free_port()),
           "NVHUB_ADVERTISE": "0", "NVHUB_UPDATE_AUTHORITY": public, "NVHUB_UPDATE_FEED": feed.base + "/manifest"}
    hub = Program([binary("nvhub")], env=env)
    hub.wait_for(r"listening on https://")
    try:
        status, u = request(int(env["NVHUB_PORT"]), "POST", "/api/v1/system/update/check")
        assert u["refusal"].startswith("could not reach the update feed: TLS with 127.0.0.1 failed: "), u
        assert "certificate verify failed" in u["refusal"]
        assert "latest" not in u
    finally:
        assert hub.stop() == 0
        feed.stop()

