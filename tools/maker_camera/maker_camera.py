#!/usr/bin/python3
"""A camera maker's own HTTP interface for tests: one process per test camera.

    /usr/bin/python3 tools/maker_camera/maker_camera.py --door reolink|dahua|hikvision|axis|foscam \
        --address 127.0.0.5 [--port 80] --script FILE --log FILE

Speaks what the hub's maker clients expect of each door: Reolink's JSON commands (Login with a token, WhiteLed,
Enc, Osd, DevInfo, DevName, Logout; errors as code and rspCode), Dahua's CGI (key=value answers, Lighting_V2,
coaxial control, Encode; a refused sign-in's 401 body can carry the remaining lock seconds), Hikvision's ISAPI
(deviceInfo, the supplement light's XML read and PUT whole, audio capture JSON), Axis VAPIX (lightcontrol JSON,
param.cgi list and update) and Foscam's CGI proxy (XML result codes). The CGI doors check HTTP Basic or Digest
(RFC 7616, MD5 or SHA-256, qop auth) for real, Reolink its Login, Foscam the account in the query.

The script is JSON (every key optional, see DEFAULTS); SIGUSR1 reads it again and prints
"maker-camera: script reloaded". State the hub changed is kept in memory. Every request is appended to --log as
one JSON line: method, path, query (without the account's password), the JSON body or text, the kind of
authorization it carried ("basic", "digest", "digest-sha-256" or null) and the status answered. Prints
"maker-camera: ready http://ADDRESS:PORT" once it listens; runs until SIGTERM or SIGINT.
"""

import argparse
import base64
import copy
import hashlib
import http.server
import json
import os
import re
import secrets
import signal
import socketserver
import sys
import threading
import time
import urllib.parse

BODY_LIMIT = 1 << 20

DEFAULTS = {
    "user": "admin",
    "password": "secret",
    # HTTP sign-in of the CGI doors: "basic", "digest" (MD5), "digest-sha256", "none", or "unchallenged": every
    # request is refused with a 401 that names no scheme (what a device does that wants no sign-in of ours, or
    # anything on the camera's address that wants to see what a client sends).
    "auth": "digest",
    "refuse": False,          # every sign-in is refused
    "lock_s": 0,              # a refused sign-in says sign-ins are locked for this long (Dahua, Reolink)
    "lock_field": "remain.Lock(s)+",  # Dahua: the member of the 401 body that carries the lock seconds
    "end_session_after": None,  # Reolink: the session ends after this many commands past Login
    "slow_s": 0,              # every answer waits this long first
    "missing": [],            # paths answered 404
    "deny": [],               # paths answered 401 whatever the account (Hikvision's deviceInfo, say)
    "forbid": [],             # paths answered 403 (what Hikvision and Dahua say for "not offered")
    "foscam_result": 0,       # Foscam: the result code of every command (0 success)
    "ok_word": "OK",          # Axis: the body of a parameter update
    "pad_kib": 0,             # Axis: the parameter list comes with this many KiB of comment lines after it
    "state": {},              # the door's starting state, merged over its defaults
}

DOOR_STATE = {
    "reolink": {
        "WhiteLed": {"channel": 0, "state": 0, "bright": 73, "mode": 1},
        "Enc": {"channel": 0, "audio": 0, "mainStream": {"size": "2560*1440", "frameRate": 25, "bitRate": 4096},
                "subStream": {"size": "640*360", "frameRate": 15, "bitRate": 512}},
        "Osd": {"channel": 0, "bgcolor": 0, "osdChannel": {"enable": 1, "name": "Camera1", "pos": "Lower Right"},
                "osdTime": {"enable": 1, "pos": "Top Center"}},
        "InitialOsd": {"channel": 0, "osdChannel": {"enable": 1, "name": "Camera1", "pos": "Lower Right"},
                       "osdTime": {"enable": 1, "pos": "Top Center"}},
        "DevInfo": {"model": "R-1", "firmVer": "v3.1.0", "hardVer": "IPC_523", "serial": "RL0001", "channelNum": 1},
        "DevName": {"name": "Camera1"},
    },
    "dahua": {
        "lights": [{"Mode": "Off", "LightType": "InfraredLight", "Light": 40},
                   {"Mode": "Off", "LightType": "WhiteLight", "Light": 60}],
        "encode": {"MainFormat": "false", "ExtraFormat": "false"},
        "coaxial": None,  # "0"/"1": the lamp is driven through coaxial control and Lighting_V2 is not served
    },
    "hikvision": {
        "capabilities": '<?xml version="1.0" encoding="UTF-8"?><SupplementLight><supplementLightMode '
                        'opt="eventIntelligence,colorVuWhiteLight,close">close</supplementLightMode></SupplementLight>',
        "light": '<?xml version="1.0" encoding="UTF-8"?>\n<SupplementLight version="2.0">\n'
                 '<supplementLightMode>close</supplementLightMode>\n<whiteLightBrightness>55</whiteLightBrightness>\n'
                 '<irLightBrightness>40</irLightBrightness>\n</SupplementLight>\n',
        "system_capabilities": '<DeviceCap><SysCap><isSupportDeviceAudioCapture>true</isSupportDeviceAudioCapture>'
                               '</SysCap></DeviceCap>',
        "audio": {"DeviceAudioCapture": {"enabled": False, "volume": 50}},
    },
    "axis": {"lights": [{"lightID": "led0", "lightState": False, "intensity": 30}], "audio": "no"},
    "foscam": {"whiteLightState": 0, "infraLedState": 1},
}

LOCK = threading.Lock()


class Camera:
    def __init__(self, door, script_path, log_path):
        self.door = door
        self.script_path = script_path
        self.log_path = log_path
        self.tokens = set()
        self.commands_since_login = 0
        self.nonces = set()
        self.load()
        self.state = copy.deepcopy(DOOR_STATE[door])
        for k, v in self.script.get("state", {}).items():
            self.state[k] = v

    def load(self):
        script = dict(DEFAULTS)
        if self.script_path:
            with open(self.script_path) as f:
                script.update(json.load(f))
        self.script = script

    def log(self, entry):
        with LOCK, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def md(algorithm, text):
    name = "sha256" if algorithm.upper().startswith("SHA-256") else "md5"
    return hashlib.new(name, text.encode()).hexdigest()


def parse_auth_params(text):
    params = {}
    for m in re.finditer(r'(\w+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', text):
        params[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cam = None  # set at start

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    # ---- plumbing ----

    def handle_any(self):
        cam = self.cam
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(min(length, BODY_LIMIT)) if length else b""
        parsed = urllib.parse.urlsplit(self.path)
        self.req_path = parsed.path
        self.query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        self.text = raw.decode("utf-8", "replace")
        self.auth_kind = None
        self.entry = {"method": self.command, "path": parsed.path,
                      "query": [[k, v] for k, v in self.query if k not in ("password", "pwd")],
                      "authorization": None, "status": None}
        try:
            self.entry["body"] = json.loads(self.text) if self.text.strip() else None
        except ValueError:
            self.entry["body"] = self.text
        if cam.script.get("slow_s"):
            time.sleep(float(cam.script["slow_s"]))
        with LOCK:
            status, headers, body = self.route()
        self.entry["authorization"] = self.auth_kind
        self.entry["status"] = status
        cam.log(self.entry)
        data = body.encode() if isinstance(body, str) else body
        try:
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def route(self):
        cam = self.cam
        if self.req_path in cam.script.get("missing", []):
            return 404, [("Content-Type", "text/plain")], "not found"
        if self.req_path in cam.script.get("forbid", []):
            return 403, [("Content-Type", "text/plain")], "forbidden"
        return getattr(self, "door_" + cam.door)()

    def challenge(self):
        auth = self.cam.script["auth"]
        if auth == "unchallenged":
            return []
        if auth == "basic":
            return [("WWW-Authenticate", 'Basic realm="maker-camera"')]
        nonce = secrets.token_hex(16)
        self.cam.nonces.add(nonce)
        algorithm = "SHA-256" if auth == "digest-sha256" else "MD5"
        return [("WWW-Authenticate",
                 f'Digest realm="maker-camera", qop="auth", nonce="{nonce}", opaque="op1", algorithm={algorithm}')]

    def signed_in(self):
        """Checks the HTTP sign-in of a CGI door: True, or False after recording what came."""
        cam = self.cam
        header = self.headers.get("authorization") or ""
        user, password, auth = cam.script["user"], cam.script["password"], cam.script["auth"]
        if auth == "none":
            return True
        if header.lower().startswith("basic "):
            self.auth_kind = "basic"
            if auth != "basic":
                return False
            try:
                given = base64.b64decode(header[6:].strip()).decode()
            except ValueError:
                return False
            return not cam.script["refuse"] and given == f"{user}:{password}"
        if header.lower().startswith("digest "):
            p = parse_auth_params(header[7:])
            algorithm = p.get("algorithm", "MD5")
            self.auth_kind = "digest-sha-256" if algorithm.upper().startswith("SHA-256") else "digest"
            if not auth.startswith("digest") or p.get("nonce") not in cam.nonces:
                return False
            if (auth == "digest-sha256") != algorithm.upper().startswith("SHA-256"):
                return False
            if p.get("username") != user or p.get("uri") != self.path or p.get("qop") != "auth":
                return False
            ha1 = md(algorithm, f"{user}:{p.get('realm')}:{password}")
            ha2 = md(algorithm, f"{self.command}:{p.get('uri')}")
            want = md(algorithm, f"{ha1}:{p['nonce']}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}")
            return not cam.script["refuse"] and p.get("response") == want
        return False

    def refusal(self, body="", content_type="text/plain"):
        return 401, [("Content-Type", content_type), *self.challenge()], body

    def q(self, name, default=None):
        for k, v in self.query:
            if k == name:
                return v
        return default

    # ---- Reolink ----

    def door_reolink(self):
        cam = self.cam
        cmd = self.q("cmd", "")
        body = self.entry["body"]
        cmds = body if isinstance(body, list) else []
        first = cmds[0] if cmds and isinstance(cmds[0], dict) else {}
        self.entry["cmd"] = cmd
        if self.req_path != "/cgi-bin/api.cgi":
            return 404, [("Content-Type", "text/html")], "<html>not found</html>"

        def ok(value=None, initial=None):
            e = {"cmd": cmd, "code": 0, "value": value if value is not None else {"rspCode": 200}}
            if initial is not None:
                e["initial"] = initial
            return 200, [("Content-Type", "application/json")], json.dumps([e])

        def err(detail, rsp):
            return 200, [("Content-Type", "application/json")], json.dumps(
                [{"cmd": cmd, "code": 1, "error": {"detail": detail, "rspCode": rsp}}])

        if cmd == "Login":
            user = (first.get("param") or {}).get("User") or {}
            if cam.script["lock_s"]:
                return err("login failed, account locked", -31)
            if cam.script["refuse"] or user.get("userName") != cam.script["user"] or \
                    user.get("password") != cam.script["password"]:
                return err("login failed", -7)
            token = secrets.token_hex(8)
            cam.tokens.add(token)
            cam.commands_since_login = 0
            self.entry["token_issued"] = token
            return ok({"Token": {"leaseTime": 3600, "name": token}})
        token = self.q("token")
        if token not in cam.tokens:
            return err("please login first", -6)
        if cmd == "Logout":
            cam.tokens.discard(token)
            return ok()
        limit = cam.script.get("end_session_after")
        cam.commands_since_login += 1
        if limit is not None and cam.commands_since_login > limit:
            cam.tokens.discard(token)
            return err("please login first", -6)
        param = first.get("param") or {}
        s = cam.state
        if cmd == "GetWhiteLed":
            return ok({"WhiteLed": s["WhiteLed"]})
        if cmd == "SetWhiteLed":
            s["WhiteLed"].update(param.get("WhiteLed") or {})
            return ok()
        if cmd == "GetEnc":
            return ok({"Enc": s["Enc"]})
        if cmd == "SetEnc":
            enc = param.get("Enc")
            if not isinstance(enc, dict):
                return err("param error", -4)
            s["Enc"] = enc
            return ok()
        if cmd == "GetOsd":
            return ok({"Osd": s["Osd"]}, initial={"Osd": s["InitialOsd"]})
        if cmd == "SetOsd":
            osd = param.get("Osd") or {}
            for k, v in osd.items():
                if isinstance(v, dict) and isinstance(s["Osd"].get(k), dict):
                    s["Osd"][k].update(v)
                else:
                    s["Osd"][k] = v
            return ok()
        if cmd == "GetDevInfo":
            return ok({"DevInfo": s["DevInfo"]})
        if cmd == "GetDevName":
            return ok({"DevName": s["DevName"]})
        if cmd == "SetDevName":
            s["DevName"].update(param.get("DevName") or {})
            return ok()
        return err("not support", -9)

    # ---- Dahua ----

    def door_dahua(self):
        cam = self.cam
        if self.req_path in cam.script.get("deny", []) or not self.signed_in():
            if cam.script["lock_s"] and self.auth_kind:
                body = json.dumps({"error": "locked", cam.script["lock_field"]: int(cam.script["lock_s"])})
                return self.refusal(body, "application/json")
            return self.refusal()
        s = cam.state
        plain = [("Content-Type", "text/plain")]
        action, name = self.q("action"), self.q("name")
        if self.req_path == "/cgi-bin/configManager.cgi" and action == "getConfig" and name == "Lighting_V2":
            if s.get("coaxial") is not None:
                return 400, plain, "Error\r\nBad Request!\r\n"
            lines = []
            for i, light in enumerate(s["lights"]):
                key = f"table.Lighting_V2[0][0][{i}]"
                lines += [f"{key}.Mode={light['Mode']}", f"{key}.LightType={light['LightType']}",
                          f"{key}.MiddleLight[0].Light={light['Light']}"]
            lines.append("table.Lighting_V2[1][0][0].Mode=On")
            return 200, plain, "\r\n".join(lines) + "\r\n"
        if self.req_path == "/cgi-bin/configManager.cgi" and action == "getConfig" and name == "Encode":
            lines = [f"table.Encode[0].{fmt}[0].AudioEnable={v}" for fmt, v in s["encode"].items()]
            lines.append("table.Encode[0].MainFormat[0].Video.BitRate=4096")
            return 200, plain, "\r\n".join(lines) + "\r\n"
        if self.req_path == "/cgi-bin/configManager.cgi" and action == "setConfig":
            for k, v in self.query:
                m = re.fullmatch(r"Lighting_V2\[0\]\[0\]\[(\d+)\]\.Mode", k)
                if m and int(m.group(1)) < len(s["lights"]):
                    s["lights"][int(m.group(1))]["Mode"] = v
                m = re.fullmatch(r"Lighting_V2\[0\]\[0\]\[(\d+)\]\.MiddleLight\[0\]\.Light", k)
                if m and int(m.group(1)) < len(s["lights"]):
                    s["lights"][int(m.group(1))]["Light"] = int(v)
                m = re.fullmatch(r"Encode\[0\]\.(\w+)\[0\]\.AudioEnable", k)
                if m and m.group(1) in s["encode"]:
                    s["encode"][m.group(1)] = v
            return 200, plain, "OK\r\n"
        if self.req_path == "/cgi-bin/coaxialControlIO.cgi":
            if s.get("coaxial") is None:
                return 400, plain, "Error\r\nBad Request!\r\n"
            if action == "getStatus":
                return 200, plain, f"status.status.WhiteLight={s['coaxial']}\r\n"
            if action == "control":
                s["coaxial"] = self.q("info[0].IO", s["coaxial"])
                return 200, plain, "OK\r\n"
        return 400, plain, "Error\r\nBad Request!\r\n"

    # ---- Hikvision ----

    def door_hikvision(self):
        cam = self.cam
        if self.req_path in cam.script.get("deny", []) or not self.signed_in():
            return self.refusal('<?xml version="1.0" encoding="UTF-8"?><userCheck><statusValue>401</statusValue>'
                                '<statusString>Unauthorized</statusString></userCheck>', "application/xml")
        s = cam.state
        xml = [("Content-Type", "application/xml")]
        ok_xml = '<?xml version="1.0" encoding="UTF-8"?><ResponseStatus><statusCode>1</statusCode>' \
                 '<statusString>OK</statusString></ResponseStatus>'
        p = self.req_path
        if p == "/ISAPI/System/deviceInfo":
            return 200, xml, '<?xml version="1.0"?><DeviceInfo><deviceName>H-1</deviceName><model>H-1</model>' \
                             '</DeviceInfo>'
        if p == "/ISAPI/Image/channels/1/supplementLight/capabilities":
            return 200, xml, s["capabilities"]
        if p == "/ISAPI/Image/channels/1/supplementLight":
            if self.command == "PUT":
                if "<supplementLightMode>" not in self.text:
                    return 400, xml, "<ResponseStatus><statusCode>4</statusCode></ResponseStatus>"
                s["light"] = self.text
                return 200, xml, ok_xml
            return 200, xml, s["light"]
        if p == "/ISAPI/System/capabilities":
            return 200, xml, s["system_capabilities"]
        if p == "/ISAPI/System/Audio/AudioIn/channels/1/deviceAudioCapture":
            if self.command == "PUT":
                try:
                    s["audio"] = json.loads(self.text)
                except ValueError:
                    return 400, [("Content-Type", "application/json")], '{"statusCode":4}'
                return 200, [("Content-Type", "application/json")], '{"statusCode":1,"statusString":"OK"}'
            return 200, [("Content-Type", "application/json")], json.dumps(s["audio"])
        return 404, xml, '<ResponseStatus><statusCode>4</statusCode><subStatusCode>notSupport</subStatusCode>' \
                         '</ResponseStatus>'

    # ---- Axis ----

    def door_axis(self):
        cam = self.cam
        if not self.signed_in():
            return self.refusal()
        s = cam.state
        if self.req_path == "/axis-cgi/lightcontrol.cgi" and self.command == "POST":
            req = self.entry["body"] if isinstance(self.entry["body"], dict) else {}
            method = req.get("method")
            out = {"apiVersion": req.get("apiVersion", "1.0"), "method": method}
            if method == "getLightInformation":
                out["data"] = {"items": s["lights"]}
            elif method in ("activateLight", "deactivateLight"):
                light = next((l for l in s["lights"] if l["lightID"] == (req.get("params") or {}).get("lightID")), None)
                if light is None:
                    out["error"] = {"code": 1001, "message": "Invalid lightID"}
                else:
                    light["lightState"] = method == "activateLight"
                    out["data"] = {}
            else:
                out["error"] = {"code": 2002, "message": "Method not supported"}
            return 200, [("Content-Type", "application/json")], json.dumps(out)
        if self.req_path == "/axis-cgi/param.cgi":
            action = self.q("action")
            if action == "list":
                pad = ("#" * 1023 + "\n") * int(cam.script.get("pad_kib") or 0)
                return 200, [("Content-Type", "text/plain")], \
                    f"root.Audio.NbrOfConfigs=1\nroot.Audio.A0.Enabled={s['audio']}\nroot.Audio.A0.Name=Input\n" + pad
            if action == "update":
                value = self.q("root.Audio.A0.Enabled")
                if value not in ("yes", "no"):
                    return 200, [("Content-Type", "text/plain")], "# Error: Error setting parameter"
                s["audio"] = value
                return 200, [("Content-Type", "text/plain")], cam.script["ok_word"]
        return 404, [("Content-Type", "text/plain")], "not found"

    # ---- Foscam ----

    def door_foscam(self):
        cam = self.cam
        xml = [("Content-Type", "text/plain")]
        if self.req_path != "/cgi-bin/CGIProxy.fcgi":
            return 404, xml, "not found"
        s = cam.state

        def result(code, extra=""):
            return 200, xml, f"<CGI_Result>\n    <result>{code}</result>\n{extra}</CGI_Result>"

        if cam.script["refuse"] or self.q("usr") != cam.script["user"] or self.q("pwd") != cam.script["password"]:
            return result(-2)
        if cam.script["foscam_result"]:
            return result(cam.script["foscam_result"])
        cmd = self.q("cmd")
        if cmd == "getDevState":
            return result(0, f"    <infraLedState>{s['infraLedState']}</infraLedState>\n"
                             f"    <whiteLightState>{s['whiteLightState']}</whiteLightState>\n")
        if cmd == "openWhiteLight":
            s["whiteLightState"] = 1
            return result(0)
        if cmd == "closeWhiteLight":
            s["whiteLightState"] = 0
            return result(0)
        return result(-1)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--door", required=True, choices=sorted(DOOR_STATE))
    ap.add_argument("--address", required=True)
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--script")
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    cam = Camera(a.door, a.script, a.log)
    Handler.cam = cam
    server = Server((a.address, a.port), Handler)

    def reload(*_):
        with LOCK:
            cam.load()
        print("maker-camera: script reloaded", flush=True)

    signal.signal(signal.SIGUSR1, reload)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"maker-camera: ready http://{a.address}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
