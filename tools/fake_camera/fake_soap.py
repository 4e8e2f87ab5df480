"""What the fake camera's service modules share: the namespaces, the envelope and fault writers and the
handler registry, looked up by (namespace, operation)."""

from xml.sax.saxutils import escape, quoteattr  # noqa: F401  (re-exported for the service modules)

SOAP = "http://www.w3.org/2003/05/soap-envelope"
TDS = "http://www.onvif.org/ver10/device/wsdl"
TRT = "http://www.onvif.org/ver10/media/wsdl"
TR2 = "http://www.onvif.org/ver20/media/wsdl"
TT = "http://www.onvif.org/ver10/schema"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
TPTZ = "http://www.onvif.org/ver20/ptz/wsdl"
TEV = "http://www.onvif.org/ver10/events/wsdl"
TSE = "http://www.onvif.org/ver10/search/wsdl"
TRP = "http://www.onvif.org/ver10/replay/wsdl"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
TER = "http://www.onvif.org/ver10/error"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"  # WS-Discovery's
WSA10 = "http://www.w3.org/2005/08/addressing"  # WS-Addressing 1.0, as the events service speaks it
WSNT = "http://docs.oasis-open.org/wsn/b-2"
WSTOP = "http://docs.oasis-open.org/wsn/t-1"
TNS1 = "http://www.onvif.org/ver10/topics"
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
DN = "http://www.onvif.org/ver10/network/wsdl"


def envelope(body_xml, extra_ns=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="{SOAP}" xmlns:tt="{TT}" xmlns:tds="{TDS}" xmlns:trt="{TRT}" xmlns:tr2="{TR2}" '
            f'xmlns:tptz="{TPTZ}" xmlns:timg="{TIMG}" xmlns:ter="{TER}"{extra_ns}>'
            f'<s:Body>{body_xml}</s:Body></s:Envelope>')


def fault(code, subcode, reason):
    # Cameras declare only the envelope and error namespaces on a fault.
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<env:Envelope xmlns:env="{SOAP}" xmlns:ter="{TER}"><env:Body><env:Fault><env:Code>'
            f'<env:Value>env:{code}</env:Value><env:Subcode><env:Value>ter:{subcode}</env:Value></env:Subcode>'
            f'</env:Code><env:Reason><env:Text xml:lang="en">{escape(reason)}</env:Text></env:Reason>'
            '</env:Fault></env:Body></env:Envelope>')


# ---- handlers: (namespace, operation) -> function(camera, element) -> (status, xml) ----

HANDLERS = {}


def handles(namespace, name):
    def register(fn):
        HANDLERS[(namespace, name)] = fn
        return fn
    return register


def state_of(cam, name, make):
    """The camera's state for one service, made on first use (handlers run on several threads)."""
    with cam.lock:
        if name not in cam.services_state:
            cam.services_state[name] = make()
        return cam.services_state[name]


def texts(el, path, ns):
    """The text of each element on a path of local names inside `el`, in one namespace map."""
    return [e.text or "" for e in el.findall(path, ns)]
