"""Fixtures of the renderer's integration tests."""

import pathlib
import shutil

import pytest

from wall_helpers import ClipServer, make_clip

# The shared fixtures of tests/conftest.py (start_program and the rest) are found by pytest as usual.


@pytest.fixture(scope="session")
def clips(tmp_path_factory):
    """Short test clips shared by the tests: 'bars', 'red' and 'blue' last a minute, 'smpte' (still bars) 20 s, 'short' one second."""
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg is not installed")
    folder = tmp_path_factory.mktemp("clips")
    return {
        "bars": make_clip(folder / "bars.mkv", "testsrc2", 60),
        "red": make_clip(folder / "red.mkv", "color=c=red", 60),
        "blue": make_clip(folder / "blue.mkv", "color=c=blue", 60),
        "smpte": make_clip(folder / "smpte.mkv", "smptebars", 20),
        "short": make_clip(folder / "short.mkv", "testsrc2", 1),
    }


@pytest.fixture(scope="session")
def streams(clips):
    """The clips as tiles play them, over HTTP from one loopback server for the session (a tile plays only
    network streams)."""
    server = ClipServer(pathlib.Path(clips["bars"]).parent)
    yield {name: server.url(path.name) for name, path in clips.items()}
    server.close()


@pytest.fixture
def clip_server(clips):
    server = ClipServer(pathlib.Path(clips["bars"]).parent)
    yield server
    server.close()


@pytest.fixture(scope="session")
def lasting(tmp_path_factory):
    """Still clips that outlast every capture's limit, and their URLs: (clips, streams). A loaded machine's
    capture comes minutes after the start; a clip that ends before it leaves its tile without frames, and ten
    seconds later the tile wears its reconnecting badge over the picture being judged."""
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg is not installed")
    folder = tmp_path_factory.mktemp("lasting")
    sources = {"red": "color=c=red", "blue": "color=c=blue", "smpte": "smptebars"}
    clips = {name: make_clip(folder / f"{name}.mkv", source, 660, rate=5) for name, source in sources.items()}
    server = ClipServer(folder)
    yield clips, {name: server.url(path.name) for name, path in clips.items()}
    server.close()
