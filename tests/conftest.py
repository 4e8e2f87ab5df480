"""Shared fixtures for the integration tests: where the built programs are, free loopback ports, and a
handle on a running program whose output is collected line by line."""

import os
import queue
import re
import signal
import subprocess
import threading
import time

import pytest

from harness import BIN_DIR, BUILD_DIR, SOURCE_DIR, binary, free_port  # noqa: F401  (shared with every test)


class Program:
    """A started program whose standard output and error are read into one list of lines."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = argv
        self.lines = []
        self._new = threading.Condition()
        full_env = dict(os.environ)
        full_env.setdefault("NVHUB_ADVERTISE", "0")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(argv, env=full_env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._new:
                self.lines.append(line)
                self._new.notify_all()
        with self._new:
            self._new.notify_all()

    @property
    def output(self):
        with self._new:
            return "\n".join(self.lines)

    # The limits are generous: beside other builds and test runs a hub's start alone may take tens of seconds.
    def wait_for(self, pattern, timeout=60.0):
        """Waits for a line matching the regular expression; returns the match or fails the test."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._new:
            while True:
                for line in self.lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    break
                self._new.wait(min(left, 0.2))
        pytest.fail(f"no line matching {pattern!r} from {self.argv[0]}; output:\n{self.output}")

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"{self.argv[0]} did not stop within {timeout}s after {sig!r}; output:\n{self.output}")
        self._reader.join(5)
        return rc

    def wait(self, timeout=60.0):
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc


@pytest.fixture
def start_program():
    """start_program(argv, env=None) -> Program; every program still running at the end is stopped, killed if it
    has not ended within a few seconds."""
    started = []

    def start(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    # A failure shows what each program said (the hook below prints it).
    start.failure_log = lambda: "\n\n".join(f"$ {' '.join(map(str, p.argv))}\n" + "\n".join(p.lines[-300:])
                                              for p in started)
    yield start
    # Asked to end first: a hub killed outright leaves what it was making in /tmp (its start's probe folder).
    running = [p for p in started if p.proc.poll() is None]
    for p in running:
        p.proc.terminate()
    deadline = time.monotonic() + 10
    for p in running:
        try:
            p.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.proc.kill()
            p.proc.wait()


@pytest.fixture
def hub_env(tmp_path):
    """The environment of a hub confined to this test: its own state folder and loopback port."""
    state = tmp_path / "state"
    return {
        "NVHUB_STATE_DIR": str(state),
        "NVHUB_ADDRESS": "127.0.0.1",
        "NVHUB_PORT": str(free_port()),
        "NVHUB_ADVERTISE": "0",
    }


# ---- skips, seen in ctest and counted by scripts/test ----
# Every skipped test is written, with its reason, to <build>/test-results/<ctest name>.skips; a module whose every
# test skipped ends with 77, which ctest reports as skipped (SKIP_RETURN_CODE), not as passed.

SKIPPED_EXIT = 77
_outcomes = {"passed": 0, "failed": 0, "skipped": []}


def pytest_runtest_logreport(report):
    if report.failed:
        _outcomes["failed"] += 1
    elif report.skipped:
        if hasattr(report, "wasxfail"):
            # An expected failure: its reason, not its traceback.
            reason = "expected to fail: " + report.wasxfail
        else:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        # One line per skip in the .skips file.
        reason = " ".join(reason.removeprefix("Skipped: ").split())
        _outcomes["skipped"].append((report.nodeid, reason))
    elif report.passed and report.when == "call":
        _outcomes["passed"] += 1


def pytest_sessionfinish(session, exitstatus):
    name = os.environ.get("NV_CTEST_NAME")
    skipped = _outcomes["skipped"]
    if name:
        folder = os.path.join(os.environ.get("NV_BUILD_DIR", str(BUILD_DIR)), "test-results")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".skips")
        if skipped:
            with open(path, "w") as f:
                for nodeid, reason in skipped:
                    f.write(f"{name}\t{nodeid.split('::', 1)[-1]}\t{reason}\n")
        elif os.path.exists(path):
            os.remove(path)
    if skipped and not _outcomes["passed"] and not _outcomes["failed"] and exitstatus == 0:
        session.exitstatus = SKIPPED_EXIT


# ---- what a failed test's peers said ----
# A fixture's value with a `failure_log()` (the web tests' hub, say) has that log printed under a failure, so that
# a rare failure on a loaded machine can be told from the hub's side too.


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    shown = set()
    values = dict(getattr(item, "funcargs", {}))
    # A fixture asked for by name inside the test (request.getfixturevalue) is not among the arguments.
    for name, fixturedef in getattr(getattr(item, "_request", None), "_fixture_defs", {}).items():
        cached = getattr(fixturedef, "cached_result", None)
        if name not in values and cached and cached[0] is not None:
            values[name] = cached[0]
    for name, value in values.items():
        log = getattr(value, "failure_log", None)
        if callable(log) and id(value) not in shown:
            shown.add(id(value))
            report.sections.append((f"the log of {name}", log()))
