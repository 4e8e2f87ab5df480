"""The Proxmox host-disk setup end to end: the real hub and the stand-in Proxmox VE API share a network namespace
of the test's own, where a veth carries the MAC address the scenario gives the hub's container. The hub runs in a
private mount namespace with a tmpfs at /mnt/recordings, as the volume the host attaches would be."""

import copy
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import Program
from harness import SOURCE_DIR, binary, free_port, json_lines
from netns_helpers import ip

STANDIN = SOURCE_DIR / "tools" / "proxmox" / "proxmox.py"
MAC = "bc:24:11:5e:00:40"
PEER_MAC = "bc:24:11:5e:00:41"  # the veth's other end, also the hub's own
SECRET = "5f0c1a2e-77d1-4c0b-9a6e-2f6c1d0e9b3a"
PASSWORD = "h0st-Pa55word"
GIB = 1 << 30
UPID_NAME = re.compile(r"^norvalight-[0-9a-f]{6}$")

BASE = {
    "version": "8.2.4",
    "nodes": [{"node": "pve", "status": "online", "ssl_fingerprint": "auto"}],
    "tokens": {"root@pam!norvalight": SECRET},
    "users": {"root@pam": {"password": PASSWORD}, "otp@pve": {"password": PASSWORD, "tfa": True}},
    "containers": [
        {"node": "pve", "vmid": 101, "name": "nvhub", "status": "running",
         "config": {"hostname": "nvhub", "net0": f"name=eth0,bridge=vmbr0,hwaddr={MAC.upper()},ip=dhcp,type=veth",
                    "unprivileged": 1, "rootfs": "local-lvm:vm-101-disk-0,size=8G", "digest": "3f1d9c0e77"}},
        {"node": "pve", "vmid": 102, "name": "db", "status": "running",
         "config": {"hostname": "db", "net0": "name=eth0,hwaddr=BC:24:11:5E:00:99", "digest": "aa"}},
    ],
    "storages": {"pve": [
        {"storage": "local", "type": "dir", "content": "iso,vztmpl,backup", "avail": 50 * GIB, "active": 1, "enabled": 1},
        {"storage": "local-lvm", "type": "lvmthin", "content": "rootdir,images", "avail": 100 * GIB,
         "total": 200 * GIB, "active": 1, "enabled": 1},
        {"storage": "nas", "type": "nfs", "content": "rootdir", "avail": 900 * GIB, "enabled": 0, "active": 0},
    ]},
    "disks": {"pve": [
        {"devpath": "/dev/sda", "size": 500 * GIB, "model": "Samsung SSD", "used": "LVM", "gpt": 1},
        {"devpath": "/dev/sdb", "size": 100 * GIB, "model": "WD Red", "used": "partitions", "gpt": 1, "serial": "W1"},
        {"devpath": "/dev/sdb1", "parent": "/dev/sdb", "used": "EFI", "mounted": "0"},
        {"devpath": "/dev/sdb2", "parent": "/dev/sdb", "used": "ntfs", "mounted": "0"},
    ]},
    "config_change": "live",
}


def scenario(**changes):
    s = copy.deepcopy(BASE)
    s.update(changes)
    return s


def openssl_cert(folder, name):
    cert, key = folder / f"{name}.crt", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=pve", "-days", "2",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    out = subprocess.run(["openssl", "x509", "-fingerprint", "-sha256", "-noout", "-in", str(cert)],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return cert, key, out.strip().split("=", 1)[1]


@pytest.fixture(scope="module")
def netns():
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("unshare"):
        pytest.skip("needs root, iproute2 and unshare to make the namespaces")
    name = f"nvpve{os.getpid()}"
    if ip("netns", "add", name, check=False).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    try:
        ip("-n", name, "link", "add", "eth0", "type", "veth", "peer", "name", "peer0")
        ip("-n", name, "link", "set", "eth0", "address", MAC)
        ip("-n", name, "link", "set", "peer0", "address", PEER_MAC)
        for dev in ("lo", "eth0", "peer0"):
            ip("-n", name, "link", "set", dev, "up")
        yield name
    finally:
        ip("netns", "delete", name, check=False)


class Setup:
    """One stand-in host and one hub in the namespace; the hub is started and stopped by the test."""

    def __init__(self, ns, folder, hub_env, s):
        self.ns, self.folder, self.state = ns, folder, hub_env["NVHUB_STATE_DIR"]
        self.cert, self.key, self.fingerprint = openssl_cert(folder, "pve")
        self.scenario_path = folder / "scenario.json"
        self.scenario_path.write_text(json.dumps(s))
        self.log_path = folder / "requests.jsonl"
        self.pve_port = free_port()
        self.hub_port = int(hub_env["NVHUB_PORT"])
        self.hub_env = hub_env
        self.programs = []
        self.pve = self.start(["ip", "netns", "exec", ns, "/usr/bin/python3", str(STANDIN), "--scenario",
                               str(self.scenario_path), "--cert", str(self.cert), "--key", str(self.key),
                               "--port", str(self.pve_port), "--log", str(self.log_path)])
        self.pve.wait_for(r"^listening on ")
        self.hub = None

    def start(self, argv, env=None):
        p = Program(argv, env=env)
        self.programs.append(p)
        return p

    def start_hub(self, container="lxc", extra=None):
        env = dict(self.hub_env)
        # The machine's own container probes (this may run in one) read an empty folder; `container` decides.
        (self.folder / "host-files").mkdir(exist_ok=True)
        env["NVHUB_TEST_HOST_FILES"] = str(self.folder / "host-files")
        env.update(extra or {})
        prefix = ["env", "-u", "container"] + ([f"container={container}"] if container else [])
        mount = ('mount -t tmpfs nvmnt /mnt && mkdir /mnt/recordings && mount -t tmpfs nvrec /mnt/recordings && '
                 'exec "$0" "$@"')
        self.hub = self.start(["ip", "netns", "exec", self.ns, *prefix, "unshare", "--mount", "--propagation",
                               "private", "sh", "-c", mount, binary("nvhub")], env=env)
        self.hub.wait_for(r"nvhub 0\.12\.6 listening on ", timeout=60)
        return self.hub

    def stop_hub(self):
        rc = self.hub.stop()
        assert rc == 0, self.hub.output
        self.hub = None

    def close(self):
        for p in self.programs:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()

    def api(self, method, path, body=None):
        argv = ["ip", "netns", "exec", self.ns, "curl", "-sk", "--max-time", "70", "-X", method,
                "-w", "\n%{http_code}", f"https://127.0.0.1:{self.hub_port}/api/v1/storage{path}"]
        if body is not None:
            argv += ["-H", "content-type: application/json", "--data-binary", json.dumps(body)]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=90, check=True).stdout
        text, _, code = out.rpartition("\n")
        self.replies = getattr(self, "replies", []) + [text]
        return int(code), json.loads(text)

    def requests(self):
        return json_lines(self.log_path)

    def calls(self):
        return [f"{r['method']} {r['path']}" for r in self.requests() if "method" in r]

    def connect_token(self):
        code, state = self.api("POST", "/host/probe", {"address": f"127.0.0.1:{self.pve_port}"})
        assert code == 200, state
        code, state = self.api("POST", "/host/connect", {"fingerprint": state["fingerprint"].lower(),
                                                         "tokenId": "root@pam!norvalight", "secret": SECRET})
        return code, state

    def wait_phase(self, *phases, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            code, state = self.api("GET", "/host")
            assert code == 200
            if state["phase"] in phases or time.monotonic() > deadline:
                return state
            time.sleep(0.3)


@pytest.fixture
def host(netns, tmp_path, hub_env, request):
    setup = Setup(netns, tmp_path, hub_env, getattr(request, "param", None) or scenario())
    yield setup
    setup.close()


def with_scenario(s):
    return pytest.mark.parametrize("host", [s], indirect=True, ids=["scenario"])


def test_probe_needs_an_lxc_container_and_fetches_the_hosts_certificate(host):
    host.start_hub(container=None)
    code, state = host.api("POST", "/host/probe", {"address": f"127.0.0.1:{host.pve_port}"})
    assert code == 409
    assert state["error"] == ("this Hub is not in a container, so it can format and mount a disk itself: "
                              "choose one from the list")
    assert host.requests() == [], "the host saw a connection"
    host.stop_hub()
    host.start_hub()
    code, state = host.api("POST", "/host/probe", [])
    assert (code, state["error"]) == (400, "body must be a JSON object")
    code, state = host.api("POST", "/host/probe", {"address": f"127.0.0.1:{host.pve_port}"})
    assert code == 200, state
    assert state["phase"] == "trust" and state["container"] == "lxc"
    assert state["fingerprint"] == host.fingerprint
    assert host.calls() == [], "the fetch sent a request"


def test_token_connect_finds_the_hubs_container_and_keeps_the_secret_out_of_sight(host):
    host.start_hub()
    code, state = host.connect_token()
    assert code == 200, state
    assert state["phase"] == "connected" and state["holdsCredentials"] is True
    assert state["host"] == "Proxmox VE 8.2.4"
    assert state["self"]["id"] == 101 and state["self"]["name"] == "nvhub" and state["self"]["certificateNode"] == "pve"
    disks = {d["devpath"]: d for d in state["choices"]["disks"]}
    assert disks["/dev/sda"]["reason"] == "In use by the host: LVM." and not disks["/dev/sda"]["free"]
    assert disks["/dev/sdb"]["free"] and disks["/dev/sdb"]["foreign"] == ["EFI", "ntfs"]
    assert disks["/dev/sdb"]["note"] == "Holds Windows (NTFS). Preparing it erases everything on it."
    storages = {s["id"]: s for s in state["choices"]["storages"]}
    assert set(storages) == {"local-lvm", "nas"}
    assert storages["local-lvm"]["offered"] and storages["local-lvm"]["sizeGiB"] == 95
    assert storages["nas"]["reason"] == "Disabled in the storage configuration."
    seen = host.requests()
    assert all(r["auth"] == "token" for r in seen), seen
    assert all(r["certificate"] == host.fingerprint for r in seen)
    code, state = host.api("GET", "/host")
    assert code == 200 and state["idleSecondsLeft"] > 800
    host.hub.wait_for(r"host disk: this Hub is container 101 \(nvhub\) on pve; /mnt/recordings is not a mount point; "
                      r"1 free of 2 disks, 1 usable storages$")
    for text in host.replies + [host.hub.output]:
        assert SECRET not in text


def test_a_changed_certificate_gets_nothing_sent_to_it(host):
    host.start_hub()
    assert host.connect_token()[0] == 200
    before = len(host.calls())
    cert, key, second = openssl_cert(host.folder, "other")
    shutil.copy(cert, host.cert)
    shutil.copy(key, host.key)
    host.pve.proc.send_signal(signal.SIGHUP)
    host.pve.wait_for(rf"^certificate {second}$")
    code, state = host.api("POST", "/host/connect", {"fingerprint": host.fingerprint, "tokenId": "root@pam!norvalight",
                                                     "secret": SECRET})
    assert code == 502, state
    assert state["error"] == (f"the certificate at 127.0.0.1:{host.pve_port} is not the one you confirmed. It changed "
                              "after you checked it, or something else answered. Nothing was sent.")
    assert len(host.calls()) == before
    assert not [r for r in host.requests() if "method" in r and r["certificate"] == second]
    # The stand-in writes down the refused handshake from its own thread, which may come after the hub's answer.
    deadline = time.monotonic() + 30
    while not [r for r in host.requests() if "tlsFailed" in r and r["certificate"] == second]:
        assert time.monotonic() < deadline, host.requests()
        time.sleep(0.05)


def test_a_fresh_disk_is_wiped_formatted_attached_and_recorded_to(host):
    host.start_hub()
    assert host.connect_token()[0] == 200
    code, state = host.api("POST", "/host/plan", {"disk": "/dev/sdb"})
    assert code == 200, state
    assert state["plan"]["sizeGiB"] == 88 and state["plan"]["estimate"] is True
    assert state["plan"]["confirm"] == "WD Red"
    code, state = host.api("POST", "/host/apply", {"confirm": "WD"})
    assert code == 400
    assert state["error"] == "type the disk's model (WD Red) or its device path (/dev/sdb) to confirm erasing it"
    assert not [c for c in host.calls() if not c.startswith("GET ")], "something was changed before the confirmation"
    code, state = host.api("POST", "/host/apply", {"confirm": "WD Red"})
    assert code == 202 and state["phase"] == "working"
    state = host.wait_phase("done", "failed")
    assert state["phase"] == "done", state
    assert state["message"] == "Recording to /mnt/recordings/footage now."
    writes = [r for r in host.requests() if r.get("method") in ("PUT", "POST")]
    assert [f"{r['method']} {r['path']}" for r in writes] == [
        "PUT /nodes/pve/disks/wipedisk", "POST /nodes/pve/disks/initgpt", "POST /nodes/pve/disks/directory",
        "PUT /nodes/pve/lxc/101/config"]
    directory = writes[2]["form"]
    assert UPID_NAME.match(directory["name"]) and directory["device"] == "/dev/sdb"
    assert directory["filesystem"] == "ext4" and directory["add_storage"] == "1"
    calls = host.calls()
    storage_read = calls.index(f"GET /storage/{directory['name']}")
    assert calls.index("POST /nodes/pve/disks/directory") < storage_read < calls.index("PUT /nodes/pve/lxc/101/config")
    assert writes[3]["form"] == {"mp0": f"{directory['name']}:93,mp=/mnt/recordings,backup=0", "digest": "3f1d9c0e77"}
    assert [s["step"] for s in state["steps"]] == ["prepare", "attach", "adopt"]
    host.hub.wait_for(r"host disk: done: Recording to /mnt/recordings/footage now\.$")


@with_scenario(scenario(config_change="pending"))
def test_a_change_that_waits_for_a_restart_is_finished_by_the_next_start(host):
    host.start_hub()
    assert host.connect_token()[0] == 200
    assert host.api("POST", "/host/plan", {"storage": "local-lvm"})[0] == 200
    assert host.api("POST", "/host/apply", {"confirm": "local-lvm"})[0] == 202
    state = host.wait_phase("restarting", "failed", "done")
    assert state["phase"] == "restarting", state
    assert host.calls()[-1] == "POST /nodes/pve/lxc/101/status/reboot"
    marker = json.loads((host.folder / "state" / "host-disk-setup.json").read_text())
    assert marker["phase"] == "restarting" and marker["key"] == "mp0" and marker["id"] == 101
    assert marker["volume"].startswith("local-lvm:101/vm-101-disk-")
    assert state["holdsCredentials"] is False
    host.stop_hub()
    host.start_hub()
    host.hub.wait_for(r"host disk: finished: local-lvm:101/vm-101-disk-\d+\.raw is attached at /mnt/recordings and "
                      r"recordings go to /mnt/recordings/footage$")
    code, state = host.api("GET", "/host")
    assert state["lastResult"]["phase"] == "done"
    assert state["lastResult"]["message"] == f"Recording to /mnt/recordings/footage now, on {marker['volume']}."
    host.stop_hub()
    marker["startedAt"] = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 31 * 60))
    (host.folder / "state" / "host-disk-setup.json").write_text(json.dumps(marker))
    host.start_hub()
    host.hub.wait_for(r"host disk: not finishing a setup started 31 minutes ago$")
    code, state = host.api("GET", "/host")
    assert state["lastResult"]["phase"] == "failed"
    assert state["lastResult"]["message"].startswith("The restart that was to attach the disk did not happen within 30 "
                                                     "minutes of the setup")


@with_scenario(scenario(forbid=[{"method": "GET", "path": "/nodes/pve/disks/list",
                                        "message": "Permission check failed (/nodes/pve, Sys.Audit)"}]))
def test_refusals_name_what_is_missing(host):
    host.start_hub()
    code, state = host.connect_token()
    assert code == 200, state
    assert state["choices"]["disks"] == []
    assert state["choices"]["disksUnknown"] == ("this token cannot list the host's disks: it needs Sys.Audit on "
                                                "/nodes/pve (Proxmox: Permission check failed (/nodes/pve, Sys.Audit))")
    assert [s["id"] for s in state["choices"]["storages"]] == ["local-lvm", "nas"]
    # A password account with two-factor sign in cannot be used.
    code, state = host.api("POST", "/host/connect", {"fingerprint": host.fingerprint, "username": "otp@pve",
                                                     "password": PASSWORD})
    assert code == 409
    assert state["error"] == ("this account uses two-factor sign in, which this Hub cannot complete. Use an API token "
                              "instead.")
    assert PASSWORD not in host.hub.output and all(PASSWORD not in r for r in host.replies)


def twins():
    s = scenario()
    s["containers"][1]["config"]["net1"] = f"name=eth1,hwaddr={MAC}"
    return s


@with_scenario(twins())
def test_two_containers_with_the_hubs_mac_are_not_guessed_between(host):
    host.start_hub()
    code, state = host.connect_token()
    assert code == 409
    assert state["error"] == (f"2 containers carry this Hub's network address ({MAC}, {PEER_MAC}): 101, 102. Which one is this "
                              "Hub is not a guess it will make. Give each container its own MAC address on the host.")
    assert state["phase"] == "failed" and state["steps"][0]["step"] == "find"


@with_scenario(scenario(disks_later={"pve": [{"devpath": "/dev/sdb", "size": "107374182400", "model": "WD Red"}]}))
def test_a_disk_size_sent_as_text_fails_the_step_and_the_hub_keeps_answering(host):
    host.start_hub()
    assert host.connect_token()[0] == 200
    assert host.api("POST", "/host/plan", {"disk": "/dev/sdb"})[0] == 200
    assert host.api("POST", "/host/apply", {"confirm": "/dev/sdb"})[0] == 202
    state = host.wait_phase("done", "failed")
    assert state["phase"] == "failed"
    assert state["steps"][0] == {"step": "prepare", "status": "failed", "lines": [], "message":
                                 'Proxmox listed disk /dev/sdb with a size that is not a number ("107374182400")'}
    assert not [c for c in host.calls() if not c.startswith("GET ")]
    assert host.api("GET", "/host")[0] == 200


@with_scenario(scenario(tasks={"directory": {"never": True}}))
def test_shortened_limits_drop_idle_credentials_and_give_up_on_a_task(host):
    # Idle for long enough that the steps after the next sign-in are not taken for idleness on a loaded machine.
    host.start_hub(extra={"NVHUB_TEST_HOST_DISK_IDLE_S": "10", "NVHUB_TEST_PROXMOX_TASK_S": "3"})
    assert host.connect_token()[0] == 200
    deadline = time.monotonic() + 90
    while True:
        code, state = host.api("GET", "/host")
        if state["phase"] == "idle" or time.monotonic() > deadline:
            break
        time.sleep(0.3)
    assert state["phase"] == "idle" and state["holdsCredentials"] is False
    assert state["message"] == ("The setup was idle for 15 minutes, so this Hub dropped the host's credentials. "
                                "Connect again.")
    assert host.connect_token()[0] == 200
    assert host.api("POST", "/host/plan", {"disk": "/dev/sdb"})[0] == 200
    assert host.api("POST", "/host/apply", {"confirm": "WD Red"})[0] == 202
    state = host.wait_phase("done", "failed")
    assert state["message"] == ("the directory storage task on pve failed: still running after 20 minutes; check the "
                                "task log on the host.")
