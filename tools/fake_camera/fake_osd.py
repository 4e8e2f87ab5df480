"""The fake camera's on-screen overlays (ONVIF Media1): GetOSDs, GetOSDOptions, CreateOSD, SetOSD, DeleteOSD.

Scenario key "osd" (absent: the defaults below):
  "overlays": the camera's own, each {"token", "type", "text_type", "position", "x", "y", "text", "font"};
              by default one clock ("DateAndTime") at UpperLeft,
  "options": {"total", "plain", "positions", "background" (offers a background colour), "font": [min, max]},
  "mode": "keep_old" (SetOSD answers but keeps the text), "ignore_delete" (DeleteOSD answers, the overlay
          stays), "full" (the total is the number of overlays the camera holds now, and CreateOSD is refused),
          or "" for a camera that does what it is asked.
"""

import copy
import itertools
import threading

from fake_soap import TRT, TT, envelope, escape, fault, handles, state_of

NS = {"trt": TRT, "tt": TT}
DEFAULTS = {
    "overlays": [{"token": "osd-clock", "type": "Text", "text_type": "DateAndTime", "position": "UpperLeft"}],
    "options": {"total": 4, "plain": 2, "positions": ["UpperLeft", "UpperRight", "LowerLeft", "LowerRight", "Custom"],
                "background": True, "font": [16, 64]},
    "mode": "",
}


def settings(cam):
    given = cam.s.get("osd") or {}
    return {**DEFAULTS, **given, "options": {**DEFAULTS["options"], **given.get("options", {})}}


def source_token(cam):
    for p in cam.s["profiles"]:
        if p.get("source"):
            return f'vsc-{p["source"]}'
    return None


def overlays(cam):
    def make():
        return {"items": copy.deepcopy(settings(cam)["overlays"]), "lock": threading.Lock(),
                "ids": itertools.count(1)}
    return state_of(cam, "osd", make)


def overlay_xml(cam, o):
    pos = f'<tt:Type>{escape(o.get("position") or "Custom")}</tt:Type>'
    if o.get("x") is not None and o.get("y") is not None:
        pos += f'<tt:Pos x="{o["x"]}" y="{o["y"]}"/>'
    text = f'<tt:Type>{escape(o.get("text_type", "Plain"))}</tt:Type>'
    if o.get("text_type", "Plain") == "DateAndTime":
        text += "<tt:DateFormat>yyyy-MM-dd</tt:DateFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat>"
    if o.get("font"):
        text += f'<tt:FontSize>{o["font"]}</tt:FontSize>'
    if o.get("background") is not None:
        text += (f'<tt:BackgroundColor Transparent="{o["background"]}"><tt:Color X="0" Y="0" Z="0" '
                 'Colorspace="http://www.onvif.org/ver10/colorspace/RGB"/></tt:BackgroundColor>')
    if o.get("text") is not None:
        text += f'<tt:PlainText>{escape(o["text"])}</tt:PlainText>'
    return (f'<trt:OSDs token="{escape(o["token"])}"><tt:VideoSourceConfigurationToken>'
            f'{escape(source_token(cam) or "")}</tt:VideoSourceConfigurationToken><tt:Type>{escape(o.get("type", "Text"))}'
            f'</tt:Type><tt:Position>{pos}</tt:Position><tt:TextString>{text}</tt:TextString></trt:OSDs>')


@handles(TRT, "GetOSDs")
def get_osds(cam, el):
    st = overlays(cam)
    token = (el.findtext("trt:ConfigurationToken", "", NS) if el is not None else "").strip()
    if token and token != source_token(cam):
        return 400, fault("Sender", "NoConfig", "no such video source configuration")
    with st["lock"]:
        items = "".join(overlay_xml(cam, o) for o in st["items"])
    return 200, envelope(f"<trt:GetOSDsResponse>{items}</trt:GetOSDsResponse>")


def limits(cam):
    s = settings(cam)
    total = s["options"]["total"]
    if s["mode"] == "full":
        st = overlays(cam)
        with st["lock"]:
            total = len(st["items"])
    return total, s["options"]["plain"]


@handles(TRT, "GetOSDOptions")
def get_osd_options(cam, el):
    token = (el.findtext("trt:ConfigurationToken", "", NS) if el is not None else "").strip()
    if token != source_token(cam):
        return 400, fault("Sender", "NoConfig", "no such video source configuration")
    o = settings(cam)["options"]
    total, plain = limits(cam)
    plain_attr = f' PlainText="{plain}"' if plain is not None else ""
    positions = "".join(f"<tt:PositionOption>{escape(p)}</tt:PositionOption>" for p in o["positions"])
    text = "<tt:Type>Plain</tt:Type><tt:Type>DateAndTime</tt:Type>"
    if o.get("font"):
        text += f'<tt:FontSizeRange><tt:Min>{o["font"][0]}</tt:Min><tt:Max>{o["font"][1]}</tt:Max></tt:FontSizeRange>'
    if o.get("background"):
        text += ("<tt:BackgroundColor><tt:Transparent><tt:Min>0</tt:Min><tt:Max>255</tt:Max></tt:Transparent>"
                 "</tt:BackgroundColor>")
    return 200, envelope(
        f'<trt:GetOSDOptionsResponse><trt:OSDOptions><tt:MaximumNumberOfOSDs Total="{total}"{plain_attr}/>'
        f'<tt:Type>Text</tt:Type>{positions}<tt:TextOption>{text}</tt:TextOption></trt:OSDOptions>'
        '</trt:GetOSDOptionsResponse>')


def read_written(cam, osd):
    """The overlay a CreateOSD or SetOSD carries, or a fault text when a camera would refuse it."""
    if osd is None or osd.findtext("tt:VideoSourceConfigurationToken", "", NS).strip() != source_token(cam):
        return None, "no such video source configuration"
    if osd.findtext("tt:Type", "", NS).strip() != "Text":
        return None, "only text overlays"
    out = {"type": "Text", "text_type": osd.findtext("tt:TextString/tt:Type", "", NS).strip()}
    pos = osd.find("tt:Position", NS)
    if pos is None:
        return None, "Position is required"
    out["position"] = pos.findtext("tt:Type", "", NS).strip()
    offered = settings(cam)["options"]["positions"]
    if out["position"] not in offered:
        return None, f"the position {out['position']} is not supported"
    xy = pos.find("tt:Pos", NS)
    if out["position"] == "Custom":
        if xy is None:
            return None, "a custom position needs Pos"
        try:
            out["x"], out["y"] = float(xy.get("x")), float(xy.get("y"))
        except (TypeError, ValueError):
            return None, "Pos needs x and y"
    back = osd.find("tt:TextString/tt:BackgroundColor", NS)
    if back is not None:
        out["background"] = back.get("Transparent")
    plain = osd.find("tt:TextString/tt:PlainText", NS)
    out["text"] = plain.text or "" if plain is not None else None
    return out, None


@handles(TRT, "CreateOSD")
def create_osd(cam, el):
    st = overlays(cam)
    written, refused = read_written(cam, el.find("trt:OSD", NS) if el is not None else None)
    if refused:
        return 400, fault("Sender", "InvalidArgVal", refused)
    total, _ = limits(cam)
    with st["lock"]:
        if len(st["items"]) >= total:
            return 400, fault("Receiver", "MaxOSDs", "The maximum number of OSDs is reached")
        token = f"osd-{next(st['ids'])}"
        st["items"].append({"token": token, **written})
    return 200, envelope(f"<trt:CreateOSDResponse><trt:OSDToken>{token}</trt:OSDToken></trt:CreateOSDResponse>")


@handles(TRT, "SetOSD")
def set_osd(cam, el):
    st = overlays(cam)
    osd = el.find("trt:OSD", NS) if el is not None else None
    written, refused = read_written(cam, osd)
    if refused:
        return 400, fault("Sender", "InvalidArgVal", refused)
    with st["lock"]:
        target = next((o for o in st["items"] if o["token"] == osd.get("token")), None)
        if target is None:
            return 400, fault("Sender", "NoConfig", "no such OSD")
        fresh = {"token": target["token"], **written}
        if settings(cam)["mode"] == "keep_old":
            fresh["text"] = target.get("text")  # answers, shows the old text still
        target.clear()
        target.update(fresh)
    return 200, envelope("<trt:SetOSDResponse/>")


@handles(TRT, "DeleteOSD")
def delete_osd(cam, el):
    st = overlays(cam)
    token = (el.findtext("trt:OSDToken", "", NS) if el is not None else "").strip()
    with st["lock"]:
        if not any(o["token"] == token for o in st["items"]):
            return 400, fault("Sender", "NoConfig", "no such OSD")
        if settings(cam)["mode"] != "ignore_delete":
            st["items"] = [o for o in st["items"] if o["token"] != token]
    return 200, envelope("<trt:DeleteOSDResponse/>")
