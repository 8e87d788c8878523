#!/usr/bin/env python3
"""Hostile clients for the soak (standard library only).

Each kind runs WORKERS connections' worth of attempts in a loop until
SECONDS have passed, then prints one line: the kind and how many attempts it
made. None of them expects an answer; what counts is that the proxy stays up,
serves the well-behaved clients and keeps its memory flat.

  hostile.py KIND HOST PORT SECONDS WORKERS [ASSET_PATH]

KIND
  chunk-ext   a chunked request whose chunk-extension line never ends
  slow-reader pipelined GETs of a large asset, then never reads; holds the
              connection for a few seconds and leaves
  reset       half a request, then a reset (RST) instead of the rest
  h2-bodies   HTTP/2 POSTs on many streams, each body left unfinished
  not-found   distinct URLs the origin answers 404, one after the other
"""

import socket
import ssl
import struct
import sys
import threading
import time

ORIGIN = "https://assets.quillmere.example"


def connect(host, port, alpn=None):
    raw = socket.create_connection((host, port), timeout=10)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context.wrap_socket(raw, server_hostname="localhost")


def reset_close(sock):
    """Close with RST: a zero linger time."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def misbehave(sock, conduct):
    """Runs conduct(sock), then resets the connection. The proxy ending the
    connection first is what these clients are there to provoke."""
    try:
        conduct(sock)
    except OSError:
        pass
    reset_close(sock)


def head(host, method, path, extra=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n").encode()


def chunk_ext(host, port, asset, n):
    def conduct(sock):
        sock.sendall(head(host, "POST", "/_ping", "Transfer-Encoding: chunked\r\n") + b"5;ext=")
        # The proxy must give up on the line long before its 64 MiB end.
        filler = b"a" * 16384
        for _ in range(4096):
            sock.sendall(filler)
    misbehave(connect(host, port), conduct)


def slow_reader(host, port, asset, n):
    def conduct(sock):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(head(host, "GET", asset) * 64)
        time.sleep(5)
    misbehave(connect(host, port), conduct)


def reset(host, port, asset, n):
    misbehave(connect(host, port), lambda sock: sock.sendall(head(host, "GET", asset)[:-10]))


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A literal field never indexed, with a literal name, no Huffman coding."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x10" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_bodies(host, port, asset, n):
    sock = connect(host, port, ["h2"])
    if sock.selected_alpn_protocol() != "h2":
        sock.close()
        return
    block = b"".join(hpack_literal(k, v) for k, v in (
        (":method", "POST"), (":scheme", "https"), (":path", "/_ping"), (":authority", host),
        ("content-length", "1000000")))
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0)
    for stream in range(1, 200, 2):
        out += h2_frame(1, 4, stream, block)           # HEADERS, END_HEADERS, no END_STREAM
        out += h2_frame(0, 0, stream, b"x" * 16000) * 4  # a body that never ends

    def conduct(sock):
        sock.sendall(out)
        sock.settimeout(1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if not sock.recv(65536):
                    return
            except socket.timeout:
                pass
    misbehave(sock, conduct)


def not_found(host, port, asset, n):
    sock = connect(host, port)
    try:
        for i in range(20):
            path = f"/_proxy/{ORIGIN}/missing-{n}-{i}-{time.monotonic_ns()}.png"
            sock.sendall(head(host, "GET", path))
            reply = b""
            while b"\r\n\r\n" not in reply:
                piece = sock.recv(65536)
                if not piece:
                    raise OSError("closed")
                reply += piece
            length = 0
            for line in reply.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            body = reply.split(b"\r\n\r\n", 1)[1]
            while len(body) < length:
                piece = sock.recv(65536)
                if not piece:
                    raise OSError("closed")
                body += piece
    except OSError:
        pass
    sock.close()


KINDS = {"chunk-ext": chunk_ext, "slow-reader": slow_reader, "reset": reset,
         "h2-bodies": h2_bodies, "not-found": not_found}


def main():
    if len(sys.argv) not in (6, 7) or sys.argv[1] not in KINDS:
        sys.exit(__doc__)
    kind, host, port, seconds, workers = sys.argv[1:6]
    asset = sys.argv[6] if len(sys.argv) == 7 else "/_ping"
    attack = KINDS[kind]
    deadline = time.monotonic() + float(seconds)
    counts = [0] * int(workers)

    def work(index):
        while time.monotonic() < deadline:
            try:
                attack(host, int(port), asset, counts[index] * len(counts) + index)
            except OSError:
                time.sleep(0.1)  # refused or reset while connecting: try again
            counts[index] += 1

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(counts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{kind}: {sum(counts)} attempts")


if __name__ == "__main__":
    main()
