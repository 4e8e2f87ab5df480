"""The Overview's update row in headless Chromium against the real hub and the stand-in feed: a check shows the
newer version the feed signed, staging it from the page lands the proved package, and the page then holds still
through the update."""

import hashlib
import os
import sys

import pytest

from harness import SOURCE_DIR
from web_helpers import WebHub, add_camera, add_device, browser_installed, signed_in_browser, visit
sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "update"))
from update_helpers import PACKAGE, FeedPeer, genkey, payload  # noqa: E402

TOKEN = "web-update-admin-token"


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    folder = tmp_path_factory.mktemp("web-update")
    key = folder / "authority.pem"
    public = genkey(key)
    package = folder / PACKAGE
    package.write_bytes(os.urandom(100_000))
    sha = hashlib.sha256(package.read_bytes()).hexdigest()
    feed = FeedPeer(folder, key)
    feed.set(payload=payload(sha=sha, size=package.stat().st_size), artifact=str(package))
    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, "cam-a", "Porch")  # a hub with a camera is past setting up: the Overview is the full one

    hub = WebHub(folder, prepare, env={"NVHUB_UPDATE_AUTHORITY": public, "NVHUB_UPDATE_FEED": feed.base + "/manifest"})
    yield hub, sha
    hub.close()
    feed.stop()


def test_the_overview_checks_stages_and_then_holds_still(setup):
    hub, sha = setup
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    try:
        visit(b, "overview")
        assert b.texts("p", ".update .version") == ["Version 0.12.6"]
        # Each press and the request it sends, with what the hub answered.
        for press, wanted, path in (("text=Check for updates", "text=Version 0.12.6 · 0.13.0 is available: Quicker clips",
                                     "/api/v1/system/update/check"),
                                    ("text=Stage 0.13.0", "text=Updating this Hub", "/api/v1/system/update/stage")):
            b("log", clear=True)
            b("click", page="p", selector=press)
            b.wait("p", wanted)
            log = b("log")
            assert [(r["method"], r["body"]) for r in log["requests"] if r["url"].endswith(path)] == [("POST", None)], log
            assert [r["status"] for r in log["responses"] if r["url"].endswith(path)] == [200], log
        assert b.texts("p", ".cover .state") == ["Installing"]
        # Escape does not leave the hold.
        b("press", page="p", selector="body", value="Escape")
        assert b.eval("p", "!!document.querySelector('.cover')")
        staged = hub.state / "updates"
        assert hashlib.sha256((staged / PACKAGE).read_bytes()).hexdigest() == sha
        assert (staged / "apply-request").read_text().splitlines()[1:] == [sha, "0.13.0"]
        b.shot("p", "overview-update-hold")
    finally:
        b.close()
