#!/usr/bin/python3
"""Receive CPU side by side: the decoder's receive client (rtsp_dump, which
runs the live-session wrapper, the sink and the depacketiser and writes the
Annex-B stream to a file), `ffmpeg -c copy` (which writes the same stream to
a file) and the floor (recv_floor, which opens the session the same way and
only drains it with batched receives: what the kernel's delivery of the
stream costs, with nothing done to it) take one stream of the GStreamer test
server at the same time, over UDP and over TCP in turn, for the same
wall-clock window. Each program's CPU time (user + system, from wait4) and
peak memory are printed, and the client's CPU as a ratio to ffmpeg's and to
the floor's.

    bench/recv_vs_ffmpeg.py [--build build] [--seconds 20] [--rounds 2]
                            [--bitrate 20000] [--width 1920 --height 1080]

The server encodes noise ("snow"), so the constant bitrate asked for is really
sent, as one running stream (--live): a receiver that joins neither restarts
it for the others nor meets a stream that has not started yet (three PLAYs at
once on a shared stream still starting can abort the GStreamer server). It
needs a core or two of its own: run this on an otherwise quiet machine. Needs
Debian's python3-gi (GStreamer RTSP server) and ffmpeg.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_server(args):
    cmd = ["/usr/bin/python3", os.path.join(TOP, "tools", "rtsp_test_server.py"), "--port", "0",
           "--video", "h264", "--pattern", "snow", "--width", str(args.width), "--height", str(args.height),
           "--bitrate", str(args.bitrate), "--gop", "25", "--live"]
    server = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = server.stdout.readline()
        if not line:
            break
        if line.startswith("READY "):
            return server, int(line.split()[1])
    server.kill()
    sys.exit("the test server did not come up")


def peak_rss(pid):
    """VmHWM of a running process in KiB (0 when it has ended)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_side_by_side(commands, seconds):
    """Starts every {name: command}, lets them receive for `seconds`, stops
    them with SIGINT and returns {name: (cpu seconds, peak RSS in KiB, exit
    status)}."""
    procs = {name: subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
             for name, cmd in commands.items()}
    time.sleep(seconds)
    # The peak memory of each program itself: wait4's counts the forked
    # Python process before the exec as well.
    peaks = {name: peak_rss(p.pid) for name, p in procs.items()}
    # os.kill, not Popen.poll()/send_signal(): those would reap a program
    # that ended early, and its usage with it.
    for p in procs.values():
        os.kill(p.pid, signal.SIGINT)
    out = {}
    for name, p in procs.items():
        deadline = time.monotonic() + 20
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                out[name] = (usage.ru_utime + usage.ru_stime, peaks[name], status)
                break
            if time.monotonic() > deadline:
                p.kill()
            time.sleep(0.05)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--bitrate", type=int, default=20000, help="kbit/s")
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--height", type=int, default=1080)
    args = ap.parse_args()
    dump = os.path.join(args.build, "rtsp_dump")
    floor = os.path.join(args.build, "recv_floor")
    for program in (dump, floor):
        if not os.access(program, os.X_OK):
            sys.exit("%s not built" % program)

    server, port = start_server(args)
    url = "rtsp://127.0.0.1:%d/live" % port
    ratios = {"udp": [], "tcp": []}
    floors = {"udp": [], "tcp": []}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for r in range(args.rounds):
                for transport in ("udp", "tcp"):
                    mine = os.path.join(tmp, "client.h264")
                    theirs = os.path.join(tmp, "ffmpeg.h264")
                    client = [dump, url, "--transport", transport, "--seconds", str(args.seconds + 30),
                              "--video", mine]
                    ffmpeg = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                              "-rtsp_transport", transport, "-i", url, "-map", "0:v", "-c", "copy",
                              "-f", "h264", theirs]
                    drain = [floor, url, "--transport", transport, "--seconds", str(args.seconds + 30)]
                    got = run_side_by_side({"client": client, "ffmpeg": ffmpeg, "floor": drain}, args.seconds)
                    c_cpu, c_rss, _ = got["client"]
                    f_cpu, f_rss, _ = got["ffmpeg"]
                    k_cpu, k_rss, _ = got["floor"]
                    for name, (_, _, status) in got.items():
                        if status != 0 and name != "ffmpeg":  # ffmpeg ends on SIGINT with 255
                            print("round %d %s: %s ended with status %#x" % (r + 1, transport, name, status))
                    c_bytes = os.path.getsize(mine) if os.path.exists(mine) else 0
                    f_bytes = os.path.getsize(theirs) if os.path.exists(theirs) else 0
                    ratio = c_cpu / f_cpu if f_cpu > 0 else float("nan")
                    to_floor = c_cpu / k_cpu if k_cpu > 0 else float("nan")
                    ratios[transport].append(ratio)
                    floors[transport].append(to_floor)
                    print("round %d %s: client %.3f s CPU, %d KiB, %.1f MB | ffmpeg %.3f s CPU, %d KiB, %.1f MB "
                          "| floor %.3f s CPU, %d KiB | client/ffmpeg %.3f, client/floor %.3f"
                          % (r + 1, transport, c_cpu, c_rss, c_bytes / 1e6, f_cpu, f_rss, f_bytes / 1e6, k_cpu,
                             k_rss, ratio, to_floor), flush=True)
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
    for transport, values in ratios.items():
        if values:
            print("%s: median CPU ratio client/ffmpeg %.3f, client/floor %.3f"
                  % (transport, statistics.median(values), statistics.median(floors[transport])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
