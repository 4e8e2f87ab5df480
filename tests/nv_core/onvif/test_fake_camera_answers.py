"""The fake camera answers as the ONVIF schemas say a camera answers: every handler's answer validates against the
WSDLs' own schemas (XSD 1.1, Debian's python3-xmlschema, nothing fetched), its deliberate breaks do not, and its
faults declare only what cameras declare on a fault. No sockets: the handlers are called directly."""

import importlib.util
import time
import xml.etree.ElementTree as ET

import pytest

from onvif_helpers import FAKE, schema_errors

_spec = importlib.util.spec_from_file_location("fake_camera", FAKE)
fake = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fake)


def answers(**changes):
    """(operation, namespace, status, answer) of every handler for one scenario."""
    scenario = fake.load_scenario(None)
    scenario.update(changes)
    cam = fake.Camera(scenario, "127.0.0.9", 8899, 554, None)
    offered = {ns for ns, _ in fake.offered(cam)}
    out = []
    for (ns, name), handler in fake.HANDLERS.items():
        if ns not in offered:
            continue
        request = ET.fromstring(f'<x:{name} xmlns:x="{ns}"><x:ProfileToken>main</x:ProfileToken></x:{name}>')
        status, text = handler(cam, request)
        out.append((name, ns, status, text))
    return out


@pytest.mark.parametrize("changes", [
    {},
    {"media2": True, "ptz": {"zoom": True}},
    {"ptz": {"zoom": False}, "manufacturer": None, "model": None,
     "profiles": [{"token": "main", "path": "/main"}, {"token": "sub", "encoding": "JPEG", "source": "vs1", "width": 640, "height": 360}]},
    {"services": "GetCapabilities"},
    {"media1": False, "media2": True, "search": True, "replay": True,
     "profiles": [{"token": "main", "encoding": "H265", "width": 2560, "height": 1440, "source": "vs1", "audio": True},
                  {"token": "sub", "encoding": "H264", "width": 640, "height": 360, "source": "vs1"}]},
    {"profiles": [{"token": "main", "encoding": "H264", "width": 1920, "height": 1080, "source": "vs1", "audio": True}],
     "snapshot": {**fake.DEFAULTS["snapshot"], "uri": False}},
    {"events": {"grant_s": 10, "script": [{"motion": True}]}},
], ids=["default", "media2-ptz", "sparse", "no-GetServices", "media2-h265-audio-recordings", "media1-audio-no-still",
        "events"])
def test_every_answer_validates(changes):
    for name, ns, status, text in answers(**changes):
        assert schema_errors(text) == [], (name, ns, text)


@pytest.mark.parametrize("broken, complaint", [("profile_namespace", "Unexpected child with tag 'tt:Profiles'"),
                                               ("profile_width", "1920px")])
def test_the_breaks_break_the_schema(broken, complaint):
    [(_, _, _, text)] = [a for a in answers(**{"break": [broken]})
                         if a[0] == "GetProfiles" and a[1] == fake.TRT]
    errors = schema_errors(text)
    assert errors and any(complaint in e for e in errors), errors


def test_faults_declare_only_the_envelope_and_error_namespaces():
    text = fake.fault("Sender", "NotAuthorized", "Sender not authorized")
    head = text[text.index("<env:Envelope"):text.index(">", text.index("<env:Envelope"))]
    assert sorted(a.split("=")[0] for a in head.split()[1:]) == ["xmlns:env", "xmlns:ter"]
    assert fake.TDS not in text
    root = ET.fromstring(text)
    assert root.find(f"{{{fake.SOAP}}}Body/{{{fake.SOAP}}}Fault") is not None


def set_clock_request(tz, dst="true", hour="1"):
    zone = f"<tds:TimeZone><tt:TZ>{tz}</tt:TZ></tds:TimeZone>" if tz is not None else ""
    return ET.fromstring(
        f'<tds:SetSystemDateAndTime xmlns:tds="{fake.TDS}" xmlns:tt="{fake.TT}"><tds:DateTimeType>Manual'
        f'</tds:DateTimeType><tds:DaylightSavings>{dst}</tds:DaylightSavings>{zone}<tds:UTCDateTime><tt:Time>'
        f'<tt:Hour>{hour}</tt:Hour><tt:Minute>5</tt:Minute><tt:Second>9</tt:Second></tt:Time><tt:Date><tt:Year>2026'
        '</tt:Year><tt:Month>3</tt:Month><tt:Day>29</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>')


@pytest.mark.parametrize("set_clock, tz, status, taken", [
    ({"mode": "take"}, "&lt;+01&gt;-1", 200, True),
    ({"mode": "take"}, None, 200, True),
    ({"mode": "ignore"}, "UTC0", 200, False),
    ({"mode": "204"}, "UTC0", 204, False),
    ({"mode": "take", "refuse_zone": "quoted"}, "&lt;+01&gt;-1", 400, False),
    ({"mode": "take", "refuse_zone": "letters"}, "STD-1", 400, False),
], ids=["take", "take-no-zone", "ignore", "204", "refuse-quoted", "refuse-letters"])
def test_the_clock_write_and_the_reading_after_it(set_clock, tz, status, taken):
    scenario = fake.load_scenario(None)
    scenario.update(set_clock={**scenario["set_clock"], **set_clock})
    cam = fake.Camera(scenario, "127.0.0.9", 8899, 554, None)
    got, text = fake.HANDLERS[(fake.TDS, "SetSystemDateAndTime")](cam, set_clock_request(tz))
    assert got == status
    if text:
        assert schema_errors(text) == [], text
    if status == 400:
        assert "ter:InvalidTimeZone" in text and "not supported" not in text.lower()
    _, reading = fake.HANDLERS[(fake.TDS, "GetSystemDateAndTime")](cam, None)
    assert schema_errors(reading) == [], reading
    assert ("<tt:Year>2026</tt:Year><tt:Month>3</tt:Month><tt:Day>29</tt:Day>" in reading) == taken
    if taken:
        assert cam.s["clock"] == {"type": "Manual", "dst": "true", "tz": "<+01>-1" if tz else "UTC0"}


def test_a_clock_write_with_a_bad_time_is_refused():
    cam = fake.Camera(fake.load_scenario(None), "127.0.0.9", 8899, 554, None)
    status, text = fake.HANDLERS[(fake.TDS, "SetSystemDateAndTime")](cam, set_clock_request("UTC0", hour="25"))
    assert status == 400 and "InvalidDateTime" in text
    status, text = fake.HANDLERS[(fake.TDS, "SetSystemDateAndTime")](cam, set_clock_request("UTC0", dst="maybe"))
    assert status == 400 and cam.clock_sets == 0


def test_the_typed_snapshot_break_breaks_the_schema():
    [(_, _, _, text)] = [a for a in answers(snapshot={**fake.DEFAULTS["snapshot"], "typed_break": True})
                         if a[0] == "GetSnapshotUri" and a[1] == fake.TRT]
    assert any("InvalidAfterConnect" in e for e in schema_errors(text)), text


def events_camera(**events):
    scenario = fake.load_scenario(None)
    scenario.update(events=events)
    return fake.Camera(scenario, "127.0.0.9", 8899, 554, None)


def call_events(cam, name, inner="", path="/onvif/events_service", ns=None):
    ns = ns or fake.TEV
    op = ET.fromstring(f'<x:{name} xmlns:x="{ns}">{inner}</x:{name}>')
    root = ET.fromstring(f'<s:Envelope xmlns:s="{fake.SOAP}"><s:Body/></s:Envelope>')
    return fake.HANDLERS[(ns, name)](cam, op, fake.fake_events.Request(root, path))


PULL = '<x:Timeout>PT1S</x:Timeout><x:MessageLimit>20</x:MessageLimit>'


def test_a_pull_point_subscription_answers_as_the_schemas_say():
    cam = events_camera(grant_s=60, script=[[{"motion": True}, {"topic": "tns1:Device/Trigger/DigitalInput",
                                                               "items": [["LogicalState", "false"]]}]])
    status, created = call_events(cam, "CreatePullPointSubscription",
                                  "<x:InitialTerminationTime>PT600S</x:InitialTerminationTime>")
    assert status == 200 and schema_errors(created) == [], created
    root = ET.fromstring(created)
    address = root.findtext(f".//{{{fake.WSA10}}}Address")
    assert address.startswith("http://127.0.0.9:8899/onvif/pullpoint/")
    path = address[len("http://127.0.0.9:8899"):]
    status, pulled = call_events(cam, "PullMessages", PULL, path)
    assert status == 200 and schema_errors(pulled) == [], pulled
    topics = [t.text for t in ET.fromstring(pulled).iter(f"{{{fake.WSNT}}}Topic")]
    assert topics == ["tns1:RuleEngine/CellMotionDetector/Motion", "tns1:Device/Trigger/DigitalInput"]
    started = time.monotonic()
    status, empty = call_events(cam, "PullMessages", PULL, path)  # nothing left: waits its Timeout
    assert status == 200 and 0.9 < time.monotonic() - started < 3 and schema_errors(empty) == []
    assert ET.fromstring(empty).find(f".//{{{fake.WSNT}}}NotificationMessage") is None
    status, gone = call_events(cam, "Unsubscribe", path=path, ns=fake.WSNT)
    assert status == 200 and schema_errors(gone) == [], gone
    status, after = call_events(cam, "PullMessages", PULL, path)
    assert status == 400 and "ResourceUnknown" in after


def test_a_notification_without_its_message_breaks_the_schema():
    text = fake.envelope('<tev:PullMessagesResponse><tev:CurrentTime>2024-01-01T00:00:00Z</tev:CurrentTime>'
                         '<tev:TerminationTime>2024-01-01T00:01:00Z</tev:TerminationTime><wsnt:NotificationMessage>'
                         '<wsnt:Topic Dialect="d">tns1:X</wsnt:Topic></wsnt:NotificationMessage>'
                         '</tev:PullMessagesResponse>', fake.fake_events.EXTRA_NS)
    assert schema_errors(text) != []


def test_the_events_address_is_listed_on_its_host():
    cam = events_camera(xaddr_host="127.0.0.9:1")
    for op in ("GetCapabilities", "GetServices"):
        status, text = fake.HANDLERS[(fake.TDS, op)](cam, None)
        assert status == 200 and schema_errors(text) == [], text
        assert "http://127.0.0.9:1/onvif/events_service" in text


def control_camera(**changes):
    scenario = fake.load_scenario(None)
    scenario.update(ptz={"zoom": True, "presets": [{"token": "1", "name": "Door"}, {"token": "2"}]}, **changes)
    return fake.Camera(scenario, "127.0.0.9", 8899, 554, None)


def call(cam, ns, name, inner=""):
    request = ET.fromstring(f'<x:{name} xmlns:x="{ns}" xmlns:tt="{fake.TT}">{inner}</x:{name}>')
    return fake.HANDLERS[(ns, name)](cam, request)


OSD = ('<x:OSD{token}><tt:VideoSourceConfigurationToken>vsc-vs1</tt:VideoSourceConfigurationToken><tt:Type>Text'
       '</tt:Type><tt:Position><tt:Type>Custom</tt:Type><tt:Pos x="0.9" y="-0.9"/></tt:Position><tt:TextString>'
       '<tt:Type>Plain</tt:Type><tt:PlainText>{text}</tt:PlainText></tt:TextString></x:OSD>')
ENCODER = ('<x:Configuration token="vec-main"><tt:Name>ve</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264'
           '</tt:Encoding><tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution>'
           '<tt:Quality>4.5</tt:Quality>{rest}</x:Configuration><x:ForcePersistence>true</x:ForcePersistence>')
MULTICAST = ('<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type></tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL>'
             '<tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout>')


def test_camera_control_answers_as_the_schemas_say():
    cam = control_camera()
    steps = [
        (fake.TRT, "GetVideoEncoderConfigurationOptions", "<x:ConfigurationToken>vec-main</x:ConfigurationToken>", 200),
        (fake.TRT, "SetVideoEncoderConfiguration", ENCODER.format(rest=MULTICAST), 200),
        (fake.TRT, "SetVideoEncoderConfiguration", ENCODER.format(rest=""), 400),  # not the whole configuration
        (fake.TRT, "GetVideoEncoderConfigurations", "", 200),
        (fake.TRT, "GetOSDOptions", "<x:ConfigurationToken>vsc-vs1</x:ConfigurationToken>", 200),
        (fake.TRT, "CreateOSD", OSD.format(token="", text="Door"), 200),
        (fake.TRT, "SetOSD", OSD.format(token=' token="osd-1"', text="Gate"), 200),
        (fake.TRT, "GetOSDs", "", 200),
        (fake.TRT, "DeleteOSD", "<x:OSDToken>osd-1</x:OSDToken>", 200),
        (fake.TPTZ, "GetPresets", "<x:ProfileToken>main</x:ProfileToken>", 200),
        (fake.TPTZ, "GotoPreset", "<x:ProfileToken>main</x:ProfileToken><x:PresetToken>2</x:PresetToken>", 200),
        (fake.TPTZ, "ContinuousMove", '<x:ProfileToken>main</x:ProfileToken><x:Velocity><tt:Zoom x="0.5"/></x:Velocity>'
                                      '<x:Timeout>PT1S</x:Timeout>', 200),
        (fake.TPTZ, "Stop", "<x:ProfileToken>main</x:ProfileToken><x:PanTilt>true</x:PanTilt>", 200),
        (fake.TIMG, "SetImagingSettings", '<x:VideoSourceToken>vs1</x:VideoSourceToken><x:ImagingSettings>'
                                          '<tt:IrCutFilter>OFF</tt:IrCutFilter></x:ImagingSettings>', 200),
        (fake.TIMG, "GetImagingSettings", "<x:VideoSourceToken>vs1</x:VideoSourceToken>", 200),
    ]
    for ns, name, inner, status in steps:
        got, text = call(cam, ns, name, inner)
        assert got == status and schema_errors(text) == [], (name, text)
    _, encoders = call(cam, fake.TRT, "GetVideoEncoderConfigurations")
    assert "<tt:Width>1280</tt:Width>" in encoders and "<tt:Quality>4.5</tt:Quality>" in encoders
    _, osds = call(cam, fake.TRT, "GetOSDs")
    assert "osd-1" not in osds
    _, imaging = call(cam, fake.TIMG, "GetImagingSettings", "<x:VideoSourceToken>vs1</x:VideoSourceToken>")
    assert "<tt:IrCutFilter>OFF</tt:IrCutFilter>" in imaging


@pytest.mark.parametrize("reply", [" auto ", "IR"])
def test_the_imaging_breaks_break_the_schema(reply):
    cam = control_camera(imaging_settings={"reply_ir_cut": reply})
    _, text = call(cam, fake.TIMG, "GetImagingSettings", "<x:VideoSourceToken>vs1</x:VideoSourceToken>")
    assert schema_errors(text) != []
