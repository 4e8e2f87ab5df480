"""The Storage tab in headless Chromium against the real hub in a container of its own making (a private mount
namespace with its own /mnt, the disk tools' stand-ins first on PATH) and the stand-in Proxmox VE host: every
control of the tab sends its request, and the page shows what the hub answered."""

import json
import pathlib
import shlex
import subprocess

import pytest

from harness import SOURCE_DIR, free_port
from web_helpers import (Lines, WebHub, add_camera, add_device, browser_installed, forget_notices, notice,
                         open_chooser, signed_in_browser, visit)

TOKEN = "web-storage-admin-token"
PROXMOX = SOURCE_DIR / "tools" / "proxmox" / "proxmox.py"
SECRET = "5f0c1a2e-77d1-4c0b-9a6e-2f6c1d0e9b3a"
GIB = 1 << 30
BOOT = {"name": "vda", "size": 64_000_000_000, "type": "disk", "fstype": None, "mountpoint": None,
        "children": [{"name": "vda1", "size": 64_000_000_000, "type": "part", "fstype": "ext4", "mountpoint": "/",
                      "uuid": "11111111-2222-3333-4444-555555555555"}]}
READY = {"name": "sdc", "size": 500_000_000_000, "type": "disk", "fstype": None, "mountpoint": None, "model": "Ready 500",
         "children": [{"name": "sdc1", "size": 500_000_000_000, "type": "part", "fstype": "ext4", "mountpoint": None,
                       "uuid": "aaaaaaaa-0000-4000-8000-000000000001", "label": "footage"}]}
BLANK = {"name": "sdb", "size": 1_000_204_886_016, "type": "disk", "fstype": None, "mountpoint": None,
         "model": "Blank 1TB", "tran": "usb"}
# Once formatted, the blank disk lists as one ext4 file system.
FORMATTED = dict(BLANK, fstype="ext4", uuid="bbbbbbbb-0000-4000-8000-000000000002")


def mounts(image):
    """The hub's container: /mnt of its own, with what a host would have handed in. The disk is an ext4 image file
    on a loop device, the one kind of mount the hub would record onto as it is (a tmpfs is no disk, and a folder
    bound in from this machine's own disk is the boot disk)."""
    return ('/bin/mount -t tmpfs nvmnt /mnt && mkdir /mnt/share /mnt/recordings /mnt/disk && '
            '/bin/mount -t tmpfs nvshare /mnt/share && /bin/mount -t tmpfs nvrec /mnt/recordings && '
            f'/bin/mount -o loop {shlex.quote(str(image))} /mnt/disk && exec "$0" "$@"')


def own_mac():
    for f in sorted(pathlib.Path("/sys/class/net").glob("*/address")):
        mac = f.read_text().strip().lower()
        if f.parent.name != "lo" and mac and mac != "00:00:00:00:00:00":
            return mac
    return None


def certificate(folder):
    cert, key = folder / "pve.crt", folder / "pve.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=pve", "-days", "2",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    out = subprocess.run(["openssl", "x509", "-fingerprint", "-sha256", "-noout", "-in", str(cert)],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return cert, key, out.strip().split("=", 1)[1]


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    mac = own_mac()
    if mac is None:
        pytest.skip("this machine has no network interface whose address the host could list")
    folder = tmp_path_factory.mktemp("web-storage")
    (folder / "host-files").mkdir()
    (folder / "lsblk.json").write_text(json.dumps({"blockdevices": [BOOT, BLANK, READY]}))
    (folder / "lsblk-after.json").write_text(json.dumps({"blockdevices": [BOOT, FORMATTED, READY]}))
    cert, key, fingerprint = certificate(folder)
    scenario = {
        "version": "8.2.4",
        "nodes": [{"node": "pve", "status": "online", "ssl_fingerprint": "auto"}],
        "tokens": {"root@pam!norvalight": SECRET},
        "containers": [{"node": "pve", "vmid": 101, "name": "nvhub", "status": "running", "config": {
            "hostname": "nvhub", "net0": f"name=eth0,bridge=vmbr0,hwaddr={mac.upper()},ip=dhcp,type=veth",
            "unprivileged": 1, "rootfs": "local-lvm:vm-101-disk-0,size=8G",
            "mp0": "local-lvm:vm-101-disk-1,mp=/mnt/recordings,size=8G", "digest": "3f1d9c0e77"}}],
        "storages": {"pve": [{"storage": "local-lvm", "type": "lvmthin", "content": "rootdir,images",
                              "avail": 100 * GIB, "total": 200 * GIB, "active": 1, "enabled": 1},
                             {"storage": "fast", "type": "lvmthin", "content": "rootdir,images",
                              "avail": 60 * GIB, "total": 100 * GIB, "active": 1, "enabled": 1}]},
        "disks": {"pve": [{"devpath": "/dev/sda", "size": 500 * GIB, "model": "Samsung SSD", "used": "LVM", "gpt": 1}]},
        "config_change": "pending",
    }
    (folder / "scenario.json").write_text(json.dumps(scenario))
    pve_port = free_port()
    pve = Lines(["/usr/bin/python3", str(PROXMOX), "--scenario", str(folder / "scenario.json"), "--cert", str(cert),
                 "--key", str(key), "--port", str(pve_port), "--log", str(folder / "pve.jsonl")])
    pve.wait_for(r"^listening on ")

    def prepare(h):
        add_device(h, "admin-browser", "Admin browser", TOKEN)
        add_camera(h, "cam-a", "Porch")
        # A share chosen earlier, mounted where the host handed its folder in.
        h.db("INSERT INTO hub_settings (key, value) VALUES ('recording.share', '//nas.local/old'), "
             "('recording.shareMountpoint', '/mnt/share')")

    # Made on a file, never on a device; mounted only inside the hub's own mount namespace, and the loop device
    # goes with it.
    image = folder / "disk.img"
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["/usr/sbin/mkfs.ext4", "-q", "-F", str(image)], check=True, capture_output=True, timeout=60)

    def contained(argv):
        return ["env", "-u", "container", "container=lxc", "unshare", "--mount", "--propagation", "private",
                "sh", "-c", mounts(image), *argv]

    hub = WebHub(folder, prepare, wrap=contained, env={
        "NV_LSBLK_FIXTURE": str(folder / "lsblk.json"), "NV_MKFS_LSBLK_AFTER": str(folder / "lsblk-after.json"),
        "NV_STANDIN_LOG": str(folder / "standins.jsonl"), "NV_STANDIN_MOUNT_TMPFS": "1",
        "NVHUB_TEST_HOST_FILES": str(folder / "host-files")})
    b = signed_in_browser(hub, TOKEN, "MONITOR")
    yield hub, b, f"127.0.0.1:{pve_port}", fingerprint
    b.close()
    hub.close()
    pve.stop()


def click(selector):
    return lambda b: b("click", page="p", selector=selector)


def fill_then_click(fields, button):
    def act(b):
        for selector, value in fields:
            b("fill", page="p", selector=selector, value=value)
        b("click", page="p", selector=button)
    return act


def shown(selector, test):
    """A check on the text of the first element that matches (t), false while there is none."""
    return f"(() => {{ const n = document.querySelector({json.dumps(selector)}); const t = n ? n.textContent : null; " \
           f"return t !== null && ({test}); }})()"


def format_sdb(b):
    b("click", page="p", selector="li.partition[data-partition='sdb'] button")
    b("fill", page="p", selector=".dialog input", value="sdb")
    b("click", page="p", selector=".dialog button.danger")


def test_the_storage_tab_says_how_full_it_is_what_records_and_what_each_disk_can_do(setup):
    hub, b, _, _ = setup
    visit(b, "settings/storage")
    open_chooser(b)
    text = b.text("p")
    assert "1 of 1 camera records." in text or "0 of 1 camera records." in text
    assert b.texts("p", ".fill") and b.texts("p", ".rate")
    # The boot disk's verdict is the hub's own, with its code.
    reason = b.texts("p", "li.partition[data-partition='vda1'] .reason")
    assert reason and reason[0].endswith("(NV-KEP-015).")
    # The folder the host handed in is listed with the hub's reason for refusing it.
    assert any(t.startswith("/mnt/share") for t in b.texts("p", "li.mount span"))
    assert "Not a network share" in " ".join(b.texts("p", "li.mount"))
    # The ext4 disk handed in is offered as it is, with its own free space.
    disk = [t for t in b.texts("p", "li.mount") if t.startswith("/mnt/disk · ext4 · /dev/loop")]
    assert len(disk) == 1 and " free" in disk[0] and disk[0].endswith("Record here"), b.texts("p", "li.mount")
    assert b.texts("p", ".current-share b") == ["//nas.local/old"]


def test_a_cleanup_result_stays_when_a_push_draws_the_tab_anew(setup):
    hub, b, _, _ = setup
    visit(b, "settings/storage")
    b("click", page="p", selector="button:text-is('Clean up now')")
    said = "(document.querySelector('p.cleaned') || {}).textContent"
    assert b.until("p", said, timeout=60).startswith(("Cleaned up", "A cleanup"))
    # Recording applied again (nothing changed) is pushed, and the tab is drawn anew.
    b.eval("p", "document.querySelector('p.cleaned').__nvBefore = true")
    assert hub.call("PUT", "/api/v1/recordings/settings", {}, token=TOKEN)[0] == 200
    redrawn = "(() => { const c = document.querySelector('p.cleaned'); return c && !c.__nvBefore ? c.textContent || '-' : ''; })()"
    assert b.until("p", redrawn, timeout=60).startswith(("Cleaned up", "A cleanup"))
    # Gone once the page went elsewhere.
    visit(b, "overview")
    visit(b, "settings/storage")
    assert b.eval("p", said) == ""


def forget_share(b):
    b("click", page="p", selector="button:text-is('Forget this share')")
    b("click", page="p", selector=".dialog button.primary:text-is('Forget')")


def test_every_storage_control_sends_its_request_and_shows_the_answer(setup):
    hub, b, pve, fingerprint = setup
    share = {"share": "//nas.local/footage", "username": "cam", "password": "Share-pw-1"}
    rows = [
        ("All on", click("button:text-is('All on')"),
         ("POST", "api/v1/recordings/settings/bulk", {"all": True, "enabled": True}), notice("Every camera records.")),
        ("All off", click("button:text-is('All off')"),
         ("POST", "api/v1/recordings/settings/bulk", {"all": True, "enabled": False}), notice("No camera records.")),
        ("Clean up now", click("button:text-is('Clean up now')"), ("POST", "api/v1/recordings/cleanup", {}),
         "/^(Cleaned up|A cleanup)/.test(document.querySelector('.cleaned').textContent)"),
        ("forget the share", forget_share, ("DELETE", "api/v1/storage/shares/current", None),
         notice("The share is forgotten.")),
        ("use a disk", click("li.partition[data-partition='sdc1'] button:text-is('Use this disk')"),
         ("POST", "api/v1/storage/disks/use", {"partition": "sdc1"}), notice("Recording moved to sdc1. Recording goes to /mnt/")),
        ("format a disk", format_sdb, ("POST", "api/v1/storage/disks/format", {"partition": "sdb", "confirm": "sdb"}),
         notice("sdb is formatted. Recording goes to /mnt/")),
        ("a folder", fill_then_click([("input[aria-label='Folder for recordings']", "/mnt/elsewhere")],
                                     "button:text-is('Record into this folder')"),
         ("PUT", "api/v1/recordings/settings", {"directory": "/mnt/elsewhere"}),
         notice("Recording moved. Recording goes to /mnt/elsewhere")),
        # The ext4 disk handed in, taken as it is: its footage folder, and the page then says it records there.
        ("record on a mount", click("li.mount:has-text('/mnt/disk') button:text-is('Record here')"),
         ("PUT", "api/v1/recordings/settings", {"directory": "/mnt/disk/footage"}),
         notice("Recording moved. Recording goes to /mnt/disk/footage") + " && [...document.querySelectorAll("
         "'li.mount')].some((li) => li.textContent.startsWith('/mnt/disk · ext4') && "
         "li.textContent.endsWith('Recording here now.'))"),
        ("mount a share", fill_then_click([("input[aria-label='Share']", share["share"]),
                                           ("input[aria-label='User name']", share["username"]),
                                           ("input[aria-label='Password']", share["password"])],
                                          "button:text-is('Mount and record there')"),
         ("POST", "api/v1/storage/shares/use", share),
         notice("this hub runs in a container and cannot mount a share; mount it on the host and hand it in", bad=True)),
        ("host commands", fill_then_click([("input[aria-label='Server']", "nas.local"),
                                           ("input[aria-label='Shared folder']", "footage"),
                                           ("input[aria-label='User name on the share']", "cam")],
                                          "button:text-is('Show the commands')"),
         ("GET", "api/v1/storage/shares/host-script?server=nas.local&folder=footage&user=cam", None),
         shown("pre.script", "t.includes(\"SHARE='//nas.local/footage'\")")),
        # The guided host-disk set-up: keep what the container has, start again, then a volume on a storage.
        ("probe", fill_then_click([("input[aria-label='Proxmox host address']", pve)], "text=Fetch its certificate"),
         ("POST", "api/v1/storage/host/probe", {"address": pve}),
         f"(document.querySelector('.fingerprint') || {{}}).textContent === {json.dumps(fingerprint)}"),
        ("connect", fill_then_click([("input[aria-label='API token ID']", "root@pam!norvalight"),
                                     ("input[aria-label='API token secret']", SECRET)], "text=Trust and sign in"),
         ("POST", "api/v1/storage/host/connect", {"fingerprint": fingerprint, "tokenId": "root@pam!norvalight",
                                                   "secret": SECRET}),
         shown(".found", "t.startsWith('This Hub is container 101 (nvhub) on pve')")),
        ("keep", click("text=Record onto what is there"), ("POST", "api/v1/storage/host/keep", None),
         shown(".result.ok", "t.startsWith('Recording to /mnt/recordings/footage now')")),
        ("start again", click("button:text-is('Start again')"), ("POST", "api/v1/storage/host/cancel", None),
         "(document.querySelector('ol.wizard li.on') || {}).textContent === 'Address'"),
        ("probe again", fill_then_click([("input[aria-label='Proxmox host address']", pve)], "text=Fetch its certificate"),
         ("POST", "api/v1/storage/host/probe", {"address": pve}), "!!document.querySelector('.fingerprint')"),
        ("connect again", fill_then_click([("input[aria-label='API token ID']", "root@pam!norvalight"),
                                           ("input[aria-label='API token secret']", SECRET)], "text=Trust and sign in"),
         ("POST", "api/v1/storage/host/connect", {"fingerprint": fingerprint, "tokenId": "root@pam!norvalight",
                                                   "secret": SECRET}), "!!document.querySelector('.found')"),
        # The storage that holds the kept volume is not offered again; another one is.
        ("plan", click("li.host-storage-choice:has-text('Storage fast') button"),
         ("POST", "api/v1/storage/host/plan", {"storage": "fast"}),
         shown(".plan", "t.includes('on storage fast')")),
        ("apply", fill_then_click([("input[aria-label='Type fast to confirm']", "fast")], "button:text-is('Set up')"),
         ("POST", "api/v1/storage/host/apply", {"confirm": "fast"}),
         "(document.querySelector('ol.wizard li.on') || {}).textContent === 'Restarting'"),
    ]
    visit(b, "settings/storage")
    origin = hub.network
    for name, act, (method, path, body), check in rows:
        open_chooser(b)
        b("log", clear=True)
        forget_notices(b)
        act(b)
        b.until("p", check, timeout=120)
        log = b("log")
        sent = [(r["method"], r["url"][len(origin):], json.loads(r["body"]) if r["body"] else None)
                for r in log["requests"] if "/api/v1/" in r["url"] and r["method"] == method]
        assert (method, path, body) in sent, (name, sent)
        # What the hub answered: taken, except where the page shows the hub's refusal.
        answered = [r["status"] for r in log["responses"] if r["method"] == method and r["url"][len(origin):] == path]
        refused = name == "mount a share"
        assert answered and all((400 <= x < 500) if refused else (200 <= x < 300) for x in answered), (name, answered)
        b.shot("p", "storage-" + name.replace(" ", "-"))
    # The run's steps as they were shown, and the volume the host was asked to attach.
    assert "Attaching the volume to this Hub: done" in b.text("p")
    assert hub.call("GET", "/api/v1/recordings")[1]["directory"] == "/mnt/recordings/footage"


def test_the_overview_says_when_the_chosen_recording_folder_is_gone(setup):
    hub, b, _, _ = setup
    # Inside the hub's own mount namespace, where its /mnt is.
    subprocess.run(["nsenter", "-t", str(hub.proc.proc.pid), "-m", "rm", "-rf", "/mnt/recordings/footage"], check=True,
                   timeout=30)
    visit(b, "overview")
    b.until("p", "[...document.querySelectorAll('li.attention')].some((li) => li.textContent === 'NV-KEP-006 The "
                 "recording disk is not there: /mnt/recordings/footage is missing. · Storage' && "
                 "li.querySelector('a').hash === '#settings/storage')")


@pytest.fixture
def lsblk_held(tmp_path):
    """A hub without cameras recording into a folder of its own choosing (so a place is chosen), on a host whose
    lsblk stops answering once the hub has started, until the control file says otherwise."""
    if not browser_installed():
        pytest.skip("the browser peer is not installed (scripts/install-deps)")
    control = tmp_path / "standins.json"
    control.write_text("{}")
    (tmp_path / "lsblk.json").write_text(json.dumps({"blockdevices": [BOOT]}))
    (tmp_path / "footage").mkdir()
    hub = WebHub(tmp_path, lambda h: add_device(h, "admin-browser", "Admin browser", TOKEN), env={
        "NVHUB_RECORDINGS": str(tmp_path / "footage"), "NV_LSBLK_FIXTURE": str(tmp_path / "lsblk.json"),
        "NV_STANDIN_CONTROL": str(control)})
    hub.control = control
    control.write_text(json.dumps({"lsblk": {"hang": True}}))
    yield hub
    hub.close()


def test_a_disk_listing_that_timed_out_is_asked_again_for_the_rail(lsblk_held):
    # Which rail a hub without cameras shows hangs on the listing: one that ran past its limit must not leave the
    # setting-up rail in place for good.
    b = signed_in_browser(lsblk_held, TOKEN, "SETTING UP")
    try:
        lsblk_held.proc.wait_for(r"disks: lsblk did not answer within 30 s; it was stopped", timeout=90)
        lsblk_held.control.write_text("{}")
        b.wait("p", "nav.rail >> text=MONITOR", timeout=60000)
    finally:
        b.close()
