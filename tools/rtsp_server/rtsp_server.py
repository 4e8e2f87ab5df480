#!/usr/bin/python3
"""A small RTSP server for tests: an H.264 test pattern at one or more paths on a loopback port.

    /usr/bin/python3 tools/rtsp_server/rtsp_server.py --port 8554 [--path /main --path /sub]
        [--auth none|basic|digest --user admin --password secret] [--size 640x360] [--fps 15]
        [--pattern smpte|ball|snow|...] [--address 127.0.0.1]

Prints "rtsp-server: ready rtsp://ADDRESS:PORT" once it listens, serves until SIGTERM or SIGINT, and exits 0.
Every DESCRIBE is printed as "rtsp-server: DESCRIBE <path>" (the server's request log). It serves on loopback
addresses only, unless it runs in a network namespace of its own (a test's).
Paths default to /main. With --auth, every path needs that account; Digest offers only Digest. Uses
GStreamer's RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) and x264enc, else openh264enc.
"""

import argparse
import os
import signal
import subprocess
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


def viewer_token():
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "viewer")
    return token


def let_viewers_in(factory):
    """Gives the viewer role (every signed-in reader) access to the factory's media."""
    factory.add_role_from_structure(Gst.Structure.from_string(
        "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])


def account_auth(kind, user, password):
    """An RTSPAuth that lets in only the one account, by "basic" or "digest"."""
    auth = GstRtspServer.RTSPAuth()
    if kind == "basic":
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), viewer_token())
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    else:
        auth.add_digest(user, password, viewer_token())
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    return auth


def open_auth():
    """An RTSPAuth that lets every reader in as a viewer without an account."""
    auth = GstRtspServer.RTSPAuth()
    auth.set_default_token(viewer_token())
    return auth


def in_own_network_namespace():
    """True inside a named network namespace ("ip netns add"), as tests make them; the machine's own has no name."""
    try:
        out = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True, text=True,
                             timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return out.returncode == 0 and bool(out.stdout.strip())


def build_server(address, port, paths=None, auth="none", user="", password="", size="640x360", fps=15,
                 pattern="smpte", sizes=None):
    """An attached RTSPServer serving the test pattern at each path (at its own size when `sizes` names the path);
    the caller runs a GLib main loop."""
    if not address.startswith(LOOPBACK) and not in_own_network_namespace():
        sys.exit("rtsp-server: serves on loopback addresses only")
    if auth != "none" and not user:
        sys.exit("rtsp-server: --auth needs --user")
    def launch(path_size):
        width, height = (int(v) for v in path_size.split("x"))
        return (f"( videotestsrc is-live=true pattern={pattern} "
                f"! video/x-raw,width={width},height={height},framerate={fps}/1 "
                f"! {encoder()} ! rtph264pay name=pay0 pt=96 config-interval=1 )")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(str(port))
    mounts = server.get_mount_points()
    for path in paths or ["/main"]:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch((sizes or {}).get(path, size)))
        factory.set_shared(True)
        if auth != "none":
            let_viewers_in(factory)
        mounts.add_factory(path if path.startswith("/") else "/" + path, factory)

    if auth != "none":
        server.set_auth(account_auth(auth, user, password))

    def on_client(_server, client):
        def on_describe(_client, ctx):
            path = ctx.uri.abspath if ctx.uri else ""
            query = f"?{ctx.uri.query}" if ctx.uri and ctx.uri.query else ""
            print(f"rtsp-server: DESCRIBE {path}{query}", flush=True)
        client.connect("describe-request", on_describe)

    server.connect("client-connected", on_client)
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
