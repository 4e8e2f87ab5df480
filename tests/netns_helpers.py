"""Two network namespaces joined by a veth pair, for tests whose traffic (multicast above all) must never leave
this machine: the hub's side and a peer's, each with the multicast route out of its end of the pair. Every name
carries the pid, and both namespaces are removed afterwards."""

import contextlib
import os
import shutil
import subprocess

import pytest


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20, check=check)


@contextlib.contextmanager
def veth_namespaces(tag, hub_address, peer_address):
    """Yields (hub namespace, peer namespace, hub device, peer device); addresses are given with their prefix,
    such as "10.99.0.1/24". Skips the test without root or iproute2."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and iproute2 to make a network namespace")
    pid = os.getpid()
    hub, peer = f"{tag}{pid}h", f"{tag}{pid}c"
    a, b = f"{tag[:3]}a{pid % 100000}", f"{tag[:3]}b{pid % 100000}"
    if ip("netns", "add", hub, check=False).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    try:
        ip("netns", "add", peer)
        ip("-n", hub, "link", "add", a, "type", "veth", "peer", "name", b)
        ip("-n", hub, "link", "set", b, "netns", peer)
        ip("-n", hub, "addr", "add", hub_address, "dev", a)
        ip("-n", peer, "addr", "add", peer_address, "dev", b)
        for ns, dev in ((hub, "lo"), (hub, a), (peer, "lo"), (peer, b)):
            ip("-n", ns, "link", "set", dev, "up")
        ip("-n", hub, "route", "add", "224.0.0.0/4", "dev", a)
        ip("-n", peer, "route", "add", "224.0.0.0/4", "dev", b)
        yield hub, peer, a, b
    finally:
        ip("netns", "delete", hub, check=False)
        ip("netns", "delete", peer, check=False)
