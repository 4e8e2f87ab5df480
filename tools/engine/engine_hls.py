"""The stand-in media engine's HLS sessions: one ffmpeg per session writing fragmented MP4 of the camera, split
into an init part and segments of one group of pictures each, kept by number, with the engine's live playlist."""

import subprocess
import threading
import time
import uuid

# Each media segment opens with a segment type box, as ISO BMFF media segments do: players that tell the
# container by a segment's first box (Chromium's built-in HLS) refuse one that opens with moof.
STYP = (24).to_bytes(4, "big") + b"stypmsdh" + (0).to_bytes(4, "big") + b"msdhmsix"
HLS_IDLE_SECONDS = 5  # the engine's keepalive of an HLS session
# The engine answers an HLS ask within seconds (it gives a new reader a key frame within 3 s) and never holds
# one near the hub's limit on an engine answer: a playlist waits this long for three segments at most...
HLS_ASK_WAIT_SECONDS = 3
# ...and a segment the playlist named before it was cut (each is a group of pictures here) waits this long.
HLS_SEGMENT_WAIT_SECONDS = 10
HLS_GUESSED_SECONDS = 3.0  # the length of a segment still to come while none has been cut


def _find_box(data, path):
    """The payload of the first box along a path of box types (b"moov", b"trak", ...), or None."""
    for kind in path:
        i, found = 0, None
        while i + 8 <= len(data):
            size = int.from_bytes(data[i:i + 4], "big")
            if size < 8:
                return None
            if data[i + 4:i + 8] == kind:
                found = data[i + 8:i + size]
                break
            i += size
        if found is None:
            return None
        data = found
    return data


def _timescale(init):
    mdhd = _find_box(init, [b"moov", b"trak", b"mdia", b"mdhd"])
    if not mdhd:
        return None
    offset = 20 if mdhd[0] == 1 else 12
    return int.from_bytes(mdhd[offset:offset + 4], "big") or None


def _decode_time(moof_box):
    tfdt = _find_box(moof_box, [b"moof", b"traf", b"tfdt"])
    if not tfdt:
        return 0
    return int.from_bytes(tfdt[4:12] if tfdt[0] == 1 else tfdt[4:8], "big")


class HlsSessions:
    def __init__(self):
        self.lock = threading.Lock()
        self.sessions = {}  # session id -> {"proc", "seen", "init", "timescale", "segments", "lock"}

    def start(self, camera_url):
        """A session as the engine makes one: a fragmented MP4 of the stream whose first write is the init
        part; each segment ask takes the fragments written since the last one."""
        sid = uuid.uuid4().hex[:8]
        proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", camera_url,
             "-an", "-c:v", "copy", "-f", "mp4", "-movflags", "empty_moov+default_base_moof+frag_keyframe",
             "pipe:1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        session = {"proc": proc, "seen": time.monotonic(), "init": None, "segments": [], "lock": threading.Lock()}
        threading.Thread(target=self.read, args=(session,), daemon=True).start()
        # The engine answers once its consumer has the stream's codecs.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            with session["lock"]:
                if session["init"] is not None:
                    break
            time.sleep(0.05)
        session["seen"] = time.monotonic()
        with self.lock:
            self.sessions[sid] = session
        return sid, self.codecs(session["init"] or b"")

    @staticmethod
    def codecs(init):
        """The RFC 6381 name of the H.264 track, from the init part's avcC box, as the engine writes it."""
        at = init.find(b"avcC")
        if at < 0 or len(init) < at + 8:
            return "avc1.640029"
        return "avc1." + init[at + 5:at + 8].hex().upper()

    @staticmethod
    def read(session):
        """Splits ffmpeg's output into its top-level boxes: ftyp and moov make the init part, and each moof with
        its mdat is one segment (one group of pictures: a player may start at any segment, and only a key
        frame starts a picture), kept by number with its decode time, so a segment asked twice is the same."""
        out = session["proc"].stdout
        pending = b""
        while True:
            head = out.read(8)
            if len(head) < 8:
                return
            size = int.from_bytes(head[:4], "big")
            kind = head[4:8]
            box = head + (out.read(size - 8) if size >= 8 else b"")
            with session["lock"]:
                if session["init"] is None:
                    pending += box
                    if kind == b"moov":
                        session["init"] = pending
                        session["timescale"] = _timescale(pending)
                        pending = b""
                elif kind == b"moof":
                    pending = box
                elif kind == b"mdat" and pending:
                    segments = session["segments"]
                    number = segments[-1][0] + 1 if segments else 0
                    segments.append((number, _decode_time(pending), STYP + pending + box))
                    del segments[:-12]
                    pending = b""

    def session(self, sid):
        with self.lock:
            s = self.sessions.get(sid)
            if s:
                s["seen"] = time.monotonic()
            return s

    @staticmethod
    def _wait(session, ready, limit):
        """Waits up to `limit` seconds for `ready()` (under the session's lock), keeping the session alive
        meanwhile: the engine's keepalive runs from a session's last ask, and no ask of its waits that long."""
        deadline = time.monotonic() + limit
        while True:
            with session["lock"]:
                if ready():
                    return True
            session["seen"] = time.monotonic()
            if time.monotonic() >= deadline or session["proc"].poll() is not None:
                return False
            time.sleep(0.05)

    @classmethod
    def playlist(cls, session, sid):
        """The live playlist, answered within the engine's few seconds rather than held until segments are
        cut: the last complete segments, each with its real length, and when fewer than three are cut, the
        numbers still to come (a player starts three segments from the live end and fails on fewer), which a
        segment ask waits for."""
        cls._wait(session, lambda: len(session["segments"]) >= 3, HLS_ASK_WAIT_SECONDS)
        with session["lock"]:
            segments = list(session["segments"])
            scale = session.get("timescale") or 90000
        lengths = [(b[1] - a[1]) / scale for a, b in zip(segments, segments[1:])]
        lengths.append(lengths[-1] if lengths else HLS_GUESSED_SECONDS)
        listed = [(number, length) for (number, _, _), length in zip(segments, lengths)][-6:]
        upcoming = listed[-1][0] + 1 if listed else 0
        while len(listed) < 3:
            listed.append((upcoming, lengths[-1]))
            upcoming += 1
        lines = ["#EXTM3U", "#EXT-X-VERSION:6",
                 f"#EXT-X-TARGETDURATION:{max(1, int(max(l for _, l in listed) + 0.999))}",
                 f"#EXT-X-MEDIA-SEQUENCE:{listed[0][0]}", f'#EXT-X-MAP:URI="init.mp4?id={sid}"']
        for number, length in listed:
            lines += [f"#EXTINF:{length:.3f},", f"segment.m4s?id={sid}&n={number}"]
        return "\n".join(lines) + "\n"

    @classmethod
    def segment(cls, session, number):
        """A cut segment at once; one still to come (named by a playlist) once it is cut, or None when it is
        not within the wait or is no longer kept."""
        def found():
            return next((data for n, _, data in session["segments"] if n == number), None)

        def cut_or_past():
            segments = session["segments"]
            return found() is not None or (segments and segments[-1][0] >= number)

        with session["lock"]:
            segments = session["segments"]
            upcoming = segments[-1][0] + 1 if segments else 0
        if upcoming <= number < upcoming + 3:
            cls._wait(session, cut_or_past, HLS_SEGMENT_WAIT_SECONDS)
        with session["lock"]:
            return found()

    def reap(self, everything=False):
        with self.lock:
            old = [k for k, s in self.sessions.items()
                   if everything or time.monotonic() - s["seen"] > HLS_IDLE_SECONDS]
            gone = [self.sessions.pop(k) for k in old]
        for s in gone:
            s["proc"].kill()
            s["proc"].wait()
