"""The page's remote-access switches against a hub with the loopback relay stand-in, the saved scan subnets, and
finding a camera from the page: a scan of a typed loopback range lists the fake camera, its test lists the candidates without ever showing
the password, adding it puts it on the hub, and the clocks view lists its clock."""

import json
import time

import pytest

from harness import SOURCE_DIR, free_port
from web_helpers import (Lines, WebHub, add_device, browser_installed, fill_then_press, forget_notices, notice,
                         press, run_rows, signed_in_browser, visit)
import sys
sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402

TOKEN = "web-finding-admin-token"
USER = "viewer"
PASSWORD = "Kx4-finding-camera-pw"
RELAY = str(SOURCE_DIR / "tools" / "relay" / "relay.py")


class _Starter:
    """start_program for the module's fake camera."""

    def __init__(self):
        self.started = []

    def __call__(self, argv, env=None, cwd=None):
        from conftest import Program
        p = Program(argv, env=env, cwd=cwd)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in self.started:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    port = free_port()
    r = Lines(["/usr/bin/python3", RELAY, "--port", str(port),
               "--log", str(tmp_path_factory.mktemp("relay") / "relay.log")])
    r.wait_for("relay listening")
    r.url = f"ws://127.0.0.1:{port}"
    yield r
    r.stop()


@pytest.fixture(scope="module")
def hub(tmp_path_factory, relay):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    h = WebHub(tmp_path_factory.mktemp("web-finding"), lambda h: add_device(h, "admin-browser", "Admin browser", TOKEN),
               env={"NVHUB_SIGNAL_URL": relay.url})
    yield h
    h.close()


@pytest.fixture(scope="module")
def camera(tmp_path_factory):
    starter = _Starter()
    address = pick_address(need_ports=(8899,), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(starter, tmp_path_factory.mktemp("camera"),
                     {"user": USER, "password": PASSWORD, "discovery": {"unicast": False},
                      "profiles": [{"token": "main", "encoding": "H264", "width": 640, "height": 360, "source": "vs1",
                                    "path": "/main"}]}, address, 8899)
    yield cam
    starter.stop_all()


@pytest.fixture(scope="module")
def browser(hub):
    # No camera and no recording place yet: the set-up rail.
    b = signed_in_browser(hub, TOKEN, "SETTING UP")
    yield b
    b.close()


def sent(b, method, path):
    return [r for r in b("log")["requests"] if r["method"] == method and r["url"].split("?")[0].endswith(path)]


def answered(b, method, path):
    return [r["status"] for r in b("log")["responses"]
            if r["method"] == method and r["url"].split("?")[0].endswith(path)]


def remote_rows(b):
    return dict(zip(b.texts("p", ".remote th"), b.texts("p", ".remote td")))


def test_the_network_tab_turns_watching_away_on_and_off_and_shows_what_the_hub_answered(hub, browser, relay):
    b = browser
    visit(b, "settings/network")
    b("log", clear=True)
    rows = remote_rows(b)
    assert (rows["Watch away from home"], rows["Turn on from anywhere"], rows["Relay"]) == ("OFF", "OFF", relay.url)
    assert b.texts("p", ".remote button") == ["Turn on watch away from home", "Turn on from anywhere"]

    b("click", page="p", selector="text=Turn on watch away from home")
    b.wait("p", ".remote button:text-is('Turn off watch away from home')")
    puts = sent(b, "PUT", "/api/v1/system/remote")
    assert [json.loads(r["body"]) for r in puts] == [{"enabled": True}]
    assert remote_rows(b)["Watch away from home"] == "ON"
    hub.proc.wait_for(r'remote: switch turned on \(was off\), asked by "Admin browser" from a browser, '
                      r'from the admin page')
    # The hub dials the relay; the banner every place carries says so, and its line comes up.
    b.until("p", "document.querySelector('#banners .banner.info') !== null")
    deadline = time.monotonic() + 20
    while hub.call("GET", "/api/v1/system/remote")[1].get("connected") is not True:
        assert time.monotonic() < deadline, hub.proc.output
        time.sleep(0.1)
    visit(b, "overview")
    visit(b, "settings/network")
    assert remote_rows(b)["Line"] == "up"

    b("log", clear=True)
    b("click", page="p", selector="text=Turn off watch away from home")
    b.wait("p", ".remote button:text-is('Turn on watch away from home')")
    assert [json.loads(r["body"]) for r in sent(b, "PUT", "/api/v1/system/remote")] == [{"enabled": False}]
    assert remote_rows(b)["Watch away from home"] == "OFF"
    b.until("p", "document.querySelector('#banners .banner.info') === null")
    status, doc = hub.call("GET", "/api/v1/system/remote")
    assert status == 200 and doc["enabled"] is False


def test_the_banner_on_every_place_turns_remote_access_off(hub, browser):
    # Switched on from elsewhere (the hub's own machine); the page learns it from the hub.
    said = 'remote: switch turned off (was on), asked by "Admin browser" from a browser, from the admin page'
    before = hub.proc.output.count(said)
    assert hub.call("PUT", "/api/v1/system/remote", {"enabled": True})[0] == 200
    banner = "#banners .banner.info"

    def turn_off(b):
        b.until("p", f"!!document.querySelector({json.dumps(banner + ' button')})", timeout=40)
        press(f"{banner} button:text-is('Turn off')")(b)

    try:
        run_rows(hub, browser, "overview", [
            ("banner turn off", turn_off, ("PUT", "api/v1/system/remote", {"enabled": False}, 200),
             f"{notice('Remote access is off. Nothing is watched from outside the house.')} && "
             f"!document.querySelector({json.dumps(banner)})"),
        ])
    finally:
        if hub.call("GET", "/api/v1/system/remote")[1]["enabled"]:
            hub.call("PUT", "/api/v1/system/remote", {"enabled": False})
    assert hub.call("GET", "/api/v1/system/remote")[1]["enabled"] is False
    # The page said which control asked (its x-nv-source), and the hub logged it so.
    assert hub.proc.output.count(said) == before + 1, hub.proc.output


def test_the_network_tab_saves_scan_subnets_and_says_which_were_not_kept(hub, browser):
    b = browser
    visit(b, "settings/network")
    b("log", clear=True)
    b("fill", page="p", selector="textarea[aria-label='Scan subnets']", value=" 10.7.1.0/24 \n8.8.8.0/24, 10.7.2.0/24")
    forget_notices(b)
    b("click", page="p", selector="text=Save subnets")
    b.until("p", notice("Not kept: 8.8.8.0/24", bad=True, match="exact"))
    assert [json.loads(r["body"]) for r in sent(b, "PUT", "/api/v1/cameras/networks/subnets")] == [
        {"subnets": ["10.7.1.0/24", "8.8.8.0/24", "10.7.2.0/24"]}]
    assert answered(b, "PUT", "/api/v1/cameras/networks/subnets") == [200]
    assert b.eval("p", "document.querySelector(\"textarea[aria-label='Scan subnets']\").value") == "10.7.1.0/24\n10.7.2.0/24"
    assert hub.call("GET", "/api/v1/cameras/networks")[1]["scanSubnets"] == ["10.7.1.0/24", "10.7.2.0/24"]
    # The cameras place names them as where a scan without a range looks.
    visit(b, "cameras")
    assert "and 10.7.1.0/24, 10.7.2.0/24" in b.text("p")
    # Cleared again, so that nothing here is swept by accident.
    visit(b, "settings/network")
    b("fill", page="p", selector="textarea[aria-label='Scan subnets']", value="")
    forget_notices(b)
    b("click", page="p", selector="text=Save subnets")
    b.until("p", notice("Saved.", match="exact"))
    assert hub.call("GET", "/api/v1/cameras/networks")[1]["scanSubnets"] == []


def test_a_scan_of_a_typed_range_then_a_test_lists_candidates_without_the_password_and_adds_the_camera(
        hub, browser, camera):
    b = browser
    visit(b, "cameras")
    b("log", clear=True)
    b("click", page="p", selector="text=Scan for cameras")
    b("fill", page="p", selector=".dialog input[aria-label='Range']", value=f" {camera.address}/32 ")
    b("click", page="p", selector=".dialog button:text-is('Scan')")
    b.wait("p", ".dialog h1:text-is('What answered')", timeout=60000)
    assert [json.loads(r["body"]) for r in sent(b, "POST", "/api/v1/cameras/scan")] == [
        {"range": f"{camera.address}/32"}]
    assert answered(b, "POST", "/api/v1/cameras/scan") == [200]
    found = b.texts("p", ".dialog li.found")
    assert len(found) == 1 and found[0].startswith(camera.address + " · answered ONVIF"), found
    assert f"a sweep of {camera.address}/32" in b.texts("p", ".dialog p")[0]

    b("click", page="p", selector=".dialog li.found button")
    b.wait("p", ".dialog h1:text-is('Add a camera')")
    assert b.eval("p", "document.querySelector(\".dialog input[aria-label='Address']\").value") == camera.address
    b("fill", page="p", selector=".dialog input[aria-label='User name']", value=USER)
    b("fill", page="p", selector=".dialog input[aria-label='Password']", value=PASSWORD)
    b("click", page="p", selector=".dialog button:text-is('Test')")
    b.wait("p", ".dialog h1:text-is('What the test found')", timeout=60000)
    candidates = [c.strip() for c in b.texts("p", ".dialog li.candidate label")]
    assert candidates[0] == "What the camera reports · confirmed · recommended", candidates
    streams = b.texts("p", ".dialog li.candidate li")
    assert streams and all(f"{USER}:***@" in s for s in streams), streams
    # The camera's still comes inline as a data URL, which the page's policy lets through.
    assert b.eval("p", "document.querySelector('.dialog img.still').src").startswith("data:image/jpeg;base64,")
    assert b("log")["violations"] == []
    # Neither the page's text nor its markup holds the password, only the field's own value.
    html = b.eval("p", "document.documentElement.outerHTML")
    assert PASSWORD not in b.text("p") and PASSWORD not in html

    b("click", page="p", selector=".dialog button:text-is('Add this camera')")
    b.until("p", f"(S.cams || []).some((c) => c.ip === {json.dumps(camera.address)})", timeout=60)
    adds = sent(b, "POST", "/api/v1/cameras")
    # The scan found the camera's ONVIF service on its own port, which the add carries.
    assert [json.loads(r["body"]) for r in adds] == [{"host": camera.address, "username": USER, "password": PASSWORD,
                                                      "onvifPort": camera.port}]
    # The password went only in the two bodies that need it, never in an address.
    log = b("log")["requests"]
    assert not any(PASSWORD in r["url"] for r in log)
    assert [r["url"].split("/", 3)[3] for r in log if PASSWORD in (r["body"] or "")] == [
        "api/v1/cameras/probe", "api/v1/cameras"]
    assert (answered(b, "POST", "/api/v1/cameras/probe"), answered(b, "POST", "/api/v1/cameras")) == ([200], [201])
    b.until("p", f"[...document.querySelectorAll('tr.cam .dim')].some((n) => n.textContent === {json.dumps(camera.address)})")

    # The camera is now on the hub: a second scan does not offer it again.
    b("click", page="p", selector="text=Scan for cameras")
    b("fill", page="p", selector=".dialog input[aria-label='Range']", value=f"{camera.address}/32")
    b("click", page="p", selector=".dialog button:text-is('Scan')")
    b.wait("p", ".dialog h1:text-is('What answered')", timeout=60000)
    assert b.texts("p", ".dialog li.found") == [] and "Nothing new answered." in b.texts("p", ".dialog p")
    b("click", page="p", selector=".dialog button:text-is('Close')")
    b.until("p", f"document.querySelector('main .panel:last-child .body').textContent.startsWith('a sweep of {camera.address}/32')")


def test_the_cameras_place_scans_tests_and_adds_through_its_routes(hub, browser, camera):
    # The camera the flow above added leaves, so that a scan offers it again and the add is new; it is back on the
    # hub afterwards.
    def on_hub():
        return [c for c in hub.call("GET", "/api/v1/cameras", token=TOKEN)[1]["cameras"] if c["ip"] == camera.address]

    for c in on_hub():
        assert hub.call("DELETE", "/api/v1/cameras/" + c["id"], token=TOKEN)[0] == 200
    ranged = f"{camera.address}/32"
    account = {"host": camera.address, "username": USER, "password": PASSWORD, "onvifPort": camera.port}

    def scan(b):
        press("text=Scan for cameras")(b)
        fill_then_press([(".dialog input[aria-label='Range']", ranged)], ".dialog button:text-is('Scan')")(b)
        b.wait("p", ".dialog h1:text-is('What answered')", timeout=60000)

    def test(b):
        # Typed by hand, with the port its ONVIF service is on.
        press("button:text-is('Add a camera')")(b)
        fill_then_press([(".dialog input[aria-label='Address']", camera.address),
                         (".dialog input[aria-label='ONVIF port']", str(camera.port)),
                         (".dialog input[aria-label='User name']", USER),
                         (".dialog input[aria-label='Password']", PASSWORD)], ".dialog button:text-is('Test')")(b)
        b.wait("p", ".dialog h1:text-is('What the test found')", timeout=60000)

    def add(b):
        test(b)
        press(".dialog button:text-is('Add this camera')")(b)

    found = ("[...document.querySelectorAll('.dialog h1')].some((h) => h.textContent === 'What answered') && "
             "(() => { const f = [...document.querySelectorAll('.dialog li.found')].map((n) => n.textContent); "
             f"return f.length === 1 && f[0].startsWith({json.dumps(camera.address + ' · answered ONVIF')}); }})()")
    listed = (f"[...document.querySelectorAll('tr.cam .dim')].some((n) => n.textContent === "
              f"{json.dumps(camera.address)})")
    try:
        run_rows(hub, browser, "cameras", [
            ("scan a range", scan, ("POST", "api/v1/cameras/scan", {"range": ranged}, 200), found),
            ("test an address", test, ("POST", "api/v1/cameras/probe", account, 200),
             "[...document.querySelectorAll('.dialog li.candidate label')].some((n) => n.textContent.trim() === "
             "'What the camera reports · confirmed · recommended')"),
            ("add a camera", add, ("POST", "api/v1/cameras", account, 201),
             f"{notice('Camera added.')} && {listed} && !document.querySelector('.cover')"),
        ])
    finally:
        # The clocks check below wants the camera on the hub, whichever row failed.
        if not on_hub():
            assert hub.call("POST", "/api/v1/cameras", account, token=TOKEN)[0] == 201
    assert len(on_hub()) == 1


def test_the_network_tab_switches_anywhere_and_saves_subnets_through_its_routes(hub, browser):
    subnets = "textarea[aria-label='Scan subnets']"
    run_rows(hub, browser, "settings/network", [
        ("turn on from anywhere", press(".remote button:text-is('Turn on from anywhere')"),
         ("PUT", "api/v1/system/remote/anywhere", {"enabled": True}, 200),
         f"{notice('Saved: turned on.')} && "
         "[...document.querySelectorAll('.remote button')].some((x) => x.textContent === 'Turn off from anywhere')"
         " && [...document.querySelectorAll('.remote tr')].some((tr) => tr.textContent === 'Turn on from anywhereON')"),
        ("turn off from anywhere", press(".remote button:text-is('Turn off from anywhere')"),
         ("PUT", "api/v1/system/remote/anywhere", {"enabled": False}, 200),
         f"{notice('Saved: turned off.')}"
         " && [...document.querySelectorAll('.remote tr')].some((tr) => tr.textContent === 'Turn on from anywhereOFF')"),
        ("save scan subnets", fill_then_press([(subnets, "10.7.3.0/24")], "text=Save subnets"),
         ("PUT", "api/v1/cameras/networks/subnets", {"subnets": ["10.7.3.0/24"]}, 200),
         f"{notice('Saved.')} && document.querySelector({json.dumps(subnets)}).value === '10.7.3.0/24'"),
        ("clear scan subnets", fill_then_press([(subnets, "")], "text=Save subnets"),
         ("PUT", "api/v1/cameras/networks/subnets", {"subnets": []}, 200),
         f"{notice('Saved.')} && document.querySelector({json.dumps(subnets)}).value === ''"),
    ])
    remote = hub.call("GET", "/api/v1/system/remote")[1]
    assert remote["anywhere"] is False and remote["enabled"] is False, remote
    assert hub.call("GET", "/api/v1/cameras/networks")[1]["scanSubnets"] == []


def test_the_clocks_view_lists_the_cameras_clock_and_sets_them_on_request(hub, browser, camera):
    b = browser
    # The hub checks a newly added camera's clock on its own.
    deadline = time.monotonic() + 30
    while True:
        status, clocks = hub.call("GET", "/api/v1/cameras/clocks")
        mine = [c for c in clocks["cameras"] if c["ip"] == camera.address]
        if mine and "clock" in mine[0]:
            break
        assert time.monotonic() < deadline, clocks
        time.sleep(0.2)
    visit(b, "settings/time")
    row = b.texts("p", f"tr.clock[data-camera={json.dumps(mine[0]['id'])}] td")
    # The state in words, never the hub's code for it.
    said = {"inStep": "in step", "off": "off", "zoneMismatch": "in another time zone", "unknown": "not known"}
    assert row[1] == camera.address and row[2].startswith(said[mine[0]["clock"]["state"]]), (row, mine)
    b("log", clear=True)
    forget_notices(b)
    b("click", page="p", selector="text=Set the camera clocks now")
    b.until("p", notice("camera clocks", match="within"))
    assert len(sent(b, "POST", "/api/v1/cameras/clocks/sync")) == 1
    hub.proc.wait_for(r"\[clock\] sync finished: 1 of 1 camera\(s\)", timeout=30)
