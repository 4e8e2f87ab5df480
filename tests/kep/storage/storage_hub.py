"""A hub whose disk tools are the stand-ins of tools/host_standins: lsblk prints a fixture, wipefs and mkfs.ext4
change nothing, and mount puts a small tmpfs at its target inside the hub's private mount namespace (as root), so
no real device is ever formatted, mounted or handed over. Without root, or when asked, the hub runs as an
unprivileged user and its disk actions go to the stand-in root helper."""

import copy
import http.client
import json
import os
import pathlib
import shutil
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time

from harness import SOURCE_DIR, binary, free_port, json_lines

STANDINS = SOURCE_DIR / "tools" / "host_standins"
DISK_TOOLS = ("lsblk", "wipefs", "mkfs.ext4", "mount", "umount", "chown", "df")
LISTENING = r"listening on https://127\.0\.0\.1:"
IS_ROOT = os.geteuid() == 0
UNPRIVILEGED = "nobody"

GB = 1_000_000_000
EFI = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
SDB_UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"


def node(name, size, fstype=None, mountpoint=None, type_="part", uuid=None, label=None, parttype=None, rm=False,
         tran=None, model=None, children=None):
    n = {"name": name, "size": size, "fstype": fstype, "uuid": uuid, "mountpoint": mountpoint, "tran": tran,
         "model": model, "type": type_, "parttype": parttype, "rm": rm, "label": label}
    if children is not None:
        n["children"] = children
    return n


def machine(extra=()):
    """The Part's machine: the boot disk, a blank 1 TB disk, an exfat stick, an LVM member with its volume and a
    swap partition, and three devices that are not storage."""
    disks = [
        node("sda", 256 * GB, type_="disk", tran="sata", model="  BOOT SSD  ", children=[
            node("sda1", GB // 2, "vfat", "/boot/efi", uuid="AB12-CD34", parttype=EFI),
            node("sda2", 255 * GB, "ext4", "/", uuid="11111111-2222-3333-4444-555555555555")]),
        node("sdb", 1000 * GB, type_="disk", tran="usb", model="Blank 1TB"),
        node("sdc", 64 * GB, type_="disk", tran="usb", rm=True, children=[
            node("sdc1", 64 * GB, "exfat", uuid="1234-ABCD", label="STICK")]),
        node("sdd", 500 * GB, type_="disk", tran="sata", children=[
            node("sdd1", 400 * GB, "LVM2_member", uuid="lvm-pv-uuid", children=[
                node("vg0-rec", 300 * GB, "ext4", type_="lvm", uuid="22222222-3333-4444-5555-666666666666")]),
            node("sdd2", 8 * GB, "swap", "[SWAP]", uuid="33333333-4444-5555-6666-777777777777")]),
        node("zram0", 8 * GB, type_="disk"),
        node("loop3", 100_000_000, "squashfs", type_="loop"),
        node("sdf", 0, type_="disk", tran="usb", rm=True, model="Card Reader"),
    ]
    disks.extend(extra)
    return {"blockdevices": disks}


def formatted(fixture, name="sdb", uuid=SDB_UUID):
    """The fixture after mkfs.ext4: the disk lists as ext4, labelled norvalight."""
    after = copy.deepcopy(fixture)
    for d in after["blockdevices"]:
        if d["name"] == name:
            d.update(fstype="ext4", uuid=uuid, label="norvalight")
    return after


# A disk listing asks lsblk (its limit is 30 s) and then df once for each mounted file system (5 s each), one
# stand-in after another: tens of seconds on a loaded machine. A client waits past the hub's own limits.
ANSWER_LIMIT_S = 120


def connection(port, timeout=30):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=timeout)


def request(port, method, path, body=None, timeout=ANSWER_LIMIT_S):
    conn = connection(port, timeout)
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body)
        headers["content-type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        raw = res.read()
        return res.status, (json.loads(raw) if raw.strip() else None)
    finally:
        conn.close()


class StorageHub:
    """One hub with the stand-ins first on PATH. `namespace`: run it (as root) in a private mount namespace with
    a tmpfs over /mnt, and `mounts` (source, target) tmpfs mounts there too. `unprivileged`: run it as nobody."""

    def __init__(self, start_program, fixture, after_mkfs=None, namespace=False, mounts=(), unprivileged=False,
                 env=None, settings=None, host_files=None, hostname=None):
        self.start_program = start_program
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="nv-storage."))
        self.base.chmod(0o755)
        self.state = self.base / "state"
        self.state.mkdir(mode=0o700)
        self.bin = self.base / "bin"
        self.bin.mkdir()
        for tool in DISK_TOOLS:
            (self.bin / tool).symlink_to(STANDINS / tool)
        self.log = self.base / "standins.log"
        self.log.touch()
        self.fixture = self.base / "lsblk.json"
        self.write_fixture(fixture)
        self.unprivileged = unprivileged or not IS_ROOT
        self.namespace = namespace and IS_ROOT
        self.port = free_port()
        files = self.base / "host-files"
        files.mkdir()
        for name, text in (host_files or {}).items():
            # "sys-class-block/sdb1/holders/md0": folders are made on the way, as sysfs would show them.
            (files / name).parent.mkdir(parents=True, exist_ok=True)
            (files / name).write_text(text)
        self.env = {
            "PATH": f"{self.bin}:{os.environ['PATH']}",
            "NVHUB_STATE_DIR": str(self.state),
            "NVHUB_ADDRESS": "127.0.0.1",
            "NVHUB_PORT": str(self.port),
            "NVHUB_ADVERTISE": "0",
            "NVHUB_USER": UNPRIVILEGED if self.unprivileged else "root",
            "NVHUB_TEST_HOST_FILES": str(files),
            "NV_STANDIN_LOG": str(self.log),
            "NV_LSBLK_FIXTURE": str(self.fixture),
            "NV_STANDIN_CONTROL": str(self.base / "control.json"),
        }
        if after_mkfs is not None:
            after = self.base / "lsblk-after-mkfs.json"
            after.write_text(json.dumps(after_mkfs))
            self.env["NV_MKFS_LSBLK_AFTER"] = str(after)
        if self.namespace:
            self.env["NV_STANDIN_MOUNT_TMPFS"] = "1"
        self.env.update(env or {})
        if self.unprivileged and IS_ROOT:
            shutil.chown(self.state, UNPRIVILEGED)
            self.log.chmod(0o666)
            self.fixture.chmod(0o666)
        if settings:
            self.seed_settings(settings)
        argv = [binary("nvhub")]
        if self.unprivileged and IS_ROOT:
            argv = ["setpriv", "--reuid", UNPRIVILEGED, "--regid", "nogroup", "--clear-groups", "--"] + argv
        if self.namespace:
            # The system's mount, not the stand-in first on PATH.
            mount = shutil.which("mount", path="/usr/bin:/bin")
            script = f"{mount} -t tmpfs -o size=16m nvmnt /mnt"
            for source, target in mounts:
                script += f" && mkdir -p {target} && {mount} -t tmpfs -o size=16m {source} {target}"
            uts = []
            if hostname:
                # Any bytes the kernel takes, line breaks too: set through the system call, not a shell word.
                uts = ["--uts"]
                self.env["NV_TEST_HOSTNAME"] = hostname
                script += (" && /usr/bin/python3 -c 'import os, socket; "
                           "socket.sethostname(os.environ[\"NV_TEST_HOSTNAME\"])'")
            argv = ["unshare", "--mount", *uts, "--propagation", "private", "sh", "-c", script + ' && exec "$@"',
                    "sh"] + argv
        self.proc = start_program(argv, env=self.env)
        self.proc.wait_for(LISTENING, timeout=90)

    def seed_settings(self, settings):
        """Starts the hub once to make its database, then stores the settings in it."""
        first = self.start_program([binary("nvhub")], env=dict(self.env, PATH=os.environ["PATH"]))
        first.wait_for(LISTENING, timeout=60)
        first.stop()
        db = sqlite3.connect(self.state / "nvhub.db")
        with db:
            for key, value in settings.items():
                db.execute("INSERT OR REPLACE INTO hub_settings (key, value) VALUES (?, ?)", (key, value))
        db.close()
        if self.unprivileged and IS_ROOT:
            for path in [self.state, *self.state.rglob("*")]:
                shutil.chown(path, UNPRIVILEGED)

    def tell(self, **programs):
        """What the stand-ins do from now on: tell(mount={"exit": 32})."""
        (self.base / "control.json").write_text(json.dumps(programs))

    def write_fixture(self, fixture):
        tmp = self.fixture.with_suffix(".part")
        tmp.write_text(json.dumps(fixture))
        os.chmod(tmp, 0o666)
        os.replace(tmp, self.fixture)

    def get(self, path, timeout=ANSWER_LIMIT_S):
        return request(self.port, "GET", path, timeout=timeout)

    def post(self, path, body, timeout=ANSWER_LIMIT_S):
        return request(self.port, "POST", path, body, timeout=timeout)

    def runs(self, program=None):
        return [r for r in json_lines(self.log) if program is None or r["program"] == program]

    def setting(self, key):
        db = sqlite3.connect(self.state / "nvhub.db")
        try:
            row = db.execute("SELECT value FROM hub_settings WHERE key = ?", (key,)).fetchone()
            return row[0] if row else None
        finally:
            db.close()

    def hub_id(self):
        return (self.state / "keys" / "hub_id").read_text().strip()

    def in_namespace(self, script):
        out = subprocess.run(["nsenter", "-t", str(self.proc.proc.pid), "-m", "sh", "-c", script],
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout

    def close(self):
        if self.proc.proc.poll() is None:
            self.proc.stop()
        shutil.rmtree(self.base, ignore_errors=True)


class FakeHelper:
    """The stand-in root helper "disk" watching the hub's exchange folder, following a script of steps."""

    def __init__(self, start_program, hub, steps):
        self.log = hub.base / "helper.log"
        folder = hub.state / "disk"
        folder.mkdir(exist_ok=True)
        if IS_ROOT and hub.unprivileged:
            shutil.chown(folder, UNPRIVILEGED)
        self.proc = start_program(["/usr/bin/python3", str(STANDINS / "fake_root_helper.py"), "--folder", str(folder),
                                   "--script", json.dumps(steps), "--log", str(self.log)])

    def requests(self):
        return json_lines(self.log)
