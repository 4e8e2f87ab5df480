"""The maker-interface stand-in beside a fake ONVIF camera on one loopback address: the fake camera is what the
hub adds the camera from, the stand-in (tools/maker_camera) is the maker interface on port 80 of that address."""

import json
import random
import signal
import sys
import time

from harness import SOURCE_DIR, json_lines

sys.path.insert(0, str(SOURCE_DIR / "tests" / "nv_core" / "onvif"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "maker_camera"))
from onvif_helpers import CANDIDATE_PORTS, FakeCamera, pick_address  # noqa: E402

MAKER = str(SOURCE_DIR / "tools" / "maker_camera" / "maker_camera.py")
CAMERA_DB = str(SOURCE_DIR / "tools" / "maker_camera" / "camera_db.json")
PROFILES = [
    {"token": "main", "encoding": "H264", "width": 1280, "height": 720, "source": "vs1", "path": "/main"},
    {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1", "path": "/sub"},
]


class MakerCamera:
    def __init__(self, start_program, tmp_path, door, address, script):
        self.address = address
        self.door = door
        self.log_path = tmp_path / f"maker-{address}.jsonl"
        self.script = dict(script)
        self.script_path = tmp_path / f"maker-{address}.json"
        self.script_path.write_text(json.dumps(self.script))
        self.program = start_program(["/usr/bin/python3", MAKER, "--door", door, "--address", address,
                                      "--script", str(self.script_path), "--log", str(self.log_path)])
        self.program.wait_for(r"maker-camera: ready http://", timeout=15)

    def rescript(self, **changes):
        self.script.update(changes)
        self.script_path.write_text(json.dumps(self.script))
        reloads = self.program.lines.count("maker-camera: script reloaded")
        self.program.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while self.program.lines.count("maker-camera: script reloaded") <= reloads:
            assert time.monotonic() < deadline, self.program.output
            time.sleep(0.05)

    def requests(self):
        # The hub's add looks for ONVIF on port 80 too; that is no maker request.
        entries = json_lines(self.log_path)
        return [e for e in entries if not e["path"].startswith("/onvif/")]

    def commands(self):
        """Reolink: the command names in order."""
        return [r.get("cmd") for r in self.requests()]


def camera_pair(start_program, tmp_path, door, model, user, password, maker_script=None):
    """A fake ONVIF camera (maker Acme, the model naming the door in the fixture database) and, unless the door
    is None, the maker stand-in on port 80 of the same address."""
    address = pick_address(need_ports=(8899, 80), quiet_ports=CANDIDATE_PORTS)
    scenario = {"user": user, "password": password, "profiles": PROFILES, "manufacturer": "Acme", "model": model,
                "discovery": {"unicast": False},
                "interfaces": [{"enabled": True, "mac": "02:00:00:%02x:%02x:%02x" % tuple(random.randbytes(3))}]}
    onvif = FakeCamera(start_program, tmp_path, scenario, address, 8899)
    script = {"user": user, "password": password, **(maker_script or {})}
    maker = MakerCamera(start_program, tmp_path, door, address, script) if door else None
    return onvif, maker
