"""The fake camera's PTZ and imaging services.

Scenario "ptz" (absent: no PTZ service): {"zoom": true|false, "presets": [{"token", "name"}, ...] (a preset
without "name" has no Name element), "refuse_stop": true refuses Stop and the zero-speed move}. PTZ commands must
name a profile that carries the PTZ configuration (a profile with "ptz": false does not).
Scenario "imaging_settings": {"ir_cut": "AUTO" | "ON" | "OFF", "brightness": 50, "reply_ir_cut": a text the
GetImagingSettings answer carries instead (a deliberate break: " auto ", "IR")}; SetImagingSettings stores every
setting it is sent. Imaging requests must name a video source of the profiles.
"""

import threading

from fake_soap import TIMG, TPTZ, TT, envelope, escape, fault, handles, state_of

NS = {"tptz": TPTZ, "tt": TT, "timg": TIMG}
DEFAULT_PRESETS = [{"token": "1", "name": "Door"}, {"token": "2", "name": "Yard"}]


def ptz_profile(cam, el):
    """The fault when the command does not name a PTZ-bound profile, else None."""
    token = (el.findtext("tptz:ProfileToken", "", NS) if el is not None else "").strip()
    bound = [p["token"] for p in cam.s["profiles"] if p.get("ptz", True)]
    if token not in bound:
        return 400, fault("Sender", "NoProfile", "the profile has no PTZ configuration")
    return None


@handles(TPTZ, "GetConfigurations")
def ptz_get_configurations(cam, _):
    zoom = '<tt:ZoomLimits><tt:Range><tt:URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace' \
           '</tt:URI><tt:XRange><tt:Min>0</tt:Min><tt:Max>1</tt:Max></tt:XRange></tt:Range></tt:ZoomLimits>' \
        if cam.s["ptz"].get("zoom") else ""
    return 200, envelope('<tptz:GetConfigurationsResponse><tptz:PTZConfiguration token="ptz0"><tt:Name>ptz</tt:Name>'
                         '<tt:UseCount>1</tt:UseCount><tt:NodeToken>node0</tt:NodeToken>'
                         f'{zoom}</tptz:PTZConfiguration></tptz:GetConfigurationsResponse>')


@handles(TPTZ, "GetConfigurationOptions")
def ptz_get_configuration_options(cam, _):
    zoom = '<tt:ContinuousZoomVelocitySpace><tt:URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/' \
           'VelocityGenericSpace</tt:URI><tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>' \
           '</tt:ContinuousZoomVelocitySpace>' if cam.s["ptz"].get("zoom") else ""
    return 200, envelope('<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions><tt:Spaces>'
                         f'{zoom}</tt:Spaces><tt:PTZTimeout><tt:Min>PT1S</tt:Min><tt:Max>PT60S</tt:Max>'
                         '</tt:PTZTimeout></tptz:PTZConfigurationOptions></tptz:GetConfigurationOptionsResponse>')


def presets(cam):
    return cam.s["ptz"].get("presets", DEFAULT_PRESETS)


@handles(TPTZ, "GetPresets")
def ptz_get_presets(cam, el):
    refused = ptz_profile(cam, el)
    if refused:
        return refused
    items = "".join(f'<tptz:Preset token="{escape(p["token"])}">'
                    + (f'<tt:Name>{escape(p["name"])}</tt:Name>' if p.get("name") is not None else "")
                    + '</tptz:Preset>' for p in presets(cam))
    return 200, envelope(f"<tptz:GetPresetsResponse>{items}</tptz:GetPresetsResponse>")


@handles(TPTZ, "GotoPreset")
def ptz_goto_preset(cam, el):
    refused = ptz_profile(cam, el)
    if refused:
        return refused
    token = el.findtext("tptz:PresetToken", "", NS).strip()
    if token not in [p["token"] for p in presets(cam)]:
        return 400, fault("Sender", "NoToken", "no such preset")
    return 200, envelope("<tptz:GotoPresetResponse/>")


@handles(TPTZ, "GotoHomePosition")
def ptz_goto_home_position(cam, el):
    return ptz_profile(cam, el) or (200, envelope("<tptz:GotoHomePositionResponse/>"))


def velocity(el):
    """(pan, tilt, zoom) of a ContinuousMove; None for a part not sent."""
    pt = el.find("tptz:Velocity/tt:PanTilt", NS)
    zoom = el.find("tptz:Velocity/tt:Zoom", NS)
    return ((float(pt.get("x")), float(pt.get("y"))) if pt is not None else None,
            float(zoom.get("x")) if zoom is not None else None)


@handles(TPTZ, "ContinuousMove")
def ptz_continuous_move(cam, el):
    refused = ptz_profile(cam, el)
    if refused:
        return refused
    try:
        pan_tilt, zoom = velocity(el)
    except (TypeError, ValueError):
        return 400, fault("Sender", "InvalidVelocity", "a velocity needs numbers")
    if pan_tilt is None and zoom is None:
        return 400, fault("Sender", "InvalidVelocity", "no velocity")
    still = (pan_tilt in (None, (0.0, 0.0))) and zoom in (None, 0.0)
    if still and cam.s["ptz"].get("refuse_stop"):
        return 500, fault("Receiver", "Busy", "the zero move is refused")
    if zoom is not None and not cam.s["ptz"].get("zoom") and zoom != 0.0:
        return 400, fault("Sender", "NoZoom", "this camera cannot zoom")
    return 200, envelope("<tptz:ContinuousMoveResponse/>")


@handles(TPTZ, "Stop")
def ptz_stop(cam, el):
    refused = ptz_profile(cam, el)
    if refused:
        return refused
    if cam.s["ptz"].get("refuse_stop"):
        return 500, fault("Receiver", "Busy", "Stop is refused")
    return 200, envelope("<tptz:StopResponse/>")


# ---- imaging ----

def imaging(cam):
    def make():
        given = cam.s.get("imaging_settings") or {}
        return {"values": {"ir_cut": "AUTO", "brightness": 50, **given}, "lock": threading.Lock(), "writes": 0}
    return state_of(cam, "imaging", make)


def video_source_refused(cam, el):
    token = (el.findtext("timg:VideoSourceToken", "", NS) if el is not None else "").strip()
    if token not in {p.get("source") for p in cam.s["profiles"] if p.get("source")}:
        return 400, fault("Sender", "NoSource", "no such video source")
    return None


@handles(TIMG, "GetImagingSettings")
def get_imaging_settings(cam, el):
    refused = video_source_refused(cam, el)
    if refused:
        return refused
    st = imaging(cam)
    with st["lock"]:
        v = dict(st["values"])
    ir = v.get("reply_ir_cut") if v.get("reply_ir_cut") is not None else v["ir_cut"]
    return 200, envelope(f'<timg:GetImagingSettingsResponse><timg:ImagingSettings><tt:Brightness>{v["brightness"]}'
                         f'</tt:Brightness><tt:IrCutFilter>{escape(ir)}</tt:IrCutFilter></timg:ImagingSettings>'
                         '</timg:GetImagingSettingsResponse>')


@handles(TIMG, "SetImagingSettings")
def set_imaging_settings(cam, el):
    refused = video_source_refused(cam, el)
    if refused:
        return refused
    settings = el.find("timg:ImagingSettings", NS)
    if settings is None:
        return 400, fault("Sender", "InvalidArgVal", "ImagingSettings is required")
    ir = settings.findtext("tt:IrCutFilter", None, NS)
    brightness = settings.findtext("tt:Brightness", None, NS)
    if ir is not None and ir.strip() not in ("AUTO", "ON", "OFF"):
        return 400, fault("Sender", "InvalidArgVal", "IrCutFilter is AUTO, ON or OFF")
    st = imaging(cam)
    with st["lock"]:
        st["writes"] += 1
        if ir is not None:
            st["values"]["ir_cut"] = ir.strip()
            st["values"].pop("reply_ir_cut", None)
        if brightness is not None:
            st["values"]["brightness"] = brightness.strip()
    return 200, envelope("<timg:SetImagingSettingsResponse/>")
