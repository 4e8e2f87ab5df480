"""The clock routes against the real nvhub with stand-ins for timedatectl and the root-side apply script: the
status and the zone list, time requests of a hub that runs as an unprivileged user (and in a container), and a
hub that runs as root applying its request through the stand-in script bind-mounted over the installed one in a
private mount namespace. Nothing here can change the machine's clock, zone or time daemons."""

import http.client
import json
import os
import pathlib
import shutil
import ssl
import tempfile

import pytest

from conftest import Program, binary, free_port
from time_helpers import STANDINS, in_time_namespace

NOBODY = 65534
STATUS_KEYS = ["timezone", "now", "local", "offset", "synchronized", "ntpService", "source", "canNts", "ntsHint"]
CHRONY = any(os.path.exists(p) for p in ("/usr/sbin/chronyd", "/usr/bin/chronyd", "/usr/sbin/chronyc"))
NTS_HINT = "NTS needs chrony on this box (apt install chrony); systemd-timesyncd speaks plain NTP only"


def marked_container():
    """The kind the machine's own container markers name, which come before the hub's `container` variable."""
    try:
        kind = open("/run/systemd/container").read().strip()
        if kind:
            return kind
    except OSError:
        pass
    if os.path.exists("/.dockerenv"):
        return "docker"
    if os.path.exists("/run/.containerenv"):
        return "podman"
    return None


def request(port, method, path, body=None, source=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30,
                                       source_address=(source, 0) if source else None)
    headers = {}
    data = None
    if body is not None:
        data = body if isinstance(body, str) else json.dumps(body)
        headers["content-type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        return res.status, json.loads(res.read())
    finally:
        conn.close()


def hub_env(state, **extra):
    env = {"NVHUB_STATE_DIR": str(state), "NVHUB_ADDRESS": "127.0.0.1", "NVHUB_PORT": str(free_port()),
           "NVHUB_ADVERTISE": "0", "PATH": f"{STANDINS}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    env.update(extra)
    return env


class Hub:
    def __init__(self, argv, env):
        self.env = env
        self.port = int(env["NVHUB_PORT"])
        self.state = pathlib.Path(env["NVHUB_STATE_DIR"])
        self.proc = Program(argv, env=env)
        self.proc.wait_for(r"listening on https://")

    def call(self, method, path, body=None, source=None):
        return request(self.port, method, path, body, source)

    def close(self):
        assert self.proc.stop() == 0


@pytest.fixture(scope="module")
def unprivileged():
    """A hub running as nobody, in a container by its own `container` variable, with timedatectl's stand-in."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="nv-time-", dir="/tmp"))
    os.chmod(top, 0o755)
    state = top / "state"
    state.mkdir(mode=0o700)
    os.chown(state, NOBODY, NOBODY)
    show = top / "timedatectl-show"
    env = hub_env(state, container="lxc", NV_TIMEDATECTL_SHOW=str(show), HOME=str(state))
    hub = Hub(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", binary("nvhub")], env)
    hub.show = show
    yield hub
    hub.close()
    shutil.rmtree(top, ignore_errors=True)


def test_the_status_has_its_keys_in_order_and_without_timedatectl_falls_back_to_the_files(unprivileged):
    hub = unprivileged
    hub.show.write_text("Timezone=Europe/Lisbon\nLocalRTC=no\nNTP=yes\nNTPSynchronized=yes\n")
    status, t = hub.call("GET", "/api/v1/system/time")
    assert status == 200
    assert list(t)[:len(STATUS_KEYS)] == STATUS_KEYS
    assert list(t)[len(STATUS_KEYS):] in (["container", "pending", "ok"], ["container", "pending", "lastResult", "ok"])
    assert (t["timezone"], t["synchronized"], t["ntpService"]) == ("Europe/Lisbon", True, True)
    assert t["canNts"] is CHRONY and t["source"]["mode"] in ("system", "ntp", "nts")

    # As on a machine where timedatectl cannot answer: the zone from /etc/timezone, else the /etc/localtime link.
    hub.show.unlink()
    status, t = hub.call("GET", "/api/v1/system/time")
    assert status == 200
    expected = None
    if os.path.exists("/etc/timezone"):
        lines = [l.strip() for l in open("/etc/timezone") if l.strip() and not l.strip().startswith("#")]
        expected = lines[0] if lines else None
    if expected is None and os.path.islink("/etc/localtime"):
        target = os.readlink("/etc/localtime")
        expected = target.split("zoneinfo/", 1)[1] if "zoneinfo/" in target else None
    assert t["timezone"] == expected
    assert t["synchronized"] is False and t["ntpService"] is False

    status, z = hub.call("GET", "/api/v1/system/time/zones")
    assert status == 200 and z["ok"] is True
    zones = z["zones"]
    assert zones == sorted(zones) and "Europe/Berlin" in zones and "America/Argentina/Buenos_Aires" in zones
    assert not [n for n in zones if "posix" in n or "right" in n or n.endswith(".tab")]


def test_an_unprivileged_hub_writes_the_request_and_refuses_what_may_not_reach_it(unprivileged):
    hub = unprivileged
    status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "Europe/Berlin"})
    assert status == 200, r
    assert (r["ok"], r["state"], r["pending"]) == (True, "requested", True)
    assert r["container"] == (marked_container() or r["container"]) and r["container"]
    assert list(r)[:3] == ["ok", "state", "timezone"]
    assert (hub.state / "time-request").read_text() == "timezone Europe/Berlin\n"
    hub.proc.wait_for(r"time change requested: timezone Europe/Berlin$")

    refusals = [
        ({"timezone": "../passwd"}, "no such time zone: ../passwd"),
        ({"timezone": "Europe/../etc"}, "no such time zone: Europe/../etc"),
        ({"timezone": "Mars/Olympus"}, "no such time zone: Mars/Olympus"),
        ({"source": {"mode": "ntp", "server": "time example.org"}}, "a server name is required"),
        ({"source": {"mode": "ntp", "server": "time.example.org\nsource system"}}, "a server name is required"),
        ({"source": {"mode": "ntp"}}, "a server name is required"),
        ({"source": {"mode": "sundial", "server": "time.example.org"}}, "mode must be system, ntp or nts"),
        # Zone first: a refused zone stops before the source.
        ({"timezone": "Mars/Olympus", "source": {"mode": "system"}}, "no such time zone: Mars/Olympus"),
    ]
    if not CHRONY:
        refusals.append(({"source": {"mode": "nts", "server": "nts.example.org"}}, NTS_HINT))
    for body, error in refusals:
        status, r = hub.call("PUT", "/api/v1/system/time", body)
        assert (status, r) == (409, {"ok": False, "error": error}), body
    assert (hub.state / "time-request").read_text() == "timezone Europe/Berlin\n"

    for body, error in [("{}", "nothing to set: timezone or source"), ('{"timezone": 5}', "nothing to set: timezone or source"),
                        ("not json", "body must be JSON"),
                        ('{"source": {"mode": ["ntp"]}}', "source mode and server must be text")]:
        status, r = hub.call("PUT", "/api/v1/system/time", body)
        assert (status, r["error"]) == (400, error), body
    status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "  "})
    assert status == 200 and "state" not in r and list(r)[0] == "timezone" and r["ok"] is True

    # Only an admin sets the clock: a caller on the network without a token is not let in at all.
    status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "Europe/Paris"}, source="127.0.0.2")
    assert status == 401
    assert (hub.state / "time-request").read_text() == "timezone Europe/Berlin\n"


def test_in_a_container_a_source_request_is_refused_and_a_zone_request_written(unprivileged):
    hub = unprivileged
    status, r = hub.call("PUT", "/api/v1/system/time", {"source": {"mode": "ntp", "server": "time.example.org"}})
    assert (status, r["error"]) == (409, "this hub runs in a container; the host keeps its clock")
    status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "Asia/Tokyo"})
    assert status == 200 and r["state"] == "requested" and "container" in r
    assert (hub.state / "time-request").read_text() == "timezone Asia/Tokyo\n"
    status, t = hub.call("GET", "/api/v1/system/time")
    assert t["pending"] is True and t["container"]


def test_a_root_hub_applies_through_the_script_and_passes_its_refusal_on(tmp_path):
    installed = os.path.exists("/usr/local/lib/norvalight-hub")
    log = tmp_path / "apply.log"
    refuse = tmp_path / "refuse"
    env = hub_env(tmp_path / "state", NV_APPLY_TIME_LOG=str(log), NV_APPLY_TIME_REFUSE=str(refuse))
    hub = Hub(in_time_namespace([binary("nvhub")]), env)
    try:
        status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "Europe/Berlin"})
        assert status == 200, r
        assert (r["state"], r["pending"], r["lastResult"]) == ("applied", False, "applied: timezone Europe/Berlin")
        assert log.read_text() == "timezone Europe/Berlin\n"

        refuse.write_text("3\nthe zone is locked by the host\n")
        status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "Europe/Paris"})
        assert (status, r) == (409, {"ok": False, "error": "the zone is locked by the host"})
        refuse.write_text("4\n")
        status, r = hub.call("PUT", "/api/v1/system/time", {"timezone": "Europe/Paris"})
        assert (status, r["error"]) == (409, "the helper exited 4")
        # The request stays for whatever applies it later; the old result is gone.
        status, t = hub.call("GET", "/api/v1/system/time")
        assert t["pending"] is True and "lastResult" not in t
        assert log.read_text().splitlines() == ["timezone Europe/Berlin", "timezone Europe/Paris", "timezone Europe/Paris"]
    finally:
        hub.close()
    # The stand-in was only ever seen inside the namespace.
    assert os.path.exists("/usr/local/lib/norvalight-hub") == installed
