"""The storage status route and the disk steps at start, against the real nvhub with the disk tools' stand-ins:
a df that never ends, a recording path that is gone, the chosen disk remounted, labelled disks and a container."""

import os
import re
import threading
import time

import pytest

from storage_hub import GB, IS_ROOT, SDB_UUID, StorageHub, connection, machine, node


@pytest.fixture
def hubs():
    made = []
    yield made
    for h in made:
        h.close()


def test_a_df_that_never_ends_holds_up_neither_the_api_nor_leaves_a_child(start_program, hubs):
    fixture = machine([node("sdg", 200 * GB, type_="disk", children=[
        node("sdg1", 200 * GB, "ext4", "/srv", uuid="44444444-5555-6666-7777-888888888888")])])
    hub = StorageHub(start_program, fixture, unprivileged=True,
                     env={"NV_STANDIN_DF_HANG": "1", "NVHUB_RECORDINGS": "/nonexistent/x"})
    hubs.append(hub)
    began = time.monotonic()
    status, body = hub.get("/api/v1/system/storage")
    assert status == 200 and time.monotonic() - began < 12
    assert body == {"ok": True, "storage": None, "problem": "missing", "path": "/nonexistent/x", "nearest": "/"}

    answer = {}
    listing = threading.Thread(target=lambda: answer.update(reply=hub.get("/api/v1/storage/disks")))
    began = time.monotonic()
    listing.start()
    conn = connection(hub.port)
    conn.request("GET", "/api/v1/system/health")
    conn.getresponse().read()
    while not hub.runs("df"):
        assert time.monotonic() - began < 5, "the listing never asked df"
        time.sleep(0.02)
    # Timed on one open connection, so that the TLS handshake of a loaded test machine is not counted.
    took = []
    for _ in range(5):
        t = time.monotonic()
        conn.request("GET", "/api/v1/system/health")
        res = conn.getresponse()
        res.read()
        assert res.status == 200
        took.append(time.monotonic() - t)
    conn.close()
    assert listing.is_alive(), "the listing did not wait for df"
    assert sorted(took)[2] < 0.1 and max(took) < 1, took
    listing.join(20)
    took = time.monotonic() - began
    status, body = answer["reply"]
    assert status == 200 and 4.5 < took < 12
    sdg1 = [p for d in body["disks"] for p in d["partitions"] if p["name"] == "sdg1"][0]
    assert sdg1["selectable"] is True and "totalBytes" not in sdg1
    for run in hub.runs("df"):
        assert not os.path.exists(f"/proc/{run['pid']}"), f"df {run['pid']} is still there"


def test_an_lsblk_that_does_not_answer_is_told_apart_from_one_that_fails(start_program, hubs):
    hub = StorageHub(start_program, machine(), unprivileged=True,
                     env={"NV_STANDIN_LSBLK_EXIT": "32",
                          "NV_STANDIN_LSBLK_STDERR": "lsblk: failed to access sysfs directory: /sys/dev/block\n"})
    hubs.append(hub)
    hub.proc.wait_for(re.escape("labelled disk: not adopting; this host cannot list its disks"))
    status, body = hub.get("/api/v1/storage/disks")
    assert (status, body["error"]) == (501, "this host cannot enumerate disks (no lsblk to ask)")

    # A busy or stuck host: lsblk is there and never answers. It is stopped at its limit and said to be slow.
    hub.tell(lsblk={"hang": True})
    status, body = hub.get("/api/v1/storage/disks", timeout=120)
    assert (status, body["error"]) == (503, "lsblk did not answer within 30 s; the disks cannot be listed right now")
    hub.proc.wait_for(re.escape("disks: lsblk did not answer within 30 s; it was stopped"))
    hung = hub.runs("lsblk")[-1]["pid"]
    assert not os.path.exists(f"/proc/{hung}"), f"lsblk {hung} is still there"


def test_a_chosen_disk_whose_folder_is_missing_is_mounted_again_at_start(start_program, hubs):
    if not IS_ROOT:
        pytest.skip("mounting needs root and a mount namespace")
    directory = "/mnt/norvalight-0f1e2d3c4b5a6978/footage"
    hub = StorageHub(start_program, machine(), namespace=True,
                     settings={"recording.diskUuid": SDB_UUID, "recording.directory": directory})
    hubs.append(hub)
    hub.proc.wait_for(re.escape("recording disk remounted at /mnt/norvalight-0f1e2d3c4b5a6978"))
    assert [r["args"] for r in hub.runs("mount")] == [["UUID=" + SDB_UUID, "/mnt/norvalight-0f1e2d3c4b5a6978"]]
    assert hub.in_namespace("grep -c ' /mnt/norvalight-0f1e2d3c4b5a6978 ' /proc/self/mounts").strip() == "1"


def labelled(name, uuid):
    return node(name, 500 * GB, type_="disk", children=[node(name + "1", 500 * GB, "ext4", uuid=uuid,
                                                             label="norvalight")])


def test_two_labelled_disks_are_not_adopted_and_named(start_program, hubs):
    fixture = machine([labelled("sdh", "55555555-0000-0000-0000-000000000001"),
                       labelled("sdi", "55555555-0000-0000-0000-000000000002")])
    hub = StorageHub(start_program, fixture, unprivileged=True)
    hubs.append(hub)
    hub.proc.wait_for(re.escape("labelled disk: not adopting; 2 disks carry the norvalight label (sdh1, sdi1), and "
                                "which one is a person's choice"))
    assert hub.setting("recording.directory") is None
    # A labelled disk is what the hub recommends, and it was there at the first read: not fresh.
    status, disks = hub.get("/api/v1/storage/disks")
    assert status == 200 and "recommended" in disks, (status, disks)
    rec = disks["recommended"]
    assert (rec["partition"], rec["action"], rec["fresh"]) == ("sdh1", "use", False)
    assert rec["reason"] == "Labelled norvalight, the name this Hub gives a disk it formats. Using it erases nothing."


def test_one_labelled_disk_is_adopted_at_start(start_program, hubs):
    if not IS_ROOT:
        pytest.skip("mounting needs root and a mount namespace")
    uuid = "55555555-0000-0000-0000-000000000001"
    hub = StorageHub(start_program, machine([labelled("sdh", uuid)]), namespace=True)
    hubs.append(hub)
    hub.proc.wait_for(re.escape("labelled disk: adopted sdh1 (" + uuid + "); recordings go to "
                                "/mnt/norvalight-5555555500000000/footage"))
    assert hub.setting("recording.directory") == "/mnt/norvalight-5555555500000000/footage"
    assert hub.setting("recording.diskUuid") == uuid


def test_in_a_container_nothing_is_recommended_or_adopted(start_program, hubs):
    hub = StorageHub(start_program, machine([labelled("sdh", "55555555-0000-0000-0000-000000000001")]),
                     unprivileged=True, host_files={"init-environ": "HOME=/\0container=lxc\0"})
    hubs.append(hub)
    hub.proc.wait_for(re.escape("labelled disk: not adopting; this hub runs in a lxc container and the host hands "
                                "its disks in"))
    status, listing = hub.get("/api/v1/storage/disks")
    assert status == 200 and listing["container"] == "lxc" and "recommended" not in listing
    assert "containerHost" not in listing
    assert hub.runs("mount") == []
