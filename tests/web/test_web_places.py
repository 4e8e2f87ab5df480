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
from web_helpers import (WebHub, add_camera, add_device, browser_installed, fill_then_press, forget_notices, notice,
                         press, run_rows, signed_in_browser, visit)
sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "system"))
from time_helpers import in_time_namespace  # noqa: E402
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "walls"))
from wall_hub import fake_screen, wrapped  # noqa: E402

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
        add_camera(h, "cam-c", "Two lenses", streams=[
            {"name": "Wide", "url": "rtsp://127.0.0.1:9/wide", "role": "main", "sourceToken": "VideoSource_1"},
            {"name": "Zoom", "url": "rtsp://127.0.0.1:9/zoom", "role": "extra", "sourceToken": "VideoSource_2"}])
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


def test_the_time_place_shows_the_zone_and_sets_zone_source_and_camera_clocks(hub, browser):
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

    def choose(label, value):
        return (f"(() => {{ const s = document.querySelector(\"select[aria-label='{label}']\"); "
                f"s.value = {json.dumps(value)}; s.dispatchEvent(new Event('change')); }})()")

    def set_zone(b):
        b.eval("p", choose("Time zone", "Europe/Berlin"))
        press("text=Set zone")(b)

    def set_source(b):
        b.eval("p", choose("Time source", "system"))
        press("text=Set source")(b)

    # Where this host's clock daemon cannot be told the source, the page says the hub's own refusal.
    said, answer = hub.call("PUT", "/api/v1/system/time", {"source": {"mode": "system"}}, token=TOKEN)
    source_shows = notice("Saved.") if said == 200 else notice(answer["error"], bad=True)
    run_rows(hub, b, "settings/time", [
        ("zone", set_zone, ("PUT", "api/v1/system/time", {"timezone": "Europe/Berlin"}, 200), notice("Saved.")),
        ("source", set_source, ("PUT", "api/v1/system/time", {"source": {"mode": "system"}}, said),
         source_shows + " && !document.querySelector(\"button[aria-busy]\")"),
        ("camera clocks", press("text=Set the camera clocks now"), ("POST", "api/v1/cameras/clocks/sync", {}, (200, 202)),
         notice("camera clocks", match="within")),
    ])
    # The stand-in apply script read the requests the hub wrote.
    assert "timezone Europe/Berlin" in hub.apply_log.read_text().splitlines(), hub.apply_log.read_text()


def test_hostile_names_are_shown_as_text_everywhere(hub, browser):
    b = browser
    for address, wanted in [("cameras", HOSTILE_CAMERAS), ("camera/cam-a/general", HOSTILE_CAMERAS[:1]),
                            ("camera/cam-b/about", HOSTILE_CAMERAS[1:]), ("settings/devices", [HOSTILE_DEVICE]),
                            ("settings/logs", [HOSTILE_LOG]), ("overview", [HOSTILE_LOG]),
                            ("settings/advanced", HOSTILE_CAMERAS)]:
        if HOSTILE_LOG in wanted:
            # The Overview shows only the last 40 log lines, and everything the pages before asked for logs too:
            # the line is logged afresh right before it is looked for. A sign-in request logs its name, and so
            # does its refusal once the address holds its two.
            assert hub.call("POST", "/api/v1/login", {"name": HOSTILE_LOG}, network=True)[0] in (201, 429)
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

    # Eight "library" messages in one burst, handed to the page's own socket handler right after the page's 15 s
    # health read; the reads they cause go to the real hub. They are dispatched in one task, so that however slow
    # the machine, they fall within the page's 250 ms of settling and only what the page does with them is judged.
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
    b.eval("p", """(() => {
        for (let i = 0; i < 8; i++) {
          S.ws.onmessage({ data: JSON.stringify({ type: 'library', at: new Date().toISOString() }) });
        }
      })()""")
    # The burst's one pass reads the health, then the cameras and the recordings together.
    seen = []
    deadline = time.monotonic() + 20
    while not {"api/v1/cameras", "api/v1/recordings"} <= set(seen):
        assert time.monotonic() < deadline, ("the burst was never read", seen)
        seen += [r["url"].split("/", 3)[3].split("?")[0] for r in b("log", clear=True)["requests"]]
        time.sleep(0.05)
    assert seen.count("api/v1/system/health") == 1, seen
    assert seen.count("api/v1/cameras") == 1, seen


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
    # The button's words are noted with the page's own clock as they change: a loaded machine only delays the
    # page's timer, so how long it stayed armed is told by the page and not by when this process looks.
    b.eval("p", """(() => {
        const row = [...document.querySelectorAll('tr.device')].find((r) => r.textContent.includes('Admin browser'));
        const button = row.querySelector('button.revoke');
        window.__revoke = [];
        new MutationObserver(() => window.__revoke.push([button.textContent, performance.now()]))
          .observe(button, { childList: true, characterData: true, subtree: true });
      })()""")
    b("click", page="p", selector=sel)
    assert b.texts("p", sel) == ["Really revoke?"]
    # Unpressed, it disarms by itself, and not before the 4 s a second press has.
    changes = b.until("p", "window.__revoke.some(([t]) => t === 'Revoke') && window.__revoke", timeout=60)
    assert [t for t, _ in changes] == ["Really revoke?", "Revoke"], changes
    assert changes[1][1] - changes[0][1] >= 3900, changes
    assert b.texts("p", sel) == ["Revoke"]
    assert not any(r["method"] == "DELETE" for r in b("log")["requests"])

    visit(b, "footage")
    b("fill", page="p", selector="input[aria-label='Mark in']", value="10:00:00")
    b("fill", page="p", selector="input[aria-label='Mark out']", value="11:00:01")
    b("log", clear=True)
    forget_notices(b)
    b("click", page="p", selector="text=Keep clip")
    b.until("p", notice("A clip is at most an hour. Move a mark closer.", match="exact"))
    assert not any("/api/v1/clips" in r["url"] for r in b("log")["requests"])
    # Exactly an hour goes to the hub, whose refusal (nothing was recorded then) the page shows.
    b("fill", page="p", selector="input[aria-label='Mark out']", value="11:00:00")
    b("click", page="p", selector="text=Keep clip")
    b.until("p", notice("nothing recorded in that window", match="exact"))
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
    # The code's picture is drawn once the browser has fetched it from the hub.
    b.until("p", "document.querySelector(\"img[alt='Pairing code']\").naturalWidth > 0", timeout=60)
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
    assert "This Hub has no relay service set up, so there is no way in from outside to open." in b.text("p")
    assert "NVHUB_" not in b.text("p")
    b("log", clear=True)
    forget_notices(b)
    b("click", page="p", selector=".remote button:text-is('Turn on from anywhere')")
    refusal = "this hub has no relay configured (NVHUB_SIGNAL_URL), so there is no line to keep"
    b.until("p", notice(refusal, bad=True, match="exact"))
    puts = [r for r in b("log")["requests"] if r["method"] == "PUT"]
    assert [(r["url"].split("/", 3)[3], json.loads(r["body"])) for r in puts] == [
        ("api/v1/system/remote/anywhere", {"enabled": True})]
    assert [r["status"] for r in b("log")["responses"] if r["method"] == "PUT"] == [409]
    # The control is usable again, and nothing changed.
    assert b.eval("p", "document.querySelector('.remote button:last-of-type').getAttribute('aria-busy')") is None
    assert hub.call("GET", "/api/v1/system/remote")[1]["anywhere"] is False


def test_every_place_fits_a_phone_and_a_desktop_and_draws_no_null(hub, browser):
    b = browser
    bad = re.compile(r"null|undefined|\[object|\bNaN\b")
    try:
        for width, height in ((390, 844), (1280, 800)):
            b("viewport", page="p", width=width, height=height)
            for address in ALL_ADDRESSES:
                visit(b, address)
                wide = b.eval("p", "document.documentElement.scrollWidth")
                assert wide <= width, (address, width, wide)
                text = b.text("p")
                assert not bad.search(text), (address, bad.search(text).group(0), text)
                # The hub's own words for states and settings stay out of what a person reads (the log and the
                # raw answers quote the hub as it is).
                prose = b.eval("p", "(() => { const out = []; "
                                    "const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT); "
                                    "for (let n = w.nextNode(); n; n = w.nextNode()) { const p = n.parentElement; "
                                    "if (!p || p.closest('script, style, .log, pre, .notices') || !p.getClientRects().length) "
                                    "continue; out.push(n.textContent); } return out.join('\\n'); })()")
                code = re.search(r"\b[a-z]+[A-Z][A-Za-z]*\b|\bNVHUB_[A-Z_]+", prose)
                assert not code, (address, code.group(0), prose)
                b.shot("p", f"{width}-" + address.replace("/", "-"))
            # At phone width the rail folds behind the menu, which opens it over the place.
            if width == 390:
                assert b.eval("p", "getComputedStyle(document.getElementById('rail')).display") == "none"
                b("click", page="p", selector="header button.menu")
                assert b.eval("p", "getComputedStyle(document.getElementById('rail')).display") != "none"
                b("click", page="p", selector="nav.rail a:has-text('Overview')")
                b.until("p", "getComputedStyle(document.getElementById('rail')).display === 'none'")
                # The pairing code wraps inside the page.
                visit(b, "settings/devices")
                b("click", page="p", selector="text=Pair a device")
                b.wait("p", "p.code")
                assert b.eval("p", "document.documentElement.scrollWidth") <= width
                b.shot("p", "390-pairing-code")
                b("click", page="p", selector="button:text-is('Cancel')")
    finally:
        b("viewport", page="p", width=1280, height=720)


def test_the_wall_editor_takes_cameras_from_the_tray_by_mouse_and_keyboard_with_lens_and_fit(hub, browser):
    b = browser
    visit(b, "wall")
    b("click", page="p", selector="button:text-is('New wall')")
    b.wait("p", ".tray .tray-cam")
    b("fill", page="p", selector="input[aria-label='Wall name']", value="Garden")
    b.eval("p", "(() => { const s = document.querySelector(\"select[aria-label='Layout']\"); s.value = '2'; "
                "s.dispatchEvent(new Event('change')); })()")
    # A camera dragged from the tray onto the first cell, then its second lens.
    b("drag", page="p", selector=".tray-cam[data-camera='cam-c']", target=".cell[data-cell='0']")
    b.wait("p", "select[aria-label='Lens of cell 1']")
    b.eval("p", "(() => { const s = document.querySelector(\"select[aria-label='Lens of cell 1']\"); "
                "s.value = 'VideoSource_2'; s.dispatchEvent(new Event('change')); })()")
    # One placed by keyboard alone: pressed in the tray, then in the last cell; and its fit.
    b("press", page="p", selector=".tray-cam[data-camera='cam-a']", value="Enter")
    assert b.eval("p", "document.querySelector(\".tray-cam[data-camera='cam-a']\").getAttribute('aria-pressed')") == "true"
    b("press", page="p", selector=".cell[data-cell='3'] .cell-target", value="Enter")
    b.wait("p", "select[aria-label='Fit of cell 4']")
    b.eval("p", "(() => { const s = document.querySelector(\"select[aria-label='Fit of cell 4']\"); "
                "s.value = 'fill'; s.dispatchEvent(new Event('change')); })()")
    b.shot("p", "wall-editor")
    b("log", clear=True)
    b("click", page="p", selector=".dialog button.primary:text-is('Push')")
    b.wait("p", "text=Push to the TV?")
    b("click", page="p", selector=".cover >> nth=-1 >> button:text-is('Push')")
    b.until("p", "[...document.querySelectorAll('tr.wall td')].some((t) => t.textContent === 'Garden')")
    puts = [json.loads(r["body"]) for r in b("log")["requests"] if r["method"] == "PUT" and r["url"].endswith("/api/v1/walls")]
    assert len(puts) == 1
    assert [r["status"] for r in b("log")["responses"] if r["method"] == "PUT" and r["url"].endswith("/api/v1/walls")] == [200]
    garden = [w for w in puts[0]["walls"] if w.get("name") == "Garden"][0]
    assert garden["tiles"] == [
        {"stream": "sub", "cameraId": "cam-c", "lens": "VideoSource_2", "x": 0, "y": 0, "w": 0.5, "h": 0.5},
        {"stream": "sub", "cameraId": "cam-a", "fit": "fill", "x": 0.5, "y": 0.5, "w": 0.5, "h": 0.5}]
    status, walls = hub.call("GET", "/api/v1/walls")
    stored = [w for w in walls["walls"] if w.get("name") == "Garden"][0]
    assert [(t["cameraId"], t.get("lens"), t.get("fit")) for t in stored["tiles"]] == [
        ("cam-c", "VideoSource_2", None), ("cam-a", None, "fill")]


def recording_cell(cam):
    return f"(document.querySelector(\"tr.cam[data-camera='{cam}'] td:nth-child(6)\") || {{}}).textContent"


def test_recording_on_and_off_for_the_picked_cameras(hub, browser):
    pick = "tr.cam[data-camera='cam-c'] input[type=checkbox]"
    run_rows(hub, browser, "cameras", [
        ("record picked", press(pick, "button:text-is('Record picked')"),
         ("POST", "api/v1/recordings/settings/bulk", {"cameraIds": ["cam-c"], "enabled": True}, 200),
         f"{notice('Recording switched on.')} && {recording_cell('cam-c')} !== 'not recording'"),
        ("stop picked", press(pick, "button:text-is('Stop recording picked')"),
         ("POST", "api/v1/recordings/settings/bulk", {"cameraIds": ["cam-c"], "enabled": False}, 200),
         f"{notice('Recording switched off.')} && {recording_cell('cam-c')} === 'not recording'"),
    ])
    # Only the picked camera changed.
    cams = {c["cameraId"]: c["enabled"] for c in hub.call("GET", "/api/v1/recordings/settings",
                                                         token=TOKEN)[1]["cameras"]}
    assert cams["cam-c"] is False


def budget_shown(text):
    return ("[...document.querySelectorAll('main .panel tr')].some((tr) => tr.textContent === "
            f"{json.dumps('Space budget' + text)})")


def test_the_recording_tab_sets_the_days_to_keep_and_the_space_budget(hub, browser):
    days, budget = "input[aria-label='Days to keep']", "input[aria-label='Space budget in GB']"
    run_rows(hub, browser, "settings/recording", [
        ("days and budget", fill_then_press([(days, "14"), (budget, "50")], "button:text-is('Save')"),
         ("PUT", "api/v1/recordings/settings", {"defaultDays": 14, "budgetBytes": 50_000_000_000}, 200),
         f"{notice('Saved.')} && {budget_shown('50.0 GB')}"),
        ("no budget", fill_then_press([(budget, "")], "button:text-is('Save')"),
         ("PUT", "api/v1/recordings/settings", {"defaultDays": 14, "budgetBytes": None}, 200),
         f"{notice('Saved.')} && {budget_shown('AS MUCH AS FITS')}"),
    ])
    s = hub.call("GET", "/api/v1/recordings/settings", token=TOKEN)[1]
    assert s.get("defaultDays") == 14 and "budgetBytes" not in s, s
    visit(browser, "overview")
    visit(browser, "settings/recording")
    assert browser.eval("p", f"document.querySelector({json.dumps(days)}).value") == "14"


@pytest.fixture(scope="module")
def screen_hub(tmp_path_factory):
    """A hub of its own with one connected screen (fake connectors over /sys/class/drm) and a wall kept as a
    preset; no renderer is installed, as on a box whose TV side is not set up yet."""
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-places-screen")
    fake_screen(folder / "drm")  # connector card0-HDMI-A-1: screen HDMI-A-1

    def prepare(h):
        add_camera(h, "cam-a", "Porch")
        add_device(h, "admin-browser", "Admin browser", TOKEN)

    h = WebHub(folder, prepare, env={"NVHUB_WALL_RENDERER": str(folder / "no-renderer")},
               wrap=lambda argv: wrapped(folder / "drm", argv))
    status, _ = h.call("PUT", "/api/v1/walls", {"walls": [{"id": "wall-garden", "name": "Garden", "tiles": [
        {"stream": "sub", "cameraId": "cam-a", "x": 0, "y": 0, "w": 1, "h": 1}]}]}, token=TOKEN)
    assert status == 200
    b = signed_in_browser(h, TOKEN, "MONITOR")
    yield h, b
    b.close()
    h.close()


def wall_row(test):
    return ("[...document.querySelectorAll('tr.wall')].some((tr) => tr.cells[0].textContent === 'Garden' && "
            f"tr.cells[1].textContent {test})")


def test_a_wall_goes_on_a_screen_and_comes_down_as_a_preset(screen_hub):
    hub, b = screen_hub

    def put_on(b):
        b.until("p", "!!document.querySelector(\"select[aria-label='Screen for Garden'] option[value='HDMI-A-1']\")")
        b.eval("p", "(() => { const s = document.querySelector(\"select[aria-label='Screen for Garden']\"); "
                    "s.value = 'HDMI-A-1'; s.dispatchEvent(new Event('change')); })()")

    tv = hub.call("GET", "/api/v1/system/tv-language", token=TOKEN)[1]
    other = [x for x in tv["languages"] if x != (tv.get("requested") or tv.get("shown"))][0]

    def language(b):
        b.eval("p", "(() => { const s = document.querySelector(\"select[aria-label='TV language']\"); "
                    f"s.value = {json.dumps(other)}; s.dispatchEvent(new Event('change')); }})()")
        press("main .panel:has-text('TV language') button:text-is('Set')")(b)

    def push(b):
        # Garden edited: two across, the camera once more in the last cell, then pushed onto the screen.
        press("tr.wall:has-text('Garden') button:text-is('Edit')")(b)
        b.wait("p", ".dialog h1:text-is('Edit wall')")
        for label, value in (("Layout", "2"), ("Screen", "HDMI-A-1")):
            b.eval("p", f"(() => {{ const s = document.querySelector(\".dialog select[aria-label='{label}']\"); "
                        f"s.value = '{value}'; s.dispatchEvent(new Event('change')); }})()")
        press(".tray-cam[data-camera='cam-a']", ".cell[data-cell='3'] .cell-target",
              ".dialog button.primary:text-is('Push')")(b)
        b.wait("p", "text=Push to the TV?")
        press(".cover >> nth=-1 >> button:text-is('Push')")(b)

    def save_as_preset(b):
        # Garden edited and kept off the screens.
        press("tr.wall:has-text('Garden') button:text-is('Edit')")(b)
        b.wait("p", ".dialog h1:text-is('Edit wall')")
        press(".dialog button:text-is('Save as preset')")(b)
        b.wait("p", "text=Push to the TV?")
        press(".cover >> nth=-1 >> button:text-is('Push')")(b)

    # A second preset, there to be deleted.
    garden = hub.call("GET", "/api/v1/walls/wall-garden", token=TOKEN)[1]
    side = {"id": "wall-side", "name": "Side", "tiles": [{"stream": "sub", "cameraId": "cam-a", "x": 0, "y": 0, "w": 1, "h": 1}]}
    assert hub.call("PUT", "/api/v1/walls", {"walls": [{k: garden[k] for k in ("id", "name", "tiles")}, side]},
                    token=TOKEN)[0] == 200
    preset = {"walls": [{"id": "wall-garden", "name": "Garden", "tiles": [
        {"stream": "sub", "cameraId": "cam-a", "x": 0, "y": 0, "w": 1, "h": 1}]}], "presets": ["wall-garden"]}
    pushed = {"walls": [{"id": "wall-garden", "name": "Garden", "output": "HDMI-A-1", "tiles": [
        {"stream": "sub", "cameraId": "cam-a", "x": 0, "y": 0, "w": 0.5, "h": 0.5},
        {"stream": "sub", "cameraId": "cam-a", "x": 0.5, "y": 0.5, "w": 0.5, "h": 0.5}]}]}
    overlay = "input[aria-label='Debug overlay']"
    run_rows(hub, b, "wall", [
        ("put on a screen", put_on, ("POST", "api/v1/walls/wall-garden/output", {"output": "HDMI-A-1"}, 200),
         notice("Garden is on HDMI-A-1.") + " && " + wall_row("=== 'on HDMI-A-1'")),
        ("take down", press("tr.wall:has-text('Garden') button:text-is('Take down')"),
         ("POST", "api/v1/walls/wall-garden/output", {"output": None}, 200),
         notice("Taken down; its arrangement stays as a preset.") + " && " + wall_row("=== 'preset'")),
        ("delete", press("tr.wall:has-text('Side') button:text-is('Delete')", ".dialog button.danger:text-is('Delete')"),
         ("DELETE", "api/v1/walls/wall-side", None, 200),
         notice("Deleted Side.") + " && ![...document.querySelectorAll('tr.wall')].some((tr) => "
         "tr.cells[0].textContent === 'Side')"),
        ("save as a preset", save_as_preset, ("PUT", "api/v1/walls", preset, 200),
         f"{notice('Saved as a preset.')} && !document.querySelector('.cover') && " + wall_row("=== 'preset'")),
        ("debug overlay on", press(overlay), ("PUT", "api/v1/walls/debug-overlay", {"on": True}, 200),
         f"{notice('Saved.')} && document.querySelector({json.dumps(overlay)}).checked"),
        ("debug overlay off", press(overlay), ("PUT", "api/v1/walls/debug-overlay", {"on": False}, 200),
         f"{notice('Saved.')} && !document.querySelector({json.dumps(overlay)}).checked"),
        ("tv language", language, ("PUT", "api/v1/system/tv-language", {"language": other, "explicit": True}, 200),
         f"{notice('Saved.')} && [...document.querySelectorAll('main .panel tr')].some((tr) => "
         f"tr.textContent === {json.dumps('Requested' + other)})"),
        ("push", push, ("PUT", "api/v1/walls", pushed, 200),
         f"{notice('Pushed.')} && !document.querySelector('.cover') && " + wall_row("=== 'on HDMI-A-1'") +
         " && [...document.querySelectorAll('tr.wall')].some((tr) => tr.cells[2].textContent === '2 tile(s)')"),
    ])
    walls = hub.call("GET", "/api/v1/walls", token=TOKEN)[1]
    assert [(w["id"], w.get("output"), len(w["tiles"])) for w in walls["walls"]] == [("wall-garden", "HDMI-A-1", 2)]
    assert not walls.get("debugOverlay"), walls
    assert hub.call("GET", "/api/v1/system/tv-language", token=TOKEN)[1]["requested"] == other


def test_devices_pair_cancel_and_revoke_through_their_routes(hub, browser):
    hostile = "hostile"
    gone = f"![...document.querySelectorAll('tr.device')].some((tr) => tr.textContent.includes({json.dumps(HOSTILE_DEVICE)}))"
    run_rows(hub, browser, "settings/devices", [
        ("pair", press("text=Pair a device"), ("POST", "api/v1/pair/offer", None, 200),
         "((document.querySelector('p.code') || {}).textContent || '').startsWith('NVHUB')"),
        ("cancel", press("text=Pair a device", "button:text-is('Cancel')"), ("DELETE", "api/v1/pair/offer", None, 200),
         "!document.querySelector('p.code')"),
        ("revoke", press(f"tr.device:has-text({json.dumps(HOSTILE_DEVICE)}) button.revoke",
                         f"tr.device:has-text({json.dumps(HOSTILE_DEVICE)}) button.revoke"),
         ("DELETE", "api/v1/pair/devices/" + hostile, None, 200), gone),
    ])
    devices = hub.call("GET", "/api/v1/pair/devices", token=TOKEN)[1]["devices"]
    assert hostile not in [d["id"] for d in devices], devices


def power_buttons_off():
    return ("[...document.querySelectorAll('main button')].filter((x) => /^(Restart the Hub|Reboot this box)$/"
            ".test(x.textContent)).every((x) => x.disabled)")


# Last in the module: its last row resets this module's hub, which then asks the stand-in to start it again.
def test_maintenance_restarts_backs_up_and_resets_through_its_routes(hub, browser, tmp_path):
    b = browser
    health = hub.call("GET", "/api/v1/system/health", token=TOKEN)[1]
    saved = {}

    def back_up(b):
        b("click", page="p", selector="button:text-is('Back up this Hub')")
        saved.update(b("download", page="p", selector=".dialog button.primary:text-is('Back up')",
                       path=str(tmp_path / "backup.tar.gz")))
        return saved

    def reset(b):
        press("button:text-is('Reset this Hub')")(b)
        fill_then_press([(".dialog input", health["hostname"])], ".dialog button.danger:text-is('Reset')")(b)

    run_rows(hub, b, "settings/maintenance", [
        ("restart", press("button:text-is('Restart the Hub')", ".dialog button.primary:text-is('Restart')"),
         ("POST", "api/v1/system/restart", {}, 200),
         f"{notice('Restarting. This page reconnects on its own.')} && {power_buttons_off()}"),
        ("back up", back_up, ("GET", "api/v1/system/backup", None, 200),
         notice("Backup started. The browser saves it as a .tar.gz.")),
        ("reset", reset, ("POST", "api/v1/system/reset", {"confirm": health["hubId"]}, 202),
         notice("Resetting. The Hub starts again unclaimed; scan the code on its screen.")),
    ])
    # The restart reached only the stand-in; the backup is the hub's gzip archive, named as such.
    assert saved["filename"].endswith(".tar.gz"), saved["filename"]
    # A link the browser saves carries the token in its address.
    assert saved["url"] == hub.network + "api/v1/system/backup?token=" + TOKEN, saved["url"]
    assert (tmp_path / "backup.tar.gz").read_bytes()[:2] == b"\x1f\x8b"
    # The reset wipes the state and asks for a restart once more, after the one the Restart row asked for.
    hub.proc.wait_for(r"reset: done")
    deadline = time.monotonic() + 30
    while hub.reboots.read_text().split("--\n").count("--on-active=2s\nsystemctl\nrestart\nnvhub\n") < 2:
        assert time.monotonic() < deadline, hub.reboots.read_text()
        time.sleep(0.1)
    assert not (hub.state / "nvhub.db").exists() or hub.db("SELECT COUNT(*) FROM cameras") == [(0,)]
