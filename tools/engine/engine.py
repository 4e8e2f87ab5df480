#!/usr/bin/python3
"""A stand-in for the media engine, for tests and local trials: what the hub uses of the engine, on loopback.

    /usr/bin/python3 tools/engine/engine.py -config go2rtc.yaml

Reads the YAML the hub writes and serves:
  - its API on the config's api.listen (127.0.0.1 only): GET /api (version), GET/PUT/DELETE /api/streams,
    GET /api/frame.jpeg?src= (one frame through ffmpeg), POST /api/webrtc?src= (an SDP answer),
    GET /api/stream.m3u8?src=&mp4= and /api/hls/... (fMP4 HLS made by ffmpeg);
  - each stream over RTSP on the config's rtsp.listen port (served on 127.0.0.1 whatever the config's host),
    where loopback readers need no account and every other reader must give rtsp.username/password.

As the real engine does when a reader asks for a stream, it dials the stream's camera (one RTSP DESCRIBE with the
account in the source URL, Basic or Digest); a camera that refuses the account gives the engine's refusal line,
'WRN [rtsp] error="wrong user/pass" url=<source> stream=<name>'.

Switches, read from the JSON file named by NVENGINE_CONTROL at each use (a missing file means all off):
  "wrongUserPass": true   stills answer 500 "wrong user/pass" and the output says "... stream=<name>"
  "listenError": true     prints an "[rtsp] listen error" line at start (a taken RTSP port does so too)
  "crashAfter": seconds   exits 2 that long after starting
  "ignoreTerm": true      SIGTERM is ignored (read at start)
  "silent": true          the API stops answering (connections are held open without a reply)
  "version": "1.9.13"     the version GET /api reports
  "consumers": {"name": ["192.168.1.7:5000", ...]}  extra consumers listed for a stream
NVENGINE_REQUEST_LOG names a file that gets one line per API request: the method and the target.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "rtsp_server"))
import rtsp_server  # noqa: E402
from rtsp_server import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VERSION = "1.9.14"
HLS_IDLE_SECONDS = 30
LOCK = threading.Lock()


def control():
    path = os.environ.get("NVENGINE_CONTROL")
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def say(line):
    print(time.strftime("%H:%M:%S") + " " + line, flush=True)


def request_log(method, target):
    path = os.environ.get("NVENGINE_REQUEST_LOG")
    if not path:
        return
    with LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(f"{method} {target}\n")


def listen_port(text):
    return int(str(text).rsplit(":", 1)[1])


def die_with_parent():
    """Runs in a child before exec: SIGKILL when the thread that started it ends (so only for short runs from a
    request's own thread), also when the engine is killed outright."""
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def upstream(source):
    """The camera URL inside a source: the URL itself, or the one in the "ffmpeg:...#options" form."""
    if source.startswith("ffmpeg:"):
        return source[len("ffmpeg:"):].split("#", 1)[0]
    return source


def _auth_params(header):
    """The key="value" pairs of a WWW-Authenticate header after its scheme."""
    out = {}
    for part in header.split(" ", 1)[-1].split(","):
        if "=" in part:
            k, v = part.split("=", 1)
            out[k.strip().lower()] = v.strip().strip('"')
    return out


def _describe(sock_file, sock, url, cseq, authorization=None):
    lines = [f"DESCRIBE {url} RTSP/1.0", f"CSeq: {cseq}", "Accept: application/sdp"]
    if authorization:
        lines.append("Authorization: " + authorization)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    status_line = sock_file.readline().decode("latin-1")
    headers = {}
    while True:
        line = sock_file.readline().decode("latin-1").strip()
        if not line:
            break
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    length = int((headers.get("content-length") or ["0"])[0] or 0)
    if length:
        sock_file.read(min(length, 1 << 16))
    parts = status_line.split()
    return (int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0), headers


def sign_in_refused(source, limit=3.0):
    """True when the camera behind the source answers its account with 401 or 403, after one signed retry."""
    url = urllib.parse.urlsplit(upstream(source))
    if url.scheme not in ("rtsp", "rtsps") or not url.hostname or url.username is None:
        return False
    user = urllib.parse.unquote(url.username)
    password = urllib.parse.unquote(url.password or "")
    bare = urllib.parse.urlunsplit((url.scheme, f"{url.hostname}:{url.port or 554}", url.path or "/", url.query, ""))
    try:
        with socket.create_connection((url.hostname, url.port or 554), timeout=limit) as sock:
            sock.settimeout(limit)
            f = sock.makefile("rb")
            status, headers = _describe(f, sock, bare, 1)
            if status != 401:
                return status == 403
            offers = headers.get("www-authenticate", [])
            digest = next((h for h in offers if h.lower().startswith("digest")), None)
            if digest:
                p = _auth_params(digest)
                ha1 = hashlib.md5(f"{user}:{p.get('realm', '')}:{password}".encode()).hexdigest()
                ha2 = hashlib.md5(f"DESCRIBE:{bare}".encode()).hexdigest()
                response = hashlib.md5(f"{ha1}:{p.get('nonce', '')}:{ha2}".encode()).hexdigest()
                authorization = (f'Digest username="{user}", realm="{p.get("realm", "")}", '
                                 f'nonce="{p.get("nonce", "")}", uri="{bare}", response="{response}"')
            else:
                authorization = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
            status, _ = _describe(f, sock, bare, 2, authorization)
            return status in (401, 403)
    except (OSError, ValueError):
        return False


class Engine:
    def __init__(self, config):
        self.config = config
        self.streams = {}  # name -> source text
        for name, sources in (config.get("streams") or {}).items():
            if sources:
                self.streams[name] = sources[0] if isinstance(sources, list) else str(sources)
        self.readers = {}  # RTSP client -> (stream name, remote address)
        self.hls = {}  # session id -> {"dir", "proc", "seen", "src"}
        self.server = None
        self.mounts = None

    # --- RTSP restream -------------------------------------------------------------------------------
    def start_rtsp(self):
        rtsp = self.config.get("rtsp") or {}
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address("127.0.0.1")
        self.server.set_service(str(listen_port(rtsp.get("listen", ":8554"))))
        self.server.set_auth(rtsp_server.account_auth("basic", str(rtsp.get("username", "")),
                                                      str(rtsp.get("password", ""))))
        self.loopback_auth = rtsp_server.open_auth()
        self.mounts = self.server.get_mount_points()
        for name, source in self.streams.items():
            self.mount(name, source)
        self.server.connect("client-connected", self.on_client)
        if self.server.attach(None) == 0:
            say("ERR [rtsp] listen error=could not listen on port " + self.server.get_service())
        else:
            say(f"INF [rtsp] listen addr=127.0.0.1:{self.server.get_bound_port()}")

    def mount(self, name, source):
        factory = GstRtspServer.RTSPMediaFactory()
        location = upstream(source).replace('"', "")
        factory.set_launch(f'( rtspsrc location="{location}" protocols=tcp latency=100 ! rtph264depay '
                           f'! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 )')
        factory.set_shared(True)
        rtsp_server.let_viewers_in(factory)
        self.mounts.add_factory("/" + name, factory)

    def unmount(self, name):
        self.mounts.remove_factory("/" + name)

    def on_client(self, _server, client):
        conn = client.get_connection()
        ip = conn.get_ip()
        try:
            port = conn.get_read_socket().get_remote_address().get_port()
            address = f"[{ip}]:{port}" if ":" in ip else f"{ip}:{port}"
        except Exception:  # noqa: BLE001 - the address without its port will do
            address = ip
        if ip.startswith("127.") or ip == "::1":
            client.set_auth(self.loopback_auth)

        def on_play(_client, ctx):
            path = ctx.uri.abspath.strip("/").split("/")[0] if ctx.uri else ""
            with LOCK:
                self.readers[client] = (path, address)

        def on_closed(_client):
            with LOCK:
                self.readers.pop(client, None)

        def on_describe(_client, ctx):
            path = ctx.uri.abspath.strip("/").split("/")[0] if ctx.uri else ""
            threading.Thread(target=self.dial, args=(path,), daemon=True).start()
            return GstRtsp.RTSPStatusCode.OK

        # Before the media is made: a camera that refuses makes the media fail, and no later signal comes.
        client.connect("pre-describe-request", on_describe)
        client.connect("play-request", on_play)
        client.connect("closed", on_closed)

    # --- API ------------------------------------------------------------------------------------------
    def streams_json(self):
        extra = control().get("consumers") or {}
        with LOCK:
            out = {}
            for name in self.streams:
                consumers = [{"type": "RTSP server", "remote_addr": addr}
                             for (stream, addr) in self.readers.values() if stream == name]
                consumers += [{"type": "test", "remote_addr": a} for a in extra.get(name, [])]
                out[name] = {"producers": [{"url": "camera"}], "consumers": consumers}
            return out

    def add(self, name, source):
        with LOCK:
            known = name in self.streams
            self.streams[name] = source
        if known:
            GLib.idle_add(lambda: (self.unmount(name), self.mount(name, source), False)[-1])
        else:
            GLib.idle_add(lambda: (self.mount(name, source), False)[-1])

    def remove(self, name):
        with LOCK:
            known = self.streams.pop(name, None) is not None
        if known:
            GLib.idle_add(lambda: (self.unmount(name), False)[-1])
        return known

    def dial(self, name):
        """A reader asked for the stream: the camera is dialled with its account, as the real engine would."""
        with LOCK:
            source = self.streams.get(name)
        if source is not None and sign_in_refused(source):
            say(f'WRN [rtsp] error="wrong user/pass" url={upstream(source)} stream={name}')

    def frame(self, name):
        with LOCK:
            source = self.streams.get(name)
        if source is None:
            return 404, "text/plain", b"stream not found"
        if control().get("wrongUserPass"):
            say(f'WRN [streams] error="wrong user/pass" stream={name}')
            return 500, "text/plain", b"streams: wrong user/pass"
        try:
            out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                  "-i", upstream(source), "-frames:v", "1", "-f", "image2pipe",
                                  "-vcodec", "mjpeg", "-"], capture_output=True, timeout=10,
                                 preexec_fn=die_with_parent)
        except subprocess.TimeoutExpired:
            return 500, "text/plain", b"no frame within 10 s"
        if out.returncode != 0 or not out.stdout:
            return 500, "text/plain", b"no frame: " + out.stderr[-500:]
        return 200, "image/jpeg", out.stdout

    def hls_start(self, name):
        with LOCK:
            source = self.streams.get(name)
        if source is None:
            return None
        sid = uuid.uuid4().hex[:12]
        folder = tempfile.mkdtemp(prefix="nvengine-hls-")
        proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", upstream(source),
             "-an", "-c:v", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "6",
             "-hls_flags", "delete_segments+omit_endlist", "-hls_segment_type", "fmp4",
             "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", os.path.join(folder, "seg%d.m4s"),
             os.path.join(folder, "playlist.m3u8")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with LOCK:
            self.hls[sid] = {"dir": folder, "proc": proc, "seen": time.monotonic()}
        return sid

    def hls_session(self, sid):
        with LOCK:
            s = self.hls.get(sid)
            if s:
                s["seen"] = time.monotonic()
            return s

    def hls_reap(self, everything=False):
        with LOCK:
            old = [k for k, s in self.hls.items()
                   if everything or time.monotonic() - s["seen"] > HLS_IDLE_SECONDS]
            gone = [self.hls.pop(k) for k in old]
        for s in gone:
            s["proc"].kill()
            s["proc"].wait()
            shutil.rmtree(s["dir"], ignore_errors=True)


class Api(http.server.BaseHTTPRequestHandler):
    engine = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def reply(self, status, ctype, body):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def prologue(self):
        request_log(self.command, self.path)
        if control().get("silent"):
            time.sleep(3600)
            return None
        url = urllib.parse.urlsplit(self.path)
        return url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True)

    def do_GET(self):
        got = self.prologue()
        if not got:
            return
        path, q = got
        e = self.engine
        if path == "/api":
            version = str(control().get("version", VERSION))
            self.reply(200, "application/json", json.dumps({"version": version, "revision": "stand-in"}))
        elif path == "/api/streams":
            self.reply(200, "application/json", json.dumps(e.streams_json()))
        elif path == "/api/frame.jpeg":
            self.reply(*e.frame(q.get("src", [""])[0]))
        elif path == "/api/stream.m3u8":
            sid = e.hls_start(q.get("src", [""])[0])
            if not sid:
                self.reply(404, "text/plain", "stream not found")
                return
            self.reply(200, "application/vnd.apple.mpegurl",
                       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-STREAM-INF:BANDWIDTH=1000000\n"
                       f"hls/playlist.m3u8?id={sid}\n")
        elif path.startswith("/api/hls/"):
            self.hls_file(path[len("/api/hls/"):], q.get("id", [""])[0])
        else:
            self.reply(404, "text/plain", "not found")

    def hls_file(self, name, sid):
        session = self.engine.hls_session(sid)
        if not session or "/" in name or name.startswith("."):
            self.reply(404, "text/plain", "no such session")
            return
        folder = pathlib.Path(session["dir"])
        if name == "playlist.m3u8":
            deadline = time.monotonic() + 10
            text = ""
            while time.monotonic() < deadline:
                try:
                    text = (folder / name).read_text()
                except OSError:
                    text = ""
                if "#EXTINF" in text:
                    break
                time.sleep(0.2)
            if "#EXTINF" not in text:
                self.reply(404, "text/plain", "no segment yet")
                return
            lines = []
            for line in text.splitlines():
                if line.startswith("#EXT-X-MAP:"):
                    line = line.replace('URI="init.mp4"', f'URI="init.mp4?id={sid}"')
                elif line and not line.startswith("#"):
                    line = f"{line}?id={sid}"
                lines.append(line)
            self.reply(200, "application/vnd.apple.mpegurl", "\n".join(lines) + "\n")
            return
        try:
            data = (folder / name).read_bytes()
        except OSError:
            self.reply(404, "text/plain", "no such file")
            return
        self.reply(200, "video/mp4" if name.endswith(".mp4") else "video/iso.segment", data)

    def do_PUT(self):
        got = self.prologue()
        if not got:
            return
        path, q = got
        if path != "/api/streams" or not q.get("name") or not q.get("src"):
            self.reply(400, "text/plain", "name and src are required")
            return
        self.engine.add(q["name"][0], q["src"][0])
        say(f"INF [streams] added stream={q['name'][0]}")
        self.reply(200, "application/json", "{}")

    def do_DELETE(self):
        got = self.prologue()
        if not got:
            return
        path, q = got
        if path != "/api/streams" or not self.engine.remove(q.get("src", [""])[0]):
            self.reply(404, "text/plain", "stream not found")
            return
        self.reply(200, "application/json", "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        offer = self.rfile.read(length).decode("utf-8", "replace")
        got = self.prologue()
        if not got:
            return
        path, q = got
        if path != "/api/webrtc":
            self.reply(404, "text/plain", "not found")
            return
        name = q.get("src", [""])[0]
        if name not in self.engine.streams:
            self.reply(404, "text/plain", "stream not found")
            return
        if not offer.startswith("v=0"):
            self.reply(400, "text/plain", "")
            return
        self.reply(200, "application/sdp",
                   "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                   "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
                   "a=rtpmap:96 H264/90000\r\n")


def main():
    ap = argparse.ArgumentParser(description="media engine stand-in for tests")
    ap.add_argument("-config", required=True)
    args = ap.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = yaml.safe_load(f) or {}
    switches = control()
    # Like a child the hub supervises, never outlive it: a hub killed outright takes the stand-in along.
    parent = os.getppid()
    die_with_parent()
    if os.getppid() != parent:
        sys.exit(0)

    Gst.init(None)
    engine = Engine(config)
    Api.engine = engine
    api_port = listen_port((config.get("api") or {}).get("listen", "127.0.0.1:1984"))
    try:
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", api_port), Api)
    except OSError as e:
        say(f"ERR [api] listen error={e}")
        sys.exit(1)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    say(f"INF [api] listen addr=127.0.0.1:{api_port}")
    if switches.get("listenError"):
        say("ERR [rtsp] listen error=listen tcp :8554: bind: address already in use")
    engine.start_rtsp()

    loop = GLib.MainLoop()
    if switches.get("ignoreTerm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    if switches.get("crashAfter") is not None:
        GLib.timeout_add(int(float(switches["crashAfter"]) * 1000), lambda: os._exit(2))
    GLib.timeout_add_seconds(5, lambda: (engine.hls_reap(), True)[-1])
    say(f"INF go2rtc stand-in version={VERSION} streams={len(engine.streams)}")
    loop.run()
    engine.hls_reap(everything=True)
    httpd.shutdown()


if __name__ == "__main__":
    main()
