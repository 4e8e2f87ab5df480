#!/usr/bin/python3
"""CPU per relayed request beside the same request at home, with latency and the hub's resident memory.

Starts the relay stand-in and a hub of its own (loopback only, a temporary state folder), pairs a phone, turns
viewing away from home on, then runs CONNECTIONS app connections (default 64) through the relay, each sending
sealed GET /api/v1/cameras one after another for DURATION seconds (default 60), while the hub's RSS is sampled
every second. The same request is then sent at home over keep-alive TLS connections for HOME_DURATION seconds.
Prints requests, the hub's CPU milliseconds per request both ways and their ratio, p50/p99 and the RSS samples.
With MALLOC_COUNT=1 the hub runs with bench/http/malloc_count.c preloaded and the allocations per request are
printed both ways too (the count's own cost makes that run's CPU figures a little higher).
  bench/remote/relay_bench.py [build-dir]     (default build/release)
Given two cores or more (taskset), the hub runs on the first and the relay and the clients on the rest, so that both
ways are measured on the same core: two virtual cores of one machine can differ by half again in speed for hours.
Numbers are only comparable on a quiet machine."""

import asyncio
import base64
import http.client
import json
import os
import pathlib
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tools" / "remote_app"))
sys.path.insert(0, str(ROOT / "bench"))
from bench_env import pin  # noqa: E402
from remote_app import App  # noqa: E402

CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
DURATION = float(os.environ.get("DURATION", "60"))
HOME_DURATION = float(os.environ.get("HOME_DURATION", "20"))
HOME_CONNECTIONS = int(os.environ.get("HOME_CONNECTIONS", "8"))
MALLOC_COUNT = os.environ.get("MALLOC_COUNT") == "1"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def allocations(path):
    """The hub's count of allocations, once its writer (every 100 ms) has caught up with the phase just ended."""
    if path is None:
        return 0
    time.sleep(0.3)
    return int(path.read_text())


def wait_line(proc, text, timeout=30):
    deadline = time.monotonic() + timeout
    for line in proc.stdout:
        if text in line:
            return
        if time.monotonic() > deadline:
            break
    raise RuntimeError(f"no line with {text!r}")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


class Home:
    def __init__(self, port):
        self.ctx = ssl.create_default_context()
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE
        self.port = port

    def conn(self, source=None):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30, context=self.ctx,
                                           source_address=(source, 0) if source else None)

    def request(self, method, path, body=None, token=None, source=None):
        c = self.conn(source)
        headers = {"content-type": "application/json"} if body is not None else {}
        if token:
            headers["authorization"] = "Bearer " + token
        c.request(method, path, body=json.dumps(body).encode() if body is not None else None, headers=headers)
        r = c.getresponse()
        data = json.loads(r.read() or b"null")
        c.close()
        return r.status, data


async def relayed(relay_url, hub_key, token, stop_at, latencies):
    app = await App.connect(relay_url, hub_key)
    await app.hello(kdf2=True)
    n = 0
    while time.monotonic() < stop_at:
        t0 = time.monotonic()
        res = await app.request("GET", "/api/v1/cameras", token=token, timeout=60)
        latencies.append(time.monotonic() - t0)
        assert res.status == 200, res.status
        n += 1
    await app.close()
    return n


def main():
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "release"
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="nv-relay-bench-"))
    relay_port, hub_port = free_port(), free_port()
    relay = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / "relay" / "relay.py"), "--port",
                              str(relay_port)], stdout=subprocess.PIPE, text=True)
    wait_line(relay, "relay listening")
    env = dict(os.environ, NVHUB_STATE_DIR=str(tmp / "state"), NVHUB_ADDRESS="127.0.0.1",
               NVHUB_PORT=str(hub_port), NVHUB_ADVERTISE="0", NVHUB_SIGNAL_URL=f"ws://127.0.0.1:{relay_port}")
    counts_file = None
    if MALLOC_COUNT:
        counter = tmp / "malloc_count.so"
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(counter),
                        str(ROOT / "bench" / "http" / "malloc_count.c"), "-lpthread"], check=True, timeout=120)
        counts_file = tmp / "mallocs"
        env.update(LD_PRELOAD=str(counter), MALLOC_COUNT_FILE=str(counts_file))
    hub = subprocess.Popen([str(build / "bin" / "nvhub")], env=env, stdout=subprocess.PIPE, text=True)
    try:
        wait_line(hub, "listening on https://")
        threading.Thread(target=lambda: [None for _ in hub.stdout], daemon=True).start()
        cores = sorted(os.sched_getaffinity(0))
        if len(cores) >= 2:
            pin([hub.pid], {cores[0]})
            pin([relay.pid, os.getpid()], set(cores[1:]))
            print(f"the hub on core {cores[0]}, the relay and the clients on {','.join(map(str, cores[1:]))}")
        home = Home(hub_port)
        status, offer = home.request("POST", "/api/v1/pair/offer")
        code = json.loads(base64.urlsafe_b64decode(offer["code"][len("NVHUB1:"):-2]))["code"]
        status, phone = home.request("POST", "/api/v1/pair/claim", {"code": code, "name": "Bench", "platform": "ios"},
                                     source="127.0.0.2")
        token, hub_key = phone["token"], phone["remoteKey"]
        assert home.request("PUT", "/api/v1/system/remote", {"enabled": True})[0] == 200
        deadline = time.monotonic() + 20
        while not home.request("GET", "/api/v1/system/remote")[1]["connected"]:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        time.sleep(1)

        rss = [rss_mb(hub.pid)]
        latencies = []
        stop_at = time.monotonic() + DURATION

        def sample():
            while time.monotonic() < stop_at:
                time.sleep(1)
                rss.append(rss_mb(hub.pid))
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        allocs0 = allocations(counts_file)
        cpu0 = cpu_seconds(hub.pid)

        async def all_apps():
            return await asyncio.gather(*(relayed(f"ws://127.0.0.1:{relay_port}", hub_key, token, stop_at, latencies)
                                          for _ in range(CONNECTIONS)))
        counts = asyncio.run(all_apps())
        relayed_cpu = cpu_seconds(hub.pid) - cpu0
        relayed_allocs = allocations(counts_file) - allocs0
        sampler.join()
        relayed_n = sum(counts)

        home_lat = []
        home_counts = []
        home_stop = time.monotonic() + HOME_DURATION

        def home_worker():
            c = home.conn("127.0.0.2")
            n = 0
            while time.monotonic() < home_stop:
                t0 = time.monotonic()
                c.request("GET", "/api/v1/cameras", headers={"authorization": "Bearer " + token})
                r = c.getresponse()
                r.read()
                assert r.status == 200
                home_lat.append(time.monotonic() - t0)
                n += 1
            home_counts.append(n)
            c.close()
        allocs1 = allocations(counts_file)
        cpu1 = cpu_seconds(hub.pid)
        workers = [threading.Thread(target=home_worker) for _ in range(HOME_CONNECTIONS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        home_cpu = cpu_seconds(hub.pid) - cpu1
        home_allocs = allocations(counts_file) - allocs1
        home_n = sum(home_counts)

        per_relayed = relayed_cpu / relayed_n * 1000
        per_home = home_cpu / home_n * 1000
        print(f"relayed: {relayed_n} requests over {CONNECTIONS} app connections in {DURATION:.0f} s "
              f"({relayed_n / DURATION:.0f}/s); hub CPU {per_relayed:.3f} ms per request; "
              f"p50 {percentile(latencies, 0.5):.1f} ms, p99 {percentile(latencies, 0.99):.1f} ms")
        print(f"at home: {home_n} requests over {HOME_CONNECTIONS} keep-alive TLS connections in "
              f"{HOME_DURATION:.0f} s; hub CPU {per_home:.3f} ms per request; "
              f"p50 {percentile(home_lat, 0.5):.1f} ms, p99 {percentile(home_lat, 0.99):.1f} ms")
        print(f"CPU ratio relayed/home: {per_relayed / per_home:.2f} (goal: at most 1.3); "
              f"load {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores")
        if MALLOC_COUNT:
            print(f"allocations per request: relayed {relayed_allocs / relayed_n:.1f}, "
                  f"at home {home_allocs / home_n:.1f}")
        q = len(rss) // 4 or 1
        print(f"hub RSS MB: start {rss[0]:.1f}, first quarter {statistics.mean(rss[:q]):.1f}, "
              f"last quarter {statistics.mean(rss[-q:]):.1f}, max {max(rss):.1f}")
    finally:
        hub.terminate()
        relay.terminate()
        hub.wait(15)
        relay.wait(15)
        shutil.rmtree(tmp, ignore_errors=True)


main()
