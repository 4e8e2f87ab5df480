"""The disk routes against the real nvhub with the disk tools' stand-ins: the catalogue and its verdicts, the
format route's refusals, formatting and choosing a disk as root (in a private mount namespace) and through the
root helper as an unprivileged user. No real device is touched."""

import re

import pytest

from storage_hub import EFI, GB, IS_ROOT, SDB_UUID, UNPRIVILEGED, FakeHelper, StorageHub, formatted, machine, node

BOOT_TEXT = ("On the disk this hub boots from. Continuous recording is a sustained-write workload, and it wears the "
             "boot disk out \u2014 silently, and all at once (NV-KEP-015).")
REC_UUID = "44444444-5555-6666-7777-888888888888"
# A partition mounted at /srv/rec: in the hub's namespace a tmpfs whose source names it, as the kernel would.
SRV_REC = node("sdg", 200 * GB, type_="disk", tran="sata", children=[
    node("sdg1", 200 * GB, "ext4", "/srv/rec", uuid=REC_UUID)])


@pytest.fixture(scope="module")
def root_hub(request):
    if not IS_ROOT:
        pytest.skip("the direct disk actions need root and a mount namespace")
    started = []
    from conftest import Program

    def start(argv, env=None):
        started.append(Program(argv, env=env))
        return started[-1]

    fixture = machine([SRV_REC])
    hub = StorageHub(start, fixture, after_mkfs=formatted(fixture), namespace=True, mounts=[("/dev/sdg1", "/srv/rec")])
    yield hub
    hub.close()
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def partitions(listing):
    return {p["name"]: p for d in listing["disks"] for p in d["partitions"]}


def test_the_catalogue_gives_every_verdict_and_recommends_formatting_the_blank_disk(root_hub):
    status, listing = root_hub.get("/api/v1/storage/disks")
    assert status == 200, listing
    assert [d["name"] for d in listing["disks"]] == ["sda", "sdb", "sdc", "sdd", "sdg"]
    sda = listing["disks"][0]
    assert sda["bootDisk"] is True and sda["model"] == "BOOT SSD"
    p = partitions(listing)
    assert p["sda1"]["reason"] == "The EFI system partition. The machine does not start without it."
    assert p["sda1"]["esp"] is True
    assert p["sda2"]["reason"] == BOOT_TEXT
    assert p["sdb"]["reason"] == "No filesystem this hub recognises." and p["sdb"]["formattable"] is True
    assert p["sdc1"]["reason"] == ("exfat holds files fine and loses the atomic rename recording depends on. The Hub "
                                   "can format it ext4.")
    assert p["sdc1"]["formattable"] is True
    assert p["sdd1"]["reason"] == "A raw LVM container; its volumes are listed on their own."
    assert p["vg0-rec"]["selectable"] is True and "reason" not in p["vg0-rec"]
    assert p["sdd2"]["reason"] == "Swap space, not a filesystem."
    for name in ("sda1", "sda2", "sdd1", "sdd2"):
        assert p[name]["selectable"] is False and "formattable" not in p[name], name
    # The mounted partition has its space from df.
    assert p["sdg1"]["selectable"] is True and p["sdg1"]["totalBytes"] == 16 * 1024 * 1024
    rec = listing["recommended"]
    assert (rec["partition"], rec["disk"], rec["action"], rec["fresh"]) == ("sdb", "sdb", "format", False)
    assert rec["reason"] == ("The largest disk attached that is not the one this Hub boots from. It holds no "
                             "filesystem this Hub recognises. Formatting erases whatever is on it.")
    assert listing["platform"] == "linux" and listing["sawFilesystems"] is True and "container" not in listing
    line = ("disks: not storage, left out of the list: zram0 (compressed swap in memory), loop3 (lsblk type loop), "
            "sdf (reports no size)")
    root_hub.proc.wait_for(re.escape(line))
    assert root_hub.get("/api/v1/storage/disks")[0] == 200
    assert root_hub.proc.output.count(line) == 1


@pytest.mark.parametrize("body, error", [
    ({"partition": "sdb", "confirm": "SDB"}, "type the name of the disk to confirm erasing it"),
    ({"partition": "sdb"}, "type the name of the disk to confirm erasing it"),
    ({"partition": "mapper/x", "confirm": "mapper/x"}, "partition is required: the name from /disks"),
    ({"partition": "-sdb", "confirm": "-sdb"}, "partition is required: the name from /disks"),
    ({"partition": 7, "confirm": 7}, "partition is required: the name from /disks"),
    (["sdb"], "body must be JSON"),
])
def test_the_format_route_refuses_before_it_asks_lsblk(root_hub, body, error):
    before = len(root_hub.runs("lsblk"))
    status, reply = root_hub.post("/api/v1/storage/disks/format", body)
    assert (status, reply["error"]) == (400, error)
    assert len(root_hub.runs("lsblk")) == before
    assert root_hub.runs("wipefs") == [] and root_hub.runs("mkfs.ext4") == []


@pytest.mark.parametrize("name, status, error", [
    ("sda2", 409, BOOT_TEXT),
    ("sdd2", 409, "Swap space, not a filesystem."),
    ("vg0-rec", 409, "that disk is usable as it is; choose Use this disk"),
    ("sdz", 404, "no such partition: sdz"),
])
def test_the_format_route_formats_only_what_the_catalogue_calls_formattable(root_hub, name, status, error):
    reply = root_hub.post("/api/v1/storage/disks/format", {"partition": name, "confirm": name})
    assert reply == (status, {"ok": False, "error": error})
    assert root_hub.runs("wipefs") == [] and root_hub.runs("mkfs.ext4") == []


def test_formatting_the_blank_disk_mounts_it_and_moves_recording_there(root_hub):
    status, reply = root_hub.post("/api/v1/storage/disks/format", {"partition": "sdb", "confirm": "sdb"})
    assert status == 200, reply
    assert reply["formatted"] is True and reply["partition"] == "sdb" and reply["uuid"] == SDB_UUID
    assert re.fullmatch(r"/mnt/norvalight-[0-9a-f]{16}/footage", reply["directory"])
    assert reply["directory"] == "/mnt/norvalight-0f1e2d3c4b5a6978/footage"
    runs = [(r["program"], r["args"]) for r in root_hub.runs() if r["program"] in ("wipefs", "mkfs.ext4", "mount")]
    assert runs == [("wipefs", ["-a", "/dev/sdb"]), ("mkfs.ext4", ["-F", "-q", "-L", "norvalight", "/dev/sdb"]),
                    ("mount", ["UUID=" + SDB_UUID, "/mnt/norvalight-0f1e2d3c4b5a6978"])]
    assert root_hub.setting("recording.diskUuid") == SDB_UUID
    assert root_hub.setting("recording.directory") == reply["directory"]
    marker = root_hub.in_namespace(f"cat {reply['directory']}/.norvalight-hub")
    assert marker == root_hub.hub_id() + "\n"
    root_hub.proc.wait_for(re.escape("formatted /dev/sdb as ext4 for recording"))
    root_hub.proc.wait_for(re.escape(f"recording disk chosen: sdb ({SDB_UUID}) at {reply['directory']}"))


def test_a_mounted_partition_is_used_where_it_is_and_refused_once_current(root_hub):
    mounts_before = len(root_hub.runs("mount"))
    status, reply = root_hub.post("/api/v1/storage/disks/use", {"partition": "sdg1"})
    assert status == 200, reply
    assert reply["directory"] == "/srv/rec/footage"
    assert len(root_hub.runs("mount")) == mounts_before
    assert root_hub.setting("recording.diskUuid") == REC_UUID
    p = partitions(root_hub.get("/api/v1/storage/disks")[1])
    assert p["sdg1"]["current"] is True and p["sdg1"]["selectable"] is False
    assert root_hub.post("/api/v1/storage/disks/use", {"partition": "sdg1"}) == (
        409, {"ok": False, "error": "recording already lives there"})
    assert root_hub.post("/api/v1/storage/disks/use", {"partition": "sdd2"}) == (
        409, {"ok": False, "error": "Swap space, not a filesystem."})
    assert root_hub.post("/api/v1/storage/disks/use", {"partition": ""})[1]["error"] == (
        "partition is required: the name from /disks")


@pytest.fixture
def helper_hub(start_program):
    hubs = []

    def make(fixture, **kw):
        hubs.append(StorageHub(start_program, fixture, unprivileged=True, **kw))
        return hubs[-1]

    yield make
    for h in hubs:
        h.close()


def test_without_root_formatting_goes_through_the_helper_and_its_answer_is_the_reply(start_program, helper_hub):
    fixture = machine()
    hub = helper_hub(fixture)
    after = hub.base / "after.json"
    after.write_text(__import__("json").dumps(formatted(fixture)))
    helper = FakeHelper(start_program, hub, [
        {"run": f'cp {after} {hub.fixture}'},
        {"answer": "mount: /mnt/norvalight-0f1e2d3c4b5a6978: wrong fs type, bad option, bad superblock"}])
    status, reply = hub.post("/api/v1/storage/disks/format", {"partition": "sdb", "confirm": "sdb"})
    assert (status, reply["error"]) == (409, "could not mount sdb: mount: /mnt/norvalight-0f1e2d3c4b5a6978: wrong fs "
                                             "type, bad option, bad superblock")
    assert [(r["action"], r["args"]) for r in helper.requests()] == [
        ("format", ["/dev/sdb"]), ("mount", [SDB_UUID, "/mnt/norvalight-0f1e2d3c4b5a6978"])]
    # The hub ran none of the tools itself.
    assert hub.runs("wipefs") == [] and hub.runs("mkfs.ext4") == [] and hub.runs("mount") == []
    assert hub.setting("recording.diskUuid") is None


def test_without_root_a_folder_it_cannot_write_is_handed_over_footage_only_and_tried_again(start_program, helper_hub,
                                                                                          tmp_path):
    import os
    import tempfile
    rec = tempfile.mkdtemp(prefix="nv-rec.")
    os.chmod(rec, 0o755)
    (open(os.path.join(rec, "someone-else.txt"), "w")).close()
    try:
        fixture = machine([node("sdg", 200 * GB, type_="disk", children=[
            node("sdg1", 200 * GB, "ext4", rec, uuid=REC_UUID)])])
        # The folder lies on this machine's boot disk; the test is about the hand-over, not that refusal.
        hub = helper_hub(fixture, env={"NVHUB_RECORD_ON_BOOT_DEVICE": "1"})
        # The helper's effect: the footage folder made and handed to the hub user, nothing else.
        helper = FakeHelper(start_program, hub, [{"run": 'mkdir -p "$1" && chown "$2" "$1"' if IS_ROOT else "true"}])
        status, reply = hub.post("/api/v1/storage/disks/use", {"partition": "sdg1"})
        if IS_ROOT:
            assert status == 200, reply
            assert reply["directory"] == rec + "/footage"
            assert os.stat(rec).st_uid == 0 and os.stat(os.path.join(rec, "someone-else.txt")).st_uid == 0
        assert [(r["action"], r["args"]) for r in helper.requests()] == [("own", [rec + "/footage", UNPRIVILEGED])]
        assert hub.runs("mount") == []
    finally:
        __import__("shutil").rmtree(rec, ignore_errors=True)


BIOS_BOOT = "21686148-6449-6e6f-744e-656564454649"
# A Proxmox machine booted from ZFS, with a RAID array, an LVM volume, an encrypted volume and a bcache volume in
# use, a partition that only sysfs shows held, swap in use that lsblk shows without a type, and a blank disk.
IN_USE = {"blockdevices": [
    node("sda", 480 * GB, type_="disk", tran="sata", children=[
        node("sda1", 1_048_576, parttype=BIOS_BOOT),
        node("sda2", GB, "vfat", uuid="ABCD-1234", parttype=EFI),
        node("sda3", 479 * GB, "zfs_member", uuid="1234567890123456789", label="rpool")]),
    node("sdb", 2000 * GB, type_="disk", children=[
        node("sdb1", 2000 * GB, "linux_raid_member", uuid="a1a1a1a1-0000-0000-0000-000000000001", children=[
            node("md0", 2000 * GB, "ext4", "/srv/raid", type_="raid1", uuid=REC_UUID)])]),
    node("sdc", 2000 * GB, type_="disk", children=[
        node("sdc1", 2000 * GB, "linux_raid_member", uuid="a1a1a1a1-0000-0000-0000-000000000001", children=[
            node("md0", 2000 * GB, "ext4", "/srv/raid", type_="raid1", uuid=REC_UUID)])]),
    node("sdd", 500 * GB, type_="disk", children=[
        node("sdd1", 500 * GB, "LVM2_member", uuid="lvm-pv", children=[
            node("vg1-data", 500 * GB, "ext4", "/srv/data", type_="lvm", uuid="55555555-6666-7777-8888-999999999999")])]),
    node("sde", 500 * GB, type_="disk", children=[
        node("sde1", 500 * GB, "crypto_LUKS", uuid="luks-uuid", children=[
            node("luks-1", 500 * GB, "ext4", "/srv/secret", type_="crypt", uuid="66666666-7777-8888-9999-aaaaaaaaaaaa")])]),
    node("sdf", 500 * GB, type_="disk", children=[
        node("sdf1", 500 * GB, "bcache", uuid="bcache-uuid", children=[
            node("bcache0", 500 * GB, "xfs", "/srv/cache", type_="disk", uuid="77777777-8888-9999-aaaa-bbbbbbbbbbbb")])]),
    node("sdg", 500 * GB, type_="disk", children=[node("sdg1", 500 * GB)]),
    node("sdh", 64 * GB, type_="disk", children=[node("sdh1", 64 * GB)]),
    node("sdz", 1000 * GB, type_="disk", tran="usb", model="Blank 1TB"),
]}
IN_USE_HOST = {
    "mounts": ("rpool/ROOT/pve-1 / zfs rw,relatime,xattr,noacl 0 0\nrpool/data /rpool/data zfs rw 0 0\n"
               "/dev/md0 /srv/raid ext4 rw 0 0\n/dev/mapper/vg1-data /srv/data ext4 rw 0 0\n"
               "/dev/mapper/luks-1 /srv/secret ext4 rw 0 0\n/dev/bcache0 /srv/cache xfs rw 0 0\n"),
    "swaps": "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/dev/sdh1 partition\t8388604\t0\t-2\n",
    "sys-class-block/sdb1/holders/md0": "",
    "sys-class-block/sdc1/holders/md0": "",
    "sys-class-block/md0/slaves/sdb1": "",
    "sys-class-block/md0/slaves/sdc1": "",
    "sys-class-block/sdg1/holders/dm-7": "",
    "sys-class-block/dm-7/slaves/sdg1": "",
}


@pytest.fixture(scope="module")
def in_use_hub():
    """As root the format would run the tools itself, so the refusals below are the last word; without root they
    are the route's. Either way only the stand-ins are on PATH."""
    from conftest import Program
    started = []

    def start(argv, env=None):
        started.append(Program(argv, env=env))
        return started[-1]

    hub = StorageHub(start, IN_USE, host_files=IN_USE_HOST)
    yield hub
    hub.close()
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


@pytest.fixture(scope="module")
def in_use_listing(in_use_hub):
    """The machine's listing, asked once: nothing below changes it, and each listing runs a stand-in per tool."""
    status, listing = in_use_hub.get("/api/v1/storage/disks")
    assert status == 200, listing
    return listing


@pytest.mark.parametrize("name, error", [
    ("sda1", "The BIOS boot partition. The machine does not start without it."),
    ("sda2", "The EFI system partition. The machine does not start without it."),
    ("sda3", BOOT_TEXT),
    ("sdb1", "A member of a RAID array; the array is listed on its own."),
    ("sdc1", "A member of a RAID array; the array is listed on its own."),
    ("sdd1", "A raw LVM container; its volumes are listed on their own."),
    ("sde1", "A raw encrypted container; its volumes are listed on their own."),
    ("sdf1", "A bcache device; the cached volume is listed on its own."),
    ("sdg1", "In use: dm-7 is built on it, and formatting it would destroy that too."),
    ("sdh1", "Swap space, not a filesystem."),
])
def test_nothing_the_machine_boots_or_runs_from_is_formatted(in_use_hub, in_use_listing, name, error):
    part = partitions(in_use_listing)[name]
    assert part["reason"] == error and "formattable" not in part and part["selectable"] is False
    assert in_use_listing["disks"][0]["bootDisk"] is True
    assert in_use_listing["recommended"]["partition"] == "sdz"
    reply = in_use_hub.post("/api/v1/storage/disks/format", {"partition": name, "confirm": name})
    assert reply == (409, {"ok": False, "error": error})
    assert in_use_hub.runs("wipefs") == [] and in_use_hub.runs("mkfs.ext4") == []


@pytest.mark.skipif(not IS_ROOT, reason="the hub runs wipefs itself only as root")
def test_a_wipefs_that_fails_stops_the_format_before_mkfs(in_use_hub):
    busy = "wipefs: error: /dev/sdz: probing initialization failed: Device or resource busy"
    in_use_hub.tell(wipefs={"exit": 1, "stderr": busy + "\n"})
    try:
        reply = in_use_hub.post("/api/v1/storage/disks/format", {"partition": "sdz", "confirm": "sdz"})
    finally:
        in_use_hub.tell()
    assert reply == (409, {"ok": False, "error": "could not format sdz: could not clear the old signatures of "
                                                 "/dev/sdz: " + busy})
    assert [r["args"] for r in in_use_hub.runs("wipefs")] == [["-a", "/dev/sdz"]]
    assert in_use_hub.runs("mkfs.ext4") == [] and in_use_hub.runs("mount") == []
