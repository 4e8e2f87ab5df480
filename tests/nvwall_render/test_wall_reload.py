"""Document changes while the wall runs: media-engine restarts, screens switched off and on, memory limit."""

import signal
import time

from wall_helpers import WALL_ENV, binary, remote, tile, write_doc

TWO_SCREENS = "HDMI-A-1:640x360,HDMI-A-2:480x270"


def wait_fetches(server, name, count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(server.fetches(name)) < count and time.monotonic() < deadline:
        time.sleep(0.1)
    return len(server.fetches(name))


def test_media_engine_restart_reopens_the_local_tiles(start_program, tmp_path, clip_server):
    path = tmp_path / "wall.json"
    doc = {"engine": 5, "tiles": [tile(clip_server.url("red.mkv"), "Local", 0, 0, 0.5, 1),
                                  tile(remote(clip_server.url("bars.mkv")), "Remote", 0.5, 0, 0.5, 1)]}
    write_doc(path, doc)
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=WALL_ENV)
    wall.wait_for(r"^wall: 640x360, 2 tiles$")
    assert wait_fetches(clip_server, "red.mkv", 1) == 1
    time.sleep(1.5)  # the first engine value has been read: it only arms the check
    assert not any("media engine" in line for line in wall.lines)
    doc["engine"] = 6
    write_doc(path, doc)
    wall.wait_for(r"^wall: the media engine restarted, reopening the 1 tile\(s\) it feeds$")
    assert wait_fetches(clip_server, "red.mkv", 2) == 2
    assert wall.stop() == 0


def test_screens_follow_the_document(start_program, tmp_path, streams):
    path = tmp_path / "wall.json"
    one = {"output": "HDMI-A-1", "tiles": [tile(streams["red"], "Red")]}
    two = {"output": "HDMI-A-2", "tiles": [tile(streams["blue"], "Blue")]}
    write_doc(path, {"screens": [one, two]})
    wall = start_program([binary("nvwall_render_virtual"), str(path)],
                         env=dict(WALL_ENV, NVWALL_VIRTUAL_SCREENS=TWO_SCREENS))
    wall.wait_for(r"^wall: 480x270, 1 tiles on HDMI-A-2$")

    # Flipping wake turns the screen off and drives it again.
    write_doc(path, {"screens": [one, dict(two, output="hdmi-a-2", wake=True)]})
    wall.wait_for(r"^wall: HDMI-A-2 is no longer asked for; switching it off$")
    wall.wait_for(r"^wall: now driving HDMI-A-2$")

    # An entry that goes away switches its screen off; the other plays on.
    write_doc(path, {"screens": [one]})
    off = "wall: HDMI-A-2 is no longer asked for; switching it off"
    deadline = time.monotonic() + 5
    while wall.lines.count(off) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert wall.lines.count(off) == 2, wall.output
    assert wall.proc.poll() is None
    assert wall.stop() == 0
    assert wall.lines[-1] == "wall: stopping, closing 1 tiles"


def test_an_invalid_document_keeps_the_wall_as_it_is(start_program, tmp_path, streams):
    path = tmp_path / "wall.json"
    red = tile(streams["red"], "Red", 0, 0, 0.5, 1)
    write_doc(path, {"tiles": [red]})
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=WALL_ENV)
    wall.wait_for(r"^wall: 640x360, 1 tiles$")
    write_doc(path, {"tiles": [{"name": "lost its url"}]})
    wall.proc.send_signal(signal.SIGHUP)
    time.sleep(2.0)
    assert not any(line.startswith("wall: reloaded") for line in wall.lines)
    # The next valid document is compared with the first one: its tile never stopped playing.
    write_doc(path, {"tiles": [red, tile(streams["blue"], "Blue", 0.5, 0, 0.5, 1)]})
    wall.proc.send_signal(signal.SIGHUP)
    wall.wait_for(r"^wall: reloaded 2 tiles, 1 opened, 0 closed, 1 kept playing$")
    assert wall.stop() == 0
    assert wall.lines[-1] == "wall: stopping, closing 2 tiles"


def test_a_failed_screen_stays_dark_with_the_plan_it_showed_last(start_program, tmp_path, streams):
    path = tmp_path / "wall.json"
    one = {"output": "HDMI-A-1", "tiles": [tile(streams["red"], "Red", 0, 0, 0.5, 1)]}
    two = {"output": "HDMI-A-2", "tiles": [tile(streams["blue"], "Blue")]}
    write_doc(path, {"screens": [one, two]})
    env = dict(WALL_ENV, NVWALL_VIRTUAL_SCREENS="HDMI-A-1:640x360,HDMI-A-2:480x270:stuck-after-6")
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=env)
    wall.wait_for(r"^wall: 480x270, 1 tiles on HDMI-A-2$")
    # The second screen gets other tiles, then its flips stop.
    two["tiles"] = [tile(streams["bars"], "Bars")]
    write_doc(path, {"screens": [one, two]})
    wall.proc.send_signal(signal.SIGHUP)
    wall.wait_for(r"^wall: reloaded 1 tiles, 1 opened, 1 closed, 0 kept playing on HDMI-A-2$")
    wall.wait_for(r"^wall: HDMI-A-2 failed \(no page flip on HDMI-A-2 for 10s\); switching it off, the other screens "
                  r"go on$", timeout=40)
    # A later reload that still asks the same of the dark screen leaves it dark instead of freezing every screen
    # on it for another 10 s.
    one["tiles"].append(tile(streams["smpte"], "Bars", 0.5, 0, 0.5, 1))
    write_doc(path, {"screens": [one, two]})
    wall.proc.send_signal(signal.SIGHUP)
    wall.wait_for(r"^wall: reloaded 2 tiles, 1 opened, 0 closed, 1 kept playing on HDMI-A-1$")
    # A screen driven again would be opened in that same reload, before the stop is seen.
    assert wall.stop(timeout=30) == 0
    assert "wall: now driving HDMI-A-2" not in wall.lines, wall.output
    assert wall.lines[-1] == "wall: stopping, closing 2 tiles"


def test_memory_limit_closes_tiles_and_exits_0(start_program, tmp_path, streams):
    path = tmp_path / "wall.json"
    write_doc(path, {"tiles": [tile(streams["red"], "Red")]})
    wall = start_program([binary("nvwall_render_virtual"), str(path)], env=dict(WALL_ENV, NVWALL_RSS_LIMIT_MB="1"))
    # The limit is judged with the first 10 s statistics line, which counts from the end of a start-up that a
    # loaded machine stretches (GL, the tile's first load) and comes only when a pass ends.
    m = wall.wait_for(r"^wall: holding (\d+)MB, over the 1MB limit\. Closing tiles and exiting so the memory goes "
                      r"back to the system; the hub starts a fresh renderer straight away\.$", timeout=120)
    assert int(m.group(1)) > 1
    assert wall.wait(60) == 0
