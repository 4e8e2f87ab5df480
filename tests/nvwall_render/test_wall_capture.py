"""The --capture flow on the virtual 1920x1080 display: layout, picture content and failures."""

import os
import subprocess

from wall_helpers import FULL_HD, binary, pixel, read_ppm, tile, write_doc

BACKGROUND = (7, 11, 22)  # the compositor's background colour in 8 bits
# Hundreds of software-rendered full-HD passes: beside a second run of the suite they passed 150 s. The clips
# of the `lasting` fixture play for longer.
CAPTURE_LIMIT = 600


def capture(tmp_path, doc, at=300, out="out.ppm"):
    write_doc(tmp_path / "doc.json", doc)
    env = dict(os.environ, **FULL_HD, NVWALL_CAPTURE_AT=str(at))
    p = subprocess.run([binary("nvwall_render_virtual"), "--capture", "doc.json", out], cwd=tmp_path, env=env,
                       capture_output=True, timeout=CAPTURE_LIMIT)
    return p.returncode, p.stderr.decode()


def close(a, b, tolerance):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def reference_rgb(clip, tmp_path):
    """The clip's first frame as ffmpeg decodes it to RGB, at 1920x1080."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(clip), "-frames:v", "1",
                          "-vf", "scale=1920:1080", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True, timeout=60).stdout
    return (1920, 1080, raw)


def test_two_tiles_sit_at_their_fractions_with_gap_and_round_corners(tmp_path, lasting):
    _, streams = lasting
    rc, err = capture(tmp_path, {"tiles": [tile(streams["red"], "Left", 0, 0, 0.5, 1),
                                           tile(streams["smpte"], "Right", 0.5, 0, 0.5, 1)]})
    assert rc == 0, err
    assert err.splitlines()[-1] == "captured out.ppm"
    assert "wall: 1920x1080, 2 tiles" in err
    image = read_ppm(tmp_path / "out.ppm")
    assert image[:2] == (1920, 1080)
    assert os.path.getsize(tmp_path / "out.ppm") == 17 + 1920 * 1080 * 3
    for gap in [(1, 540), (960, 540), (1918, 540), (480, 1), (480, 1078)]:
        assert close(pixel(image, *gap), BACKGROUND, 3), gap
    # Rounded corners: just inside the tile's corner is still background, a little further in is picture.
    assert close(pixel(image, 5, 5), BACKGROUND, 3)
    assert pixel(image, 20, 20)[0] > 200
    assert close(pixel(image, 480, 540), (255, 0, 0), 16), err
    assert not close(pixel(image, 1440, 540), BACKGROUND, 10), err


def test_capture_matches_a_reference_of_the_pattern(tmp_path, lasting):
    clips, streams = lasting
    rc, err = capture(tmp_path, {"tiles": [tile(streams["smpte"], "Bars")]}, at=60)
    assert rc == 0, err
    image = read_ppm(tmp_path / "out.ppm")
    reference = reference_rgb(clips["smpte"], tmp_path)
    # The centre of each of the seven bars, in the upper band and in the lower strip.
    for y in (300, 800):
        for x in range(137, 1920, 274):
            assert close(pixel(image, x, y), pixel(reference, x, y), 24), ((x, y), err)


def test_capture_with_a_fit_keeps_the_aspect_ratio(tmp_path, lasting):
    _, streams = lasting
    # A 16:9 clip fitted into a tall tile leaves bands above and below the picture.
    rc, err = capture(tmp_path, {"tiles": [tile(streams["red"], "Tall", 0, 0, 0.25, 1, fit="fit")]}, at=60)
    assert rc == 0, err
    image = read_ppm(tmp_path / "out.ppm")
    assert pixel(image, 240, 540)[0] > 200, err
    assert pixel(image, 240, 150)[0] < 60, err


def test_a_failed_capture_write_exits_1_without_captured(tmp_path, streams):
    rc, err = capture(tmp_path, {"tiles": [tile(streams["red"], "Red")]}, at=3, out="missing/out.ppm")
    assert rc == 1
    assert "captured" not in err.replace("could not write the capture", "")
    assert "missing/out.ppm" in err
