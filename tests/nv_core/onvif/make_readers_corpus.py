#!/usr/bin/python3
"""Writes the seeds and the dictionary of the ONVIF-reader fuzzer from the fake camera's own answers:

    /usr/bin/python3 tests/nv_core/onvif/make_readers_corpus.py

One seed per answer of every handler in a few scenarios (its breaks included), its faults, and the clock answers
whose years once overflowed the reader; the dictionary holds every element name, attribute and namespace the
answers use. Run again when the fake learns a new answer, and commit what it wrote."""

import importlib.util
import pathlib
import re
import xml.etree.ElementTree as ET

HERE = pathlib.Path(__file__).resolve().parent
FAKE = HERE.parents[2] / "tools" / "fake_camera" / "fake_camera.py"
CORPUS = HERE / "readers_corpus"
DICTIONARY = HERE / "readers.dict"

_spec = importlib.util.spec_from_file_location("fake_camera", FAKE)
fake = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fake)

SCENARIOS = {
    "default": {},
    "media2-ptz": {"media2": True, "ptz": {"zoom": True},
                   "interfaces": [{"enabled": False, "mac": "aa:aa:aa:aa:aa:01"},
                                  {"enabled": True, "mac": "aa:aa:aa:aa:aa:02"}]},
    "profile-width": {"break": ["profile_width"]},
    "profile-namespace": {"break": ["profile_namespace"]},
    "zone-still": {"clock": {"type": "Manual", "dst": "true", "tz": "<+01>-1<+02>,M3.5.0,M10.5.0/3"},
                   "snapshot": {**fake.DEFAULTS["snapshot"], "typed_break": True}, "media2": True},
}


def answers():
    for label, changes in SCENARIOS.items():
        scenario = fake.load_scenario(None)
        scenario.update(changes)
        cam = fake.Camera(scenario, "192.168.1.20", 8899, 554, None)
        offered = {ns for ns, _ in fake.offered(cam)}
        for (ns, name), handler in fake.HANDLERS.items():
            if ns not in offered or (changes.get("break") and name != "GetProfiles"):
                continue  # a break changes only the profiles
            request = ET.fromstring(f'<x:{name} xmlns:x="{ns}"><x:ProfileToken>main</x:ProfileToken></x:{name}>')
            _, text = handler(cam, request)
            service = ns.split("/")[-3] + "-" + ns.split("/")[-2]
            yield f"{label}-{service}-{name}", text
    cam = fake.Camera({**fake.load_scenario(None), "events": {"grant_s": 60, "script": [[
        {"motion": True}, {"topic": "tns1:RuleEngine/FieldDetector/ObjectsInside", "items": [["IsInside", "false"]]},
        {"topic": "tns1:VideoSource/GlobalSceneChange/ImagingService", "items": [["State", "true"]]}]]}},
        "192.168.1.20", 8899, 554, None)
    request = fake.fake_events.Request(None, "/onvif/events_service")
    created = fake.HANDLERS[(fake.TEV, "CreatePullPointSubscription")](cam, ET.fromstring(
        f'<x:CreatePullPointSubscription xmlns:x="{fake.TEV}"/>'), request)[1]
    yield "events-CreatePullPointSubscription", created
    request.path = "/onvif/pullpoint/1"
    yield "events-PullMessages", fake.HANDLERS[(fake.TEV, "PullMessages")](cam, ET.fromstring(
        f'<x:PullMessages xmlns:x="{fake.TEV}"><x:Timeout>PT1S</x:Timeout><x:MessageLimit>20</x:MessageLimit>'
        '</x:PullMessages>'), request)[1]
    cam = fake.Camera({**fake.load_scenario(None), "osd": {"overlays": [
        {"token": "o1", "type": "Text", "text_type": "Plain", "text": "Door", "position": "Custom", "x": 0.9, "y": -0.9,
         "font": 32}]}, "imaging_settings": {"ir_cut": "OFF"}}, "192.168.1.20", 8899, 554, None)
    yield "osd-custom-GetOSDs", fake.HANDLERS[(fake.TRT, "GetOSDs")](cam, None)[1]
    yield "imaging-GetImagingSettings", fake.HANDLERS[(fake.TIMG, "GetImagingSettings")](cam, ET.fromstring(
        f'<x:GetImagingSettings xmlns:x="{fake.TIMG}"><x:VideoSourceToken>vs1</x:VideoSourceToken>'
        '</x:GetImagingSettings>'))[1]
    for subcode, reason in [("NotAuthorized", "Sender not authorized"),
                            ("ActionNotSupported", "GetServices is not supported"),
                            ("InvalidTimeZone", "The requested time zone is invalid")]:
        yield f"fault-{subcode}", fake.fault("Sender", subcode, reason)
    clock = fake.HANDLERS[(fake.TDS, "GetSystemDateAndTime")](fake.Camera(fake.load_scenario(None), "h", 80, 554,
                                                                          None), None)[1]
    for year in ("1013", "2263", "1970"):
        yield f"clock-year-{year}", re.sub(r"<tt:Year>\d+</tt:Year>", f"<tt:Year>{year}</tt:Year>", clock)


def dictionary(texts):
    words = set()
    for text in texts:
        words.update(re.findall(r"</?[A-Za-z][\w.-]*:[A-Za-z][\w.-]*", text))
        words.update(re.findall(r'\s([A-Za-z:]+)="', text))
        words.update(re.findall(r'"(https?://[^"]+)"', text))
    words.update(["<?xml", "/>", "&amp;", "<![CDATA[", "H264", "H265", "JPEG", "true", "false", "PT60S", "rtsp://"])
    escaped = sorted(w.replace("\\", "\\\\").replace('"', '\\"') for w in words)
    return "".join(f'"{w}"\n' for w in escaped)


def main():
    CORPUS.mkdir(exist_ok=True)
    for old in CORPUS.glob("*.xml"):
        old.unlink()
    texts = []
    for name, text in answers():
        (CORPUS / f"{name}.xml").write_text(text, encoding="utf-8")
        texts.append(text)
    DICTIONARY.write_text("# ONVIF answers: element names, attributes and namespaces of the fake camera's answers\n"
                          + dictionary(texts), encoding="utf-8")
    print(f"{len(texts)} seeds in {CORPUS}, dictionary {DICTIONARY}")


if __name__ == "__main__":
    main()
