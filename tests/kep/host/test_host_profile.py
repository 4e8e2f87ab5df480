"""The running hub on this machine: the host profile probed, cached and probed again, ffmpeg off the PATH,
the service manager's notifications, and what the health answer says about the box."""

import glob
import json
import math
import os
import re
import shutil
import socket
import ssl
import sys
import urllib.request

from conftest import SOURCE_DIR, binary

sys.path.insert(0, str(SOURCE_DIR / "tests" / "kep" / "daemon"))
from test_daemon import request  # noqa: E402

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


def test_health_shows_the_box_its_host_profile_and_the_accelerator(start_program, hub_env, tmp_path):
    manifests = tmp_path / "accelerators"
    manifests.mkdir()
    (manifests / "a.json").write_text(json.dumps({"id": "npu-a", "runtime": "rt", "devices": ["/dev/nv-no-such-npu"]}))
    (manifests / "b.json").write_text(json.dumps({"id": "npu-b", "name": "NPU B", "runtime": "rt", "version": "2",
                                                  "devices": ["/dev/null"], "requires": ["/bin/sh", "ffmpeg"], "types": ["person"],
                                                  "command": ["/opt/npu/run"]}))
    hub = start_program([binary("nvhub")], env={**hub_env, "NVHUB_ACCELERATORS": str(manifests),
                                                "PATH": tool_folder(tmp_path)})
    hub.wait_for(r"host profile \(probed\): ", timeout=60)
    port = int(hub_env["NVHUB_PORT"])
    status, health = request(port, "GET", "/api/v1/system/health")
    assert status == 200
    keys = list(health)
    before_hostname = keys[:keys.index("hostname")]
    assert [k for k in before_hostname if k not in ("hardware",)] == ["name", "version", "mode", "memoryGb", "host",
                                                                      "accelerator"]
    assert keys[keys.index("uptime") + 1] in ("board", "media")

    with open("/proc/meminfo") as f:
        kib = int(next(line for line in f if line.startswith("MemTotal:")).split()[1])
    assert health["memoryGb"] == math.ceil(kib / 1024 / 1024)
    if not os.path.exists("/proc/device-tree/model") and not glob.glob("/sys/class/dmi/id/*_name"):
        assert "hardware" not in health
    # This box's sensors decide whether there is a board member; when there is, it holds only known fields.
    board = health.get("board", {})
    assert set(board) <= {"temperatureC", "throttled", "throttleFlags", "underVoltage", "underVoltageNow"}
    if not glob.glob("/sys/class/thermal/thermal_zone*") and not glob.glob("/sys/class/hwmon/hwmon*"):
        assert "temperatureC" not in board

    profile = json.loads((tmp_path / "state" / "host-profile.json").read_text())
    host = health["host"]
    assert list(host)[:3] == ["fingerprint", "probedAt", "cached"] and list(host)[-1] == "capabilities"
    assert (host["fingerprint"], host["cached"]) == (profile["fingerprint"], False)
    assert host["capabilities"]["encodeH264"]["implementation"] == "libx264"

    # The first fitted manifest is the one reported; devices, requirements and command stay out of it.
    assert health["accelerator"] == {"state": "present", "id": "npu-b", "name": "NPU B", "runtime": "rt",
                                     "version": "2", "types": ["person"], "declaredAt": str(manifests / "b.json"),
                                     "declared": 2, "running": False}
    hub.wait_for(r"^accelerator: NPU B \(rt\) is fitted; the sidecar is not launched by this version$")

    # Anonymous callers get none of it, and the box is not measured for them.
    status, anon = request(port, "GET", "/api/v1/system/health", token="no-such-token")
    assert status == 200 and not {"hardware", "memoryGb", "host", "accelerator", "addresses", "board"} & set(anon)
    assert hub.stop() == 0
