"""The running hub on this machine: the host profile probed, cached and probed again, ffmpeg off the PATH,
and the service manager's notifications."""

import json
import os
import re
import shutil
import socket
import ssl
import urllib.request

from conftest import binary

FFMPEG = shutil.which("ffmpeg")


def tool_folder(tmp_path, with_ffmpeg=True):
    """A PATH of our own: a wrapper for ffmpeg we may touch, and the basic tools."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    if with_ffmpeg:
        wrapper = bin_dir / "ffmpeg"
        wrapper.write_text(f'#!/bin/sh\nexec {FFMPEG} "$@"\n')
        wrapper.chmod(0o755)
    for tool in ("id", "chmod", "stat", "ip"):
        found = shutil.which(tool)
        if found and not (bin_dir / tool).exists():
            (bin_dir / tool).symlink_to(found)
    return str(bin_dir)


def run_until_listening(start_program, hub_env, extra, wait_for=None):
    hub = start_program([binary("nvhub")], env={**hub_env, **extra})
    hub.wait_for(r"listening on ")
    if wait_for:
        hub.wait_for(wait_for, timeout=60)
    assert hub.stop() == 0
    return hub.output


def test_probed_then_cached_then_probed_again_after_ffmpeg_changes(start_program, hub_env, tmp_path):
    path = tool_folder(tmp_path)
    out = run_until_listening(start_program, hub_env, {"PATH": path}, r"host profile \(probed\): ")
    line = re.search(r"host profile \(probed\): .*", out).group(0)
    assert "as generic-software (the floor, which always applies)" in line
    assert "encodeH264 supported via libx264" in line
    assert "decodeH264 supported via software" in line
    assert "host profile: encodeH264 demoted, h264_vaapi: this box has no render node" in out
    profile = json.loads((tmp_path / "state" / "host-profile.json").read_text())
    assert re.fullmatch(r"[0-9a-f]{64}", profile["fingerprint"])
    assert profile["capabilities"]["encodeH264"]["implementation"] == "libx264"

    out = run_until_listening(start_program, hub_env, {"PATH": path}, r"host profile \(cached\): ")
    assert "host profile (probed)" not in out

    os.utime(tmp_path / "bin" / "ffmpeg", (1_700_000_000, 1_700_000_000))
    out = run_until_listening(start_program, hub_env, {"PATH": path}, r"host profile \(probed\): ")
    assert "host profile: the cached answer was for a different box or driver, probing again" in out
    assert json.loads((tmp_path / "state" / "host-profile.json").read_text())["fingerprint"] != profile["fingerprint"]


def test_without_ffmpeg_every_stage_is_unknown(start_program, hub_env, tmp_path):
    path = tool_folder(tmp_path, with_ffmpeg=False)
    run_until_listening(start_program, hub_env, {"PATH": path}, r"host profile \(probed\): ")
    caps = json.loads((tmp_path / "state" / "host-profile.json").read_text())["capabilities"]
    for stage in ("encodeH264", "decodeH264", "decodeHevc"):
        assert caps[stage] == {"capability": "unknown", "reason": "ffmpeg is not on the PATH, so nothing was asked"}


def test_service_manager_hears_ready_after_listening_and_stopping_on_sigterm(start_program, hub_env, tmp_path):
    sock_path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(sock_path)
        sock.settimeout(15)
        hub = start_program([binary("nvhub")], env={**hub_env, "NOTIFY_SOCKET": sock_path})
        assert sock.recv(256) == b"READY=1"
        # The hub's own log has the listening line by then; its standard output may still be in the pipe.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with urllib.request.urlopen(f"https://127.0.0.1:{hub_env['NVHUB_PORT']}/api/v1/system/log?limit=500",
                                    context=ctx, timeout=10) as answer:
            lines = json.loads(answer.read())["lines"]
        assert any(" listening on " in line["message"] for line in lines), lines
        assert hub.stop() == 0
        assert sock.recv(256) == b"STOPPING=1"
