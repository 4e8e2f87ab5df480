"""The stand-in media engine's WebRTC answers: one GStreamer webrtcbin per offer, sending the stream's H.264 from the
engine's own RTSP restream as it arrives (depayloaded, parsed and payloaded again, never decoded), as the engine
answers a browser's offer with a whole session.

As the engine (v1.9.14) answers POST /api/webrtc?src=:
  - a body of content type application/sdp gets 201 with the answer (application/sdp); any other type 200;
  - a stream it does not have: 404 "stream not found";
  - a camera that refuses its account: 500 "streams: wrong user/pass" (the consumer's dial failed), logged as
    'WRN internal/webrtc/webrtc.go:281 > error=...' and 'ERR internal/webrtc/server.go:129 > error=...';
  - an offer without H.264 video: 500 "streams: codecs not matched: video:H264 => " and what the offer had;
  - an offer that is no SDP: 500 with the parser's complaint;
  - an answer holds every candidate (it is not trickled).
Unlike the engine, candidates stay on loopback: the agent gathers on 127.0.0.1 only, no STUN server is asked, and
an offer's candidates on other addresses are dropped before they are tried.
"""

import ctypes
import random
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

LOOPBACK = "127.0.0.1"
USER_AGENT = "nvengine-webrtc"  # the sessions' own restream readers, which the engine does not list as consumers
GATHER_SECONDS = 5  # the engine gives up on gathering candidates after about this long, and answers what it has
CONNECT_SECONDS = 30  # a session that has not connected by then is dropped


_gobject = ctypes.CDLL("libgobject-2.0.so.0")
_gobject.g_object_ref.argtypes = [ctypes.c_void_p]
_gobject.g_object_ref.restype = ctypes.c_void_p
_capsule = ctypes.pythonapi.PyCapsule_GetPointer
_capsule.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule.restype = ctypes.c_void_p


def _ice_agent(rtc):
    """webrtcbin's ICE object. Its getter hands out the element's own reference, which the wrapper would give back
    once more when it goes: the object, its thread and its timers would end under the running session."""
    ice = rtc.get_property("ice-agent")
    _gobject.g_object_ref(_capsule(ice.__gpointer__, None))
    return ice


class Refused(Exception):
    """The engine's 500 answer to an offer, with its text."""


def _media_h264(sdp):
    """The payload type and caps fields the offer's first video m-line takes H.264 by, preferring packetization mode
    1 and the constrained baseline profile (every browser decodes it); else None and the encodings it did offer."""
    for i in range(sdp.medias_len()):
        media = sdp.get_media(i)
        if media.get_media() != "video":
            continue
        found, had = [], []
        for j in range(media.formats_len()):
            pt = int(media.get_format(j))
            caps = media.get_caps_from_media(pt)
            if caps is None:
                continue
            st = caps.get_structure(0)
            name = (st.get_string("encoding-name") or "").upper()
            if name not in ("RTX", "RED", "ULPFEC") and not name.startswith("FLEXFEC") and name not in had:
                had.append(name)
            if name != "H264":
                continue
            fields = {k: str(st.get_value(k)) for k in ("packetization-mode", "profile", "profile-level-id",
                                                         "level-asymmetry-allowed") if st.has_field(k)}
            found.append((pt, fields))
        if not found:
            return None, had
        rank = lambda f: (f[1].get("packetization-mode") != "1",  # noqa: E731
                          f[1].get("profile") != "constrained-baseline")
        return sorted(found, key=rank)[0], None
    return None, []


def _loopback_only(offer_text):
    """The offer with its candidates moved onto 127.0.0.1 (same port; a browser's other addresses are never dialled),
    and whether it has any. A browser that binds its sockets to every address answers there; one that does not
    still reaches the engine's own candidate, which takes it as a peer-reflexive one."""
    out, any_candidate = [], False
    for line in offer_text.replace("\r\n", "\n").split("\n"):
        if line.startswith("a=candidate:"):
            words = line.split()
            if len(words) < 8 or words[2].lower() != "udp" or ":" in words[4]:
                continue
            words[4] = LOOPBACK
            line = " ".join(words[:8])
            any_candidate = True
        out.append(line)
    return "\r\n".join(out).rstrip("\r\n") + "\r\n", any_candidate


def _first_remote(offer_text):
    for line in offer_text.split("\n"):
        words = line.split()
        if line.startswith("a=candidate:") and len(words) >= 8:
            return f"{words[4]}:{words[5]} {words[7]}"
    return ""


class WebrtcSessions:
    def __init__(self, say):
        self.say = say
        self.lock = threading.Lock()
        self.sessions = {}  # id -> {"stream", "pipeline", "remote_addr", "started", "connected"}
        self.next_id = 1

    def consumers(self, stream):
        with self.lock:
            return [{"type": "WebRTC/UDP passive", "remote_addr": s["remote_addr"]}
                    for s in self.sessions.values() if s["stream"] == stream and s["connected"]]

    def answer(self, stream, restream_url, offer_text, unreachable=False):
        """The SDP answer to an offer; Refused with the engine's text when it cannot make one. `unreachable`
        answers and then drops the session at once, as an engine the browser cannot reach looks to it."""
        ok, sdp = GstSdp.SDPMessage.new_from_text(offer_text)
        if ok != GstSdp.SDPResult.OK or sdp.medias_len() == 0 or not offer_text.lstrip().startswith("v=0"):
            raise Refused("sdp: invalid syntax `" + offer_text.strip().split("\n")[0][:40] + "`")
        chosen, had = _media_h264(sdp)
        if chosen is None:
            raise Refused("streams: codecs not matched: video:H264 => " + ", ".join("video:" + n for n in had))
        pt, fmtp = chosen
        # The answer takes the offer's own terms for the payload: the camera's H.264 goes out as it comes, and
        # browsers decode what its parameter sets say whatever profile was agreed.
        # The SSRC is chosen here and named in the answer, as the engine names its track's. webrtcbin writes the
        # a=ssrc lines only from caps it has, and the restream's first packet may not have reached it when the
        # answer is made; a browser told no SSRC, with no MID header extension agreed, cannot tell which m-line
        # of the bundle (video, or the offer's audio) the stream belongs to, and drops every packet of it.
        ssrc = random.randint(1, 0xFFFFFFFF)
        wanted = ("application/x-rtp,media=(string)video,encoding-name=(string)H264,clock-rate=(int)90000,"
                  f"payload=(int){pt},ssrc=(uint){ssrc}" + "".join(f",{k}=(string){v}" for k, v in fmtp.items()))
        pipeline = Gst.parse_launch(
            f'rtspsrc location="{restream_url}" protocols=tcp latency=0 user-agent={USER_AGENT} '
            f"! rtph264depay ! h264parse config-interval=-1 "
            f"! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt={pt} ssrc={ssrc} "
            f'! capssetter caps="{wanted}" '
            f"! webrtcbin name=rtc bundle-policy=max-bundle latency=0")
        rtc = pipeline.get_by_name("rtc")
        ice = _ice_agent(rtc)
        ice.set_property("ice-tcp", False)
        agent = ice.get_property("agent")
        agent.set_property("upnp", False)  # no port mapping asked of routers: it multicasts on every network
        # Keepalives that want an answer: a browser gone without a word fails the connection, and the session
        # ends, as the engine ends one whose peer went quiet.
        agent.set_property("keepalive-conncheck", True)
        local = Nice.Address()
        local.set_from_string(LOOPBACK)
        agent.add_local_address(local)
        gathered = threading.Event()
        rtc.connect("notify::ice-gathering-state",
                    lambda el, _p: gathered.set()
                    if el.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE else None)
        with self.lock:
            sid = self.next_id
            self.next_id += 1
            session = {"stream": stream, "pipeline": pipeline, "remote_addr": _first_remote(offer_text),
                       "started": time.monotonic(), "connected": False}
            self.sessions[sid] = session
        rtc.connect("notify::connection-state", lambda el, _p: self._state(sid, el))
        bus = pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", lambda _b, m: self._ended(sid, "error " + m.parse_error()[0].message))
        bus.connect("message::eos", lambda _b, _m: self._ended(sid, "end of stream"))
        try:
            pipeline.set_state(Gst.State.PLAYING)
            for t in self._transceivers(rtc):
                t.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
                t.set_property("codec-preferences", Gst.Caps.from_string(wanted))
            moved, _ = _loopback_only(offer_text)
            _, remote = GstSdp.SDPMessage.new_from_text(moved)
            promise = Gst.Promise.new()
            rtc.emit("set-remote-description",
                     GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, remote), promise)
            promise.wait()
            promise = Gst.Promise.new()
            rtc.emit("create-answer", None, promise)
            # The reply is read once and held while its answer is in use.
            reply = promise.get_reply() if promise.wait() == Gst.PromiseResult.REPLIED else None
            answer = reply.get_value("answer") if reply is not None and reply.has_field("answer") else None
            if answer is None:
                raise Refused(reply.get_value("error").message if reply is not None and reply.has_field("error")
                              else "no answer")
            promise = Gst.Promise.new()
            rtc.emit("set-local-description", answer, promise)
            promise.wait()
            gathered.wait(GATHER_SECONDS)
            # A browser that closes its connection says so over DTLS; webrtcbin's connection state does not
            # follow, its transport's does. Bundled, every transceiver has the one transport.
            transport = self._transceivers(rtc)[0].get_property("sender").get_property("transport")
            transport.connect("notify::state", lambda el, _p: self._ended(sid, "connection closed")
                              if el.get_property("state") == GstWebRTC.WebRTCDTLSTransportState.CLOSED else None)
            text = rtc.get_property("local-description").sdp.as_text()
        except Refused:
            self.drop(sid)
            raise
        except Exception as e:  # noqa: BLE001 - the engine answers 500 with its error's text
            self.drop(sid)
            raise Refused(str(e)) from e
        if unreachable:
            self.drop(sid)
        return text

    @staticmethod
    def _transceivers(rtc):
        out, i = [], 0
        while True:
            t = rtc.emit("get-transceiver", i)
            if t is None:
                return out
            out.append(t)
            i += 1

    def _state(self, sid, rtc):
        state = rtc.get_property("connection-state")
        if state == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            with self.lock:
                if sid in self.sessions:
                    self.sessions[sid]["connected"] = True
        elif state in (GstWebRTC.WebRTCPeerConnectionState.FAILED, GstWebRTC.WebRTCPeerConnectionState.CLOSED,
                       GstWebRTC.WebRTCPeerConnectionState.DISCONNECTED):
            self._ended(sid, "connection " + state.value_nick)

    def _ended(self, sid, why):
        # Not from the element's own thread: stopping a pipeline waits for its threads.
        threading.Thread(target=self.drop, args=(sid, why), daemon=True).start()

    def drop(self, sid, why=None):
        with self.lock:
            session = self.sessions.pop(sid, None)
        if session is None:
            return
        if why:
            self.say(f"INF [webrtc] session closed stream={session['stream']} reason={why}")
        session["pipeline"].set_state(Gst.State.NULL)

    def reap(self, everything=False):
        """Drops sessions that never connected (the browser went away before it did), or all of them."""
        now = time.monotonic()
        with self.lock:
            stale = [sid for sid, s in self.sessions.items()
                     if everything or (not s["connected"] and now - s["started"] > CONNECT_SECONDS)]
        for sid in stale:
            self.drop(sid, None if everything else "never connected")
