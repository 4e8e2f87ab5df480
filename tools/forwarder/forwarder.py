#!/usr/bin/python3
"""A TCP forwarder that makes a loopback client "a caller on the network": it listens on a loopback address and
opens each connection to the target from another loopback address (127.0.0.2 by default), so that the target sees
a peer that is not 127.0.0.1.

    forwarder.py --port N --target-port M [--listen 127.0.0.1] [--target 127.0.0.1] [--source 127.0.0.2]

Prints "forwarder: listening on <address>:<port>" once it accepts; a connection the target refuses, or that does
not open within 10 s, is closed at once. Runs until killed."""

import argparse
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    finally:
        # Half-close towards the other side; the other pipe closes its own direction.
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, args):
    upstream = socket.socket()
    try:
        upstream.bind((args.source, 0))
        upstream.settimeout(10)
        upstream.connect((args.target, args.target_port))
        upstream.settimeout(None)
    except OSError:
        upstream.close()
        client.close()
        return
    ways = [threading.Thread(target=pipe, args=(a, b), daemon=True) for a, b in ((client, upstream), (upstream, client))]
    for w in ways:
        w.start()
    for w in ways:
        w.join()
    client.close()
    upstream.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--target", default="127.0.0.1")
    p.add_argument("--source", default="127.0.0.2")
    args = p.parse_args()
    server = socket.create_server((args.listen, args.port))
    print(f"forwarder: listening on {args.listen}:{args.port}", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
