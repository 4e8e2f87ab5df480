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
