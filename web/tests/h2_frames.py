#!/usr/bin/python3
"""HTTP/2 frames that break the protocol, sent raw to an h2c server on
127.0.0.1:PORT. Prints one line per case: "name: outcome", where the outcome
is "GOAWAY <error>", "CLOSED" or, for the good request, its status."""

import socket
import struct
import sys
import time

from hpack import Decoder, Encoder
from hyperframe.frame import DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, SettingsFrame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
          6: "FRAME_SIZE_ERROR", 9: "COMPRESSION_ERROR", 11: "ENHANCE_YOUR_CALM"}
PORT = int(sys.argv[1])


def raw(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def block(path="/"):
    return Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "t")])


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(PREFACE + SettingsFrame(0).serialize())
    return s


def frames(s, until):
    """Reads frames until `until(frame)` is true, the peer closes, or 10 s."""
    buf = b""
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            data = s.recv(65536)
        except socket.timeout:
            return "TIMEOUT"
        except (ConnectionResetError, BrokenPipeError):
            return "CLOSED (reset)"
        if not data:
            return "CLOSED"
        buf += data
        while len(buf) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(buf[:9]))
            if len(buf) < 9 + length:
                break
            frame.parse_body(memoryview(buf[9:9 + length]))
            buf = buf[9 + length:]
            result = until(frame)
            if result:
                return result
    return "TIMEOUT"


def goaway(frame):
    if isinstance(frame, GoAwayFrame):
        return "GOAWAY " + ERRORS.get(frame.error_code, str(frame.error_code))
    return None


def send_all(s, data):
    try:
        s.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        pass


def case(name, payload):
    s = connect()
    send_all(s, payload)
    print(f"{name}: {frames(s, goaway)}", flush=True)
    s.close()


case("headers on stream 0", raw(1, 0x5, 0, block()))
case("headers on an even stream", raw(1, 0x5, 2, block()))
case("window over 2^31-1", raw(8, 0, 0, struct.pack(">I", 0x7FFFFFFF)))
case("settings of bad length", raw(4, 0, 0, b"\x00\x03\x00"))
case("continuation flood", raw(1, 0x1, 1, block()) + b"".join(raw(9, 0, 1, b"") for _ in range(2000)))
burst = b""
for i in range(3000):
    stream = 2 * i + 1
    burst += raw(1, 0x5, stream, block()) + raw(3, 0, stream, struct.pack(">I", 8))
case("rapid reset", burst)

s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
send_all(s, b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + SettingsFrame(0).serialize())
outcome = "TIMEOUT"
deadline = time.time() + 10
while time.time() < deadline:
    try:
        data = s.recv(65536)
    except (ConnectionResetError, BrokenPipeError):
        outcome = "CLOSED (reset)"
        break
    except socket.timeout:
        break
    if not data:
        outcome = "CLOSED"
        break
print(f"bad preface: {outcome}", flush=True)
s.close()


def post_block(path="/"):
    return Encoder().encode([(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "t")])


def ended(frame):
    if isinstance(frame, (HeadersFrame, DataFrame)) and frame.stream_id == 1 and "END_STREAM" in frame.flags:
        return "ANSWERED"
    return goaway(frame)


def ping(frame):
    if isinstance(frame, PingFrame) and "ACK" not in frame.flags:
        return "PING"
    return goaway(frame)


# Answered before its body came (the window's worth is on the wire): when the
# client then ends the body, the stream is closed with nothing more to send,
# and a client waiting for input to notice that must get some.
s = connect()
body = b"".join(raw(0, 0, 1, b"x" * n) for n in (16384, 16384, 16384, 16383))
send_all(s, raw(1, 0x4, 1, post_block("/upload")) + body)
outcome = frames(s, ended)
if outcome == "ANSWERED":
    send_all(s, raw(0, 0x1, 1))
    outcome = frames(s, ping)
print(f"early answer, then the body's end: {outcome}", flush=True)
s.close()

decoder = Decoder()


def status(frame):
    if isinstance(frame, HeadersFrame) and frame.stream_id == 1:
        return dict(decoder.decode(frame.data)).get(":status", "none")
    return goaway(frame)


s = connect()
send_all(s, raw(1, 0x5, 1, block("/healthz")))
print(f"a good request afterwards: {frames(s, status)}", flush=True)
s.close()
