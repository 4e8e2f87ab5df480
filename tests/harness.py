"""What every integration test needs whichever folder it lives in: where the built programs are, and free
loopback ports. The fixtures build on it in conftest.py; helper modules beside a folder's own conftest.py import
it directly, as the name "conftest" means that folder's file there."""

import fcntl
import json
import os
import pathlib
import random
import socket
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
# One file for every test process on the machine, also those given a temporary folder of their own.
_PORT_CLAIMS = pathlib.Path(os.environ.get("NV_HOST_TMPDIR") or os.environ.get("TMPDIR", "/tmp")) / "nv-test-port-claims"
_port_claims_fd = None
_ports_handed_out = set()


def _ephemeral_range():
    try:
        low, high = pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def port_free(host, port, kind=socket.SOCK_STREAM):
    """Whether this process could bind the address and port now."""
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


# Loopback addresses 127.0.0.x that a test's fakes bind on well-known ports are claimed on the same file, past
# the ports' bytes: another test process checking the same address between this one's check and its bind would
# take the port from it. A process holds a few dozen at most and then hands out again the one it handed out
# longest ago, so that the processes running side by side cannot claim them all.
_ADDRESS_CLAIMS_AT = 1 << 20
_ADDRESSES_PER_PROCESS = 24
_addresses_claimed = []  # least recently handed out first


def _claims_fd():
    global _port_claims_fd
    if _port_claims_fd is None:
        _port_claims_fd = os.open(_PORT_CLAIMS, os.O_RDWR | os.O_CREAT, 0o666)
    return _port_claims_fd


def loopback_candidates(low=20, high=250):
    """Addresses to try in turn: fresh ones claimed for this process while it holds few, else its own."""
    for _ in range(200):
        if len(_addresses_claimed) >= _ADDRESSES_PER_PROCESS:
            break
        address = f"127.0.0.{random.randint(low, high)}"
        if address in _addresses_claimed:
            continue
        try:
            fcntl.lockf(_claims_fd(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, _ADDRESS_CLAIMS_AT + int(address.rsplit(".", 1)[1]))
        except OSError:
            continue
        _addresses_claimed.append(address)
        yield address
    yield from list(_addresses_claimed)


def hold_addresses(*wanted, timeout=600):
    """Claims fixed loopback addresses that a test must bind on well-known ports, waiting while a test of a copy of
    the suite running beside this one holds them; gives whether they were claimed within the time."""
    deadline = time.monotonic() + timeout
    for address in wanted:
        while True:
            try:
                fcntl.lockf(_claims_fd(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1,
                            _ADDRESS_CLAIMS_AT + int(address.rsplit(".", 1)[1]))
                break
            except OSError:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.5)
    return True


def handed_out(address):
    """Marks a claimed address as just handed out, so that it is the last to be handed out again."""
    _addresses_claimed.remove(address)
    _addresses_claimed.append(address)


def free_port(host="127.0.0.1"):
    """A TCP port nobody listens on, that no other test process is given while this one runs."""
    claims = _claims_fd()
    eph_low, eph_high = _ephemeral_range()
    candidates = [p for p in range(_PORT_LOW, _PORT_HIGH) if not eph_low <= p <= eph_high]
    random.shuffle(candidates)
    for port in candidates:
        if port in _ports_handed_out:
            continue
        try:
            fcntl.lockf(claims, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        except OSError:
            continue
        if port_free(host, port) and port_free("0.0.0.0", port):
            _ports_handed_out.add(port)
            return port
        fcntl.lockf(claims, fcntl.LOCK_UN, 1, port)
    raise RuntimeError("no free port left to hand out")


# A loop that waits on something hanging beside it answers nothing until that ends, so a test that holds the hang
# for 3 s or more sees one answer take that long. A loaded machine (a second run of the suite beside this one) holds
# back one answer now and then by up to a second, and most by none.
LOOP_HELD_AT_LEAST_S = 3.0
MOST_ANSWER_WITHIN_S = 0.1
NONE_ANSWERS_AFTER_S = 2.0


def assert_loop_answered(latencies, held_s):
    """Answer times taken while something the hub waits for hangs for `held_s` seconds (None: no answer at all)."""
    assert held_s >= LOOP_HELD_AT_LEAST_S, "a hang that short cannot be told from a loaded machine"
    answered = sorted(t for t in latencies if t is not None)
    unanswered = len(latencies) - len(answered)
    median = answered[len(answered) // 2] if answered else None
    seen = (f"{len(answered)} answer(s), median {median}, slowest {answered[-1] if answered else None}, "
            f"{unanswered} unanswered")
    assert answered and not unanswered, seen
    assert median < MOST_ANSWER_WITHIN_S and answered[-1] < NONE_ANSWERS_AFTER_S, seen


def json_lines(path):
    """The records a peer has logged to `path` so far, one JSON object a line; none while there is no file. A last
    line still being written (a long one leaves in pieces) is left for the next read."""
    path = pathlib.Path(path)
    if not path.exists():
        return []
    text = path.read_text()
    return [json.loads(line) for line in text[: text.rfind("\n") + 1].splitlines() if line.strip()]
