#!/usr/bin/python3
"""RTSP test server for the decoder's tests: a live test pattern as H.264 or
H.265 with AAC, G.711 or no audio, optionally behind Basic or Digest
authentication and with multicast delivery.

Run with Debian's /usr/bin/python3 (python3-gi). Prints "READY <port>" on
standard output once it listens; ends on SIGTERM or SIGINT.
"""
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate=800 "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu={mtu}",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate=800 option-string=open-gop=0 "
            "! rtph265pay name=pay0 pt=98 config-interval=-1 aggregate-mode=none mtu={mtu}",
}

AUDIO = {
    "aac": "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate={rate},channels=2 "
           "! avenc_aac ! rtpmp4gpay name=pay{n} pt=97",
    "pcmu": "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 "
            "! mulawenc ! rtppcmupay name=pay{n}",
    "pcma": "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 "
            "! alawenc ! rtppcmapay name=pay{n}",
}


def launch_line(args):
    parts = []
    n = 0
    if args.video != "none":
        parts.append(
            "videotestsrc is-live=true pattern=ball ! video/x-raw,width={w},height={h},framerate=25/1 ! ".format(
                w=args.width, h=args.height)
            + VIDEO[args.video].format(gop=args.gop, mtu=args.mtu))
        n = 1
    if args.audio != "none":
        parts.append(AUDIO[args.audio].format(n=n, rate=args.rate))
    return "( " + " ".join(parts) + " )"


def main():
    parent = os.getppid()
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mount", default="/live")
    ap.add_argument("--video", choices=["h264", "h265", "none"], default="h264")
    ap.add_argument("--audio", choices=["aac", "pcmu", "pcma", "none"], default="none")
    ap.add_argument("--rate", type=int, default=48000, help="AAC sample rate")
    ap.add_argument("--width", type=int, default=320)
    ap.add_argument("--height", type=int, default=240)
    ap.add_argument("--gop", type=int, default=25)
    ap.add_argument("--mtu", type=int, default=1400)
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--multicast", default="", help="first group address of a multicast pool, e.g. 224.3.0.1")
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args))
    factory.set_shared(True)
    if args.multicast:
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range(args.multicast, args.multicast, 5000, 5020, 16)
        factory.set_address_pool(pool)
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP_MCAST | GstRtsp.RTSPLowerTrans.UDP
                              | GstRtsp.RTSPLowerTrans.TCP)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])

    server.get_mount_points().add_factory(args.mount, factory)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        return 1
    print("READY %d" % server.get_bound_port(), flush=True)

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)

    # A test that dies without stopping its server must not leave it running.
    def parent_alive():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.timeout_add(500, parent_alive)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
