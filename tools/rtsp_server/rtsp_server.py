#!/usr/bin/python3
"""A small RTSP server for tests: an H.264 test pattern at one or more paths on a loopback port.

    /usr/bin/python3 tools/rtsp_server/rtsp_server.py --port 8554 [--path /main --path /sub]
        [--auth none|basic|digest --user admin --password secret] [--size 640x360] [--fps 15]
        [--pattern smpte|ball|snow|...] [--address 127.0.0.1]

Prints "rtsp-server: ready rtsp://ADDRESS:PORT" once it listens, serves until SIGTERM or SIGINT, and exits 0.
Paths default to /main. With --auth, every path needs that account; Digest offers only Digest. Uses
GStreamer's RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) and x264enc, else openh264enc.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

LOOPBACK = ("127.", "::1", "localhost")


def encoder():
    if Gst.ElementFactory.find("x264enc"):
        return "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=800"
    if Gst.ElementFactory.find("openh264enc"):
        return "openh264enc"
    sys.exit("rtsp-server: no H.264 encoder plugin (x264enc or openh264enc) is installed")


def build_server(address, port, paths=None, auth="none", user="", password="", size="640x360", fps=15,
                 pattern="smpte"):
    """An attached RTSPServer serving the test pattern at each path; the caller runs a GLib main loop."""
    if not address.startswith(LOOPBACK):
        sys.exit("rtsp-server: serves on loopback addresses only")
    if auth != "none" and not user:
        sys.exit("rtsp-server: --auth needs --user")
    width, height = (int(v) for v in size.split("x"))

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(str(port))
    launch = (f"( videotestsrc is-live=true pattern={pattern} "
              f"! video/x-raw,width={width},height={height},framerate={fps}/1 "
              f"! {encoder()} ! rtph264pay name=pay0 pt=96 config-interval=1 )")
    mounts = server.get_mount_points()
    for path in paths or ["/main"]:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
        if auth != "none":
            factory.add_role_from_structure(Gst.Structure.from_string(
                "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        mounts.add_factory(path if path.startswith("/") else "/" + path, factory)

    if auth != "none":
        rtsp_auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        if auth == "basic":
            rtsp_auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
            rtsp_auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            rtsp_auth.add_digest(user, password, token)
            rtsp_auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(rtsp_auth)

    if server.attach(None) == 0:
        sys.exit(f"rtsp-server: could not listen on {address}:{port}")
    return server


def main():
    ap = argparse.ArgumentParser(description="RTSP test-pattern server for tests")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--path", action="append", dest="paths")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--size", default="640x360")
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--pattern", default="smpte")
    args = ap.parse_args()
    server = build_server(args.address, args.port, args.paths, args.auth, args.user, args.password, args.size,
                          args.fps, args.pattern)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"rtsp-server: ready rtsp://{args.address}:{server.get_bound_port()}", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
