"""The TV wall against the real hub, the stand-in media engine, a loopback camera and the renderer on a virtual
screen: the walls routes, the wall document and its file modes, the renderer's start, reload, restart and stop,
the TV language, and the health answer."""

import json
import os
import pathlib
import sqlite3
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import Program, binary, free_port
from wall_hub import (TABLET_TOKEN, TOKEN, WallHub, add_device, alive, fake_screen, need_namespaces, ppm_to_png,
                      wait_until, wrapped)
from media_hub import camera_server, make_template, state_template  # noqa: F401  (fixtures)
from netns_helpers import veth_namespaces

CAM = "cam-walls-1"


def one_wall(tiles=1, output="HDMI-A-1"):
    tile = {"cameraId": CAM, "stream": "sub", "x": 0, "y": 0, "w": 1, "h": 1}
    wall = {"id": "living", "name": "Living room", "tiles": [dict(tile) for _ in range(tiles)]}
    if output:
        wall["output"] = output
    return {"walls": [wall]}


@pytest.fixture(scope="module")
def hub(tmp_path_factory, state_template, camera_server):  # noqa: F811
    need_namespaces()
    started = []

    def start_program(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    tmp = tmp_path_factory.mktemp("walls")
    h = WallHub(start_program, tmp, state_template,
                extra_env={"NV_FC_LIST_HANG_WHILE": str(tmp / "fc-list-hangs")})
    (tmp / "fc-list-hangs").write_text("")
    h.add_camera(CAM, "Front door", [f"{camera_server}/main", f"{camera_server}/sub"])
    add_device(h.state, "tablet", TABLET_TOKEN)
    h.start()
    yield h
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def test_a_save_keeps_one_wall_per_screen_and_refuses_tiles_that_are_not_a_list(hub):
    body = {"walls": [{"id": "a", "output": "HDMI-A-1", "tiles": []}, {"id": "b", "output": "HDMI-A-1", "tiles": []}]}
    code, r = hub.call("PUT", "/api/v1/walls", body)
    assert code == 200, r
    assert [w.get("output") for w in r["walls"]] == ["HDMI-A-1", None]
    hub.proc.wait_for(r"walls: b named HDMI-A-1, which another wall in the same save holds; kept as a preset")
    code, r = hub.call("PUT", "/api/v1/walls", [{"id": "c", "tiles": "one"}])
    assert code == 400, r
    code, r = hub.call("GET", "/api/v1/walls")
    assert [w["id"] for w in r["walls"]] == ["a", "b"]
    assert r["outputs"] == ["HDMI-A-1"] and r["modes"] == {"HDMI-A-1": "640x360"}


def taken_down(hub):
    con = sqlite3.connect(hub.state / "nvhub.db")
    row = con.execute("SELECT value FROM hub_settings WHERE key = 'walls_taken_down'").fetchone()
    con.close()
    return json.loads(row[0]) if row else []


def test_putting_walls_on_screens_moves_the_holder_off_and_marks_presets_taken_down(hub):
    body = {"walls": [{"id": "a", "output": "HDMI-A-1", "tiles": []}, {"id": "b", "tiles": []},
                      {"id": "p", "tiles": []}], "presets": ["p"]}
    assert hub.call("PUT", "/api/v1/walls", body)[0] == 200
    assert taken_down(hub) == ["p"]
    code, r = hub.call("POST", "/api/v1/walls/b/output", {"output": "HDMI-A-1"})
    assert code == 200, r
    assert [(w["id"], w.get("output")) for w in r["walls"]] == [("a", None), ("b", "HDMI-A-1"), ("p", None)]
    assert taken_down(hub) == ["a", "p"]
    assert hub.call("POST", "/api/v1/walls/b/output", [])[0] == 200
    hub.proc.wait_for(r"walls: wall b put on no screen; \"a\" on no screen, 0 tile\(s\); \"b\" on no screen")
    assert taken_down(hub) == ["a", "b", "p"]
    for path, body, want in (("/api/v1/walls/b/output", {"output": 7}, "output must be a connector name, or null"),
                             ("/api/v1/walls", {"walls": {}}, "walls must be a list"),
                             ("/api/v1/walls", [{"tiles": []}], "a wall needs at least an id and tiles"),
                             ("/api/v1/walls", "{", "body must be JSON")):
        method = "POST" if path.endswith("/output") else "PUT"
        assert hub.call(method, path, body) == (400, {"ok": False, "error": want}), path
    assert hub.call("DELETE", "/api/v1/walls/nope")[0] == 404
    assert hub.call("DELETE", "/api/v1/walls/p") == (200, {"removed": "p", "ok": True})
    assert taken_down(hub) == ["a", "b"]
    # A save without a stored wall drops its mark.
    assert hub.call("PUT", "/api/v1/walls", [{"id": "a", "tiles": []}])[0] == 200
    assert taken_down(hub) == ["a"]


def test_the_document_is_owner_only_names_the_restream_and_the_renderer_gets_only_its_path(hub):
    before = len(hub.renderer_pids())
    assert hub.call("PUT", "/api/v1/walls", one_wall())[0] == 200
    hub.proc.wait_for(r"wall renderer started \(pid \d+\)")
    wait_until(lambda: len(hub.renderer_pids()) > before, what="a renderer start")
    doc_path, new_path = hub.state / "wall.json", hub.state / "wall.json.new"
    # Watched over a few refreshes: the document and its ".new" are never readable by others.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        for p in (doc_path, new_path):
            try:
                mode = stat.S_IMODE(os.stat(p).st_mode)
            except FileNotFoundError:
                continue
            assert mode == 0o600, (p, oct(mode))
        time.sleep(0.02)
    doc = hub.document()
    assert doc["output"] == "HDMI-A-1"
    user, password = (hub.state / "keys" / "restream").read_text().strip().split(":", 1)
    assert len(doc["tiles"]) == 1
    url = doc["tiles"][0]["url"]
    assert url.startswith(f"rtsp://{user}:") and f"@127.0.0.1:{hub.rtsp_port}/" in url, url
    assert doc["engine"] == len(hub.engine_pids())
    assert doc["state"][CAM] == {"link": "ok", "motion": False, "recording": False}
    pid = hub.renderer_pids()[-1]
    cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    assert cmdline == [binary("nvwall_render_virtual").encode(), str(doc_path).encode()]


def test_the_playing_renderer_shows_in_the_health_answer(hub):
    def playing():
        code, r = hub.call("GET", "/api/v1/system/health")
        wall = r.get("wall")
        return wall is not None and wall["fps"] > 0 and wall["tiles"] == 1
    wait_until(playing, timeout=40, what="a wall member with fps above 0 and one tile")


def test_a_new_tile_reloads_the_renderer_and_a_recording_change_does_not(hub):
    assert hub.call("PUT", "/api/v1/walls", one_wall(tiles=2))[0] == 200
    hub.proc.wait_for(r"wall: layout changed \(1 -> 2 tiles on HDMI-A-1\), renderer told to reload")
    hub.proc.wait_for(r"wall: reloaded 2 tiles")
    reloads = hub.count("renderer told to reload")
    code, r = hub.call("PUT", f"/api/v1/recordings/settings/{CAM}", {"enabled": True})
    assert code == 200, r
    hub.wait_document(lambda d: d["state"][CAM]["recording"], timeout=30)
    time.sleep(1.5)
    assert hub.count("renderer told to reload") == reloads
    assert hub.call("PUT", f"/api/v1/recordings/settings/{CAM}", {"enabled": False})[0] == 200


def test_the_debug_overlay_restarts_the_renderer_with_the_switch(hub):
    before = hub.renderer_pids()
    code, r = hub.call("PUT", "/api/v1/walls/debug-overlay", {"on": True})
    assert code == 200 and r["debugOverlay"] is True, r
    wait_until(lambda: len(hub.renderer_pids()) > len(before), what="a new renderer")
    new = hub.renderer_pids()[-1]
    assert not alive(before[-1])
    assert b"NVWALL_DEBUG=1" in hub.renderer_environ(new)
    assert hub.call("PUT", "/api/v1/walls/debug-overlay", {"on": "true"}) == (
        400, {"ok": False, "error": "on must be true or false"})
    assert hub.call("GET", "/api/v1/walls/debug-overlay")[0] == 404
    assert hub.call("PUT", "/api/v1/walls/debug-overlay", {"on": False})[0] == 200
    wait_until(lambda: len(hub.renderer_pids()) > len(before) + 1, what="a renderer without the overlay")
    assert b"NVWALL_DEBUG=1" not in hub.renderer_environ(hub.renderer_pids()[-1])


def test_the_tv_language_reaches_the_document_and_a_hung_font_check_holds_nothing(hub):
    code, r = hub.call("PUT", "/api/v1/system/tv-language", {"language": " DE "}, token=TOKEN)
    assert code == 200 and r["taken"] is True and r["shown"] == "de", r
    con = sqlite3.connect(hub.state / "nvhub.db")
    stored = con.execute("SELECT value FROM hub_settings WHERE key = 'tv_language'").fetchone()[0]
    con.close()
    assert json.loads(stored) == {"language": "de", "by": "phone"}
    doc = hub.wait_document(lambda d: "labels" in d)
    assert list(doc["labels"]) == ["reconnecting", "noSignal", "signInRefused", "scanPrompt", "clock"]
    assert doc["locale"] == "de_DE"
    code, r = hub.call("PUT", "/api/v1/system/tv-language", {"language": "fr"}, token=TABLET_TOKEN)
    assert code == 200 and r["taken"] is False and r["requested"] == "de", r
    # fc-list does not answer (for 5 s, its limit): the route answers at once, in English, and the hub keeps
    # serving meanwhile. The PUT's bound only tells a waiting loop from a busy machine; the answers while the
    # check hangs are judged by the quickest of a few.
    started = time.monotonic()
    code, r = hub.call("PUT", "/api/v1/system/tv-language", {"language": "ja"}, token=TOKEN)
    assert time.monotonic() - started < 1.0
    assert code == 200 and r["shown"] == "en" and r["requested"] == "ja", r
    took = []
    for _ in range(5):
        started = time.monotonic()
        assert hub.call("GET", "/api/v1/system/tv-language")[0] == 200
        took.append(time.monotonic() - started)
    assert min(took) < 0.1, took
    hub.proc.wait_for(r"tv language: the font check for ja did not answer in time; not used", timeout=10)
    assert hub.call("GET", "/api/v1/system/tv-language")[1]["shown"] == "en"
    code, r = hub.call("PUT", "/api/v1/system/tv-language", {"language": "pt"}, token=TOKEN)
    assert code == 400 and r["error"].startswith("language must be one of ar, de, en"), r
    assert hub.call("PUT", "/api/v1/system/tv-language", {"language": "en"}, token=TOKEN)[0] == 200


def test_a_stored_walls_value_that_is_not_json_reads_as_none_and_a_save_repairs_it(hub):
    subprocess.run(["sqlite3", str(hub.state / "nvhub.db"),
                    "UPDATE hub_settings SET value = '{' WHERE key = 'walls'"], check=True, timeout=20)
    code, r = hub.call("GET", "/api/v1/walls")
    assert code == 200 and r["walls"] == [], r
    hub.proc.wait_for(r"walls: the stored walls is not JSON")
    assert hub.call("PUT", "/api/v1/walls", one_wall())[0] == 200
    assert [w["id"] for w in hub.call("GET", "/api/v1/walls")[1]["walls"]] == ["living"]


def test_a_claimed_hub_without_walls_stops_its_renderer_and_none_outlives_the_hub(hub):
    wait_until(lambda: hub.call("GET", "/api/v1/walls")[1]["rendering"], what="a running renderer")
    pid = hub.renderer_pids()[-1]
    assert hub.call("PUT", "/api/v1/walls", [])[0] == 200
    wait_until(lambda: not alive(pid), what="the renderer's end")
    assert hub.call("GET", "/api/v1/walls")[1]["rendering"] is False
    assert hub.call("PUT", "/api/v1/walls", one_wall())[0] == 200
    wait_until(lambda: hub.call("GET", "/api/v1/walls")[1]["rendering"], what="a renderer again")
    pids = hub.renderer_pids()
    assert hub.proc.stop() == 0
    assert not any(alive(p) for p in pids)


def test_a_renderer_that_cannot_open_a_display_is_started_again_after_growing_delays(tmp_path, start_program,
                                                                                     state_template,  # noqa: F811
                                                                                     camera_server):  # noqa: F811
    need_namespaces()
    h = WallHub(start_program, tmp_path, state_template, renderer="nvwall_render")
    h.add_camera(CAM, "Front door", [f"{camera_server}/main", f"{camera_server}/sub"])
    h.start()
    assert h.call("PUT", "/api/v1/walls", one_wall())[0] == 200
    for delay in (1, 2, 4):
        h.proc.wait_for(rf"wall renderer exited \(1\); starting again in {delay}s", timeout=20)
    assert h.proc.stop() == 0


def test_the_health_report_is_shown_while_fresh(tmp_path, start_program, state_template):  # noqa: F811
    h = WallHub(start_program, tmp_path, state_template)
    h.proc = start_program([binary("nvhub")], env=dict(h.env, NVHUB_WALL_RENDERER="/nonexistent"))
    h.proc.wait_for(r"listening on http://")
    for age, shown in ((59, True), (61, False)):
        report = {"at": int(time.time()) - age, "windowSeconds": 10, "composites": 25, "tiles": 12, "renderMs": 500}
        (h.state / "wall-health.json").write_text(json.dumps(report))
        wall = h.call("GET", "/api/v1/system/health")[1].get("wall")
        assert (wall is not None) == shown, (age, wall)
    assert h.proc.stop() == 0


def test_an_unclaimed_hub_shows_its_setup_code_and_wakes_a_remembered_screen(tmp_path, start_program):
    need_namespaces()
    snapshots = tmp_path / "snapshots"
    snapshots.mkdir()
    drm = tmp_path / "drm"
    fake_screen(drm, mode="1920x1080")
    state = tmp_path / "state"
    with veth_namespaces("wal", "10.99.41.1/24", "10.99.41.2/24") as (ns, _peer, _a, _b):
        env = dict(RENDERER_ENV_FOR_SETUP, NVHUB_STATE_DIR=str(state), NVHUB_ADDRESS="0.0.0.0",
                   NVHUB_PORT=str(free_port()), NVHUB_TLS="0", NVHUB_ADVERTISE="0", NVHUB_GO2RTC="/nonexistent",
                   NVHUB_WALL_RENDERER=binary("nvwall_render_virtual"), NVWALL_SNAPSHOT_DIR=str(snapshots),
                   NVWALL_SNAPSHOT_SECS="2")
        h = start_program(wrapped(drm, [binary("nvhub")], netns=ns), env=env)
        h.wait_for(r"setup QR: addresses 10\.99\.41\.1")
        h.wait_for(r"wall renderer started")
        link = None
        deadline = time.monotonic() + 40
        while link is None and time.monotonic() < deadline:
            for shot in sorted(snapshots.glob("*")):
                png = tmp_path / "shot.png"
                try:
                    ppm_to_png(shot, png)
                except (ValueError, IndexError):
                    continue  # a snapshot still being written
                r = subprocess.run(["zbarimg", "-q", "--raw", str(png)], capture_output=True, text=True,
                                   timeout=30)
                # The app's link wraps the browser's setup link.
                if "/#setup=" in urllib.parse.unquote(r.stdout):
                    link = urllib.parse.unquote(r.stdout.strip())
                    break
            time.sleep(0.5)
        assert link, f"no snapshot held the setup code; {list(snapshots.glob('*'))}\n{h.output}"
        token = link.split("/#setup=", 1)[1].split("&", 1)[0]
        assert f"http://10.99.41.1:{env['NVHUB_PORT']}/#setup={token}" in link
        assert f"/#setup={token}" in h.output
        # The screen goes to sleep; the renderer remembered where it drew, and the card is sent there to wake it.
        (state / "wall-screen.json").write_text(json.dumps({"output": "HDMI-A-1"}))
        fake_screen(drm, connected=False)
        deadline = time.monotonic() + 20
        doc = None
        while time.monotonic() < deadline:
            doc = json.loads((state / "wall.json").read_text())
            if doc.get("wake"):
                break
            time.sleep(0.1)
        assert doc.get("wake") is True and doc["output"] == "HDMI-A-1" and doc["tiles"] == [], doc
        assert "/#setup=" in doc["setup"]["url"]
        assert h.stop() == 0


RENDERER_ENV_FOR_SETUP = {"NVWALL_VIRTUAL_SCREENS": "HDMI-A-1:1920x1080", "NVWALL_HWDEC": "no", "LP_NUM_THREADS": "2"}


@pytest.mark.parametrize("what", ["nothing yet", "a recording location of its own", "a camera"])
def test_a_claimed_hub_shows_the_setting_up_card_until_it_has_a_camera_or_a_location(what, tmp_path, start_program,
                                                                                     state_template,  # noqa: F811
                                                                                     camera_server):  # noqa: F811
    need_namespaces()
    extra = {"NVHUB_RECORDINGS": str(tmp_path / "recordings")} if what == "a recording location of its own" else {}
    h = WallHub(start_program, tmp_path, state_template, extra_env=extra)
    if what == "a camera":
        h.add_camera(CAM, "Front door", [f"{camera_server}/main", f"{camera_server}/sub"])
    h.start()
    # A save of no walls returns once the renderer has been brought in line with the hub.
    assert h.call("PUT", "/api/v1/walls", [])[0] == 200
    if what != "nothing yet":
        assert h.call("GET", "/api/v1/walls")[1]["rendering"] is False
        assert not (h.state / "wall.json").exists() or "setup" not in h.document()
    else:
        setup = h.wait_document(lambda d: "setup" in d)["setup"]
        assert setup["busy"] is True and setup["headline"] and setup["subtitle"] and setup["body"], setup
        assert setup["modules"] == [], setup
        assert setup["url"] == "" or (setup["url"].startswith("http://") and setup["url"].endswith(f":{h.port}"))
        wait_until(lambda: h.call("GET", "/api/v1/walls")[1]["rendering"], what="the renderer showing the card")
    assert h.proc.stop() == 0
