"""Runs inside the KMS guest (tools/kms_guest), as root on the guest's vkms card: the display self-test, a capture
of a wall document, and a wall run that is reloaded with SIGHUP and stopped with SIGTERM. Each program's stderr
goes to its own file in the job folder; what happened goes to results.json for the host's test to judge. The job
folder is served over HTTP on the guest's loopback, and documents name that server as CLIPS.

    python3 guest_job.py JOB_DIR    (JOB_DIR/job.json says which renderer and document)
"""

import functools
import http.server
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

job = pathlib.Path(sys.argv[1])
config = json.loads((job / "job.json").read_text())


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                         functools.partial(QuietHandler, directory=str(job)))
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
CLIPS = f"127.0.0.1:{server.server_address[1]}"


def served(doc):
    """The document with CLIPS replaced by the guest's server."""
    return json.loads(json.dumps(doc).replace("//CLIPS/", f"//{CLIPS}/"))
renderer = config["renderer"]
# The sanitizer build where there is one: slower, so not for the capture, whose first frames are slow already.
checked = config.get("renderer_checked") or renderer
env = dict(os.environ, **config["env"])
results = {}


def save():
    tmp = job / "results.json.tmp"
    tmp.write_text(json.dumps(results, indent=1))
    os.replace(tmp, job / "results.json")


def run(name, program, args, timeout, extra_env=None):
    """One program to its end, its stderr in NAME.err."""
    started = time.monotonic()
    with open(job / f"{name}.err", "wb") as err:
        proc = subprocess.Popen([program, *args], cwd=job, env=dict(env, **(extra_env or {})),
                                stdin=subprocess.DEVNULL, stdout=err, stderr=subprocess.STDOUT)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            rc = "timeout"
    results[name] = {"rc": rc, "seconds": round(time.monotonic() - started, 2), "program": program}
    save()


def wait_line(path, pattern, proc, deadline):
    """Waits until a line of the file matches, the program ends or the deadline passes."""
    rx = re.compile(pattern)
    while time.monotonic() < deadline:
        if any(rx.search(line) for line in path.read_text(errors="replace").splitlines()):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def replace_doc(path, doc):
    tmp = pathlib.Path(str(path) + ".new")
    tmp.write_text(json.dumps(served(doc)))
    os.replace(tmp, path)


def wall(name, doc, timeout):
    """The wall from a document: up, given changed documents each with a SIGHUP, stopped by SIGTERM."""
    started = time.monotonic()
    deadline = started + timeout
    err_path = job / f"{name}.err"
    steps = {"program": checked}
    memory = pathlib.Path(doc).with_name("wall-screen.json")
    memory.unlink(missing_ok=True)  # the capture's run may have written one
    results[name] = steps
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([checked, doc], cwd=job, env=env, stdin=subprocess.DEVNULL, stdout=err,
                                stderr=subprocess.STDOUT)
        try:
            steps["up"] = wait_line(err_path, config["wall_up"], proc, deadline)
            steps["reloads"] = []
            for reload in config["reloads"] if steps["up"] else []:
                replace_doc(doc, reload["doc"])
                proc.send_signal(signal.SIGHUP)
                steps["reloads"].append(wait_line(err_path, reload["expect"], proc, deadline))
                if not steps["reloads"][-1]:
                    break
            proc.send_signal(signal.SIGTERM)
            steps["rc"] = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            steps["rc"] = "timeout"
    steps["seconds"] = round(time.monotonic() - started, 2)
    # Screen memory: what the wall remembered beside its document, for the host to judge.
    results["screen_memory"] = memory.read_text(errors="replace") if memory.exists() else None
    save()


save()
replace_doc(config["doc"], json.loads(pathlib.Path(config["doc"]).read_text()))
limits = config["limits"]
run("selftest", checked, ["--selftest-display"], limits["selftest"])
run("capture", renderer, ["--capture", config["doc"], "kms.ppm"], limits["capture"],
    {"NVWALL_CAPTURE_AT": str(config["capture_at"])})
wall("wall", config["doc"], limits["wall"])
