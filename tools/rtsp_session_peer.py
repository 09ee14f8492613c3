#!/usr/bin/python3
"""An RTSP server for the client's tests that behaves as other servers do
where the GStreamer test server does not: it stands in front of a running
test server (--upstream HOST:PORT), passes requests, answers and interleaved
frames through, and

  --timeout N    announces "timeout=N" in its Session headers and enforces
                 it: a session that gets no request naming it for N seconds
                 is torn down upstream and its connection reset; 0 announces
                 none (the test server's own is taken out);
  --group G:P    names the multicast group G and the port P in the SDP (the
                 c= and m= lines), answers "551 Option not supported" to a
                 multicast SETUP that asks for another port pair than P-P+1,
                 and answers a multicast SETUP as careful servers do:
                 "RTP/AVP/UDP;destination=G;port=P-P+1;ttl=T;mode=play" (the
                 group, ports and ttl the test server took; no "multicast",
                 which is the default of RFC 2326 12.39);
  --refresh M    renews the session only on requests of the methods M
                 (comma-separated, e.g. GET_PARAMETER), as servers do that
                 answer OPTIONS but keep the session only on GET_PARAMETER;
                 default: on any request that names it;
  --refuse M     answers requests of the method M itself with "405 Method
                 Not Allowed" (M left out of its Allow list and of the Public
                 list of OPTIONS answers) and passes them on to no one;
  --answer M=S   answers requests of the method M itself with the status S
                 (e.g. "GET_PARAMETER=451 Parameter Not Understood", "400 Bad
                 Request", "454 Session Not Found"); they pass on to no one
                 and renew no session;
  --late M=N     holds the answers to requests of the method M for N seconds
                 (fractions allowed) before they go to the client, as a busy
                 server answers; the request itself goes on at once and
                 renews the session as any other;
  --cseq N       echoes N as the CSeq of every answer, whatever the
                 request's, as some servers in the field do (a constant 1,
                 or 0);
  --source A     names A as the source of the media in its SETUP answers
                 ("source=A" in their Transport, RFC 2326 12.39), as a server
                 does whose media comes from another address than its RTSP;
  --ask          sends requests of its own to the client, as RFC 2326 lets a
                 server: a GET_PARAMETER and a SET_PARAMETER whose body
                 begins with an interleaved frame head (of 1500 bytes), right
                 before each answer to the client's GET_PARAMETER and, while
                 frames pass through it, between two frames once a second;
                 it drops no session for want of their answers;
  --ping N       pings the client every N seconds (fractions allowed) once
                 the session plays, as servers in the field do: "OPTIONS *
                 RTSP/1.0" with a CSeq of its own (from 1001 on) and the
                 session's Session header; a session whose ping gets no
                 answer carrying that CSeq within 2 s is dropped (torn down
                 upstream, its connection reset);
  --relay        passes unicast UDP media through itself: SETUP offers the
                 server ports of the peer's own, and what arrives there goes
                 on to the client's ports from the peer's address, so that a
                 client on another host gets it as from the server it talks
                 to;
  --record FILE  writes one line for every request it gets: the monotonic
                 time in seconds, the method, the Session header's id ("-"
                 without one) and the Transport header ("-" without one),
                 separated by tabs; an expired session adds a line with the
                 method "EXPIRED", and with --ask each time it sent its own
                 requests adds a line with the method "ASKED"; each ping
                 adds a line "PINGED", a session dropped for an unanswered
                 ping one "DROPPED", both with "CSeq=N" in the Transport
                 column, and every answer the client sends to a request of
                 the peer's a line "ANSWER" with "CSeq=N STATUS" there
                 ("CSeq=-" without one).

Answers of the client go to no one upstream.

Whatever its options, it answers "403 Forbidden" to a SETUP that names a
destination: a destination of the client's choosing could aim the stream at
a third party (RFC 2326 12.39), and a careful server refuses it.

Without --relay the media goes from the test server straight to the client
(UDP unicast to the address of the RTSP connection, which is this peer's: so
peer and client share an address, as on loopback; or multicast).

Prints "READY <port>" once it listens; ends on SIGTERM or when its parent
has gone.
"""
import argparse
import os
import re
import signal
import socket
import sys
import threading
import time


# The methods of RTSP 1.0 (RFC 2326 10).
PUBLIC = ["OPTIONS", "DESCRIBE", "ANNOUNCE", "GET_PARAMETER", "PAUSE", "PLAY", "RECORD", "REDIRECT", "SETUP",
          "SET_PARAMETER", "TEARDOWN"]


class Record:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a") if path else None

    def line(self, method, session, transport):
        if not self.out:
            return
        with self.lock:
            self.out.write("%.3f\t%s\t%s\t%s\n" % (time.monotonic(), method, session or "-", transport or "-"))
            self.out.flush()


def read_message(sock, buf):
    """One message from `sock`: ("frame", bytes) for an interleaved frame,
    ("text", head, body) for a request or an answer, None at the end. `buf`
    (a bytearray) keeps what was read beyond it."""
    def fill(n):
        while len(buf) < n:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            buf.extend(chunk)
        return True

    if not fill(1):
        return None
    if buf[0] == 0x24:
        if not fill(4):
            return None
        n = 4 + ((buf[2] << 8) | buf[3])
        if not fill(n):
            return None
        frame = bytes(buf[:n])
        del buf[:n]
        return ("frame", frame)
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf.extend(chunk)
    end = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:end]).decode("latin-1")
    length = re.search(r"(?im)^content-length:\s*(\d+)", head)
    want = end + (int(length.group(1)) if length else 0)
    if not fill(want):
        return None
    body = bytes(buf[end:want]).decode("latin-1")
    del buf[:want]
    return ("text", head, body)


def header(head, name):
    found = re.search(r"(?im)^%s:[ \t]*([^\r\n]*)" % re.escape(name), head)
    return found.group(1).strip() if found else ""


def compose(head, body):
    """The message with its Content-Length set to the body's."""
    head = re.sub(r"(?im)^content-length:[^\r\n]*\r\n", "", head)
    if body:
        head = head[:-2] + "Content-Length: %d\r\n\r\n" % len(body.encode("latin-1"))
    return (head + body).encode("latin-1")


def careful(transport):
    """A multicast Transport answer as careful servers write it: the group,
    the port pair and the ttl, without "multicast" (RFC 2326's default)."""
    def part(name, default):
        found = re.search(r"(?i)(?:^|;)\s*%s=([^;]*)" % name, transport)
        return found.group(1).strip() if found else default
    return "RTP/AVP/UDP;destination=%s;port=%s;ttl=%s;mode=play" % (part("destination", ""), part("port", ""),
                                                                    part("ttl", "1"))


def method_values(items, convert, what):
    """{METHOD: value} of the "METHOD=VALUE" options."""
    out = {}
    for item in items:
        method, sep, value = item.partition("=")
        if not sep or not method:
            raise SystemExit("%s %s: not METHOD=VALUE" % (what, item))
        out[method] = convert(value)
    return out


class Connection:
    def __init__(self, args, client, record, own_base):
        self.args = args
        self.client = client
        self.record = record
        self.own_base = own_base
        host, port = args.upstream.rsplit(":", 1)
        self.up_base = "rtsp://%s:%s" % (host, port)
        self.upstream = socket.create_connection((host, int(port)))
        self.send_lock = threading.Lock()
        self.client_lock = threading.Lock()
        self.session = ""
        self.seen = time.monotonic()
        self.closed = threading.Event()
        self.relays = []
        self.relayed = {}  # the peer's port pair text offered upstream: the client's
        self.late = {}  # CSeq of a request whose answer is held (--late): seconds
        self.late_lock = threading.Lock()
        self.ask_before = set()  # CSeqs of requests whose answers go behind the peer's own (--ask)
        self.asked = 0  # the peer's own requests sent so far
        self.asked_at = time.monotonic()
        self.playing = threading.Event()  # the client asked for PLAY
        self.answered = set()  # CSeqs of the client's answers (--ping)
        self.answered_cond = threading.Condition()

    def relay(self, transport):
        """The Transport of a unicast UDP SETUP with the client's ports
        replaced by a pair of the peer's, which pass the media on."""
        ports = re.search(r"client_port=(\d+)-(\d+)", transport)
        if not ports or "multicast" in transport or "TCP" in transport:
            return transport
        client = self.client.getpeername()[0]
        own = []
        for dest in (int(ports.group(1)), int(ports.group(2))):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((self.args.address, 0))
            sock.settimeout(0.2)
            self.relays.append(sock)
            own.append(sock.getsockname()[1])
            threading.Thread(target=self.pass_on, args=(sock, (client, dest)), daemon=True).start()
        pair = "client_port=%d-%d" % tuple(own)
        self.relayed[pair] = ports.group(0)
        return transport.replace(ports.group(0), pair)

    def pass_on(self, sock, dest):
        while not self.closed.is_set():
            try:
                data = sock.recv(65536)
                sock.sendto(data, dest)
            except socket.timeout:
                continue
            except OSError:
                return

    def to_upstream(self, data):
        with self.send_lock:
            self.upstream.sendall(data)

    def to_client(self, data):
        with self.client_lock:
            self.client.sendall(data)

    def cseq(self, head):
        """The CSeq an answer to the request `head` carries."""
        return self.args.cseq if self.args.cseq is not None else header(head, "CSeq")

    def answer(self, head, status):
        """Answers the request `head` itself with `status`."""
        self.to_client(("RTSP/1.0 %s\r\nCSeq: %s\r\n\r\n" % (status, self.cseq(head))).encode())

    def held(self, data):
        """A held answer, sent when its time has come (unless the connection
        ended meanwhile)."""
        try:
            if not self.closed.is_set():
                self.to_client(data)
        except OSError:
            pass

    def ask(self):
        """The peer's own requests (--ask), sent to the client as one piece."""
        url = self.own_base + self.args.mount
        body = "$\x00\x05\xdcvolume: 1\r\n"
        get = "GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (url, self.asked + 1, self.session)
        put = ("SET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nContent-Type: text/parameters\r\n"
               "Content-Length: %d\r\n\r\n%s" % (url, self.asked + 2, self.session, len(body), body))
        self.asked += 2
        self.asked_at = time.monotonic()
        self.to_client((get + put).encode("latin-1"))
        self.record.line("ASKED", self.session, "")

    def refreshes(self, method):
        return not self.args.refresh or method in self.args.refresh.split(",")

    def requests(self):
        buf = bytearray()
        try:
            while True:
                m = read_message(self.client, buf)
                if m is None:
                    break
                if m[0] == "frame":
                    self.to_upstream(m[1])
                    continue
                head, body = m[1], m[2]
                if head.startswith("RTSP/"):
                    # The client's answer to a request of the peer's.
                    cseq = header(head, "CSeq") or "-"
                    status = head.split("\r\n", 1)[0].split(" ", 2)
                    self.record.line("ANSWER", header(head, "Session"),
                                     "CSeq=%s %s" % (cseq, status[1] if len(status) > 1 else "?"))
                    with self.answered_cond:
                        self.answered.add(cseq)
                        self.answered_cond.notify_all()
                    continue
                method = head.split(" ", 1)[0]
                session = header(head, "Session").split(";", 1)[0]
                transport = header(head, "Transport")
                self.record.line(method, session, transport)
                if method == self.args.refuse:
                    allowed = ", ".join(m for m in PUBLIC if m != method)
                    self.to_client(("RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\nAllow: %s\r\n\r\n"
                                    % (self.cseq(head), allowed)).encode())
                    continue
                if method in self.args.answers:
                    self.answer(head, self.args.answers[method])
                    continue
                if method == "SETUP" and re.search(r"(?i)(^|;)\s*destination=", transport):
                    self.answer(head, "403 Forbidden")
                    continue
                if method == "SETUP" and self.args.group and re.search(r"(?i)(^|;)\s*multicast\s*(;|$)", transport):
                    port = int(self.args.group.rsplit(":", 1)[1])
                    pair = re.search(r"(?i)(?:^|;)\s*port=(\d+)(?:-(\d+))?", transport)
                    if pair and (int(pair.group(1)), int(pair.group(2) or -1)) != (port, port + 1):
                        self.answer(head, "551 Option not supported")
                        continue
                if session and session == self.session and self.refreshes(method):
                    self.seen = time.monotonic()
                if method in self.args.lates:
                    with self.late_lock:
                        self.late[header(head, "CSeq")] = self.args.lates[method]
                if method == "GET_PARAMETER" and self.args.ask:
                    with self.late_lock:
                        self.ask_before.add(header(head, "CSeq"))
                if method == "SETUP" and self.args.relay:
                    head = head.replace(transport, self.relay(transport))
                if method == "PLAY":
                    self.playing.set()
                self.to_upstream(compose(head.replace(self.own_base, self.up_base), body))
        except OSError:
            pass
        self.close()

    def answers(self):
        buf = bytearray()
        try:
            while True:
                m = read_message(self.upstream, buf)
                if m is None:
                    break
                if m[0] == "frame":
                    if self.args.ask and self.session and time.monotonic() - self.asked_at >= 1:
                        self.ask()
                    self.to_client(m[1])
                    continue
                head, body = m[1].replace(self.up_base, self.own_base), m[2].replace(self.up_base, self.own_base)
                session = header(head, "Session")
                if session and self.args.timeout >= 0:
                    sid = session.split(";", 1)[0].strip()
                    value = sid + (";timeout=%d" % self.args.timeout if self.args.timeout else "")
                    head = re.sub(r"(?im)^session:[^\r\n]*", "Session: " + value, head)
                    if not self.session:
                        self.session = sid
                        self.seen = time.monotonic()
                for own, theirs in self.relayed.items():
                    head = head.replace(own, theirs)
                if self.args.source and header(head, "Transport"):
                    value = re.sub(r";source=[^;\r\n]*", "", header(head, "Transport"))
                    head = re.sub(r"(?im)^transport:[^\r\n]*", "Transport: %s;source=%s" % (value, self.args.source),
                                  head)
                if self.args.refuse and header(head, "Public"):
                    public = [m.strip() for m in header(head, "Public").split(",")]
                    head = re.sub(r"(?im)^public:[^\r\n]*",
                                  "Public: " + ", ".join(m for m in public if m != self.args.refuse), head)
                if self.args.group and body.startswith("v=0"):
                    group, port = self.args.group.rsplit(":", 1)
                    body = re.sub(r"(?m)^c=IN IP4 [^\r\n]*", "c=IN IP4 %s/255" % group, body)
                    body = re.sub(r"(?m)^m=(\w+) 0 ", r"m=\g<1> %s " % port, body)
                if self.args.group and re.search(r"(?i)(^|;)\s*multicast\s*(;|$)", header(head, "Transport")):
                    head = re.sub(r"(?im)^transport:[^\r\n]*", "Transport: " + careful(header(head, "Transport")),
                                  head)
                cseq = header(head, "CSeq")
                if self.args.cseq is not None:
                    head = re.sub(r"(?im)^cseq:[^\r\n]*", "CSeq: " + self.args.cseq, head)
                data = compose(head, body)
                with self.late_lock:
                    hold = self.late.pop(cseq, None)
                    asks = cseq in self.ask_before
                    self.ask_before.discard(cseq)
                if asks:
                    self.ask()
                if hold is not None:
                    threading.Timer(hold, self.held, args=(data,)).start()
                    continue
                self.to_client(data)
        except OSError:
            pass
        self.close()

    def drop(self):
        """Ends the session as a server that forgot it: torn down upstream,
        the client's connection reset."""
        try:
            self.to_upstream(("TEARDOWN %s/ RTSP/1.0\r\nCSeq: 999\r\nSession: %s\r\n\r\n"
                              % (self.up_base + self.args.mount, self.session)).encode())
            time.sleep(0.3)
        except OSError:
            pass
        # A reset (unless the connection ended meanwhile).
        try:
            self.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        self.close()

    def watch(self):
        while not self.closed.wait(0.05):
            if self.session and time.monotonic() - self.seen > self.args.timeout:
                self.record.line("EXPIRED", self.session, "")
                self.drop()

    def ping(self):
        """--ping: OPTIONS * every so often while the session plays; one
        left unanswered for 2 s drops the session."""
        self.playing.wait()
        cseq = 1000
        while not self.closed.wait(self.args.ping):
            cseq += 1
            try:
                self.to_client(("OPTIONS * RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n"
                                % (cseq, self.session)).encode())
            except OSError:
                return
            self.record.line("PINGED", self.session, "CSeq=%d" % cseq)
            with self.answered_cond:
                answered = self.answered_cond.wait_for(lambda: str(cseq) in self.answered or self.closed.is_set(),
                                                       2.0)
            if self.closed.is_set():
                return
            if not answered:
                self.record.line("DROPPED", self.session, "CSeq=%d" % cseq)
                self.drop()
                return

    def close(self):
        if self.closed.is_set():
            return
        self.closed.set()
        for s in (self.client, self.upstream, *self.relays):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def run(self):
        threading.Thread(target=self.answers, daemon=True).start()
        if self.args.timeout > 0:
            threading.Thread(target=self.watch, daemon=True).start()
        if self.args.ping > 0:
            threading.Thread(target=self.ping, daemon=True).start()
        self.requests()


def main():
    parent = os.getppid()
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True, help="HOST:PORT of the test server")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mount", default="/live")
    ap.add_argument("--timeout", type=int, default=-1, help="seconds; 0: none; default: the test server's")
    ap.add_argument("--group", default="")
    ap.add_argument("--refresh", default="", help="methods that renew the session; default: any")
    ap.add_argument("--refuse", default="", help="a method answered 405")
    ap.add_argument("--answer", action="append", default=[], help="METHOD=STATUS: requests of it answered so")
    ap.add_argument("--late", action="append", default=[], help="METHOD=SECONDS: its answers held so long")
    ap.add_argument("--cseq", default=None, help="the CSeq of every answer, whatever the request's")
    ap.add_argument("--source", default="", help="the source= of SETUP answers")
    ap.add_argument("--ask", action="store_true", help="requests of the peer's own to the client")
    ap.add_argument("--relay", action="store_true", help="unicast UDP media through the peer")
    ap.add_argument("--ping", type=float, default=0, help="seconds between pings of the client; 0: none")
    ap.add_argument("--record", default="")
    args = ap.parse_args()
    args.answers = method_values(args.answer, str, "--answer")
    args.lates = method_values(args.late, float, "--late")

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((args.address, args.port))
    listener.listen(8)
    port = listener.getsockname()[1]
    own_base = "rtsp://%s:%d" % (args.address, port)
    record = Record(args.record)

    # A test that dies without stopping its peer must not leave it running.
    def parent_alive():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=parent_alive, daemon=True).start()
    print("READY %d" % port, flush=True)
    while True:
        client, _ = listener.accept()
        try:
            conn = Connection(args, client, record, own_base)
        except OSError as e:
            print("upstream: %s" % e, flush=True)
            client.close()
            continue
        threading.Thread(target=conn.run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
