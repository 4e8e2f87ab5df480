#!/usr/bin/python3
"""A neighbour asking over multicast DNS: sends queries to 224.0.0.251:5353 from a given address, then prints
every datagram that reaches its own socket (unicast answers) as one JSON line, {"from": ..., "hex": ...}.

    mdns_query.py --source 10.99.0.2 --wait 1.5 _norvalight-hub._tcp.local:12 [name:type[:qu] ...]

A question written with ":qu" asks for a unicast answer; "--id" sets the message id, "--response" sends the
questions as a response instead. Meant to run inside a test's own network namespace."""

import argparse
import json
import socket
import struct
import sys
import time


def encode_name(name):
    out = b""
    for label in filter(None, name.split(".")):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(questions, msg_id=0, response=False):
    flags = 0x8400 if response else 0
    out = struct.pack("!HHHHHH", msg_id, flags, len(questions), 0, 0, 0)
    for name, qtype, unicast in questions:
        out += encode_name(name) + struct.pack("!HH", qtype, 0x8001 if unicast else 0x0001)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--id", type=int, default=0)
    ap.add_argument("--response", action="store_true")
    ap.add_argument("questions", nargs="+")
    args = ap.parse_args()
    questions = []
    for q in args.questions:
        parts = q.rsplit(":", 2) if q.endswith(":qu") else q.rsplit(":", 1)
        questions.append((parts[0], int(parts[1]), len(parts) == 3))

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.source, args.port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.sendto(query(questions, args.id, args.response), ("224.0.0.251", 5353))
    deadline = time.monotonic() + args.wait
    while (left := deadline - time.monotonic()) > 0:
        s.settimeout(left)
        try:
            data, sender = s.recvfrom(9000)
        except socket.timeout:
            break
        print(json.dumps({"from": f"{sender[0]}:{sender[1]}", "hex": data.hex()}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
