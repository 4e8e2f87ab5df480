"""Helpers of the ONVIF client tests: loopback addresses with free ports, the fake camera, the client's
command-line driver, and the check of every SOAP body against the element names of the ONVIF schemas."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import time
import warnings
import xml.etree.ElementTree as ET

from conftest import SOURCE_DIR, Program, binary, free_port
from harness import handed_out, json_lines, loopback_candidates, port_free

FAKE = str(SOURCE_DIR / "tools" / "fake_camera" / "fake_camera.py")
RTSP_SERVER = str(SOURCE_DIR / "tools" / "rtsp_server" / "rtsp_server.py")


def _onvif_dir():
    """The ONVIF WSDLs and schemas: NV_ONVIF_SCHEMAS, else a shared/onvif folder beside a parent of the tree."""
    if os.environ.get("NV_ONVIF_SCHEMAS"):
        return pathlib.Path(os.environ["NV_ONVIF_SCHEMAS"])
    for parent in SOURCE_DIR.resolve().parents:
        if (parent / "shared" / "onvif").is_dir():
            return parent / "shared" / "onvif"
    return pathlib.Path("/work/shared/onvif")


ONVIF_DIR = _onvif_dir()
CANDIDATE_PORTS = [80, 8899, 8000, 8080, 5000, 2020]
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
XS = "{http://www.w3.org/2001/XMLSchema}"


def nobody_listens(address, port):
    with socket.socket() as s:
        s.settimeout(0.3)
        return s.connect_ex((address, port)) != 0


def pick_address(need_ports=(), quiet_ports=(), udp_ports=(), avoid=()):
    """A random 127.0.0.x on which `need_ports` (TCP) and `udp_ports` can be bound and nothing answers on
    `quiet_ports`, so that tests running at the same time do not meet: each is claimed for this process."""
    for address in loopback_candidates():
        if address in avoid:
            continue
        if all(port_free(address, p) for p in need_ports) and \
                all(port_free(address, p, socket.SOCK_DGRAM) for p in udp_ports) and \
                all(nobody_listens(address, p) for p in quiet_ports):
            handed_out(address)
            return address
    raise RuntimeError("no quiet loopback address found")


class FakeCamera:
    def __init__(self, start_program, tmp_path, scenario, address, port, extra=(), netns=None):
        self.address = address
        self.log_path = tmp_path / f"fake-{address}-{port}.jsonl"
        self.scenario = dict(scenario)
        self.scenario_path = scenario_path = tmp_path / f"scenario-{address}-{port}.json"
        scenario_path.write_text(json.dumps(scenario))
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.program = start_program([*prefix, "/usr/bin/python3", FAKE, "--scenario", str(scenario_path), "--address",
                                      address, "--port", str(port), "--log", str(self.log_path), *extra])
        m = self.program.wait_for(r"fake-camera: ready http://[^:]+:(\d+) rtsp=(\d+)", timeout=30)
        self.port = int(m.group(1))
        self.rtsp_port = int(m.group(2))

    def rescript(self, **changes):
        """Changes the running camera's scenario (its account, say) and waits until it took the change."""
        self.scenario.update(changes)
        self.scenario_path.write_text(json.dumps(self.scenario))
        reloads = sum(line == "fake-camera: scenario reloaded" for line in self.program.lines)
        self.program.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 15
        while sum(line == "fake-camera: scenario reloaded" for line in self.program.lines) <= reloads:
            assert time.monotonic() < deadline, self.program.output
            time.sleep(0.05)

    def requests(self):
        return json_lines(self.log_path)

    def operations(self):
        return [r["operation"] for r in self.requests()]


def start_rtsp(start_program, address, paths):
    port = free_port(address)
    argv = ["/usr/bin/python3", RTSP_SERVER, "--address", address, "--port", str(port), "--size", "320x240"]
    for p in paths:
        argv += ["--path", p]
    prog = start_program(argv)
    prog.wait_for(r"rtsp-server: ready", timeout=30)
    return port


def cli(*args, timeout=90, netns=None, env=None):
    """Runs onvif_cli; returns (JSON documents printed, log lines). `env` adds to the environment."""
    argv = [binary("onvif_cli"), *args]
    if netns:
        argv = ["ip", "netns", "exec", netns, *argv]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **env} if env else None)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()], done.stderr


_SCHEMA = None


def schema_elements():
    """(namespace, name) of every element the ONVIF WSDLs and schemas declare."""
    global _SCHEMA
    if _SCHEMA is None:
        found = set()
        for path in list(ONVIF_DIR.rglob("*.wsdl")) + list(ONVIF_DIR.rglob("*.xsd")):
            root = ET.parse(path).getroot()
            for schema in root.iter(f"{XS}schema"):
                ns = schema.get("targetNamespace")
                for el in schema.iter(f"{XS}element"):
                    if el.get("name"):
                        found.add((ns, el.get("name")))
        _SCHEMA = found
    return _SCHEMA


_VALIDATOR = None
_STUBS = pathlib.Path(__file__).resolve().parent / "schema_stubs"
# The schemas the ONVIF ones import from the web, answered by local stand-ins (validation never goes online).
_STUB_LOCATIONS = [("http://www.w3.org/2005/05/xmlmime", str(_STUBS / "xmime.xsd")),
                   ("http://www.w3.org/2003/05/soap-envelope", str(_STUBS / "soap-envelope.xsd")),
                   ("http://docs.oasis-open.org/wsn/b-2", str(_STUBS / "b-2.xsd")),
                   ("http://www.w3.org/2004/08/xop/include", str(_STUBS / "xop.xsd")),
                   ("http://www.w3.org/2005/08/addressing", str(_STUBS / "ws-addr.xsd")),
                   ("http://docs.oasis-open.org/wsn/t-1", str(_STUBS / "t-1.xsd"))]
_WSDLS = ["ver10/device/wsdl/devicemgmt.wsdl", "ver10/media/wsdl/media.wsdl", "ver20/media/wsdl/media.wsdl",
          "ver20/ptz/wsdl/ptz.wsdl", "ver20/imaging/wsdl/imaging.wsdl", "ver10/events/wsdl/event.wsdl"]


def _inline_schema(wsdl):
    """The WSDL's own xs:schema as a document of its own, carrying the prefixes the WSDL root declares."""
    text = wsdl.read_text(encoding="utf-8")
    root = text[text.index("<wsdl:definitions"):]
    root = root[:root.index(">")]
    start, end = text.index("<xs:schema"), text.index("</xs:schema>") + len("</xs:schema>")
    schema = text[start:end]
    head_end = schema.index(">")
    head = schema[:head_end]
    for attr in root.split():
        if attr.startswith("xmlns:") and attr.split("=", 1)[0] + "=" not in head:
            head += " " + attr
    return head + schema[head_end:]


def answer_validator():
    """One XSD 1.1 validator over the device, media (1 and 2), PTZ, imaging and events schemas (ONVIF's schemas need 1.1:
    they break 1.0's unique particle rule)."""
    global _VALIDATOR
    if _VALIDATOR is None:
        import xmlschema  # Debian's python3-xmlschema
        sources = [_inline_schema(ONVIF_DIR / w) for w in _WSDLS]
        bases = [str((ONVIF_DIR / w).parent) + "/" for w in _WSDLS]
        first = xmlschema.XMLSchema11(sources[0], base_url=bases[0], locations=_STUB_LOCATIONS, allow="local",
                                      build=False)
        for source, base in zip(sources[1:], bases[1:]):
            xmlschema.XMLSchema11(source, base_url=base, locations=_STUB_LOCATIONS, allow="local",
                                  global_maps=first.maps, build=False)
        with warnings.catch_warnings():
            # xmlschema's note on ONVIF's two Capabilities elements of one name: a remark, not an error.
            warnings.simplefilter("ignore")
            first.maps.build()
        _VALIDATOR = first
    return _VALIDATOR


def schema_errors(answer):
    """What the ONVIF schemas say against the payload of one SOAP answer (a fault is only checked for shape)."""
    root = ET.fromstring(answer)
    body = root.find(f"{{{SOAP12}}}Body")
    assert root.tag == f"{{{SOAP12}}}Envelope" and body is not None and len(body) == 1, answer
    payload = body[0]
    if payload.tag == f"{{{SOAP12}}}Fault":
        return []
    return [f"{e.reason} at {e.path}" for e in answer_validator().iter_errors(ET.tostring(payload, encoding="unicode"))]


def check_answers(camera):
    """Every SOAP answer the fake gave is valid against the ONVIF schemas; returns how many were checked."""
    checked = 0
    for r in camera.requests():
        if r.get("answer"):
            assert schema_errors(r["answer"]) == [], (r["operation"], r["answer"])
            checked += 1
    return checked


# A new overlay goes without a token (the camera gives it one), though the schema's type asks for the attribute.
_REQUEST_DEVIATIONS = {("CreateOSD", "missing required attribute 'token' at /ns0:CreateOSD/ns0:OSD")}


def check_requests(camera):
    """Every request payload the hub sent in an ONVIF namespace is valid against the schemas; returns how many."""
    checked = 0
    for r in camera.requests():
        if r["path"] == "ws-discovery" or r["operation"] == "GET":
            continue
        payload = ET.fromstring(r["body"]).find(f"{{{SOAP12}}}Body")[0]
        if not payload.tag.startswith("{http://www.onvif.org/"):
            continue
        errors = [f"{e.reason} at {e.path}" for e in
                  answer_validator().iter_errors(ET.tostring(payload, encoding="unicode"))
                  if (r["operation"], f"{e.reason} at {e.path}") not in _REQUEST_DEVIATIONS]
        assert errors == [], (r["operation"], r["body"], errors)
        checked += 1
    return checked


def check_bodies(camera):
    """Every request the fake logged is well-formed SOAP 1.2 whose ONVIF elements the schemas declare."""
    known = schema_elements()
    assert known, f"no ONVIF schemas under {ONVIF_DIR}"
    checked = 0
    for r in camera.requests():
        if r["path"] == "ws-discovery" or r["operation"] == "GET":
            continue
        root = ET.fromstring(r["body"])
        assert root.tag == f"{{{SOAP12}}}Envelope", r["body"]
        body = root.find(f"{{{SOAP12}}}Body")
        assert body is not None and len(body) == 1, r["body"]
        for el in body.iter():
            if el is body:
                continue
            ns, name = el.tag[1:].split("}", 1)
            if ns.startswith("http://www.onvif.org/"):
                assert (ns, name) in known, f"{name} is not an element of {ns}: {r['body']}"
        checked += 1
    return checked
