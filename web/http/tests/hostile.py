#!/usr/bin/python3
"""Hostile clients against a console on 127.0.0.1:PORT, each beside a normal
client that must still be answered.

  hostile.py PORT CASE [USERNAME PASSWORD SESSIONS]
      runs one case of hostile_test.cpp's table and prints two lines:
      "hostile: OUTCOME" and "normal: answered" (or "normal: unanswered ...").
      The cases that sign in use the credential given; SESSIONS is how many
      sessions the console's store keeps.
  hostile.py PORT flood KIND CONNECTIONS [PATH]
      the floods of web_hostile_bench, without a normal client: "headers"
      (100 streams a connection, each 100 fields of 4,000 bytes), "stall"
      (window 0, 100 streams a connection with 15 KB heads, of PATH,
      /healthz unless given) or "stall-light" (the same with ordinary heads).
      Prints "flood: OUTCOME".

A case is a function given `ready`: it calls it once its hostile state is in
place (connections open, streams stalled), which starts the normal client
(HTTP/1.1 GET /healthz, retried until answered or NORMAL_TIME has passed),
and returns its outcome when it has seen what it waits for.
"""

import re
import resource
import selectors
import socket
import struct
import sys
import threading
import time
import urllib.parse

from hpack import Decoder, Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame)

PORT = int(sys.argv[1])
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NORMAL_TIME = 30  # seconds the normal client keeps trying
WATCH_TIME = 40  # seconds a case waits for what it expects of the server
# The floods' 100 streams a connection are answered a few at a time, each
# set waiting out the stall time: their end is waited for longer.
FLOOD_TIME = 120
FLOODING = sys.argv[2] == "flood"

# Thousands of sockets: the soft descriptor limit as high as the hard one allows.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))


def read_to_close(sock):
    """Everything the server sends until it closes; the socket is closed then."""
    answer = b""
    while True:
        data = sock.recv(65536)
        if not data:
            break
        answer += data
    sock.close()
    return answer


def connect():
    return socket.create_connection(("127.0.0.1", PORT), timeout=10)


# ---------------------------------------------------------------- HTTP/1.1

def responses(sock, quiet=1.5):
    """Reads answers until the server closes or is quiet for `quiet` seconds:
    "STATUS[ location=L] ... closed|open"."""
    sock.settimeout(quiet)
    buf = b""
    seen = []
    closed = False
    while True:
        while b"\r\n\r\n" in buf:
            head, rest = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            length = int(fields.get("content-length", "0"))
            if len(rest) < length:
                break
            buf = rest[length:]
            status = lines[0][9:12]
            seen.append(status + (" location=" + fields["location"] if "location" in fields else ""))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not data:
            closed = True
            break
        buf += data
    return " ".join(seen + ["closed" if closed else "open"])


def raw_request(payload):
    def case(ready):
        ready()
        s = connect()
        s.sendall(payload)
        outcome = responses(s)
        s.close()
        return outcome
    return case


class Normal(threading.Thread):
    """GET /healthz on a new connection each try, until one is answered 200."""

    def __init__(self):
        super().__init__(daemon=True)
        self.tries = 0
        self.answered = False
        self.last = "no try"

    def run(self):
        deadline = time.time() + NORMAL_TIME
        while time.time() < deadline:
            self.tries += 1
            try:
                s = connect()
                s.settimeout(5)
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n")
                answer = read_to_close(s)
                self.last = answer.split(b"\r\n", 1)[0].decode("latin-1") or "closed without an answer"
                if answer.startswith(b"HTTP/1.1 200"):
                    self.answered = True
                    return
            except OSError as e:
                self.last = str(e)
            time.sleep(0.1)

    def report(self):
        if self.answered:
            return "answered"
        return f"unanswered after {self.tries} tries (last: {self.last})"


# ---------------------------------------------------------------- HTTP/2

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def request_block(encoder, path, extra=()):
    return encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", path),
                           (":authority", "console")] + list(extra))


class H2:
    """One client connection read frame by frame; answers the server's SETTINGS."""

    def __init__(self, settings=None):
        self.sock = connect()
        self.sock.setblocking(False)
        self.buf = b""
        self.decoder = Decoder()
        self.decoder.max_header_list_size = 1 << 20
        self.closed = False
        self.got_settings = False
        self.status = {}  # stream -> ":status"
        self.data = {}  # stream -> DATA bytes
        self.reset = {}  # stream -> RST_STREAM error code
        self.ended = set()  # streams the server ended
        self.pending = b""
        self.send(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())

    def send(self, data):
        self.pending += data
        self.flush()

    def flush(self):
        while self.pending and not self.closed:
            try:
                n = self.sock.send(self.pending)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            self.pending = self.pending[n:]

    def read(self):
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.buf += data
        while len(self.buf) >= 9:
            f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
            if len(self.buf) < 9 + length:
                break
            f.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                self.got_settings = True
                self.send(SettingsFrame(0, flags=["ACK"]).serialize())
            elif isinstance(f, HeadersFrame):
                fields = dict(self.decoder.decode(f.data))
                self.status.setdefault(f.stream_id, fields.get(":status", "none"))
            elif isinstance(f, DataFrame):
                self.data[f.stream_id] = self.data.get(f.stream_id, 0) + len(f.data)
            elif isinstance(f, RstStreamFrame):
                self.reset[f.stream_id] = f.error_code
            elif isinstance(f, GoAwayFrame):
                pass
            if "END_STREAM" in getattr(f, "flags", ()):
                self.ended.add(f.stream_id)

    def done(self, stream):
        return self.closed or stream in self.reset or stream in self.ended


def pump(conns, until, limit):
    """Reads every connection until `until()` holds or `limit` seconds pass."""
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ, c)
    deadline = time.time() + limit
    while not until() and time.time() < deadline:
        for key, _ in sel.select(timeout=0.2):
            c = key.data
            c.read()
            c.flush()
            if c.closed:
                sel.unregister(c.sock)
    sel.close()
    return until()


blocks = {}


def open_streams(conn, count, path="/healthz", extra=()):
    """`count` GET requests on one connection. A connection's first header
    block fills HPACK's table; every later one, all references to it, is a
    few bytes whatever the fields decode to, and the same for every
    connection."""
    key = (path, tuple(extra))
    if key not in blocks:
        encoder = Encoder()
        blocks[key] = (request_block(encoder, path, extra), request_block(encoder, path, extra))
    first, rest = blocks[key]
    conn.send(frame(1, 0x5, 1, first) + b"".join(frame(1, 0x5, 2 * i + 1, rest) for i in range(1, count)))
    return [2 * i + 1 for i in range(count)]


def header_flood(connections, streams):
    big = [("x-filler", "a" * 4000)] * 100

    def case(ready):
        conns = [H2() for _ in range(connections)]
        ids = {c: open_streams(c, streams, extra=big) for c in conns}
        ready()
        pump(conns, lambda: all(c.done(s) for c in conns for s in ids[c]), WATCH_TIME)
        seen = sorted({c.status.get(s, "reset" if s in c.reset else "none") for c in conns for s in ids[c]})
        return " ".join(seen)
    return case


def stall(connections, streams, path="/healthz", extra=()):
    """Window 0 from the start: each answer's DATA can never be sent."""
    def case(ready):
        conns = []
        for _ in range(connections):
            try:
                conns.append(H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}))
            except OSError:
                break
        ids = {c: open_streams(c, streams, path, extra) for c in conns}
        # In place once every stream has its answer's head: all stalled.
        pump(conns, lambda: all(s in c.status or c.done(s) for c in conns for s in ids[c]), WATCH_TIME)
        ready()
        pump(conns, lambda: all(c.done(s) for c in conns for s in ids[c]), FLOOD_TIME if FLOODING else WATCH_TIME)
        stalled = sum(1 for c in conns for s in ids[c] if not c.done(s))
        refused = sum(1 for c in conns for s in ids[c] if c.reset.get(s) == 7)
        if stalled:
            return f"stalled {stalled} of {sum(len(v) for v in ids.values())} streams"
        if refused and FLOODING:
            return f"reset (refused {refused})"
        return "reset"
    return case


def stall_reopen(connections):
    """Window 0, and every stream the server resets is opened again at once:
    two streams a connection, two more a second later, so that each always
    has some open. Runs until the normal client is done."""
    def case(ready):
        conns = []
        for _ in range(connections):
            try:
                conns.append(H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}))
            except OSError:
                break
        encoder = Encoder()
        first, rest = request_block(encoder, "/healthz"), request_block(encoder, "/healthz")
        opened = {c: {1, 3} for c in conns}
        last = {c: 7 for c in conns}
        for c in conns:
            c.send(frame(1, 0x5, 1, first) + frame(1, 0x5, 3, rest))
        pump(conns, lambda: all(len(c.status) >= 2 or c.closed for c in conns), WATCH_TIME)
        time.sleep(1)
        for c in conns:
            c.send(frame(1, 0x5, 5, rest) + frame(1, 0x5, 7, rest))
            opened[c] |= {5, 7}
        pump(conns, lambda: all(len(c.status) >= 4 or c.closed for c in conns), WATCH_TIME)
        ready()
        reopened = 0
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        # Until the normal client is done, and then until a replaced
        # connection's end has been read (for at most 5 s).
        settle = None
        while True:
            if not normal.is_alive():
                settle = settle or time.time() + 5
                if any(c.closed for c in conns) or time.time() >= settle:
                    break
            for key, _ in sel.select(timeout=0.2):
                c = key.data
                c.read()
                c.flush()
                if c.closed:
                    sel.unregister(c.sock)
                    continue
                for s in [s for s in c.reset if s in opened[c]]:
                    opened[c].remove(s)
                    last[c] += 2
                    opened[c].add(last[c])
                    c.send(frame(1, 0x5, last[c], rest))
                    reopened += 1
        sel.close()
        replaced = any(c.closed for c in conns)
        return ("reopened" if reopened else "none reset") + (", replaced" if replaced else ", kept")
    return case


def idle_slots(count):
    """`count` connections that each had one answer and then say nothing."""
    def case(ready):
        held = []
        for _ in range(count):
            s = connect()
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: console\r\n\r\n")
            if not s.recv(4096).startswith(b"HTTP/1.1 200"):
                return "refused before the table was full"
            held.append(s)
        ready()
        normal.join()
        sel = selectors.DefaultSelector()
        for s in held:
            sel.register(s, selectors.EVENT_READ)
        gone = 0
        deadline = time.time() + 5
        while gone == 0 and time.time() < deadline:
            for key, _ in sel.select(timeout=0.2):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    gone += 1
                    sel.unregister(key.fileobj)
        for s in held:
            s.close()
        return "replaced" if gone else "kept"
    return case


# ---------------------------------------------------------------- sessions and the daemon

def exchange(request, source=None):
    """One request on a new connection from `source` (an address on
    loopback): the status, the fields (name -> last value) and the body."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10,
                                 source_address=(source, 0) if source else None)
    s.sendall(request)
    answer = read_to_close(s)
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0][9:12] or "closed", fields, body


def sign_in_form(source=None):
    """The sign-in page's session cookie and request token."""
    _, fields, body = exchange(b"GET /login HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n", source)
    token = re.search(rb'name="csrf_token" value="([^"]+)"', body)
    return fields.get("set-cookie", "").split(";")[0], token.group(1).decode() if token else ""


def post_sign_in(cookie, token, source=None):
    form = urllib.parse.urlencode({"username": sys.argv[3], "password": sys.argv[4], "csrf_token": token}).encode()
    return exchange(f"POST /login HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\n"
                    f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(form)}\r\n"
                    f"Connection: close\r\n\r\n".encode() + form, source)


def count_in_stream(marker):
    """A counter of `marker` in a stream fed piece by piece."""
    state = {"tail": b"", "count": 0}

    def feed(data):
        text = state["tail"] + data
        state["count"] += text.count(marker)
        state["tail"] = text[-(len(marker) - 1):]
        return state["count"]
    return feed


def login_flood(total, connections=16, batch=50):
    """`total` anonymous GET /login, pipelined `batch` at a time on each of
    `connections` keep-alive connections. The number answered 200."""
    answered = []

    def worker(count):
        s = connect()
        s.settimeout(30)
        heads, oks = count_in_stream(b"HTTP/1.1 "), count_in_stream(b"HTTP/1.1 200 ")
        sent = answers = ok = 0
        try:
            while sent < count:
                n = min(batch, count - sent)
                s.sendall(b"GET /login HTTP/1.1\r\nHost: console\r\n\r\n" * n)
                sent += n
                while answers < sent:
                    data = s.recv(1 << 20)
                    if not data:
                        raise OSError("closed")
                    answers, ok = heads(data), oks(data)
        except OSError:
            pass
        s.close()
        answered.append(ok)

    shares = [total // connections + (1 if i < total % connections else 0) for i in range(connections)]
    threads = [threading.Thread(target=worker, args=(n,)) for n in shares]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(answered)


def session_flood(ready):
    """A visitor from another address opens the sign-in form, anonymous
    sign-in pages then overfill the session store, and the visitor signs in."""
    cookie, token = sign_in_form(source="127.0.0.2")
    if not cookie or not token:
        return "visitor got no sign-in form"
    ready()
    total = int(sys.argv[5]) + 50
    answered = login_flood(total)
    if answered != total:
        return f"flood answered {answered} of {total}"
    status, fields, _ = post_sign_in(cookie, token, source="127.0.0.2")
    if status == "303" and fields.get("location") == "/":
        return "visitor signed in"
    return f"visitor {status}"


def burst(count, path):
    """A signed-in client's `count` requests for `path` at once, each on its
    own connection."""
    def case(ready):
        cookie, token = sign_in_form()
        status, fields, _ = post_sign_in(cookie, token)
        if status != "303":
            return f"sign-in {status}"
        cookie = fields.get("set-cookie", "").split(";")[0]
        ready()
        request = f"GET {path} HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\nConnection: close\r\n\r\n".encode()
        socks = [connect() for _ in range(count)]
        for s in socks:
            s.sendall(request)
        statuses = []
        for s in socks:
            s.settimeout(30)
            head = b""
            try:
                while b"\r\n" not in head:
                    data = s.recv(4096)
                    if not data:
                        break
                    head += data
            except OSError:
                pass
            s.close()
            statuses.append(head[9:12].decode("latin-1") or "closed")
        ok = statuses.count("200")
        others = " ".join(f"{statuses.count(x)}x{x}" for x in sorted(set(statuses) - {"200"}))
        return f"{ok} of {count} answered 200" + (f" (others: {others})" if others else "")
    return case


CASES = {
    "te-xchunked": raw_request(b"GET /healthz HTTP/1.1\r\nHost: console\r\nTransfer-Encoding: xchunked\r\n\r\n"
                               b"GET /healthz HTTP/1.1\r\nHost: console\r\n\r\n"),
    "te-identity": raw_request(b"GET /healthz HTTP/1.1\r\nHost: console\r\nTransfer-Encoding: identity\r\n\r\n"
                               b"GET /healthz HTTP/1.1\r\nHost: console\r\n\r\n"),
    "te-chunked-identity": raw_request(b"GET /healthz HTTP/1.1\r\nHost: console\r\n"
                                       b"Transfer-Encoding: chunked, identity\r\n\r\n"
                                       b"GET /healthz HTTP/1.1\r\nHost: console\r\n\r\n"),
    "no-host": raw_request(b"GET /healthz HTTP/1.1\r\n\r\n"),
    "absolute-public": raw_request(b"GET http://console/healthz HTTP/1.1\r\nHost: console\r\n"
                                   b"Connection: close\r\n\r\n"),
    "absolute-guarded": raw_request(b"GET http://console/events?page=2 HTTP/1.1\r\nHost: console\r\n"
                                    b"Connection: close\r\n\r\n"),
    "header-flood": header_flood(2, 20),
    "stall": stall(1024, 4),
    "stall-reopen": stall_reopen(1024),
    "idle-slots": idle_slots(1024),
    "session-flood": session_flood,
    "daemon-burst": burst(64, "/scans"),
}

normal = Normal()
started = threading.Event()


def ready():
    if not started.is_set():
        started.set()
        normal.start()


if FLOODING:
    kind, connections = sys.argv[3], int(sys.argv[4])
    if kind == "headers":
        flood = header_flood(connections, 100)
    else:
        flood = stall(connections, 100, sys.argv[5] if len(sys.argv) > 5 else "/healthz",
                      [("x-filler", "a" * 3800)] * 4 if kind == "stall" else [])
    print(f"flood: {flood(lambda: None)}", flush=True)
    sys.exit(0)

outcome = CASES[sys.argv[2]](ready)
ready()
normal.join()
print(f"hostile: {outcome}", flush=True)
print(f"normal: {normal.report()}", flush=True)
