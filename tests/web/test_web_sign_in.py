"""How a browser becomes signed in to the hub's page, in headless Chromium against one real hub from its first
start: the local caller's set-up rail, the setup code a browser on the network sees, the printed setup link (once),
an admin link that names a place, the PIN with its countdown, and a second tab that takes up the new token."""

import json
import time
import urllib.parse

import pytest

from web_helpers import Browser, WebHub, add_device, browser_installed

PIN = "246810"
ENDED = ("This browser's sign-in has ended: a browser stays signed in for 12 hours. Enter the PIN, or scan the "
         "code with your phone.")


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    h = WebHub(tmp_path_factory.mktemp("web-sign-in"))
    yield h
    h.close()


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.close()


def api_requests(b, page):
    return [r for r in b("log")["requests"] if r["page"] == page and "/api/v1/" in r["url"]]


def test_the_local_caller_of_a_fresh_hub_sees_the_set_up_rail(hub, browser):
    b = browser
    b("open", page="p", url=hub.local)
    b.wait("p", "nav.rail >> text=SETTING UP")
    assert b.eval("p", "document.title") == "Norvalight Hub"
    assert b.texts("p", "nav.rail a > span:first-child") == ["This Hub", "Pair the app", "Storage"]
    b.shot("p", "setting-up")
    b.eval("p", "location.hash = 'settings/bogus'")
    b.wait("p", ".tabs a.on >> text=Storage")
    assert b.texts("p", "nav.rail a.on > span:first-child") == ["Storage"]


def test_a_browser_on_the_network_sees_the_setup_code_of_an_unclaimed_hub(hub, browser):
    b = browser
    b("open", page="p", url=hub.network)
    b.wait("p", "img[src^='/api/v1/pair/setup.svg?req=']")
    b.wait("p", "text=WAITING FOR A PHONE")
    assert "This Hub has no owner yet" in b.text("p")
    assert b.eval("p", "localStorage.getItem('nvhub.token')") is None
    b.shot("p", "sign-in-setup-code")


def test_the_printed_setup_link_signs_in_once_and_leaves_no_token_in_the_address(hub):
    setup = hub.setup_token()
    first, again = Browser(), Browser()
    try:
        first("open", page="p", url=hub.network + "#setup=" + setup)
        first.wait("p", "nav.rail")
        assert first.eval("p", "location.hash") == ""
        assert setup not in first.eval("p", "location.href")
        assert len(first.eval("p", "localStorage.getItem('nvhub.token')") or "") > 20
        calls = api_requests(first, "p")
        assert (calls[0]["method"], calls[0]["url"].split("/", 3)[3]) == ("POST", "api/v1/pair/setup")
        assert all(c["authorization"] for c in calls[1:])

        # Spent: the sign-in page says the hub's refusal, in red.
        again("open", page="p", url=hub.network + "#setup=" + setup)
        again.wait("p", ".signin .reason")
        reason = again.texts("p", ".signin .reason")[0]
        assert reason and reason != ENDED
        assert again.eval("p", "getComputedStyle(document.querySelector('.signin .reason')).color") == \
            "rgb(255, 107, 107)"
        assert again.eval("p", "location.hash") == ""
        # The hub is claimed now: the code shown is the sign-in code.
        again.wait("p", "img[src^='/api/v1/login/qr.svg?req=']")
        again.shot("p", "sign-in-refused-setup-link")
    finally:
        first.close()
        again.close()


def admin_link(hub):
    status, link = hub.call("POST", "/api/v1/login/link")
    assert status == 200, link
    return urllib.parse.urlsplit(link["url"]).fragment


def test_an_admin_link_with_go_opens_that_place(hub, browser):
    b = browser
    b("open", page="p", url=hub.network + "#" + admin_link(hub) + "&go=settings/storage")
    b.wait("p", ".tabs a.on >> text=Storage")
    assert b.eval("p", "location.hash") == "#settings/storage"
    assert b.eval("p", "localStorage.getItem('nvhub.token')")
    # A go= that names somewhere else stays inside the page (pasted into the open page, which then reloads).
    b.eval("p", "window.__before = 1")
    b("goto", page="p", url=hub.network + "#" + admin_link(hub) + "&go=" +
      urllib.parse.quote("https://elsewhere.invalid/", safe=""))
    b.until("p", "window.__before === undefined && location.hash === '' && !!document.querySelector('nav.rail')")
    assert b.eval("p", "location.origin + location.pathname") == hub.network.rstrip("/") + "/"


def test_the_pin_signs_in_and_another_tab_takes_up_the_new_token(hub, browser):
    b = browser
    assert hub.call("PUT", "/api/v1/login/pin", {"pin": PIN})[0] == 200
    # A phone owns the hub, so that signing the browsers out leaves it paired.
    status, offer = hub.call("POST", "/api/v1/pair/offer")
    assert status == 200, offer
    status, phone = hub.call("POST", "/api/v1/pair/claim", {"code": offer["code"], "name": "Phone",
                                                             "platform": "android"}, network=True)
    assert status == 201, phone
    b("open", page="a", url=hub.network + "#" + admin_link(hub))
    b.wait("a", "nav.rail")
    old = b.eval("a", "localStorage.getItem('nvhub.token')")

    # The sign-in ends; the tab's next call is refused and shows the sign-in page with the PIN.
    status, devices = hub.call("GET", "/api/v1/pair/devices")
    mine = [d["id"] for d in devices["devices"] if d["platform"] == "web" and not d["revoked"]]
    for device in mine:
        assert hub.call("DELETE", "/api/v1/pair/devices/" + device)[0] == 200
    b.eval("a", "location.hash = 'settings/devices'")
    b.wait("a", ".signin input[aria-label='PIN']")
    assert b.texts("a", ".signin .reason") == [ENDED]
    assert b.eval("a", "localStorage.getItem('nvhub.token')") is None
    # A second tab, signed out as well.
    b("open", page="b", url=hub.network + "#settings/devices")
    b.wait("b", ".signin input[aria-label='PIN']")

    b("fill", page="a", selector="input[aria-label='PIN']", value="12345")
    b("click", page="a", selector=".pin button")
    b.wait("a", "text=The PIN is six digits.")
    b("fill", page="a", selector="input[aria-label='PIN']", value="000000")
    b("click", page="a", selector=".pin button")
    b.wait("a", "text=That PIN is not right. 4 tries left before PIN sign-in locks.")
    b.shot("a", "sign-in-pin")
    b("fill", page="a", selector="input[aria-label='PIN']", value=PIN)
    b("click", page="a", selector=".pin button")
    b.wait("a", "nav.rail")
    new = b.eval("a", "localStorage.getItem('nvhub.token')")
    assert new and new != old
    # The other tab takes up the stored token and reloads signed in.
    b.wait("b", "tr.device")

    # Tab b's next call still carries the ended token (it was under way when tab a stored the new one): after
    # its one 401 it is repeated with the stored token, and tab b stays signed in.
    b("log", clear=True)
    b.eval("b", f"token = {json.dumps(old)}")
    b.eval("b", "location.hash = 'settings/recording'")
    b.wait("b", "text=Days to keep")
    calls = [c for c in api_requests(b, "b") if c["url"].endswith("/api/v1/recordings/settings")]
    assert [c["authorization"] for c in calls[:2]] == ["Bearer " + old, "Bearer " + new]
    assert all(c["authorization"] == "Bearer " + new for c in api_requests(b, "b")[2:])
    assert b.eval("b", "!document.querySelector('.signin')")

    # Sign out of this browser: the page revokes its own device, and shows the sign-in page.
    b.eval("b", "location.hash = 'settings/devices'")
    b.wait("b", "tr.device")
    b("log", clear=True)
    b("click", page="b", selector="button:text-is('Sign out of this browser')")
    b.wait("b", ".signin input[aria-label='PIN']")
    log = b("log")
    asked = [(r["method"], urllib.parse.urlsplit(r["url"]).path) for r in log["requests"]
             if r["page"] == "b" and "/api/v1/pair/devices/" in r["url"]]
    assert len(asked) == 1 and asked[0][0] == "DELETE", asked
    assert [r["status"] for r in log["responses"] if r["page"] == "b" and r["method"] == "DELETE"] == [200], log["responses"]
    device = urllib.parse.unquote(asked[0][1].rsplit("/", 1)[1])
    status, devices = hub.call("GET", "/api/v1/pair/devices")
    assert device and device not in [d["id"] for d in devices["devices"]], devices
    assert b.eval("b", "localStorage.getItem('nvhub.token')") is None


TABLET = "web-sign-in-tablet-token"


@pytest.fixture
def owned(tmp_path_factory):
    """A hub of its own that a tablet already uses, so that no sign-in request of the tests above is still open
    from the browsers' address."""
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    h = WebHub(tmp_path_factory.mktemp("web-sign-in-owned"),
               lambda h: add_device(h, "tablet", "Tablet", TABLET, platform="ios"))
    yield h
    h.close()


def test_a_phone_that_approves_the_shown_code_signs_the_browser_in(owned, browser):
    hub, b = owned, browser
    b("open", page="p", url=hub.network)
    b.until("p", "!!document.querySelector(\"img[src^='/api/v1/login/qr.svg?req=']\")", timeout=90)
    b.wait("p", "text=WAITING FOR A PHONE")
    # The request the code stands for: the one the page opened.
    shown = b.eval("p", "document.querySelector(\"img[src^='/api/v1/login/qr.svg?req=']\").getAttribute('src')")
    request = urllib.parse.parse_qs(urllib.parse.urlsplit(shown).query)["req"][0]
    opened = [r for r in api_requests(b, "p") if r["method"] == "POST" and r["url"].endswith("/api/v1/login")]
    assert opened and json.loads(opened[-1]["body"])["name"].startswith("Browser on ")
    # Collected while it waits, then approved on the tablet.
    deadline = time.monotonic() + 30
    while not any(r["url"].endswith("/api/v1/login/collect") for r in b("log")["responses"]):
        assert time.monotonic() < deadline, "the page never collected"
        time.sleep(0.2)
    status, j = hub.call("POST", "/api/v1/login/approve", {"requestId": request}, token=TABLET, network=True)
    assert status == 200 and j["approved"] is True, j
    b.until("p", "!!localStorage.getItem('nvhub.token') && !!document.querySelector('nav.rail')", timeout=30)
    log = b("log")
    collected = [r["status"] for r in log["responses"] if r["page"] == "p" and r["url"].endswith("/api/v1/login/collect")]
    assert 202 in collected and collected[-1] in (200, 201), collected
    assert [r for r in log["requests"] if r["url"].endswith("/api/v1/login/collect")
            and json.loads(r["body"])["requestId"] != request] == []
    assert b.eval("p", "!document.querySelector('.signin')")
