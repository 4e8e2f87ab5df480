"""The fake camera's video encoder configurations (ONVIF Media1): GetVideoEncoderConfigurations,
GetVideoEncoderConfigurationOptions and SetVideoEncoderConfiguration.

Scenario keys:
  "encoders": the configurations, each {"token", "name", "encoding", "width", "height", "quality" (text),
              "fps", "interval", "bitrate", "gov", "profile"}; absent: one per Media1 profile with an encoder,
  "encoder_options": {"resolutions": [[w, h], ...], "fps": [min, max], "gov": [min, max]},
  "encoder_set": {"mode": "apply" | "late" (applies after "late_s" seconds) | "ignore" (answers, keeps the old
                  values) | "fault"}.
A Set that does not carry the whole configuration the schema asks for is refused, as a camera refuses it.
"""

import copy
import threading

from fake_soap import TRT, TT, envelope, escape, fault, handles, state_of

NS = {"trt": TRT, "tt": TT}
DEFAULT_OPTIONS = {"resolutions": [[1920, 1080], [1280, 720], [640, 360]], "fps": [1, 25], "gov": [1, 150]}


def configurations(cam):
    def make():
        given = cam.s.get("encoders")
        if given is None:
            given = [{"token": f"vec-{p['token']}", "name": "ve", "encoding": p["encoding"], "width": p["width"],
                      "height": p["height"]}
                     for p in cam.s["profiles"] if p.get("encoding") and p.get("width")
                     and p["encoding"] in ("H264", "JPEG", "MPEG4")]
        defaults = {"name": "ve", "encoding": "H264", "quality": "5", "fps": 25, "interval": 1, "bitrate": 4096,
                    "gov": 50, "profile": "Main"}
        return {"configs": [{**defaults, **copy.deepcopy(c)} for c in given], "lock": threading.Lock()}
    return state_of(cam, "encoder", make)


def configuration_xml(c, tag):
    codec = ""
    if c["encoding"] == "H264":
        codec = (f'<tt:H264><tt:GovLength>{c["gov"]}</tt:GovLength><tt:H264Profile>{escape(c["profile"])}'
                 '</tt:H264Profile></tt:H264>')
    return (f'<{tag} token="{escape(c["token"])}"><tt:Name>{escape(c["name"])}</tt:Name><tt:UseCount>1</tt:UseCount>'
            f'<tt:Encoding>{escape(c["encoding"])}</tt:Encoding><tt:Resolution><tt:Width>{c["width"]}</tt:Width>'
            f'<tt:Height>{c["height"]}</tt:Height></tt:Resolution><tt:Quality>{escape(str(c["quality"]))}</tt:Quality>'
            f'<tt:RateControl><tt:FrameRateLimit>{c["fps"]}</tt:FrameRateLimit><tt:EncodingInterval>{c["interval"]}'
            f'</tt:EncodingInterval><tt:BitrateLimit>{c["bitrate"]}</tt:BitrateLimit></tt:RateControl>{codec}'
            '<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>'
            '<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>'
            f'<tt:SessionTimeout>PT60S</tt:SessionTimeout></{tag}>')


@handles(TRT, "GetVideoEncoderConfigurations")
def get_video_encoder_configurations(cam, _):
    st = configurations(cam)
    with st["lock"]:
        items = "".join(configuration_xml(c, "trt:Configurations") for c in st["configs"])
    return 200, envelope(f"<trt:GetVideoEncoderConfigurationsResponse>{items}</trt:GetVideoEncoderConfigurationsResponse>")


@handles(TRT, "GetVideoEncoderConfigurationOptions")
def get_video_encoder_configuration_options(cam, el):
    st = configurations(cam)
    token = (el.findtext("trt:ConfigurationToken", "", NS) if el is not None else "").strip()
    with st["lock"]:
        known = [c for c in st["configs"] if c["token"] == token]
    if token and not known:
        return 400, fault("Sender", "NoConfig", "no such video encoder configuration")
    o = {**DEFAULT_OPTIONS, **(cam.s.get("encoder_options") or {})}
    sizes = "".join(f"<tt:ResolutionsAvailable><tt:Width>{w}</tt:Width><tt:Height>{h}</tt:Height>"
                    "</tt:ResolutionsAvailable>" for w, h in o["resolutions"])
    return 200, envelope(
        '<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>0</tt:Min>'
        f'<tt:Max>10</tt:Max></tt:QualityRange><tt:H264>{sizes}<tt:GovLengthRange><tt:Min>{o["gov"][0]}</tt:Min>'
        f'<tt:Max>{o["gov"][1]}</tt:Max></tt:GovLengthRange><tt:FrameRateRange><tt:Min>{o["fps"][0]}</tt:Min>'
        f'<tt:Max>{o["fps"][1]}</tt:Max></tt:FrameRateRange><tt:EncodingIntervalRange><tt:Min>1</tt:Min>'
        '<tt:Max>1</tt:Max></tt:EncodingIntervalRange><tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported>'
        '</tt:H264></trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>')


def read_written(conf):
    """The values of a written configuration, or None when it lacks what the schema requires."""
    def text(path):
        v = conf.findtext(path, None, NS)
        return v.strip() if v is not None else None
    required = ["tt:Name", "tt:UseCount", "tt:Encoding", "tt:Resolution/tt:Width", "tt:Resolution/tt:Height",
                "tt:Quality", "tt:Multicast/tt:Port", "tt:SessionTimeout"]
    if any(text(p) is None for p in required):
        return None
    try:
        out = {"name": text("tt:Name"), "encoding": text("tt:Encoding"), "width": int(text("tt:Resolution/tt:Width")),
               "height": int(text("tt:Resolution/tt:Height")), "quality": text("tt:Quality")}
        float(out["quality"])
        if text("tt:RateControl/tt:FrameRateLimit") is not None:
            out["fps"] = int(text("tt:RateControl/tt:FrameRateLimit"))
        if text("tt:H264/tt:GovLength") is not None:
            out["gov"] = int(text("tt:H264/tt:GovLength"))
    except ValueError:
        return None
    return out


@handles(TRT, "SetVideoEncoderConfiguration")
def set_video_encoder_configuration(cam, el):
    st = configurations(cam)
    mode = (cam.s.get("encoder_set") or {}).get("mode", "apply")
    conf = el.find("trt:Configuration", NS) if el is not None else None
    persist = el.findtext("trt:ForcePersistence", "", NS).strip() if el is not None else ""
    written = read_written(conf) if conf is not None else None
    if written is None or persist not in ("true", "false", "1", "0"):
        return 400, fault("Sender", "InvalidArgVal", "the configuration is incomplete")
    token = conf.get("token", "")
    with st["lock"]:
        target = next((c for c in st["configs"] if c["token"] == token), None)
    if target is None:
        return 400, fault("Sender", "NoConfig", "no such video encoder configuration")
    if mode == "fault":
        return 400, fault("Sender", "ConfigModify", "The configuration parameters are not possible to set")

    def apply():
        with st["lock"]:
            target.update(written)
    if mode == "apply":
        apply()
    elif mode == "late":
        timer = threading.Timer(float((cam.s.get("encoder_set") or {}).get("late_s", 1.0)), apply)
        timer.daemon = True
        timer.start()
    return 200, envelope("<trt:SetVideoEncoderConfigurationResponse/>")
