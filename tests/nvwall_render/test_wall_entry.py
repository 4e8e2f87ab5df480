"""Command line, exit codes and the start-up messages of nvwall_render."""

import json
import subprocess

import pytest

from wall_helpers import FULL_HD, WALL_ENV, binary

USAGE = [
    "usage: nvwall_render <wall-config.json>",
    "       nvwall_render --selftest-display",
    "       nvwall_render --selftest-tiles <url> [url...]",
]


def run(name, args, env=None, cwd=None, timeout=60):
    import os
    full = {**os.environ, **WALL_ENV, **(env or {})}
    p = subprocess.run([binary(name), *args], env=full, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@pytest.mark.parametrize("args", [[], ["--selftest-tiles"], ["--capture", "doc.json"], ["--SELFTEST-DISPLAY"],
                                  ["--wall"]])
def test_usage_errors_print_the_three_lines_and_exit_64(args):
    for name in ("nvwall_render", "nvwall_render_virtual"):
        rc, out, err = run(name, args)
        assert rc == 64
        assert out == ""
        assert err.splitlines() == USAGE


@pytest.mark.parametrize("content", [None, "", "{}", '{"wake":true}', '{"tiles":[{"name":"no url"}]}'])
def test_nothing_to_draw_exits_0(tmp_path, content):
    path = tmp_path / "wall.json"
    if content is not None:
        path.write_text(content)
    rc, out, err = run("nvwall_render_virtual", [str(path)])
    assert (rc, err) == (0, f"no tiles in {path}\n")


@pytest.mark.parametrize("arg", ["-x", ""])
def test_dash_and_empty_arguments_are_document_paths(tmp_path, arg):
    rc, _, err = run("nvwall_render_virtual", [arg, "ignored"], cwd=tmp_path)
    assert (rc, err) == (0, f"no tiles in {arg}\n")


def test_oversized_document_is_refused(tmp_path):
    path = tmp_path / "wall.json"
    path.write_text(json.dumps({"tiles": [{"url": "x"}], "pad": " " * (4 * 1024 * 1024)}))
    rc, _, err = run("nvwall_render_virtual", [str(path)])
    assert rc == 0
    assert "larger than 4194304 bytes" in err
    assert err.endswith(f"no tiles in {path}\n")


def test_without_a_card_the_kms_renderer_exits_1(tmp_path):
    path = tmp_path / "wall.json"
    path.write_text(json.dumps({"tiles": [{"url": "x"}]}))
    rc, _, err = run("nvwall_render", [str(path)])
    assert rc == 1
    assert ("display: no DRM card node in /dev/dri or /dev/dri/by-path: this box has no              screen, "
            "or the container was not given one") in err


def test_selftest_display_paints_90_frames():
    rc, _, err = run("nvwall_render_virtual", ["--selftest-display", "extra"], env=FULL_HD, timeout=120)
    assert rc == 0, err
    assert "display open: 1920x1080" in err
    assert err.splitlines()[-1] == "painted 90 frames"


def test_left_out_screens_are_counted_once(tmp_path, streams):
    path = tmp_path / "wall.json"
    path.write_text(json.dumps({"screens": [
        {"output": "HDMI-A-1", "tiles": [{"url": streams["red"]}]},
        5,
        {"output": "hdmi-a-1", "tiles": [{"url": streams["red"]}]},
    ]}))
    rc, _, err = run("nvwall_render_virtual", ["--capture", str(path), str(tmp_path / "c.ppm")],
                     env={"NVWALL_CAPTURE_AT": "3"})
    assert rc == 0, err
    line = ("wall: 2 of the document's screens left out (not an object, no output, nothing to draw, or an output "
            "already claimed)")
    assert err.splitlines().count(line) == 1
