"""Shared fixtures for the integration tests: where the built programs are, free loopback ports, and a
handle on a running program whose output is collected line by line."""

import fcntl
import os
import pathlib
import queue
import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("NV_SOURCE_DIR", pathlib.Path(__file__).resolve().parent.parent))
BUILD_DIR = pathlib.Path(os.environ.get("NV_BUILD_DIR", SOURCE_DIR / "build" / "release"))
BIN_DIR = BUILD_DIR / "bin"


def binary(name):
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


# Ports are drawn below the kernel's ephemeral range, so that no outgoing connection of a test running beside
# this one can take a port between its choice and its program's bind, and each is claimed with a record lock on
# one shared file, so that two test processes never hand out the same port. The locks go with the process.
_PORT_LOW, _PORT_HIGH = 20000, 32000
_PORT_CLAIMS = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / "nv-test-port-claims"
_port_claims_fd = None
_ports_handed_out = set()


def _ephemeral_range():
    try:
        low, high = pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(host, port, kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def free_port(host="127.0.0.1"):
    """A TCP port nobody listens on, that no other test process is given while this one runs."""
    global _port_claims_fd
    if _port_claims_fd is None:
        _port_claims_fd = os.open(_PORT_CLAIMS, os.O_RDWR | os.O_CREAT, 0o666)
    eph_low, eph_high = _ephemeral_range()
    candidates = [p for p in range(_PORT_LOW, _PORT_HIGH) if not eph_low <= p <= eph_high]
    random.shuffle(candidates)
    for port in candidates:
        if port in _ports_handed_out:
            continue
        try:
            fcntl.lockf(_port_claims_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        except OSError:
            continue
        if _bindable(host, port) and _bindable("0.0.0.0", port):
            _ports_handed_out.add(port)
            return port
        fcntl.lockf(_port_claims_fd, fcntl.LOCK_UN, 1, port)
    raise RuntimeError("no free port left to hand out")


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

    def wait_for(self, pattern, timeout=15.0):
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

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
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

    def wait(self, timeout=15.0):
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc


@pytest.fixture
def start_program():
    """start_program(argv, env=None) -> Program; every program still running at the end is killed."""
    started = []

    def start(argv, env=None, cwd=None):
        p = Program(argv, env=env, cwd=cwd)
        started.append(p)
        return p

    yield start
    for p in started:
        if p.proc.poll() is None:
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
