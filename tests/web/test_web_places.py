"""The hub's page in headless Chromium against the real hub with cameras, devices and log lines named to break
out of text: every place and tab opens from its own origin under the hub's CSP, hostile names stay text, the
camera list follows pushes, the log downloads, typed confirmations hold, and places whose routes this hub lacks
say so in their panels."""

import json
import os
import re
import signal
import sys
import threading
import time
import urllib.parse

import pytest

from harness import SOURCE_DIR
from web_helpers import WebHub, add_camera, add_device, browser_installed, signed_in_browser, visit
sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "system"))
from time_helpers import in_time_namespace  # noqa: E402

TOKEN = "web-places-admin-token"
HOSTILE_CAMERAS = ["<img src=x onerror=window.__x=1>", '"><svg onload=window.__x=1>']
HOSTILE_DEVICE = "</script><script>window.__x=1</script>"
HOSTILE_LOG = "<b onmouseover=window.__x=1>bold</b>"
ALL_ADDRESSES = ["overview", "cameras", "events", "footage", "clips", "wall"] + [
    "settings/" + t for t in ("storage", "network", "recording", "devices", "time", "logs", "advanced",
                              "maintenance", "about")] + ["camera/cam-a/" + g for g in
                                                          ("general", "video", "detection", "recording", "wall",
                                                           "access", "about")]


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")

    def prepare(h):
        add_camera(h, "cam-a", HOSTILE_CAMERAS[0])
        add_camera(h, "cam-b", HOSTILE_CAMERAS[1])
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_device(h, "hostile", HOSTILE_DEVICE, "hostile-device-token", platform="ios")

    folder = tmp_path_factory.mktemp("web-places")
    # The disks the Storage tab lists: lsblk is the stand-in, printing a blank 1 TB disk beside the boot disk; the
    # container probes read an empty folder, as on a host of its own.
    (folder / "host-files").mkdir()
    (folder / "lsblk.json").write_text(json.dumps({"blockdevices": [
        {"name": "vda", "size": 64_000_000_000, "type": "disk", "fstype": None, "mountpoint": None,
         "children": [{"name": "vda1", "size": 64_000_000_000, "type": "part", "fstype": "ext4", "mountpoint": "/",
                       "uuid": "11111111-2222-3333-4444-555555555555"}]},
        {"name": "sdb", "size": 1_000_204_886_016, "type": "disk", "fstype": None, "mountpoint": None,
         "model": "Blank 1TB", "tran": "usb"}]}))
    apply_log = folder / "apply-time.log"
    # The hub runs as root here, so a time change runs the apply script: the stand-in, in a namespace of its own.
    h = WebHub(folder, prepare, env={"NV_LSBLK_FIXTURE": str(folder / "lsblk.json"),
                                     "NVHUB_TEST_HOST_FILES": str(folder / "host-files"),
                                     "NV_APPLY_TIME_LOG": str(apply_log)}, wrap=in_time_namespace)
    h.apply_log = apply_log
    # A log line carrying markup: the hub logs who asked to sign in.
    status, _ = h.call("POST", "/api/v1/login", {"name": HOSTILE_LOG}, network=True)
    assert status == 201
    yield h
    h.close()


@pytest.fixture(scope="module")
def browser(hub):
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    yield b
    b.close()


def test_every_place_stays_on_its_origin_under_the_csp_and_reaches_its_routes(hub, browser):
    b = browser
    b("log", clear=True)
    assert b.eval("p", "document.title") == "Norvalight Hub"
    for address in ALL_ADDRESSES:
        visit(b, address)
        b.shot("p", address.replace("/", "-"))
        errors = b.texts("p", "main .panel-error")
        # Every place's routes exist.
        assert not any(e.startswith("The Hub answered: no such endpoint") for e in errors), (address, errors)
        if address in ("events", "wall"):
            assert errors == [], (address, errors)
        elif address == "camera/cam-a/video":
            # Its stream-quality and on-screen-text panels reach their routes, which name why they cannot ask.
            assert len(errors) == 2 and all(
                e.startswith("The Hub answered: camera has no credentials for ONVIF") for e in errors), errors
    log = b("log")
    origin = hub.network.rstrip("/")
    outside = [r["url"] for r in log["requests"] if not r["url"].startswith(origin + "/")]
    assert outside == []
    assert log["violations"] == [] and log["errors"] == [] and log["dialogs"] == []
    # An unknown tab is Storage; an older group name leads to the group that replaced it.
    visit(b, "settings/bogus")
    assert b.texts("p", ".tabs a.on") == ["Storage"]
    visit(b, "camera/cam-a/connection")
    assert b.texts("p", ".tabs a.on") == ["Access"]
    assert b.eval("p", "document.querySelector('[data-group]').dataset.group") == "access"


def test_the_time_place_shows_the_zone_and_a_chosen_zone_reaches_the_time_request(hub, browser):
    b = browser
    status, t = hub.call("GET", "/api/v1/system/time")
    assert status == 200
    visit(b, "settings/time")
    rows = b.texts("p", "main .panel table tr")
    assert "Time zone" + (t["timezone"] or "") in rows, rows
    zone = "select[aria-label='Time zone']"
    if t["timezone"]:
        assert b.eval("p", f"document.querySelector({json.dumps(zone)}).value") == t["timezone"]
    assert b.eval("p", f"[...document.querySelector({json.dumps(zone)}).options].some((o) => o.value === 'Europe/Berlin')")
    b("log", clear=True)
    b.eval("p", f"document.querySelector({json.dumps(zone)}).value = 'Europe/Berlin'")
    b("click", page="p", selector="text=Set zone")
    b.wait("p", "text=Saved.")
    puts = [r for r in b("log")["requests"] if r["url"].endswith("/api/v1/system/time") and r["method"] == "PUT"]
    assert len(puts) == 1
    # The stand-in apply script read the request the hub wrote.
    assert hub.apply_log.read_text() == "timezone Europe/Berlin\n"


def test_the_storage_tab_shows_the_recording_disk_the_disks_and_the_share_state(hub, browser):
    b = browser
    visit(b, "settings/storage")
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        cells = b.texts("p", "main .panel td")
        pres = b.texts("p", "main .panel pre")
        if len(pres) >= 2 and len(cells) >= 7:
            break
        time.sleep(0.2)
    assert b.texts("p", "main .panel-error") == []
    cells = b.texts("p", "main .panel td")
    # The hub makes its default recordings folder at start, so the Disk panel shows it with its device and kind
    # before any camera has recorded.
    recordings = str(hub.state / "recordings")
    assert cells[4] == recordings, cells
    assert cells[5] not in ("", "the folder is gone", "the disk does not answer") and cells[6] == "disk", cells
    disks = json.loads(pres[0])
    assert [d["name"] for d in disks] == ["vda", "sdb"]
    assert disks[1]["partitions"][0]["formattable"] is True
    assert disks[0]["partitions"][0]["reason"].endswith("(NV-KEP-015).")
    shares = json.loads(pres[1])
    assert shares["current"] is None and shares["platform"] == "linux" and "cifsTool" in shares


def test_hostile_names_are_shown_as_text_everywhere(hub, browser):
    b = browser
    for address, wanted in [("cameras", HOSTILE_CAMERAS), ("camera/cam-a/general", HOSTILE_CAMERAS[:1]),
                            ("camera/cam-b/about", HOSTILE_CAMERAS[1:]), ("settings/devices", [HOSTILE_DEVICE]),
                            ("settings/logs", [HOSTILE_LOG]), ("overview", [HOSTILE_LOG]),
                            ("settings/advanced", HOSTILE_CAMERAS)]:
        visit(b, address)
        if address == "settings/advanced":
            b("click", page="p", selector="text=Expand >> nth=1")
        text = b.text("p")
        for name in wanted:
            assert name in text, (address, name)
        # No element was made from any of them: the page's one script, no svg, no image of "x", no bold.
        assert b.eval("p", "document.scripts.length") == 1
        assert b.eval("p", "document.querySelectorAll('svg, b[onmouseover], img[onerror], [onload]').length") == 0
        assert b.eval("p", "[...document.images].filter((i) => i.getAttribute('src') === 'x').length") == 0
        assert b.eval("p", "window.__x === undefined")
    assert b("log")["dialogs"] == []


def test_the_camera_list_follows_pushes_and_a_burst_is_read_once(hub, browser, tmp_path):
    b = browser
    visit(b, "cameras")
    # A camera added through the API appears without a reload.
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    from harness import free_port  # noqa: F401  (the fake camera picks its own RTSP port)
    cam = FakeCamera(_Starter(), tmp_path, {"user": "viewer", "password": "Zq7-camera-pw", "discovery": {"unicast": False},
                                            "profiles": [{"token": "main", "encoding": "H264", "width": 640,
                                                          "height": 360, "source": "vs1", "path": "/main"}]},
                     address, 8899)
    try:
        b.eval("p", "window.__loaded = 1")
        status, added = hub.call("POST", "/api/v1/cameras", {"host": cam.address, "username": "viewer",
                                                              "password": "Zq7-camera-pw", "onvifPort": 8899,
                                                              "name": "Porch"})
        assert status == 201, added
        b.until("p", "[...document.querySelectorAll('tr.cam .name')].some((n) => n.textContent === 'Porch')")
        assert b.eval("p", "window.__loaded") == 1
        # Removed through the API, it leaves the list the same way.
        assert hub.call("DELETE", "/api/v1/cameras/" + added["id"])[0] == 200
        b.until("p", "![...document.querySelectorAll('tr.cam .name')].some((n) => n.textContent === 'Porch')")
        assert b.eval("p", "window.__loaded") == 1
    finally:
        _Starter.stop_all()

    # Eight "library" messages within 250 ms. The hub applies each settings write in turn (a few hundred ms
    # apiece here), so the burst is handed to the page's own socket handler, right after the page's 15 s health
    # read; the reads it causes go to the real hub.
    # What the hub pushes on its own after the add (the new camera's clock was checked) settles first, so that
    # the health read awaited below is the 15 s one and not a push's.
    deadline = quiet = time.monotonic()
    deadline += 30
    while time.monotonic() - quiet < 2:
        assert time.monotonic() < deadline, "the page did not go quiet"
        if b("log", clear=True)["requests"]:
            quiet = time.monotonic()
        time.sleep(0.1)
    deadline = time.monotonic() + 20
    while not any(r["url"].endswith("/api/v1/system/health") for r in b("log", clear=True)["requests"]):
        assert time.monotonic() < deadline, "the page did not read the health every 15 s"
        time.sleep(0.05)
    took = b.eval("p", """(async () => {
        const began = performance.now();
        for (let i = 0; i < 8; i++) {
          S.ws.onmessage({ data: JSON.stringify({ type: 'library', at: new Date().toISOString() }) });
          await new Promise((done) => setTimeout(done, 20));
        }
        return performance.now() - began;
      })()""")
    assert took < 250
    time.sleep(1.5)
    paths = [r["url"].split("/", 3)[3].split("?")[0] for r in b("log")["requests"]]
    assert paths.count("api/v1/system/health") == 1, (took, paths)
    assert paths.count("api/v1/cameras") == 1, paths


class _Starter:
    """start_program for the module-scoped fake camera."""
    started = []

    def __call__(self, argv, env=None, cwd=None):
        from conftest import Program
        p = Program(argv, env=env, cwd=cwd)
        _Starter.started.append(p)
        return p

    @classmethod
    def stop_all(cls):
        for p in cls.started:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
        cls.started.clear()


def test_log_download_and_typed_confirmations(hub, browser, tmp_path):
    b = browser
    visit(b, "settings/logs")
    b("click", page="p", selector="text=Collapse repeats")
    shown = b.texts("p", ".log .line")
    got = b("download", page="p", selector="text=Download", path=str(tmp_path / "log.txt"))
    assert got["filename"] == "nvhub-log.txt"
    lines = got["text"].splitlines()
    assert len(lines) == len(shown) > 10
    assert all(line.split(" ")[1] in ("INFO", "WARN", "ERROR", "DEBUG") for line in lines), lines[:5]

    visit(b, "settings/maintenance")
    b("log", clear=True)
    b("click", page="p", selector="text=Reboot this box")
    b("fill", page="p", selector=".dialog input", value="Reboot")
    assert b.eval("p", "document.querySelector('.dialog button.danger').disabled") is True
    b("press", page="p", selector=".dialog input", value="Enter")
    assert b.eval("p", "!!document.querySelector('.dialog')")
    b("fill", page="p", selector=".dialog input", value="  reboot ")
    assert b.eval("p", "document.querySelector('.dialog button.danger').disabled") is False
    assert not any("/reboot" in r["url"] for r in b("log")["requests"])
    b("click", page="p", selector=".dialog button.danger")
    b.wait("p", "text=Rebooting. Give it a minute.")
    reboots = [r for r in b("log")["requests"] if r["url"].endswith("/api/v1/system/reboot")]
    assert [r["method"] for r in reboots] == ["POST"]
    deadline = time.monotonic() + 10
    while not hub.reboots.exists():
        assert time.monotonic() < deadline, hub.proc.output
        time.sleep(0.05)
    assert hub.reboots.read_text().splitlines() == ["--on-active=2s", "systemctl", "reboot", "--"]
    # After success the power buttons stay off.
    assert b.eval("p", "[...document.querySelectorAll('main button')].filter((x) => /^(Restart the Hub|Reboot this box)$/.test(x.textContent)).every((x) => x.disabled)")


def test_revoke_arms_then_disarms_and_an_overlong_clip_is_refused_in_the_page(hub, browser):
    b = browser
    visit(b, "settings/devices")
    b("log", clear=True)
    sel = "tr.device:has-text('Admin browser') button.revoke"
    b("click", page="p", selector=sel)
    assert b.texts("p", sel) == ["Really revoke?"]
    time.sleep(3.0)
    assert b.texts("p", sel) == ["Really revoke?"]
    time.sleep(1.5)
    assert b.texts("p", sel) == ["Revoke"]
    assert not any(r["method"] == "DELETE" for r in b("log")["requests"])

    visit(b, "footage")
    b("fill", page="p", selector="input[aria-label='Mark in']", value="10:00:00")
    b("fill", page="p", selector="input[aria-label='Mark out']", value="11:00:01")
    b("log", clear=True)
    b("click", page="p", selector="text=Keep clip")
    b.wait("p", "text=A clip is at most an hour. Move a mark closer.")
    assert not any("/api/v1/clips" in r["url"] for r in b("log")["requests"])
    # Exactly an hour goes to the hub, whose refusal (nothing was recorded then) the page shows.
    b("fill", page="p", selector="input[aria-label='Mark out']", value="11:00:00")
    b("click", page="p", selector="text=Keep clip")
    b.until("p", "[...document.querySelectorAll('.notice')].some((n) => n.textContent === "
                 "'nothing recorded in that window')")
    assert [r["method"] for r in b("log")["requests"] if r["url"].endswith("/api/v1/clips")] == ["POST"]


def test_devices_mark_this_browser_and_pair_a_device_shows_the_code_three_ways(hub, browser):
    b = browser
    visit(b, "settings/devices")
    assert "THIS BROWSER" in b.texts("p", "tr.device:has-text('Admin browser') td")
    b("click", page="p", selector="text=Pair a device")
    b.wait("p", "p.code")
    code = b.texts("p", "p.code")[0]
    assert code.startswith("NVHUB")
    link = b.eval("p", "document.querySelector(\"a[href^='norvalight://']\").getAttribute('href')")
    assert link.startswith("norvalight://pair?c=") and urllib.parse.unquote(link[len("norvalight://pair?c="):]) == code
    src = b.eval("p", "document.querySelector(\"img[alt='Pairing code']\").getAttribute('src')")
    assert src.startswith("/api/v1/pair/offer.svg?t=") and src.endswith("&token=" + TOKEN)
    assert b.eval("p", "document.querySelector(\"img[alt='Pairing code']\").naturalWidth > 0")
    assert b.texts("p", "p.state")[0].startswith("PAIRING CODE · EXPIRES IN ")
    b("log", clear=True)
    b("click", page="p", selector="button:text-is('Cancel')")
    b.until("p", "!document.querySelector('p.code')")
    assert [(r["method"], r["url"].split("/", 3)[3]) for r in b("log")["requests"]] == [("DELETE", "api/v1/pair/offer")]


def test_an_engine_that_goes_down_puts_its_banner_on_every_place(hub, browser):
    b = browser
    visit(b, "cameras")
    # The engine stops answering and its process ends: the hub restarts one that does not answer either.
    hub.engine_control.write_text(json.dumps({"silent": True}))
    pids = [int(m) for m in re.findall(r"go2rtc started \(pid (\d+)\)", hub.proc.output)]
    os.kill(pids[-1], signal.SIGKILL)
    banner = ("NV-KEP-007 The media engine is down. No camera can be watched and recording stopped with it. Your "
              "cameras, settings and anything already recorded are untouched, and the Hub is restarting it.")
    shown = f"[...document.querySelectorAll('#banners .banner')].some((n) => n.textContent === {json.dumps(banner)})"
    # The restarted engine passes through "starting" before its first unanswered poll: the page follows the pushes.
    b.until("p", shown, timeout=40)
    b.until("p", "document.getElementById('chip').textContent === 'ENGINE DOWN'", timeout=40)
    for address in ("overview", "settings/about"):
        visit(b, address)
        b.until("p", shown, timeout=40)
    b.shot("p", "engine-down")


def test_without_a_relay_the_network_tab_offers_no_turn_on_and_shows_the_hubs_refusal(hub, browser):
    b = browser
    visit(b, "settings/network")
    assert b.eval("p", "[...document.querySelectorAll('.remote button')].find((x) => "
                       "x.textContent === 'Turn on watch away from home').disabled") is True
    assert "This Hub has no relay configured (NVHUB_SIGNAL_URL), so there is nothing to open." in b.text("p")
    b("log", clear=True)
    b("click", page="p", selector=".remote button:text-is('Turn on from anywhere')")
    refusal = "this hub has no relay configured (NVHUB_SIGNAL_URL), so there is no line to keep"
    b.until("p", f"[...document.querySelectorAll('.notice.bad')].some((n) => n.textContent === {json.dumps(refusal)})")
    puts = [r for r in b("log")["requests"] if r["method"] == "PUT"]
    assert [(r["url"].split("/", 3)[3], json.loads(r["body"])) for r in puts] == [
        ("api/v1/system/remote/anywhere", {"enabled": True})]
    # The control is usable again, and nothing changed.
    assert b.eval("p", "document.querySelector('.remote button:last-of-type').getAttribute('aria-busy')") is None
    assert hub.call("GET", "/api/v1/system/remote")[1]["anywhere"] is False
