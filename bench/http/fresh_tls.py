"""How long a client that arrives fresh waits: a new TCP connection, the TLS handshake, one GET and its whole
answer, timed one after the other while other load runs.
  fresh_tls.py <port> <seconds> [path]   prints "<median ms> <p99 ms> <count>"
Stops starting new connections after <seconds>."""

import socket
import ssl
import statistics
import sys
import time


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/api/v1/system/health"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    times = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        began = time.perf_counter()
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30)) as s:
            s.sendall(request)
            got = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        if not got.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"fresh connection answered {got[:40]!r}")
        times.append((time.perf_counter() - began) * 1000)
        time.sleep(0.05)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{statistics.median(times):.1f} {p99:.1f} {len(times)}")


if __name__ == "__main__":
    main()
