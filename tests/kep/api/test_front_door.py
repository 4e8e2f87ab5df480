"""The HTTP frame against a real server: not-found answers, token authentication, the browser guard, body caps,
security headers and file answers with byte ranges."""

import json
import pathlib
import sqlite3

import pytest

from conftest import SOURCE_DIR
from kep_http_frame import frame, open_frame, raw_exchange  # noqa: F401 (fixtures)

ICON_BYTES = (SOURCE_DIR / "kep" / "share" / "web" / "favicon.svg").read_bytes()
CSP = ("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
       "data: blob:; media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
       "frame-ancestors 'none'; form-action 'self'")


def test_unknown_path_answers_no_such_endpoint(frame):
    status, headers, body = frame.request("GET", "/api/v1/nothing/here?x=1")
    assert status == 404
    assert body == b'{"ok":false,"error":"no such endpoint","path":"/api/v1/nothing/here"}\n'
    assert headers["content-type"] == "application/json; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"


def test_tokens_from_another_machine(open_frame):
    f = open_frame
    f.seed_device("good-token", name="Phone")
    f.seed_device("old-token", name="Old", expires_at="2020-01-01T00:00:00.000Z")
    f.seed_device("gone-token", name="Gone", revoked=1)

    status, _, body = f.request("GET", "/api/v1/ws", source="127.0.0.2")
    assert status == 401
    assert json.loads(body) == {"ok": False, "error": "this request needs a paired device", "code": "NV-KEP-002"}

    # Authenticated: past token authentication the router answers its not-found reply.
    status, _, body = f.request("GET", "/api/v1/anything", headers={"Authorization": "Bearer good-token"},
                                source="127.0.0.2")
    assert status == 404 and json.loads(body)["error"] == "no such endpoint"
    assert f.last_seen("phone") is not None
    status, _, _ = f.request("GET", "/api/v1/anything?token=good-token", source="127.0.0.2")
    assert status == 404
    status, _, _ = f.request("POST", "/api/v1/anything?token=good-token", source="127.0.0.2")
    assert status == 401

    for token in ("old-token", "gone-token", "never-issued"):
        status, _, body = f.request("GET", "/api/v1/anything", headers={"Authorization": f"Bearer {token}"},
                                    source="127.0.0.2")
        assert status == 401, token
        assert json.loads(body)["error"] == "this device is not paired with this hub"
    assert f.last_seen("old") is None

    # Public paths stay open to anyone.
    status, _, _ = f.request("GET", "/favicon.svg", source="127.0.0.2")
    assert status == 200


def test_a_token_changed_in_the_database_counts_from_the_very_next_request(open_frame):
    """Token lookups are kept between requests; a change another process commits must still count at once."""
    f = open_frame
    f.seed_device("kept-token", name="Phone")
    conn = f.connection(source="127.0.0.2")

    def status():
        conn.request("GET", "/api/v1/anything", headers={"Authorization": "Bearer kept-token"})
        res = conn.getresponse()
        res.read()
        return res.status

    def change(sql):
        con = sqlite3.connect(f.db)
        with con:
            con.execute(sql)
        con.close()

    try:
        assert status() == 404
        assert status() == 404  # answered from the kept lookup by now
        for sql, expected in (("UPDATE devices SET revoked = 1", 401), ("UPDATE devices SET revoked = 0", 404),
                              ("UPDATE devices SET expires_at = '2020-01-01T00:00:00.000Z'", 401),
                              ("UPDATE devices SET expires_at = '2099-01-01T00:00:00.000Z'", 404),
                              ("DELETE FROM devices", 401)):
            change(sql)
            assert status() == expected, sql
            assert status() == expected, sql
    finally:
        conn.close()


def test_loopback_caller_needs_a_loopback_host(frame):
    status, _, _ = frame.request("GET", "/api/v1/anything")
    assert status == 404  # the local caller, past authentication
    status, _, body = frame.request("GET", "/api/v1/anything", headers={"Host": "rebound.example.com"})
    assert status == 401 and json.loads(body)["code"] == "NV-KEP-002"


def test_browser_guard_and_body_cap(frame):
    host = f"127.0.0.1:{frame.port}"
    status, _, body = frame.request("POST", "/api/v1/anything", body=b"{}",
                                    headers={"Origin": "https://evil.example", "Content-Type": "application/json"})
    assert status == 403
    assert json.loads(body) == {
        "ok": False,
        "error": "refused: this request came from another origin (https://evil.example), and the Hub answers "
                 "writes only from its own page or its own app",
        "code": "NV-KEP-024"}
    status, _, _ = frame.request("POST", "/api/v1/anything", body=b"{}",
                                 headers={"Origin": f"https://{host}", "Content-Type": "application/json"})
    assert status == 404
    status, _, body = frame.request("POST", "/api/v1/anything", body=b"hello", headers={"Content-Type": "text/plain"})
    assert status == 415
    assert json.loads(body)["error"] == "a body on this request must be application/json"

    # The general cap of 1 MiB, and the small cap of the pairing and sign-in groups.
    # A declared length over the cap is refused before any of the body is sent.
    for path, limit in (("/api/v1/anything", 1048576), ("/api/v1/pair/claim", 4096)):
        head = (f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {limit * 16 + 1}\r\n\r\n").encode()
        answer = raw_exchange(frame, head)
        assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
        assert f"longer than the {limit} bytes this accepts".encode() in answer
    # A chunked body is refused once it runs past the cap.
    chunk = b"1000\r\n" + b" " * 4096 + b"\r\n"
    head = (f"POST /api/v1/anything HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    answer = raw_exchange(frame, head + chunk * 257)
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]


def test_html_answers_carry_the_security_headers(frame):
    status, headers, body = frame.request("GET", "/")
    assert status == 200 and b"<html" in body
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert headers["content-security-policy"] == CSP
    assert headers["x-frame-options"] == "DENY"
    assert headers["referrer-policy"] == "no-referrer"
    assert headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize("range_header", [None, "bytes=0-0", "bytes=-5", "bytes=99999999-", "items=0-1"])
def test_icon_is_one_fixed_answer_from_memory(frame, range_header):
    # Built into the program: the whole icon whatever the range asked, with no source tree needed at run time.
    headers = {"Range": range_header} if range_header else {}
    got, hdrs, body = frame.request("GET", "/favicon.svg", headers=headers)
    assert got == 200
    assert body == ICON_BYTES
    assert hdrs["content-type"] == "image/svg+xml"
    assert hdrs["cache-control"] == "public, max-age=86400"
    assert int(hdrs["content-length"]) == len(body)
    assert "content-range" not in hdrs


def test_head_carries_the_get_length(frame):
    for path, size in (("/favicon.svg", len(ICON_BYTES)), ("/api/v1/none", None)):
        status, headers, body = frame.request("HEAD", path)
        assert body == b""
        get_status, _, get_body = frame.request("GET", path)
        assert status == get_status
        assert int(headers["content-length"]) == len(get_body)
        if size is not None:
            assert len(get_body) == size


def test_logo_images(frame):
    for name, (w, h) in (("logo-1x.f9f77250", (120, 40)), ("logo-2x.aa702648", (240, 80)),
                         ("logo-3x.98a480b8", (360, 120))):
        status, headers, body = frame.request("GET", f"/brand/{name}.png")
        assert status == 200
        assert headers["content-type"] == "image/png"
        assert headers["cache-control"] == "public, max-age=31536000, immutable"
        assert body[:8] == b"\x89PNG\r\n\x1a\n"
        assert (int.from_bytes(body[16:20], "big"), int.from_bytes(body[20:24], "big")) == (w, h)
