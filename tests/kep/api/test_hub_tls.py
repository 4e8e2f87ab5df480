"""The running hub's certificate and TLS: what a client sees, the refused old protocols, a kept fingerprint across
restarts and the replacement of a certificate made under an old profile; and the hub's own door from another
machine's address."""

import hashlib
import json
import pathlib
import re
import socket
import sqlite3
import subprocess

from conftest import binary


def start_hub(start_program, env):
    hub = start_program([binary("nvhub")], env=env)
    hub.wait_for(r"listening on https://")
    return hub


def s_client(port, *extra):
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "nvhub", *extra],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)


def served_certificate(port):
    out = s_client(port, "-tls1_2")
    assert out.returncode == 0, out.stderr
    pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out.stdout, re.S).group(0)
    text = subprocess.run(["openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName", "-fingerprint",
                           "-sha256", "-nameopt", "sep_multiline"], input=pem, capture_output=True, text=True,
                          timeout=20, check=True).stdout
    fp = re.search(r"sha256 Fingerprint=([0-9A-F:]+)", text, re.I).group(1).lower()
    return text, fp


def short(fp):
    groups = fp.split(":")
    return ":".join(groups[:4]) + "..." + ":".join(groups[-4:])


def test_certificate_fingerprint_and_protocols(start_program, hub_env, tmp_path):
    hub = start_hub(start_program, hub_env)
    logged = hub.wait_for(r"hub id (\S+), fingerprint (\S+)")
    hub_id, logged_short = logged.group(1), logged.group(2)
    port = int(hub_env["NVHUB_PORT"])

    text, fp = served_certificate(port)
    assert "O=Norvalight Hub" in text
    host = socket.gethostname()
    sans = re.search(r"X509v3 Subject Alternative Name:\s*\n\s*(.+)", text).group(1).strip()
    assert sans == f"DNS:nvhub, DNS:localhost, DNS:{host}, DNS:{host}.local"
    assert short(fp) == logged_short

    for old in ("-tls1", "-tls1_1"):
        refused = s_client(port, old, "-cipher", "DEFAULT:@SECLEVEL=0")
        assert refused.returncode != 0, old
        assert "BEGIN CERTIFICATE" not in refused.stdout

    assert hub.stop() == 0
    hub = start_hub(start_program, hub_env)
    assert served_certificate(port)[1] == fp
    assert "generating" not in hub.output
    assert hub.stop() == 0

    keys = tmp_path / "state" / "keys"
    (keys / "cert_profile").write_text("1\n")
    hub = start_hub(start_program, hub_env)
    hub.wait_for(r"NV-KEP-003")
    assert hub.wait_for(r"hub id (\S+),").group(1) == hub_id
    assert served_certificate(port)[1] != fp
    assert (keys / "cert_profile").read_text() == "2\n"
    assert hub.stop() == 0


def curl(url, *extra):
    """(status, body); a failed transfer has status 0, and curl's own error is printed for the failure report."""
    out = subprocess.run(["curl", "-sSk", "--max-time", "10", "-w", "\n%{http_code}", *extra, url],
                         capture_output=True, text=True, timeout=20)
    body, _, status = out.stdout.rpartition("\n")
    if out.returncode != 0:
        print(f"curl {url} ended with {out.returncode}: {out.stderr.strip()}")
    return int(status), body


def test_hub_door_for_another_machine(start_program, hub_env):
    env = dict(hub_env, NVHUB_ADDRESS="0.0.0.0")
    hub = start_hub(start_program, env)
    db = pathlib.Path(env["NVHUB_STATE_DIR"]) / "nvhub.db"
    con = sqlite3.connect(db)
    with con:
        con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                    "expires_at, revoked) VALUES ('p1', 'Phone', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                    "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                    (hashlib.sha256(b"hub-token").hexdigest(),))
    con.close()
    url = f"https://127.0.0.1:{env['NVHUB_PORT']}/api/v1/anything"
    status, body = curl(url, "--interface", "127.0.0.2")
    assert status == 401 and json.loads(body)["code"] == "NV-KEP-002"
    status, body = curl(url, "--interface", "127.0.0.2", "-H", "Authorization: Bearer hub-token")
    assert status == 404 and json.loads(body)["error"] == "no such endpoint"
    status, _ = curl(url + "?token=hub-token", "--interface", "127.0.0.2")
    assert status == 404
    con = sqlite3.connect(db)
    assert con.execute("SELECT last_seen_at FROM devices WHERE id = 'p1'").fetchone()[0] is not None
    con.close()
    assert hub.stop() == 0
    assert "push: closed" in hub.output


def test_a_long_cameras_list_arrives_whole_over_tls_and_follows_another_process(start_program, hub_env):
    """A body far over one TLS record leaves whole, and the kept list follows a change committed elsewhere."""
    hub = start_hub(start_program, hub_env)
    db = pathlib.Path(hub_env["NVHUB_STATE_DIR"]) / "nvhub.db"
    con = sqlite3.connect(db)
    with con:
        con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                    "expires_at, revoked) VALUES ('p1', 'Phone', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                    "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                    (hashlib.sha256(b"hub-token").hexdigest(),))
        for n in range(400):
            ip = f"127.0.{n // 200 + 3}.{n % 200 + 1}"
            doc = {"ip": ip, "name": f"Camera {n:03d}", "manufacturer": "Acme", "model": "C1" * 40,
                   "streams": [{"name": "Main", "url": f"rtsp://{ip}:554/main", "width": 1920, "height": 1080}]}
            con.execute("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, ?, ?, ?, ?, ?)",
                        (ip, ip, doc["name"], "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z",
                         json.dumps(doc)))
    url = f"https://127.0.0.1:{hub_env['NVHUB_PORT']}/api/v1/cameras"
    status, body = curl(url, "-H", "Authorization: Bearer hub-token")
    assert status == 200 and len(body) > 100_000, len(body)
    cameras = json.loads(body)["cameras"]
    assert [c["name"] for c in cameras] == [f"Camera {n:03d}" for n in range(400)]
    # A camera added elsewhere: a row the hub's own clock pass (under way over the 400) never writes back.
    with con:
        doc = {"ip": "127.0.5.1", "name": "Zed", "manufacturer": "Acme", "model": "C1",
               "streams": [{"name": "Main", "url": "rtsp://127.0.5.1:554/main", "width": 1920, "height": 1080}]}
        con.execute("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, ?, ?, ?, ?, ?)",
                    ("127.0.5.1", "127.0.5.1", "Zed", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z",
                     json.dumps(doc)))
    con.close()
    status, body = curl(url, "-H", "Authorization: Bearer hub-token")
    assert status == 200
    assert [c["name"] for c in json.loads(body)["cameras"]][-1] == "Zed"
    assert hub.stop() == 0
