"""The hub's web page in a real browser: a hub on loopback with the stand-in engine and stand-ins for the host's
power tools, the forwarder that makes the browser a caller on the network, and one headless Chromium session
(tools/browser) driven command by command."""

import hashlib
import http.client
import json
import os
import pathlib
import re
import shutil
import sqlite3
import ssl
import subprocess
import threading
import time

import pytest

from harness import BUILD_DIR, SOURCE_DIR, binary, free_port

BROWSER = SOURCE_DIR / "tools" / "browser"
ENGINE = str(SOURCE_DIR / "tools" / "engine" / "engine.py")
FORWARDER = str(SOURCE_DIR / "tools" / "forwarder" / "forwarder.py")
STANDINS = SOURCE_DIR / "tools" / "host_standins"
SHOTS = BUILD_DIR / "test-artefacts" / "web"


def browser_installed():
    return shutil.which("node") and (BROWSER / "node_modules" / "playwright-core").is_dir() \
        and shutil.which("chromium")


class Lines:
    """A started program whose output is read into a list of lines."""

    def __init__(self, argv, env=None):
        self.argv = argv
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    @property
    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=60.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if m := rx.search(line):
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    pytest.fail(f"no line matching {pattern!r} from {self.argv[0]}:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class WebHub:
    """A hub on 127.0.0.1 over TLS, and a forwarder through which the browser reaches it from 127.0.0.2."""

    def __init__(self, folder, prepare=None, env=None, wrap=lambda argv: argv):
        self.state = folder / "state"
        self.port = free_port()
        self.reboots = folder / "systemd-run.log"
        self.engine_control = folder / "engine-control.json"
        self.env = dict(os.environ, NVHUB_STATE_DIR=str(self.state), NVHUB_ADDRESS="127.0.0.1",
                        NVHUB_PORT=str(self.port), NVHUB_ADVERTISE="0", NVHUB_GO2RTC=ENGINE,
                        NVHUB_GO2RTC_API=str(free_port()), NVHUB_GO2RTC_RTSP=str(free_port()),
                        NVHUB_GO2RTC_SRTP=str(free_port()), NVHUB_GO2RTC_WEBRTC=str(free_port()),
                        NV_SYSTEMD_RUN_LOG=str(self.reboots), NVENGINE_CONTROL=str(folder / "engine-control.json"),
                        # Power actions reach only the stand-ins.
                        PATH=f"{STANDINS}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        self.env.update(env or {})
        if prepare:
            first = Lines(wrap([binary("nvhub")]), env=self.env)
            first.wait_for(r"listening on https://")
            first.stop()
            prepare(self)
        self.wrap = wrap
        self.start()
        self.forward_port = free_port()
        self.forwarder = Lines(["/usr/bin/python3", FORWARDER, "--port", str(self.forward_port),
                                "--target-port", str(self.port)])
        self.forwarder.wait_for(r"forwarder: listening")

    def start(self):
        """Starts the hub (again, after `stop`) on the same port, state and environment."""
        self.proc = Lines(self.wrap([binary("nvhub")]), env=self.env)
        self.proc.wait_for(r"listening on https://")

    def stop(self):
        self.proc.stop()

    @property
    def local(self):
        return f"https://127.0.0.1:{self.port}/"

    @property
    def network(self):
        return f"https://127.0.0.1:{self.forward_port}/"

    def setup_token(self):
        return self.proc.wait_for(r"/#setup=([A-Za-z0-9_-]+)").group(1)

    def db(self, sql, args=()):
        con = sqlite3.connect(self.state / "nvhub.db")
        try:
            with con:
                return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def call(self, method, path, body=None, token=None, network=False):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        con = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30, context=ctx,
                                          source_address=("127.0.0.2", 0) if network else None)
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["content-type"] = "application/json"
        if token:
            headers["authorization"] = "Bearer " + token
        try:
            con.request(method, path, body=data, headers=headers)
            res = con.getresponse()
            raw = res.read()
            return res.status, (json.loads(raw) if raw.strip() else None)
        finally:
            con.close()

    def failure_log(self):
        """The hub's output (its engine's lines among them), shown under a failed test."""
        return self.proc.output

    def close(self):
        self.forwarder.stop()
        self.proc.stop()


def add_device(hub, device_id, name, token, platform="web"):
    hub.db("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, "
           "revoked) VALUES (?, ?, 'admin', ?, ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', "
           "'2099-01-01T00:00:00.000Z', 0)", (device_id, name, platform, hashlib.sha256(token.encode()).hexdigest()))


def add_camera(hub, cam_id, name, **extra):
    doc = {"cameraId": {"value": cam_id, "source": "mac"}, "ip": "127.0.0.1", "name": name,
           "streams": [{"name": "Main", "url": "rtsp://127.0.0.1:9/main", "role": "main"}], "transport": "tcp"}
    doc.update(extra)
    hub.db("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, '127.0.0.1', ?, "
           "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?)", (cam_id, name, json.dumps(doc)))


class Browser:
    """One headless Chromium with one fresh profile; every command answers or fails the test."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", str(BROWSER / "browser.js"), "session"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def __call__(self, op, **args):
        self.proc.stdin.write(json.dumps(dict(args, op=op)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            pytest.fail("the browser peer ended: " + self.proc.stderr.read())
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError(f"{op} {args}: {answer['error']}")
        return answer["value"]

    def eval(self, page, expr):
        return self("eval", page=page, expr=expr)

    def wait(self, page, selector, **kw):
        self("wait", page=page, selector=selector, **kw)

    def texts(self, page, selector):
        return self("texts", page=page, selector=selector)

    def text(self, page):
        return self.eval(page, "document.body.innerText")

    def until(self, page, expr, timeout=30.0):
        """Waits until a JavaScript expression in the tab is truthy; gives its value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.eval(page, expr)
            except AssertionError as e:
                # The page reloading under the check is one more reason to look again.
                if "context was destroyed" not in str(e):
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                said = self.eval(page, "window.__nvNotices || []")
                pytest.fail(f"{expr} stayed {value!r}; the notices put up: {said}; the page reads:\n{self.text(page)}")
            time.sleep(0.1)

    def shot(self, page, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        self("screenshot", page=page, path=str(SHOTS / f"{name}.png"))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "close"}) + "\n")
                self.proc.stdin.close()
                self.proc.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


# What the page asks once it has drawn the rail (its counts).
RAIL_ASKS = {"api/v1/storage/disks", "api/v1/events", "api/v1/clips", "api/v1/walls"}


def signed_in_browser(hub, token, rail):
    """A browser on the network (through the forwarder: the push socket needs a token) signed in with `token`,
    once the rail shows `rail`."""
    b = Browser()
    b("open", page="p", url=hub.network + "#overview")
    b.eval("p", f"localStorage.setItem('nvhub.token', {json.dumps(token)})")
    b("reload", page="p")
    # A fresh Chromium's first signed-in page, beside other work, may take longer than the peer's usual 15 s.
    b.wait("p", f"nav.rail >> text={rail}", timeout=90000)
    # The rail asks for its counts once per page load; on a loaded machine an answer may come after the test has
    # cleared the log to look at its own asks, and would be counted among them.
    deadline = time.monotonic() + 60
    while True:
        answered = {r["url"].split("//", 1)[-1].split("/", 1)[-1].split("?")[0] for r in b("log")["responses"]}
        missing = RAIL_ASKS - answered
        if not missing:
            return b
        if time.monotonic() > deadline:
            pytest.fail(f"the rail's asks {sorted(missing)} got no answer within 60 s")
        time.sleep(0.1)


def visit(b, address):
    """Opens a place and waits until it, and every panel on it, has drawn. The page draws a new address on its
    hashchange event, which a busy browser may run after the test's next looks: until then the place left is
    still drawn, so its content is marked and the wait is for content without the mark."""
    b.eval("p", f"(() => {{ const before = location.hash; location.hash = {json.dumps(address)}; "
                "const shown = document.querySelector('#place > *'); "
                "if (shown && location.hash !== before) shown.__nvLeft = true; })()")
    b.until("p", "!(document.querySelector('#place > *') || {}).__nvLeft && "
                 "!document.querySelector('.loader') && document.querySelectorAll('main .panel').length > 0 && "
                 "[...document.querySelectorAll('main .panel .body')].every((p) => p.childNodes.length > 0)")


# Table-driven checks of a place's controls.

def notice(text, bad=False, match="start"):
    """A notice beginning with `text` (match "exact": of that text, "within": holding it) was put up since the
    tab's notices were last forgotten: the page takes a notice down after seconds, on a loaded machine before
    what else is waited for, or before the test looks."""
    said = {"start": f"n.text.startsWith({json.dumps(text)})", "exact": f"n.text === {json.dumps(text)}",
            "within": f"n.text.includes({json.dumps(text)})"}[match]
    return f"(window.__nvNotices || []).some((n) => {'n.bad && ' if bad else ''}{said})"


def open_chooser(b):
    """Opens the Storage tab's choices. Until the user opens them, a drawing whose place is chosen shows them
    folded, and a push may redraw the place while the test looks: each look reads the chooser in one go, and
    folded ones are opened until they show."""
    state = "(() => { const c = document.querySelector('.chooser'); return c ? (c.hidden ? 'folded' : 'open') : ''; })()"
    for _ in range(20):
        if b.until("p", state, timeout=30) == "open":
            return
        b("click", page="p", selector="button:text-is('Change disk')")
    assert b.until("p", state) == "open", "the choices stayed folded"


def forget_notices(b):
    """Takes down the notices shown and forgets those put up so far."""
    b.eval("p", "document.querySelectorAll('.notice').forEach((n) => n.remove()); window.__nvNotices = []")


def press(*selectors):
    def act(b):
        for s in selectors:
            b("click", page="p", selector=s)
    return act


def fill_then_press(fields, *selectors):
    def act(b):
        for selector, value in fields:
            b("fill", page="p", selector=selector, value=value)
        press(*selectors)(b)
    return act


def run_rows(hub, b, place, rows):
    """Each row: its name, what is done on the page, the request it must send (method, path, body) with the status
    the hub answers (or the statuses it may answer), and what the page then shows. The place is opened afresh for each row. An act may give what a
    download asked and got, which the tab's log does not hold."""
    origin = hub.network
    for name, act, (method, path, body, status), check in rows:
        visit(b, "overview")
        visit(b, place)
        # The last row's notices are not this row's answer, and a question it left open is closed.
        forget_notices(b)
        # Questions close on Escape; the editors and viewers on their Close button.
        if b.eval("p", "!!document.querySelector('.cover')"):
            b("press", page="p", selector=".cover >> nth=-1", value="Escape")
        while b.eval("p", "!!document.querySelector('.cover')"):
            b("click", page="p", selector=".cover >> nth=-1 >> button:text-is('Close')")
        b("log", clear=True)
        downloaded = act(b)
        # Generous: keeping a clip alone runs ffprobe and ffmpeg five times, each slow to start on a loaded machine.
        b.until("p", check, timeout=120)
        log = b("log")
        if downloaded:
            log["requests"].append({"method": "GET", "url": downloaded["url"], "body": None})
            if downloaded["failure"] is None:
                log["responses"].append({"method": "GET", "url": downloaded["url"], "status": 200})
        sent = [(r["method"], r["url"][len(origin):], json.loads(r["body"]) if r["body"] else None)
                for r in log["requests"] if r["method"] == method and r["url"][len(origin):].split("?")[0] == path]
        assert sent, (name, [(r["method"], r["url"]) for r in log["requests"]])
        assert any(s[2] == body for s in sent), (name, sent)
        answered = [r["status"] for r in log["responses"] if r["method"] == method
                    and r["url"][len(origin):].split("?")[0] == path]
        assert any(x in answered for x in (status if isinstance(status, tuple) else (status,))), (name, answered)
        b.shot("p", (place + "-" + name).replace("/", "-").replace(" ", "-"))
