#!/usr/bin/python3
"""RTSP test server for the decoder's tests: a live test pattern as H.264 or
H.265 with AAC, G.711 or no audio, optionally behind Basic or Digest
authentication and with multicast delivery.

By default every PLAY restarts the shared stream: the client's Range
(npt=0.000-) makes the server seek, which flushes the encoder, so each new
viewer starts on a fresh key frame. With --live the stream runs as an
encoder's does: it plays from start-up on (the warm-up connection holds a
playing session) and no PLAY restarts it, so a new viewer joins the running
stream wherever its GOP stands. The media is then published with its clock
(a=ts-refclk, a=mediaclk in the SDP, as RFC 7273 has it), which the server
takes as a stream that cannot seek: it ignores the Range. (The request
itself cannot be changed from here: the bindings hand a handler a copy.)

Run with Debian's /usr/bin/python3 (python3-gi). Prints "READY <port>" on
standard output once it listens and its stream is built; ends on SIGTERM or
SIGINT.
"""
import argparse
import hashlib
import os
import re
import signal
import socket
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    # One slice a picture (threads=1): the payloader puts the parameter sets
    # before every key-frame unit, which would split a picture of several.
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max={gop} bitrate={bitrate} "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval={config} mtu={mtu}",
    # Closed GOPs (IDR key frames) unless --open-gop keeps x265's default:
    # CRA key frames after the first picture.
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate={bitrate} {gop_kind}"
            "! rtph265pay name=pay0 pt=98 config-interval={config} aggregate-mode=none mtu={mtu}",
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
            # 4:2:0 in 8 bits, as the encoders send (x265 would take 4:4:4 in 12).
            "videotestsrc is-live=true pattern={p} ! video/x-raw,format=I420,width={w},height={h},framerate=25/1 ! "
            .format(p=args.pattern, w=args.width, h=args.height)
            + VIDEO[args.video].format(gop=args.gop, mtu=args.mtu, bitrate=args.bitrate,
                                       config=args.config_interval,
                                       gop_kind="" if args.open_gop else "option-string=open-gop=0 "))
        n = 1
    if args.audio != "none":
        parts.append(AUDIO[args.audio].format(n=n, rate=args.rate))
    return "( " + " ".join(parts) + " )"


def read_answer(sock, with_body=False):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return ""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    want = int(length.group(1)) if length else 0
    while len(body) < want:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    if with_body:
        return head.decode("latin-1"), body.decode("latin-1")
    return head.decode("latin-1")


def authorization(answer, args, url, method="DESCRIBE"):
    if args.auth == "basic":
        import base64
        token = base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
        return "Authorization: Basic %s\r\n" % token
    realm = re.search(r'realm="([^"]*)"', answer)
    nonce = re.search(r'nonce="([^"]*)"', answer)
    if not realm or not nonce:
        return ""

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()

    response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (args.user, realm.group(1), args.password)), nonce.group(1),
                                 md5(method + ":" + url)))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
            % (args.user, realm.group(1), nonce.group(1), url, response))


def play_held(sock, url, sdp, auth, held):
    """Sets up every medium of the stream over UDP to sockets of this process
    (which never read them: the kernel drops what they do not take) and
    plays, so that the shared stream runs from now on. `auth(method, uri)`
    gives each request's authorization line."""
    cseq = 10
    session = ""
    base = url.rstrip("/") + "/"
    for control in re.findall(r"(?m)^a=control:(\S+)", sdp.split("\nm=", 1)[-1] if "\nm=" in sdp else ""):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind((sock.getsockname()[0], 0))
        held.append(rtp)
        port = rtp.getsockname()[1]
        track = control if control.startswith("rtsp://") else base + control
        sock.sendall(("SETUP %s RTSP/1.0\r\nCSeq: %d\r\n%s%sTransport: RTP/AVP;unicast;client_port=%d-%d\r\n\r\n"
                      % (track, cseq, auth("SETUP", track), session, port, port + 1)).encode())
        cseq += 1
        answer = read_answer(sock)
        found = re.search(r"(?im)^session:\s*([^;\r\n]+)", answer)
        if found:
            session = "Session: %s\r\n" % found.group(1)
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n" % (url, cseq, auth("PLAY", url), session)).encode())
    read_answer(sock)


def warm_up(port, args, held):
    """Asks for the stream once and keeps that connection open. The shared
    media is then built before the first client comes (the first DESCRIBE
    otherwise waits while the server builds its pipeline and encodes a first
    picture, which on a loaded machine outlasts a client's answer time-out)
    and stays built while the connection is held. With --live the connection
    also plays the stream, which then runs for as long as the server."""
    url = "rtsp://%s:%d%s" % (args.address, port, args.mount)
    try:
        sock = socket.create_connection((args.address, port), timeout=120)
        held.append(sock)
        challenge = None
        for cseq in (1, 2):
            auth = authorization(challenge, args, url) if challenge else ""
            sock.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\n%sAccept: application/sdp\r\n\r\n"
                          % (url, cseq, auth)).encode())
            answer, sdp = read_answer(sock, with_body=True)
            if " 401 " not in answer.split("\r\n", 1)[0] or args.auth == "none":
                break
            challenge = answer
        if args.live:
            play_held(sock, url, sdp,
                      lambda method, uri: authorization(challenge, args, uri, method) if challenge else "", held)
    except OSError as e:
        print("warm-up failed: %s" % e, flush=True)
    print("READY %d" % port, flush=True)


def main():
    parent = os.getppid()
    ap = argparse.ArgumentParser(description="The RTSP test server: GStreamer test streams at rtsp://ADDRESS:PORT/MOUNT; prints \"READY PORT\" once it takes connections.")
    ap.add_argument("--address", default="127.0.0.1", help="the address to listen on")
    ap.add_argument("--port", type=int, default=0, help="the port to listen on (0: any free port)")
    ap.add_argument("--mount", default="/live", help="the stream's path")
    ap.add_argument("--video", choices=["h264", "h265", "none"], default="h264", help="the video codec")
    ap.add_argument("--audio", choices=["aac", "pcmu", "pcma", "none"], default="none", help="the audio codec")
    ap.add_argument("--rate", type=int, default=48000, help="AAC sample rate")
    ap.add_argument("--pattern", choices=["ball", "smpte100", "colors", "snow"], default="ball",
                    help="a moving ball, still colour bars or a still colour spectrum that every decode of the "
                         "stream shows alike, or noise that fills whatever bitrate is asked")
    ap.add_argument("--width", type=int, default=320, help="picture width")
    ap.add_argument("--height", type=int, default=240, help="picture height")
    ap.add_argument("--gop", type=int, default=25, help="pictures from one key frame to the next")
    ap.add_argument("--bitrate", type=int, default=800, help="video bitrate in kbit/s (constant)")
    ap.add_argument("--mtu", type=int, default=1400, help="the largest RTP packet")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none",
                    help="the authentication a client must pass")
    ap.add_argument("--user", default="user", help="the user name with --auth")
    ap.add_argument("--password", default="secret", help="the password with --auth")
    ap.add_argument("--multicast", default="", help="first group address of a multicast pool, e.g. 224.3.0.1")
    ap.add_argument("--open-gop", action="store_true", help="H.265: the encoder's open GOPs (CRA key frames)")
    ap.add_argument("--config-interval", type=int, default=-1,
                    help="the payloader's parameter sets in band: -1 before every key frame, 0 never (the "
                         "encoder's own, at its start only; with --live a client sees them in the SDP alone)")
    ap.add_argument("--live", action="store_true",
                    help="one running stream that a PLAY never restarts (Range ignored), as an encoder sends")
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
    if args.live:
        # Not seekable, so a PLAY's Range never flushes the running encoder.
        factory.set_publish_clock_mode(GstRtspServer.RTSPPublishClockMode.CLOCK_AND_OFFSET)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        return 1
    held = []
    threading.Thread(target=warm_up, args=(server.get_bound_port(), args, held), daemon=True).start()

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
