"""A loopback client that costs little beside the reply it times, as a load generator's does: one kept-alive
connection, the request's bytes made once, the reply read into a buffer made once. Python's http.client parses
each reply's headers through the email package and copies the body through a buffered reader, some 0.5 ms a
reply here, which a benchmark of a few milliseconds would count as the hub's. Answers only what the hub sends
these routes: a reply with a content-length (anything else fails, so nothing is timed short)."""

import socket


class LeanGet:
    def __init__(self, port, token, host="127.0.0.1", timeout=60, most_bytes=64 << 20):
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._host, self._token = host, token
        self._buf = bytearray(most_bytes)
        self._requests = {}

    def _request(self, path):
        if path not in self._requests:
            self._requests[path] = (f"GET {path} HTTP/1.1\r\nHost: {self._host}\r\n"
                                    f"Authorization: Bearer {self._token}\r\n\r\n").encode()
        return self._requests[path]

    def get(self, path):
        """(status, body) of one GET; the connection stays open for the next. The body is a view of the buffer,
        good until the next GET: a caller that keeps it copies it after its clock has stopped."""
        self._sock.sendall(self._request(path))
        view, got, head_end, need = memoryview(self._buf), 0, -1, None
        while need is None or got < need:
            if got == len(self._buf):
                raise RuntimeError(f"a reply over {len(self._buf)} bytes")
            n = self._sock.recv_into(view[got:])
            if not n:
                raise ConnectionError("the hub closed the connection mid-reply")
            got += n
            if need is None:
                head_end = self._buf.find(b"\r\n\r\n", 0, got)
                if head_end >= 0:
                    need = head_end + 4 + self._content_length(bytes(self._buf[:head_end]))
        if got != need:
            raise RuntimeError(f"{got - need} bytes past the reply")
        return int(self._buf[9:12]), memoryview(self._buf)[head_end + 4:need]

    @staticmethod
    def _content_length(head):
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return int(value.strip())
        raise RuntimeError(f"a reply without a content-length: {head[:300]!r}")

    def close(self):
        self._sock.close()
