#!/usr/bin/python3
"""Stand-ins for the disk tools the hub runs (lsblk, wipefs, mkfs.ext4, mount, umount, chown, df), put first on
PATH by tests so that no real device is ever formatted, mounted or handed over. Each name is a link to this file.

A test opts in by setting $NV_STANDIN_LOG: every run is appended there as one JSON line {"program", "args",
"pid"} before anything else happens. Without it mount, umount, chown and df run the system's own program, so that
tests which mount a tmpfs of their own with these stand-ins on PATH keep working; wipefs, mkfs.ext4 and lsblk never
touch anything real. Per program (NAME is the program's name in upper case with "." as "_", e.g. MKFS_EXT4):

  NV_STANDIN_<NAME>_EXIT    exit with this code (default 0) after printing NV_STANDIN_<NAME>_STDERR to stderr
  NV_STANDIN_<NAME>_HANG=1  never end (until killed)

and by program:

  lsblk     prints the file $NV_LSBLK_FIXTURE (lsblk's -J output); without it fails as lsblk does without /sys
  mkfs.ext4 on success copies $NV_MKFS_LSBLK_AFTER over $NV_LSBLK_FIXTURE: the disk now lists as formatted
  mount     on success, with NV_STANDIN_MOUNT_TMPFS=1 (only inside the test's private mount namespace), mounts a
            small tmpfs at its target (the last argument that is not an option value): 16m, or the size in
            $NV_STANDIN_MOUNT_SIZE (tmpfs's own form, e.g. 512m) for a disk that takes real recording
  umount    the same switch: a lazy unmount of its target
  df        prints $NV_STANDIN_DF_OUTPUT when set, else runs the real df
  wipefs, chown  change nothing

$NV_STANDIN_CONTROL may name a JSON file read at every run, so that a test changes the answer while the hub runs:
{"<program>": {"exit": N, "stderr": "...", "hang": true, "seed": "<folder>"}} overrides the variables above, and
"seed" (mount only) copies the folder's content into the tmpfs just mounted, as a share that already holds files.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
# Without $NV_STANDIN_LOG these run the system's own program; wipefs, mkfs.ext4 and lsblk never do.
PASS_THROUGH = ("mount", "umount", "chown", "df")


def real(program):
    """The system's own program of that name, never this stand-in."""
    for d in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        path = pathlib.Path(d) / program
        if path.exists() and path.resolve() != pathlib.Path(__file__).resolve():
            return str(path)
    return None


def target_of(args):
    """The mount point: the last positional argument (mount -t T SRC DIR -o OPTS, mount UUID=x DIR, umount -l DIR)."""
    positional = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-t", "-o"):
            skip = True
            continue
        if a.startswith("-"):
            continue
        positional.append(a)
    return positional[-1] if positional else None


def main():
    program = pathlib.Path(sys.argv[0]).name
    args = sys.argv[1:]
    log = os.environ.get("NV_STANDIN_LOG")
    if not log and program in PASS_THROUGH:
        # Not asked for by this test: the harmless tools stay themselves (other tests mount their own tmpfs).
        tool = real(program)
        if not tool:
            sys.stderr.write(f"{program}: not found\n")
            return 127
        os.execv(tool, [tool] + args)
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"program": program, "args": args, "pid": os.getpid()}) + "\n")
    key = "NV_STANDIN_" + program.upper().replace(".", "_").replace("-", "_")
    told = {}
    control = os.environ.get("NV_STANDIN_CONTROL")
    if control and os.path.exists(control):
        told = json.loads(pathlib.Path(control).read_text() or "{}").get(program, {})
    if told.get("hang", os.environ.get(key + "_HANG") == "1"):
        while True:
            time.sleep(60)
    code = int(told.get("exit", os.environ.get(key + "_EXIT", "0") or 0))
    if code != 0:
        sys.stderr.write(told.get("stderr", os.environ.get(key + "_STDERR", "")))
        return code
    if program == "lsblk":
        fixture = os.environ.get("NV_LSBLK_FIXTURE")
        if not fixture:
            sys.stderr.write("lsblk: failed to access sysfs directory: /sys/dev/block: No such file or directory\n")
            return 32
        sys.stdout.write(pathlib.Path(fixture).read_text())
        return 0
    if program == "mkfs.ext4":
        after = os.environ.get("NV_MKFS_LSBLK_AFTER")
        if after and os.environ.get("NV_LSBLK_FIXTURE"):
            shutil.copyfile(after, os.environ["NV_LSBLK_FIXTURE"])
        return 0
    if program in ("mount", "umount") and os.environ.get("NV_STANDIN_MOUNT_TMPFS") == "1":
        target = target_of(args)
        tool = real(program)
        if not target or not tool:
            sys.stderr.write(f"{program}: no target\n")
            return 1
        size = os.environ.get("NV_STANDIN_MOUNT_SIZE") or "16m"
        argv = [tool, "-t", "tmpfs", "-o", "size=" + size, "nvstandin", target] if program == "mount" else [tool, "-l", target]
        if program == "mount":
            os.makedirs(target, exist_ok=True)
        code = subprocess.run(argv, timeout=30).returncode
        if code == 0 and program == "mount" and told.get("seed"):
            shutil.copytree(told["seed"], target, dirs_exist_ok=True)
        return code
    if program == "df":
        output = os.environ.get("NV_STANDIN_DF_OUTPUT")
        if output is not None:
            sys.stdout.write(output)
            return 0
        tool = real("df")
        if not tool:
            sys.stderr.write("df: not found\n")
            return 1
        return subprocess.run([tool] + args, timeout=30).returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
