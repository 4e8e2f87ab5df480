"""The page's Wall and Events places in headless Chromium against the real hub: the hub sees one fake screen (its
own mount namespace puts a folder of fake connectors over /sys/class/drm) and has no renderer installed; the
stand-in engine serves a JPEG as the cameras' frame, so events made through the API get real stills. Push sends
the whole list of walls, a wall over the box's tile budget asks first, hostile camera names stay text in the
wall editor, and events page, load their stills and show on the camera's page."""

import json
import re
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

import pytest

from harness import SOURCE_DIR
sys.path.insert(0, str(SOURCE_DIR / "tests" / "web"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "walls"))
from web_helpers import WebHub, add_camera, add_device, browser_installed, signed_in_browser, visit  # noqa: E402
from wall_hub import fake_screen, need_namespaces, wrapped  # noqa: E402

TOKEN = "web-wall-admin-token"
HOSTILE = ["<img src=x onerror=window.__x=1>", '"><svg onload=window.__x=1>']
# A wall already on the screen and a preset, both to be sent back by a push: the one on the screen as a preset.
OLD_WALLS = [{"id": "old-on-screen", "name": HOSTILE[0], "output": "HDMI-A-1",
              "tiles": [{"cameraId": "cam-a", "stream": "sub", "x": 0, "y": 0, "w": 1, "h": 1}]},
             {"id": "kept-preset", "name": "Night",
              "tiles": [{"cameraId": "cam-b", "stream": "sub", "x": 0, "y": 0, "w": 0.5, "h": 0.5, "fit": "fill"}]}]


def streams(key):
    return [{"name": r.capitalize(), "url": f"rtsp://127.0.0.1:9/{key}/{r}", "role": r} for r in ("main", "sub")]


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    need_namespaces()
    folder = tmp_path_factory.mktemp("web-wall")
    drm = folder / "drm"
    fake_screen(drm)
    frame = folder / "frame.jpg"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=320x180",
                    "-frames:v", "1", str(frame)], check=True, timeout=30)
    (folder / "recordings").mkdir()
    (folder / "engine-control.json").write_text(json.dumps({"frames": {"cam-a_sub": str(frame),
                                                                       "cam-b_sub": str(frame)}}))

    def prepare(h):
        for key, name in (("cam-a", HOSTILE[0]), ("cam-b", HOSTILE[1])):
            add_camera(h, key, name, streams=streams(key), motionSource="app")
        add_device(h, "admin-browser", "Admin browser", TOKEN)

    h = WebHub(folder, prepare, wrap=lambda argv: wrapped(drm, argv),
               env={"NVHUB_RECORDINGS": str(folder / "recordings"),
                          "NVHUB_WALL_RENDERER": str(folder / "no-renderer-installed")})
    status, answer = h.call("PUT", "/api/v1/walls", {"walls": OLD_WALLS})
    assert status == 200, answer
    yield h
    h.close()


@pytest.fixture(scope="module")
def browser(hub):
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    yield b
    b.close()


def choose(b, selector, value):
    b.eval("p", f"""(() => {{ const s = document.querySelector({json.dumps(selector)});
        s.value = {json.dumps(value)}; s.dispatchEvent(new Event('change')); }})()""")


def place(b, cell, camera):
    """Puts a camera from the editor's tray into a cell (numbered from 1), the keyboard's way: the camera, then the cell."""
    b("click", page="p", selector=f".tray-cam[data-camera={json.dumps(camera)}]")
    b("click", page="p", selector=f".cell[data-cell='{cell - 1}'] .cell-target")
    b.wait("p", f"select[aria-label='Fit of cell {cell}']")


def puts(b):
    return [r for r in b("log")["requests"] if r["method"] == "PUT" and "/api/v1/walls" in r["url"]]


QUESTION = ".dialog[aria-modal] h1"


def open_new_wall(b, n, cameras):
    visit(b, "wall")
    b("click", page="p", selector="button:text-is('New wall')")
    b.wait("p", ".dialog >> text=New wall")
    choose(b, "select[aria-label='Layout']", str(n))
    for i, cam in enumerate(cameras):
        place(b, i + 1, cam)


def test_push_sends_every_wall_in_one_put_after_the_tile_budget_question(hub, browser):
    b = browser
    health = hub.call("GET", "/api/v1/system/health")[1]
    budget = health["host"]["knobs"]["wallTiles"]
    n = next(k for k in (1, 2, 3, 4) if k * k > budget)
    assert n * n > budget, "a 4 x 4 wall would not exceed this box's tile budget"

    # Without a camera the page refuses before asking anything.
    open_new_wall(b, 2, [])
    b("log", clear=True)
    b("click", page="p", selector=".dialog button:text-is('Push')")
    b.until("p", "[...document.querySelectorAll('.notice')].some((n) => n.textContent === 'Put at least one camera on it first')")
    assert puts(b) == [] and b.eval("p", "!document.querySelector('.dialog[aria-modal]')")
    b("click", page="p", selector=".dialog button:text-is('Close')")

    open_new_wall(b, n, ["cam-a", "cam-b"] * (n * n // 2) + ["cam-a"] * (n * n % 2))
    b("fill", page="p", selector="input[aria-label='Wall name']", value="Kitchen")
    choose(b, "select[aria-label='Screen']", "HDMI-A-1")
    b("log", clear=True)
    # Declined: nothing is sent and the editor stays open.
    b("click", page="p", selector=".dialog button:text-is('Push')")
    b.wait("p", QUESTION + " >> text=More tiles than this box is expected to draw")
    b("click", page="p", selector=".dialog[aria-modal] button:text-is('Cancel')")
    assert puts(b) == [] and b.eval("p", "!!document.querySelector('.dialog:not([aria-modal])')")
    # Accepted: the changes are listed, then one PUT.
    began = time.time()
    b("click", page="p", selector=".dialog button:text-is('Push')")
    b("click", page="p", selector=".dialog[aria-modal] button:text-is('Put it on anyway')")
    b.wait("p", QUESTION + " >> text=Push to the TV?")
    listed = b.texts("p", ".dialog[aria-modal] li")
    assert listed == ["Add Kitchen on HDMI-A-1", HOSTILE[0] + " leaves its screen and stays as a preset"]
    assert puts(b) == []
    b("click", page="p", selector=".dialog[aria-modal] button:text-is('Push')")
    b.until("p", "[...document.querySelectorAll('.notice')].some((n) => n.textContent === 'Pushed.')")
    assert [r["url"].split("/", 3)[3] for r in puts(b)] == ["api/v1/walls"]

    walls = hub.call("GET", "/api/v1/walls")[1]["walls"]
    new = walls[0]
    assert re.fullmatch(r"wall-[0-9a-z]+", new["id"]), new
    # The id is the push's time in base 36.
    assert began - 5 <= int(new["id"][5:], 36) / 1000 <= time.time() + 5
    assert (new["name"], new["output"], len(new["tiles"])) == ("Kitchen", "HDMI-A-1", n * n)
    assert {t["cameraId"] for t in new["tiles"]} == {"cam-a", "cam-b"}
    # Every other wall came back: the screen's old holder as a preset, the preset untouched.
    old = {w["id"]: w for w in walls[1:]}
    assert set(old) == {"old-on-screen", "kept-preset"}
    assert "output" not in old["old-on-screen"] and old["old-on-screen"]["tiles"] == OLD_WALLS[0]["tiles"]
    assert old["kept-preset"] == OLD_WALLS[1]
    b.until("p", "[...document.querySelectorAll('li.screen')].some((n) => n.textContent.startsWith('HDMI-A-1 · Kitchen'))")
    # The screen's picture is the wall's tiles, each its camera's still in the tile's place.
    views = "document.querySelectorAll('li.screen .wallview img')"
    assert b.eval("p", f"{views}.length") == n * n
    b.until("p", f"[...{views}].every((i) => i.complete && i.naturalWidth === 320)")
    assert b.eval("p", f"[...{views}].map((i) => i.getAttribute('src'))")[:2] == [
        f"/api/v1/live/cam-a_sub/snapshot.jpg?token={TOKEN}", f"/api/v1/live/cam-b_sub/snapshot.jpg?token={TOKEN}"]
    b.shot("p", "wall-pushed")


def test_editing_a_preset_keeps_its_tiles_fit_and_saves_it_as_a_preset(hub, browser):
    b = browser
    visit(b, "wall")
    b("click", page="p", selector="tr.wall:has-text('Night') button:text-is('Edit')")
    b.wait("p", ".dialog >> text=Edit wall")
    assert b.eval("p", "document.querySelector(\"select[aria-label='Fit of cell 1']\").value") == "fill"
    # A second camera in the next cell, stretched.
    place(b, 2, "cam-a")
    choose(b, "select[aria-label='Fit of cell 2']", "stretch")
    b("log", clear=True)
    b("click", page="p", selector=".dialog button:text-is('Save as preset')")
    b.wait("p", QUESTION + " >> text=Push to the TV?")
    assert b.texts("p", ".dialog[aria-modal] li") == ["Change Night as a preset"]
    b("click", page="p", selector=".dialog[aria-modal] button:text-is('Push')")
    b.until("p", "[...document.querySelectorAll('.notice')].some((n) => n.textContent === 'Saved as a preset.')")
    assert len(puts(b)) == 1
    walls = hub.call("GET", "/api/v1/walls")[1]["walls"]
    assert walls[0] == {"id": "kept-preset", "name": "Night", "tiles": [
        {"cameraId": "cam-b", "stream": "sub", "x": 0, "y": 0, "w": 0.5, "h": 0.5, "fit": "fill"},
        {"cameraId": "cam-a", "stream": "sub", "x": 0.5, "y": 0, "w": 0.5, "h": 0.5, "fit": "stretch"}]}
    assert [w["id"] for w in walls[1:]] == [w for w in (walls[1]["id"], "old-on-screen")] and len(walls) == 3


def test_the_wall_editor_shows_hostile_camera_and_wall_names_as_text(hub, browser):
    b = browser
    visit(b, "wall")
    assert HOSTILE[0] in b.texts("p", "tr.wall td")
    b("click", page="p", selector="button:text-is('New wall')")
    b.wait("p", ".dialog >> text=New wall")
    tray = b.texts("p", ".tray .tray-cam")
    assert tray == HOSTILE or tray == HOSTILE[::-1], tray
    assert b.eval("p", "document.scripts.length") == 1
    assert b.eval("p", "document.querySelectorAll('svg, img[onerror], [onload]').length") == 0
    assert b.eval("p", "[...document.images].filter((i) => i.getAttribute('src') === 'x').length") == 0
    assert b.eval("p", "window.__x === undefined")
    b("click", page="p", selector=".dialog button:text-is('Close')")
    assert b("log")["dialogs"] == []


def test_the_debug_overlay_and_tv_language_are_saved(hub, browser):
    b = browser
    visit(b, "wall")
    b("click", page="p", selector="input[aria-label='Debug overlay']")
    b.until("p", "[...document.querySelectorAll('.notice')].some((n) => n.textContent === 'Saved.')")
    assert hub.call("GET", "/api/v1/walls")[1]["debugOverlay"] is True
    languages = hub.call("GET", "/api/v1/system/tv-language")[1]["languages"]
    other = "de" if "de" in languages else next(lang for lang in languages if lang != "en")
    choose(b, "select[aria-label='TV language']", other)
    b("click", page="p", selector="button:text-is('Set')")
    # The panel is drawn again after the save: the select comes back with the new choice.
    b.until("p", f"(document.querySelector(\"select[aria-label='TV language']\") || {{}}).value === {json.dumps(other)} && "
                 "[...document.querySelectorAll('.notice')].some((n) => n.textContent === 'Saved.')")
    # Whether the TV can show it depends on its fonts; the choice itself is stored.
    assert hub.call("GET", "/api/v1/system/tv-language")[1]["requested"] == other


def iso(when):
    return when.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def test_events_page_by_120_load_their_stills_and_show_on_the_camera_page(hub, browser):
    b = browser
    # 125 events of the last day, on one local day, each in its own 30 s bucket (one bucket makes one event).
    now = datetime.now().astimezone()
    first = now - timedelta(minutes=70)
    if first.date() != now.date():
        first = now.replace(hour=0, minute=0, second=0, microsecond=0) - timedelta(minutes=65)
    # The oldest and the newest come through the detections route with real stills; the rest are stored rows.
    made = []
    for i in range(125):
        camera, at = "cam-b" if i % 5 else "cam-a", iso(first + timedelta(seconds=30 * i))
        if i in (0, 124):
            status, e = hub.call("POST", "/api/v1/events/detections", {"cameraId": camera, "type": "person", "time": at})
            assert status == 200 and e.get("imagePath"), e
        else:
            e = {"id": f"{i:016x}", "cameraId": camera, "time": at}
            hub.db("INSERT INTO events (id, camera_id, time_utc, type, source, updated_at) VALUES (?, ?, ?, 'person', "
                   "'sidecar', ?)", (e["id"], camera, at, at))
        made.append(e)
    # The newest carries a motion box: a quarter of the frame across, from its middle down.
    hub.db("UPDATE events SET boxes = ? WHERE id = ?",
           (json.dumps([{"label": "motion", "x": 0.25, "y": 0.5, "w": 0.5, "h": 0.25, "score": 0.9}]), made[-1]["id"]))
    visit(b, "events")
    b("log", clear=True)
    choose(b, "input[aria-label='Day']", first.strftime("%Y-%m-%d"))
    b.until("p", "document.querySelectorAll('.tile.event').length === 120")
    assert b.texts("p", "main .row .dim") == ["125 event(s)"]
    newest = made[-1]["id"]
    assert b.eval("p", "document.querySelector('.tile.event').dataset.event") == newest
    # The box is drawn over the still, fitted to the frame as drawn.
    first_img = "document.querySelector('.tile.event img')"
    b.until("p", f"{first_img}.complete && {first_img}.naturalWidth === 320")
    got = b.eval("p", f"""(() => {{ const i = {first_img}.getBoundingClientRect();
        const x = document.querySelector('.tile.event .box').getBoundingClientRect();
        return [(x.left - i.left) / i.width, (x.top - i.top) / i.height, x.width / i.width, x.height / i.height]; }})()""")
    assert got == pytest.approx([0.25, 0.5, 0.5, 0.25], abs=0.02), got
    # Camera names in tiles are text.
    assert HOSTILE[1] in b.eval("p", "document.querySelector('.tile.event').textContent")
    b("click", page="p", selector="button:text-is('Older')")
    b.until("p", "document.querySelectorAll('.tile.event').length === 125")
    assert b.eval("p", "[...document.querySelectorAll('main button')].find((x) => x.textContent === 'Older').hidden")
    reads = [r["url"] for r in b("log")["requests"] if "/api/v1/events?" in r["url"]]
    assert len(reads) == 2 and "before=" not in reads[0] and "before=" in reads[1], reads
    assert all("limit=120" in r for r in reads)
    shown = sorted(b.eval("p", "[...document.querySelectorAll('.tile.event')].map((t) => t.dataset.event)"))
    assert shown == sorted(e["id"] for e in made)
    # The still loads through the image route with the token in its address.
    oldest = made[0]["id"]
    img = f"document.querySelector('.tile.event[data-event=\"{oldest}\"] img')"
    b.eval("p", f"{img}.scrollIntoView()")
    b.until("p", f"{img}.complete && {img}.naturalWidth === 320")
    src = b.eval("p", f"{img}.getAttribute('src')")
    assert src == f"/api/v1/events/{oldest}/image.jpg?token={TOKEN}"

    # Filtered by camera, only its events are asked for; the camera page lists them too.
    choose(b, "select[aria-label='Camera']", "cam-a")
    b.until("p", "document.querySelectorAll('.tile.event').length === 25")
    visit(b, "camera/cam-a/detection")
    b.until("p", "document.querySelectorAll('.tile.event').length > 0")
    camera_page = b.eval("p", "[...document.querySelectorAll('.tile.event')].map((t) => t.dataset.event)")
    assert camera_page == [e["id"] for e in made if e["cameraId"] == "cam-a"][::-1][:6]
    b.shot("p", "events")
