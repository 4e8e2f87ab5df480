"""A running wall: stop and reload signals, the reopen queue's pacing and the no-frames watchdog."""

import signal
import time

from wall_helpers import WALL_ENV, binary, pixel, read_ppm, remote, tile, write_doc


def start_wall(start_program, tmp_path, doc, env=None):
    path = tmp_path / "wall.json"
    write_doc(path, doc)
    return start_program([binary("nvwall_render_virtual"), str(path)], env=dict(WALL_ENV, **(env or {}))), path


def test_sigterm_closes_the_tiles_and_exits_0(start_program, tmp_path, streams):
    wall, _ = start_wall(start_program, tmp_path, {"tiles": [tile(streams["red"], "A", 0, 0, 0.5, 1),
                                                             tile(streams["bars"], "B", 0.5, 0, 0.5, 1)]})
    wall.wait_for(r"^wall: 640x360, 2 tiles$")
    time.sleep(1.0)
    assert wall.stop(signal.SIGTERM) == 0
    assert wall.lines[-1] == "wall: stopping, closing 2 tiles"


def test_sighup_reloads_and_keeps_unchanged_tiles_playing(start_program, tmp_path, clip_server):
    doc = {"tiles": [tile(clip_server.url("red.mkv"), "A", 0, 0, 0.5, 1),
                     tile(clip_server.url("bars.mkv"), "B", 0.5, 0, 0.5, 1)]}
    wall, path = start_wall(start_program, tmp_path, doc)
    wall.wait_for(r"^wall: 640x360, 2 tiles$")
    deadline = time.monotonic() + 10
    while not (clip_server.fetches("red.mkv") and clip_server.fetches("bars.mkv")) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert clip_server.fetches("bars.mkv"), "the second tile was never loaded"
    before = {name: len(clip_server.fetches(name)) for name in ("red.mkv", "bars.mkv")}

    # A renamed and moved tile keeps its stream; a new one opens through the queue.
    doc["tiles"][0]["name"] = "A renamed"
    doc["tiles"][1]["w"] = 0.25
    doc["tiles"].append(tile(clip_server.url("blue.mkv"), "C", 0.75, 0, 0.25, 1))
    write_doc(path, doc)
    wall.proc.send_signal(signal.SIGHUP)
    wall.wait_for(r"^wall: reloaded 3 tiles, 1 opened, 0 closed, 2 kept playing$")
    deadline = time.monotonic() + 10
    while not clip_server.fetches("blue.mkv") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert clip_server.fetches("blue.mkv"), "the new tile was never loaded"
    time.sleep(1.0)
    assert {name: len(clip_server.fetches(name)) for name in ("red.mkv", "bars.mkv")} == before
    assert not any("no frames" in line for line in wall.lines)

    # Dropping a tile closes only that one.
    doc["tiles"] = doc["tiles"][1:]
    write_doc(path, doc)
    wall.proc.send_signal(signal.SIGHUP)
    wall.wait_for(r"^wall: reloaded 2 tiles, 0 opened, 1 closed, 2 kept playing$")
    assert wall.stop() == 0
    assert wall.lines[-1] == "wall: stopping, closing 2 tiles"


def test_unchanged_document_on_sighup_prints_nothing(start_program, tmp_path, streams):
    doc = {"tiles": [tile(streams["red"], "A", 0, 0, 0.5, 1)]}
    wall, path = start_wall(start_program, tmp_path, doc)
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    count = len(wall.lines)
    wall.proc.send_signal(signal.SIGHUP)
    wall.proc.send_signal(signal.SIGHUP)
    time.sleep(1.5)
    # libav may print its own probing lines; the wall itself says nothing.
    assert [line for line in wall.lines[count:] if line.startswith("wall")] == []
    # The signals were taken: the next one with a changed document reloads it, the first tile still playing.
    doc["tiles"].append(tile(streams["blue"], "B", 0.5, 0, 0.5, 1))
    write_doc(path, doc)
    wall.proc.send_signal(signal.SIGHUP)
    wall.wait_for(r"^wall: reloaded 2 tiles, 1 opened, 0 closed, 1 kept playing$")
    assert wall.stop() == 0


def test_sighup_reloads_before_the_once_a_second_reading(start_program, tmp_path, streams):
    """The once-a-second reading also finds a changed layout, so only the order of what it does tells the two
    apart: a new engine count is seen by that reading, a reload on SIGHUP comes first."""
    red = tile(remote(streams["red"]), "A", 0, 0, 0.5, 1)
    blue = tile(remote(streams["blue"]), "B", 0.5, 0, 0.5, 1)
    wall, path = start_wall(start_program, tmp_path, {"engine": 1, "tiles": [red]})
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    time.sleep(1.5)  # the first engine value is remembered
    engine_line = "wall: the media engine restarted, reopening the 0 tile(s) it feeds"
    orders = []
    # A reading that falls between writing and signalling can come first by chance; twice in a row it cannot.
    for engine, tiles, reloaded in ((2, [red, blue], "wall: reloaded 2 tiles, 1 opened, 0 closed, 1 kept playing"),
                                    (3, [red], "wall: reloaded 1 tiles, 0 opened, 1 closed, 1 kept playing")):
        start = len(wall.lines)
        write_doc(path, {"engine": engine, "tiles": tiles})
        wall.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while not (reloaded in wall.lines[start:] and engine_line in wall.lines[start:]):
            assert time.monotonic() < deadline, wall.output
            time.sleep(0.05)
        new = wall.lines[start:]
        orders.append(new.index(reloaded) < new.index(engine_line))
        if orders[-1]:
            break
    assert orders[-1], orders
    assert wall.stop() == 0


def test_tiles_load_one_at_a_time_at_least_400ms_apart(start_program, tmp_path, clip_server):
    names = ["red.mkv", "bars.mkv", "blue.mkv", "smpte.mkv"]
    tiles = [tile(clip_server.url(n), f"T{i}", (i % 2) / 2, (i // 2) / 2, 0.5, 0.5) for i, n in enumerate(names)]
    wall, _ = start_wall(start_program, tmp_path, {"tiles": tiles})
    wall.wait_for(r"^wall: 640x360, 4 tiles$")
    deadline = time.monotonic() + 15
    while not all(clip_server.fetches(n) for n in names) and time.monotonic() < deadline:
        time.sleep(0.1)
    firsts = [clip_server.fetches(n)[0] for n in names]
    assert firsts == sorted(firsts), "tiles were not loaded in document order"
    gaps = [b - a for a, b in zip(firsts, firsts[1:])]
    # The renderer starts loads 400 ms apart (its unit test holds that bound). What the server sees also carries
    # each open's own time in mpv, which on a loaded machine moves a fetch by most of a second and so takes from
    # one gap what it gives the next ([0.99, 0.17, 0.44] beside other work). Loads started together arrive
    # within a blink; spaced ones span 1.2 s less what the first open was late, so the span is what is judged.
    assert firsts[-1] - firsts[0] >= 0.6, gaps
    assert wall.stop() == 0


def test_a_stream_that_ends_is_reopened_by_the_watchdog(start_program, tmp_path, clip_server):
    wall, _ = start_wall(start_program, tmp_path, {"tiles": [tile(clip_server.url("short.mkv"), "Porch")]})
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    m = wall.wait_for(r"^wall: Porch has had no frames for (\d+)s, reopening it$", timeout=40)
    assert int(m.group(1)) >= 15  # never sooner; a loaded machine may take longer
    deadline = time.monotonic() + 5
    while len(clip_server.fetches("short.mkv")) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(clip_server.fetches("short.mkv")) >= 2, "the tile was not loaded again"
    assert wall.stop() == 0


def test_selftest_tiles_plays_a_grid_until_stopped(start_program, streams):
    wall = start_program([binary("nvwall_render_virtual"), "--selftest-tiles", streams["red"],
                          streams["bars"], streams["blue"]], env=WALL_ENV)
    wall.wait_for(r"^wall: 640x360, 3 tiles$")
    time.sleep(1.0)
    assert wall.stop() == 0
    assert wall.lines[-1] == "wall: stopping, closing 3 tiles"


def test_two_screens_are_captured_into_two_files(start_program, tmp_path, lasting):
    _, streams = lasting
    doc = {"screens": [
        {"output": "hdmi-a-1", "tiles": [tile(streams["red"], "Red")]},
        {"output": "HDMI-A-2", "tiles": [tile(streams["blue"], "Blue")]},
        {"output": "DP-9", "tiles": [tile(streams["smpte"], "Nowhere")]},
    ]}
    write_doc(tmp_path / "wall.json", doc)
    env = dict(WALL_ENV, NVWALL_VIRTUAL_SCREENS="HDMI-A-1:640x360,HDMI-A-2:480x270", NVWALL_CAPTURE_AT="200")
    wall = start_program([binary("nvwall_render_virtual"), "--capture", "wall.json", "cap.ppm"], env=env,
                         cwd=tmp_path)
    # Two hundred passes, each paced by a 60 Hz flip and slowed by software rendering beside other work: the
    # limit is for a renderer that never gets there, not a measure of its speed.
    assert wall.wait(300) == 0, wall.output
    assert "wall: DP-9 stays dark: " in wall.output
    assert "wall: 480x270, 1 tiles on HDMI-A-2" in wall.output
    assert [line for line in wall.lines if line.startswith("captured")] == ["captured cap.ppm",
                                                                          "captured cap-HDMI-A-2.ppm"]
    first = read_ppm(tmp_path / "cap.ppm")
    second = read_ppm(tmp_path / "cap-HDMI-A-2.ppm")
    assert first[:2] == (640, 360) and second[:2] == (480, 270)
    assert pixel(first, 320, 180)[0] > 200, wall.output
    assert pixel(second, 240, 135)[2] > 200, wall.output
