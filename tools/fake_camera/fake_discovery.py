"""The fake camera's WS-Discovery responder: a unicast probe answered from the camera's address, the multicast
group joined only when the scenario asks (tests do that inside a network namespace)."""

import socket
import struct
import time
import xml.etree.ElementTree as ET

from fake_soap import DN, SOAP, WSA, WSD, escape


def probe_match(cam, relates_to):
    d = cam.s["discovery"]
    scopes = " ".join(d["scopes"])
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{SOAP}" xmlns:wsa="{WSA}" xmlns:d="{WSD}" xmlns:dn="{DN}">'
            '<SOAP-ENV:Header><wsa:MessageID>uuid:' + d["uuid"][:-4] + 'beef</wsa:MessageID>'
            f'<wsa:RelatesTo>{escape(relates_to)}</wsa:RelatesTo>'
            '<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>'
            '<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>'
            '</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>'
            f'<wsa:EndpointReference><wsa:Address>urn:uuid:{d["uuid"]}</wsa:Address></wsa:EndpointReference>'
            f'<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>{escape(scopes)}</d:Scopes>'
            f'<d:XAddrs>{cam.xaddr("device_service")}</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>'
            '</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>')


def discovery_responder(cam, port):
    d = cam.s["discovery"]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if d.get("multicast"):
        sock.bind(("0.0.0.0", port))
        mreq = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(cam.address))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    else:
        sock.bind((cam.address, port))
    while True:
        data, sender = sock.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        cam.log({"at": time.time(), "path": "ws-discovery", "peer": sender[0], "operation": "Probe", "body": text,
                 "namespace": WSD})
        if "Probe" not in text or "ProbeMatches" in text:
            continue
        relates = ""
        try:
            relates = ET.fromstring(data).findtext(f".//{{{WSA}}}MessageID", "")
        except ET.ParseError:
            pass
        sock.sendto(probe_match(cam, relates).encode("utf-8"), sender)
