"""The disk routes against the real nvhub with the disk tools' stand-ins: the catalogue and its verdicts, the
format route's refusals, formatting and choosing a disk as root (in a private mount namespace) and through the
root helper as an unprivileged user. No real device is touched."""

import re

import pytest

from storage_hub import IS_ROOT, SDB_UUID, UNPRIVILEGED, FakeHelper, StorageHub, formatted, machine, node, GB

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
