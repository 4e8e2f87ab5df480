#!/usr/bin/python3
"""A scriptable ONVIF camera for tests: one process per test camera.

    /usr/bin/python3 tools/fake_camera/fake_camera.py --scenario FILE --address 127.0.0.5 --port 8899
        [--rtsp-port N] [--log FILE] [--discovery-port 3702] [--no-rtsp]

Serves the ONVIF device, media (1 and 2), imaging, PTZ and events (PullPoint, fake_events.py) services over HTTP
at --address:--port with answers that validate against the ONVIF schemas (also lists search and replay services,
and answers SetSystemDateAndTime and GetSnapshotUri), dates every answer by its own clock, serves a still over HTTP GET behind Basic or Digest, lets ONVIF's pre-authentication calls through unsigned (its default
access policy), checks WS-Security UsernameToken digests for real (a wrong one answers the NotAuthorized fault,
declaring only the env and ter namespaces as cameras do, or a bare HTTP 401 Digest challenge with
"auth_failure": "digest401"), answers a unicast WS-Discovery probe (joining the multicast group only when the
scenario asks, which tests do inside a network namespace), serves RTSP test video at the scenario's profile
paths through tools/rtsp_server, and appends every request body with its answer to --log as one JSON line. Prints "fake-camera: ready http://ADDRESS:PORT" once it listens, runs
until SIGTERM or SIGINT. SIGUSR1 reads the scenario file again (a camera whose account changes, say) and prints
"fake-camera: scenario reloaded"; the profiles and RTSP paths stay as they were at start.

The scenario is JSON (every key optional; see DEFAULTS). Operations are looked up in HANDLERS (fake_soap.py) by
(namespace, name), so a new service is one more module of handlers. A silent camera's requests are logged with
status null.
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtsp_server"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_soap import (DN, HANDLERS, SOAP, TDS, TER, TEV, TIMG, TPTZ, TR2, TRP, TRT, TSE, TT, WSA, WSA10,  # noqa: E402,F401
                       WSD, WSNT, WSSE, WSU, envelope, escape, fault, handles)
import fake_encoder  # noqa: E402,F401  (each service module registers its handlers)
import fake_events  # noqa: E402
from fake_discovery import discovery_responder  # noqa: E402
import fake_osd  # noqa: E402,F401
import fake_ptz  # noqa: E402,F401
from fake_stills import StillServing  # noqa: E402

BODY_LIMIT = 1 << 20

DEFAULTS = {
    "user": "admin",
    "password": "secret",
    "manufacturer": "Acme",
    "model": "FC-1",
    "firmware": "1.0.0",
    "serial": "SN0001",
    "hardware_id": "HW1",
    "interfaces": [{"enabled": True, "mac": "00:11:22:33:44:55"}],
    "clock_offset_s": 0,
    "clock": {"type": "NTP", "dst": "false", "tz": "UTC0"},   # what GetSystemDateAndTime reports
    # SetSystemDateAndTime: "take" stores the time, zone and daylight saving; "ignore" answers and keeps the old
    # clock; "204" answers 204 without a body; refuse_zone "quoted" or "letters" faults that zone spelling with
    # InvalidTimeZone; delay_s makes only the write slow.
    "set_clock": {"mode": "take", "refuse_zone": None, "delay_s": 0},
    "onvif": True,
    "media1": True,
    "media2": False,
    "imaging": True,
    "ptz": None,                  # {"zoom": true} offers a PTZ service
    "events": None,               # {...} offers the events service (PullPoint); fake_events.py says what it holds
    "search": False,              # offers a recording search service (listed only)
    "replay": False,              # offers a replay service (listed only)
    "services": "GetServices",    # or "GetCapabilities": GetServices answers ActionNotSupported
    # ONVIF's default access policy: the core specification's pre-authentication calls go unsigned.
    "anonymous": ["GetSystemDateAndTime", "GetServices", "GetServiceCapabilities", "GetCapabilities", "GetWsdlUrl",
                  "GetHostname", "GetEndpointReference"],
    "auth_failure": "fault",      # or "digest401": a refused sign-in is a bare HTTP 401 with a Digest challenge
    "refusal_text": "Sender not authorized",  # the reason of the sign-in fault (a camera may write a lot there)
    "advertise": None,            # "host:port" the service addresses name instead of the camera's own
    "stream_host": None,          # the host the stream URIs name (default: the camera's address)
    "break": [],                  # "profile_width": a width that is no integer; "profile_namespace": tt:Profiles
    # A profile's "audio": true adds an audio source and an AAC audio encoder configuration. H.265 ("H265") is an
    # encoding only Media2 can name (a camera offering it should set "media1": false).
    "profiles": [
        {"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "path": "/main"},
        {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1", "path": "/sub"},
    ],
    # "sizes" gives a path a size of its own ({"/sub": "1920x1080"}): a camera that sends other than it advertises.
    "rtsp": {"auth": "digest", "size": "320x240", "fps": 10, "extra_paths": [], "sizes": {}},
    "discovery": {"unicast": True, "multicast": False, "uuid": "5f1c0a4e-3b2d-4c1a-9e8f-0123456789ab",
                  "scopes": ["onvif://www.onvif.org/type/video_encoder",
                             "onvif://www.onvif.org/name/Fake_Camera",
                             "onvif://www.onvif.org/hardware/FC-1"]},
    # The still behind GetSnapshotUri, served over HTTP GET at "path" on the camera's port. "auth": "digest",
    # "basic" or "none"; "uri_host" is the host the URI names (default: the camera's address); "uri": false answers
    # GetSnapshotUri without a URI; "typed_break" writes an InvalidAfterConnect that is no boolean; "size" pads the
    # JPEG to that many bytes; "content_type" is what the GET answers with.
    "snapshot": {"path": "/snap.jpg", "auth": "digest", "uri_host": None, "uri": True, "typed_break": False,
                 "size": 2048, "content_type": "image/jpeg", "extra_paths": []},
    "anonymous_clock": True,      # false: GetSystemDateAndTime needs a sign-in too
    "delay_s": 0,                 # seconds every SOAP answer waits, for a slow camera
    # Signed-in operations the camera refuses with a Receiver fault, each with the fault's reason text (cameras
    # echo what they were sent there, an account's password included).
    "refuse": {},
}


def load_scenario(path):
    scenario = json.loads(json.dumps(DEFAULTS))
    if path:
        with open(path, encoding="utf-8") as f:
            given = json.load(f)
        for key, value in given.items():
            if isinstance(value, dict) and isinstance(scenario.get(key), dict):
                scenario[key].update(value)
            else:
                scenario[key] = value
    return scenario


class Camera:
    """The state of one fake camera; handlers read and change it under `lock`."""

    def __init__(self, scenario, address, port, rtsp_port, log_path):
        self.s = scenario
        self.address = address
        self.port = port
        self.rtsp_port = rtsp_port
        self.log_path = log_path
        self.lock = threading.Lock()
        self.reboots = 0
        self.clock_sets = 0
        self.nonces = set()
        self.services_state = {}  # per service module, made on first use

    # ---- the clock ----
    def now(self):
        return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.s["clock_offset_s"])

    def now_seconds(self):
        """The clock to the nearest second, as its whole-second answers tell it."""
        return (self.now() + datetime.timedelta(microseconds=500000)).replace(microsecond=0)

    # ---- the request log ----
    def log(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    # ---- addresses ----
    def service_host(self):
        return self.s["advertise"] or f"{self.address}:{self.port}"

    def xaddr(self, name):
        return f"http://{self.service_host()}/onvif/{name}"

    # ---- WS-Security ----
    def signed_in(self, root):
        token = root.find(f".//{{{WSSE}}}UsernameToken")
        if token is None:
            return False
        user = token.findtext(f"{{{WSSE}}}Username", "")
        password = token.find(f"{{{WSSE}}}Password")
        nonce = token.findtext(f"{{{WSSE}}}Nonce", "")
        created = token.findtext(f"{{{WSU}}}Created", "")
        if password is None or user != self.s["user"]:
            return False
        if not password.get("Type", "").endswith("#PasswordDigest"):
            return False
        try:
            nonce_bytes = base64.b64decode(nonce, validate=True)
            stamp = created.strip()
            if stamp.endswith("Z"):
                stamp = stamp[:-1] + "+00:00"
            when = datetime.datetime.fromisoformat(stamp)
            if when.tzinfo is None:
                return False
        except (ValueError, TypeError):
            return False
        if abs((when - self.now()).total_seconds()) > 300:
            return False
        digest = base64.b64encode(hashlib.sha1(nonce_bytes + created.encode() + self.s["password"].encode())
                                  .digest()).decode()
        return digest == (password.text or "").strip()


def date_time_xml(t):
    return (f'<tt:Time><tt:Hour>{t.hour}</tt:Hour><tt:Minute>{t.minute}</tt:Minute><tt:Second>{t.second}</tt:Second>'
            f'</tt:Time><tt:Date><tt:Year>{t.year}</tt:Year><tt:Month>{t.month}</tt:Month><tt:Day>{t.day}</tt:Day>'
            '</tt:Date>')


@handles(TDS, "GetSystemDateAndTime")
def get_system_date_and_time(cam, _):
    t = cam.now_seconds()
    c = cam.s["clock"]
    tz = f'<tt:TimeZone><tt:TZ>{escape(c["tz"])}</tt:TZ></tt:TimeZone>' if c.get("tz") is not None else ""
    return 200, envelope(
        f'<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>{escape(c["type"])}'
        f'</tt:DateTimeType><tt:DaylightSavings>{escape(c["dst"])}</tt:DaylightSavings>{tz}'
        f'<tt:UTCDateTime>{date_time_xml(t)}</tt:UTCDateTime>'
        '</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>')


def quoted_zone(tz):
    return "<" in tz


@handles(TDS, "SetSystemDateAndTime")
def set_system_date_and_time(cam, el):
    mode = cam.s["set_clock"]
    if mode.get("delay_s"):
        time.sleep(float(mode["delay_s"]))
    kind = el.findtext(f"{{{TDS}}}DateTimeType", "").strip()
    dst = el.findtext(f"{{{TDS}}}DaylightSavings", "").strip()
    tz = el.findtext(f"{{{TDS}}}TimeZone/{{{TT}}}TZ")
    utc = el.find(f"{{{TDS}}}UTCDateTime")
    if kind not in ("Manual", "NTP") or dst not in ("true", "false", "1", "0"):
        return 400, fault("Sender", "InvalidArgVal", "bad DateTimeType or DaylightSavings")
    refuse = mode.get("refuse_zone")
    if tz is not None and refuse and (refuse == "quoted") == quoted_zone(tz):
        return 400, fault("Sender", "InvalidTimeZone", "The requested time zone is invalid")
    if kind == "Manual":
        try:
            parts = {n: int(utc.findtext(f"{{{TT}}}{g}/{{{TT}}}{n}", "")) for g, names in
                     (("Time", ("Hour", "Minute", "Second")), ("Date", ("Year", "Month", "Day"))) for n in names}
            when = datetime.datetime(parts["Year"], parts["Month"], parts["Day"], parts["Hour"], parts["Minute"],
                                     parts["Second"], tzinfo=datetime.timezone.utc)
        except (AttributeError, ValueError, TypeError):
            return 400, fault("Sender", "InvalidDateTime", "The requested date and time is not valid")
    cam.clock_sets += 1
    if mode.get("mode") == "204":
        return 204, ""
    if mode.get("mode") != "ignore":
        with cam.lock:
            if kind == "Manual":
                real = datetime.datetime.now(datetime.timezone.utc)
                cam.s["clock_offset_s"] = (when - real).total_seconds()
            cam.s["clock"] = {"type": kind, "dst": dst, "tz": tz if tz is not None else cam.s["clock"].get("tz")}
    return 200, envelope("<tds:SetSystemDateAndTimeResponse/>")


def offered(cam):
    out = [(TDS, "device_service")]
    if cam.s["media1"]:
        out.append((TRT, "media_service"))
    if cam.s["media2"]:
        out.append((TR2, "media2_service"))
    if cam.s["imaging"]:
        out.append((TIMG, "imaging_service"))
    if cam.s["ptz"]:
        out.append((TPTZ, "ptz_service"))
    if cam.s["events"] is not None:
        out.append((TEV, "events_service"))
    if cam.s["search"]:
        out.append((TSE, "search_service"))
    if cam.s["replay"]:
        out.append((TRP, "replay_service"))
    return out


@handles(TDS, "GetServices")
def get_services(cam, _):
    if cam.s["services"] != "GetServices":
        return 400, fault("Sender", "ActionNotSupported", "GetServices is not supported")
    def xaddr(ns, path):
        return fake_events.events_xaddr(cam) if ns == TEV else cam.xaddr(path)
    items = "".join(f'<tds:Service><tds:Namespace>{ns}</tds:Namespace><tds:XAddr>{xaddr(ns, path)}</tds:XAddr>'
                    '<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>'
                    for ns, path in offered(cam))
    return 200, envelope(f"<tds:GetServicesResponse>{items}</tds:GetServicesResponse>")


@handles(TDS, "GetCapabilities")
def get_capabilities(cam, _):
    parts = [f'<tt:Device><tt:XAddr>{cam.xaddr("device_service")}</tt:XAddr></tt:Device>']
    if cam.s["events"] is not None:
        parts.append(fake_events.capabilities_xml(cam))
    if cam.s["imaging"]:
        parts.append(f'<tt:Imaging><tt:XAddr>{cam.xaddr("imaging_service")}</tt:XAddr></tt:Imaging>')
    if cam.s["media1"]:
        parts.append(f'<tt:Media><tt:XAddr>{cam.xaddr("media_service")}</tt:XAddr><tt:StreamingCapabilities>'
                     '<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>'
                     '<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>')
    if cam.s["ptz"]:
        parts.append(f'<tt:PTZ><tt:XAddr>{cam.xaddr("ptz_service")}</tt:XAddr></tt:PTZ>')
    return 200, envelope(f'<tds:GetCapabilitiesResponse><tds:Capabilities>{"".join(parts)}</tds:Capabilities>'
                         '</tds:GetCapabilitiesResponse>')


@handles(TDS, "GetDeviceInformation")
def get_device_information(cam, _):
    fields = [("Manufacturer", "manufacturer"), ("Model", "model"), ("FirmwareVersion", "firmware"),
              ("SerialNumber", "serial"), ("HardwareId", "hardware_id")]
    # The schema wants all five; a camera with nothing to say sends them empty.
    inner = "".join(f"<tds:{tag}>{escape(str(cam.s[key]) if cam.s.get(key) is not None else '')}</tds:{tag}>"
                    for tag, key in fields)
    return 200, envelope(f"<tds:GetDeviceInformationResponse>{inner}</tds:GetDeviceInformationResponse>")


@handles(TDS, "GetNetworkInterfaces")
def get_network_interfaces(cam, _):
    items = "".join(
        f'<tds:NetworkInterfaces token="eth{i}"><tt:Enabled>{"true" if n.get("enabled") else "false"}</tt:Enabled>'
        f'<tt:Info><tt:HwAddress>{escape(n.get("mac", ""))}</tt:HwAddress></tt:Info></tds:NetworkInterfaces>'
        for i, n in enumerate(cam.s["interfaces"]))
    return 200, envelope(f"<tds:GetNetworkInterfacesResponse>{items}</tds:GetNetworkInterfacesResponse>")


@handles(TDS, "SystemReboot")
def system_reboot(cam, _):
    cam.reboots += 1
    return 200, envelope("<tds:SystemRebootResponse><tds:Message>Rebooting</tds:Message></tds:SystemRebootResponse>")


MULTICAST = ('<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>'
             '<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>')


def profile_xml(cam, p, media2):
    width = f'{p["width"]}px' if "profile_width" in cam.s["break"] and p.get("width") else p.get("width")
    enc = p.get("encoding")
    if not media2:
        tag = "tt:Profiles" if "profile_namespace" in cam.s["break"] else "trt:Profiles"
        inner = f'<tt:Name>{escape(p["token"])}</tt:Name>'
        if p.get("source"):
            inner += (f'<tt:VideoSourceConfiguration token="vsc-{escape(p["source"])}"><tt:Name>vs</tt:Name>'
                      f'<tt:UseCount>1</tt:UseCount><tt:SourceToken>{escape(p["source"])}</tt:SourceToken>'
                      '<tt:Bounds x="0" y="0" width="1920" height="1080"/></tt:VideoSourceConfiguration>')
        if p.get("audio"):
            inner += ('<tt:AudioSourceConfiguration token="asc1"><tt:Name>as</tt:Name><tt:UseCount>1</tt:UseCount>'
                      '<tt:SourceToken>as1</tt:SourceToken></tt:AudioSourceConfiguration>')
        if enc:
            res = (f'<tt:Resolution><tt:Width>{width}</tt:Width><tt:Height>{p["height"]}</tt:Height></tt:Resolution>'
                   if p.get("width") else "")
            inner += (f'<tt:VideoEncoderConfiguration token="vec-{escape(p["token"])}"><tt:Name>ve</tt:Name>'
                      f'<tt:UseCount>1</tt:UseCount><tt:Encoding>{escape(enc)}</tt:Encoding>{res}'
                      '<tt:Quality>5</tt:Quality><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>'
                      '<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL>'
                      '<tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout>'
                      '</tt:VideoEncoderConfiguration>')
        if p.get("audio"):
            inner += ('<tt:AudioEncoderConfiguration token="aec1"><tt:Name>ae</tt:Name><tt:UseCount>1</tt:UseCount>'
                      '<tt:Encoding>AAC</tt:Encoding><tt:Bitrate>64</tt:Bitrate><tt:SampleRate>16</tt:SampleRate>'
                      + MULTICAST + '<tt:SessionTimeout>PT60S</tt:SessionTimeout></tt:AudioEncoderConfiguration>')
        if cam.s["ptz"] and p.get("ptz", True):
            inner += '<tt:PTZConfiguration token="ptz0"><tt:Name>ptz</tt:Name><tt:UseCount>1</tt:UseCount>' \
                     '<tt:NodeToken>node0</tt:NodeToken></tt:PTZConfiguration>'
        return f'<{tag} token="{escape(p["token"])}" fixed="true">{inner}</{tag}>'
    inner = ""
    if p.get("source"):
        inner += (f'<tr2:VideoSource token="vsc-{escape(p["source"])}"><tt:Name>vs</tt:Name>'
                  f'<tt:UseCount>1</tt:UseCount><tt:SourceToken>{escape(p["source"])}</tt:SourceToken>'
                  '<tt:Bounds x="0" y="0" width="1920" height="1080"/></tr2:VideoSource>')
    if p.get("audio"):
        inner += ('<tr2:AudioSource token="asc1"><tt:Name>as</tt:Name><tt:UseCount>1</tt:UseCount>'
                  '<tt:SourceToken>as1</tt:SourceToken></tr2:AudioSource>')
    if enc:
        res = (f'<tt:Resolution><tt:Width>{width}</tt:Width><tt:Height>{p["height"]}</tt:Height></tt:Resolution>'
               if p.get("width") else "")
        inner += (f'<tr2:VideoEncoder token="vec-{escape(p["token"])}"><tt:Name>ve</tt:Name>'
                  f'<tt:UseCount>1</tt:UseCount><tt:Encoding>{escape(enc)}</tt:Encoding>{res}'
                  '<tt:Quality>5</tt:Quality></tr2:VideoEncoder>')
    if p.get("audio"):
        inner += ('<tr2:AudioEncoder token="aec1"><tt:Name>ae</tt:Name><tt:UseCount>1</tt:UseCount>'
                  '<tt:Encoding>MP4A-LATM</tt:Encoding><tt:Bitrate>64</tt:Bitrate><tt:SampleRate>16</tt:SampleRate>'
                  '</tr2:AudioEncoder>')
    return (f'<tr2:Profiles token="{escape(p["token"])}" fixed="true"><tr2:Name>{escape(p["token"])}</tr2:Name>'
            f'<tr2:Configurations>{inner}</tr2:Configurations></tr2:Profiles>')


def stream_uri(cam, token):
    for p in cam.s["profiles"]:
        if p["token"] == token:
            host = cam.s["stream_host"] or cam.address
            return f'rtsp://{host}:{cam.rtsp_port}{p.get("path", "/" + token)}'
    return None


@handles(TRT, "GetProfiles")
def media1_get_profiles(cam, _):
    items = "".join(profile_xml(cam, p, False) for p in cam.s["profiles"])
    return 200, envelope(f"<trt:GetProfilesResponse>{items}</trt:GetProfilesResponse>")


@handles(TRT, "GetStreamUri")
def media1_get_stream_uri(cam, el):
    uri = stream_uri(cam, el.findtext(f"{{{TRT}}}ProfileToken", ""))
    if uri is None:
        return 400, fault("Sender", "NoProfile", "no such profile")
    return 200, envelope(f'<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>{escape(uri)}</tt:Uri>'
                         '<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false'
                         '</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>'
                         '</trt:GetStreamUriResponse>')


@handles(TR2, "GetProfiles")
def media2_get_profiles(cam, _):
    items = "".join(profile_xml(cam, p, True) for p in cam.s["profiles"])
    return 200, envelope(f"<tr2:GetProfilesResponse>{items}</tr2:GetProfilesResponse>")


@handles(TR2, "GetStreamUri")
def media2_get_stream_uri(cam, el):
    uri = stream_uri(cam, el.findtext(f"{{{TR2}}}ProfileToken", ""))
    if uri is None:
        return 400, fault("Sender", "NoProfile", "no such profile")
    return 200, envelope(f"<tr2:GetStreamUriResponse><tr2:Uri>{escape(uri)}</tr2:Uri></tr2:GetStreamUriResponse>")


def snapshot_uri(cam):
    snap = cam.s["snapshot"]
    if not snap.get("uri"):
        return ""
    return f'http://{snap.get("uri_host") or cam.address}:{cam.port}{snap["path"]}'


@handles(TRT, "GetSnapshotUri")
def media1_get_snapshot_uri(cam, el):
    if stream_uri(cam, el.findtext(f"{{{TRT}}}ProfileToken", "")) is None:
        return 400, fault("Sender", "NoProfile", "no such profile")
    after_connect = "no" if cam.s["snapshot"].get("typed_break") else "false"
    return 200, envelope(f'<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>{escape(snapshot_uri(cam))}</tt:Uri>'
                         f'<tt:InvalidAfterConnect>{after_connect}</tt:InvalidAfterConnect><tt:InvalidAfterReboot>'
                         'false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>'
                         '</trt:GetSnapshotUriResponse>')


@handles(TR2, "GetSnapshotUri")
def media2_get_snapshot_uri(cam, el):
    if stream_uri(cam, el.findtext(f"{{{TR2}}}ProfileToken", "")) is None:
        return 400, fault("Sender", "NoProfile", "no such profile")
    return 200, envelope(f"<tr2:GetSnapshotUriResponse><tr2:Uri>{escape(snapshot_uri(cam))}</tr2:Uri>"
                         "</tr2:GetSnapshotUriResponse>")


SERVICE_OF_PATH = {"device_service": TDS, "media_service": TRT, "media2_service": TR2,
                   "imaging_service": TIMG, "ptz_service": TPTZ, "events_service": TEV,
                   "search_service": TSE, "replay_service": TRP}


class OnvifHandler(StillServing, http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    camera = None  # set on the class by main()

    def log_message(self, *_):
        pass

    def date_time_string(self, timestamp=None):
        # The Date header tells the camera's own clock, as a camera does.
        return email.utils.format_datetime(self.camera.now_seconds(), usegmt=True)

    def reply(self, status, text, entry=None, headers=()):
        if entry is not None:
            entry["status"] = status
            entry["answer"] = text
            self.camera.log(entry)
        data = text.encode("utf-8")
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def refuse_sign_in(self, entry):
        if self.camera.s.get("auth_failure") == "digest401":
            # As a camera set to HTTP Digest answers: no SOAP at all, only the challenge.
            nonce = base64.b64encode(os.urandom(12)).decode()
            challenge = f'Digest realm="fake-camera", qop="auth", nonce="{nonce}", algorithm=MD5'
            return self.reply(401, "", entry, headers=[("WWW-Authenticate", challenge)])
        return self.reply(401, fault("Sender", "NotAuthorized", self.camera.s["refusal_text"]), entry)

    def do_POST(self):
        cam = self.camera
        length = int(self.headers.get("Content-Length") or 0)
        if length > BODY_LIMIT:
            return self.reply(413, fault("Sender", "TooLarge", "request too large"), {"at": time.time(),
                              "path": self.path, "operation": None, "body": ""})
        body = self.rfile.read(length).decode("utf-8", "replace")
        entry = {"at": time.time(), "path": self.path, "peer": self.client_address[0],
                 "local": self.connection.getsockname()[0] + ":" + str(self.connection.getsockname()[1]),
                 "body": body}
        try:
            root = ET.fromstring(body)
            body_el = root.find(f"{{{SOAP}}}Body")
            op = next(iter(body_el)) if body_el is not None and len(body_el) else None
        except ET.ParseError:
            op = None
        if op is None:
            entry["operation"] = None
            return self.reply(400, fault("Sender", "WellFormed", "not a SOAP request"), entry)
        ns, name = op.tag[1:].split("}", 1) if op.tag.startswith("{") else ("", op.tag)
        entry["operation"] = name
        entry["namespace"] = ns
        if cam.s.get("delay_s"):
            time.sleep(float(cam.s["delay_s"]))
        if cam.s["events"] is not None and (self.path.startswith(fake_events.PULL_PATH) or
                                            self.path.endswith("/events_service")):
            # A subscription manager takes PullMessages and Unsubscribe; without a subscription address of its
            # own the events service is the manager too.
            services = (TEV, WSNT)
        else:
            services = (SERVICE_OF_PATH.get(self.path.rsplit("/", 1)[-1]),)
        if services[0] is None:
            return self.reply(404, fault("Sender", "NotFound", "no such service"), entry)
        handler = HANDLERS.get((ns, name))
        if handler is None or ns not in services:
            return self.reply(400, fault("Sender", "ActionNotSupported", f"{name} is not supported here"), entry)
        anonymous = name in cam.s["anonymous"] and (name != "GetSystemDateAndTime" or cam.s["anonymous_clock"])
        if not anonymous and not cam.signed_in(root):
            return self.refuse_sign_in(entry)
        refused = (cam.s.get("refuse") or {}).get(name)
        if refused is not None:
            return self.reply(500, fault("Receiver", "ActionFailed", refused), entry)
        if fake_events.silent(cam, name):  # a camera gone silent: the request is taken, never answered
            entry["status"] = None
            cam.log(entry)
            time.sleep(fake_events.SILENT_HOLD_S)
            self.close_connection = True
            return None
        if getattr(handler, "wants_request", False):
            status, text = handler(cam, op, fake_events.Request(root, self.path))
        else:
            status, text = handler(cam, op)
        self.reply(status, text, entry)


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description="scriptable ONVIF camera for tests")
    ap.add_argument("--scenario")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--rtsp-port", type=int, default=0)
    ap.add_argument("--discovery-port", type=int, default=3702)
    ap.add_argument("--log")
    ap.add_argument("--no-rtsp", action="store_true")
    args = ap.parse_args()
    scenario = load_scenario(args.scenario)

    import rtsp_server  # noqa: E402  (GStreamer loads only when the fake starts)
    from gi.repository import GLib  # noqa: E402

    rtsp_port = args.rtsp_port
    if not args.no_rtsp:
        r = scenario["rtsp"]
        paths = sorted({p.get("path", "/" + p["token"]) for p in scenario["profiles"]} | set(r.get("extra_paths", [])))
        server = rtsp_server.build_server(args.address, rtsp_port, paths, r.get("auth", "none"), scenario["user"],
                                          scenario["password"], r.get("size", "320x240"), r.get("fps", 10),
                                          sizes=r.get("sizes"))
        rtsp_port = server.get_bound_port()
    cam = Camera(scenario, args.address, args.port, rtsp_port, args.log)

    if scenario["onvif"]:
        OnvifHandler.camera = cam
        httpd = ThreadingServer((args.address, args.port), OnvifHandler)
        cam.port = httpd.server_address[1]
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    if scenario["discovery"].get("unicast") or scenario["discovery"].get("multicast"):
        threading.Thread(target=discovery_responder, args=(cam, args.discovery_port), daemon=True).start()

    def reload():
        fresh = load_scenario(args.scenario)
        with cam.lock:
            cam.s = fresh
        if not args.no_rtsp and fresh["rtsp"].get("auth", "none") != "none":
            # Readers that connect from now on meet the new account.
            server.set_auth(rtsp_server.account_auth(fresh["rtsp"]["auth"], fresh["user"], fresh["password"]))
        print("fake-camera: scenario reloaded", flush=True)
        return True

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, reload)
    print(f"fake-camera: ready http://{args.address}:{cam.port} rtsp={rtsp_port}", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
