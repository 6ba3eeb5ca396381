#!/usr/bin/python3
"""An HTTP/2 client that looks stalled, then acts, on an h2c console at
127.0.0.1:PORT: it shuts every stream's window (SETTINGS_INITIAL_WINDOW_SIZE
0) and asks GET /healthz, whose answer can then never come whole; on the
same connection, it POSTs the acknowledgement of event 7 with the session
COOKIE and the form TOKEN, and reads how both streams end.

Prints "first stream: <outcome>" and "mutation: <outcome>", each outcome a
status, "RST <error>", "GOAWAY <error>", "CLOSED" or "TIMEOUT"."""

import socket
import sys
import time
import urllib.parse

from hpack import Decoder, Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 7: "REFUSED_STREAM", 8: "CANCEL",
          11: "ENHANCE_YOUR_CALM"}
PORT, COOKIE, TOKEN = int(sys.argv[1]), sys.argv[2], sys.argv[3]

conn = socket.create_connection(("127.0.0.1", PORT), timeout=1)
encoder, decoder = Encoder(), Decoder()
pending = b""


def next_frame(deadline):
    """The next frame, or "CLOSED" or "TIMEOUT". Settings are acknowledged and
    every header block is decoded, keeping the HPACK tables in step."""
    global pending
    while True:
        if len(pending) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(pending[:9]))
            if len(pending) >= 9 + length:
                frame.parse_body(memoryview(pending[9:9 + length]))
                pending = pending[9 + length:]
                if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                    conn.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
                if isinstance(frame, HeadersFrame):
                    frame.fields = dict(decoder.decode(frame.data))
                return frame
        if time.time() > deadline:
            return "TIMEOUT"
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return "CLOSED"
        if not data:
            return "CLOSED"
        pending += data


def outcome(stream, want_reset, seconds):
    """Reads until the stream's answer head (or, with want_reset, its reset)."""
    deadline = time.time() + seconds
    while True:
        frame = next_frame(deadline)
        if isinstance(frame, str):
            return frame
        if isinstance(frame, GoAwayFrame):
            return "GOAWAY " + ERRORS.get(frame.error_code, str(frame.error_code))
        if frame.stream_id != stream:
            continue
        if isinstance(frame, RstStreamFrame):
            return "RST " + ERRORS.get(frame.error_code, str(frame.error_code))
        if isinstance(frame, HeadersFrame) and not want_reset:
            status = frame.fields.get(b":status", frame.fields.get(":status", b"?"))
            return status.decode() if isinstance(status, bytes) else status


def outcomes(streams, seconds):
    """Reads until each stream has its answer head or its reset."""
    seen = {}
    deadline = time.time() + seconds
    while len(seen) < len(streams):
        frame = next_frame(deadline)
        if isinstance(frame, str) or isinstance(frame, GoAwayFrame):
            end = frame if isinstance(frame, str) else "GOAWAY " + ERRORS.get(frame.error_code, str(frame.error_code))
            for stream in streams:
                seen.setdefault(stream, end)
            break
        if frame.stream_id not in streams or frame.stream_id in seen:
            continue
        if isinstance(frame, RstStreamFrame):
            seen[frame.stream_id] = "RST " + ERRORS.get(frame.error_code, str(frame.error_code))
        elif isinstance(frame, HeadersFrame):
            status = frame.fields.get(b":status", frame.fields.get(":status", b"?"))
            seen[frame.stream_id] = status.decode() if isinstance(status, bytes) else status
    return seen


conn.sendall(PREFACE + SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}).serialize())
get = [(":method", "GET"), (":scheme", "http"), (":path", "/healthz"), (":authority", "console")]
conn.sendall(HeadersFrame(1, data=encoder.encode(get), flags=["END_HEADERS", "END_STREAM"]).serialize())
# Its answer's head comes at once; its body never can.
first = outcome(1, False, 30)
if first != "200":
    print("first stream:", first, flush=True)
    sys.exit(0)

body = urllib.parse.urlencode({"csrf_token": TOKEN, "return_to": "/events"}).encode()
post = [(":method", "POST"), (":scheme", "http"), (":path", "/events/7/acknowledge"), (":authority", "console"),
        ("cookie", COOKIE), ("content-type", "application/x-www-form-urlencoded"),
        ("content-length", str(len(body)))]
try:
    conn.sendall(HeadersFrame(3, data=encoder.encode(post), flags=["END_HEADERS"]).serialize() +
                 DataFrame(3, data=body, flags=["END_STREAM"]).serialize())
except (ConnectionResetError, BrokenPipeError):
    print("mutation: CLOSED", flush=True)
    sys.exit(0)
ends = outcomes([1, 3], 60)
print("first stream:", ends[1], flush=True)
print("mutation:", ends[3], flush=True)
