"""Stills through onvif_cli against the fake camera: the snapshot URI found over ONVIF (typed, else the hub's own
body), fetched with Digest or Basic only once the camera asks, always from the camera's own address, with the
12 MiB cap, and the camera database's paths when the camera gives no URI."""

import json
import subprocess

import pytest

from conftest import SOURCE_DIR
from harness import hold_addresses, port_free
from onvif_helpers import FakeCamera, check_answers, check_bodies, cli, pick_address
from test_onvif_client import ConnectionRecorder

USER, PASSWORD = "admin", "St1ll-pw"
LIMIT = 12 * 1024 * 1024


def camera(start_program, tmp_path, snapshot=None, **changes):
    s = {"user": USER, "password": PASSWORD, "discovery": {"unicast": False}}
    s.update(changes)
    if snapshot:
        s["snapshot"] = {"path": "/snap.jpg", "auth": "digest", "uri": True, "size": 2048, **snapshot}
    return FakeCamera(start_program, tmp_path, s, pick_address(need_ports=[8899], avoid=["127.0.0.9"]), 8899,
                      extra=("--no-rtsp",))


def snapshot(cam, tmp_path, *args, env=None):
    out_file = tmp_path / "still.bin"
    out, log = cli("snapshot", "--host", f"{cam.address}:{cam.port}", "--user", USER, "--password", PASSWORD,
                   "--out", str(out_file), *args, env=env)
    assert len(out) == 1 and out[0]["ok"], (out, log)
    return out[0], log, out_file


def gets(cam):
    return [r for r in cam.requests() if r["operation"] == "GET"]


@pytest.mark.parametrize("auth, scheme", [("digest", "Digest "), ("basic", "Basic ")])
def test_a_protected_still_is_fetched_once_the_camera_asks(start_program, tmp_path, auth, scheme):
    cam = camera(start_program, tmp_path, snapshot={"auth": auth})
    out, log, still = snapshot(cam, tmp_path, "--camera-db", "none")
    assert out["uri"] == f"http://{cam.address}:{cam.port}/snap.jpg" and out["image"], (out, log)
    kind = subprocess.run(["file", "-b", str(still)], capture_output=True, text=True, check=True).stdout
    assert "JPEG" in kind, kind
    fetched = gets(cam)
    assert len(fetched) == 2 and fetched[0]["authorization"] is None, fetched
    assert fetched[1]["authorization"].startswith(scheme)
    assert PASSWORD not in log
    check_bodies(cam)
    check_answers(cam)


def test_a_uri_naming_another_host_is_fetched_from_the_camera(start_program, tmp_path):
    if not (hold_addresses("127.0.0.9") and port_free("127.0.0.9", 8899)):
        pytest.skip("127.0.0.9:8899 is taken")
    elsewhere = ConnectionRecorder("127.0.0.9", 8899)
    try:
        cam = camera(start_program, tmp_path, snapshot={"uri_host": "127.0.0.9"})
        out, log, _ = snapshot(cam, tmp_path, "--camera-db", "none")
        assert out["uri"] == f"http://{cam.address}:{cam.port}/snap.jpg" and out["image"], (out, log)
        assert elsewhere.count == 0
        assert len(gets(cam)) == 2  # both asked of the camera itself
    finally:
        elsewhere.close()


@pytest.mark.parametrize("size, kept", [(LIMIT, True), (LIMIT + 1, False)])
def test_the_still_cap(start_program, tmp_path, size, kept):
    cam = camera(start_program, tmp_path, snapshot={"auth": "none", "size": size})
    out, _, still = snapshot(cam, tmp_path, "--camera-db", "none")
    assert out["bytes"] == (size if kept else None), out
    assert still.exists() == kept


def test_a_typed_answer_that_breaks_falls_to_the_raw_call(start_program, tmp_path):
    cam = camera(start_program, tmp_path, snapshot={"typed_break": True})
    out, log, _ = snapshot(cam, tmp_path, "--camera-db", "none")
    assert out["image"], (out, log)
    assert "came from the raw call (the typed one failed: " in log
    raw = [r for r in cam.requests() if r["operation"] == "GetSnapshotUri" and "<GetSnapshotUri xmlns=" in r["body"]]
    assert raw, cam.operations()
    check_bodies(cam)


def test_database_paths_without_credentials_when_the_camera_gives_no_uri(start_program, tmp_path):
    cam = camera(start_program, tmp_path, snapshot={"uri": False, "path": "/snap/1.jpg"})
    shipped = json.loads((SOURCE_DIR / "nv_core" / "library" / "camera_db.json").read_text())
    shipped["snapshots"] = [{"port": cam.port, "path": "/cgi-bin/snap?user=admin&pwd=[PASSWORD]"},
                            {"port": cam.port, "path": "/snap/[CHANNEL].jpg"}]
    db = tmp_path / "camera_db.json"
    db.write_text(json.dumps(shipped))
    out, log, _ = snapshot(cam, tmp_path, env={"NVHUB_CAMERA_DB": str(db)})
    assert out["uri"] == f"http://{cam.address}:{cam.port}/snap/1.jpg" and out["image"], (out, log)
    assert f"snapshot on {cam.address} from the database: port {cam.port} /snap/1.jpg" in log
    assert not any("cgi-bin" in r["path"] for r in gets(cam))


def test_no_session_tries_no_database_path(start_program, tmp_path):
    address = pick_address(quiet_ports=[80, 8899, 8000, 8080, 5000, 2020])
    out, log = cli("snapshot", "--host", address, "--user", USER, "--password", PASSWORD)
    assert out[0]["uri"] is None
    assert f"no snapshot URI on {address}: connect failed: " in log
    assert "from the database" not in log
