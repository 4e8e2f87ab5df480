"""The hub's own mDNS responder, only inside network namespaces this test makes: the hub on 10.99.0.1/24 (and a
second address, so that announcements and answers differ in their A records), a neighbour on 10.99.0.2/24 that
also holds 10.98.0.2, an address off the hub's subnets. tshark captures every packet of port 5353 on the hub's
end of the pair and decodes them afterwards."""

import json
import shutil
import socket
import subprocess
import time

import pytest

from conftest import SOURCE_DIR, binary
from netns_helpers import ip, veth_namespaces

QUERY = SOURCE_DIR / "tools" / "mdns_peer" / "mdns_query.py"
SERVICE = "_norvalight-hub._tcp.local"
FIELDS = ["ip.src", "ip.dst", "udp.srcport", "dns.flags.response", "dns.count.answers", "dns.resp.type",
          "dns.resp.ttl", "dns.resp.name", "dns.txt", "dns.srv.port", "dns.srv.target", "dns.a", "_ws.malformed"]


@pytest.fixture
def lan():
    if not shutil.which("tshark"):
        pytest.skip("needs tshark")
    with veth_namespaces("nvmdns", "10.99.0.1/24", "10.99.0.2/24") as (hub, peer, a, b):
        ip("-n", hub, "addr", "add", "10.99.7.1/24", "dev", a)
        ip("-n", peer, "addr", "add", "10.98.0.2/24", "dev", b)
        # A way back to the far address, so that nothing but the hub's own check keeps it from an answer.
        ip("-n", hub, "route", "add", "10.98.0.0/24", "dev", a)
        yield hub, peer, a


def ask(peer, source, *questions, extra=(), wait=1.0):
    out = subprocess.run(["ip", "netns", "exec", peer, "/usr/bin/python3", str(QUERY), "--source", source,
                          "--wait", str(wait), *extra, *questions],
                         capture_output=True, text=True, timeout=30, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def health(ns, port):
    out = subprocess.run(["ip", "netns", "exec", ns, "curl", "-sk", "--max-time", "10",
                          f"https://127.0.0.1:{port}/api/v1/system/health"],
                         capture_output=True, text=True, timeout=30, check=True)
    return json.loads(out.stdout)


def decode(pcap):
    verbose = subprocess.run(["tshark", "-r", str(pcap), "-V"], capture_output=True, text=True, timeout=60)
    assert verbose.returncode == 0, verbose.stderr
    assert "Malformed" not in verbose.stdout
    out = subprocess.run(["tshark", "-r", str(pcap), "-T", "json", *sum((["-e", f] for f in FIELDS), [])],
                         capture_output=True, text=True, timeout=60, check=True)
    return [p["_source"]["layers"] for p in json.loads(out.stdout)]


def test_the_responder_announces_answers_neighbours_only_and_says_goodbye(start_program, hub_env, tmp_path, lan):
    hub_ns, peer_ns, hub_dev = lan
    pcap = tmp_path / "mdns.pcap"
    capture = start_program(["ip", "netns", "exec", hub_ns, "tshark", "-i", hub_dev, "-f", "udp port 5353",
                             "-w", str(pcap)])
    capture.wait_for(r"Capturing on", timeout=30)
    port = hub_env["NVHUB_PORT"]
    hub = start_program(["ip", "netns", "exec", hub_ns, binary("nvhub")], env={**hub_env, "NVHUB_ADVERTISE": "1"})
    hub_id = hub.wait_for(r"^hub (\S+), certificate ").group(1)
    hub.wait_for(rf"mDNS: advertising Norvalight Hub\.{SERVICE} on {port}$")
    time.sleep(1.5)  # the second announcement

    # From off the hub's subnets: no answer, neither to the asker nor to the group.
    assert ask(peer_ns, "10.98.0.2", f"{SERVICE}:12:qu") == []
    assert ask(peer_ns, "10.98.0.2", f"{SERVICE}:12") == []
    # A response, and a type the hub has no record of, are not answered.
    assert ask(peer_ns, "10.99.0.2", f"{SERVICE}:12:qu", extra=("--response",)) == []
    host = socket.gethostname().split(".")[0][:63] + ".local"
    assert ask(peer_ns, "10.99.0.2", f"{host}:28:qu") == []
    # The host name in another letter case: its best address alone.
    [by_name] = ask(peer_ns, "10.99.0.2", f"{host.upper()}:1:qu", wait=5.0)
    assert by_name["from"] == "10.99.0.1:5353"
    # A neighbour asking for a unicast answer gets it at its own address and port.
    [answer] = ask(peer_ns, "10.99.0.2", f"{SERVICE}:12:qu", wait=5.0)
    assert answer["from"] == "10.99.0.1:5353"
    ask(peer_ns, "10.99.0.2", f"{SERVICE}:12", wait=0.5)
    assert health(hub_ns, port)["discovery"] == "builtin"
    assert hub.stop() == 0
    time.sleep(0.5)
    capture.stop(timeout=30)

    sent = [p for p in decode(pcap) if p.get("ip.src") == ["10.99.0.1"]]
    assert all(p["udp.srcport"] == ["5353"] and p["dns.flags.response"] == ["1"] for p in sent)
    answers = [p for p in sent if p["dns.count.answers"] == ["4"]]
    whole = [p for p in sent if p["dns.count.answers"] == ["5"]]
    # One unicast answer to the neighbour, one multicast; none ever to the far address.
    assert sorted(p["ip.dst"][0] for p in answers) == ["10.99.0.2", "224.0.0.251"]
    for p in answers:
        assert p["dns.resp.type"] == ["12", "33", "16", "1"]
        assert p["dns.resp.ttl"] == ["4500", "120", "4500", "120"]
        assert p["dns.srv.port"] == [port]
        assert p["dns.a"] == ["10.99.0.1"]
        txt = p["dns.txt"]
        assert txt[:2] == [f"hubId={hub_id}", "ver=0.12.6"]
        assert txt[2].startswith("fp=") and len(txt[2]) == 3 + 95 and txt[2].count(":") == 31
        # tshark lists a field's repeated values once.
        assert p["dns.srv.target"] == [host]
        assert p["dns.resp.name"] == [SERVICE, f"Norvalight Hub.{SERVICE}", host]
    [single] = [p for p in sent if p["dns.count.answers"] == ["1"]]
    assert (single["ip.dst"], single["dns.resp.type"], single["dns.a"]) == (["10.99.0.2"], ["1"], ["10.99.0.1"])
    # Two announcements with every address, then the goodbye: the same records with TTL 0, last of all.
    assert [p["ip.dst"] for p in whole] == [["224.0.0.251"]] * 3
    assert sorted(whole[0]["dns.a"]) == ["10.99.0.1", "10.99.7.1"]
    assert [set(p["dns.resp.ttl"]) for p in whole] == [{"4500", "120"}, {"4500", "120"}, {"0"}]
    assert sent[-1] is whole[-1]
    assert len(sent) == 6
    assert not any("_ws.malformed" in p for p in sent)


def test_with_advertising_off_nothing_listens_on_5353(start_program, hub_env, lan):
    hub_ns, _, _ = lan
    hub = start_program(["ip", "netns", "exec", hub_ns, binary("nvhub")], env={**hub_env, "NVHUB_ADVERTISE": "0"})
    hub.wait_for(r"listening on ")
    assert health(hub_ns, hub_env["NVHUB_PORT"])["discovery"] == "none"
    udp = subprocess.run(["ip", "netns", "exec", hub_ns, "ss", "-Huan"], capture_output=True, text=True,
                         timeout=20, check=True).stdout
    assert ":5353" not in udp
    assert hub.stop() == 0
    assert "mDNS" not in hub.output


def test_a_taken_port_means_no_advertising_and_the_hub_serves_on(start_program, hub_env, lan):
    hub_ns, _, _ = lan
    # Bound without address reuse, so the hub's bind beside it fails.
    holder = start_program(["ip", "netns", "exec", hub_ns, "/usr/bin/python3", "-c",
                            "import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                            "s.bind(('0.0.0.0', 5353)); print('bound', flush=True); time.sleep(60)"])
    holder.wait_for(r"^bound$")
    hub = start_program(["ip", "netns", "exec", hub_ns, binary("nvhub")], env={**hub_env, "NVHUB_ADVERTISE": "1"})
    hub.wait_for(r"^mDNS: cannot bind 5353 \(Address already in use\)$")
    hub.wait_for(r"^mDNS: not advertising\. The hub is still reachable by address, and the pairing code carries "
                 r"its addresses\.$")
    assert health(hub_ns, hub_env["NVHUB_PORT"])["discovery"] == "none"
    assert hub.stop() == 0
    holder.stop()
