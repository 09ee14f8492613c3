#!/usr/bin/python3
# The web interface of a simulated encoder, for the tests of the box's HTTP
# client: it listens on --port (80) of every address of its namespace, takes
# one request per connection (the head and a body of its Content-Length),
# appends the request's bytes to the --record file as one line of hex digits,
# answers with the bytes the --reply file holds at that moment (nothing when
# it is empty or missing) and closes. Prints "ready" once it listens.
import argparse
import socket
import sys


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def main():
    parser = argparse.ArgumentParser(
        description="The web interface of a simulated encoder: records each request, answers with a file.")
    parser.add_argument("--port", type=int, default=80, help="the port to listen on, every address (default 80)")
    parser.add_argument("--record", required=True,
                        help="append each request's bytes to this file, one line of hex digits")
    parser.add_argument("--reply", required=True,
                        help="answer with the bytes this file holds at that moment (nothing when empty or missing)")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("0.0.0.0", args.port))
    server.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            conn.settimeout(5)
            try:
                request = read_request(conn)
            except OSError:
                request = b""
            with open(args.record, "a") as record:
                record.write(request.hex() + "\n")
            try:
                with open(args.reply, "rb") as reply:
                    conn.sendall(reply.read())
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
