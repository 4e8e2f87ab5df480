"""The fake camera's events service: PullPoint subscriptions as an ONVIF camera keeps them.

The scenario's "events" (absent: no events service) may hold
  "grant_s": seconds each subscription is granted (default 600; a camera may grant less than asked),
  "xaddr_host": "host:port" the events and subscription addresses name (default: the camera's own),
  "reference": false answers CreatePullPointSubscription without an http subscription address,
  "addressing": operations answered only with WS-Addressing headers (else the MessageAddressingHeaderRequired
                fault a camera gives), e.g. ["CreatePullPointSubscription"],
  "refuse_addressing": operations refused when they carry WS-Addressing headers (a firmware that changed),
  "fault_pull": true faults every PullMessages,
  "create_delay_s": seconds CreatePullPointSubscription takes to answer,
  "silent": operations never answered (the connection is held, then closed), e.g. ["PullMessages", "Unsubscribe"],
  "script": notifications, one list item per PullMessages in turn (an item may be a list of several),
  "control": a file of JSON lines the test appends notifications to; each pull delivers the lines it has not.
A notification is {"motion": true} (topic tns1:RuleEngine/CellMotionDetector/Motion, item IsMotion), or
{"topic": "tns1:...", "items": [["Name", "Value"], ...]} for any other.
PullMessages waits up to its Timeout (at most 60 s) for something to deliver.
"""

import datetime
import itertools
import json
import re
import threading
import time
import uuid

from fake_soap import SOAP, TER, TEV, TNS1, WSA10, WSNT, WSTOP, envelope, escape, handles, quoteattr

MOTION_TOPIC = "tns1:RuleEngine/CellMotionDetector/Motion"
ACTIONS = {
    "CreatePullPointSubscription": f"{TEV}/EventPortType/CreatePullPointSubscriptionRequest",
    "PullMessages": f"{TEV}/PullPointSubscription/PullMessagesRequest",
    "Unsubscribe": "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest",
}
EXTRA_NS = f' xmlns:tev="{TEV}" xmlns:wsnt="{WSNT}" xmlns:wsa="{WSA10}" xmlns:wstop="{WSTOP}" xmlns:tns1="{TNS1}"'
PULL_PATH = "/onvif/pullpoint/"
SILENT_HOLD_S = 30


class EventsState:
    def __init__(self):
        self.lock = threading.Lock()
        self.subscriptions = {}      # id -> termination (time.time())
        self.ids = itertools.count(1)
        self.script_at = 0
        self.control_at = 0


def settings(cam):
    return cam.s.get("events") or {}


def events_host(cam):
    return settings(cam).get("xaddr_host") or cam.service_host()


def events_xaddr(cam):
    return f"http://{events_host(cam)}/onvif/events_service"


def capabilities_xml(cam):
    return (f'<tt:Events><tt:XAddr>{escape(events_xaddr(cam))}</tt:XAddr>'
            '<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>'
            '<tt:WSPullPointSupport>true</tt:WSPullPointSupport>'
            '<tt:WSPausableSubscriptionManagerInterfaceSupport>false</tt:WSPausableSubscriptionManagerInterfaceSupport>'
            '</tt:Events>')


def state_of(cam):
    with cam.lock:
        if getattr(cam, "events_state", None) is None:
            cam.events_state = EventsState()
        return cam.events_state


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def camera_time(cam):
    return cam.now_seconds().timestamp()


_DURATION = re.compile(r"^P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?$")


def duration_s(text):
    m = _DURATION.match((text or "").strip())
    if not m or not any(m.groups()):
        return None
    d, h, mi, s = m.groups()
    return int(d or 0) * 86400 + int(h or 0) * 3600 + int(mi or 0) * 60 + float(s or 0)


def addressing_fault(what):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<env:Envelope xmlns:env="{SOAP}" xmlns:ter="{TER}" xmlns:wsa="{WSA10}"><env:Body><env:Fault><env:Code>'
            '<env:Value>env:Sender</env:Value><env:Subcode><env:Value>wsa:MessageAddressingHeaderRequired'
            '</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">'
            f'{escape(what)}</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>')


def sender_fault(subcode, reason):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<env:Envelope xmlns:env="{SOAP}" xmlns:ter="{TER}"><env:Body><env:Fault><env:Code>'
            f'<env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:{subcode}</env:Value></env:Subcode>'
            f'</env:Code><env:Reason><env:Text xml:lang="en">{escape(reason)}</env:Text></env:Reason>'
            '</env:Fault></env:Body></env:Envelope>')


def check_addressing(cam, name, request):
    """None when the request may be answered; else the fault. A camera that wants the headers checks them."""
    header = None if request.root is None else request.root.find(f"{{{SOAP}}}Header")
    found = {} if header is None else {el.tag.split("}", 1)[-1]: el for el in header if el.tag.startswith(f"{{{WSA10}}}")}
    if found and name in settings(cam).get("refuse_addressing", []):
        return sender_fault("InvalidArgs", "WS-Addressing headers are not understood")
    if name not in settings(cam).get("addressing", []):
        return None
    if "Action" not in found or "MessageID" not in found or "To" not in found:
        return addressing_fault("A required header representing a Message Addressing Property is not present")
    if (found["Action"].text or "").strip() != ACTIONS[name]:
        return addressing_fault("The action in the header does not match the operation")
    return None


def silent(cam, name):
    return name in settings(cam).get("silent", [])


def notification_xml(n, now):
    if "motion" in n:
        topic, items = MOTION_TOPIC, [("IsMotion", "true" if n["motion"] else "false")]
    else:
        topic, items = n["topic"], [tuple(i) for i in n.get("items", [])]
    data = "".join(f"<tt:SimpleItem Name={quoteattr(k)} Value={quoteattr(v)}/>" for k, v in items)
    return ('<wsnt:NotificationMessage>'
            '<wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">'
            f'{escape(topic)}</wsnt:Topic><wsnt:Message><tt:Message UtcTime="{iso(now)}" PropertyOperation="Changed">'
            '<tt:Source><tt:SimpleItem Name="VideoSourceConfigurationToken" Value="vsc-vs1"/>'
            '<tt:SimpleItem Name="Rule" Value="MyMotionDetectorRule"/></tt:Source>'
            f'<tt:Data>{data}</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>')


def take_pending(cam):
    """The notifications not yet delivered: the next script item, then new control-file lines."""
    st = state_of(cam)
    out = []
    with st.lock:
        script = settings(cam).get("script", [])
        if st.script_at < len(script):
            item = script[st.script_at]
            st.script_at += 1
            out += item if isinstance(item, list) else [item]
        control = settings(cam).get("control")
        if control:
            try:
                with open(control, encoding="utf-8") as f:
                    lines = [line for line in f.read().splitlines() if line.strip()]
            except FileNotFoundError:
                lines = []
            complete = lines[st.control_at:]
            st.control_at = len(lines)
            out += [json.loads(line) for line in complete]
    return out


class Request:
    """What an events handler sees of the HTTP request besides its operation element."""

    def __init__(self, root=None, path=""):
        self.root = root
        self.path = path


def subscription_id(request):
    path = request.path or ""
    return path[len(PULL_PATH):] if path.startswith(PULL_PATH) else None


def wants_request(fn):
    fn.wants_request = True
    return fn


@handles(TEV, "CreatePullPointSubscription")
@wants_request
def create_pull_point_subscription(cam, el, request=Request()):
    refused = check_addressing(cam, "CreatePullPointSubscription", request)
    if refused:
        return 400, refused
    time.sleep(float(settings(cam).get("create_delay_s", 0)))
    st = state_of(cam)
    now = camera_time(cam)
    grant = float(settings(cam).get("grant_s", 600))
    with st.lock:
        sid = str(next(st.ids))
        st.subscriptions[sid] = time.time() + grant
    if settings(cam).get("reference", True):
        address = f"http://{events_host(cam)}{PULL_PATH}{sid}"
    else:
        address = f"urn:uuid:{uuid.uuid4()}"
    return 200, envelope(
        '<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>'
        f'<wsa:Address>{escape(address)}</wsa:Address></tev:SubscriptionReference>'
        f'<wsnt:CurrentTime>{iso(now)}</wsnt:CurrentTime><wsnt:TerminationTime>{iso(now + grant)}'
        '</wsnt:TerminationTime></tev:CreatePullPointSubscriptionResponse>', EXTRA_NS)


def live_subscription(cam, request):
    st = state_of(cam)
    sid = subscription_id(request)
    with st.lock:
        if sid is None and not settings(cam).get("reference", True):
            sid = max(st.subscriptions, key=int, default=None)
        until = st.subscriptions.get(sid)
        if until is not None and until < time.time():
            del st.subscriptions[sid]
            until = None
    return sid if until is not None else None


@handles(TEV, "PullMessages")
@wants_request
def pull_messages(cam, el, request=Request()):
    refused = check_addressing(cam, "PullMessages", request)
    if refused:
        return 400, refused
    if settings(cam).get("fault_pull"):
        return 500, sender_fault("ActionNotSupported", "PullMessages failed")
    sid = live_subscription(cam, request)
    if sid is None:
        return 400, sender_fault("ResourceUnknown", "no such subscription")
    timeout = duration_s(el.findtext(f"{{{TEV}}}Timeout"))
    limit = el.findtext(f"{{{TEV}}}MessageLimit", "")
    if timeout is None or not limit.strip().isdigit():
        return 400, sender_fault("InvalidArgVal", "Timeout and MessageLimit are required")
    deadline = time.monotonic() + min(timeout, 60)
    pending = take_pending(cam)
    while not pending and time.monotonic() < deadline and live_subscription(cam, request) == sid:
        time.sleep(0.05)
        pending = take_pending(cam)
    pending = pending[:max(1, int(limit))]
    now = camera_time(cam)
    st = state_of(cam)
    with st.lock:
        until = st.subscriptions.get(sid, time.time())
    messages = "".join(notification_xml(n, now) for n in pending)
    return 200, envelope(
        f'<tev:PullMessagesResponse><tev:CurrentTime>{iso(now)}</tev:CurrentTime>'
        f'<tev:TerminationTime>{iso(now + max(0.0, until - time.time()))}</tev:TerminationTime>{messages}'
        '</tev:PullMessagesResponse>', EXTRA_NS)


@handles(WSNT, "Unsubscribe")
@wants_request
def unsubscribe(cam, el, request=Request()):
    refused = check_addressing(cam, "Unsubscribe", request)
    if refused:
        return 400, refused
    st = state_of(cam)
    sid = live_subscription(cam, request)
    if sid is None:
        return 400, sender_fault("ResourceUnknown", "no such subscription")
    with st.lock:
        st.subscriptions.pop(sid, None)
    return 200, envelope("<wsnt:UnsubscribeResponse/>", EXTRA_NS)

