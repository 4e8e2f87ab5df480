"""Backups against the real nvhub: `nvhub backup` beside a running hub, the archive byte by byte, `nvhub restore`
and its refusals, a restore killed at each step of its swap, and `nvhub reset`. Whether a hub holds a folder is
asked of the folder's own lock, so hubs elsewhere on the machine play no part; systemctl is always the
stand-in."""

import gzip
import hashlib
import http.client
import io
import json
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tarfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "daemon"))
from conftest import SOURCE_DIR, binary, free_port  # noqa: E402
from test_daemon import LISTENING, request, start_hub  # noqa: E402

STANDINS = SOURCE_DIR / "tools" / "host_standins"
TOKEN = "backup-test-token"
ROOT = os.geteuid() == 0


def run(args, env=None, timeout=60):
    full = dict(os.environ, PATH=f"{STANDINS}:{os.environ['PATH']}", NVHUB_ADVERTISE="0")
    full.update(env or {})
    return subprocess.run([binary("nvhub"), *args], env=full, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def hub_state(tmp_path_factory):
    """A state folder after one start, with a paired device, a camera and a share's credentials."""
    state = tmp_path_factory.mktemp("template") / "state"
    env = dict(os.environ, NVHUB_STATE_DIR=str(state), NVHUB_ADDRESS="127.0.0.1", NVHUB_PORT=str(free_port()),
               NVHUB_ADVERTISE="0", NVHUB_GO2RTC="/nonexistent")
    hub = subprocess.Popen([binary("nvhub")], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in hub.stdout:
        if "listening on https://" in line:
            break
    hub.terminate()
    assert hub.wait(30) == 0
    con = sqlite3.connect(state / "nvhub.db")
    with con:
        con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                    "expires_at, revoked) VALUES ('phone', 'Phone', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                    "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                    (hashlib.sha256(TOKEN.encode()).hexdigest(),))
    con.close()
    (state / "shares").mkdir(mode=0o700)
    (state / "shares" / "nas1.cred").write_text("username=u\npassword=p\n")
    (state / "shares" / "notes.txt").write_text("not carried")
    (state / "keys" / "hub.key.part").write_text("a half-written key")
    (state / "keys" / "sub").mkdir()
    return state


def copy_state(hub_state, tmp_path):
    state = tmp_path / "state"
    shutil.copytree(hub_state, state, symlinks=True)
    return state


def hub_id_of(state):
    return (state / "keys" / "hub_id").read_text().strip()


def take_backup(state, to):
    out = run(["backup", "--state", str(state), "--to", str(to)])
    assert out.returncode == 0, out.stderr
    return pathlib.Path(re.search(r"^Wrote (.+) \(\d+ bytes, mode 0600\)$", out.stdout, re.M).group(1)), out


def members(archive):
    with tarfile.open(archive, "r:gz") as t:
        return [(m, t.extractfile(m).read()) for m in t.getmembers()]


def repack(archive, target, change):
    """The archive's members through `change` (a list of [name, bytes, type] to edit), packed again."""
    items = [[m.name, data, m.type] for m, data in members(archive)]
    items = change(items)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data, kind in items:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind == tarfile.SYMTYPE:
                info.linkname = "elsewhere"
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind != tarfile.SYMTYPE else None)
    target.write_bytes(gzip.compress(buf.getvalue()))
    return target


def test_a_backup_beside_a_running_hub_is_the_format_byte_by_byte(hub_state, tmp_path, start_program, hub_env):
    state = copy_state(hub_state, tmp_path)
    env = dict(hub_env, NVHUB_STATE_DIR=str(state))
    hub, port = start_hub(start_program, env)
    (tmp_path / "out").mkdir()
    archive, out = take_backup(state, tmp_path / "out")
    assert out.stdout.startswith(f"Backed up hub {hub_id_of(state)} from {state}\n"
                                 "  1 paired device(s), 0 camera(s), schema 25, hub 0.12.6\n")
    assert "This file IS this hub." in out.stdout and "  accelerators/ (manifests describing that box)" in out.stdout
    assert archive.parent == tmp_path / "out"
    assert re.fullmatch(rf"nvhub-backup-{hub_id_of(state)}-\d{{8}}-\d{{6}}\.tar\.gz", archive.name)
    assert archive.stat().st_mode & 0o777 == 0o600
    names = subprocess.run(["tar", "tzf", str(archive)], capture_output=True, text=True, check=True).stdout.split()
    keys = sorted(n for n in names if n.startswith("keys/"))
    assert names == ["manifest.json", *keys, "shares/nas1.cred", "nvhub.db"]
    assert "keys/hub.key.part" not in names and "keys/hub_id" in names
    got = members(archive)
    manifest_bytes = got[0][1]
    manifest = json.loads(manifest_bytes)
    assert manifest_bytes == json.dumps(manifest, indent=2, ensure_ascii=False).encode()
    assert list(manifest)[:3] == ["format", "formatVersion", "hubId"] and manifest["devices"] == 1
    assert list(manifest["entries"]) == names[1:]
    raw = gzip.decompress(archive.read_bytes())
    for info, data in got:
        header = raw[info.offset:info.offset + 512]
        assert header[100:108] == b"0000600\0" and header[108:116] == b"0000000\0"
        assert header[154:156] == b"  " and header[265:269] == b"root"
        if info.name != "manifest.json":
            entry = manifest["entries"][info.name]
            assert (entry["bytes"], entry["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    db = tmp_path / "snapshot.db"
    db.write_bytes(got[-1][1])
    assert sqlite3.connect(db).execute("PRAGMA user_version").fetchone()[0] == 25
    assert not [p for p in os.listdir(state) if p.startswith("nvhub.db.backup-")]
    assert request(port, "GET", "/api/v1/system/health")[0] == 200
    assert hub.stop() == 0


def test_a_folder_without_a_hub_has_nothing_to_back_up(tmp_path):
    (tmp_path / "empty").mkdir()
    out = run(["backup", "--state", str(tmp_path / "empty"), "--to", str(tmp_path)])
    assert out.returncode == 2
    assert out.stderr.startswith(f"NV-KEP-019: there is no hub in {tmp_path / 'empty'}: it has no keys/hub_id")
    assert os.listdir(tmp_path) == ["empty"]


@pytest.mark.parametrize("args", [["backup", "extra"], ["backup", "--force"], ["restore"], ["restore", "a", "b"],
                                  ["restore", "a", "--to", "x"], ["reset"], ["backup", "--state", "a", "--state", "b"],
                                  ["backup", "--to"], ["backup", "--bogus"]])
def test_malformed_commands_print_the_usage(args):
    out = run(args)
    assert (out.returncode, out.stderr.splitlines()[0]) == (64, "Usage:")


def test_restore_into_a_new_folder_is_that_hub_again(hub_state, tmp_path, start_program, hub_env):
    state = copy_state(hub_state, tmp_path)
    archive, _ = take_backup(state, tmp_path / "b.tar.gz")
    new = tmp_path / "deep" / "new"
    out = run(["restore", str(archive), "--state", str(new)])
    assert out.returncode == 0, out.stderr
    assert f"Restored into {new} (" in out.stdout and "Remote access: off, as the backup had it." in out.stdout
    for root, dirs, files in os.walk(new):
        assert os.stat(root).st_mode & 0o777 == 0o700, root
        for f in files:
            assert os.stat(os.path.join(root, f)).st_mode & 0o777 == 0o600, f
    assert not {"go2rtc.yaml", "wall.json", "host-profile.json"} & set(os.listdir(new))
    assert not [p for p in os.listdir(new) if p.startswith(".restore")]
    hub, port = start_hub(start_program, dict(hub_env, NVHUB_STATE_DIR=str(new)))
    old = start_program([binary("nvhub"), "--version"])  # the id and fingerprint lines come from the state
    old.wait()
    assert f"hub {hub_id_of(state)}, certificate " in hub.output
    assert (new / "keys" / "hub.crt").read_bytes() == (state / "keys" / "hub.crt").read_bytes()
    assert request(port, "GET", "/api/v1/cameras", token=TOKEN)[0] == 200
    assert hub.stop() == 0


@pytest.mark.skipif(not ROOT, reason="handing files to another user needs root")
def test_restore_into_a_folder_of_another_user_gives_it_every_file(hub_state, tmp_path):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    target = tmp_path / "owned"
    target.mkdir()
    os.chown(target, 4321, 4322)
    out = run(["restore", str(archive), "--state", str(target)])
    assert out.returncode == 0, out.stderr
    for root, dirs, files in os.walk(target):
        for p in [root, *(os.path.join(root, f) for f in files)]:
            st = os.lstat(p)
            assert (st.st_uid, st.st_gid) == (4321, 4322), p


def repack_listed(archive, target, change, manifest_change=None):
    """As repack, with the manifest's entries made to match the changed members (and `manifest_change` applied)."""
    def both(items):
        items = change(items)
        manifest = json.loads(items[0][1])
        for name, data, _ in items[1:]:
            manifest["entries"][name] = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if manifest_change:
            manifest_change(manifest)
        items[0][1] = json.dumps(manifest, indent=2).encode()
        return items
    return repack(archive, target, both)


def add_device(state, device_id, token=TOKEN):
    con = sqlite3.connect(state / "nvhub.db")
    with con:
        con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, "
                    "expires_at, revoked) VALUES (?, ?, 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                    "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                    (device_id, device_id, hashlib.sha256(token.encode()).hexdigest()))
    con.close()


def spoil_byte(items):
    name, data, kind = items[1]
    items[1] = [name, bytes([data[0] ^ 1]) + data[1:], kind]
    return items


REFUSALS = [
    ("a changed byte", spoil_byte, "NV-KEP-021: keys/", "does not match its checksum"),
    ("a member twice", lambda i: i[:2] + [i[1]] + i[2:], "NV-KEP-021: ", "appears twice"),
    ("an unlisted member", lambda i: i[:-1] + [["keys/extra", b"x", tarfile.REGTYPE]] + i[-1:], "NV-KEP-021: ",
     "keys/extra is not in the manifest"),
    ("a listed member missing", lambda i: [m for m in i if m[0] != "shares/nas1.cred"], "NV-KEP-021: ",
     "shares/nas1.cred is listed and missing"),
    ("the manifest not first", lambda i: i[1:2] + i[:1] + i[2:], "NV-KEP-021: ", "no manifest.json at the front"),
    ("a path out of the folder", lambda i: [(["../nvhub.db", *m[1:]] if m[0] == "nvhub.db" else m) for m in i],
     "NV-KEP-021: ", "../nvhub.db is not a file a hub backup may carry"),
    ("a link member", lambda i: i[:1] + [["keys/hub_id", b"", tarfile.SYMTYPE]] + i[1:], "NV-KEP-021: ",
     "keys/hub_id is not a regular file (type 2)"),
]


@pytest.mark.parametrize("what,change,code,text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_altered_archives_are_refused(hub_state, tmp_path, what, change, code, text):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    bad = repack(archive, tmp_path / "bad.tar.gz", change)
    out = run(["restore", str(bad), "--state", str(tmp_path / "new")])
    assert out.returncode == 2 and out.stderr.startswith(code) and text in out.stderr, out.stderr
    assert not (tmp_path / "new").exists()


def test_data_after_the_stream_is_refused_and_archive_text_is_shown_without_control_bytes(hub_state, tmp_path):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    trailing = tmp_path / "trailing.tar.gz"
    trailing.write_bytes(archive.read_bytes() + gzip.compress(b"more"))
    out = run(["restore", str(trailing), "--state", str(tmp_path / "new")])
    assert (out.returncode, out.stderr) == (2, "NV-KEP-021: this is not a hub backup: there is more data after the "
                                               "end of the gzip stream\n")
    assert not (tmp_path / "new").exists()

    def escape(manifest):
        manifest["hostname"] = "box\x1b]0;owned\x07\x1b[2J"
    shady = repack_listed(archive, tmp_path / "shady.tar.gz", lambda items: items, escape)
    out = run(["restore", str(shady), "--state", str(tmp_path / "new")])
    assert out.returncode == 0, out.stderr
    assert "\x1b" not in out.stdout and "\x07" not in out.stdout
    assert " from box?]0;owned??[2J, made " in out.stdout


@pytest.mark.skipif(not ROOT, reason="handing files to another user needs root")
def test_sixty_thousand_members_restore_and_go_to_the_folders_owner(hub_state, tmp_path):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    many = [[f"keys/k{i:05d}", b"%d" % i, tarfile.REGTYPE] for i in range(60000)]
    big = repack_listed(archive, tmp_path / "big.tar.gz", lambda items: items[:1] + many + items[1:])
    target = tmp_path / "owned"
    target.mkdir()
    os.chown(target, 4321, 4322)
    out = run(["restore", str(big), "--state", str(target)], timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert f"Restored into {target} (600" in out.stdout
    keys = target / "keys"
    assert len(os.listdir(keys)) >= 60000 and (keys / "k59999").read_bytes() == b"59999"
    for p in [keys, keys / "k00000", keys / "k59999", target / "nvhub.db"]:
        st = os.lstat(p)
        assert (st.st_uid, st.st_gid) == (4321, 4322), p


def test_a_newer_database_a_bomb_and_random_bytes_are_refused(hub_state, tmp_path):
    state = copy_state(hub_state, tmp_path)
    con = sqlite3.connect(state / "nvhub.db")
    con.execute("PRAGMA user_version = 26")
    con.close()
    archive, _ = take_backup(state, tmp_path / "b.tar.gz")
    out = run(["restore", str(archive), "--state", str(tmp_path / "new")])
    assert out.returncode == 2
    assert out.stderr.startswith("NV-KEP-020: this backup was made by hub 0.12.6 (schema 26) and this hub runs "
                                 "schema 25."), out.stderr
    # A well-formed archive whose database member holds far more zeros than the cap (shortened to 32 MB here),
    # in a small file: refused at the cap, read as a stream.
    bomb = tmp_path / "bomb.tar.gz"
    size = 256 << 20
    items = [[n, d, k] for n, d, k in ([m.name, data, m.type] for m, data in members(archive))]
    manifest = json.loads(items[0][1])
    manifest["entries"]["nvhub.db"] = {"bytes": size, "sha256": "0" * 64}
    with gzip.open(bomb, "wb", compresslevel=1) as f:
        with tarfile.open(fileobj=f, mode="w|", format=tarfile.USTAR_FORMAT) as t:
            for name, data, _ in [["manifest.json", json.dumps(manifest).encode(), None]] + items[1:-1]:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            info = tarfile.TarInfo("nvhub.db")
            info.size = size

            class Zeros(io.RawIOBase):
                left = size

                def readable(self):
                    return True

                def readinto(self, b):
                    n = min(len(b), self.left)
                    b[:n] = bytes(n)
                    self.left -= n
                    return n
            t.addfile(info, io.BufferedReader(Zeros(), 1 << 20))
    out = subprocess.run(["/usr/bin/time", "-f", "%M", binary("nvhub"), "restore", str(bomb), "--state",
                          str(tmp_path / "new")], env=dict(os.environ, PATH=f"{STANDINS}:{os.environ['PATH']}",
                                                            NVHUB_TEST_RESTORE_CAP_MB="32"),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 2 and "NV-KEP-021: this is not a hub backup: it unpacks to more than 32 MiB" in out.stderr
    peak_kb = int(out.stderr.strip().splitlines()[-1])
    assert peak_kb < 3 * 32 * 1024 + 40 * 1024, peak_kb
    random_file = tmp_path / "random.tar.gz"
    random_file.write_bytes(os.urandom(4096))
    out = run(["restore", str(random_file), "--state", str(tmp_path / "new")])
    assert out.returncode == 2 and out.stderr.startswith("NV-KEP-021: this is not a hub backup: ")
    out = run(["restore", str(tmp_path / "none.tar.gz"), "--state", str(tmp_path / "new")])
    assert (out.returncode, out.stderr) == (2, f"NV-KEP-021: no such file: {tmp_path / 'none.tar.gz'}\n")


def tree(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for f in files:
            p = os.path.join(root, f)
            out[os.path.relpath(p, folder)] = (pathlib.Path(p).read_bytes(), os.stat(p).st_mode)
    return out


def test_a_hub_in_use_is_replaced_only_when_forced(hub_state, tmp_path):
    source = copy_state(hub_state, tmp_path)
    archive, _ = take_backup(source, tmp_path / "b.tar.gz")
    other = tmp_path / "other"
    shutil.copytree(hub_state, other)
    (other / "go2rtc.yaml").write_text("old")
    # The hub that made the folder made its default recordings folder too.
    (other / "recordings").mkdir(exist_ok=True)
    (other / "recordings" / "keep.mkv").write_text("footage")
    before = tree(other)
    out = run(["restore", str(archive), "--state", str(other)])
    assert out.returncode == 2
    assert out.stderr.startswith(f"NV-KEP-020: {other} already holds hub {hub_id_of(other)} with 1 paired device(s) "
                                 "and 0 camera(s). Pass --force"), out.stderr
    assert tree(other) == before
    out = run(["restore", str(archive), "--state", str(other), "--force"])
    assert out.returncode == 0, out.stderr
    moved = re.search(r"The hub that was here was moved to (.+)\. Delete that folder", out.stdout).group(1)
    assert re.fullmatch(re.escape(str(other)) + r"/replaced-\d{8}-\d{6}", moved)
    assert sorted(os.listdir(moved)) == ["go2rtc.yaml", "keys", "nvhub.db", "shares"]
    assert (other / "recordings" / "keep.mkv").read_text() == "footage"


@pytest.mark.skipif(not ROOT, reason="a small tmpfs needs root")
def test_a_restore_that_runs_out_of_space_leaves_the_folder_as_it_was(hub_state, tmp_path):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    small = tmp_path / "small"
    small.mkdir()
    # An unclaimed hub's folder on a disk that cannot hold the restored database beside the old one.
    script = ('mount -t tmpfs -o size=160k nvsmall "$1" && mkdir -p "$1/s/keys" && echo old-id > "$1/s/keys/hub_id" '
              '&& head -c 60000 /dev/zero > "$1/s/filler" && ls -lR "$1/s" > "$1/before" 2>&1; '
              '"$2" restore "$3" --state "$1/s"; rc=$?; ls -lR "$1/s" > "$1/after" 2>&1; '
              'cmp -s "$1/before" "$1/after" && echo SAME; exit $rc')
    out = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(small),
                          binary("nvhub"), str(archive)], env=dict(os.environ, PATH=f"{STANDINS}:{os.environ['PATH']}"),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and "No space left on device" in out.stderr, out.stderr
    assert "SAME" in out.stdout


def test_a_running_hub_holds_its_own_folder_and_no_other(hub_state, tmp_path, start_program, hub_env):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    held = copy_state(hub_state, tmp_path / "run")
    hub, port = start_hub(start_program, dict(hub_env, NVHUB_STATE_DIR=str(held)))
    kept = (held / "keys" / "hub.key").read_bytes()
    for extra in ([], ["--force"]):
        out = run(["restore", str(archive), "--state", str(held), *extra])
        assert (out.returncode, out.stderr) == (2, "NV-KEP-020: the hub is running. Stop it first: sudo systemctl "
                                                   "stop nvhub\n")
    assert (held / "keys" / "hub.key").read_bytes() == kept
    assert not [p for p in os.listdir(held) if p.startswith(("replaced-", ".restore", "restore-"))]
    # Beside it, a folder no hub holds is restored and reset here, whatever the service manager says.
    fresh = tmp_path / "fresh"
    out = run(["restore", str(archive), "--state", str(fresh)], env={"NV_SYSTEMCTL_ACTIVE": "nvhub"})
    assert out.returncode == 0, out.stderr
    out = run(["reset", "--yes", "--state", str(fresh)], env={"NV_SYSTEMCTL_ACTIVE": "nvhub", "NVHUB_PORT": str(port)})
    assert out.returncode == 0 and out.stdout.startswith(f"Wiped {fresh} "), out.stdout + out.stderr
    assert request(port, "GET", "/api/v1/system/health")[0] == 200
    assert hub.stop() == 0
    out = run(["restore", str(archive), "--state", str(held), "--force"])
    assert out.returncode == 0, out.stderr


def test_a_hub_killed_a_moment_ago_is_in_use_by_what_its_log_holds(hub_state, tmp_path, start_program, hub_env):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    state = tmp_path / "killed"
    hub, _ = start_hub(start_program, dict(hub_env, NVHUB_STATE_DIR=str(state)))
    add_device(state, "late-phone")  # the hub's connection stays open: the pairing lives in the log only
    hub.stop(signal.SIGKILL)
    assert (state / "nvhub.db-wal").stat().st_size > 0
    before = tree(state)
    out = run(["restore", str(archive), "--state", str(state)])
    assert out.returncode == 2, out.stdout
    assert out.stderr.startswith(f"NV-KEP-020: {state} already holds hub {hub_id_of(state)} with 1 paired "
                                 "device(s) and 0 camera(s). Pass --force"), out.stderr
    assert tree(state) == before
    # A database that does not read counts as in use too.
    (state / "nvhub.db").write_bytes(b"SQLite format 3\0" + os.urandom(8192))
    (state / "nvhub.db-wal").unlink()
    before = tree(state)
    out = run(["restore", str(archive), "--state", str(state)])
    assert out.returncode == 2 and "already holds hub" in out.stderr, out.stderr
    assert tree(state) == before


def test_a_backup_whose_database_does_not_open_is_refused_and_changes_nothing(hub_state, tmp_path):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")

    def garbage_pages(items):
        return [[n, (d[:100] + os.urandom(len(d) - 100)) if n == "nvhub.db" else d, k] for n, d, k in items]

    def no_tables(items):
        empty = tmp_path / "empty.db"
        con = sqlite3.connect(empty)
        con.execute("PRAGMA user_version = 25")
        con.execute("CREATE TABLE other (x)")
        con.close()
        return [[n, empty.read_bytes() if n == "nvhub.db" else d, k] for n, d, k in items]

    other = copy_state(hub_state, tmp_path / "over")
    for change, text in [(garbage_pages, "NV-KEP-021: nvhub.db "), (no_tables, "NV-KEP-021: nvhub.db has no table")]:
        bad = repack_listed(archive, tmp_path / "bad.tar.gz", change)
        out = run(["restore", str(bad), "--state", str(tmp_path / "new")])
        assert out.returncode == 2 and out.stderr.startswith(text), out.stderr
        assert "Restored" not in out.stdout and not (tmp_path / "new").exists()
        before = tree(other)
        out = run(["restore", str(bad), "--state", str(other), "--force"])
        assert out.returncode == 2 and out.stderr.startswith(text), out.stderr
        assert tree(other) == before and not [p for p in os.listdir(other) if p.startswith(("replaced-", ".restore"))]


@pytest.fixture(scope="module")
def old_hub(tmp_path_factory):
    """A hub of its own identity with one paired device of its own: the hub a restore replaces."""
    state = tmp_path_factory.mktemp("old") / "state"
    env = dict(os.environ, NVHUB_STATE_DIR=str(state), NVHUB_ADDRESS="127.0.0.1", NVHUB_PORT=str(free_port()),
               NVHUB_ADVERTISE="0", NVHUB_GO2RTC="/nonexistent")
    hub = subprocess.Popen([binary("nvhub")], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in hub.stdout:
        if "listening on https://" in line:
            break
    hub.terminate()
    assert hub.wait(30) == 0
    add_device(state, "old-phone", "old-token")
    (state / "go2rtc.yaml").write_text("old")
    return state


def devices_in(state):
    con = sqlite3.connect(state / "nvhub.db")
    try:
        return [r[0] for r in con.execute("SELECT id FROM devices ORDER BY id")]
    finally:
        con.close()


def test_a_restore_killed_at_any_step_leaves_the_old_hub_or_the_restored_one(hub_state, old_hub, tmp_path,
                                                                            start_program, hub_env):
    archive, _ = take_backup(copy_state(hub_state, tmp_path), tmp_path / "b.tar.gz")
    restored = (hub_id_of(hub_state), (hub_state / "keys" / "hub.crt").read_bytes(), ["phone"])
    old = (hub_id_of(old_hub), (old_hub / "keys" / "hub.crt").read_bytes(), ["old-phone"])
    outcomes = []
    for step in range(1, 40):
        state = tmp_path / f"step{step}" / "state"
        shutil.copytree(old_hub, state)
        out = run(["restore", str(archive), "--state", str(state), "--force"],
                  env={"NVHUB_TEST_RESTORE_KILL_AT": str(step)})
        killed = out.returncode == -signal.SIGKILL
        assert killed or out.returncode == 0, out.stderr
        hub, port = start_hub(start_program, dict(hub_env, NVHUB_STATE_DIR=str(state)))
        health = request(port, "GET", "/api/v1/system/health")[1]
        assert hub.stop() == 0
        found = (hub_id_of(state), (state / "keys" / "hub.crt").read_bytes(), devices_in(state))
        assert found in (old, restored), (step, found[0], found[2])
        assert health["hubId"] == found[0] and health["paired"] == 1
        assert not [p for p in os.listdir(state) if p.startswith((".restore", "restore-journal"))], step
        outcomes.append(found == restored)
        if not killed:
            break
    else:
        pytest.fail("the restore was still killed at its 39th step")
    # Killed before its journal, it is the old hub; killed once the journal exists, the restored one.
    assert outcomes[0] is False and outcomes[-1] is True and len(outcomes) > 4


def test_reset_wipes_a_stopped_hub_and_asks_a_running_one(hub_state, tmp_path, start_program, hub_env):
    state = copy_state(hub_state, tmp_path)
    recordings = state / "recordings"
    (recordings / "clips").mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("keep")
    os.symlink(outside, state / "linked")
    (state / "wall-screen.json").write_text("{}")
    before = sorted(os.listdir(state))
    out = run(["reset", "--state", str(state)])
    assert out.returncode == 64 and sorted(os.listdir(state)) == before
    out = run(["reset", "--yes", "--state", str(state)])
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(f"Wiped {state} and the hub's own folders in {recordings}.\n")
    assert os.listdir(state) == ["wall-screen.json"]
    assert (outside / "precious").read_text() == "keep"

    running = copy_state(hub_state, tmp_path / "run")
    other = copy_state(hub_state, tmp_path / "other")
    (other / "keys" / "hub_id").write_text("another-hub\n")
    env = dict(hub_env, NVHUB_STATE_DIR=str(running), PATH=f"{STANDINS}:{os.environ['PATH']}",
               NV_SYSTEMD_RUN_LOG=str(tmp_path / "systemd-run.log"))
    hub, port = start_hub(start_program, env)
    # Another hub's folder beside the running one is no business of the running hub: it is wiped here.
    out = run(["reset", "--yes", "--state", str(other)], env={"NVHUB_PORT": str(port)})
    assert out.returncode == 0 and out.stdout.startswith(f"Wiped {other} "), out.stderr
    assert os.listdir(other) == []
    assert hub.proc.poll() is None and (running / "keys" / "hub_id").exists()
    out = run(["reset", "--yes", "--state", str(running)], env={"NVHUB_PORT": str(port)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("The hub is wiping itself to new and will start again unclaimed.\n"
                          "Scan the code on its screen with Norvalight to set it up.\n")
    assert hub.wait(timeout=40) == 0
    assert "reset: done; this hub starts again as new" in hub.output


def test_the_download_is_the_same_archive_and_leaves_no_snapshot(hub_state, tmp_path, start_program, hub_env):
    state = copy_state(hub_state, tmp_path)
    hub, port = start_hub(start_program, dict(hub_env, NVHUB_STATE_DIR=str(state)))
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    con = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    con.request("GET", "/api/v1/system/backup")
    res = con.getresponse()
    body = res.read()
    con.close()
    assert res.status == 200
    assert res.getheader("content-type") == "application/gzip" and res.getheader("cache-control") == "no-store"
    assert re.fullmatch(rf'attachment; filename="nvhub-backup-{hub_id_of(state)}-\d{{8}}-\d{{6}}\.tar\.gz"',
                        res.getheader("content-disposition"))
    hub.wait_for("backup of hub .* downloaded by localhost")
    assert not [p for p in os.listdir(state) if p.startswith("nvhub.db.backup-")]
    assert request(port, "GET", "/api/v1/system/backup", token="not-a-token")[0] == 401
    assert hub.stop() == 0
    archive = tmp_path / "download.tar.gz"
    archive.write_bytes(body)
    out = run(["restore", str(archive), "--state", str(tmp_path / "from-download")])
    assert out.returncode == 0, out.stderr
