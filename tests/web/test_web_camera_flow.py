"""From a network address with nothing but the printed setup link, in headless Chromium, by clicks and typing: the
browser claims the hub, chooses where recordings go (a typed folder, then a stand-in disk that the stand-in mount
makes a tmpfs in the hub's own mount namespace), adds a camera whose ONVIF service is on a port no sweep tries,
works every group of its page against the camera itself (each press watched on the wire and in what the page then
shows), switches recording on, sees the segment being written, and once it closes (segments shortened by the hub's
test seam) plays it from a moment picked on the band. No answer is an error the page did not ask for, and the page
never shows the words of a missing value."""

import json
import sys
import time
import urllib.parse

import pytest

from harness import SOURCE_DIR, json_lines
from web_helpers import Browser, WebHub, browser_installed, open_chooser
sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402

USER, PASSWORD = "viewer", "Zq7-camera-pw"
ONVIF_PORT = 8091  # not among the ports a sweep or a confirmation tries
BOOT = {"name": "vda", "size": 64_000_000_000, "type": "disk", "fstype": None, "mountpoint": None,
        "children": [{"name": "vda1", "size": 64_000_000_000, "type": "part", "fstype": "ext4", "mountpoint": "/",
                      "uuid": "11111111-2222-3333-4444-555555555555"}]}
READY = {"name": "sdc", "size": 500_000_000_000, "type": "disk", "fstype": None, "mountpoint": None, "model": "Ready 500",
         "children": [{"name": "sdc1", "size": 500_000_000_000, "type": "part", "fstype": "ext4", "mountpoint": None,
                       "uuid": "aaaaaaaa-0000-4000-8000-000000000001", "label": "footage"}]}
# The hub's own /mnt, where the typed folder and the stand-in disk's mount land.
OWN_MNT = '/bin/mount -t tmpfs nvmnt /mnt && exec "$0" "$@"'


class _Starter:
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


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-camera-flow")
    address = pick_address(need_ports=(ONVIF_PORT,), quiet_ports=CANDIDATE_PORTS)
    cam = FakeCamera(_Starter(), folder, {"user": USER, "password": PASSWORD, "discovery": {"unicast": False},
                                          "profiles": [{"token": "main", "encoding": "H264", "width": 640,
                                                        "height": 360, "source": "vs1", "path": "/main"}]},
                     address, ONVIF_PORT)
    # The host's disks as the stand-in lsblk prints them: the boot disk and one ready ext4 disk, which the
    # stand-in mount makes a tmpfs (in the hub's own mount namespace) big enough to record onto.
    (folder / "host-files").mkdir()
    (folder / "lsblk.json").write_text(json.dumps({"blockdevices": [BOOT, READY]}))
    # Segments of 45 s: the first one is being written long enough to be seen so, and closes soon after.
    hub = WebHub(folder, env={"NV_LSBLK_FIXTURE": str(folder / "lsblk.json"),
                              "NVHUB_TEST_HOST_FILES": str(folder / "host-files"),
                              "NV_STANDIN_LOG": str(folder / "standins.jsonl"), "NV_STANDIN_MOUNT_TMPFS": "1",
                              "NV_STANDIN_MOUNT_SIZE": "512m",
                              "NVHUB_TEST_SEGMENT_SECONDS": "45"},
                 wrap=lambda argv: ["unshare", "--mount", "--propagation", "private", "sh", "-c", OWN_MNT, *argv])
    b = Browser()
    try:
        yield hub, cam, b
    finally:
        b.close()
        hub.close()
        _Starter.stop_all()


def asked(b, method, path):
    """Bodies of the requests of that method whose path ends so."""
    out = []
    for r in b("log")["requests"]:
        if r["method"] == method and urllib.parse.urlsplit(r["url"]).path.endswith(path):
            out.append(json.loads(r["body"]) if r["body"] else None)
    return out


def wait_asked(b, method, path, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = asked(b, method, path)
        if got:
            return got
        time.sleep(0.2)
    pytest.fail(f"no {method} {path}; the page reads:\n{b.text('p')}")


def notice(b, text, timeout=60):
    b.until("p", f"[...document.querySelectorAll('.notice')].some((n) => n.textContent.includes({json.dumps(text)}))",
            timeout=timeout)


def select(b, label, value, within="main"):
    b.eval("p", f"(() => {{ const s = document.querySelector({json.dumps(within + ' select[aria-label=' + json.dumps(label) + ']')}); "
                f"s.value = {json.dumps(value)}; s.dispatchEvent(new Event('change')); }})()")


def group(b, name):
    # The group's address is drawn on its hashchange, which a busy browser may run after the next looks: the group
    # left is marked, and the wait is for content without the mark (as `visit` waits).
    b.eval("p", f"(() => {{ const a = [...document.querySelectorAll('.tabs a')].find((t) => t.textContent === "
                f"{json.dumps(name)}); const shown = document.querySelector('#place > *'); "
                "if (a && shown && a.hash !== location.hash) shown.__nvLeft = true; })()")
    b("click", page="p", selector=f".tabs a:text-is({json.dumps(name)})")
    b.until("p", "!(document.querySelector('#place > *') || {}).__nvLeft && "
                 "!document.querySelector('.loader') && document.querySelector('[data-group]') && "
                 "[...document.querySelectorAll('main .panel .body')].every((p) => p.childNodes.length > 0)", timeout=60)


def test_claim_add_on_a_port_of_its_own_work_its_page_record_and_play(world):
    hub, cam, b = world
    cam_id_box = {}
    b("open", page="p", url=hub.network + "#setup=" + hub.setup_token())
    b.until("p", "!!localStorage.getItem('nvhub.token') && !!document.querySelector('nav.rail')", timeout=30)
    b.until("p", "document.querySelector('nav.rail').innerText.includes('SETTING UP')")

    # Where recordings go, from the set-up rail: a typed folder first, then the stand-in disk.
    b("click", page="p", selector="nav.rail a:has-text('Storage')")
    open_chooser(b)
    b("fill", page="p", selector="input[aria-label='Folder for recordings']", value="/mnt/first-choice")
    b("click", page="p", selector="button:text-is('Record into this folder')")
    notice(b, "Recording moved. Recording goes to /mnt/first-choice.")
    assert asked(b, "PUT", "/api/v1/recordings/settings") == [{"directory": "/mnt/first-choice"}]
    # A place is chosen: the rail is the full set of sections.
    b.wait("p", "nav.rail >> text=MONITOR")
    open_chooser(b)
    # Choices the user opened stay open when a push (here: recording applied again, nothing changed) draws the
    # tab anew.
    b.eval("p", "document.querySelector('.chooser').__nvBefore = true")
    assert hub.call("PUT", "/api/v1/recordings/settings", {})[0] == 200
    assert b.until("p", "(() => { const c = document.querySelector('.chooser'); "
                        "return c && !c.__nvBefore ? (c.hidden ? 'folded' : 'open') : ''; })()", timeout=60) == "open"
    b("click", page="p", selector="li.partition[data-partition='sdc1'] button:text-is('Use this disk')", timeout=30000)
    notice(b, "Recording moved to sdc1. Recording goes to /mnt/")
    assert asked(b, "POST", "/api/v1/storage/disks/use") == [{"partition": "sdc1"}]
    disk_dir = hub.call("GET", "/api/v1/recordings")[1]["directory"]
    assert disk_dir.startswith("/mnt/") and not disk_dir.startswith("/mnt/first-choice"), disk_dir
    mounted = json_lines(hub.state.parent / "standins.jsonl")
    assert any(m["program"] == "mount" and disk_dir.startswith(m["args"][-1]) for m in mounted), (disk_dir, mounted)
    log = b("log", clear=True)
    assert [r for r in log["responses"] if r["status"] >= 400] == [], log["responses"]

    # The typed address with its port, tested first, then added.
    b("click", page="p", selector="nav.rail a:has-text('Cameras')")
    b("click", page="p", selector="button:text-is('Add a camera')")
    b("fill", page="p", selector="input[aria-label='Address']", value=cam.address)
    b("fill", page="p", selector="input[aria-label='ONVIF port']", value=str(ONVIF_PORT))
    b("fill", page="p", selector=".dialog input[aria-label='User name']", value=USER)
    b("fill", page="p", selector=".dialog input[aria-label='Password']", value=PASSWORD)
    b("click", page="p", selector=".dialog button:text-is('Test')")
    b.wait("p", ".dialog >> text=What the test found", timeout=60000)
    probe = asked(b, "POST", "/api/v1/cameras/probe")[0]
    assert probe == {"host": cam.address, "username": USER, "password": PASSWORD, "onvifPort": ONVIF_PORT}
    # Tested where it answers: its own streams are offered.
    assert "ONVIFanswered" in b.texts("p", ".dialog tr"), b.texts("p", ".dialog tr")
    assert "What the camera reports" in b.text("p")
    b("click", page="p", selector=".dialog button:text-is('Add this camera')")
    notice(b, "Camera added.")
    add = asked(b, "POST", "/api/v1/cameras")[0]
    assert add["onvifPort"] == ONVIF_PORT and add["host"] == cam.address
    # The list is drawn again as the hub's pushes arrive: the row is read once it stands.
    cam_id = b.until("p", "(document.querySelector('tr.cam') || { dataset: {} }).dataset.camera", timeout=30)
    cam_id_box["id"] = cam_id
    path = "/api/v1/cameras/" + urllib.parse.quote(cam_id, safe="")
    b("click", page="p", selector="tr.cam .name")
    b.until("p", "document.querySelector('[data-group]') && document.querySelector('h1.camera-name')", timeout=30)
    b.eval("p", "window.__preview = document.querySelector('.preview-box')")

    # Every group's control, its request, and what the page shows after it. Columns: group, what to do, the
    # request (method, path under the camera or a full path), what it must carry, what the page then shows.
    rows = [
        ("General", [("fill", "input[aria-label='Name']", "Porch")], ("PATCH", path), {"name": "Porch"},
         ("h1.camera-name", "Porch")),
        ("Video", [("select", "Resolution", "1280x720"), ("click", ".encoder button:text-is('Save')")],
         ("POST", path + "/encoder"), {"token": "vec-main", "width": 1280, "height": 720},
         ("notice", "The camera took it: 1280 × 720")),
        ("Video", [("fill", "input[aria-label='On-screen text']", "Porch cam"), ("click", "button:text-is('Show on video')")],
         ("PUT", path + "/osd"), {"text": "Porch cam"}, ("notice", "The camera shows \u201cPorch cam\u201d.")),
        ("Video", [("click", "button:text-is('Stop following the name')")], ("DELETE", path + "/osd"), None,
         ("notice", "no longer follows the camera\u2019s name")),
        ("Detection", [("click", "button:text-is('Ask again')")],
         ("POST", "/api/v1/events/watches/" + urllib.parse.quote(cam_id, safe="") + "/retry"), None, ("notice", "Asked again.")),
        ("Detection", [("uncheck", "input[aria-label='Motion detection']"), ("select", "Sensitivity", "high"),
                       ("click", "button:text-is('Save')")],
         ("PATCH", path), {"detectMotion": False, "motionSensitivity": "high"}, ("unchecked", "input[aria-label='Motion detection']")),
        ("Access", [("select", "Transport", "tcp"), ("click", "button:text-is('Save transport')")],
         ("PATCH", path), {"transport": "tcp"}, ("notice", "Saved: transport TCP.")),
        # A push between typing and saving leaves what was typed (and below, what was ticked).
        ("Access", [("fill", "input[aria-label='RTSP port']", str(cam.rtsp_port)), ("push",),
                    ("click", "button:text-is('Save ports')")],
         ("PATCH", path), {"onvifPort": ONVIF_PORT, "rtspPort": cam.rtsp_port},
         ("notice", f"Saved: ONVIF port {ONVIF_PORT}, RTSP port {cam.rtsp_port}.")),
        ("Access", [("fill", "input[aria-label='Password']", PASSWORD), ("click", "button:text-is('Save sign-in')")],
         ("PATCH", path), {"username": USER, "password": PASSWORD}, ("notice", "Saved: the camera takes that account.")),
        # Last, so that the place of its footage is opened while the first segment is still being written.
        ("Recording", [("check", "input[aria-label='Record this camera']"), ("push",), ("click", "button:text-is('Save')")],
         ("PUT", "/api/v1/recordings/settings/" + urllib.parse.quote(cam_id, safe="")), {"enabled": True},
         ("notice", "Saved.")),
    ]
    for name, steps, (method, where), carried, shown in rows:
        # Each row on a fresh draw of its group, after whatever the last one redrew.
        group(b, "About & upkeep" if name == "General" else "General")
        group(b, name)
        if name == "General":
            steps = steps + [("click", "button:text-is('Rename')")]
        b("log", clear=True)
        for step in steps:
            if step[0] == "fill":
                b("fill", page="p", selector="main " + step[1], value=step[2])
            elif step[0] == "push":
                # Recording applied again (nothing changed) is pushed, and the page reads what it says.
                assert hub.call("PUT", "/api/v1/recordings/settings", {})[0] == 200
                deadline = time.monotonic() + 60
                while not any(r["method"] == "GET" and urllib.parse.urlsplit(r["url"]).path.endswith("/api/v1/recordings")
                              for r in b("log")["responses"]):
                    assert time.monotonic() < deadline, "the push was not read"
                    time.sleep(0.1)
            elif step[0] == "select":
                select(b, step[1], step[2])
            elif step[0] in ("check", "uncheck"):
                b.eval("p", f"(() => {{ const c = document.querySelector({json.dumps('main ' + step[1])}); "
                            f"if (c.checked !== {json.dumps(step[0] == 'check')}) c.click(); }})()")
            else:
                b("click", page="p", selector="main " + step[1])
        bodies = wait_asked(b, method, urllib.parse.urlsplit(where).path if where.startswith("/") else where, timeout=60)
        if carried is not None:
            assert all(bodies[-1].get(k) == v for k, v in carried.items()), (name, bodies)
        kind, what = shown
        if kind == "notice":
            notice(b, what)
        elif kind == "unchecked":
            notice(b, "Saved.")
            group(b, "General")
            group(b, name)
            assert b.eval("p", f"document.querySelector({json.dumps('main ' + what)}).checked") is False
        else:
            b.until("p", f"document.querySelector({json.dumps(kind)}).textContent === {json.dumps(what)}", timeout=30)
        responses = [r for r in b("log")["responses"] if r["status"] >= 400]
        assert responses == [], (name, responses)
        target = urllib.parse.urlsplit(where).path if where.startswith("/") else where
        answered = [r["status"] for r in b("log")["responses"]
                    if r["method"] == method and urllib.parse.urlsplit(r["url"]).path.endswith(target)]
        assert answered and all(200 <= x < 300 for x in answered), (name, answered)
        text = b.eval("p", "document.querySelector('main').innerText")
        assert not any(word in text for word in ("null", "undefined", "[object")), (name, text)
        assert b.eval("p", "document.querySelector('.preview-box') === window.__preview"), name
    # The Access group shows the account's user name, never its password, and the ports as stored.
    group(b, "Access")
    assert b.eval("p", "document.querySelector(\"main input[aria-label='User name']\").value") == USER
    assert b.eval("p", "document.querySelector(\"main input[aria-label='ONVIF port']\").value") == str(ONVIF_PORT)
    assert PASSWORD not in b.eval("p", "document.documentElement.outerHTML")

    # Footage: while only the segment being written exists the place says when it closes.
    b("log", clear=True)
    b("click", page="p", selector="nav.rail a:has-text('Footage')")
    said = b.until("p", "(() => { const t = (document.querySelector('.player .said') || {}).textContent || ''; "
                        "return t.startsWith('Recording now.') ? t : ''; })()", timeout=60)
    assert said.startswith("Recording now. Footage appears here when this segment closes, at about "), said
    text = b.eval("p", "document.querySelector('main').innerText")
    assert not any(word in text for word in ("null", "undefined", "[object")), text
    # Five minutes across, so that one short segment is wide enough to pick a moment in. The band reads itself
    # again when the segment closes; the closed segment then stands on it, and the calendar marks its day.
    select(b, "Zoom", "5")
    seg = b.until("p", "(() => { const s = document.querySelector('.band .seg'); "
                       "return s && document.querySelector('.calendar .day.on.has') ? "
                       "[parseFloat(s.style.left), parseFloat(s.style.width)] : null; })()", timeout=240)
    assert "No footage yet." not in b.text("p")
    middle = (seg[0] + seg[1] / 2) / 100
    b("drag", page="p", selector=".band", **{"from": middle, "to": middle, "steps": 1})
    b.until("p", "document.querySelector('.player .said').textContent === ''")
    b("click", page="p", selector=".player button:text-is('Play')")
    first = b.until("p", "(() => { const v = document.querySelector('.player video'); "
                         "return v && !v.paused && v.currentTime > 0 ? v.currentTime : 0; })()", timeout=60)
    b.until("p", f"document.querySelector('.player video').currentTime > {first}", timeout=60)
    asks = [urllib.parse.parse_qs(urllib.parse.urlsplit(r["url"]).query) for r in b("log")["requests"]
            if urllib.parse.urlsplit(r["url"]).path.endswith("/clip") and r["method"] == "GET"]
    assert asks and all(int(a["seconds"][0]) <= 300 for a in asks), asks
    # It played from the disk chosen in the page.
    assert hub.call("GET", "/api/v1/recordings")[1]["directory"] == disk_dir
    b.shot("p", "camera-flow-footage")

    # About & upkeep: removing asks first.
    b("click", page="p", selector="nav.rail a:has-text('Cameras')")
    b("click", page="p", selector="tr.cam .name")
    group(b, "About & upkeep")
    b("click", page="p", selector="main button:text-is('Remove this camera')")
    b("click", page="p", selector=".dialog button:text-is('Remove')")
    notice(b, "Camera removed.")
    assert wait_asked(b, "DELETE", path)
    log = b("log")
    assert [r for r in log["responses"] if r["status"] >= 400] == []
    assert log["violations"] == [] and log["errors"] == []
