"""The renderer's real DRM/KMS backend under a real kernel: a qemu guest (software emulation) boots Debian's kernel
with vkms, and one guest runs the display self-test through real page flips, captures a wall of a clip served
over HTTP inside the guest, and runs that wall through a SIGHUP reload and a SIGTERM stop. The guest's programs'
stderr, its console and its kernel log stay in the build folder's kms-guest-job as artefacts.

The guest sees the host's root read-only with its own /tmp and /run over it, and the job folder mounted last, so
everything the job runs (the renderers and the job script) is copied into the job folder: a checkout under /tmp
works like any other."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from wall_helpers import BIN_DIR, ClipServer, binary, make_clip, pixel, read_ppm, tile, write_doc

SOURCE = pathlib.Path(__file__).resolve().parents[3]
TOOLS = SOURCE / "tools" / "kms_guest"
GUEST_JOB = pathlib.Path(__file__).resolve().parent / "guest_job.py"
GUEST_DIR = BIN_DIR.parent / "kms-guest"
JOB_DIR = BIN_DIR.parent / "kms-guest-job"
ASAN_RENDERER = BIN_DIR.parents[1] / "asan" / "bin" / "nvwall_render"
# Each step's time limit inside the guest, and the guest's: the boot and the steps at their limits. Emulation
# slows several times over while the rest of the suite runs beside it (alone: 14 s, 70 s and 20 s), and more
# than ten times beside a second run of the suite. Much of a step is llvmpipe compiling shaders (the first
# pass alone passed 45 s), slower still in the sanitizer build, which the wall runs through a start, a second
# tile and a screen driven again: it has the larger share. At a load of 50: 66 s, 101 s and 102 s.
STEP_SECONDS = {"selftest": 240, "capture": 600, "wall": 840}
GUEST_SECONDS = 90 + sum(STEP_SECONDS.values())
# The clip is a still picture, so any pass after its first frame shows the same. In the guest the first pass
# compiles the compositor's shaders and the first frame's pass the player's, each for tens of seconds while the
# player decodes beside them, so the frame is up by the second or third pass whatever the load; every pass after
# that costs seconds of emulated copying and shows nothing new. The host's passes come at 60 Hz, so the host waits
# for more of them.
CAPTURE_AT = 10
VIRTUAL_CAPTURE_AT = 120
SCREEN = (1024, 768)  # the mode vkms's Virtual-1 prefers

# What no run of the renderer may print, and what the kernel must not log while it drives the card.
CRASH = re.compile(r"Sanitizer|runtime error:|Segmentation fault|core dumped|terminate called|double free|"
                   r"corrupted|Assertion .* failed|free\(\): ")
KERNEL_FAULT = re.compile(r"WARNING:|BUG:|Oops|Call Trace|general protection|\*ERROR\*")


def make_guest():
    p = subprocess.run([str(TOOLS / "make-guest"), str(GUEST_DIR)], capture_output=True, text=True, timeout=900)
    if p.returncode != 0:
        pytest.fail(f"the KMS guest cannot be made: {p.stderr.strip()}", pytrace=False)


@pytest.fixture(scope="module")
def guest():
    """Runs the guest once for every test of this file; returns its results and the virtual capture's status."""
    make_guest()
    shutil.rmtree(JOB_DIR, ignore_errors=True)
    JOB_DIR.mkdir(parents=True)
    make_clip(JOB_DIR / "bars.mkv", "smptebars", 60)
    # Tiles play network streams only: the guest serves the job folder on its loopback and puts its address in
    # place of CLIPS in the documents.
    clip = "http://CLIPS/bars.mkv"
    doc = JOB_DIR / "wall.json"
    write_doc(doc, {"tiles": [tile(clip, "Bars")]})
    programs = {"renderer": binary("nvwall_render"), "renderer_checked": ASAN_RENDERER, "job": GUEST_JOB}
    copied = {}
    for key, path in programs.items():
        if pathlib.Path(path).exists():
            copied[key] = str(JOB_DIR / f"{key}-{pathlib.Path(path).name}")
            shutil.copy2(path, copied[key])
    # Leaks are left to the unit tests: the GL and media libraries keep what they allocate once.
    env = {"NVWALL_HWDEC": "no", "LP_NUM_THREADS": "2", "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
           "UBSAN_OPTIONS": "print_stacktrace=1"}
    (JOB_DIR / "job.json").write_text(json.dumps({
        "renderer": copied["renderer"],
        "renderer_checked": copied.get("renderer_checked"),
        "doc": str(doc),
        "env": env,
        "capture_at": CAPTURE_AT,
        "limits": STEP_SECONDS,
        "wall_up": r"^wall: 1024x768, 1 tiles$",
        "reloads": [
            # A corner tile joins while the first plays on.
            {"doc": {"tiles": [tile(clip, "Bars"), tile(clip, "Corner", 0.75, 0.75, 0.25, 0.25)]},
             "expect": r"^wall: reloaded 2 tiles, 1 opened, 0 closed, 1 kept playing$"},
            # The screen named by output in lower case, now with wake: switched off and driven again.
            {"doc": {"screens": [{"output": "virtual-1", "wake": True, "tiles": [tile(clip, "Bars")]}]},
             "expect": r"^wall: now driving Virtual-1$"},
        ],
    }))
    job = JOB_DIR / "job"
    job.write_text(f'#!/bin/sh\nexec /usr/bin/python3 {copied["job"]} "$JOB"\n')
    job.chmod(0o755)

    # The virtual display's capture of the same document, made on the host while the guest runs.
    server = ClipServer(JOB_DIR)
    virtual_doc = JOB_DIR / "virtual-wall.json"
    write_doc(virtual_doc, {"tiles": [tile(server.url("bars.mkv"), "Bars")]})
    virtual = subprocess.Popen(
        [binary("nvwall_render_virtual"), "--capture", str(virtual_doc), str(JOB_DIR / "virtual.ppm")], cwd=JOB_DIR,
        env=dict(os.environ, **env, NVWALL_VIRTUAL_SCREENS="Virtual-1:%dx%d" % SCREEN,
                 NVWALL_CAPTURE_AT=str(VIRTUAL_CAPTURE_AT)),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=(JOB_DIR / "virtual.err").open("wb"))
    started = time.monotonic()
    run = subprocess.run([str(TOOLS / "run-guest"), str(GUEST_DIR), str(JOB_DIR), str(GUEST_SECONDS)],
                         capture_output=True, text=True, timeout=GUEST_SECONDS + 60)
    seconds = time.monotonic() - started
    try:
        virtual_rc = virtual.wait(timeout=150)
    finally:
        if virtual.poll() is None:
            virtual.kill()
            virtual.wait()
        server.close()
    print(f"KMS guest: {seconds:.0f} s; artefacts in {JOB_DIR}; "
          f"self-test and wall run {'the sanitizer build' if 'renderer_checked' in copied else 'the release build'}")
    if run.returncode != 0 or not (JOB_DIR / "results.json").exists():
        pytest.fail(f"the KMS guest did not run its job to the end (status {run.returncode}, {seconds:.0f} s): "
                    f"{run.stderr.strip()}\njob output:\n{_read(JOB_DIR / 'job.log')}\n"
                    f"steps so far:\n{_read(JOB_DIR / 'results.json')}\n"
                    f"console:\n{_tail(JOB_DIR / 'console.log', 20)}", pytrace=False)
    return {"results": json.loads((JOB_DIR / "results.json").read_text()), "virtual_rc": virtual_rc}


def _tail(path, lines):
    return "\n".join(_read(path).splitlines()[-lines:])


def _read(path):
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def err(name):
    return _read(JOB_DIR / f"{name}.err")


def test_selftest_paints_90_frames_through_real_page_flips(guest):
    result = guest["results"]["selftest"]
    out = err("selftest")
    assert result["rc"] == 0, out
    lines = out.splitlines()
    assert "display open: 1024x768" in lines
    assert lines[-1] == "painted 90 frames"
    # vkms completes a flip at its next 60 Hz blank, so 90 flips cannot take less than 1.5 s.
    assert result["seconds"] >= 1.5, result


def test_capture_on_the_kms_card_matches_the_virtual_display(guest):
    result = guest["results"]["capture"]
    out = err("capture")
    assert result["rc"] == 0, out
    assert out.splitlines()[-1] == "captured kms.ppm"
    assert guest["virtual_rc"] == 0, err("virtual")
    kms = read_ppm(JOB_DIR / "kms.ppm")
    virtual = read_ppm(JOB_DIR / "virtual.ppm")
    assert kms[:2] == virtual[:2] == SCREEN
    # The middle of each of the seven bars in the upper band and the lower strip, and the gap at the edges.
    width, height = SCREEN
    points = [(x, y) for y in (int(height * 0.28), int(height * 0.71)) for x in range(width // 14, width, width // 7)]
    points += [(1, height // 2), (width - 2, height // 2), (width // 2, 1)]
    for x, y in points:
        a, b = pixel(kms, x, y), pixel(virtual, x, y)
        assert all(abs(p - q) <= 24 for p, q in zip(a, b)), ((x, y), a, b)
    # A picture, not a blank screen: the bars differ from each other.
    assert len({pixel(kms, x, int(height * 0.28)) for x in range(width // 14, width, width // 7)}) >= 6


def test_wall_reloads_on_sighup_switches_off_and_on_and_stops_with_0_on_sigterm(guest):
    steps = guest["results"]["wall"]
    out = err("wall")
    assert steps.get("up"), out
    assert steps.get("reloads") == [True, True], out
    assert "wall: Virtual-1 is no longer asked for; switching it off" in out.splitlines()
    assert steps["rc"] == 0, out
    assert out.splitlines()[-1] == "wall: stopping, closing 1 tiles"


def test_screen_memory_names_virtual_1_and_its_mode(guest):
    text = guest["results"]["screen_memory"]
    assert text is not None, "no wall-screen.json beside the document"
    memory = json.loads(text)
    assert memory["output"] == "Virtual-1"
    mode = memory["mode"]
    assert (mode["hdisplay"], mode["vdisplay"], mode["vrefresh"]) == (1024, 768, 60)
    assert [s["output"] for s in memory["screens"]] == ["Virtual-1"]
    assert memory["screens"][0]["mode"] == mode


@pytest.mark.parametrize("name", ["selftest", "capture", "wall"])
def test_no_crash_or_sanitizer_report(guest, name):
    rc = guest["results"][name]["rc"]
    assert not (isinstance(rc, int) and rc < 0), f"{name} died of signal {-rc}"
    found = [line for line in err(name).splitlines() if CRASH.search(line)]
    assert not found, found


def test_the_kernel_logged_no_fault(guest):
    found = [line for line in _read(JOB_DIR / "dmesg.log").splitlines() if KERNEL_FAULT.search(line)]
    assert not found, found
