"""The Overview in headless Chromium against the real hub recording onto a disk too small for anything (a 1 MB tmpfs
in a mount namespace of its own), with an
engine whose RTSP listener did not open and a TV wall that draws slowly: each problem has its row in the attention
list, with its code and a link to where it is fixed, and the header says that recording is paused."""

import json
import time

import pytest

from web_helpers import WebHub, add_camera, add_device, browser_installed, signed_in_browser, visit

TOKEN = "web-overview-admin-token"
# Nearly full from the start: what is left is under any reserve.
TINY_DISK = ('/bin/mount -t tmpfs -o size=1m nvtiny /mnt && head -c 950000 /dev/zero > /mnt/filler && '
             'exec "$0" "$@"')


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-overview")
    (folder / "engine-control.json").write_text(json.dumps({"listenError": True}))

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, "cam-a", "Porch")

    h = WebHub(folder, prepare, env={"NVHUB_RECORDINGS": "/mnt/footage"},
               wrap=lambda argv: ["unshare", "--mount", "--propagation", "private", "sh", "-c", TINY_DISK, *argv])
    yield h
    h.close()


def test_each_problem_has_its_row_and_the_header_says_recording_is_paused(hub):
    assert hub.call("PUT", "/api/v1/recordings/settings/cam-a", {"enabled": True})[0] == 200
    # A cleanup pass finds no room and pauses recording.
    status, outcome = hub.call("POST", "/api/v1/recordings/cleanup", {})
    assert status == 200, outcome
    assert hub.call("GET", "/api/v1/recordings")[1]["outOfSpace"] is True, json.dumps(outcome)
    # The renderer's last report: one tile, each picture taking a quarter of a second.
    (hub.state / "wall-health.json").write_text(json.dumps({"at": int(time.time()), "windowSeconds": 10, "composites": 20,
                                                            "tiles": 1, "renderMs": 250, "decoder": "software"}))
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    try:
        visit(b, "overview")
        b.until("p", "document.querySelectorAll('li.attention').length >= 3")
        rows = b.eval("p", "[...document.querySelectorAll('li.attention')].map((li) => "
                           "[li.textContent, (li.querySelector('a') || {}).hash || ''])")
        wanted = [("NV-KEP-006 Recording paused for lack of room.", "#settings/storage"),
                  ("The media engine could not open its rtsp listener: ", "#settings/advanced"),
                  ("The TV wall draws too few frames a second (2 a second", "#wall")]
        for text, fix in wanted:
            assert any(t.startswith(text) and h == fix for t, h in rows), (text, rows)
        b.until("p", "document.getElementById('chip').textContent === 'RECORDING PAUSED · DISK FULL'")
        assert "bad" in b.eval("p", "document.getElementById('chip').className")
        b.shot("p", "overview-attention")
    finally:
        b.close()
