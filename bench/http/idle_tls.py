"""Resident memory that idle keep-alive TLS connections cost a server: opens N connections, sends one request on
each and reads its answer, then keeps them all open and compares the server's resident memory with what it was.
  idle_tls.py <port> <pid> [count] [path]   prints "<kB per connection> <count>"
The pid is the process that holds the connections (for nginx, its worker)."""

import socket
import ssl
import sys
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    path = sys.argv[4] if len(sys.argv) > 4 else "/favicon.svg"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()

    def one():
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
        s.sendall(request)
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        head, _, body = got.partition(b"\r\n\r\n")
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(body) < length:
            body += s.recv(65536)
        return s

    before = rss_kb(pid)
    held = [one() for _ in range(count)]
    time.sleep(0.5)
    after = rss_kb(pid)
    for s in held:
        s.close()
    print(f"{(after - before) / count:.1f} {count}")


main()
