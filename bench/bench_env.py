"""What every benchmark script sets up before it imports the test helpers: they on the path, and the build to
measure (the script's first argument, else build/release) and the source tree in the environment they read."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def prepare(*test_folders):
    """tests/ and the named folders below it (later ones first) on the path; NV_BUILD_DIR and NV_SOURCE_DIR set."""
    for folder in ("",) + test_folders:
        sys.path.insert(0, str(ROOT / "tests" / folder) if folder else str(ROOT / "tests"))
    if len(sys.argv) > 1:
        os.environ["NV_BUILD_DIR"] = str(pathlib.Path(sys.argv[1]).resolve())
    os.environ.setdefault("NV_BUILD_DIR", str(ROOT / "build" / "release"))
    os.environ.setdefault("NV_SOURCE_DIR", str(ROOT))


def share_core(*pids):
    """Puts the processes (every thread of each) on the first core of those this script was given and the script
    itself, the client, on the rest: the hub and its anchor then run on the same core, one after the other. Two
    virtual cores of one machine can differ by half again in speed for hours (the host's other guests), and a
    scheduler free to choose between two would make a ratio of which core each landed on."""
    cores = sorted(os.sched_getaffinity(0))
    shared, rest = {cores[0]}, set(cores[1:]) or {cores[0]}
    pin(pids, shared)
    os.sched_setaffinity(0, rest)
    return cores[0], sorted(rest)


def pin(pids, cores):
    """Every thread of each process on the given cores (a thread it starts later inherits them)."""
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(task), cores)
