#!/usr/bin/python3
"""HTTP/2 frames that break the protocol, sent raw to an h2c server on
127.0.0.1:PORT. Prints one line per case: "name: outcome", where the outcome
is "GOAWAY <error>", "CLOSED" or, for the good request, its status.

With "limits PORT2" after the port, the cases of a server's deadlines and
budgets instead (a server whose idle, head and stall times are 500 ms, and on
PORT2 one with the usual times): the outcome is one word per stream, its
status or "RST <error>", or "CLOSED". With "slots", the cases of who keeps a
connection slot (a table of four, a stall time of 500 ms)."""

import socket
import struct
import sys
import time

from hpack import Decoder, Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
          6: "FRAME_SIZE_ERROR", 7: "REFUSED_STREAM", 8: "CANCEL", 9: "COMPRESSION_ERROR",
          11: "ENHANCE_YOUR_CALM"}
PORT = int(sys.argv[1])
# How long a case waits for what it expects of the server: a bound for a
# server that never answers, not a time the server must keep (a loaded
# machine or a sanitizer's build may take a while).
WAIT = 60


def raw(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def block(path="/"):
    return Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "t")])


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
    s.sendall(PREFACE + SettingsFrame(0).serialize())
    return s


def frames(s, until):
    """Reads frames until `until(frame)` is true, the peer closes, or WAIT s."""
    buf = b""
    deadline = time.time() + WAIT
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


def settings(values):
    return raw(4, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in values.items()))


class Peer:
    """The server's frames on one connection, read as they come: each
    stream's status, its end (its status once answered to the end, or "RST
    <error>") and the PINGs acknowledged."""

    def __init__(self, s):
        self.s = s
        self.buf = b""
        self.decoder = Decoder()
        self.status = {}
        self.done = {}
        self.pings = 0
        self.closed = False

    def read_until(self, predicate, limit=None):
        """Reads until `predicate()` holds, the connection ends or `limit` s pass."""
        deadline = time.time() + (WAIT if limit is None else limit)
        while not predicate() and not self.closed and time.time() < deadline:
            try:
                data = self.s.recv(1 << 20)
            except socket.timeout:
                break
            except (ConnectionResetError, BrokenPipeError):
                data = b""
            if not data:
                self.closed = True
                break
            self.buf += data
            at = 0
            while len(self.buf) - at >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.buf[at:at + 9]))
                if len(self.buf) - at < 9 + length:
                    break
                frame.parse_body(memoryview(self.buf[at + 9:at + 9 + length]))
                at += 9 + length
                if isinstance(frame, HeadersFrame):
                    self.status[frame.stream_id] = dict(self.decoder.decode(frame.data)).get(":status", "none")
                if isinstance(frame, RstStreamFrame):
                    self.done[frame.stream_id] = "RST " + ERRORS.get(frame.error_code, str(frame.error_code))
                elif isinstance(frame, PingFrame) and "ACK" in frame.flags:
                    self.pings += 1
                elif "END_STREAM" in getattr(frame, "flags", ()):
                    self.done[frame.stream_id] = self.status.get(frame.stream_id, "none")
            self.buf = self.buf[at:]
        return predicate()


def outcomes(s, streams, limit=None):
    """Each stream's end: its status once answered to the end, or "RST
    <error>"; "CLOSED" when the connection ends first, "TIMEOUT" after
    `limit` s (WAIT unless given)."""
    peer = Peer(s)
    if not peer.read_until(lambda: all(i in peer.done for i in streams), limit):
        return "CLOSED" if peer.closed else "TIMEOUT"
    return " ".join(peer.done[i] for i in streams)


def server_settings(s):
    """Waits for the server's SETTINGS: its reader is then in its loop."""
    s.settimeout(WAIT)
    buf = b""
    while len(buf) < 9 or buf[3] != 4:
        data = s.recv(9 - len(buf) if len(buf) < 9 else 1)
        if not data:
            return
        buf += data
    length = struct.unpack(">I", b"\0" + buf[:3])[0]
    while len(buf) < 9 + length:
        buf += s.recv(9 + length - len(buf))


def server_end_established(s, limit=WAIT):
    """Waits, up to `limit` s, until the server's end of `s` (a socket of
    this machine, in /proc/net/tcp) is no longer established; whether it
    still is."""
    ours = s.getsockname()[1]
    deadline = time.time() + limit
    while time.time() < deadline:
        established = False
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                if int(local.split(":")[1], 16) == PORT and int(remote.split(":")[1], 16) == ours:
                    established = state == "01"
        if not established:
            return False
        time.sleep(0.05)
    return True


def limits():
    def run(name, make):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        print(f"{name}: {make(s)}", flush=True)
        s.close()

    # The idle watchdog stops while a stream is open, also for a request that
    # came in the read that brought the preface.
    def with_preface(s):
        send_all(s, PREFACE + SettingsFrame(0).serialize() + raw(1, 0x5, 1, block("/slow")))
        return outcomes(s, [1])
    run("slow answer, request with the preface", with_preface)

    def after_preface(s):
        send_all(s, PREFACE + SettingsFrame(0).serialize())
        server_settings(s)
        send_all(s, raw(1, 0x5, 1, block("/slow")))
        return outcomes(s, [1])
    run("slow answer, request after the preface", after_preface)

    # The requests below come after the preface's read: the watchdog of an
    # idle connection is out of their way.
    # An answer the client's window never lets through, with no handler of
    # the connection running: the connection goes.
    def shut_window(s):
        send_all(s, PREFACE + settings({4: 0}))
        server_settings(s)
        send_all(s, raw(1, 0x5, 1, block("/")))
        return outcomes(s, [1])
    run("answer behind a shut window", shut_window)

    # A head whose CONTINUATION never comes is reset.
    def endless_head(s):
        send_all(s, PREFACE + SettingsFrame(0).serialize())
        server_settings(s)
        send_all(s, raw(1, 0x1, 1, block("/")))
        return outcomes(s, [1])
    run("head without its end", endless_head)

    # A client that reads nothing of a large answer (past what the kernel's
    # buffers hold: the test sizes it), its windows wide open: once the
    # socket takes no more for the stall time the connection is cut. Read
    # once the server's end has gone, however long that took.
    def unread(s):
        send_all(s, PREFACE + settings({4: 0x7FFFFFFF}))
        server_settings(s)
        send_all(s, raw(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)) + raw(1, 0x5, 1, block("/big")))
        if server_end_established(s):
            return f"not cut within {WAIT} s"
        return outcomes(s, [1])
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", PORT))
    print(f"answer the client does not read: {unread(s)}", flush=True)
    s.close()

    # A hundred streams at once with ordinary heads, each answered 2 KB at
    # once: answers waiting for the writer are no reason to refuse streams.
    def hundred(s):
        send_all(s, PREFACE + settings({4: 0x7FFFFFFF}))
        server_settings(s)
        encoder = Encoder()
        send_all(s, raw(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)) + b"".join(raw(1, 0x5, 2 * i + 1, encoder.encode(
            [(":method", "GET"), (":scheme", "http"), (":path", "/page"), (":authority", "t")]))
            for i in range(100)))
        return " ".join(sorted(set(outcomes(s, [2 * i + 1 for i in range(100)]).split(" "))))
    run("a hundred streams at once", hundred)

    # Heads of 15.5 KB each (repeats of one field, a few bytes on the wire),
    # held while their answers are under way: the connection takes five, past
    # 65,536 bytes, and refuses the rest.
    def budget(s):
        send_all(s, PREFACE + SettingsFrame(0).serialize())
        server_settings(s)
        encoder = Encoder()
        filler = [("x-filler", "a" * 3800)] * 4
        heads = b""
        for i in range(10):
            heads += raw(1, 0x5, 2 * i + 1, encoder.encode(
                [(":method", "GET"), (":scheme", "http"), (":path", "/slow"), (":authority", "t")] + filler))
        send_all(s, heads)
        return outcomes(s, [2 * i + 1 for i in range(10)])
    run("streams past the connection's budget", budget)

    # A hundred streams behind a shut window, on the server with the usual
    # stall time: a few handlers run at a time, each answer is made and held
    # (within the client's share of answer memory) while the next starts,
    # and every one is answered once the window opens. Counted after two PING round trips, by when whatever the
    # heads could start has run; "/calls" (on a connection of its own) tells
    # how many "/counted" handlers ran.
    def turns(s):
        send_all(s, PREFACE + settings({4: 0}))
        server_settings(s)
        encoder = Encoder()
        streams = [2 * i + 1 for i in range(100)]
        send_all(s, b"".join(raw(1, 0x5, i, encoder.encode(
            [(":method", "GET"), (":scheme", "http"), (":path", "/counted"), (":authority", "t")]))
            for i in streams))
        peer = Peer(s)
        if not peer.read_until(lambda: peer.status):
            return "no answer"
        for n in (1, 2):
            send_all(s, raw(6, 0, 0, struct.pack(">Q", n)))
            peer.read_until(lambda: peer.pings >= n)
        answers = len(peer.status)
        other = socket.create_connection(("127.0.0.1", PATIENT_PORT), timeout=WAIT)
        other.sendall(b"GET /calls HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n")
        reply = b""
        while chunk := other.recv(65536):
            reply += chunk
        other.close()
        calls = reply.split(b"\r\n\r\n", 1)[-1].decode()
        send_all(s, settings({4: 65535}) + raw(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)))
        peer.read_until(lambda: all(i in peer.done for i in streams))
        ends = " ".join(sorted({peer.done.get(i, "TIMEOUT") for i in streams}))
        return f"{calls} handlers, {answers} answers, then {ends}"
    s = socket.create_connection(("127.0.0.1", PATIENT_PORT), timeout=WAIT)
    print(f"a hundred answers behind a shut window: {turns(s)}", flush=True)
    s.close()


def slots():
    """The slot rules on a table of four with a stall time of 500 ms."""
    def trickle(conns, streams, until, limit=WAIT):
        """Opens each connection's window a byte a tenth of a second until
        `until()` holds or `limit` s pass."""
        deadline = time.time() + limit
        while time.time() < deadline and not until():
            for s, peer in conns:
                send_all(s, b"".join(raw(8, 0, i, struct.pack(">I", 1)) for i in streams))
                s.settimeout(0.1 / len(conns))
                peer.read_until(lambda: False, 0.1 / len(conns))

    def shut(path="/page"):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        send_all(s, PREFACE + settings({4: 0}))
        server_settings(s)
        send_all(s, raw(1, 0x5, 1, block(path)))
        return s, Peer(s)

    # A stream stalls and is reset while a handler of the same connection
    # runs (its window opened); the handler goes on while other clients
    # fill the table: it is not replaced.
    s, peer = shut()
    time.sleep(0.2)
    send_all(s, raw(1, 0x5, 3, block("/slow")) + raw(8, 0, 3, struct.pack(">I", 65535)))
    peer.read_until(lambda: 1 in peer.done, 5)
    time.sleep(0.2)
    idle = [socket.create_connection(("127.0.0.1", PORT), timeout=10) for _ in range(4)]
    time.sleep(0.2)
    s.settimeout(WAIT)
    peer.read_until(lambda: 3 in peer.done)
    print("a handler after a stalled stream, the table filling: "
          f"{peer.done.get(3, 'CLOSED' if peer.closed else 'TIMEOUT')}", flush=True)
    for i in idle:
        i.close()
    s.close()
    time.sleep(0.3)

    # Each byte lets the answer on: however slowly, that is progress, not a
    # stall, and the stream is not reset (still open after six stall times).
    s, peer = shut()
    trickle([(s, peer)], [1], lambda: 1 in peer.done or peer.closed, limit=3)
    print("answer through a window opened a byte at a time: "
          f"{peer.done.get(1, 'CLOSED' if peer.closed else 'TIMEOUT')}", flush=True)
    s.close()
    time.sleep(0.3)

    # A full table of such connections: a new client takes one's place
    # (before their streams are reset).
    try:
        conns = [shut() for _ in range(4)]
    except OSError as e:
        print(f"a new client beside windows opened a byte at a time: table refused ({e})", flush=True)
        return
    trickle(conns, [1], lambda: False, limit=0.2)
    normal = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
    normal.sendall(b"GET /healthz HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n")
    normal.setblocking(False)
    reply_parts = []

    def answered():
        """Whether the server has answered and closed (or reset) the normal client."""
        try:
            while True:
                chunk = normal.recv(65536)
                if not chunk:
                    return True
                reply_parts.append(chunk)
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            return True

    trickle(conns, [1], answered)
    reply = b"".join(reply_parts)
    outcome = reply[9:12].decode() if reply.startswith(b"HTTP/1.1 ") else "CLOSED"
    print(f"a new client beside windows opened a byte at a time: {outcome}", flush=True)
    normal.close()
    for s, _ in conns:
        s.close()


if len(sys.argv) > 2 and sys.argv[2] == "slots":
    slots()
    sys.exit(0)

if len(sys.argv) > 2 and sys.argv[2] == "limits":
    PATIENT_PORT = int(sys.argv[3])
    limits()
    sys.exit(0)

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

def sized_block(size, path="/"):
    """A request head's block of exactly `size` bytes: a filler field, no Huffman."""
    fields = [(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "t")]
    filler = size
    while True:
        encoded = Encoder().encode(fields + [("x-filler", "a" * filler)], huffman=False)
        if len(encoded) == size:
            return encoded
        filler += size - len(encoded)


def after_ping(frame):
    """A GOAWAY, or "IGNORED" when the PING sent after the frames is
    answered first: the server took what it was sent in silence."""
    if isinstance(frame, PingFrame) and "ACK" in frame.flags:
        return "IGNORED"
    return goaway(frame)


def beside(name, payload, answered=None):
    """A case on a connection of its own while a well-formed one is open
    beside it: the case's outcome, then that connection's answer, asked
    once the case is over. With `answered`, the case's stream is answered
    first (its status read), then `payload` sent."""
    good = connect()
    server_settings(good)
    s = connect()
    outcome = None
    if answered is not None:
        first, stream = answered
        send_all(s, first)
        outcome = frames(s, lambda f: "ANSWERED" if isinstance(f, HeadersFrame) and f.stream_id == stream
                         else goaway(f))
        outcome = None if outcome == "ANSWERED" else outcome
    if outcome is None:
        send_all(s, payload + raw(6, 0, 0, b"\0" * 8))
        outcome = frames(s, after_ping)
    s.close()
    send_all(good, raw(1, 0x5, 1, block("/healthz")))
    print(f"{name}: {outcome}; beside: {frames(good, status_of(Decoder(), 1))}", flush=True)
    good.close()


def status_of(decoder, stream):
    def status(frame):
        if isinstance(frame, HeadersFrame) and frame.stream_id == stream:
            return dict(decoder.decode(frame.data)).get(":status", "none")
        return goaway(frame)
    return status


# Frames past the 16,384 bytes the server announced (it announces no other
# size): past the server's own bound on a head too (17,408 bytes with
# padding's room), which must not name the error instead.
for size in (16385, 17000, 20000):
    beside(f"a HEADERS frame of {size:,} bytes", raw(1, 0x5, 1, sized_block(size)))
beside("a DATA frame of 17,000 bytes",
       raw(1, 0x4, 1, Encoder().encode([(":method", "POST"), (":scheme", "http"), (":path", "/"),
                                          (":authority", "t")])) + raw(0, 0x1, 1, b"x" * 17000))
# A head past the server's bound in frames each within the size is the
# server's own limit.
head = sized_block(40000)
beside("a head past its bound in frames within the size",
       raw(1, 0x0, 1, head[:16000]) + raw(9, 0x0, 1, head[16000:32000]) + raw(9, 0x4, 1, head[32000:]))
# A new stream must have an ID above every one the client opened.
beside("stream 3 after stream 5", raw(1, 0x5, 3, block()), answered=(raw(1, 0x5, 5, block()), 5))
beside("streams 5 then 3 at once", raw(1, 0x5, 5, block()) + raw(1, 0x5, 3, block()))
# Trailers are HEADERS on a stream opened before the last one: no new stream.
s = connect()
send_all(s, raw(1, 0x4, 1, Encoder().encode([(":method", "POST"), (":scheme", "http"), (":path", "/"),
                                              (":authority", "t")]))
         + raw(1, 0x5, 3, block()) + raw(1, 0x5, 1, Encoder().encode([("x-trailer", "1")])))
print(f"trailers on stream 1 after stream 3: {outcomes(s, [1, 3])}", flush=True)
s.close()

s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
send_all(s, b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + SettingsFrame(0).serialize())
outcome = "TIMEOUT"
deadline = time.time() + WAIT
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
