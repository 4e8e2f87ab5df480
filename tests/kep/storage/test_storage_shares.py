"""The share routes against the real nvhub as root in a private mount namespace: the stand-in mount records its
arguments and puts a tmpfs at the share's mount point (no SMB server is used), or fails as told."""

import json
import os
import re
import shutil
import stat
import subprocess
import urllib.parse

import pytest

from storage_hub import GB, IS_ROOT, StorageHub, machine, node, request

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="mounting needs root and a mount namespace")


def share_id(share):
    """FNV-1a, 32 bits, over the UTF-16 code units of the share in lower case."""
    h = 2166136261
    raw = share.lower().encode("utf-16-le")
    for i in range(0, len(raw), 2):
        h ^= raw[i] | raw[i + 1] << 8
        h = (h * 16777619) & 0xFFFFFFFF
    return f"{h:08x}"


ID = share_id("//nas/footage")
MP = "/mnt/norvalight-share-" + ID
OPTIONS = "uid=0,gid=0,file_mode=0660,dir_mode=0770,soft,echo_interval=15,iocharset=utf8"


@pytest.fixture(scope="module")
def hub():
    from conftest import Program
    started = []

    def start(argv, env=None):
        started.append(Program(argv, env=env))
        return started[-1]

    h = StorageHub(start, machine(), namespace=True, mounts=[("/dev/sdg1", "/srv/rec")], hostname="Cam-Box")
    yield h
    h.close()
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def mounted(hub, mountpoint):
    return f" {mountpoint} " in hub.in_namespace("cat /proc/self/mounts")


def credentials(hub):
    return hub.state / "shares" / (ID + ".cred")


@pytest.mark.parametrize("body, error", [
    ({"share": "//nas/footage", "username": "u\nx", "password": "p"}, "the name, password and domain must each be one line"),
    ({"share": "//nas/footage", "username": "u", "password": "p\rq"}, "the name, password and domain must each be one line"),
    ({"share": "//nas/footage", "username": "u", "password": "p\0q"}, "the name, password and domain must each be one line"),
    ({"share": "//nas/footage", "username": "u", "password": "  p\n"}, "the name, password and domain must each be one line"),
    ({"share": "//nas/../x"}, "share must be the share's path, like //nas/footage"),
    ({"share": "//-nas/x"}, "share must be the share's path, like //nas/footage"),
    ({"share": "//nas/a:b"}, "share must be the share's path, like //nas/footage"),
    ({"share": "//nas"}, "share must be the share's path, like //nas/footage"),
    ({"share": 5}, "share must be the share's path, like //nas/footage"),
])
def test_a_refused_share_or_value_writes_nothing(hub, body, error):
    assert hub.post("/api/v1/storage/shares/use", body) == (400, {"ok": False, "error": error})
    assert not (hub.state / "shares").exists()
    assert hub.runs("mount") == []


def test_a_mount_that_fails_leaves_no_credentials_file(hub):
    hub.tell(mount={"exit": 32})
    try:
        reply = hub.post("/api/v1/storage/shares/use", {"share": "//nas/footage", "username": "u", "password": "p"})
    finally:
        hub.tell()
    assert reply == (409, {"ok": False, "error": "could not mount //nas/footage: mount exited 32"})
    assert not credentials(hub).exists() and not credentials(hub).with_suffix(".cred.part").exists()


def test_choosing_a_share_mounts_it_with_an_owner_only_credentials_file(hub):
    status, reply = hub.post("/api/v1/storage/shares/use",
                             {"share": "smb://NAS/Footage/", "username": "u", "password": "p w"})
    assert status == 200, reply
    cred = credentials(hub)
    assert hub.runs("mount")[-1]["args"] == ["-t", "cifs", "//NAS/Footage", MP, "-o",
                                             f"credentials={cred}," + OPTIONS]
    assert stat.S_IMODE(cred.stat().st_mode) == 0o600
    assert stat.S_IMODE((hub.state / "shares").stat().st_mode) == 0o700
    assert cred.read_text() == "username=u\npassword=p w\n"
    assert reply["directory"] == MP + "/footage" and reply["share"] == "//NAS/Footage"
    assert reply["sharedSpace"] is True and reply["folder"] == "footage" and "folderWhy" not in reply
    assert (hub.setting("recording.share"), hub.setting("recording.shareUser"),
            hub.setting("recording.shareMountpoint")) == ("//NAS/Footage", "u", MP)
    hub.proc.wait_for(re.escape(f"recording share chosen: //NAS/Footage (as u) at {MP}/footage"))
    assert "p w" not in hub.proc.output
    status, state = hub.get("/api/v1/storage/shares")
    assert state["current"] == {"share": "//NAS/Footage", "host": "NAS", "username": "u", "mountpoint": MP,
                                "guest": False}
    assert state["cifsTool"] is True and state["canMount"] is True and state["platform"] == "linux"


def test_choosing_the_same_share_again_with_a_failing_mount_keeps_the_first(hub):
    hub.tell(mount={"exit": 1, "stderr": "mount error(13): Permission denied"})
    try:
        status, reply = hub.post("/api/v1/storage/shares/use",
                                 {"share": "//nas/footage", "username": "other", "password": "x"})
    finally:
        hub.tell()
    assert (status, reply["error"]) == (409, "could not mount //nas/footage: mount error(13): Permission denied")
    assert mounted(hub, MP)
    assert credentials(hub).read_text() == "username=u\npassword=p w\n"
    assert hub.runs("umount") == []
    assert hub.setting("recording.share") == "//NAS/Footage"


def test_forgetting_the_share_is_refused_while_recording_lives_there_then_unmounts_it(hub):
    assert hub.post("/api/v1/storage/shares/current", None)[0] == 404  # no POST route: the table's not-found
    status, reply = request(hub.port, "DELETE", "/api/v1/storage/shares/current")
    assert (status, reply["error"]) == (409, "recording lives on //NAS/Footage; choose another disk first")
    status, moved = request(hub.port, "PUT", "/api/v1/recordings/settings", {"directory": "/srv/rec/footage"})
    assert status == 200, moved
    status, reply = request(hub.port, "DELETE", "/api/v1/storage/shares/current")
    assert (status, reply) == (200, {"ok": True, "forgotten": "//NAS/Footage"}) or reply == {
        "forgotten": "//NAS/Footage", "ok": True}
    assert hub.runs("umount")[-1]["args"] == ["-l", MP]
    assert not credentials(hub).exists()
    assert hub.setting("recording.share") is None and hub.setting("recording.shareUser") is None
    assert request(hub.port, "DELETE", "/api/v1/storage/shares/current") == (
        404, {"ok": False, "error": "no share is chosen"})


def test_a_guest_share_holding_another_hubs_footage_gets_a_folder_named_after_the_host(hub, tmp_path):
    seed = tmp_path / "seed"
    (seed / "footage").mkdir(parents=True)
    (seed / "footage" / ".norvalight-hub").write_text("another-hub-id\n")
    hub.tell(mount={"seed": str(seed)})
    try:
        status, reply = hub.post("/api/v1/storage/shares/use", {"share": "//nas/guests"})
    finally:
        hub.tell()
    assert status == 200, reply
    mp = "/mnt/norvalight-share-" + share_id("//nas/guests")
    assert hub.runs("mount")[-1]["args"] == ["-t", "cifs", "//nas/guests", mp, "-o", "guest," + OPTIONS]
    assert reply["folder"] == "cam-box" and reply["directory"] == mp + "/cam-box"
    assert reply["folderWhy"] == ("This share already holds a footage folder that is not this Hub's (another Hub "
                                  "records there). Two Hubs writing into one folder would mix their footage, because "
                                  "camera ids are the cameras' own, so this Hub records into cam-box/ instead.")
    assert hub.setting("recording.shareUser") is None
    assert not list((hub.state / "shares").glob("*.cred"))


def script_values(script):
    """What bash makes of the script's SHARE= and NAME= lines alone."""
    lines = [line for line in script.split("\n") if line.startswith(("SHARE=", "NAME="))]
    out = subprocess.run(["bash", "-c", "\n".join(lines) + '\nprintf "%s\\n%s" "$SHARE" "$NAME"'],
                         capture_output=True, text=True, timeout=10)
    return out.stdout.split("\n")


def test_the_host_script_quotes_its_values_and_parses(hub):
    status, reply = hub.get("/api/v1/storage/shares/host-script?server=smb://nas/&folder=footage&user=o%27brien")
    assert status == 200
    assert reply["share"] == "//nas/footage" and reply["proxmox"] is False and reply["landing"] == "/mnt/share"
    script = reply["script"]
    assert subprocess.run(["bash", "-n"], input=script, text=True, timeout=10).returncode == 0
    assert script_values(script) == ["//nas/footage", "o'brien"]
    assert "password=" not in script.split("printf 'username")[0]
    assert script.endswith("Now hand $MP to the container as /mnt/share.\"\nNORVALIGHT\nbash /tmp/norvalight-share.sh")
    assert reply["says"].startswith("Mounts //nas/footage as o'brien. The password is asked for on the host")
    status, refused = hub.get("/api/v1/storage/shares/host-script?server=nas/footage&folder=")
    assert status == 200 and refused["share"] is None
    assert refused["refusal"] == ("The server is its name or address alone, like nas.local. The shared folder goes in "
                                  "the next field.")
    assert script_values(refused["script"]) == ["", ""]
    assert hub.get("/api/v1/storage/shares/host-script?server=nas&folder=f&user=a%0Ab") == (
        400, {"ok": False, "error": "the user name must be one line"})


@pytest.mark.parametrize("files, ending", [
    ({"dockerenv": ""}, 'echo "Mounted. Now run the Hub with  -v $MP:/mnt/share"'),
    ({"init-environ": "container=lxc\0", "osrelease": "6.8.12-4-pve\n"},
     'echo "Done. The Hub restarts with $SHARE at /mnt/share: choose it under Change disk."'),
])
def test_in_a_container_the_script_ends_with_what_that_host_needs(start_program, files, ending):
    h = StorageHub(start_program, machine(), unprivileged=True, host_files=files)
    try:
        status, reply = h.get("/api/v1/storage/shares/host-script?server=nas&folder=footage&user=")
        assert status == 200
        script = reply["script"]
        assert subprocess.run(["bash", "-n"], input=script, text=True, timeout=10).returncode == 0
        assert script.split("\n")[-3] == ending
        if "osrelease" in files:
            assert "pct reboot" in script and reply["proxmox"] is True and reply["container"] == "lxc"
        assert h.post("/api/v1/storage/shares/use", {"share": "//nas/footage"})[1]["error"] == (
            "this hub runs in a container and cannot mount a share; mount it on the host and hand it in")
    finally:
        h.close()


def test_at_start_a_chosen_share_whose_folder_is_missing_is_mounted_again(start_program, tmp_path):
    settings = {"recording.share": "//nas/footage", "recording.shareUser": "u", "recording.shareMountpoint": MP,
                "recording.directory": MP + "/footage"}
    h = StorageHub(start_program, machine(), namespace=True, settings=settings)
    try:
        h.proc.wait_for(re.escape(f"recording share remounted: //nas/footage at {MP}"))
        assert h.runs("mount")[-1]["args"] == ["-t", "cifs", "//nas/footage", MP, "-o",
                                               f"credentials={h.state}/shares/{ID}.cred," + OPTIONS]
    finally:
        h.close()
    # A share path that does not answer: the existence check gives up at the guard's limit and the start goes on
    # to listen (the other start-up steps behind the guard give up too); nothing is mounted on no answer.
    switch = tmp_path / "hang"
    switch.touch()
    h = StorageHub(start_program, machine(), namespace=True, settings=settings,
                   env={"NVHUB_TEST_FOOTAGE_HANG": str(switch)})
    try:
        assert h.runs("mount") == []
        assert "recording share" not in h.proc.output
    finally:
        switch.unlink()
        h.close()


def test_a_password_is_kept_exactly_blanks_and_all(hub):
    status, reply = hub.post("/api/v1/storage/shares/use",
                             {"share": "//nas/spaced", "username": " u ", "password": "  spaced pw  "})
    assert status == 200, reply
    cred = hub.state / "shares" / (share_id("//nas/spaced") + ".cred")
    # mount.cifs takes a line's value from after its first "=" up to the line feed, blanks included.
    assert cred.read_text() == "username=u\npassword=  spaced pw  \n"
    assert hub.runs("mount")[-1]["args"][-1].startswith(f"credentials={cred},")
    assert "spaced pw" not in hub.proc.output


def run_pasted(script, box):
    """Runs the script as the root shell it is pasted into would, in a private mount namespace whose /tmp is `box`
    and whose PATH holds only cat and a stand-in bash that records what it was asked to run. Gives what the paste
    printed, the runs of that bash, and the file its heredoc wrote."""
    box.mkdir()
    tools = box / "bin"
    tools.mkdir()
    (tools / "cat").symlink_to(shutil.which("cat"))
    (tools / "bash").write_text('#!/bin/sh\nprintf "%s\\n" "$*" >> /tmp/bash-runs\n')
    (tools / "bash").chmod(0o755)
    out = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          'mount --bind "$1" /tmp && cd /tmp && PATH=/tmp/bin exec /bin/bash -c "$2"', "sh",
                          str(box), script], capture_output=True, text=True, timeout=30)
    runs = (box / "bash-runs").read_text() if (box / "bash-runs").exists() else ""
    written = box / "norvalight-share.sh"
    return out.stdout + out.stderr, runs, written.read_text() if written.exists() else None


def assert_pasted_safely(script, box):
    lines = script.split("\n")
    assert lines[0] == "cat > /tmp/norvalight-share.sh <<'NORVALIGHT'"
    assert lines[-2:] == ["NORVALIGHT", "bash /tmp/norvalight-share.sh"]
    assert lines.count("NORVALIGHT") == 1
    printed, runs, written = run_pasted(script, box)
    assert printed == "" and runs == "/tmp/norvalight-share.sh\n"
    # Everything between the first line and the end word went into the file, and nothing else ran.
    assert written == "\n".join(lines[1:-2]) + "\n"
    assert subprocess.run(["bash", "-n", str(box / "norvalight-share.sh")], timeout=10).returncode == 0


@pytest.mark.parametrize("user", [
    "o'brien", 'a"b', "$(echo INJECTED)", "`echo INJECTED`", "x; echo INJECTED", "x'; echo INJECTED; '",
    "NORVALIGHT", "$HOME ${IFS} \\ ! #", "'\\''",
])
def test_no_user_name_can_break_out_of_the_host_script(hub, tmp_path, user):
    status, reply = hub.get("/api/v1/storage/shares/host-script?server=nas&folder=footage&user=" +
                            urllib.parse.quote(user, safe=""))
    assert status == 200, reply
    assert_pasted_safely(reply["script"], tmp_path / "box")
    assert script_values(reply["script"]) == ["//nas/footage", user]


@pytest.mark.parametrize("folder", ["$(echo INJECTED)", "`echo INJECTED`", "it's here", "a;b&c"])
def test_no_folder_can_break_out_of_the_host_script(hub, tmp_path, folder):
    status, reply = hub.get("/api/v1/storage/shares/host-script?server=nas&user=u&folder=" +
                            urllib.parse.quote(folder, safe=""))
    assert status == 200 and reply["share"] == "//nas/" + folder, reply
    assert_pasted_safely(reply["script"], tmp_path / "box")
    assert script_values(reply["script"]) == ["//nas/" + folder, "u"]


@pytest.mark.parametrize("user, error", [
    ("a\nNORVALIGHT\necho INJECTED", "the user name must be one line"),
    ("a\rb", "the user name must be one line"),
    ("a\0b", "the user name must be one line"),
    ("a\x1b[201~echo INJECTED", "the user name cannot hold control characters"),
    ("a\tb", "the user name cannot hold control characters"),
])
def test_a_user_name_with_control_characters_gets_no_script(hub, user, error):
    assert hub.get("/api/v1/storage/shares/host-script?server=nas&folder=footage&user=" +
                   urllib.parse.quote(user, safe="")) == (400, {"ok": False, "error": error})


PROXMOX_GUEST = {"init-environ": "container=lxc\0", "osrelease": "6.8.12-4-pve\n"}


@pytest.fixture
def guest_hub():
    from conftest import Program
    started, hubs = [], []

    def make(hostname):
        def start(argv, env=None):
            started.append(Program(argv, env=env))
            return started[-1]
        hubs.append(StorageHub(start, machine(), namespace=True, host_files=PROXMOX_GUEST, hostname=hostname))
        return hubs[-1]

    yield make
    for h in hubs:
        h.close()
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def test_a_host_name_that_could_end_the_heredoc_is_refused(guest_hub):
    h = guest_hub("ct\nNORVALIGHT\necho INJECTED")
    assert h.get("/api/v1/storage/shares/host-script?server=nas&folder=footage&user=u") == (409, {
        "ok": False, "error": "This Hub's host name cannot go into the host script: the script finds the container "
                              "by it, and a host name is letters, digits, hyphens and dots. Rename the container, "
                              "then copy again."})


def test_a_proxmox_guest_script_carries_its_host_name_quoted(guest_hub, tmp_path):
    h = guest_hub("cam-box.lan")
    status, reply = h.get("/api/v1/storage/shares/host-script?server=nas&folder=footage&user=u")
    assert status == 200 and reply["proxmox"] is True, reply
    assert "HUB='cam-box.lan'   # this Hub's container" in reply["script"].split("\n")
    assert_pasted_safely(reply["script"], tmp_path / "box")
