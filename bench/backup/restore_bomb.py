#!/usr/bin/python3
"""`nvhub restore` of a gzip bomb: a well-formed archive of a few megabytes whose database member claims and holds
2 GiB of zeros (manifest first, sizes that agree), so the restore reads all the way to its unpack cap.

    bench/backup/restore_bomb.py [build-dir]   (default build/release; BOMB_GIB=2)

Prints the archive's size, what it unpacks to, the command's exit code, its first line on standard error, the
seconds it took and its peak RSS (from the kernel's account of the finished process); the goal is a peak under
64 MB whatever the archive unpacks to. Only comparable on a quiet machine."""

import hashlib
import io
import json
import os
import pathlib
import resource
import subprocess
import sys
import tarfile
import tempfile
import time
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench_env import prepare  # noqa: E402

prepare()

from conftest import binary  # noqa: E402

GIB = int(os.environ.get("BOMB_GIB", "2"))
GOAL_KB = 64 * 1024


def header(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    info.mode = 0o600
    return info.tobuf(format=tarfile.USTAR_FORMAT)


def member(name, data):
    return header(name, len(data)) + data + bytes(-len(data) % 512)


def write_bomb(path):
    size = GIB << 30
    chunk = bytes(1 << 20)
    digest = hashlib.sha256()
    for _ in range(size >> 20):
        digest.update(chunk)
    hub_id = b"bomb-hub\n"
    manifest = {"format": "norvalight-hub-backup", "formatVersion": 1, "hubId": "bomb-hub", "fingerprint": "",
                "hubVersion": "0.12.6", "schemaVersion": 25, "createdAt": "2026-12-16T00:00:00.000Z",
                "hostname": "bench", "devices": 0, "cameras": 0,
                "entries": {"keys/hub_id": {"bytes": len(hub_id), "sha256": hashlib.sha256(hub_id).hexdigest()},
                            "nvhub.db": {"bytes": size, "sha256": digest.hexdigest()}}}
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    with open(path, "wb") as f:
        f.write(z.compress(member("manifest.json", json.dumps(manifest, indent=2).encode())))
        f.write(z.compress(member("keys/hub_id", hub_id)))
        f.write(z.compress(header("nvhub.db", size)))
        for _ in range(size >> 20):
            f.write(z.compress(chunk))
        f.write(z.compress(bytes(1024)))
        f.write(z.flush())
    return size


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        bomb = tmp / "bomb.tar.gz"
        unpacks = write_bomb(bomb)
        began = time.monotonic()
        proc = subprocess.Popen([binary("nvhub"), "restore", str(bomb), "--state", str(tmp / "state")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, NVHUB_ADVERTISE="0"))
        out, err = proc.communicate()
        took = time.monotonic() - began
        # The one child, reaped by communicate(): the kernel's peak of its resident set.
        peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(json.dumps({"archiveBytes": bomb.stat().st_size, "unpacksToBytes": unpacks, "exitCode": proc.returncode,
                          "stderr": err.decode(errors="replace").splitlines()[:1], "seconds": round(took, 2),
                          "peakRssKb": peak_kb, "goalKb": GOAL_KB, "underGoal": peak_kb < GOAL_KB,
                          "stateCreated": (tmp / "state").exists()}))


if __name__ == "__main__":
    main()
