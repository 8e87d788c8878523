#!/usr/bin/env python3
"""Writes the seed corpus of h2_session_fuzz: HTTP/2 frame sequences as a
client sends them after its preface. Run it from anywhere; it rewrites
h2_session_fuzz_corpus/ beside itself."""

import pathlib
import struct

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 2, 3, 4, 6, 7, 8, 9)
END_STREAM, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """A field without indexing whose name is static-table entry `index`."""
    assert index < 15 and len(value) < 127
    return bytes([index]) + bytes([len(value)]) + value


def literal_name(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request(method_index, path, extra=b""):
    # :method (2 GET, 3 POST), :scheme https (7), :authority (1), :path (4)
    return bytes([0x80 | method_index, 0x87]) + literal(1, b"localhost") + literal(4, path) + extra


SETTINGS_EMPTY = frame(SETTINGS, 0, 0)
SETTINGS_ACK = frame(SETTINGS, 1, 0)

seeds = {
    "get": SETTINGS_EMPTY + frame(HEADERS, END_STREAM | END_HEADERS, 1, request(2, b"/_ping")),
    "post-with-body": SETTINGS_EMPTY
    + frame(HEADERS, END_HEADERS, 1, request(3, b"/echo/a?x=1", literal_name(b"content-length", b"5")))
    + frame(DATA, 0, 1, b"hel")
    + frame(DATA, END_STREAM, 1, b"lo"),
    "continuation": SETTINGS_EMPTY
    + frame(HEADERS, 0, 1, request(2, b"/echo/split")[:6])
    + frame(CONTINUATION, END_HEADERS, 1, request(2, b"/echo/split")[6:]),
    "reset-and-goaway": SETTINGS_EMPTY
    + frame(HEADERS, END_HEADERS, 1, request(3, b"/echo/r"))
    + frame(RST_STREAM, 0, 1, struct.pack(">I", 8))
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, request(2, b"/throw"))
    + frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0)),
    "control-frames": frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1 << 20) + struct.pack(">HI", 5, 1 << 15))
    + SETTINGS_ACK
    + frame(PING, 0, 0, b"12345678")
    + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
    + frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 15))
    + frame(HEADERS, END_STREAM | END_HEADERS | PRIORITY_FLAG | PADDED, 1,
            b"\x02" + struct.pack(">IB", 0, 200) + request(2, b"/status/404") + b"\x00\x00"),
    "many-streams": SETTINGS_EMPTY
    + b"".join(frame(HEADERS, END_STREAM | END_HEADERS, s, request(2, b"/echo/%d" % s)) for s in range(1, 16, 2)),
    "preflight": SETTINGS_EMPTY
    + frame(HEADERS, END_STREAM | END_HEADERS, 1,
            literal(2, b"OPTIONS") + b"\x87" + literal(1, b"localhost") + literal(4, b"/echo/p")
            + literal_name(b"origin", b"https://a.quillmere.example")
            + literal_name(b"access-control-request-method", b"GET")),
}

corpus = pathlib.Path(__file__).resolve().parent / "h2_session_fuzz_corpus"
corpus.mkdir(exist_ok=True)
for old in corpus.iterdir():
    old.unlink()
for name, data in seeds.items():
    (corpus / name).write_bytes(data)
