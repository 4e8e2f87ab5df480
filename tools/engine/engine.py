#!/usr/bin/python3
"""A stand-in for the media engine, for tests and local trials: what the hub uses of the engine, on this machine.

    /usr/bin/python3 tools/engine/engine.py -config go2rtc.yaml

Reads the YAML the hub writes and serves:
  - its API on the config's api.listen: GET /api (version), GET/PUT/DELETE /api/streams (a PUT or DELETE
    rewrites the streams of the config file in place, so its mode stays), GET /api/frame.jpeg?src= (one frame
    through ffmpeg), POST /api/webrtc?src= (a whole WebRTC session, in engine_webrtc.py: the stream's H.264
    from the restream, ICE on 127.0.0.1 only), GET /api/stream.m3u8?src=&mp4= and /api/hls/...
    (fMP4 HLS sessions, in engine_hls.py, with the engine's URLs and types; unlike the engine, whose segments are
    whatever arrived since the last ask, each segment is one group of pictures opening with a segment type box,
    asked twice it is the same, and a playlist always names three, those not yet cut waited for when asked:
    Chromium's built-in HLS player refuses less; as with the engine, no ask is held anywhere near the hub's limit
    on an answer);
  - each stream over RTSP on the config's rtsp.listen address (":port" is every IPv4 interface), where loopback
    readers need no account and every other reader must give rtsp.username/password (Basic).

As the real engine (v1.9.14) does:
  - a reader of the restream makes it dial the stream's camera (one RTSP DESCRIBE with the account in the source
    URL, Basic or Digest); a camera that refuses gives 'WRN [rtsp] error="streams: wrong user/pass" stream=<name>';
  - a still of a camera that refuses its account answers 200 with an empty body and logs
    'ERR internal/mjpeg/mjpeg.go:81 > error="streams: wrong user/pass"', without the stream's name;
  - a port it cannot listen on is logged ('ERR [api] listen error=...', '[rtsp] listen error=...') and the engine
    keeps running without that listener;
  - it does not end with the process that started it.

Switches, read from the JSON file named by NVENGINE_CONTROL at each use (a missing file means all off):
  "wrongUserPass": true   every camera counts as refusing its account (stills and restream readers)
  "listenError": true     prints an "[rtsp] listen error" line at start (a taken RTSP port does so too)
  "apiListenError": true  runs as when its API port was taken: the "[api] listen error" line and no API
  "crashAfter": seconds   exits 2 that long after starting
  "listenAfter": seconds  runs that long before it listens on its API and RTSP ports (read at start), as an
                          engine busy loading on a slow machine does
  "ignoreTerm": true      SIGTERM is ignored (read at start)
  "silent": true          the API stops answering (connections are held open without a reply)
  "version": "1.9.13"     the version GET /api reports
  "webrtcRefused": true   WebRTC offers get the engine's 500 for a camera whose codec no offer takes
  "webrtcUnreachable": true  offers are answered, but the session is gone at once: the browser never connects
  "consumers": {"name": ["192.168.1.7:5000", ...]}  extra consumers listed for a stream
  "frames": {"name": "/path/still.jpg"}  the file's bytes are the stream's frame (read at each ask; a missing
                                         file answers as a camera that sends nothing: 200, empty)
NVENGINE_REQUEST_LOG names a file that gets one line per API request: the method and the target; a PUT or DELETE
of /api/streams adds a second line, "<method> name=<name> src=<source>", with both decoded.

An "ffmpeg:" source restreams its input as the engine's ffmpeg would: with "#width=", "#height=" (even sides) and
"#raw=-r N" it is decoded, scaled to that size, brought to N frames a second and encoded again as H.264
(GStreamer's x264enc); without them it is passed through.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "rtsp_server"))
import rtsp_server  # noqa: E402
from engine_hls import HlsSessions  # noqa: E402
from engine_webrtc import USER_AGENT as WEBRTC_AGENT, Refused, WebrtcSessions  # noqa: E402
from rtsp_server import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VERSION = "1.9.14"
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


def ffmpeg_options(source):
    """The "#key=value" options of an "ffmpeg:" source, as a dict ("#hardware" gives {"hardware": ""})."""
    if not source.startswith("ffmpeg:"):
        return {}
    out = {}
    for part in source[len("ffmpeg:"):].split("#")[1:]:
        key, _, value = part.partition("=")
        out[key] = value
    return out


def transcode_launch(source):
    """The pipeline part that scales and re-encodes an "ffmpeg:" source with a size, or None to pass it through."""
    opts = ffmpeg_options(source)
    try:
        width, height = int(opts["width"]), int(opts["height"])
    except (KeyError, ValueError):
        return None
    fps = 0
    raw = opts.get("raw", "").split()
    if len(raw) == 2 and raw[0] == "-r":
        try:
            fps = int(raw[1])
        except ValueError:
            fps = 0
    rate = f"! videorate ! video/x-raw,framerate={fps}/1 " if fps > 0 else ""
    return (f"! avdec_h264 ! videoconvert ! videoscale ! video/x-raw,width={width},height={height} {rate}"
            f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={max(fps, 10) * 2} ! h264parse ")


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
    def __init__(self, config, config_path=None):
        self.config = config
        self.config_path = config_path
        self.streams = {}  # name -> source text
        for name, sources in (config.get("streams") or {}).items():
            if sources:
                self.streams[name] = sources[0] if isinstance(sources, list) else str(sources)
        self.readers = {}  # RTSP client -> (stream name, remote address)
        self.hls = HlsSessions()
        self.webrtc_sessions = WebrtcSessions(say)
        self.rtsp_port = listen_port(str((config.get("rtsp") or {}).get("listen", ":8554")))
        self.server = None
        self.mounts = None

    # --- RTSP restream -------------------------------------------------------------------------------
    def start_rtsp(self):
        rtsp = self.config.get("rtsp") or {}
        listen = str(rtsp.get("listen", ":8554"))
        host = listen.rsplit(":", 1)[0].strip("[]")
        self.server = GstRtspServer.RTSPServer()
        # A client of its own thread each: an "ffmpeg:" stream reads another stream of this server, and a media
        # that prepares on the one main thread would wait for itself.
        self.server.get_thread_pool().set_max_threads(64)
        self.server.set_address(host or "0.0.0.0")
        self.server.set_service(str(listen_port(listen)))
        self.server.set_auth(rtsp_server.account_auth("basic", str(rtsp.get("username", "")),
                                                      str(rtsp.get("password", ""))))
        self.loopback_auth = rtsp_server.open_auth()
        self.mounts = self.server.get_mount_points()
        for name, source in self.streams.items():
            self.mount(name, source)
        self.server.connect("client-connected", self.on_client)
        if self.server.attach(None) == 0:
            say(f'ERR [rtsp] listen error="listen tcp {listen}: bind: address already in use"')
        else:
            say(f"INF [rtsp] listen addr={listen}")

    def mount(self, name, source):
        factory = GstRtspServer.RTSPMediaFactory()
        location = upstream(source).replace('"', "")
        scaled = transcode_launch(source) or ""
        factory.set_launch(f'( rtspsrc location="{location}" protocols=tcp latency=100 ! rtph264depay '
                           f'! h264parse {scaled}! rtph264pay name=pay0 pt=96 config-interval=1 )')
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
            agent = ctx.request.get_header(GstRtsp.RTSPHeaderField.USER_AGENT, 0)
            if agent and agent[0] == GstRtsp.RTSPResult.OK and agent[1] == WEBRTC_AGENT:
                return  # a WebRTC session's own feed: the session is listed in its place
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
                consumers += self.webrtc_sessions.consumers(name)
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
        if source is not None and (control().get("wrongUserPass") or sign_in_refused(source)):
            say(f'WRN [rtsp] error="streams: wrong user/pass" stream={name}')

    def frame(self, name):
        with LOCK:
            source = self.streams.get(name)
        if source is None:
            return 404, "text/plain", b"stream not found"
        chosen = (control().get("frames") or {}).get(name)
        if chosen is not None:
            try:
                return 200, "image/jpeg", pathlib.Path(chosen).read_bytes()
            except OSError:
                say('ERR internal/mjpeg/mjpeg.go:81 > error="streams: timeout"')
                return 200, None, b""
        if control().get("wrongUserPass") or sign_in_refused(source):
            # The engine's keyframe handler logs the consumer's failure and writes nothing: 200, empty.
            say('ERR internal/mjpeg/mjpeg.go:81 > error="streams: wrong user/pass"')
            return 200, None, b""
        # With ffmpeg's defaults a still first took seconds of the live stream to analyse and then waited on the
        # decoder's threads, which on a loaded machine used up the hub's 10 s limit; the first picture is decoded
        # on its own instead.
        try:
            out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                  "-probesize", "32", "-threads", "1", "-i", upstream(source), "-frames:v", "1",
                                  "-f", "image2pipe", "-vcodec", "mjpeg", "-"], capture_output=True, timeout=10,
                                 preexec_fn=die_with_parent)
        except subprocess.TimeoutExpired:
            say('ERR internal/mjpeg/mjpeg.go:81 > error="streams: timeout"')
            return 200, None, b""
        if out.returncode != 0 or not out.stdout:
            say('ERR internal/mjpeg/mjpeg.go:81 > error="streams: ' +
                out.stderr[-200:].decode("utf-8", "replace").strip().replace('"', "'") + '"')
            return 200, None, b""
        return 200, "image/jpeg", out.stdout

    # --- WebRTC ---------------------------------------------------------------------------------------
    def webrtc(self, name, offer, content_type):
        """The engine's answer to a browser's offer: (status, content type, body)."""
        with LOCK:
            source = self.streams.get(name)
        if source is None:
            return 404, "text/plain; charset=utf-8", "stream not found\n"
        switches = control()
        try:
            if switches.get("webrtcRefused"):
                # As for a camera whose H.265 no browser's offer takes.
                raise Refused("streams: codecs not matched: video:H265 => video:H264")
            # The consumer is added before the answer is made: the camera is dialled first.
            camera = urllib.parse.urlsplit(upstream(source))
            try:
                socket.create_connection((camera.hostname, camera.port or 554), timeout=3).close()
            except (OSError, ValueError, TypeError):
                say(f'WRN internal/webrtc/webrtc.go:281 > error="streams: dial tcp {camera.netloc.split("@")[-1]}"')
                raise Refused(f"streams: dial tcp {camera.hostname}:{camera.port or 554}: connect: connection refused")
            if switches.get("wrongUserPass") or sign_in_refused(source):
                say('WRN internal/webrtc/webrtc.go:281 > error="streams: wrong user/pass"')
                raise Refused("streams: wrong user/pass")
            answer = self.webrtc_sessions.answer(name, f"rtsp://127.0.0.1:{self.rtsp_port}/{name}", offer,
                                                 unreachable=bool(switches.get("webrtcUnreachable")))
        except Refused as e:
            say(f'ERR internal/webrtc/server.go:129 > error="{e}"')
            return 500, "text/plain; charset=utf-8", f"{e}\n"
        sdp = content_type.split(";")[0].strip().lower() == "application/sdp"
        return (201 if sdp else 200), content_type.split(";")[0].strip() or None, answer

    # --- HLS ------------------------------------------------------------------------------------------
    def hls_start(self, name):
        with LOCK:
            source = self.streams.get(name)
        return None if source is None else self.hls.start(upstream(source))

    # --- the config file ------------------------------------------------------------------------------
    def patch_config(self, name, source):
        """Writes one stream into the config file's streams (or takes it out, source None), in place, the way
        the engine patches its YAML: the rest of the file is left as it was."""
        if not self.config_path:
            return
        with LOCK:
            try:
                with open(self.config_path, encoding="utf-8") as f:
                    lines = f.read().split("\n")
            except OSError:
                lines = []
            if lines and lines[-1] == "":
                lines.pop()
            top = next((i for i, line in enumerate(lines) if line.rstrip() == "streams:"), None)
            if top is None:
                lines.append("streams:")
                top = len(lines) - 1
            end = top + 1
            while end < len(lines) and (not lines[end].strip() or lines[end].startswith(" ")):
                end += 1
            entry = next((i for i in range(top + 1, end) if lines[i].rstrip() == f"  {name}:"), None)
            paste = [f"  {name}:", f"    - {json.dumps(source)}"] if source is not None else []
            if entry is not None:
                stop = entry + 1
                while stop < end and lines[stop].startswith("   "):
                    stop += 1
                lines[entry:stop] = paste
            else:
                lines[end:end] = paste
            text = "\n".join(lines) + "\n"
            yaml.safe_load(text)
            with open(self.config_path, "w", encoding="utf-8") as f:  # an existing file keeps its mode
                f.write(text)


class Api(http.server.BaseHTTPRequestHandler):
    engine = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def reply(self, status, ctype, body):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def prologue(self):
        request_log(self.command, self.path)
        if self.command in ("PUT", "DELETE") and urllib.parse.urlsplit(self.path).path == "/api/streams":
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
            name = q.get("name", q.get("src", [""]) if self.command == "DELETE" else [""])[0]
            src = q.get("src", [""])[0] if self.command == "PUT" else ""
            request_log(self.command, f"name={name} src={src}")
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
            started = e.hls_start(q.get("src", [""])[0])
            if not started:
                self.reply(404, "text/plain", "stream not found")
                return
            sid, codecs = started
            self.reply(200, "application/vnd.apple.mpegurl",
                       f'#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=192000,CODECS="{codecs}"\n'
                       f"hls/playlist.m3u8?id={sid}")
        elif path.startswith("/api/hls/"):
            self.hls_file(path[len("/api/hls/"):], q.get("id", [""])[0], q.get("n", [""])[0])
        else:
            self.reply(404, "text/plain", "not found")

    def hls_file(self, name, sid, q_n):
        e = self.engine
        session = e.hls.session(sid)
        if not session or name not in ("playlist.m3u8", "init.mp4", "segment.m4s"):
            self.reply(404, "text/plain; charset=utf-8", "404 page not found\n")
            return
        if name == "playlist.m3u8":
            text = e.hls.playlist(session, sid)
            data, ctype = (text.encode() if text else None), "application/vnd.apple.mpegurl"
        elif name == "init.mp4":
            data, ctype = session["init"], "video/mp4"
        else:
            try:
                number = int(q_n)
            except ValueError:
                number = -1
            data, ctype = e.hls.segment(session, number), "video/iso.segment"
        if data is None:
            say(f"WRN [hls] can't get {name} id={sid}")
            self.reply(404, "text/plain; charset=utf-8", "404 page not found\n")
            return
        self.reply(200, ctype, data)

    def do_PUT(self):
        got = self.prologue()
        if not got:
            return
        path, q = got
        if path != "/api/streams" or not q.get("name") or not q.get("src"):
            self.reply(400, "text/plain", "name and src are required")
            return
        self.engine.add(q["name"][0], q["src"][0])
        self.engine.patch_config(q["name"][0], q["src"][0])
        self.reply(200, None, b"")

    def do_DELETE(self):
        got = self.prologue()
        if not got:
            return
        path, q = got
        if path != "/api/streams":
            self.reply(404, "text/plain", "not found")
            return
        # The engine answers 200 whether it knew the stream or not.
        self.engine.remove(q.get("src", [""])[0])
        self.engine.patch_config(q.get("src", [""])[0], None)
        self.reply(200, None, b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        offer = self.rfile.read(min(length, 1 << 20)).decode("utf-8", "replace")
        got = self.prologue()
        if not got:
            return
        path, q = got
        if path != "/api/webrtc":
            self.reply(404, "text/plain", "not found")
            return
        name = q.get("src", [""])[0]
        if not name:
            self.reply(400, "text/plain; charset=utf-8", "\n")
            return
        status, ctype, body = self.engine.webrtc(name, offer, self.headers.get("Content-Type") or "")
        self.reply(status, ctype, body)


def main():
    ap = argparse.ArgumentParser(description="media engine stand-in for tests")
    ap.add_argument("-config", required=True)
    args = ap.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = yaml.safe_load(f) or {}
    switches = control()
    if switches.get("ignoreTerm"):
        # Before anything answers: a test that sees the API may send SIGTERM at once.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    if switches.get("listenAfter"):
        time.sleep(float(switches["listenAfter"]))
    Gst.init(None)
    engine = Engine(config, args.config)
    Api.engine = engine
    api_listen = str((config.get("api") or {}).get("listen", ":1984"))
    api_host = api_listen.rsplit(":", 1)[0].strip("[]")
    httpd = None
    try:
        if switches.get("apiListenError"):
            raise OSError("taken")
        httpd = http.server.ThreadingHTTPServer((api_host or "0.0.0.0", listen_port(api_listen)), Api)
    except OSError:
        # The engine logs it and runs on without an API.
        say(f'ERR [api] listen error="listen tcp {api_listen}: bind: address already in use"')
    if httpd:
        httpd.daemon_threads = True
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        say(f"INF [api] listen addr={api_listen}")
    if switches.get("listenError"):
        say("ERR [rtsp] listen error=listen tcp :8554: bind: address already in use")
    engine.start_rtsp()

    loop = GLib.MainLoop()
    if not switches.get("ignoreTerm"):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    if switches.get("crashAfter") is not None:
        GLib.timeout_add(int(float(switches["crashAfter"]) * 1000), lambda: os._exit(2))
    GLib.timeout_add_seconds(5, lambda: (engine.hls.reap(), engine.webrtc_sessions.reap(), True)[-1])
    say(f"INF go2rtc stand-in version={VERSION} streams={len(engine.streams)}")
    loop.run()
    engine.hls.reap(everything=True)
    engine.webrtc_sessions.reap(everything=True)
    if httpd:
        httpd.shutdown()


if __name__ == "__main__":
    main()
