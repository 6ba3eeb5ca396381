#!/usr/bin/python3
"""Hostile clients against a console on 127.0.0.1:PORT, each beside a normal
client that must still be answered.

  hostile.py PORT CASE [USERNAME PASSWORD SESSIONS] [--host HOST] [--tls] [--console-pid PID]
             [--state-directory DIR] [--weigh] [--judge-states]
      runs one case of hostile_test.cpp's table and prints two lines:
      "hostile: OUTCOME" and "normal: answered" (or "normal: unanswered ...");
      the cases that hold the console for a while print "normal: answered N
      of M" instead, the share of a fixed number of tries. The cases that
      sign in use the credential given; SESSIONS is how many sessions the
      console's store keeps. The console listens on HOST (127.0.0.1 unless
      given), over TLS with --tls (its certificate is not checked); PID
      is its process, for the cases that weigh its CPU against their own.
      With --weigh (web_hostile_bench), a case judged beside a timed normal
      client also prints "weighed: ...", its times beside the flood against
      its times with the flood paused, interleaved in the same run.
      With --judge-states (hostile_test.cpp), the floods in processes of
      their own run at their normal priority (see FLOOD_NICE).
  hostile.py PORT flood KIND CONNECTIONS [PATH] [--host HOST] [--from ADDRESSES] [--beside ADDRESSES]
      the floods of web_hostile_bench: "headers" (100 streams a connection,
      each 100 fields of 4,000 bytes), "stall" (window 0, 100 streams a
      connection with 15 KB heads, of PATH, /healthz unless given) or
      "stall-light" (the same with ordinary heads), the connections from
      the addresses of --from in turn (one host over many addresses; lists
      separated by commas). Once the flood is in place, a normal client
      from each address of --beside makes its tries (a Share) while the
      flood holds its connections. Prints "flood: OUTCOME", and "normal:
      answered N of M from ADDRESS; ..." given --beside. (The bench runs
      the table's cases too.) The
      cases' own floods in a process of their own run the same way:
      "get-and-close", "hello-replay" and "handshakes" (handshake_flood).

A case is a function given `ready`: it calls it once its hostile state is in
place (connections open, streams stalled), which starts the normal client
(HTTP/1.1 GET /healthz, tried again until answered or NORMAL_TIME has
passed, each try waiting up to ANSWER_WAIT for its answer),
and returns its outcome when it has seen what it waits for.
"""

import fcntl
import os
import re
import resource
import select
import selectors
import socket
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time
import urllib.parse

from hpack import Decoder, Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

def take_option(name, has_value):
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    value = sys.argv[at + 1] if has_value else True
    del sys.argv[at:at + (2 if has_value else 1)]
    return value


HOST = take_option("--host", True) or "127.0.0.1"
TLS = bool(take_option("--tls", False))
# The console's process, for the cases that weigh its CPU against their own.
CONSOLE_PID = take_option("--console-pid", True)
# The console's state directory, where it moves answers its clients take
# slowly, for the cases that write beside it (given by the rows that choose it).
STATE_DIRECTORY = take_option("--state-directory", True)
# The bench's floods: their connections' addresses, and the normal clients' beside them.
FLOOD_FROM = [a for a in (take_option("--from", True) or "").split(",") if a]
BESIDE = [a for a in (take_option("--beside", True) or "").split(",") if a]
FAMILY = socket.AF_INET6 if ":" in HOST else socket.AF_INET
PORT = int(sys.argv[1])
# The normal client is a client of its own, as an administrator beside an
# attacker is: on loopback it comes from 127.0.0.2 (the console counts what
# each client holds, and a client over its share harms only itself).
NORMAL_SOURCE = "127.0.0.2" if HOST == "127.0.0.1" else None
# Inside a namespace the normal client comes from the console's own address:
# the floods that must be a client of their own there come from this one.
FLOOD_SOURCE = "127.0.0.3" if FAMILY == socket.AF_INET and HOST != "127.0.0.1" else None
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# How long a normal client's try waits for its answer (its connection and
# handshake included): past every wait of the console's own (a request waits
# at most 30 s for answer memory, an answer at most 30 s on the disk) and
# past anything a neighbour's load on a busy machine makes of them. A try is
# judged by what the console did to it (answered, refused, cut part-way,
# reset, closed), never by how long that took: its time is a figure, which
# web_hostile_bench weighs against a control in the same run.
ANSWER_WAIT = 120
NORMAL_TIME = 240  # seconds the first rows' normal client keeps trying again
# Seconds a case waits for what it expects of the server: a bound on a wait
# for a state, as generous as a normal client's.
WATCH_TIME = ANSWER_WAIT
# The floods' 100 streams a connection are answered a few at a time, each
# set waiting out the stall time: their end is waited for longer.
FLOOD_TIME = 120
FLOODING = sys.argv[2] == "flood"
# The floods that keep going (trickles, unread answers) hold for this long
# before the normal client starts: past the console's 10 s stall time, in
# the state they would keep for as long as they run.
SETTLE = 12

# With --weigh (web_hostile_bench), a judged case's normal client weighs the
# flood's cost to it: its tries alternate between the flood paused (the
# control) and running, and the ratio of their times is printed.
WEIGH = bool(take_option("--weigh", False))
# The floods in a process of their own run at the lowest priority for the
# benches, where a flood sharing the console's cores stands for a remote
# attacker and its CPU must not count as time taken from the console and its
# normal client. The test's rows judge states, not times: there a flood runs
# at its normal priority, so that it does its part beside a loaded
# machine's other work (at the lowest, in the unit suite on two cores
# beside a busy loop, an empty connection flood made 4 a second).
JUDGE_STATES = bool(take_option("--judge-states", False))
FLOOD_NICE = 0 if JUDGE_STATES else 19
# Set while a weighing client wants the flood paused; a flood that honours
# it asks nothing new meanwhile (and tells its helpers through PAUSE_HOOKS).
FLOOD_PAUSED = threading.Event()
PAUSE_HOOKS = []


def pause_flood(paused):
    (FLOOD_PAUSED.set if paused else FLOOD_PAUSED.clear)()
    for hook in PAUSE_HOOKS:
        hook(paused)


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


def recv_ready(sock, size):
    """What a non-blocking socket has now, `size` bytes at most: None when
    nothing has come yet, b"" once the peer has closed or reset."""
    try:
        return sock.recv(size)
    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
        return None
    except OSError:
        return b""


def tls_context(protocol):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols([protocol])
    return context


TLS_CONTEXT = tls_context("http/1.1")
H2_TLS_CONTEXT = tls_context("h2")  # the HTTP/2 clients over TLS
IPV6_FREEBIND = 78  # not in Python's socket module


def tcp(source=None, timeout=10, receive_buffer=None, segment=None):
    """A TCP connection to the console from `source` (any address of a
    local route, as the namespace's /64 is), with a small receive buffer
    when asked (set before the handshake: it bounds the window offered),
    and segments of at most `segment` bytes when given (as on Ethernet:
    loopback's large ones size the console's send buffer to take a whole
    page at once)."""
    s = socket.socket(FAMILY, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if segment:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment)
        if source:
            if FAMILY == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            s.bind((source, 0))
        s.connect((HOST, PORT))
    except OSError:
        s.close()
        raise
    return s


def open_all(count, open_one):
    """Up to `count` connections from `open_one`: as many as open."""
    conns = []
    for _ in range(count):
        try:
            conns.append(open_one())
        except OSError:
            break
    return conns


def connect(source=None, timeout=10, receive_buffer=None, context=TLS_CONTEXT, segment=None):
    """A connection that speaks HTTP (through TLS with --tls, offering
    the protocol `context` offers by ALPN)."""
    s = tcp(source, timeout, receive_buffer, segment)
    if not TLS:
        return s
    try:
        t = context.wrap_socket(s)
    except OSError:
        s.close()
        raise
    if context is H2_TLS_CONTEXT and t.selected_alpn_protocol() != "h2":
        t.close()
        raise OSError("the console chose no h2 by ALPN")
    return t


# ---------------------------------------------------------------- HTTP/1.1

def responses(sock, quiet=ANSWER_WAIT):
    """Reads answers until the server closes or is quiet for `quiet` seconds:
    "STATUS[ location=L] ... closed|open". The rows' requests end in a close
    when the console does right: the wait for it is a normal client's."""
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


def normal_try(request, source=NORMAL_SOURCE):
    """One try of a normal client on a new connection (over TLS with --tls)
    from `source`: `request` (with "Connection: close") sent and its answer
    read to the close, waited for up to ANSWER_WAIT. Returns what the
    console did and the seconds the try and its connection took. What it
    did: the answer's status ("200", or the status it refused with), "cut"
    (an answer that ended before its Content-Length), "reset" (no answer,
    the connection reset), "closed" (no answer, the connection closed),
    "unanswered" (nothing within ANSWER_WAIT), or the error that kept it
    from connecting."""
    began = time.time()
    try:
        s = connect(source=source, timeout=ANSWER_WAIT)
    except socket.timeout:
        return "unanswered", time.time() - began, time.time() - began
    except ConnectionResetError:
        return "reset", time.time() - began, time.time() - began
    except ssl.SSLEOFError:
        return "closed", time.time() - began, time.time() - began
    except OSError as e:
        return type(e).__name__, time.time() - began, time.time() - began
    connected = time.time() - began
    answer = b""
    reset = False
    try:
        s.settimeout(ANSWER_WAIT)
        s.sendall(request)
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    except socket.timeout:
        if not answer:
            return "unanswered", time.time() - began, connected
    except ConnectionResetError:
        reset = True  # after the answer (Connection: close) or instead of it
    except ssl.SSLError:
        pass  # a close without close_notify
    except OSError:
        reset = True
    finally:
        s.close()
    took = time.time() - began
    if not answer.startswith(b"HTTP/1.1 "):
        return ("reset" if reset else "closed") if not answer else "cut", took, connected
    head, ended, body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if not ended or (length and len(body) < int(length.group(1))):
        return "cut", took, connected
    return answer[9:12].decode("latin-1"), took, connected


def what_it_saw(outcomes):
    """A normal client's failed tries by what the console did, as
    "refused 503 2, cut 1"."""
    names = {"cut": "cut part-way", "reset": "reset", "closed": "closed", "unanswered":
             f"unanswered within {ANSWER_WAIT} s"}
    counts = {}
    for o in outcomes:
        name = names.get(o, f"refused {o}" if o.isdigit() else o)
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(f"{name} {n}" for name, n in counts.items())


class Normal(threading.Thread):
    """GET /healthz on a new connection each try, until one is answered 200
    (or NORMAL_TIME has passed); each try waits up to ANSWER_WAIT."""

    def __init__(self):
        super().__init__(daemon=True)
        self.tries = 0
        self.answered = False
        self.last = "no try"
        self.failed = []  # what the console did to each try not answered

    def run(self):
        deadline = time.time() + NORMAL_TIME
        while time.time() < deadline:
            self.tries += 1
            seen, _, _ = normal_try(b"GET /healthz HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n")
            if seen == "200":
                self.answered = True
                return
            self.failed.append(seen)
            self.last = seen
            time.sleep(0.1)

    def report(self):
        if self.answered:
            return "answered"
        return f"unanswered after {self.tries} tries ({what_it_saw(self.failed)}; last: {self.last})"


class Share(threading.Thread):
    """TRIES tries on new connections, one every PAUSE seconds: GET /healthz
    and, given a session cookie, a signed-in page. The share answered 200
    is the figure, beside what the console did to the others; a try waits
    up to ANSWER_WAIT for its answer. A case may ask for more tries."""
    TRIES = 20
    PAUSE = 0.1

    def __init__(self, cookie=None, page="/scans", tries=None, source=NORMAL_SOURCE):
        super().__init__(daemon=True)
        if tries:
            self.TRIES = tries
        self.source = source
        self.requests = [b"GET /healthz HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n"]
        if cookie:
            self.requests.append(f"GET {page} HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\n"
                                 f"Connection: close\r\n\r\n".encode())
        self.tries = 0
        self.answered = 0
        self.last = "no try"
        self.failed = []  # what the console did to each try not answered
        # Given (flood_gate), asked before each try: whether the flood beside
        # it has done its part; when it has not, why, and no more tries.
        self.gate = None
        self.flood_too_slow = None
        self.page_tries = 0
        self.page_seconds = []  # the page's tries answered 200
        self.other_seconds = []  # /healthz's
        self.connect_seconds = []  # every try's connection (and handshake)

    def attempt(self, i):
        """Try `i` (the page on odd tries, given a cookie): whether it was
        the page, and its seconds if answered 200 (None otherwise)."""
        self.tries += 1
        page = i % len(self.requests) == 1
        self.page_tries += page
        seen, took, connected = normal_try(self.requests[i % len(self.requests)], self.source)
        self.connect_seconds.append(connected)
        if seen != "200":
            self.last = seen
            self.failed.append(seen)
            return page, None
        self.answered += 1
        (self.page_seconds if page else self.other_seconds).append(took)
        return page, took

    def run(self):
        for i in range(self.TRIES):
            if self.gate:
                self.flood_too_slow = self.gate(i)
                if self.flood_too_slow:
                    return
            self.attempt(i)
            time.sleep(self.PAUSE)

    @property
    def unanswered(self):
        """Tries with nothing from the console within ANSWER_WAIT."""
        return self.failed.count("unanswered")

    def median_ms(self, page=True, connect=False):
        return median_ms(self.connect_seconds if connect else self.page_seconds if page else self.other_seconds)

    def report(self):
        return f"answered {self.answered} of {self.tries}" + ("" if self.answered == self.tries else
                                                               f" ({what_it_saw(self.failed)}; "
                                                               f"last failure: {self.last})")


def signed_in_cookie():
    """The administrator's session cookie, signed in before a flood."""
    cookie, token = sign_in_form()
    status, fields, _ = post_sign_in(cookie, token)
    if status != "303":
        raise SystemExit(f"sign-in before the flood: {status}")
    return fields.get("set-cookie", "").split(";")[0]


class Reopening:
    """`count` connections, each made by `open_one` (which returns the socket
    and does what the connection's hostile state needs), watched for the
    server's close and opened again at once, until `stop` is set; given
    `every` (seconds, function), the function is called with each socket
    that often."""

    def __init__(self, count, open_one, every=None):
        self.open_one = open_one
        self.count = count
        self.every = every
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        for _ in range(count):
            self.add()
        self.held = len(self.sel.get_map())

    def add(self):
        try:
            s = self.open_one()
        except OSError:
            return  # refused (over TLS, a full table ends the handshake): tried again
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ)

    def run(self):
        next_call = time.time() + (self.every[0] if self.every else 0)
        while not self.stop.is_set():
            if len(self.sel.get_map()) < self.count:
                self.add()
            if self.every and time.time() >= next_call:
                next_call += self.every[0]
                for key in list(self.sel.get_map().values()):
                    self.every[1](key.fileobj)
            for key, _ in self.sel.select(timeout=0.2):
                s = key.fileobj
                data = recv_ready(s, 65536)
                if data is None:
                    continue
                if data:
                    continue  # an answer (a 408): the close follows
                self.sel.unregister(s)
                s.close()
                self.add()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def reopening(count, open_one, outcome, every=None, settle=0):
    """A case of `count` connections from `open_one`, each opened again when
    the console closes it: once the table is full it runs their loop, after
    `settle` seconds starts the normal client (signed in), runs on until that
    is done and says `outcome`."""
    def case(ready):
        cookie = signed_in_cookie()
        flood = Reopening(count, open_one, every=every)
        if flood.held < TABLE:
            return f"only {flood.held} of {count} connections opened"
        runner = threading.Thread(target=flood.run, daemon=True)
        runner.start()
        time.sleep(settle)
        ready(Share(cookie))
        normal.join()
        flood.stop.set()
        runner.join()
        return outcome
    return case


def endless_heads(count):
    """`count` connections each with a request head that never ends,
    reopened (with the same head) whenever the console closes one."""
    def open_one():
        s = connect(timeout=10)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        return s

    return reopening(count, open_one, f"{count} endless heads held")


def client_hello():
    """The first flight of a TLS client, from an in-memory handshake."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = TLS_CONTEXT.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def half_handshakes(count):
    """`count` TLS connections that stop part-way through their ClientHello
    (every other one sends nothing at all), reopened when closed; from
    FLOOD_SOURCE: a client of its own, whose handshake turns they use up."""
    hello = client_hello()
    sent = [0]

    def open_one():
        s = tcp(source=FLOOD_SOURCE, timeout=10)
        sent[0] += 1
        if sent[0] % 2:
            s.sendall(hello[:len(hello) // 2])
        return s

    return reopening(count, open_one, f"{count} half handshakes held")


def trickled_windows(count, period=2.0):
    """`count` HTTP/2 connections with SETTINGS_INITIAL_WINDOW_SIZE 0, each
    asking GET /login once and then opening its window a byte every `period`
    seconds; a connection the console closes is opened again."""
    def case(ready):
        cookie = signed_in_cookie()
        encoder = Encoder()
        first = request_block(encoder, "/login")

        def open_one():
            c = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
            c.send(frame(1, 0x5, 1, first))
            return c

        conns = open_all(count, open_one)
        if len(conns) < count:
            return f"only {len(conns)} of {count} connections opened"
        pump(conns, lambda: all(1 in c.status or c.closed for c in conns), WATCH_TIME)
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        started_normal = False
        began = time.time()
        next_update = began + period
        while not started_normal or normal.is_alive():
            if not started_normal and time.time() >= began + SETTLE:
                started_normal = True
                ready(Share(cookie))
            if time.time() >= next_update:
                next_update += period
                for c in conns:
                    c.send(frame(8, 0, 1, struct.pack(">I", 1)))
            for key, _ in sel.select(timeout=0.1):
                c = key.data
                c.read()
                c.flush()
                if c.closed:
                    sel.unregister(c.sock)
                    c.sock.close()
                    conns.remove(c)
                    try:
                        n = open_one()
                    except OSError:
                        continue
                    conns.append(n)
                    sel.register(n.sock, selectors.EVENT_READ, n)
        sel.close()
        for c in conns:
            c.sock.close()
        return f"{count} windows trickled"
    return case


def slow_pipelines(count, depth=100, path="/static/style.css"):
    """`count` connections each with `depth` pipelined GETs of `path` and a
    4 KB receive buffer, never read; one the console closes is opened
    again (its close seen by poll, without reading)."""
    request = f"GET {path} HTTP/1.1\r\nHost: console\r\n\r\n".encode() * depth
    events = select.POLLRDHUP | select.POLLHUP | select.POLLERR

    def open_one():
        s = connect(timeout=10, receive_buffer=4096)
        s.sendall(request)
        return s

    def case(ready):
        cookie = signed_in_cookie()
        held = {}
        poller = select.poll()

        def add():
            try:
                s = open_one()
            except OSError:
                return False
            held[s.fileno()] = s
            poller.register(s, events)
            return True

        if sum(add() for _ in range(count)) < TABLE:
            return f"only {len(held)} of {count} connections opened"
        settled = time.time() + SETTLE
        while not started.is_set() or normal.is_alive():
            if time.time() >= settled:
                ready(Share(cookie))
            for fd, _ in poller.poll(200):
                poller.unregister(fd)
                held.pop(fd).close()
                add()
        for s in held.values():
            s.close()
        return f"{count} pipelines unread"
    return case


def trickled_bodies(count, length=4096, period=1.0):
    """`count` connections each POSTing /login with a Content-Length of
    `length` and sending its body a byte every `period` seconds."""
    head = (f"POST /login HTTP/1.1\r\nHost: console\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()

    def open_one():
        s = connect(timeout=10)
        s.sendall(head + b"a")
        return s

    def trickle(s):
        try:
            s.send(b"a")
        except OSError:
            pass  # closed meanwhile: reopened when its close is read

    return reopening(count, open_one, f"{count} bodies trickled", every=(period, trickle), settle=SETTLE)


# ---------------------------------------------------------------- HTTP/2

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def head(stream, block, flags=0x5):
    """A header block as HEADERS and CONTINUATION frames within the frame
    size the console announces (16,384 bytes): a larger frame is a protocol
    error before its head is judged."""
    size = 16384
    if len(block) <= size:
        return frame(1, flags, stream, block)
    pieces = [block[i:i + size] for i in range(0, len(block), size)]
    return (frame(1, flags & ~0x4, stream, pieces[0]) + b"".join(frame(9, 0, stream, p) for p in pieces[1:-1])
            + frame(9, 0x4, stream, pieces[-1]))


def request_block(encoder, path, extra=()):
    return encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", path),
                           (":authority", "console")] + list(extra))


class H2:
    """One client connection read frame by frame; answers the server's SETTINGS."""

    def __init__(self, settings=None, receive_buffer=None, source=None, segment=None):
        self.sock = connect(source=source, receive_buffer=receive_buffer, context=H2_TLS_CONTEXT, segment=segment)
        self.sock.setblocking(False)
        self.buf = b""
        self.decoder = Decoder()
        self.decoder.max_header_list_size = 1 << 20
        self.closed = False
        self.got_settings = False
        self.status = {}  # stream -> ":status"
        self.length = {}  # stream -> its answer's content-length
        self.data = {}  # stream -> DATA bytes
        self.reset = {}  # stream -> RST_STREAM error code
        self.goaway = None  # the GOAWAY's error code
        self.ended = set()  # streams the server ended
        self.windows = {}  # stream (0: the connection) -> WINDOW_UPDATE increments received
        self.pending = b""
        self.send(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())

    def send(self, data):
        self.pending += data
        self.flush()

    def flush(self):
        while self.pending and not self.closed:
            try:
                n = self.sock.send(self.pending)
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                return  # over TLS the same bytes are offered again
            except OSError:
                self.closed = True
                return
            self.pending = self.pending[n:]

    def read(self):
        # Over TLS a recv gives at most one record: read on while the
        # socket has more, up to 1 MiB a call.
        for _ in range(64 if TLS else 1):
            data = recv_ready(self.sock, 1 << 20)
            if data is None:
                return
            if not data:
                self.closed = True
                return
            self.feed(data)

    def feed(self, data):
        self.buf += data
        at = 0
        while len(self.buf) - at >= 9:
            f, length = Frame.parse_frame_header(memoryview(self.buf)[at:at + 9])
            if len(self.buf) - at < 9 + length:
                break
            f.parse_body(memoryview(self.buf)[at + 9:at + 9 + length])
            at += 9 + length
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                self.got_settings = True
                self.send(SettingsFrame(0, flags=["ACK"]).serialize())
            elif isinstance(f, HeadersFrame):
                fields = dict(self.decoder.decode(f.data))
                self.status.setdefault(f.stream_id, fields.get(":status", "none"))
                if "content-length" in fields:
                    self.length.setdefault(f.stream_id, int(fields["content-length"]))
            elif isinstance(f, DataFrame):
                self.data[f.stream_id] = self.data.get(f.stream_id, 0) + len(f.data)
            elif isinstance(f, RstStreamFrame):
                self.reset[f.stream_id] = f.error_code
            elif isinstance(f, WindowUpdateFrame):
                self.windows[f.stream_id] = self.windows.get(f.stream_id, 0) + f.window_increment
            elif isinstance(f, GoAwayFrame):
                self.goaway = f.error_code
            if "END_STREAM" in getattr(f, "flags", ()):
                self.ended.add(f.stream_id)
            self.on_frame(f, length)
        self.buf = self.buf[at:]

    def on_frame(self, f, length):
        """For a client that does more with a frame than note it."""

    def done(self, stream):
        return self.closed or stream in self.reset or stream in self.ended


def pump(conns, until, limit):
    """Reads every connection until `until()` holds or `limit` seconds pass."""
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ, c)
    deadline = time.time() + limit
    while not until() and time.time() < deadline:
        for key, _ in sel.select(timeout=min(0.2, max(0, deadline - time.time()))):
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
    conn.send(head(1, first) + b"".join(head(2 * i + 1, rest) for i in range(1, count)))
    return [2 * i + 1 for i in range(count)]


def in_turn(sources, i):
    """The i-th connection's address of `sources` (the kernel's choice when none)."""
    return sources[i % len(sources)] if sources else None


def header_flood(connections, streams, sources=()):
    big = [("x-filler", "a" * 4000)] * 100

    def case(ready):
        conns = [H2(source=in_turn(sources, i)) for i in range(connections)]
        ids = {c: open_streams(c, streams, extra=big) for c in conns}
        ready()
        pump(conns, lambda: all(c.done(s) for c in conns for s in ids[c]), WATCH_TIME)
        # A head past the bound is reset; a connection that sends another is
        # closed with ENHANCE_YOUR_CALM.
        if all(c.goaway == 11 for c in conns):
            return "GOAWAY ENHANCE_YOUR_CALM"
        seen = sorted({c.status.get(s, "reset" if s in c.reset else "none") for c in conns for s in ids[c]})
        return " ".join(seen)
    return case


def stall(connections, streams, path="/healthz", extra=(), sources=()):
    """Window 0 from the start: each answer's DATA can never be sent.
    `sources`: the connections' addresses, in turn."""
    def case(ready):
        conns = []
        for i in range(connections):
            try:
                conns.append(H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, source=in_turn(sources, i)))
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
    has some open. In place (the normal client starts) once a reset stream
    has been opened again, or a connection closed; runs until the normal
    client is done. A connection whose every answer stalls with no handler
    running is closed whole: its streams are not reset to be reopened."""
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
        began = time.time()
        reopened = 0
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        # Until the normal client is done, and then until a replaced
        # connection's end has been read (for at most 5 s).
        settle = None
        while True:
            if reopened or any(c.closed for c in conns) or time.time() > began + WATCH_TIME:
                ready()
            if started.is_set() and not normal.is_alive():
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
        if replaced and not reopened:
            return "stalled connections closed"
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
    s = connect(source)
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


def post_sign_in(cookie, token, source=None, password=None):
    form = urllib.parse.urlencode({"username": sys.argv[3], "password": password or sys.argv[4],
                                   "csrf_token": token}).encode()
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


def long_redirects(count, streams=40, bangs=16200):
    """`count` anonymous HTTP/2 connections with 4 KB receive buffers that
    never read, each asking `streams` times for /events? and `bangs` "!"
    (a target the sign-in guard redirects, carried in `next`). Then one
    reading client asks the same over HTTP/1.1: its answer is the outcome."""
    path = "/events?" + "!" * bangs

    def case(ready):
        cookie = signed_in_cookie()
        # Without Huffman coding ("!" takes 10 bits there) the head fits one
        # frame; too long for HPACK's table, each stream carries it whole.
        encoder = Encoder()
        fields = [(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "console")]
        first, rest = encoder.encode(fields, huffman=False), encoder.encode(fields, huffman=False)
        conns = []
        for _ in range(count):
            try:
                c = H2(receive_buffer=4096)
            except OSError:
                break
            c.send(frame(1, 0x5, 1, first) + b"".join(frame(1, 0x5, 2 * i + 1, rest) for i in range(1, streams)))
            conns.append(c)
        if len(conns) < count:
            return f"only {len(conns)} of {count} connections opened"
        deadline = time.time() + WATCH_TIME
        while any(c.pending and not c.closed for c in conns) and time.time() < deadline:
            for c in conns:
                c.flush()
            time.sleep(0.05)
        ready(Share(cookie))
        normal.join()
        s = connect()
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n".encode())
        seen = responses(s, quiet=10)
        s.close()
        for c in conns:
            c.sock.close()
        # A `next` carrying the whole target is shown by its length.
        return re.sub(r"location=(/login\?next=)\S*", lambda m: f"location={m.group(1)}({len(m.group(0)) - 9} bytes)",
                      seen).removesuffix(" closed")
    return case


def unread_pages(count, streams, path="/scans"):
    """`count` signed-in HTTP/2 connections that never read (nor open their
    window past the 64 KB it starts with), each with `streams` GETs of a
    large page."""
    def case(ready):
        cookie = signed_in_cookie()
        conns = [H2() for _ in range(count)]
        for c in conns:
            open_streams(c, streams, path, [("cookie", cookie)])
        deadline = time.time() + WATCH_TIME
        while any(c.pending and not c.closed for c in conns) and time.time() < deadline:
            for c in conns:
                c.flush()
            time.sleep(0.05)
        ready(Share(cookie))
        normal.join()
        for c in conns:
            c.sock.close()
        return f"{count} connections of {streams} unread pages"
    return case


def in_64(i, prefix="2001:db8:51:0"):
    """The i-th address of one /64."""
    return f"{prefix}:{(i >> 48) & 0xffff:x}:{(i >> 32) & 0xffff:x}:{(i >> 16) & 0xffff:x}:{i & 0xffff:x}"


def in_parallel(work, items, threads=16):
    """work(item) for every item on `threads` threads; the results in order."""
    results = [None] * len(items)
    lock = threading.Lock()
    next_item = [0]

    def worker():
        while True:
            with lock:
                i = next_item[0]
                next_item[0] += 1
            if i >= len(items):
                return
            try:
                results[i] = work(items[i])
            except OSError as e:
                results[i] = e

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return results


VISITOR = "2001:db8:52::7"  # another /64 than the flood's


def v6_session_flood(ready):
    """A visitor opens the sign-in form; then the store's capacity and 50
    more anonymous sign-in pages, each from its own address of one /64 on
    a new connection; then the visitor signs in."""
    cookie, token = sign_in_form(source=VISITOR)
    if not cookie or not token:
        return "visitor got no sign-in form"
    ready(Share())
    total = int(sys.argv[5]) + 50
    request = b"GET /login HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n"
    statuses = in_parallel(lambda i: exchange(request, source=in_64(i + 1))[0], list(range(total)))
    answered = statuses.count("200")
    if answered != total:
        return f"flood answered {answered} of {total}"
    status, fields, _ = post_sign_in(cookie, token, source=VISITOR)
    if status == "303" and fields.get("location") == "/":
        return "visitor signed in"
    return f"visitor {status}"


class Attempts:
    """One address's wrong sign-ins on one keep-alive connection: the sign-in
    page, then a wrong password with each token its answer gives, until one
    is refused (429: the address is locked out, or the throttle is full)."""

    def __init__(self, source, posts=None):
        self.sock = connect(source=source)
        self.posts = posts  # how many to send at most
        self.posted = 0
        self.cookie = None
        self.buf = b""
        self.sock.sendall(b"GET /login HTTP/1.1\r\nHost: console\r\n\r\n")
        self.sock.setblocking(False)

    def post(self, token):
        form = urllib.parse.urlencode({"username": sys.argv[3], "password": "wrong", "csrf_token": token})
        self.sock.setblocking(True)
        self.sock.sendall(f"POST /login HTTP/1.1\r\nHost: console\r\nCookie: {self.cookie}\r\n"
                          f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(form)}\r\n"
                          f"\r\n{form}".encode())
        self.sock.setblocking(False)

    def read(self):
        """None while under way, then the last status (or "closed")."""
        try:
            data = self.sock.recv(1 << 16)
        except BlockingIOError:
            return None
        except OSError:
            data = b""
        if not data:
            return "closed"
        self.buf += data
        head, sep, body = self.buf.partition(b"\r\n\r\n")
        length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        if not sep or not length or len(body) < int(length.group(1)):
            return None
        self.buf = body[int(length.group(1)):]
        status = head[9:12].decode("latin-1")
        cookie = re.search(rb"(?i)\r\nset-cookie: *([^;\r]+)", head)
        if cookie and not self.cookie:
            self.cookie = cookie.group(1).decode("latin-1")
        token = re.search(rb'name="csrf_token" value="([^"]+)"', body)
        if status != "200" or not token or not self.cookie:
            return status
        if self.posts is not None and self.posted >= self.posts:
            self.token = token.group(1).decode()
            return "ready"
        self.posted += 1
        try:
            self.post(token.group(1).decode())
        except OSError:
            return "closed"
        return None


def until_ended(attempts, limit):
    """Reads the attempts until each has ended (or `limit` seconds pass):
    their last statuses."""
    sel = selectors.DefaultSelector()
    for a in attempts:
        sel.register(a.sock, selectors.EVENT_READ, a)
    ended = []
    deadline = time.time() + limit
    while sel.get_map() and time.time() < deadline:
        for key, _ in sel.select(timeout=0.1):
            status = key.data.read()
            if status:
                sel.unregister(key.fileobj)
                ended.append(status)
    sel.close()
    return ended


def v6_throttle_fill(locked, held):
    """Addresses of one /64 fill the sign-in throttle: `locked` of them fail
    sign-ins until refused (locked out after five), and then `held` more
    each fail one at once, in flight while they wait for verification
    behind each other (together, more than the throttle keeps; held, fewer
    than the connection table). Then the administrator signs in from
    another /64 with the right password."""
    def case(ready):
        ready(Share())
        # On 4 verifier threads, a few seconds for five failures each.
        lockers = [Attempts(in_64(i + 1)) for i in range(locked)]
        ended = until_ended(lockers, FLOOD_TIME)
        for a in lockers:
            a.sock.close()
        if ended != ["429"] * locked:
            return f"flood addresses ended {sorted(set(ended))}, {len(ended)} of {locked}"
        # Each with its sign-in page, then all attempts at once, and the
        # administrator's soon after (a page later): before many are
        # verified. Were the administrator let in before the throttle fills,
        # its attempt would wait for the flood's verifications instead.
        flight = [Attempts(in_64(locked + i + 1), posts=0) for i in range(held)]
        if until_ended(flight, WATCH_TIME) != ["ready"] * held:
            return "a flood address got no sign-in form"
        for a in flight:
            a.post(a.token)
        cookie, token = sign_in_form(source=VISITOR)
        status, fields, _ = post_sign_in(cookie, token, source=VISITOR)
        for a in flight:
            a.sock.close()
        if status == "303" and fields.get("location") == "/":
            return "administrator signed in"
        return f"administrator {status}"
    return case


# ---------------------------------------------------------------- users on slow links

# The legitimate cases run where the namespace's TCP buffers are small (as
# on a real link, where a slow reader shows as a full send buffer), and read
# their socket at a fixed rate with a small receive buffer of their own.
SLOW_BUFFER = 8192  # the readers' SO_RCVBUF
READ_LIMIT = ANSWER_WAIT  # seconds a reader waits for a byte before it calls the answer stalled
PAGE = "/scans"  # the signed-in page of about 1.5 MB the rows' daemon script gives


class Pace:
    """A fixed reading rate: after a piece of n bytes, the reader waits
    until n / rate seconds have passed since the last piece was due."""

    def __init__(self, rate):
        self.rate = rate
        self.due = time.time()

    def wait(self):
        delay = self.due - time.time()
        if delay > 0:
            time.sleep(delay)
        self.due = max(self.due, time.time())

    def took(self, n):
        self.due += n / self.rate


class Fetch:
    """One answer over HTTP/1.1 read at a fixed rate: its status ("closed"
    when none came), declared length, body bytes, and when it ended."""

    def __init__(self, path, cookie, rate, source=None, piece=4096):
        self.status = "closed"
        self.length = None
        self.got = 0
        self.error = ""
        began = time.time()
        try:
            s = tcp(source, timeout=READ_LIMIT, receive_buffer=SLOW_BUFFER)
        except OSError as e:
            self.error = type(e).__name__
            self.seconds = time.time() - began
            return
        pace = Pace(rate)
        head = b""
        try:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\n"
                      f"Connection: close\r\n\r\n".encode())
            while True:
                pace.wait()
                data = s.recv(piece)
                if not data:
                    break
                pace.took(len(data))
                if self.length is None:
                    head += data
                    if b"\r\n\r\n" not in head:
                        continue
                    head, _, data = head.partition(b"\r\n\r\n")
                    self.status = head[9:12].decode("latin-1")
                    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                    self.length = int(length.group(1)) if length else 0
                self.got += len(data)
                if self.got >= self.length:
                    break
        except OSError as e:
            self.error = type(e).__name__
        s.close()
        self.seconds = time.time() - began

    def kind(self):
        """whole, cut (a 200 whose body ends early), refused (another
        status) or unanswered (no head at all)."""
        if self.status == "closed":
            return "unanswered"
        if self.status != "200":
            return "refused"
        return "whole" if self.got >= self.length else "cut"

    def describe(self):
        if self.kind() == "cut":
            return f"cut at {self.got} of {self.length} bytes after {self.seconds:.1f} s" + \
                   (f" ({self.error})" if self.error else "")
        if self.kind() == "unanswered":
            return f"unanswered after {self.seconds:.1f} s" + (f" ({self.error})" if self.error else "")
        return f"{self.kind()} ({self.status}) after {self.seconds:.1f} s"


def slow_page(rate):
    """A signed-in page over HTTP/1.1 read at `rate` bytes a second."""
    def case(ready):
        cookie = signed_in_cookie()
        ready()
        fetch = Fetch(PAGE, cookie, rate)
        print(f"figure: {fetch.describe()}", flush=True)
        return "whole" if fetch.kind() == "whole" else fetch.describe()
    return case


class SlowH2(H2):
    """An HTTP/2 client on a slow link: reads its socket at `rate` bytes a
    second, `piece` at a time, and opens the windows as it takes DATA, as a
    browser does. Notes when each stream ended."""

    def __init__(self, rate, source=None, piece=4096, receive_buffer=SLOW_BUFFER):
        super().__init__(receive_buffer=receive_buffer, source=source)
        self.pace = Pace(rate)
        self.piece = piece
        self.ended_at = {}
        self.stalled = False  # nothing came for quiet_limit
        self.quiet_limit = READ_LIMIT
        self.error = ""  # how the connection ended, when not by the console's close

    def on_frame(self, f, length):
        if isinstance(f, DataFrame) and length:
            if "END_STREAM" not in f.flags:
                self.send(frame(8, 0, f.stream_id, struct.pack(">I", length)))
            self.send(frame(8, 0, 0, struct.pack(">I", length)))
        elif isinstance(f, PingFrame) and "ACK" not in f.flags:
            self.send(frame(6, 1, 0, f.opaque_data))
        if f.stream_id and (f.stream_id in self.ended or f.stream_id in self.reset):
            self.ended_at.setdefault(f.stream_id, time.time())

    def pump(self, until, limit):
        """Reads at the pace until `until()` holds, the server closes or
        nothing comes for quiet_limit, or `limit` seconds pass."""
        deadline = time.time() + limit
        quiet_since = time.time()
        while not until() and not self.closed and time.time() < deadline:
            self.pace.wait()
            # Over TLS, what is left of a record already read is not the socket's to signal.
            buffered = TLS and self.sock.pending()
            ready, _, _ = select.select([self.sock], [self.sock] if self.pending else [], [],
                                        0 if buffered else 0.2)
            self.flush()
            if not ready and not buffered:
                if time.time() - quiet_since > self.quiet_limit:
                    self.stalled = True
                    break
                continue
            try:
                data = self.sock.recv(self.piece)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError as e:
                self.error = type(e).__name__
                data = b""
            if not data:
                self.closed = True
                break
            quiet_since = time.time()
            self.pace.took(len(data))
            self.feed(data)
            self.flush()
        return until()

    def outcome(self, stream, began):
        """whole, or how the stream's answer ended."""
        got, length = self.data.get(stream, 0), self.length.get(stream)
        at = self.ended_at.get(stream, time.time()) - began
        if stream in self.reset:
            return f"reset (code {self.reset[stream]}) at {got} of {length} bytes after {at:.1f} s"
        if stream in self.ended and self.status.get(stream) == "200" and got == length:
            return "whole"
        if stream in self.ended:
            return f"{self.status.get(stream)} with {got} of {length} bytes after {at:.1f} s"
        state = ("closed" + (f" ({self.error})" if self.error else "") if self.closed else
                 "stalled" if self.stalled else "under way")
        return f"{state} at {got} of {length} bytes after {at:.1f} s"


def page_request(conn, stream, path, cookie):
    """A GET on an HTTP/2 connection, its head sent whole (no HPACK indexing
    across streams, so that any order of requests decodes)."""
    fields = [(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "console")]
    if cookie:
        fields.append(("cookie", cookie))
    conn.send(frame(1, 0x5, stream, Encoder().encode(fields)))


def small_behind_page(rate, after=3.0, within=10.0, limit=ANSWER_WAIT):
    """On one HTTP/2 connection read at `rate`: the page, then `after`
    seconds into it GET /healthz, which must be answered once what the TCP
    buffers hold ahead of it is read, not when the page is done: with at
    most `within` seconds of the page at `rate` read after it was asked.
    Judged by the bytes read, not the seconds they took (a loaded machine
    reads slower than its rate); waits up to `limit`."""
    ahead = int(within * rate)

    def case(ready):
        cookie = signed_in_cookie()
        ready()
        c = SlowH2(rate)
        began = time.time()
        page_request(c, 1, PAGE, cookie)
        c.pump(lambda: False, after)
        asked = time.time()
        before = c.data.get(1, 0)
        page_request(c, 3, "/healthz", None)
        c.pump(lambda: c.done(3), limit)
        if 3 in c.ended and c.status.get(3) == "200":
            read = c.data.get(1, 0) - before
            print(f"figure: /healthz answered {c.ended_at[3] - asked:.1f} s after it was asked, {read} bytes of the "
                  f"page read meanwhile; page: {c.outcome(1, began)}", flush=True)
            c.sock.close()
            return (f"answered with at most {ahead} bytes of the page ahead" if read <= ahead else
                    f"answered after {read} bytes of the page")
        c.sock.close()
        return f"/healthz unanswered after {time.time() - asked:.1f} s (page: {c.outcome(1, began)})"
    return case


def two_pages(rate, limit=240.0):
    """Two signed-in pages at once on one HTTP/2 connection read together
    at `rate`: both must arrive whole (waited for up to `limit` seconds,
    some four times what the pages take at the rate)."""
    def case(ready):
        cookie = signed_in_cookie()
        ready()
        c = SlowH2(rate)
        began = time.time()
        page_request(c, 1, PAGE, cookie)
        page_request(c, 3, PAGE, cookie)
        c.pump(lambda: c.done(1) and c.done(3), limit)
        seen = [c.outcome(1, began), c.outcome(3, began)]
        c.sock.close()
        print(f"figure: {'; '.join(seen)}; {time.time() - began:.1f} s", flush=True)
        return "both whole" if seen == ["whole", "whole"] else "; ".join(seen)
    return case


def many_users(users, rate, prefix="127.0.0."):
    """`users` clients, each from its own address, each fetching the page
    at once over HTTP/1.1 and reading it at `rate`: none may be cut
    part-way, and at least three quarters arrive whole (the rest may be
    refused before any byte)."""
    def case(ready):
        cookie = signed_in_cookie()
        ready()
        start = threading.Barrier(users)

        def one(i):
            start.wait()
            return Fetch(PAGE, cookie, rate, source=f"{prefix}{10 + i}", piece=8192)

        fetches = in_parallel(one, list(range(users)), threads=users)
        kinds = [f.kind() if isinstance(f, Fetch) else "unanswered" for f in fetches]
        counts = {k: kinds.count(k) for k in ("whole", "cut", "refused", "unanswered")}
        cuts = [f.describe() for f in fetches if isinstance(f, Fetch) and f.kind() == "cut"]
        print(f"figure: {counts['whole']} whole, {counts['cut']} cut part-way, {counts['refused']} refused, "
              f"{counts['unanswered']} unanswered" + (f" (first cut: {cuts[0]})" if cuts else ""), flush=True)
        need = (3 * users + 3) // 4
        if counts["cut"] == 0 and counts["whole"] >= need:
            return f"none cut, at least {need} of {users} whole"
        return f"{counts['cut']} cut, {counts['whole']} of {users} whole"
    return case


class EmptyFlood(threading.Thread):
    """`rate` new connections a second from `source` that never send a byte,
    each held until the console closes it."""

    def __init__(self, rate, source):
        super().__init__(daemon=True)
        self.rate, self.source = rate, source
        self.stop = threading.Event()
        self.opened = 0
        self.closed_by_console = 0

    def run(self):
        sel = selectors.DefaultSelector()
        began = time.time()
        while not self.stop.is_set():
            while self.opened < (time.time() - began) * self.rate:
                s = socket.socket(FAMILY, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.bind((self.source, 0))
                    s.connect_ex((HOST, PORT))
                    sel.register(s, selectors.EVENT_READ)
                except OSError:
                    s.close()
                self.opened += 1
            for key, _ in sel.select(timeout=0.0025):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.closed_by_console += 1
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()


def download_beside_empty_flood(rate, flood_rate, limit=240.0):
    """An HTTP/2 download read at `rate` from one address while another
    opens `flood_rate` empty connections a second: the download arrives
    whole (waited for up to `limit` seconds, some ten times what it takes
    at the rate)."""
    def case(ready):
        cookie = signed_in_cookie()
        ready()
        c = SlowH2(rate, source="127.0.0.2")
        began = time.time()
        page_request(c, 1, PAGE, cookie)
        c.pump(lambda: 1 in c.status or c.done(1), READ_LIMIT)
        flood = EmptyFlood(flood_rate, "127.0.0.3")
        flood.start()
        c.pump(lambda: c.done(1), limit)
        flood.stop.set()
        flood.join()
        seen = c.outcome(1, began)
        c.sock.close()
        print(f"figure: download {seen}, {time.time() - began:.1f} s; {flood.opened} empty connections opened, "
              f"{flood.closed_by_console} closed by the console", flush=True)
        return "download whole" if seen == "whole" else f"download {seen}"
    return case


# ---------------------------------------------------------------- costs no budget counted

def cpu_seconds(pid="self"):
    """A process's user and system time from /proc/PID/stat (this one's
    unless given), its children's that it waited for included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def report_counts(counts, lock, done, workers):
    """A flood process's report: a line of its counts for each line its
    parent writes, until its standard input ends; then `done` is set, its
    `workers` end, and the last line is returned."""
    def line():
        with lock:
            return (f"sent {counts['sent']} answered {counts['answered']} closed {counts['closed']} "
                    f"cpu {cpu_seconds():.3f} at {time.monotonic():.3f}")

    for _ in sys.stdin:
        print(line(), flush=True)
    ended = line()
    done.set()
    for t in workers:
        t.join()
    return ended


def settled_cpu_seconds(pid, quiet=0.3, limit=30):
    """A process's CPU time once it has worked through what it was sent:
    read until two reads `quiet` seconds apart are within two clock ticks
    (for at most `limit` seconds)."""
    tick = 1 / os.sysconf("SC_CLK_TCK")
    last = cpu_seconds(pid)
    until = time.time() + limit
    while time.time() < until:
        time.sleep(quiet)
        now = cpu_seconds(pid)
        if now - last <= 2 * tick:
            return now
        last = now
    return last


def ffdhe_hello():
    """A TLS 1.3 ClientHello offering only ffdhe8192, made once by `openssl
    s_client` against a listener of our own (on the console's address) and
    replayed byte for byte: the attacker computes nothing more."""
    listener = socket.socket(FAMILY, socket.SOCK_STREAM)
    listener.bind((HOST, 0))
    listener.listen(1)
    listener.settimeout(10)
    client = subprocess.Popen(["openssl", "s_client", "-connect", f"{HOST}:{listener.getsockname()[1]}",
                               "-tls1_3", "-groups", "ffdhe8192", "-noservername"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hello = b""
    try:
        s, _ = listener.accept()
        s.settimeout(10)
        while len(hello) < 5 or len(hello) < 5 + struct.unpack(">H", hello[3:5])[0]:
            data = s.recv(65536)
            if not data:
                break
            hello += data
        s.close()
    finally:
        listener.close()
        client.kill()
        client.wait()
    if len(hello) < 5 or hello[0] != 0x16:
        raise SystemExit(f"no ClientHello captured ({len(hello)} bytes)")
    return hello


def reset(sock):
    """Closes with a reset (SO_LINGER 0), as a client that has gone."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def ffdhe_in_flight(count):
    """`count` replayed ffdhe8192-only ClientHellos kept in flight: each
    connection is reset once the console has answered its hello (or
    refused it) and another opened at once, while the normal client tries
    over TLS."""
    def case(ready):
        hello = ffdhe_hello()
        sel = selectors.DefaultSelector()
        answered = [0]

        def add():
            try:
                s = tcp(timeout=10)
                s.sendall(hello)
            except OSError:
                return
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)

        began = cpu_seconds()
        for _ in range(count):
            add()
        ready(Share())
        while normal.is_alive():
            for key, _ in sel.select(timeout=0.2):
                sel.unregister(key.fileobj)
                reset(key.fileobj)
                answered[0] += 1
            while len(sel.get_map()) < count:
                add()
        for key in list(sel.get_map().values()):
            reset(key.fileobj)
        sel.close()
        print(f"figure: {answered[0]} hellos answered or refused", flush=True)
        print(f"attacker cpu: {cpu_seconds() - began:.2f}", flush=True)
        return f"{count} ffdhe hellos kept in flight"
    return case


def ffdhe_burst(count):
    """`count` replayed ffdhe8192-only ClientHellos at once from FLOOD_SOURCE
    (a client of its own, whose handshake turns they use up), every
    connection then reset; then the normal client tries over TLS."""
    def case(ready):
        hello = ffdhe_hello()
        began = cpu_seconds()
        socks = []
        for _ in range(count):
            try:
                s = tcp(source=FLOOD_SOURCE, timeout=10)
                s.sendall(hello)
                socks.append(s)
            except OSError:
                break
        for s in socks:
            reset(s)
        print(f"figure: {len(socks)} hellos sent", flush=True)
        print(f"attacker cpu: {cpu_seconds() - began:.2f}", flush=True)
        if len(socks) < count:
            return f"only {len(socks)} of {count} hellos sent"
        ready(Share())
        return f"{count} ffdhe hellos in one burst"
    return case


def heads_and_bodies(count, heads=24, period=5.0, hold=11.0):
    """`count` anonymous HTTP/2 connections with SETTINGS_INITIAL_WINDOW_SIZE
    0, each with two GETs whose answers stall (the connection's two turns),
    then complete heads of 100 fields `a: ` (a byte each on the wire through
    HPACK's table) up to `heads` (the console refuses what its head budget
    does not admit), left queued, and on two queued POSTs DATA up to the
    connection's window. Every `period` seconds what the console reset is
    opened again and the windows it gave back filled, and a closed
    connection is opened again; for `hold` seconds and until the normal
    client is done."""
    # By hand: hpack's encoder adds an empty value to its table each time it
    # meets one. :method from the static table (GET 2, POST 3), :scheme
    # http (6), :path and :authority as literals not indexed; the first
    # block of a connection puts `a: ` in the dynamic table (index 62), and
    # every other field is that index, one byte.
    def block(method, first=False):
        pseudo = bytes([0x82 if method == "GET" else 0x83, 0x86, 0x04, 8]) + b"/healthz" + bytes([0x01, 7]) + b"console"
        return pseudo + (bytes([0x40, 1]) + b"a" + bytes([0]) + bytes([0xBE]) * 99 if first else bytes([0xBE]) * 100)

    first, get, post = block("GET", True), block("GET"), block("POST")

    class Flooder(H2):
        def __init__(self):
            super().__init__(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
            self.next_id = 1
            self.opened = set()
            self.posts = set()
            self.sent = {0: 0}  # DATA sent per stream (0: the connection)
            self.open(first, True)
            self.open(get, True)
            self.top_up()

        def open(self, block, ends):
            self.send(frame(1, 0x5 if ends else 0x4, self.next_id, block))
            self.opened.add(self.next_id)
            if not ends:
                self.posts.add(self.next_id)
                self.sent[self.next_id] = 0
            self.next_id += 2

        def top_up(self):
            gone = {s for s in self.opened if s in self.reset or s in self.ended}
            self.opened -= gone
            self.posts -= gone
            while len(self.posts) < 2:
                self.open(post, False)
            while len(self.opened) < heads:
                self.open(get, True)
            window = 65535 + self.windows.get(0, 0) - self.sent[0]
            for s in sorted(self.posts):
                n = min(window, 65535 + self.windows.get(s, 0) - self.sent[s])
                while n > 0:
                    piece = min(n, 16384)
                    self.send(frame(0, 0, s, b"x" * piece))
                    self.sent[s] += piece
                    self.sent[0] += piece
                    window -= piece
                    n -= piece

    def case(ready):
        cookie = signed_in_cookie()
        conns = open_all(count, Flooder)
        if len(conns) < count:
            return f"only {len(conns)} of {count} connections opened"
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        began = time.time()
        next_top_up = began + period
        reopened = 0
        while time.time() < began + hold or not started.is_set() or normal.is_alive():
            if not started.is_set() and not any(c.pending for c in conns):
                ready(Share(cookie))
            if time.time() >= next_top_up:
                next_top_up += period
                for i, c in enumerate(conns):
                    if c.closed:
                        sel.unregister(c.sock)
                        c.sock.close()
                        try:
                            conns[i] = Flooder()
                        except OSError:
                            continue
                        sel.register(conns[i].sock, selectors.EVENT_READ, conns[i])
                        reopened += 1
                    else:
                        c.top_up()
            for key, _ in sel.select(timeout=0.1):
                key.data.read()
            for c in conns:
                c.flush()
        sel.close()
        held = sum(len(c.opened - set(c.reset) - c.ended) for c in conns)
        refused = sum(1 for c in conns for code in c.reset.values() if code == 7)
        for c in conns:
            c.sock.close()
        print(f"figure: {held} streams held at the end, {refused} refused, "
              f"{sum(c.sent[0] for c in conns) >> 20} MiB of DATA sent, {reopened} connections reopened", flush=True)
        return f"{count} connections of queued heads and bodies"
    return case


def bad_token_uploads(count, files=8, size=2_097_152, limit=90):
    """`count` signed-in multipart posts to /admin/mibs/validate at once,
    each of `files` files of `size` bytes (the bundle's limit) after a bogus
    request token: each must be refused (403, or 503 before its body is
    read). One loop sends them a piece at a time in turn, so that no upload
    is starved by the others on this side, and reads each answer as soon as
    it comes (and stops sending that upload then)."""
    def case(ready):
        cookie = signed_in_cookie()
        boundary = "corvane-hostile-upload"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n"
                f"bogus-token\r\n").encode()
        content = (b"-- not a MIB module\n" * (size // 20 + 1))[:size]
        for i in range(files):
            body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"mib_files\"; "
                     f"filename=\"BIG-{i}-MIB.mib\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
            body += content + b"\r\n"
        body += f"--{boundary}--\r\n".encode()
        request = memoryview((f"POST /admin/mibs/validate HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\n"
                              f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                              f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
        sel = selectors.DefaultSelector()
        sent, answers = {}, {}
        for _ in range(count):
            s = connect()
            s.setblocking(False)
            sent[s], answers[s] = 0, b""
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        ready(Share(cookie))
        statuses = []

        def finish(s):
            answer = answers[s]
            statuses.append(answer[9:12].decode("latin-1") if answer.startswith(b"HTTP/1.1 ") else "closed")
            sel.unregister(s)
            s.close()

        deadline = time.time() + limit
        while sel.get_map() and time.time() < deadline:
            for key, mask in sel.select(timeout=0.5):
                s = key.fileobj
                if mask & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except (BlockingIOError, ssl.SSLWantReadError):
                        data = None
                    except OSError:
                        data = b""
                    if data:
                        answers[s] += data
                    if data == b"" or b"\r\n" in answers[s]:
                        finish(s)
                        continue
                if mask & selectors.EVENT_WRITE:
                    try:
                        sent[s] += s.send(request[sent[s]:sent[s] + 262144])
                    except (BlockingIOError, ssl.SSLWantWriteError):
                        pass
                    except OSError:
                        sent[s] = len(request)  # closed by the console: its answer, if any, is read
                    if sent[s] >= len(request):
                        sel.modify(s, selectors.EVENT_READ)
        for key in list(sel.get_map().values()):
            statuses.append("unanswered")
            key.fileobj.close()
        sel.close()
        seen = " ".join(f"{statuses.count(x)}x{x}" for x in sorted(set(statuses)))
        print(f"figure: {seen}", flush=True)
        if all(s in ("403", "503") for s in statuses):
            return f"{count} uploads refused"
        return seen
    return case


# ---------------------------------------------------------------- costs the engine pays before it counts them

def send_pending(conn):
    """Sends what it can of a non-blocking connection's `pending` bytes; a
    failed send sets `gone`."""
    try:
        n = conn.sock.send(conn.pending)
    except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
        return
    except OSError:
        conn.gone = True
        return
    conn.pending = conn.pending[n:]


def read_frames(conn, on_frame):
    """Reads what a non-blocking connection (`sock`, `inbox`, `gone`) has,
    16 reads at most, and hands each whole frame to on_frame(kind, flags,
    payload); a frame for which it answers True, or the connection's end,
    sets `gone`."""
    for _ in range(16):
        data = recv_ready(conn.sock, 65536)
        if data is None:
            return
        if not data:
            conn.gone = True
            return
        conn.inbox += data
        at = 0
        while len(conn.inbox) - at >= 9:
            length = int.from_bytes(conn.inbox[at:at + 3], "big")
            if len(conn.inbox) - at < 9 + length:
                break
            if on_frame(conn.inbox[at + 3], conn.inbox[at + 4], conn.inbox[at + 9:at + 9 + length]):
                conn.gone = True
                return
            at += 9 + length
        conn.inbox = conn.inbox[at:]


def hpack_int(value, bits, flags=0):
    """An HPACK integer with a `bits`-bit prefix, `flags` in the first byte's other bits."""
    top = (1 << bits) - 1
    if value < top:
        return bytes([flags | value])
    out = [flags | top]
    value -= top
    while value >= 128:
        out.append(value & 127 | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_references(connections, value=4000, hold=10.0, bound=3.0, where="head"):
    """`connections` anonymous HTTP/2 connections (over TLS with --tls,
    from FLOOD_SOURCE), each putting one field of `value` bytes in HPACK's
    table with its first stream, then sending HEADERS frames of 16 KB made
    of one-byte references to it (about 64 MB of field values each once
    decoded), each frame a new stream, as fast as the console takes them.
    A connection the console ends (closed, or a GOAWAY) is opened again at
    once. For `hold` seconds and until the normal client is done; the
    outcome weighs the console's CPU (given --console-pid) against this
    process's over the attack: at most `bound` console seconds per
    attacker second. `where` the references go: "head"; "trailers" (each
    stream a POST to /login with a small head and one DATA frame, the
    references in its trailers); "invalid" (after a field nghttp2 refuses,
    an upper-case name, with seven CONTINUATION frames of references after
    the HEADERS)."""
    # :method GET and :scheme http from the static table, :path and
    # :authority literal, not indexed; then `x-filler` with incremental
    # indexing (index 62 from then on).
    pseudo = bytes([0x82, 0x86, 0x04, 8]) + b"/healthz" + bytes([0x01, 7]) + b"console"
    first = pseudo + bytes([0x40, 8]) + b"x-filler" + hpack_int(value, 7) + b"a" * value
    references = pseudo + bytes([0xBE]) * (16384 - len(pseudo))
    post = bytes([0x83, 0x86, 0x04, 6]) + b"/login" + bytes([0x01, 7]) + b"console"
    invalid = pseudo + bytes([0x00, 5]) + b"X-Bad" + bytes([1]) + b"v"
    invalid += bytes([0xBE]) * (16384 - len(invalid))

    def stream(sid):
        if where == "trailers":
            return (frame(1, 0x4, sid, post) + frame(0, 0, sid, b"x")
                    + frame(1, 0x5, sid, bytes([0xBE]) * 16384))
        if where == "invalid":
            return (frame(1, 0x1, sid, invalid) + b"".join(frame(9, 0, sid, bytes([0xBE]) * 16384) for _ in range(6))
                    + frame(9, 0x4, sid, bytes([0xBE]) * 16384))
        return frame(1, 0x5, sid, references)
    sent = [0]

    class Attacker:
        def __init__(self):
            self.sock = connect(source=FLOOD_SOURCE, context=H2_TLS_CONTEXT)
            self.sock.setblocking(False)
            self.next_id = 3
            self.pending = PREFACE + SettingsFrame(0).serialize() + frame(1, 0x5, 1, first)
            self.inbox = b""
            self.gone = False

        def flush(self):
            if not self.pending:
                self.pending = stream(self.next_id)
                self.next_id += 2
                sent[0] += 1
            send_pending(self)

        def read(self):
            """What the console says is only looked at for a GOAWAY."""
            read_frames(self, lambda kind, flags, payload: kind == 7)

    def case(ready):
        cookie = signed_in_cookie()
        console_began = cpu_seconds(CONSOLE_PID) if CONSOLE_PID else 0.0
        began = cpu_seconds()
        sel = selectors.DefaultSelector()
        opened = [0]

        def add():
            try:
                a = Attacker()
            except OSError:
                return False
            opened[0] += 1
            sel.register(a.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, a)
            return True

        if sum(add() for _ in range(connections)) < connections:
            return f"only {len(sel.get_map())} of {connections} connections opened"
        until = time.time() + hold
        ready(Share(cookie))
        while time.time() < until or normal.is_alive():
            for key, mask in sel.select(timeout=0.1):
                a = key.data
                if mask & selectors.EVENT_READ:
                    a.read()
                if mask & selectors.EVENT_WRITE and not a.gone:
                    a.flush()
                if a.gone:
                    sel.unregister(a.sock)
                    a.sock.close()
            while len(sel.get_map()) < connections and add():
                pass
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        attacker = cpu_seconds() - began
        print(f"attacker cpu: {attacker:.2f}", flush=True)
        if not CONSOLE_PID:
            return f"{sent[0]} frames of references sent"
        # What the console still had of the attack to work through: until
        # it is done with it.
        console = settled_cpu_seconds(CONSOLE_PID) - console_began
        ratio = console / max(attacker, 0.01)
        print(f"figure: console CPU per attacker CPU {ratio:.1f} (console {console:.1f} s, attacker {attacker:.2f} s); "
              f"{sent[0]} frames of references sent on {opened[0]} connections", flush=True)
        if ratio <= bound:
            return f"console CPU per attacker CPU at most {bound:g}"
        return f"console CPU per attacker CPU {ratio:.1f}"
    return case


def unread_pages_reopened(count, streams=2, path="/scans", settle=SETTLE):
    """`count` signed-in HTTP/2 connections (over TLS with --tls, from
    FLOOD_SOURCE) that never read, each with `streams` GETs of the large
    page; one the console closes is opened again at once (its close seen by
    poll, without reading). Held for `settle` seconds, then while the normal
    client tries."""
    events = select.POLLRDHUP | select.POLLHUP | select.POLLERR

    def case(ready):
        cookie = signed_in_cookie()
        held = {}
        poller = select.poll()
        reopened = [0]

        def add():
            try:
                c = H2(source=FLOOD_SOURCE)
                open_streams(c, streams, path, [("cookie", cookie)])
            except OSError:
                return False
            held[c.sock.fileno()] = c
            poller.register(c.sock, events)
            return True

        if sum(add() for _ in range(count)) < count:
            return f"only {len(held)} of {count} connections opened"
        began = time.time()
        while not started.is_set() or normal.is_alive():
            if time.time() >= began + settle:
                ready(Share(cookie))
            for c in held.values():
                if c.pending:
                    c.flush()
            for fd, _ in poller.poll(200):
                poller.unregister(fd)
                held.pop(fd).sock.close()
                reopened[0] += 1
                add()
        for c in held.values():
            c.sock.close()
        print(f"figure: {reopened[0]} connections closed by the console and opened again", flush=True)
        return f"{count} connections of {streams} unread pages"
    return case


def cancelled_uploads(count, piece=1000, pause=0.05):
    """On one HTTP/2 connection, `count` times: POST /login with its head
    and the body's first bytes, `pause` seconds for its handler to be
    reading the body, then `piece` bytes more of it and RST_STREAM (CANCEL)
    in one write. Then GET /healthz on the same connection must be
    answered 200."""
    form = b"username=admin&password="
    fields = [(":method", "POST"), (":scheme", "http"), (":path", "/login"), (":authority", "console"),
              ("content-type", "application/x-www-form-urlencoded"),
              ("content-length", str(len(form) + 2 * piece))]

    def case(ready):
        ready()
        c = H2()
        if not pump([c], lambda: c.got_settings or c.closed, WATCH_TIME):
            return "no SETTINGS from the console"
        sent = 0  # DATA bytes on the connection, against its window
        for i in range(count):
            stream = 2 * i + 1
            need = len(form) + piece
            if not pump([c], lambda: c.closed or 65535 + c.windows.get(0, 0) - sent >= need, 5):
                return f"the connection's window stayed shut after {i} cancelled uploads"
            if c.closed:
                return f"connection closed after {i} cancelled uploads"
            c.send(frame(1, 0x4, stream, Encoder().encode(fields)) + frame(0, 0, stream, form))
            pump([c], lambda: c.closed, pause)
            c.send(frame(0, 0, stream, b"x" * piece) + frame(3, 0, stream, struct.pack(">I", 8)))
            sent += need
        last = 2 * count + 1
        page_request(c, last, "/healthz", None)
        pump([c], lambda: c.done(last), WATCH_TIME)
        refused = sum(1 for s, code in c.reset.items() if s < last and code == 7)
        healthz = c.status.get(last) or (f"reset (code {c.reset[last]})" if last in c.reset else "none")
        print(f"figure: {count} uploads cancelled ({refused} of them refused), then /healthz: {healthz}", flush=True)
        c.sock.close()
        if c.status.get(last) == "200":
            return f"{count} uploads cancelled, then /healthz 200"
        if last in c.reset:
            return f"/healthz reset (code {c.reset[last]}) after {count} cancelled uploads"
        return f"/healthz {'closed' if c.closed else 'unanswered'} after {count} cancelled uploads"
    return case


def users_at_once(users, rate=None, path="/topology", limit=300.0, late=0):
    """`users` signed-in clients, each from its own address (127.0.0.10
    on) on an HTTP/2 connection of its own (over TLS with --tls), asking
    for `path` at the same moment and reading at `rate` bytes a second (as
    fast as they can when None), for up to `limit` seconds; then `late`
    more, at LAN speed, once every one of those has its answer begun (or
    ended). Each answer is whole, cut part-way (a 200 whose body did not
    all come), refused (another status, or REFUSED_STREAM before any head)
    or unanswered: with `late`, every one must be whole."""
    def case(ready):
        cookie = signed_in_cookie()
        ready()
        start = threading.Barrier(users + late)
        conns = {}

        def others_begun():
            return all(i in conns and (1 in conns[i].status or conns[i].done(1)) for i in range(users))

        def one(i):
            try:
                if rate and i < users:
                    c = SlowH2(rate, source=f"127.0.0.{10 + i}")
                else:
                    c = SlowH2(1e12, source=f"127.0.0.{10 + i}", piece=65536, receive_buffer=None)
            except OSError as e:
                start.abort()
                return "unanswered", f"no connection ({type(e).__name__})"
            try:
                start.wait(60)
            except threading.BrokenBarrierError:
                c.sock.close()
                return "unanswered", "not started (another user had no connection)"
            c.quiet_limit = limit  # a request waiting for room is not a stall
            if i >= users:
                deadline = time.time() + limit
                while not others_begun() and time.time() < deadline:
                    time.sleep(0.1)
            else:
                conns[i] = c
            began = time.time()
            page_request(c, 1, path, cookie)
            c.pump(lambda: c.done(1), limit)
            status, got, length = c.status.get(1), c.data.get(1, 0), c.length.get(1)
            if status == "200" and 1 in c.ended and got == length:
                kind = "whole"
            elif status is None:
                kind = "refused" if c.reset.get(1) == 7 else "unanswered"
            else:
                kind = "refused" if status != "200" else "cut"
            seen = (kind, c.outcome(1, began), length, c.ended_at.get(1, time.time()) - began)
            c.sock.close()
            return seen

        seen = in_parallel(one, list(range(users + late)), threads=users + late)
        kinds = [s[0] if isinstance(s, tuple) else "unanswered" for s in seen]
        counts = {k: kinds.count(k) for k in ("whole", "cut", "refused", "unanswered")}
        examples = {}  # the first of each kind but whole
        for s in seen:
            if isinstance(s, tuple) and s[0] != "whole":
                examples.setdefault(s[0], s[1])
        lengths = sorted({s[2] for s in seen if isinstance(s, tuple) and s[2]})
        slowest = max((s[3] for s in seen if isinstance(s, tuple) and s[0] == "whole"), default=0)
        print(f"figure: {counts['whole']} whole (the last after {slowest:.1f} s), {counts['cut']} cut part-way, "
              f"{counts['refused']} refused, {counts['unanswered']} unanswered; page of {lengths} bytes"
              + "".join(f"; a {k}: {v}" for k, v in sorted(examples.items())), flush=True)
        summary = (f"{counts['cut']} cut part-way, {counts['refused']} refused, {counts['unanswered']} unanswered, "
                   f"{counts['whole']} of {users + late} whole")
        if late:
            return f"{users + late} of {users + late} whole" if counts["whole"] == users + late else summary
        # What a slow link has not taken waits on disk: at any rate every page comes whole.
        return f"{users} of {users} whole" if counts["whole"] == users else summary
    return case


class DiskLoop(threading.Thread):
    """Buffered writes beside the console: `dd if=/dev/zero bs=4M` at nice
    10 into a file in `directory`, removed and written again until `stop` is
    set. Each file is at most 2,500 blocks and a quarter of what the
    filesystem has free, so the loop never fills it; the file goes at the
    end whatever happens."""

    def __init__(self, directory):
        super().__init__(daemon=True)
        self.name = os.path.join(directory, "beside-dd")
        fs = os.statvfs(directory)
        self.count = max(1, min(2500, fs.f_bavail * fs.f_frsize // 4 // (4 << 20)))
        self.stop = threading.Event()
        self.loops = 0
        self.run_now = None

    def run(self):
        while not self.stop.is_set():
            self.run_now = subprocess.Popen(["nice", "-n", "10", "dd", "if=/dev/zero", f"of={self.name}", "bs=4M",
                                             f"count={self.count}"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.run_now.wait()
            self.loops += 1
            try:
                os.unlink(self.name)
            except OSError:
                pass

    def end(self):
        self.stop.set()
        if self.run_now:
            self.run_now.terminate()
        self.join(30)
        try:
            os.unlink(self.name)
        except OSError:
            pass


def curl_users(users, rate, path="/topology", limit=300, disk=False):
    """`users` signed-in curl processes at once, each from its own address
    (127.0.0.10 on), each `curl --http2 --limit-rate RATE` for `path` (over
    TLS with --tls): curl's rate limit reads in bursts, as a browser on a
    slow link does. Each answer must be whole: curl exited 0 with a 200 and
    as many body bytes as its content-length. With `disk`, a loop of
    buffered writes (DiskLoop) runs in the state directory meanwhile: the
    console's own waits on the disk are not its users' stalls."""
    def case(ready):
        if not disk:
            return curl_run(ready)
        if not STATE_DIRECTORY:
            return "no --state-directory to write beside the console in"
        loop = DiskLoop(STATE_DIRECTORY)
        loop.start()
        try:
            return curl_run(ready)
        finally:
            loop.end()
            print(f"figure: {loop.loops} dd runs of {loop.count} blocks of 4 MiB beside", flush=True)

    def curl_run(ready):
        cookie = signed_in_cookie()
        ready()
        scheme = "https" if TLS else "http"
        host = f"[{HOST}]" if FAMILY == socket.AF_INET6 else HOST
        argv = ["curl", "--http2" if TLS else "--http2-prior-knowledge", "--insecure", "--silent", "--show-error",
                "--limit-rate", str(rate), "--max-time", str(limit), "--header", f"cookie: {cookie}",
                "--output", "/dev/null", "--write-out", "%{http_code} %{size_download} %header{content-length}"]
        began = time.time()
        runs = [subprocess.Popen(argv + ["--interface", f"127.0.0.{10 + i}", f"{scheme}://{host}:{PORT}{path}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(users)]
        seen = []
        for run in runs:
            out, err = run.communicate()
            seen.append((run.returncode, out.split(), err.strip()))
        took = time.time() - began
        whole = [rc == 0 and len(w) == 3 and w[0] == "200" and w[1] == w[2] for rc, w, _ in seen]
        others = [f"curl exit {rc}, {' '.join(w)} {err}".strip() for (rc, w, err), ok in zip(seen, whole) if not ok]
        print(f"figure: {sum(whole)} of {users} whole in {took:.1f} s" + "".join(f"; {o}" for o in others[:3]),
              flush=True)
        return f"{users} of {users} whole" if all(whole) else f"{users - sum(whole)} of {users} not whole"
    return case


# ---------------------------------------------------------------- what a request holds ends with it

def count_by(items):
    """Counts of `items`, as "3x503 1x200"."""
    return " ".join(f"{items.count(x)}x{x}" for x in sorted(set(items))) or "none"


def waiting_builds(count, streams=2, period=2.0, then="trickle", settle=4.0):
    """One anonymous GET of the large page (a 307: its path is noted as
    small), then `count` signed-in HTTP/2 connections (over TLS with --tls,
    from FLOOD_SOURCE) with SETTINGS_INITIAL_WINDOW_SIZE 0, each asking for
    the page `streams` times, every head sent within a few ms: admitted for
    the small size noted, most builds then find no room for the page and
    wait for it. Every `period` seconds each stream's window opens a byte.
    After `settle` seconds the normal client starts, and `then`: "trickle"
    goes on trickling until it is done; "close" closes every connection;
    "goaway" sends GOAWAY on each and leaves it open, its windows shut."""
    def case(ready):
        status, _, _ = exchange(f"GET {PAGE} HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n".encode(),
                                FLOOD_SOURCE)
        if status != "307":
            return f"anonymous {PAGE} answered {status}"
        cookie = signed_in_cookie()
        conns = open_all(count, lambda: H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, source=FLOOD_SOURCE))
        if len(conns) < count:
            return f"only {len(conns)} of {count} connections opened"
        began = time.time()
        ids = [open_streams(c, streams, PAGE, [("cookie", cookie)]) for c in conns]
        spread = time.time() - began
        sel = selectors.DefaultSelector()
        for i, c in enumerate(conns):
            sel.register(c.sock, selectors.EVENT_READ, i)

        def tally():
            heads = sum(1 for i, c in enumerate(conns) for s in ids[i] if s in c.status)
            resets = count_by([c.reset[s] for i, c in enumerate(conns) for s in ids[i] if s in c.reset])
            return (f"{heads} answers begun, streams reset {resets}, "
                    f"{sum(1 for c in conns if c.closed)} connections closed by the console")

        next_update = began + period
        at_settle = ""
        while not started.is_set() or normal.is_alive():
            if not started.is_set() and time.time() >= began + settle:
                at_settle = tally()
                if then == "close":
                    for c in conns:
                        if not c.closed:
                            sel.unregister(c.sock)
                        c.sock.close()
                elif then == "goaway":
                    for c in conns:
                        c.send(GoAwayFrame(0, last_stream_id=0, error_code=0).serialize())
                ready(Share(cookie))
            if then == "trickle" or not started.is_set():
                if time.time() >= next_update:
                    next_update += period
                    for i, c in enumerate(conns):
                        c.send(b"".join(frame(8, 0, s, struct.pack(">I", 1)) for s in ids[i]
                                        if not c.done(s)))
            if not sel.get_map():
                time.sleep(0.1)
                continue
            for key, _ in sel.select(timeout=0.1):
                c = conns[key.data]
                c.read()
                c.flush()
                if c.closed:
                    sel.unregister(c.sock)
        sel.close()
        print(f"figure: {count * streams} heads sent in {spread * 1000:.0f} ms; after {settle:g} s: {at_settle}"
              + ("" if then == "close" else f"; at the end: {tally()}"), flush=True)
        for c in conns:
            c.sock.close()
        done = {"trickle": "trickled", "close": "then closed", "goaway": "then GOAWAY"}[then]
        return f"{count} connections of {streams} waiting builds, {done}"
    return case


def table_waiting_for_room(streams=92, connections=1023, period=2.0, settle=3.0):
    """The large page fetched once (its size is noted for admission), then
    one signed-in HTTP/2 connection with SETTINGS_INITIAL_WINDOW_SIZE 0 and
    `streams` GETs of it: as many answers as the answer memory holds are
    built and trickled (each stream's window opens a byte every `period`
    seconds), the rest wait in admission. Then `connections` HTTP/1.1
    connections, the rest of the table, each GET the page and wait in
    admission; one that is answered (a 503) or closed is opened again at
    once. After `settle` seconds the normal client starts."""
    def case(ready):
        cookie = signed_in_cookie()
        request = f"GET {PAGE} HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\n\r\n".encode()
        status, _, _ = exchange(request[:-2] + b"Connection: close\r\n\r\n")
        if status != "200":
            return f"the page answered {status} before the flood"
        h2 = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
        ids = open_streams(h2, streams, PAGE, [("cookie", cookie)])

        next_update = [time.time() + period]

        def trickle():
            """Each begun answer's window opened a byte, every `period`."""
            if time.time() < next_update[0]:
                return
            next_update[0] += period
            h2.send(b"".join(frame(8, 0, s, struct.pack(">I", 1)) for s in ids if s in h2.status and not h2.done(s)))

        # In place once answers have begun and no more begin for a second.
        # The answers begun are trickled from the first (a loaded machine
        # may take longer than the stall time to begin them all).
        seen, quiet_since = 0, time.time()
        deadline = time.time() + WATCH_TIME
        while time.time() < deadline and not h2.closed and (not seen or time.time() - quiet_since < 1.0):
            pump([h2], lambda: len(h2.status) > seen or h2.closed, 0.2)
            if len(h2.status) > seen:
                seen, quiet_since = len(h2.status), time.time()
            trickle()
        held = len(h2.status)
        if h2.closed or not held:
            return f"HTTP/2 connection {'closed' if h2.closed else 'without answers'} before the table filled"

        def open_one():
            trickle()
            s = connect(timeout=10)
            s.sendall(request)
            return s

        socks = open_all(connections, open_one)
        if len(socks) < connections:
            return f"only {len(socks)} of {connections} connections opened"
        sel = selectors.DefaultSelector()
        sel.register(h2.sock, selectors.EVENT_READ, None)
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, s)
        seen_statuses = []
        began = time.time()
        while not started.is_set() or normal.is_alive():
            if not started.is_set() and time.time() >= began + settle:
                ready(Share(cookie))
            trickle()
            for key, _ in sel.select(timeout=0.1):
                if key.data is None:
                    h2.read()
                    h2.flush()
                    if h2.closed:
                        sel.unregister(h2.sock)
                    continue
                s = key.data
                data = recv_ready(s, 4096)
                if data is None:
                    continue
                seen_statuses.append(data[9:12].decode("latin-1") if data.startswith(b"HTTP/1.1 ") else "closed")
                sel.unregister(s)
                s.close()
                try:
                    n = open_one()
                except OSError:
                    continue
                n.setblocking(False)
                sel.register(n, selectors.EVENT_READ, n)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        print(f"figure: {held} of {streams} answers begun on the HTTP/2 connection "
              f"({sum(h2.data.values())} bytes taken, streams reset {count_by(list(h2.reset.values()))}"
              f"{', closed' if h2.closed else ''}); HTTP/1.1 requests ended {count_by(seen_statuses)}, "
              f"each opened again", flush=True)
        return f"{streams} streams and {connections} requests waiting for room"
    return case


def reset_pages(connections, heads=4, period=0.02, delay=0.0, settle=3.0, tries=40, path=PAGE, calm=False):
    """`connections` signed-in HTTP/2 connections (over TLS with --tls,
    from FLOOD_SOURCE), each every `period` seconds sending `heads` GETs of
    the large page and a RST_STREAM (CANCEL) for each: in the same write,
    or `delay` seconds after the heads. A connection the console ends (a
    close or a GOAWAY) is opened again. After `settle` seconds the normal
    client makes `tries` tries; the flood goes on until it is done. What is
    built for a stream its client has reset goes back with it. With `calm`,
    what it must see is connections closed by GOAWAY ENHANCE_YOUR_CALM: a
    client's resets are bounded across its connections."""
    cancel = struct.pack(">I", 8)
    totals = {"heads": 0, "answers": 0, "resets": 0, "goaways": [], "reopened": 0}

    class Resetter:
        """Reads only frame heads: SETTINGS are acknowledged, answers and
        GOAWAY counted."""

        def __init__(self, first, rest):
            self.sock = connect(source=FLOOD_SOURCE, context=H2_TLS_CONTEXT)
            self.sock.setblocking(False)
            self.rest = rest
            self.next_id = 1
            self.pending = PREFACE + SettingsFrame(0).serialize()
            self.block = first
            self.inbox = b""
            self.gone = False
            self.dropped = False  # closed here, to be opened again

        def send(self, data):
            if self.dropped:
                return
            self.pending += data
            send_pending(self)

        def tick(self):
            """The heads, and their resets unless they are to follow."""
            if self.gone:
                return []
            if self.pending:
                self.send(b"")
                return []  # the console has not taken the last ones yet
            sids = [self.next_id + 2 * i for i in range(heads)]
            self.next_id += 2 * heads
            out = b""
            for s in sids:
                out += frame(1, 0x5, s, self.block)
                self.block = self.rest
            resets = b"".join(frame(3, 0, s, cancel) for s in sids)
            totals["heads"] += heads
            self.send(out if delay else out + resets)
            return [resets] if delay else []

        def read(self):
            def on_frame(kind, flags, payload):
                if kind == 1:
                    totals["answers"] += 1
                elif kind == 3:
                    totals["resets"] += 1
                elif kind == 4 and not flags & 1:
                    self.send(SettingsFrame(0, flags=["ACK"]).serialize())
                elif kind == 7:
                    totals["goaways"].append(int.from_bytes(payload[4:8], "big") if len(payload) >= 8 else None)
                    return True
                return False
            read_frames(self, on_frame)

    def case(ready):
        cookie = signed_in_cookie()
        encoder = Encoder()
        first = request_block(encoder, path, [("cookie", cookie)])
        rest = request_block(encoder, path, [("cookie", cookie)])
        conns = open_all(connections, lambda: Resetter(first, rest))
        if len(conns) < connections:
            return f"only {len(conns)} of {connections} connections opened"
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        began = time.time()
        next_tick = began
        later = []  # (when, connection, resets)
        while not started.is_set() or normal.is_alive():
            now = time.time()
            if not started.is_set() and now >= began + settle:
                ready(Share(cookie, tries=tries))
            if now >= next_tick:
                next_tick = max(next_tick + period, now - period)
                for c in ([] if FLOOD_PAUSED.is_set() else conns):
                    later += [(now + delay, c, r) for r in c.tick()]
            while later and later[0][0] <= now:
                _, c, resets = later.pop(0)
                if not c.gone:
                    c.send(resets)
            for key, _ in sel.select(timeout=max(0.0, min(next_tick, later[0][0] if later else next_tick) - now)):
                key.data.read()
            for i, c in enumerate(conns):
                if c.gone:
                    if not c.dropped:
                        c.dropped = True
                        sel.unregister(c.sock)
                        c.sock.close()
                    try:
                        conns[i] = Resetter(first, rest)
                    except OSError:
                        continue
                    sel.register(conns[i].sock, selectors.EVENT_READ, conns[i])
                    totals["reopened"] += 1
        for c in conns:
            c.sock.close()
        sel.close()
        print(f"figure: {totals['heads']} heads sent and reset in {time.time() - began:.1f} s, "
              f"{totals['answers']} answers begun, {totals['resets']} resets from the console, "
              f"GOAWAYs (by code) {count_by(totals['goaways'])}, {totals['reopened']} connections opened again",
              flush=True)
        if calm:
            return ("connections closed with ENHANCE_YOUR_CALM" if 11 in totals["goaways"] else
                    f"no connection closed with ENHANCE_YOUR_CALM (GOAWAYs {count_by(totals['goaways'])})")
        return f"{connections} connections resetting the pages they ask for"
    return case


# ---------------------------------------------------------------- pages asked for and not taken

TOPOLOGY = "/topology"  # the page of some 1.9 MB the rows' topology script gives
WIDE = 2**31 - 1  # a window wide open
# A flood stops once the console holds this much: past every row's bound,
# and far from what would take the machine from the other tests.
RSS_GUARD_MIB = 1024


def console_rss_mib():
    """The console's resident set in MiB (0 when its process is not known)."""
    if not CONSOLE_PID:
        return 0
    with open(f"/proc/{CONSOLE_PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def console_end_open(sock):
    """Whether the console's end of `sock` (IPv4, in this process's
    namespace) is still established, from /proc/net/tcp: a console that
    closes a connection whose client reads nothing sends its FIN behind the
    bytes never read, so the client itself sees no close."""
    def endpoint(text):
        address, port = text.split(":")
        return socket.inet_ntoa(struct.pack("=I", int(address, 16))), int(port, 16)

    ours = sock.getsockname()[:2]
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if endpoint(fields[2]) == ours and endpoint(fields[1])[1] == PORT:
                return fields[3] == "01"
    return False


def page_fields(method, path, cookie):
    return [(":method", method), (":scheme", "http"), (":path", path), (":authority", "console"), ("cookie", cookie)]


def console_cpu_figure(console_began, began):
    """The console's CPU seconds per this process's since the given marks."""
    attacker = cpu_seconds() - began
    if not CONSOLE_PID:
        return f"attacker CPU {attacker:.2f} s"
    console = cpu_seconds(CONSOLE_PID) - console_began
    return (f"console CPU per attacker CPU {console / max(attacker, 0.01):.1f} "
            f"(console {console:.1f} s, attacker {attacker:.2f} s)")


def flood_rate(what, count, seconds):
    """The rate at which a flood sent `count` requests (`what`) in the
    `seconds` the normal client ran beside it: a figure."""
    rate = count / seconds if seconds > 0 else 0.0
    print(f"figure: {count} {what} sent in the {seconds:.1f} s the normal client ran, {rate:.1f} a second",
          flush=True)


def flood_gate(sent, per_try, what, each=False):
    """A gate for a normal client's tries (Share.gate): try i waits until the
    flood beside it has sent `per_try` more `what` since the try before
    (`sent()` counts what it has sent), up to ANSWER_WAIT. So every try is
    made beside a flood, however slowly a loaded machine runs the two: what
    the flood does for each try is counted, not timed. A flood that has not
    done its part within the wait was no flood: the gate says so ("flood
    too slow: ..."), and the client stops. With `each`, what the flood sent
    ahead of a try counts for that try alone: a flood that ran ahead and
    then stalled is seen at the next gate. Weighing (--weigh), the flood is
    paused half the time, and its rate is a figure alone: no gate."""
    if WEIGH:
        return None
    base = []

    def gate(i):
        if not base:
            base.append(sent())
        start = base[-1] if each else base[0] + per_try * i
        deadline = time.time() + ANSWER_WAIT
        while (now := sent()) < start + per_try:
            if time.time() >= deadline:
                since = (f"since try {i} of the normal client began" if each and i else
                         f"before try {i + 1} of the normal client")
                return f"flood too slow: {now - start} {what} of {per_try} sent in {ANSWER_WAIT} s {since}"
            time.sleep(0.01)
        if each:
            base.append(now)
        return None
    return gate


def head_pages(connections, streams=4, path=TOPOLOGY, settle=SETTLE, tries=40, end=False, per_try=None,
               sources=None):
    """`connections` signed-in HTTP/2 connections (over TLS with --tls,
    from FLOOD_SOURCE, or given `sources` the i-th from the i-th of them,
    one host's addresses), each keeping `streams` HEAD requests of the large
    page open: each head ends (END_HEADERS) but this side never ends its
    stream (no END_STREAM), and a stream whose answer ends, or that the
    console resets, is asked again at once. A connection the console ends
    is opened again. After `settle` seconds the normal client makes `tries`
    tries, the page among them; the flood goes on until it is done (or the
    console's RSS passes RSS_GUARD_MIB). A HEAD is answered without the
    page: what was built for it is not kept while its stream stays open.
    With `end` each HEAD ends its stream (END_STREAM), an ordinary request
    asked as fast as it is answered. Given `per_try`, each try of the
    normal client waits until that many more HEADs were asked (flood_gate)."""
    totals = {"asked": 0, "answered": 0, "reset": 0, "reopened": 0}

    class Asker(H2):
        def __init__(self, cookie, source=FLOOD_SOURCE):
            super().__init__(source=source)
            self.source = source
            self.encoder = Encoder()
            self.fields = page_fields("HEAD", path, cookie)
            self.next_id = 1
            self.asking = set()
            self.top_up()

        def top_up(self):
            ended = {s for s in self.asking if s in self.ended or s in self.reset}
            totals["answered"] += sum(1 for s in ended if s in self.status)
            totals["reset"] += sum(1 for s in ended if s not in self.status)
            self.asking -= ended
            out = b""
            while len(self.asking) < streams and not FLOOD_PAUSED.is_set():
                out += frame(1, 0x5 if end else 0x4, self.next_id, self.encoder.encode(self.fields))
                self.asking.add(self.next_id)
                self.next_id += 2
                totals["asked"] += 1
            if out:
                self.send(out)

    def case(ready):
        cookie = signed_in_cookie()
        console_began = cpu_seconds(CONSOLE_PID) if CONSOLE_PID else 0.0
        began_cpu = cpu_seconds()
        from_each = sources or [FLOOD_SOURCE] * connections
        conns = []
        for source in from_each[:connections]:
            try:
                conns.append(Asker(cookie, source))
            except OSError:
                break
        if len(conns) < connections:
            return f"only {len(conns)} of {connections} connections opened"
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        began = time.time()
        next_look = began
        guarded = False
        beside = None  # what was asked, and when, as the normal client started
        while not started.is_set() or normal.is_alive():
            if time.time() >= next_look:
                next_look += 0.5
                if console_rss_mib() > RSS_GUARD_MIB:
                    guarded = True
                    break
            if not started.is_set() and time.time() >= began + settle:
                beside = (totals["asked"], time.monotonic())
                ready(Share(cookie, page=path, tries=tries),
                      flood_gate(lambda: totals["asked"], per_try, "HEADs") if per_try else None)
            for key, _ in sel.select(timeout=0.1):
                c = key.data
                c.read()
                if c.closed or c.goaway is not None:
                    sel.unregister(c.sock)
                    c.sock.close()
                    conns.remove(c)
                    continue
                c.top_up()
            while len(conns) < connections:
                held = [c.source for c in conns]
                try:
                    c = Asker(cookie, next(s for s in from_each if held.count(s) < from_each.count(s)))
                except OSError:
                    break
                conns.append(c)
                sel.register(c.sock, selectors.EVENT_READ, c)
                totals["reopened"] += 1
            for c in conns:
                c.top_up()  # after a pause, what ended meanwhile is asked again
                c.flush()
        sel.close()
        for c in conns:
            c.sock.close()
        print(f"figure: {totals['asked']} HEADs asked, {totals['answered']} answered, {totals['reset']} reset "
              f"before an answer, {totals['reopened']} connections opened again in {time.time() - began:.1f} s; "
              f"{console_cpu_figure(console_began, began_cpu)}", flush=True)
        if guarded:
            return f"flood stopped: the console's RSS passed {RSS_GUARD_MIB} MiB"
        if per_try is not None and beside is not None:
            flood_rate("HEADs", totals["asked"] - beside[0], time.monotonic() - beside[1])
        return f"{connections} connections of {streams} HEADs " + ("at a time" if end else "never ended")
    return case


def head_pages_held_writer(connections, heads=2, period=2.0, read_every=8.0, path=TOPOLOGY, settle=SETTLE,
                           tries=40):
    """`connections` signed-in HTTP/2 connections (over TLS with --tls,
    from FLOOD_SOURCE), each with a 4 KB receive buffer, Ethernet's
    segments and its windows wide open, holding the console's writer on
    one GET of the large page: it reads one TLS record every `read_every`
    seconds (within the stall time: the answer is taken, slowly), and
    cancels the GET once the writer waits on the socket, so that what the
    writer holds of it is all that is left of it. Every `period` seconds it asks
    for the page `heads` times by HEAD, whose answers wait behind those
    bytes. A connection the console ends (its end no longer established)
    is opened again. After `settle` seconds the normal client makes
    `tries` tries, the page among them; the flood goes on until it is done
    (or the console's RSS passes RSS_GUARD_MIB)."""
    totals = {"asked": 0, "reads": 0, "reopened": 0}
    cancel = struct.pack(">I", 8)

    class Holder(H2):
        def __init__(self, cookie):
            super().__init__(settings={SettingsFrame.INITIAL_WINDOW_SIZE: WIDE}, receive_buffer=4096,
                             source=FLOOD_SOURCE, segment=1460)
            self.encoder = Encoder()
            self.cookie = cookie
            self.next_id = 1
            self.cancelled = False
            self.begun_at = None
            self.send(frame(8, 0, 0, struct.pack(">I", WIDE - 65535)))
            self.ask("GET")

        def ask(self, method):
            self.send(frame(1, 0x5, self.next_id, self.encoder.encode(page_fields(method, path, self.cookie))))
            self.next_id += 2

        def take_one(self):
            """One TLS record (16 KB at most on a plain socket)."""
            totals["reads"] += 1
            data = recv_ready(self.sock, 16384)
            if data is None:
                return
            if not data:
                self.closed = True
                return
            self.feed(data)

        def begun(self):
            """Until the GET's answer has begun, a record at each call; a
            second later (the writer has filled the socket by then, and
            waits on it with a batch of the page) the GET is cancelled."""
            if self.cancelled or self.closed:
                return
            if 1 not in self.status:
                self.take_one()
            if 1 not in self.status:
                return
            # Its head may have come in a read of the row's own.
            if self.begun_at is None:
                self.begun_at = time.time()
            elif time.time() >= self.begun_at + 1.0:
                self.cancelled = True
                self.send(frame(3, 0, 1, cancel))

    def case(ready):
        cookie = signed_in_cookie()
        conns = open_all(connections, lambda: Holder(cookie))
        if len(conns) < connections:
            return f"only {len(conns)} of {connections} connections opened"
        began = time.time()
        next_ask, next_read, next_look = began + period, began + read_every, began
        guarded = False
        while not started.is_set() or normal.is_alive():
            now = time.time()
            if now >= next_look:
                next_look += 0.5
                if console_rss_mib() > RSS_GUARD_MIB:
                    guarded = True
                    break
            if not started.is_set() and now >= began + settle:
                ready(Share(cookie, page=path, tries=tries))
            for c in conns:
                c.begun()
            if now >= next_read:
                next_read += read_every
                for i, c in enumerate(conns):
                    c.take_one()
                    if c.closed or not console_end_open(c.sock):
                        c.sock.close()
                        try:
                            conns[i] = Holder(cookie)
                        except OSError:
                            continue
                        totals["reopened"] += 1
            if now >= next_ask:
                next_ask += period
                for c in conns:
                    for _ in range(heads):
                        c.ask("HEAD")
                    totals["asked"] += heads
            for c in conns:
                c.flush()
            time.sleep(0.05)
        open_at_end = sum(1 for c in conns if console_end_open(c.sock))
        cancelled = sum(1 for c in conns if c.cancelled)
        for c in conns:
            c.sock.close()
        print(f"figure: {totals['asked']} HEADs asked, {totals['reads']} reads, {totals['reopened']} connections "
              f"opened again in {time.time() - began:.1f} s; at the end {open_at_end} of {connections} open, "
              f"{cancelled} with their GET begun and cancelled", flush=True)
        if guarded:
            return f"flood stopped: the console's RSS passed {RSS_GUARD_MIB} MiB"
        return f"{connections} connections holding their writers, asking HEAD"
    return case


def asking_is_no_progress(period=3.0, keep=2, path=TOPOLOGY, limit=WATCH_TIME):
    """One signed-in HTTP/2 connection (over TLS with --tls, from
    FLOOD_SOURCE) that reads nothing of its answers: a 4 KB receive buffer,
    Ethernet's segments and windows wide open, so that the socket, not flow
    control, holds them back from the first. Every `period` seconds (within the stall time) it asks for the
    large page again and resets the oldest of its streams beyond `keep`.
    Asking is not taking: the console closes the connection by its stall
    time, seen at the console's end of the connection, within `limit`
    seconds of the first request."""
    cancel = struct.pack(">I", 8)

    def case(ready):
        cookie = signed_in_cookie()
        c = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: WIDE}, receive_buffer=4096, source=FLOOD_SOURCE,
               segment=1460)
        if not pump([c], lambda: c.got_settings or c.closed, WATCH_TIME) or c.closed:
            return "no SETTINGS from the console"
        c.send(frame(8, 0, 0, struct.pack(">I", WIDE - 65535)))
        encoder = Encoder()
        fields = page_fields("GET", path, cookie)
        asked = []
        next_id = 1
        began = time.time()
        next_ask = began
        closed_at = None
        ready(Share(cookie, page=path))
        while time.time() < began + limit:
            if not console_end_open(c.sock):
                closed_at = time.time()
                break
            if time.time() >= next_ask:
                next_ask += period
                out = frame(1, 0x5, next_id, encoder.encode(fields))
                asked.append(next_id)
                next_id += 2
                if len(asked) > keep:
                    out += frame(3, 0, asked.pop(0), cancel)
                c.send(out)
            c.flush()
            time.sleep(0.1)
        c.sock.close()
        pages = (next_id - 1) // 2
        if closed_at is None:
            print(f"figure: open after {limit} s, {pages} pages asked", flush=True)
            return f"connection open after {limit} s"
        print(f"figure: closed by the console after {closed_at - began:.1f} s, {pages} pages asked", flush=True)
        return f"connection closed within {limit} s"
    return case


# ---------------------------------------------------------------- a client's share of the console's work and disk

class Timed(Share):
    """A Share of 40 tries, one every 0.5 s, each on a new connection (over
    TLS with --tls) from `source`, its answer waited for up to ANSWER_WAIT:
    notes how long each try of the signed-in page took, a figure."""
    TRIES = 40
    PAUSE = 0.5

    def __init__(self, cookie, page="/scans", source=NORMAL_SOURCE):
        super().__init__(cookie, page, source=source)


def median_ms(seconds):
    times = sorted(seconds)
    return times[len(times) // 2] * 1000 if times else None


class Weighed(Timed):
    """A Timed client for the bench, of ROUNDS rounds: BLOCK tries with the
    flood paused (the control), then as many beside it, each half after
    SWITCH seconds for the flood to stop (and what it began to drain) or to
    start again. Both halves meet the machine's load at nearly the same
    moments, so the ratio of their medians is the console's own."""
    ROUNDS = 4
    BLOCK = 10
    SWITCH = 2.0

    def __init__(self, cookie, page="/scans", source=NORMAL_SOURCE):
        super().__init__(cookie, page, source)
        self.TRIES = self.ROUNDS * 2 * self.BLOCK
        self.halves = {paused: {True: [], False: []} for paused in (True, False)}  # paused -> page -> seconds

    def run(self):
        i = 0
        try:
            for _ in range(self.ROUNDS):
                for paused in (True, False):
                    pause_flood(paused)
                    time.sleep(self.SWITCH)
                    for _ in range(self.BLOCK):
                        page, took = self.attempt(i)
                        if took is not None:
                            self.halves[paused][page].append(took)
                        i += 1
                        time.sleep(self.PAUSE)
        finally:
            pause_flood(False)

    def weighed(self):
        """The medians of each half and their ratio, as a line."""
        def half(page):
            control, beside = median_ms(self.halves[True][page]), median_ms(self.halves[False][page])
            if not control or beside is None:
                return "no ratio (a half had no answer)"
            return f"{beside:.0f} ms beside the flood, {control:.0f} ms paused: {beside / control:.2f} times"
        return (f"interleaved over {self.ROUNDS} rounds of {self.BLOCK} tries a half: the page {half(True)}; "
                f"/healthz {half(False)}")


def judged(flood, page="/scans"):
    """`flood` (a case) beside a Timed normal client of its own session:
    every try beside the flood is answered whole (each waited for up to
    ANSWER_WAIT), each beside its part of the flood (flood_gate). Its times
    are figures only: a control
    measured at another moment weighs the machine's load as much as the
    console. With --weigh the client is a Weighed one, which prints the
    ratio of its times beside the flood to its times with the flood paused
    between them ("weighed: ..."). The flood starts the normal client when
    it calls ready; what it sees leads the outcome."""
    def case(ready):
        cookie = signed_in_cookie()
        client = (Weighed if WEIGH else Timed)(cookie, page)
        console_began = cpu_seconds(CONSOLE_PID) if CONSOLE_PID else 0.0
        began = cpu_seconds()
        seen = flood(lambda _client=None, gate=None: ready(client, gate))
        if seen.startswith("flood "):
            return seen  # it did not run as a flood: nothing to weigh
        ready(client)
        normal.join()
        if client.flood_too_slow:
            return client.flood_too_slow
        print(f"figure: the page's median {client.median_ms() or 0:.0f} ms, /healthz's "
              f"{client.median_ms(False) or 0:.0f} ms, a connection's {client.median_ms(connect=True) or 0:.0f} ms; "
              f"{console_cpu_figure(console_began, began)}", flush=True)
        if WEIGH:
            print(f"weighed: {client.weighed()}", flush=True)
        if client.answered == client.tries:
            return f"{seen}; normal client answered every try whole"
        return f"{seen}; normal client {client.report()}"
    return case


def get_and_close(threads=8, path=TOPOLOGY, settle=3.0, per_try=None):
    """From FLOOD_SOURCE, `threads` threads each in a loop: a new
    connection (over TLS with --tls), one signed-in HTTP/1.1 GET of the
    large page, and a close at once. They run in a process of their own,
    so that the normal client's times are not the flood's Python threads'
    turns at the interpreter lock. After `settle` seconds the normal
    client starts; the flood goes on until it is done. Given `per_try`,
    each try of the normal client waits until that many more GETs were
    sent (flood_gate)."""
    def sent_at(line):
        """("sent N at T") as (N, T); None for anything else."""
        found = re.fullmatch(r"sent (\d+) at ([\d.]+)", line.strip())
        return (int(found.group(1)), float(found.group(2))) if found else None

    def case(ready):
        cookie = signed_in_cookie()
        began = time.time()
        argv = [sys.executable, os.path.abspath(__file__), str(PORT), "flood", "get-and-close", str(threads), path,
                "--host", HOST] + (["--tls"] if TLS else []) + (["--judge-states"] if JUDGE_STATES else [])
        flood = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, CORVANE_FLOOD_COOKIE=cookie))
        while time.time() < began + settle:
            time.sleep(0.1)

        asking = threading.Lock()  # the flood's pipes, between the gate and this thread

        def pause(paused):
            with asking:
                flood.stdin.write("pause\n" if paused else "go\n")
                flood.stdin.flush()

        def count():
            """The flood's count now: (GETs sent, when)."""
            with asking:
                flood.stdin.write("\n")
                flood.stdin.flush()
                return sent_at(flood.stdout.readline())

        PAUSE_HOOKS.append(pause)
        # The flood's count as the normal client starts, and as it ends.
        first = count()
        ready(None, flood_gate(lambda: (count() or (0, 0))[0], per_try, "GETs") if per_try else None)
        normal.join()
        PAUSE_HOOKS.remove(pause)
        flood.stdin.close()
        out = flood.stdout.read()
        flood.wait(timeout=60)
        last = sent_at(out.strip().rsplit("\n", 1)[-1]) if out.strip() else None
        print(f"figure: {last[0] if last else 'no'} GETs sent and closed in {time.time() - began:.1f} s", flush=True)
        if first is None or last is None:
            return f"flood told no count of its GETs (it said {out.strip()[-200:]!r})"
        if per_try is not None:
            flood_rate("GETs", last[0] - first[0], last[1] - first[1])
        return f"{threads} threads asking and closing"
    return case


def get_and_close_flood(threads, path):
    """The flood of get_and_close, until its standard input ends: "sent N
    at T", the count of GETs sent and the time (time.monotonic(), the
    same clock as the caller's) for each empty line read and, last, at the
    end; a line "pause" stops new GETs until a line "go". At FLOOD_NICE."""
    os.nice(FLOOD_NICE)
    request = f"GET {path} HTTP/1.1\r\nHost: console\r\nCookie: {os.environ['CORVANE_FLOOD_COOKIE']}\r\n\r\n"
    request = request.encode()
    sent = [0] * threads
    done = threading.Event()
    paused = threading.Event()

    def asker(i):
        while not done.is_set():
            if paused.is_set():
                time.sleep(0.05)
                continue
            try:
                s = connect(source=FLOOD_SOURCE)
            except OSError:
                time.sleep(0.05)
                continue
            try:
                s.sendall(request)
                sent[i] += 1
            except OSError:
                pass
            s.close()

    pool = [threading.Thread(target=asker, args=(i,), daemon=True) for i in range(threads)]
    for t in pool:
        t.start()
    for line in sys.stdin:
        if line.strip() in ("pause", "go"):
            (paused.set if line.strip() == "pause" else paused.clear)()
            continue
        print(f"sent {sum(sent)} at {time.monotonic():.3f}", flush=True)
    ended = f"sent {sum(sent)} at {time.monotonic():.3f}"
    done.set()
    for t in pool:
        t.join()
    return ended


# The console's handshake turns for each client (Limits::handshake_burst and
# handshakes_per_second): a burst, then this many a second.
HANDSHAKE_BURST = 64
HANDSHAKES_PER_SECOND = 32
# The control of handshake_flood (whole handshakes) is a client of its own:
# the replayed hellos' turns reserved ahead are not its.
CONTROL_SOURCE = "127.0.0.4" if FAMILY == socket.AF_INET else None


def handshake_flood(kind, count, sources=None):
    """The floods of hello_replay and handshake_cost, from FLOOD_SOURCE over
    TLS (or from `sources` in turn), until standard input ends.
    "hello-replay" keeps `count` connections in flight, each sending one
    recorded ClientHello (the library's default offer, X25519) and reset as
    soon as the console answers or closes it, another opened at once: the
    attacker computes nothing. "handshakes" runs `count` threads from
    CONTROL_SOURCE, each finishing whole handshakes and closing, in a loop
    (the control: the client pays for its own). "empty-connects" runs
    `count` threads each opening TCP connections and closing them at once,
    never a byte of TLS. For each line read, and last at the end:
    "sent N answered A closed C cpu X at T", the connections opened, those
    the console answered with its hello (or finished), those it closed or
    refused first, this process's CPU seconds and time.monotonic() (the
    caller's clock). "hello-replay-fresh" is "hello-replay" from a
    never-used address of the /64s `sources` each connection (fresh_in).
    At FLOOD_NICE, as get_and_close_flood."""
    os.nice(FLOOD_NICE)
    counts = {"sent": 0, "answered": 0, "closed": 0}
    lock = threading.Lock()
    done = threading.Event()
    sources = sources or [FLOOD_SOURCE]
    turn = [0]
    fresh = fresh_in(sources) if kind == "hello-replay-fresh" else None

    def source():
        with lock:
            if fresh:
                return next(fresh)
            turn[0] += 1
            return sources[turn[0] % len(sources)]

    def bump(key):
        with lock:
            counts[key] += 1

    def replay():
        hello = client_hello()
        sel = selectors.DefaultSelector()
        while not done.is_set():
            while len(sel.get_map()) < count and not done.is_set():
                try:
                    s = tcp(source=source(), timeout=10)
                except OSError:
                    time.sleep(0.01)
                    break
                bump("sent")
                try:
                    s.sendall(hello)
                except OSError:
                    bump("closed")
                    reset(s)
                    continue
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
            for key, _ in sel.select(timeout=0.1):
                data = recv_ready(key.fileobj, 5)
                if data is None:
                    continue
                sel.unregister(key.fileobj)
                bump("answered" if data[:1] == b"\x16" else "closed")
                reset(key.fileobj)
        for key in list(sel.get_map().values()):
            reset(key.fileobj)
        sel.close()

    def finish():
        while not done.is_set():
            bump("sent")
            try:
                s = connect(source=CONTROL_SOURCE)
            except OSError:
                bump("closed")
                continue
            bump("answered")
            s.close()

    def empty():
        while not done.is_set():
            try:
                s = tcp(source=source(), timeout=10)
            except OSError:
                bump("closed")
                time.sleep(0.01)
                continue
            bump("sent")
            s.close()

    workers = ([threading.Thread(target=replay, daemon=True)] if kind.startswith("hello-replay") else
               [threading.Thread(target=empty if kind == "empty-connects" else finish, daemon=True)
                for _ in range(count)])
    for t in workers:
        t.start()

    return report_counts(counts, lock, done, workers)


class Flood:
    """A handshake_flood in a process of its own (its CPU stands for a
    remote attacker's); mark() reads its counts now."""

    def __init__(self, kind, count, sources=()):
        argv = [sys.executable, os.path.abspath(__file__), str(PORT), "flood", kind, str(count), "--host", HOST]
        if JUDGE_STATES:
            argv.append("--judge-states")
        if sources:
            argv.append(",".join(sources))
        self.process = subprocess.Popen(argv + (["--tls"] if TLS else []), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.asking = threading.Lock()  # a normal client's gate asks too

    @staticmethod
    def parse(text):
        found = re.fullmatch(r"sent (\d+) answered (\d+) closed (\d+) cpu ([\d.]+) at ([\d.]+)", text.strip())
        if not found:
            raise SystemExit(f"the flood told no counts (it said {text.strip()[-200:]!r})")
        sent, answered, closed = (int(found.group(i)) for i in (1, 2, 3))
        return {"sent": sent, "answered": answered, "closed": closed, "cpu": float(found.group(4)),
                "at": float(found.group(5))}

    def mark(self):
        with self.asking:
            self.process.stdin.write("\n")
            self.process.stdin.flush()
            return self.parse(self.process.stdout.readline())

    def gate(self, per_try, what, each=False):
        """A flood_gate of `per_try` connections for each try."""
        return flood_gate(lambda: self.mark()["sent"], per_try, what, each)

    def end(self):
        self.process.stdin.close()
        out = self.process.stdout.read()
        self.process.wait(timeout=60)
        return self.parse(out.strip().rsplit("\n", 1)[-1] if out.strip() else "")


def hello_replay(in_flight=400, settle=2.0, per_try=25):
    """From FLOOD_SOURCE, `in_flight` replayed ClientHellos kept in flight,
    each connection reset as the console answers it (handshake_flood's
    "hello-replay"), more than the client's handshake turns let start.
    After `settle` seconds a Timed normal client of its own address makes
    its tries, each once `per_try` more hellos were sent (flood_gate).
    Judged by states: every try answered (each waited for up to
    ANSWER_WAIT); the flood asked for more than it got (hellos closed
    before an answer); and the console's answers to the flood, over the
    whole flood, within the burst and the rate of its turns: a rate, so
    the row keeps its core."""
    def case(ready):
        cookie = signed_in_cookie()
        began = time.monotonic()
        flood = Flood("hello-replay", in_flight)
        while time.monotonic() < began + settle:
            time.sleep(0.1)
        first = flood.mark()
        ready(Timed(cookie), flood.gate(per_try, "hellos"))
        normal.join()
        last = flood.end()
        took = last["at"] - began
        bound = HANDSHAKE_BURST + HANDSHAKES_PER_SECOND * took
        print(f"figure: {last['sent']} hellos sent in {took:.1f} s, {last['answered']} answered by the console "
              f"(its turns allow {bound:.0f}), {last['closed']} closed before an answer; "
              f"the normal client answered {normal.answered} of {normal.tries}", flush=True)
        flood_rate("hellos", last["sent"] - first["sent"], last["at"] - first["at"])
        if normal.flood_too_slow:
            return normal.flood_too_slow
        if not last["closed"]:
            return "flood too slow: the console answered every hello, none held back by the client's turns"
        if last["answered"] > bound:
            return (f"the console answered {last['answered']} hellos of one client in {took:.1f} s, "
                    f"past the {bound:.0f} its handshake turns allow")
        if normal.answered < normal.tries:
            return f"normal client {normal.report()}"
        return "hellos replayed and reset, answered within the client's turns; normal client answered every try"
    return case


# The IPv6 rows over TLS: the normal client, another address of its /64
# (on a LAN the /64 is the whole segment), and an address of another /64.
V6_VICTIM = "2001:db8:51::2"
V6_NEIGHBOUR = "2001:db8:51::3"
V6_OTHER = "2001:db8:52::3"


def flood_beside(flood, client, ready=None, past=128, per_try=None, what="connections"):
    """Runs Timed `client` beside `flood` (a Flood) once the flood has sent
    `past` connections (past any burst of turns), through `ready` when
    given (the case's last normal client); given `per_try`, each try waits
    for that many more (flood_gate). The flood's counts over the client's
    tries, as (first, last)."""
    began = flood.mark()
    while flood.mark()["sent"] - began["sent"] < past:
        time.sleep(0.05)
    first = flood.mark()
    gate = flood.gate(per_try, what) if per_try else None
    if ready:
        ready(client, gate)
    else:
        client.gate = gate
        client.start()
    client.join()
    return first, flood.end()


def empty_connects_in_64(tries=20, per_try=25):
    """Over TLS on IPv6, an address that opens TCP connections and closes
    each at once, never sending a byte of TLS, as fast as two threads of a
    process of its own can: first from another /64 (the control), then
    from the normal client's own /64. Beside each, a Timed normal client
    from V6_VICTIM makes `tries` tries, a new TLS connection each, each once
    `per_try` more connections were made (flood_gate). Judged by states:
    every try of both answered (each waited for up to ANSWER_WAIT), each
    beside its part of the flood."""
    def case(ready):
        cookie = signed_in_cookie()
        for flooder, last in ((V6_OTHER, False), (V6_NEIGHBOUR, True)):
            client = Timed(cookie, source=V6_VICTIM)
            client.TRIES = tries
            where = "its own /64" if last else "another /64"
            first, end = flood_beside(Flood("empty-connects", 2, [flooder]), client, ready if last else None,
                                      per_try=per_try, what=f"empty connections from {where}")
            flood_rate(f"empty connections from {where}", end["sent"] - first["sent"], end["at"] - first["at"])
            if client.flood_too_slow:
                return client.flood_too_slow
            if client.answered < client.tries:
                return f"beside empty connections from {where}: normal client {client.report()}"
        return "empty connections from another /64 and from its own; normal client answered every try beside both"
    return case


def hellos_from_many_64s(in_flight=256, networks=128, tries=40, per_try=50):
    """One host replaying a recorded ClientHello from an address in each
    of `networks` /64s (2001:db8:60:N::3), `in_flight` kept in flight,
    each reset as the console answers it ("hello-replay" over many
    sources), against a console on one core: no /64 goes past its own
    turns, so only the bound over all clients together holds the flood.
    A Timed normal client from V6_VICTIM makes `tries` tries beside it,
    each once `per_try` more hellos were sent (flood_gate). Judged by
    states: every try answered (each waited for up to ANSWER_WAIT), and the
    console's CPU while the client ran at most three quarters of its core
    (the handshakes about half, the rest its pages and the flood's
    connections): a rate, so the row keeps its core."""
    def case(ready):
        cookie = signed_in_cookie()
        client = Timed(cookie, source=V6_VICTIM)
        client.TRIES = tries
        sources = [f"2001:db8:60:{n:x}::3" for n in range(networks)]
        flood = Flood("hello-replay", in_flight, sources)
        began = flood.mark()
        while flood.mark()["sent"] - began["sent"] < 2 * in_flight:
            time.sleep(0.05)
        first = flood.mark()
        console_first = cpu_seconds(CONSOLE_PID)
        ready(client, flood.gate(per_try, "hellos"))
        normal.join()
        console = cpu_seconds(CONSOLE_PID) - console_first
        last = flood.end()
        took = last["at"] - first["at"]
        share = console / took if took > 0 else 0.0
        print(f"figure: {last['sent'] - first['sent']} hellos from {networks} /64s in {took:.1f} s, "
              f"{last['answered'] - first['answered']} answered; the console's CPU {console:.1f} s "
              f"({share:.2f} of a core), the attacker's {last['cpu'] - first['cpu']:.1f} s; the page's median "
              f"{client.median_ms() or 0:.0f} ms", flush=True)
        flood_rate("hellos", last["sent"] - first["sent"], took)
        if client.flood_too_slow:
            return client.flood_too_slow
        if client.answered < client.tries:
            return f"normal client {client.report()}"
        if share > 0.75:
            return f"the console spent {share:.2f} of its core beside the flood, past three quarters"
        return (f"hellos from {networks} /64s held to the handshakes' share of the console; "
                f"normal client answered every try")
    return case



def handshake_cost(rounds=3, tries=20, settle=1.0):
    """For web_handshakes_bench: in `rounds` rounds, interleaved, a Timed
    normal client of `tries` tries alone, beside the "hello-replay" flood
    (400 in flight) and beside the "handshakes" flood (8 threads finishing
    theirs: the control). For each, over the normal client's tries: the
    console's CPU per the attacker's, the console's CPU per second, the
    attacker's handshakes answered a second, and the page's median."""
    conditions = [("alone", None, 0), ("replayed hellos", "hello-replay", 400), ("finished handshakes",
                                                                                  "handshakes", 8)]

    def case(ready):
        cookie = signed_in_cookie()
        seen = {name: {"console": 0.0, "attacker": 0.0, "answered": 0, "sent": 0, "seconds": 0.0, "pages": [],
                       "tries": 0, "ok": 0} for name, _, _ in conditions}
        for _ in range(rounds):
            for name, kind, count in conditions:
                flood = Flood(kind, count) if kind else None
                time.sleep(settle)
                first = flood.mark() if flood else None
                console_began = cpu_seconds(CONSOLE_PID) if CONSOLE_PID else 0.0
                began = time.monotonic()
                client = Timed(cookie)
                client.TRIES = tries
                client.PAUSE = 0.25
                client.start()
                client.join()
                figures = seen[name]
                figures["seconds"] += time.monotonic() - began
                figures["console"] += (cpu_seconds(CONSOLE_PID) if CONSOLE_PID else 0.0) - console_began
                if flood:
                    last = flood.mark()
                    figures["attacker"] += last["cpu"] - first["cpu"]
                    figures["answered"] += last["answered"] - first["answered"]
                    figures["sent"] += last["sent"] - first["sent"]
                    flood.end()
                figures["pages"] += client.page_seconds
                figures["tries"] += client.tries
                figures["ok"] += client.answered
        for name, kind, _ in conditions:
            f = seen[name]
            pages = sorted(f["pages"])
            median = pages[len(pages) // 2] * 1000 if pages else 0
            ratio = f"{f['console'] / max(f['attacker'], 0.01):.2f}" if kind else "-"
            print(f"figure: {name}: console CPU per attacker CPU {ratio} (console {f['console']:.2f} s, "
                  f"{100 * f['console'] / max(f['seconds'], 0.01):.0f}% of a core; attacker {f['attacker']:.2f} s); "
                  f"{f['sent'] / max(f['seconds'], 0.01):.0f} connections opened a second, "
                  f"{f['answered'] / max(f['seconds'], 0.01):.0f} of its handshakes answered; "
                  f"the page's median {median:.0f} ms; normal client answered {f['ok']} of {f['tries']}",
                  flush=True)
        return "handshake costs measured"
    return case


def spill_files():
    """The console's open files that are unlinked: its answers moved to disk."""
    if not CONSOLE_PID:
        return 0
    count = 0
    for fd in os.listdir(f"/proc/{CONSOLE_PID}/fd"):
        try:
            count += os.readlink(f"/proc/{CONSOLE_PID}/fd/{fd}").endswith(" (deleted)")
        except OSError:
            pass
    return count


def slow_readers_from_64s(count=24, asks=2, every=3.0, path=TOPOLOGY, settle=SETTLE):
    """`count` clients, each an address of a /64 of its own (2001:db8:60:N::/64,
    one host's), each signed in and on one HTTP/2 connection (4 KB receive
    buffer, Ethernet's segments, windows wide open) asking for the large
    page `asks` times, then reading one piece of its socket every `every`
    seconds: within the stall time, so each answer is taken, slowly. After
    `settle` seconds the normal client (from another /64) makes its tries,
    the page among them: at least 9 in 10 of them answered, none past its
    wait."""
    def case(ready):
        normal_cookie = signed_in_cookie()
        sources = [f"2001:db8:60:{i + 1:x}::1" for i in range(count)]

        def sign_in(source):
            cookie, token = sign_in_form(source)
            status, fields, _ = post_sign_in(cookie, token, source)
            return fields.get("set-cookie", "").split(";")[0] if status == "303" else None

        cookies = in_parallel(sign_in, sources, threads=8)
        if not all(isinstance(c, str) and c for c in cookies):
            return f"only {sum(1 for c in cookies if isinstance(c, str) and c)} of {count} signed in"
        conns = []
        for source, cookie in zip(sources, cookies):
            c = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: WIDE}, receive_buffer=4096, source=source,
                   segment=1460)
            c.send(frame(8, 0, 0, struct.pack(">I", WIDE - 65535)))
            encoder = Encoder()
            for i in range(asks):
                c.send(frame(1, 0x5, 1 + 2 * i, encoder.encode(page_fields("GET", path, cookie))))
            conns.append(c)
        began = time.time()
        next_read = began
        most_spilled = 0
        while not started.is_set() or normal.is_alive():
            now = time.time()
            if not started.is_set() and now >= began + settle:
                ready(Timed(normal_cookie, path, source=None))
            if now >= next_read:
                next_read += every
                for c in conns:
                    data = recv_ready(c.sock, 4096)
                    if data is None:
                        continue
                    if not data:
                        c.closed = True
                        continue
                    c.feed(data)
                most_spilled = max(most_spilled, spill_files())
            for c in conns:
                c.flush()
            time.sleep(0.1)
        share = normal
        taken = sum(c.data.get(1 + 2 * i, 0) for c in conns for i in range(asks))
        closed = sum(1 for c in conns if c.closed)
        for c in conns:
            c.sock.close()
        print(f"figure: the page {share.page_tries - len(share.page_seconds)} of {share.page_tries} tries "
              f"unanswered ({share.unanswered} past the wait, median {share.median_ms() or 0:.0f} ms); readers took "
              f"{taken} bytes, {closed} of {count} closed; at most {most_spilled} answers on disk at once",
              flush=True)
        if len(share.page_seconds) * 10 >= share.page_tries * 9 and share.unanswered == 0:
            return f"{count} slow readers; the normal client's page answered, none past its wait"
        return (f"{count} slow readers; the normal client's page answered {len(share.page_seconds)} of "
                f"{share.page_tries}, {share.unanswered} tries past the wait")
    return case


# ---------------------------------------------------------------- answers moved to disk

def console_descriptors():
    """The console's open descriptors and its (soft) limit of them; 0, 0
    when its process is not known."""
    if not CONSOLE_PID:
        return 0, 0
    limit = 0
    with open(f"/proc/{CONSOLE_PID}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                limit = int(line.split()[3])
    return len(os.listdir(f"/proc/{CONSOLE_PID}/fd")), limit


def answers_on_disk():
    """The console's unlinked open files past its standard streams (a row
    that reads its log gives it an unlinked file for stderr): its answers
    moved to disk."""
    if not CONSOLE_PID:
        return 0
    count = 0
    for fd in os.listdir(f"/proc/{CONSOLE_PID}/fd"):
        try:
            count += int(fd) > 2 and os.readlink(f"/proc/{CONSOLE_PID}/fd/{fd}").endswith(" (deleted)")
        except OSError:
            pass
    return count


def filesystem_full(path):
    """The share of `path`'s filesystem in use, 0 to 1."""
    st = os.statvfs(path)
    return 1 - st.f_bfree / st.f_blocks if st.f_blocks else 0.0


class Beside(threading.Thread):
    """Another program writing in the console's state directory: a new file
    of `size` bytes every `every` seconds, the oldest removed past `keep` (a
    log that rotates), until `stop` is set; counts the writes that failed."""

    def __init__(self, directory, size, every, keep=8):
        super().__init__(daemon=True)
        self.directory, self.size, self.every, self.keep = directory, size, every, keep
        self.stop = threading.Event()
        self.writes = 0
        self.failed = 0
        self.last_failure = None

    def run(self):
        block = b"x" * self.size
        n = 0
        while not self.stop.is_set():
            name = os.path.join(self.directory, f"beside-{n}")
            self.writes += 1
            try:
                with open(name, "wb") as f:
                    f.write(block)
            except OSError as e:
                self.failed += 1
                self.last_failure = e.strerror
            if n >= self.keep:
                try:
                    os.unlink(os.path.join(self.directory, f"beside-{n - self.keep}"))
                except OSError:
                    pass
            n += 1
            self.stop.wait(self.every)


def trickled_spills(connections, streams, path=TOPOLOGY, every=4.0, page="/scans", tries=20, beside=None,
                    quiet=3.0, settle_limit=30.0):
    """One signed-in client (from 127.0.0.1) with `connections` HTTP/2
    connections, each asking for the large page on `streams` streams whose
    windows are shut from the start (SETTINGS_INITIAL_WINDOW_SIZE 0): all of
    each answer is left unsent, past the spill window, and after a second
    the console moves it to disk. Each answer's window opens a byte every
    `every` seconds, within the stall time, so that none is cut. Once the
    answers begun and those on disk have not changed for `quiet` seconds
    (or `settle_limit` passed), the normal client makes `tries` tries,
    /healthz and the signed-in `page`. Throughout, the console's
    descriptors are counted from /proc: they stay below its limit, and
    some of its answers are on disk (unless `beside`). With `beside`
    (size, every), another program writes files of that size that often
    in the console's state directory: every write succeeds, and its
    filesystem stays below 90% full."""
    class Trickled(H2):
        def __init__(self, cookie):
            super().__init__(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
            encoder = Encoder()
            self.send(b"".join(frame(1, 0x5, 1 + 2 * i, encoder.encode(page_fields("GET", path, cookie)))
                               for i in range(streams)))

        def trickle(self):
            self.send(b"".join(frame(8, 0, s, struct.pack(">I", 1)) for s in self.status
                               if s not in self.ended and s not in self.reset))

    def case(ready):
        cookie = signed_in_cookie()
        writer = None
        if beside:
            if not STATE_DIRECTORY:
                return "no --state-directory to write beside the console in"
            writer = Beside(STATE_DIRECTORY, *beside)
            writer.start()
        conns = open_all(connections, lambda: Trickled(cookie))
        if len(conns) < connections:
            return f"only {len(conns)} of {connections} connections opened"
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        began = time.time()
        next_trickle = began + every
        next_look = began
        seen = None
        changed = began
        most = {"descriptors": 0, "spilled": 0, "begun": 0, "full": 0.0}
        limit = 0
        while not started.is_set() or normal.is_alive():
            now = time.time()
            if now >= next_look:
                next_look += 0.2
                descriptors, limit = console_descriptors()
                spilled = answers_on_disk()
                begun = sum(len(c.status) for c in conns)
                most["descriptors"] = max(most["descriptors"], descriptors)
                most["spilled"] = max(most["spilled"], spilled)
                most["begun"] = max(most["begun"], begun)
                if STATE_DIRECTORY:
                    most["full"] = max(most["full"], filesystem_full(STATE_DIRECTORY))
                if (begun, spilled) != seen:
                    seen, changed = (begun, spilled), now
                if not started.is_set() and ((now >= began + quiet and now >= changed + quiet)
                                             or now >= began + settle_limit):
                    ready(Share(cookie, page=page, tries=tries))
            if now >= next_trickle:
                next_trickle += every
                for c in conns:
                    c.trickle()
            for key, _ in sel.select(timeout=0.1):
                key.data.read()
                if key.data.closed:
                    sel.unregister(key.data.sock)
            for c in conns:
                c.flush()
        sel.close()
        if writer:
            writer.stop.set()
            writer.join()
        closed = sum(1 for c in conns if c.closed)
        cut = sum(1 for c in conns for s in c.reset)
        for c in conns:
            c.sock.close()
        print(f"figure: at most {most['descriptors']} of the console's {limit} descriptors open, "
              f"{most['spilled']} answers on disk at once, {most['begun']} of {connections * streams} answers "
              f"begun, {cut} streams reset, {closed} connections closed in {time.time() - began:.1f} s"
              + (f"; the state directory's filesystem at most {most['full']:.0%} full, {writer.failed} of "
                 f"{writer.writes} writes beside it failed" if writer else ""), flush=True)
        wrong = []
        if most["begun"] == 0:
            wrong.append("no answer begun")
        if not beside and most["spilled"] == 0:
            wrong.append("no answer on disk")
        if not limit or most["descriptors"] >= limit:
            wrong.append(f"the console's descriptors reached {most['descriptors']} of {limit}")
        if writer and writer.failed:
            wrong.append(f"{writer.failed} of {writer.writes} writes beside them failed ({writer.last_failure})")
        if writer and most["full"] >= 0.9:
            wrong.append(f"the filesystem {most['full']:.0%} full")
        done = ("every write beside them done, the filesystem below 90% full" if writer else
                "answers on disk, the console's descriptors below its limit")
        return f"{connections} connections of {streams} trickled streams; " + ("; ".join(wrong) or done)
    return case


TABLE = 1024  # the console's connections


# A client of its own beside FLOOD_SOURCE's, inside a namespace.
VICTIM_SOURCE = "127.0.0.4"


def stall_lines(connections=64, streams=2, victims=4, limit=WATCH_TIME):
    """From FLOOD_SOURCE, `connections` anonymous HTTP/2 connections with
    window 0, `streams` GETs of /login each: every answer stalls, and the
    console's sweep resets the streams or closes the connection; each is
    opened again at once. Beside it, from VICTIM_SOURCE, `victims` stalled
    connections one after another (window 0, one GET of /login), each
    opened once the one before was swept: their closes come a stall time
    apart, and each must have its line in the console's log (the row
    counts them). The flood must have been swept `connections` times at
    least while the victim's ran ("flood too slow: ..." otherwise)."""
    def case(ready):
        encoder = Encoder()
        first, rest = request_block(encoder, "/login"), request_block(encoder, "/login")
        ids = [2 * i + 1 for i in range(streams)]

        def open_one():
            c = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, source=FLOOD_SOURCE)
            c.send(frame(1, 0x5, 1, first) + b"".join(frame(1, 0x5, s, rest) for s in ids[1:]))
            return c

        conns = open_all(connections, open_one)
        if len(conns) < connections:
            return f"only {len(conns)} of {connections} connections opened"
        pump(conns, lambda: all(all(s in c.status or c.done(s) for s in ids) for c in conns), limit)
        swept_victims = []
        victim_done = threading.Event()

        def victim():
            # Each opened once the one before has been swept.
            try:
                for i in range(victims):
                    c = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, source=VICTIM_SOURCE)
                    c.send(frame(1, 0x5, 1, request_block(Encoder(), "/login")))
                    pump([c], lambda: c.done(1), limit)
                    if c.closed or c.reset.get(1) == 8:
                        swept_victims.append(time.time())
                    c.sock.close()
                    if len(swept_victims) < i + 1:
                        break
            except OSError:
                pass
            victim_done.set()

        ready()
        began = time.time()
        runner = threading.Thread(target=victim, daemon=True)
        runner.start()
        swept = 0
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.sock, selectors.EVENT_READ, c)
        while not victim_done.is_set() or normal.is_alive():
            for key, _ in sel.select(timeout=0.2):
                c = key.data
                c.read()
                c.flush()
                if not c.closed and not all(c.done(s) for s in ids):
                    continue
                swept += 1
                sel.unregister(c.sock)
                c.sock.close()
                conns.remove(c)
                try:
                    n = open_one()
                except OSError:
                    continue
                conns.append(n)
                sel.register(n.sock, selectors.EVENT_READ, n)
        took = time.time() - began
        sel.close()
        for c in conns:
            c.sock.close()
        runner.join()
        print(f"figure: the victim's {len(swept_victims)} of {victims} stalled connections swept in {took:.1f} s, "
              f"the flood's connections swept {swept} times", flush=True)
        if len(swept_victims) < victims:
            return f"only {len(swept_victims)} of {victims} victim stalls swept"
        if swept < connections:
            return f"flood too slow: {swept} of its connections swept, under the {connections} of a flood"
        return f"{victims} victim stalls swept beside {connections} stalled connections"
    return case


# A client of its own beside VICTIM_SOURCE's, for a control before a flood.
CONTROL_VICTIM_SOURCE = "127.0.0.5"


def swept_stall(source, limit):
    """One HTTP/2 connection from `source` whose answer stalls (window 0,
    one GET of /login), read until the console's sweep ends it: whether it
    did within `limit` seconds."""
    c = H2(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, source=source)
    try:
        c.send(frame(1, 0x5, 1, request_block(Encoder(), "/login")))
        pump([c], lambda: c.done(1), limit)
        return c.closed or c.reset.get(1) == 8
    finally:
        c.sock.close()


def empty_beside_stalls(addresses=100, victims=4, limit=WATCH_TIME):
    """From `addresses` addresses of their own (127.0.0.10 on), one TCP
    connection each to the TLS port that sends nothing: the console closes
    each at the handshake time, and it is opened again at once from the same
    address. First, with no flood (the control), one stalled HTTP/2
    connection from CONTROL_VICTIM_SOURCE, swept. Then, beside the flood,
    `victims` stalled connections from VICTIM_SOURCE one after another, each
    opened once the one before was swept. Each victim's close must have its
    line in the console's log (the row counts them). The flood must have
    been closed `addresses` times at least while the victim's ran ("flood
    too slow: ..." otherwise)."""
    def case(ready):
        if not swept_stall(CONTROL_VICTIM_SOURCE, limit):
            return "the control's stall was not swept"
        sources = [f"127.0.0.{10 + i}" for i in range(addresses)]
        sel = selectors.DefaultSelector()
        for source in sources:
            sel.register(tcp(source=source, timeout=10), selectors.EVENT_READ, source)
        swept_victims = []
        victim_done = threading.Event()

        def victim():
            try:
                for _ in range(victims):
                    if not swept_stall(VICTIM_SOURCE, limit):
                        break
                    swept_victims.append(time.time())
            except OSError:
                pass
            victim_done.set()

        ready()
        began = time.time()
        runner = threading.Thread(target=victim, daemon=True)
        runner.start()
        closed = 0
        while not victim_done.is_set() or normal.is_alive():
            for key, _ in sel.select(timeout=0.2):
                try:
                    gone = key.fileobj.recv(4096) == b""
                except OSError:
                    gone = True
                if not gone:
                    continue
                closed += 1
                sel.unregister(key.fileobj)
                key.fileobj.close()
                try:
                    sel.register(tcp(source=key.data, timeout=10), selectors.EVENT_READ, key.data)
                except OSError:
                    pass
        took = time.time() - began
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        runner.join()
        print(f"figure: the victim's {len(swept_victims)} of {victims} stalled connections swept in {took:.1f} s, "
              f"the {addresses} addresses' empty connections closed {closed} times", flush=True)
        if len(swept_victims) < victims:
            return f"only {len(swept_victims)} of {victims} victim stalls swept"
        if closed < addresses:
            return f"flood too slow: its connections closed {closed} times, under the {addresses} of a flood"
        return f"{victims} victim stalls swept beside {addresses} addresses' empty connections"
    return case


# ---------------------------------------------------------------- one host over many addresses of its prefixes

def fresh_in(prefixes, start=1 << 32):
    """Never-used addresses of the /64s `prefixes` ("2001:db8:60:100"), in
    turn: each's interface identifiers counted up from `start`."""
    i = start
    while True:
        for prefix in prefixes:
            yield in_64(i, prefix)
        i += 1


def fixed_in(prefixes, per_64):
    """`per_64` addresses of each /64 of `prefixes`, in turn, over and over."""
    addresses = [in_64(0x100 + i, prefix) for i in range(per_64) for prefix in prefixes]
    while True:
        yield from addresses


def one_byte_hellos_flood(rate, prefixes, per_64, in_flight=4096, connecting=64):
    """The flood of hellos_churned, until standard input ends: TCP
    connections at `rate` a second, each from the next address of the /64s
    `prefixes` (a never-used one each when `per_64` is 0, else `per_64`
    fixed addresses of each in turn), each sending the first byte of a
    ClientHello and nothing more, held until the console closes it (at most
    `in_flight` at once, the oldest let go past them). No more than
    `connecting` wait for the kernel to complete their connect: past them
    the console's accept queue is full, and more would only have the kernel
    drop SYNs, a normal client's among them, before the console sees any
    (on a loaded machine the console accepted 1,200 a second of 2,000, and
    a normal client's connect went unanswered for 120 s). Reports as
    handshake_flood does: "sent" the connections that sent their byte,
    "answered" those the console sent anything on, "closed" those it
    closed. At the process's own priority: at the lowest, on a shared
    machine, it ran at a third of its rate."""
    counts = {"sent": 0, "answered": 0, "closed": 0}
    lock = threading.Lock()
    done = threading.Event()
    sources = fresh_in(prefixes) if per_64 == 0 else fixed_in(prefixes, per_64)

    def bump(key):
        with lock:
            counts[key] += 1

    def run():
        sel = selectors.DefaultSelector()
        held = {}  # socket -> None, oldest first
        pending = set()  # connects the kernel has not completed

        def drop(s):
            sel.unregister(s)
            del held[s]
            pending.discard(s)
            s.close()

        began = time.monotonic()
        opened = 0
        while not done.is_set():
            due = rate * (time.monotonic() - began)
            for _ in range(min(int(due) - opened, 256)):
                if len(pending) >= connecting:
                    break
                opened += 1
                s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
                    s.bind((next(sources), 0))
                    s.connect_ex((HOST, PORT))
                except OSError:
                    s.close()
                    continue
                sel.register(s, selectors.EVENT_WRITE)
                held[s] = None
                pending.add(s)
                if len(held) > in_flight:
                    drop(next(iter(held)))
            opened = max(opened, int(due) - 256)  # a flood behind its rate does not burst to catch up
            for key, events in sel.select(timeout=0.002):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    pending.discard(s)
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        drop(s)
                        continue
                    try:
                        s.send(b"\x16")
                    except OSError:
                        drop(s)
                        continue
                    bump("sent")
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                data = recv_ready(s, 512)
                if data is None:
                    continue
                bump("answered" if data else "closed")
                drop(s)
        for s in list(held):
            s.close()
        sel.close()

    worker = threading.Thread(target=run, daemon=True)
    worker.start()

    return report_counts(counts, lock, done, [worker])


class OneByteHellos(Flood):
    """one_byte_hellos_flood in a process of its own."""

    def __init__(self, rate, prefixes, per_64):
        argv = [sys.executable, os.path.abspath(__file__), str(PORT), "flood", "one-byte-hellos", str(rate),
                ",".join(prefixes), str(per_64), "--host", HOST]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.asking = threading.Lock()  # a normal client's gate asks too


class PageTries(Share):
    """TRIES tries from `source`, each on a new connection (over TLS with
    --tls): /healthz and the signed-in page in turn, the page read at
    `rate` bytes a second, so that it is in progress a while. Each try
    ends whole, cut (a 200 whose body ends early), refused (another
    status) or unanswered (no connection, handshake or head); the count
    of each is kept. Given a gate, it is asked before each try and once
    after the last."""

    def __init__(self, cookie, source, tries, rate, page=PAGE):
        super().__init__(cookie, page, tries)
        self.source = source
        self.rate = rate
        self.ends = {}

    def one(self, request, paced):
        try:
            s = connect(source=self.source, timeout=READ_LIMIT, receive_buffer=65536)
        except OSError as e:
            return "unanswered", type(e).__name__
        pace = Pace(self.rate) if paced else None
        head, status, length, got = b"", None, None, 0
        try:
            s.sendall(request)
            while length is None or got < length:
                if pace:
                    pace.wait()
                try:
                    data = s.recv(16384)
                except (ssl.SSLError, ConnectionResetError):
                    data = b""  # a close without close_notify
                if not data:
                    break
                if pace:
                    pace.took(len(data))
                if length is None:
                    head += data
                    if b"\r\n\r\n" not in head:
                        continue
                    head, _, data = head.partition(b"\r\n\r\n")
                    status = head[9:12].decode("latin-1")
                    found = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                    length = int(found.group(1)) if found else 0
                got += len(data)
        except OSError as e:
            if status is None:
                return "unanswered", type(e).__name__
        finally:
            s.close()
        if status is None:
            return "unanswered", "closed without an answer"
        if status != "200":
            return "refused", status
        if got < length:
            return "cut", f"cut at {got} of {length} bytes"
        return "whole", status

    def run(self):
        for i in range(self.TRIES + 1):
            # Before each try, and after the last: the flood beside them
            # went on across every try.
            if self.gate:
                self.flood_too_slow = self.gate(i)
                if self.flood_too_slow:
                    return
            if i == self.TRIES:
                return
            self.tries += 1
            page = i % len(self.requests) == 1
            end, what = self.one(self.requests[i % len(self.requests)], page)
            self.ends[end] = self.ends.get(end, 0) + 1
            if end == "whole":
                self.answered += 1
            else:
                self.last = f"{end}: {what}"
            time.sleep(self.PAUSE)

    def report(self):
        ends = ", ".join(f"{n} {end}" for end, n in sorted(self.ends.items()) if end != "whole")
        return super().report() + (f" [{ends}]" if ends else "")


def hellos_churned(networks, rate=2000, tries=8, page_rate=1_500_000):
    """One host opening TCP connections at `rate` a second from `networks`
    /64s of one /48 (2001:db8:60:100::/64 on), each sending the first byte
    of a ClientHello and nothing more and held until the console closes it
    (one_byte_hellos_flood): first from 128 fixed addresses of the /64s
    (the control), then each from a never-used address. Beside each, two
    normal clients, one of the flood's first /64 (its ::2) and one of
    another /48 (V6_VICTIM), each make `tries` tries on new connections:
    /healthz and the 1.5 MB page read at `page_rate`, in progress while the
    flood runs. Judged by states: beside both floods every try of both
    clients answered whole (no page cut part-way); and each flood filled
    the table before they began (within WATCH_TIME) and went on across
    every try of each: before each try and after the last, a table's worth
    more connections since the one before (flood_gate, each try counted on
    its own). Its rate and what the console closed of it are figures, and
    its log names them (the row's lines)."""
    def case(ready):
        cookie = signed_in_cookie()
        prefixes = [f"2001:db8:60:{0x100 + n:x}" for n in range(networks)]
        neighbour = in_64(2, prefixes[0])
        for per_64, what in ((128 // networks, "fixed addresses"), (0, "never-used addresses")):
            flood = OneByteHellos(rate, prefixes, per_64)
            began = flood.mark()
            filled_by = time.monotonic() + WATCH_TIME
            while (filling := flood.mark()["sent"] - began["sent"]) < 2 * TABLE:
                if time.monotonic() >= filled_by:
                    flood.end()
                    return (f"flood too slow: {filling} one-byte hellos from {what} of {2 * TABLE} sent in "
                            f"{WATCH_TIME} s before the clients")
                time.sleep(0.05)
            first = flood.mark()
            clients = [PageTries(cookie, neighbour, tries, page_rate), PageTries(cookie, V6_VICTIM, tries, page_rate)]
            for client in clients:
                client.gate = flood.gate(TABLE, f"one-byte hellos from {what}", each=True)
            clients[0].start()
            if per_64 == 0:
                ready(clients[1])
            else:
                clients[1].start()
            for client in clients:
                client.join()
            last = flood.end()
            took = last["at"] - first["at"]
            closed = last["closed"] - first["closed"]
            print(f"figure: from {what} of {networks} /64s: {last['sent'] - first['sent']} connections in "
                  f"{took:.1f} s, {closed} closed by the console; the client of the flood's /64 "
                  f"{clients[0].report()}, the client of another /48 {clients[1].report()}", flush=True)
            flood_rate(f"one-byte hellos from {what}", last["sent"] - first["sent"], took)
            # The flood ran beside the clients: it filled the table before
            # they began (waited for above) and went on across each try.
            for client in clients:
                if client.flood_too_slow:
                    return client.flood_too_slow
            for client, where in zip(clients, ("of the flood's /64", "of another /48")):
                if client.answered < client.tries:
                    return f"beside one-byte hellos from {what} of {networks} /64s: the client {where} {client.report()}"
        return (f"one-byte hellos from fixed and never-used addresses of {networks} /64s; "
                f"both normal clients' tries whole beside both")
    return case


# The returning client of hellos_from_fresh_48s: an address in each of 32
# /64s of one /48.
RETURNING = [f"2001:db8:60:{0x200 + n:x}::7" for n in range(32)]


class Returning(Timed):
    """A Timed client of `tries` tries, from `sources` in turn."""

    def __init__(self, cookie, sources, tries):
        super().__init__(cookie, source=sources[0])
        self.sources = sources
        self.TRIES = tries

    def attempt(self, i):
        self.source = self.sources[i % len(self.sources)]
        return super().attempt(i)


class Floods(Flood):
    """Floods in processes of their own as one: their counts summed."""

    def __init__(self, floods):
        self.floods = floods
        self.asking = threading.Lock()

    @staticmethod
    def total(counts):
        return {key: (max if key == "at" else sum)(c[key] for c in counts) for key in counts[0]}

    def mark(self):
        return self.total([f.mark() for f in self.floods])

    def end(self):
        return self.total([f.end() for f in self.floods])


def hellos_from_fresh_48s(sites=1000, in_flight=1000, tries=32, per_try=50, rounds=3):
    """One host replaying a recorded ClientHello, each connection from a
    never-used address of one of `sites` /48s in turn (2001:db8:400::/48
    on), `in_flight` kept in flight, each reset as the console answers it
    ("hello-replay-fresh"). Beside it a returning client from 32 /64s of
    one /48 (RETURNING): one try from each before the flood (its
    handshakes done), then `tries` tries from them in turn, each once
    `per_try` more hellos were sent (flood_gate). Judged by states: every
    try answered (each waited for up to ANSWER_WAIT), and the console
    answered hellos of the flood while the client ran (its handshakes
    went for nothing; the log names the flood's prefixes: the row's
    lines). With --weigh (web_hostile_bench), in `rounds` rounds, `tries`
    tries beside that flood and as many beside the same flood from `sites`
    /64s of one /48 (2001:db8:400::/48): the medians of the client's
    connections (its handshakes' waits) and their ratio, what the count of
    the flood's sites costs a returning client. The bench's flood runs in
    four processes (on the cores the console does not have), so that it
    asks for more than all clients' handshakes together may have."""
    many = [f"2001:db8:{0x400 + n:x}:0" for n in range(sites)]
    one = [f"2001:db8:400:{n:x}" for n in range(sites)]
    processes = 4 if WEIGH else 1

    def beside(cookie, prefixes, start=None):
        """The client's tries beside the flood from `prefixes`, started by
        `start` (the case's ready) with a gate when given: the client, and
        the flood's counts over its tries (first, last)."""
        flood = Floods([Flood("hello-replay-fresh", in_flight // processes, prefixes[i::processes])
                        for i in range(processes)])
        began = flood.mark()
        while flood.mark()["sent"] - began["sent"] < 2 * in_flight:
            time.sleep(0.05)
        client = Returning(cookie, RETURNING, tries)
        first = flood.mark()
        if start:
            start(client, flood.gate(per_try, "hellos"))
        else:
            client.start()
        client.join()
        return client, first, flood.end()

    def case(ready):
        cookie = signed_in_cookie()
        back = Returning(cookie, RETURNING, len(RETURNING))
        back.PAUSE = 0
        back.start()
        back.join()
        if back.answered < back.tries:
            return f"the returning client before the flood: {back.report()}"
        if WEIGH:
            seconds = {"many": [], "one": []}
            for _ in range(rounds):
                for name, prefixes in (("many", many), ("one", one)):
                    client, _, _ = beside(cookie, prefixes)
                    seconds[name] += client.connect_seconds
            beside_many, beside_one = median_ms(seconds["many"]), median_ms(seconds["one"])
            print(f"weighed: over {rounds} rounds of {tries} tries, the returning client's connection "
                  f"{beside_many:.0f} ms beside hellos from {sites} /48s, {beside_one:.0f} ms beside the same from "
                  f"one /48: {beside_many / max(beside_one, 0.001):.2f} times", flush=True)
        client, first, last = beside(cookie, many, ready)
        took = last["at"] - first["at"]
        answered = last["answered"] - first["answered"]
        print(f"figure: {last['sent'] - first['sent']} hellos from fresh addresses of {sites} /48s in {took:.1f} s, "
              f"{answered} answered by the console; the returning client {client.report()}, its connection's median "
              f"{client.median_ms(connect=True) or 0:.0f} ms", flush=True)
        flood_rate("hellos", last["sent"] - first["sent"], took)
        if client.flood_too_slow:
            return client.flood_too_slow
        if not answered:
            return "flood too slow: the console answered no hello of it while the client tried"
        if client.answered < client.tries:
            return f"the returning client {client.report()}"
        return f"hellos from fresh addresses of {sites} /48s; the returning client from 32 /64s answered every try"
    return case


class KeptAlive(Share):
    """A browser-like user from `source`: `connections` keep-alive
    connections, and TRIES requests over them in turn (/healthz and the
    signed-in page), each read whole before the next; a request that gets
    no whole answer fails, and its connection is opened again for the next.
    Notes how many connections it opened."""
    PAUSE = 0.3

    def __init__(self, cookie, source, requests, connections=2):
        super().__init__(cookie, tries=requests)
        self.source = source
        self.requests = [b"GET /healthz HTTP/1.1\r\nHost: console\r\n\r\n",
                         f"GET /scans HTTP/1.1\r\nHost: console\r\nCookie: {cookie}\r\n\r\n".encode()]
        self.conns = [None] * connections
        self.opened = 0

    def ask(self, slot, request):
        if self.conns[slot] is None:
            self.conns[slot] = connect(source=self.source, timeout=READ_LIMIT)
            self.opened += 1
        s = self.conns[slot]
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            data = s.recv(65536)
            if not data:
                return "closed without an answer"
            answer += data
        head, _, body = answer.partition(b"\r\n\r\n")
        found = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        length = int(found.group(1)) if found else 0
        while len(body) < length:
            data = s.recv(65536)
            if not data:
                return f"cut at {len(body)} of {length} bytes"
            body += data
        return head[9:12].decode("latin-1")

    def run(self):
        for i in range(self.TRIES):
            self.tries += 1
            slot = i % len(self.conns)
            try:
                status = self.ask(slot, self.requests[i % len(self.requests)])
            except OSError as e:
                status = type(e).__name__
            if status == "200":
                self.answered += 1
            else:
                self.last = status
                if self.conns[slot] is not None:
                    self.conns[slot].close()
                    self.conns[slot] = None
            time.sleep(self.PAUSE)
        for s in self.conns:
            if s is not None:
                s.close()

    def report(self):
        return super().report() + f", over {self.opened} connections"


def console_connections_at_least(n, limit=WATCH_TIME):
    """Waits until the console holds at least `n` descriptors (or `limit`
    seconds pass): how many it holds then."""
    until = time.time() + limit
    while True:
        held, _ = console_descriptors()
        if held >= n or time.time() >= until:
            return held
        time.sleep(0.1)


def console_connections_at_most(n, limit=WATCH_TIME):
    """Waits until the console holds at most `n` descriptors (or `limit`
    seconds pass): how many it holds then."""
    until = time.time() + limit
    while True:
        held, _ = console_descriptors()
        if held <= n or time.time() >= until:
            return held
        time.sleep(0.1)


def bare_connections_in_64(held=760, fresh_rate=5, requests=15):
    """Plain HTTP on IPv6: one host's `held` addresses of a /64 each
    holding one bare TCP connection (nothing sent), and `fresh_rate` a
    second more from never-used addresses of the /64 while the users work:
    first in a /64 of neither user (2001:db8:52::/64, the control), then
    in a browser-like user's /64 (V6_VICTIM's). Beside each, that user and
    one of another /48 (2001:db8:60::2) each hold 2 keep-alive connections
    and make `requests` requests over them (KeptAlive). Judged by states:
    the console holding the host's connections (its descriptors), the
    fresh ones at their floor while the users ran, and every request of
    both users answered, each over its 2 connections."""
    def case(ready):
        cookie = signed_in_cookie()
        base, _ = console_descriptors()
        for prefix, what in (("2001:db8:52:0", "another /64"), ("2001:db8:51:0", "the user's /64")):
            addresses = [in_64(0x1000 + i, prefix) for i in range(held)]
            bare = [s for s in in_parallel(lambda a: tcp(a), addresses) if not isinstance(s, OSError)]
            if len(bare) < held:
                return f"in {what}: only {len(bare)} of {held} bare connections opened"
            # The base may count a connection of the sign-in, gone since.
            holding = console_connections_at_least(base + held - 8)
            if holding < base + held - 8:
                return f"in {what}: the console holds {holding - base} descriptors past its own, not the {held} bare connections"
            fresh = []
            stop = threading.Event()

            def more(sources=fresh_in([prefix])):
                while not stop.wait(1 / fresh_rate):
                    try:
                        fresh.append(tcp(next(sources)))
                    except OSError:
                        pass

            more_thread = threading.Thread(target=more, daemon=True)
            more_thread.start()
            users = [KeptAlive(cookie, V6_VICTIM, requests), KeptAlive(cookie, "2001:db8:60::2", requests)]
            began = time.time()
            users[1].start()
            if prefix == "2001:db8:51:0":
                ready(users[0])
            else:
                users[0].start()
            for user in users:
                user.join()
            took = time.time() - began
            stop.set()
            more_thread.join()
            print(f"figure: {held} bare connections and {len(fresh)} more from never-used addresses of {what} in "
                  f"{took:.1f} s; the user {V6_VICTIM} {users[0].report()}; the user of another /48 "
                  f"{users[1].report()}", flush=True)
            flood_rate(f"bare connections from never-used addresses of {what}", len(fresh), took)
            # The flood ran beside the users: it held its connections (waited
            # for above) and made new ones while they asked.
            if not fresh:
                return f"flood too slow: no bare connection from a never-used address of {what} beside the users"
            for user, who in zip(users, (f"of {V6_VICTIM}", "of another /48")):
                if user.answered < user.tries or user.opened > len(user.conns):
                    return f"beside bare connections in {what}: the user {who} {user.report()}"
            for s in bare + fresh:
                s.close()
            console_connections_at_most(base + 16)
        return (f"{held} bare connections and more from never-used addresses, in another /64 and in the user's; "
                f"both users answered every request over their 2 connections")
    return case


def console_peers():
    """The peers (address, port) of the connections the console holds
    established, from this namespace's TCP table: the console's own view,
    which a client whose unread answers hold back the console's FIN does
    not see."""
    def endpoint(text):
        address, port = text.split(":")
        raw = bytes.fromhex(address)
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
        return socket.inet_ntop(FAMILY, raw), int(port, 16)

    peers = set()
    with open("/proc/net/tcp6" if FAMILY == socket.AF_INET6 else "/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "01" and endpoint(fields[1])[1] == PORT:
                peers.add(endpoint(fields[2]))
    return peers


class HeldTable:
    """A flood holding the connection table: a TLS connection from each of
    `sources` (an address given n times holds n), made by
    open_one(source). The first `slow` of them read their answers slowly,
    a piece every `every` seconds, so that those stay in progress. Before
    each try of a normal client (gate) the flood is made whole again:
    every connection the console no longer holds (its end not
    established) is opened again from its address, and the try waits
    until the console holds them all, the slow ones with answers begun
    and not done."""

    def __init__(self, sources, open_one, slow=0, every=2.0):
        self.sources = sources
        self.open_one = open_one
        self.slow = slow
        self.lock = threading.Lock()
        self.ended = 0  # connections the console ended, found at the gates
        opened = in_parallel(open_one, sources, threads=32)
        self.socks = [s if not isinstance(s, OSError) else None for s in opened]
        self.taken = [0] * len(sources)
        self.stop = threading.Event()
        self.reader = threading.Thread(target=self.read, args=(every,), daemon=True)
        self.reader.start()

    def held(self):
        return sum(1 for s in self.socks if s is not None)

    def read(self, every):
        while not self.stop.wait(every):
            with self.lock:
                for i in range(self.slow):
                    s = self.socks[i]
                    data = recv_ready(s, 4096) if s else None
                    if data:
                        self.taken[i] += len(data)

    def refill(self):
        """Opens again what the console no longer holds: whether all are held."""
        peers = console_peers()
        with self.lock:
            lost = [i for i, s in enumerate(self.socks) if s is None or s.getsockname()[:2] not in peers]
            for i in lost:
                if self.socks[i] is not None:
                    self.ended += 1
                    self.socks[i].close()
                    self.socks[i] = None
                    self.taken[i] = 0
        opened = in_parallel(lambda i: (i, self.open_one(self.sources[i])), lost, threads=8)
        with self.lock:
            for got in opened:
                if not isinstance(got, OSError):
                    self.socks[got[0]] = got[1]
            return all(self.socks) and all(self.begun(i) for i in range(self.slow))

    def begun(self, i):
        """Whether slow connection i's answers are in progress: begun (some
        taken or waiting in its socket) and not all taken."""
        s = self.socks[i]
        waiting = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        return self.taken[i] + waiting > 0 and self.taken[i] < SLOW_PIPELINE * STYLE_BYTES

    def gate(self, what):
        """A gate for a normal client's tries (Share.gate): the flood whole
        before each, waited for up to ANSWER_WAIT."""
        def gate(i):
            deadline = time.time() + ANSWER_WAIT
            while not self.refill():
                if time.time() >= deadline:
                    return (f"flood too slow: {what} held {self.held()} of {len(self.sources)} connections "
                            f"{ANSWER_WAIT} s before try {i + 1} of the normal client")
                time.sleep(0.05)
            return None
        return gate

    def end(self):
        self.stop.set()
        self.reader.join()
        for s in self.socks:
            if s is not None:
                s.close()


SLOW_PIPELINE = 16  # GETs of the style sheet a slow reader asks for at once
STYLE_BYTES = 39_000  # about the size of /static/style.css


def idle_connection(source, ask=True):
    """A TLS connection from `source`, proved (its handshake done, and
    /healthz asked once when `ask`), then idle."""
    s = connect(source=source, timeout=30)
    if ask:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: console\r\n\r\n")
    return s


def slow_reader(source):
    """A TLS connection from `source` (4 KB receive buffer, Ethernet's
    segments) with SLOW_PIPELINE GETs of the style sheet, read by HeldTable
    a piece at a time: its answers stay in progress."""
    s = connect(source=source, timeout=30, receive_buffer=4096, segment=1460)
    s.sendall(b"GET /static/style.css HTTP/1.1\r\nHost: console\r\n\r\n" * SLOW_PIPELINE)
    s.setblocking(False)
    return s


def beside_held_table(flood, what, cookie, clients, ready, tries):
    """The normal `clients` ((where, source) each, signed in with `cookie`
    before the flood) one after
    another beside `flood` (a HeldTable), `tries` tries each (/healthz and
    the signed-in page in turn, a new TLS connection every 0.5 s), each try
    once the flood holds the table whole (its gate). The outcome: None when
    every try of each was answered, else what one saw."""
    seen = []
    try:
        for n, (where, source) in enumerate(clients):
            client = Timed(cookie, source=source)
            client.TRIES = tries
            gate = flood.gate(what)
            if n == len(clients) - 1:
                ready(client, gate)
            else:
                client.gate = gate
                client.start()
            client.join()
            seen.append((where, client))
        flood.refill()
    finally:
        flood.end()
    print(f"figure: {what}: the console ended {flood.ended} of the flood's connections beside "
          f"{sum(c.tries for _, c in seen)} tries; " + "; ".join(f"the client {w} {c.report()}" for w, c in seen),
          flush=True)
    for where, client in seen:
        if client.flood_too_slow:
            return client.flood_too_slow
        if client.answered < client.tries:
            return f"beside {what}: the client {where} {client.report()}"
    return None


def idle_sites(tries=12, per_site=8, sites=128):
    """One host holding the whole table idle from `sites` sites, `per_site`
    TLS connections each, each proved by a /healthz: over IPv4 128
    addresses (198.51.100.0/24), over IPv6 an address in each of 128 /48s
    (2001:db8:100::/40). No site holds more than its part of the table
    with a newcomer counted, by a fraction of a connection. Beside it the
    normal client of another site (over IPv6 V6_VICTIM, and then one of the
    flood's first /64) makes `tries` tries, each once the flood holds the
    table whole again. Judged by states: every try answered whole, and the
    table full of the flood's connections before each."""
    def case(ready):
        if FAMILY == socket.AF_INET6:
            addresses = [f"2001:db8:{0x100 + n:x}::1" for n in range(sites)]
            what = f"{per_site * sites} idle connections from {sites} /48s"
            clients = [("of another /48", V6_VICTIM), ("of the flood's first /64", "2001:db8:100::2")]
        else:
            addresses = [f"198.51.100.{n + 1}" for n in range(sites)]
            what = f"{per_site * sites} idle connections from {sites} IPv4 addresses"
            clients = [("of another address", None)]
        cookie = signed_in_cookie()
        flood = HeldTable([a for a in addresses for _ in range(per_site)], idle_connection)
        if flood.held() < TABLE:
            flood.end()
            return f"{what}: only {flood.held()} opened"
        failed = beside_held_table(flood, what, cookie, clients, ready, tries)
        return failed or f"{what}, {per_site} each; normal clients answered every try"
    return case


def slow_and_idle_nets(tries=12, heavy=4, per_heavy=16, light=896):
    """One /48 (2001:db8:60::/48) holding the whole table: `heavy` /64s of
    `per_heavy` addresses with two TLS connections each reading answers
    slowly (in progress), and `light` /64s with one idle TLS connection
    each. Beside it the normal client of another /48 (V6_VICTIM), then one
    of the flood's first idle /64, each make `tries` tries, each once the
    flood holds the table whole again (the slow readers' answers in
    progress). Judged by states: every try answered whole."""
    def case(ready):
        slow = [f"2001:db8:60:{n + 1:x}::{a + 1:x}" for n in range(heavy) for a in range(per_heavy) for _ in range(2)]
        idle = [f"2001:db8:60:{0x100 + n:x}::1" for n in range(light)]
        what = f"{len(slow)} slow readers of {heavy} /64s and {light} idle /64s of one /48"
        cookie = signed_in_cookie()
        flood = HeldTable(slow + idle, lambda source: slow_reader(source) if source in slow else
                          idle_connection(source, ask=False), slow=len(slow))
        if flood.held() < TABLE:
            flood.end()
            return f"{what}: only {flood.held()} opened"
        failed = beside_held_table(flood, what, cookie, [("of another /48", V6_VICTIM),
                                                         ("of the flood's first idle /64", "2001:db8:60:100::2")],
                                   ready, tries)
        return failed or f"{what}; normal clients answered every try"
    return case


# ---------------------------------------------------------------- resets beside a user of the same /48

USER_IN_48 = "2001:db8:60:1::2"  # a signed-in user of the /48 the cancels flood
CANCEL = struct.pack(">I", 8)


class Canceller(H2):
    """An anonymous HTTP/2 connection from `source` whose windows are shut
    from the start: each stream it asks is reset (CANCEL) once its answer
    has begun, the answer held by the window. `reset` counts what it
    sends; the console's GOAWAY ends it."""

    def __init__(self, source, counted):
        super().__init__(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, source=source)
        self.counted = counted
        self.asked = set()
        self.next_id = 1

    def ask(self, path):
        page_request(self, self.next_id, path, None)
        self.asked.add(self.next_id)
        self.next_id += 2

    def on_frame(self, f, length):
        if isinstance(f, HeadersFrame) and f.stream_id in self.asked:
            self.asked.discard(f.stream_id)
            self.send(frame(3, 0, f.stream_id, CANCEL))
            self.counted()
        elif isinstance(f, GoAwayFrame):
            self.closed = True


class CancelFlood(threading.Thread):
    """From each of `addresses`, an HTTP/2 connection (Canceller) asking
    for `path` `per_second` times a second and cancelling each once its
    answer has begun; a connection the console ends is opened again from
    the same address. Counts the resets sent and the GOAWAYs by code."""

    def __init__(self, addresses, per_second, path="/static/style.css"):
        super().__init__(daemon=True)
        self.addresses = addresses
        self.period = 1 / per_second
        self.path = path
        self.lock = threading.Lock()
        self.resets = 0
        self.goaways = []
        self.stop = threading.Event()

    def counted(self):
        with self.lock:
            self.resets += 1

    def sent(self):
        with self.lock:
            return self.resets

    def run(self):
        sel = selectors.DefaultSelector()
        conns = dict.fromkeys(self.addresses)
        due = {a: time.time() + i * self.period / len(self.addresses) for i, a in enumerate(self.addresses)}
        while not self.stop.is_set():
            now = time.time()
            for address, at in due.items():
                if at > now:
                    continue
                due[address] = max(at + self.period, now - self.period)
                c = conns[address]
                if c is not None and c.closed:
                    if c.goaway is not None:
                        with self.lock:
                            self.goaways.append(c.goaway)
                    sel.unregister(c.sock)
                    c.sock.close()
                    c = conns[address] = None
                if c is None:
                    try:
                        c = conns[address] = Canceller(address, self.counted)
                    except OSError:
                        continue
                    sel.register(c.sock, selectors.EVENT_READ, c)
                c.ask(self.path)
            for key, _ in sel.select(timeout=max(0.0, min(min(due.values()) - time.time(), 0.05))):
                key.data.read()
                key.data.flush()
        for c in conns.values():
            if c is not None:
                c.sock.close()
        sel.close()


class CancellingBrowser(H2):
    """CancellingUser's connection: the windows opened as it takes DATA,
    but for the streams in `cancel`, each reset (CANCEL) once its answer
    has begun."""

    def __init__(self, source):
        self.cancel = set()
        self.next_id = 1
        super().__init__(source=source)

    def on_frame(self, f, length):
        if isinstance(f, DataFrame) and length:
            self.send(frame(8, 0, 0, struct.pack(">I", length)))
            if f.stream_id not in self.cancel and "END_STREAM" not in f.flags:
                self.send(frame(8, 0, f.stream_id, struct.pack(">I", length)))
        elif isinstance(f, HeadersFrame) and f.stream_id in self.cancel:
            self.send(frame(3, 0, f.stream_id, CANCEL))
        elif isinstance(f, PingFrame) and "ACK" not in f.flags:
            self.send(frame(6, 1, 0, f.opaque_data))


class CancellingUser(Share):
    """A signed-in user of a browser on one HTTP/2 connection from `source`:
    every `every` seconds two pages at once, one cancelled (RST_STREAM
    CANCEL) once its answer has begun, as a browser navigating on does, the
    other read whole, the windows opened as it takes DATA. A navigation
    counts as answered when its kept page came whole and the connection is
    still open: the console closed none of it."""

    def __init__(self, cookie, source, tries, every=2.0):
        super().__init__(cookie, PAGE, tries, source=source)
        self.cookie = cookie
        self.every = every
        self.conn = None

    def navigate(self):
        c = self.conn
        cancelled, kept = c.next_id, c.next_id + 2
        c.next_id += 4
        c.cancel.add(cancelled)
        page_request(c, cancelled, PAGE, self.cookie)
        page_request(c, kept, PAGE, self.cookie)
        pump([c], lambda: c.done(kept), READ_LIMIT)
        if c.goaway is not None:
            return f"GOAWAY (code {c.goaway})"
        if c.closed:
            return "connection closed"
        if kept in c.reset:
            return f"kept page reset (code {c.reset[kept]})"
        if kept not in c.ended:
            return f"kept page unanswered within {READ_LIMIT} s"
        got, length = c.data.get(kept, 0), c.length.get(kept)
        if c.status.get(kept) != "200" or got != length:
            return f"kept page {c.status.get(kept)} with {got} of {length} bytes"
        return "whole"

    def run(self):
        try:
            self.conn = CancellingBrowser(self.source)
        except OSError as e:
            self.failed.append(type(e).__name__)
            self.last = type(e).__name__
            return
        for i in range(self.TRIES):
            if self.gate:
                self.flood_too_slow = self.gate(i)
                if self.flood_too_slow:
                    break
            began = time.time()
            self.tries += 1
            seen = self.navigate()
            if seen == "whole":
                self.answered += 1
            else:
                self.failed.append(seen)
                self.last = seen
                break  # its connection is gone
            time.sleep(max(0.0, began + self.every - time.time()))
        self.conn.sock.close()


def cancels_in_users_48(flooders=64, per_second=7, control=5, tries=20, per_try=300):
    """Plain HTTP/2 on IPv6: `flooders` addresses each asking for a file
    `per_second` times a second and cancelling it once its answer has
    begun (CancelFlood), first from one /64 of another /48 (the control),
    then each from a /64 of its own in the /48 of a signed-in user
    (USER_IN_48), together far past the /48's bound on resets. Beside each,
    the user's browser on one connection cancels one of two pages every
    2 s (CancellingUser): `control` navigations, then `tries`, each once
    the flood has sent `per_try` more resets (more than the /48's rate
    lets through meanwhile), the first once it has sent past the /48's
    burst. Judged by states: every kept page whole and the user's
    connection never closed, beside both floods; the flood's connections
    closed by GOAWAY ENHANCE_YOUR_CALM (its resets refused; its addresses
    named in the log: the row's lines)."""
    def case(ready):
        cookie = signed_in_cookie()
        floods = ((f"another /48", [in_64(0x100 + i, "2001:db8:51:0") for i in range(flooders)], control),
                  ("the user's /48", [f"2001:db8:60:{0xa00 + i:x}::1" for i in range(flooders)], tries))
        for where, addresses, navigations in floods:
            flood = CancelFlood(addresses, per_second)
            flood.start()
            deadline = time.time() + WATCH_TIME
            while flood.sent() < 1024 + per_try and time.time() < deadline:
                time.sleep(0.05)
            user = CancellingUser(cookie, USER_IN_48, navigations)
            gate = flood_gate(flood.sent, per_try, "resets")
            began, first = time.time(), flood.sent()
            if where == "the user's /48":
                ready(user, gate)
            else:
                user.gate = gate
                user.start()
            user.join()
            flood.stop.set()
            flood.join()
            print(f"figure: cancels from {flooders} addresses of {where}: {flood.sent() - first} resets in "
                  f"{time.time() - began:.1f} s, GOAWAYs (by code) {count_by(flood.goaways)}; the user "
                  f"{user.report()}", flush=True)
            if user.flood_too_slow:
                return user.flood_too_slow
            if user.answered < navigations:
                return f"beside cancels from {where}: the user {user.report()}"
            if 11 not in flood.goaways:
                return f"beside cancels from {where}: no flood connection closed with ENHANCE_YOUR_CALM"
        return (f"cancels from {flooders} addresses of another /48 and of the user's; the user kept every page "
                f"whole over one connection beside both")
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
    "endless-heads": endless_heads(1100),
    "half-handshakes": half_handshakes(1100),
    "trickled-windows": trickled_windows(1030),
    "slow-pipelines": slow_pipelines(1030),
    "trickled-bodies": trickled_bodies(1030),
    "long-redirects": long_redirects(1000),
    "unread-pages": unread_pages(40, 16),
    "v6-session-flood": v6_session_flood,
    "v6-throttle-fill": v6_throttle_fill(25, 1010),
    "slow-page": slow_page(24_000),
    "small-behind-page": small_behind_page(24_000),
    "two-pages": two_pages(48_000),
    "many-users": many_users(32, 200_000),
    "download-beside-empty-flood": download_beside_empty_flood(64_000, 400),
    "ffdhe-in-flight": ffdhe_in_flight(64),
    "ffdhe-burst": ffdhe_burst(1000),
    "heads-and-bodies": heads_and_bodies(1024),
    "bad-token-uploads": bad_token_uploads(150),
    "hpack-references": hpack_references(64),
    "hpack-trailers": hpack_references(64, where="trailers"),
    "hpack-invalid": hpack_references(4, where="invalid"),
    "unread-pages-reopened": unread_pages_reopened(1000),
    "cancelled-uploads": cancelled_uploads(100),
    "users-1mbit-32": users_at_once(32, 125_000),
    "users-1mbit-128": users_at_once(128, 125_000),
    "users-lan-128": users_at_once(128),
    "curl-users-1mbit-32": curl_users(32, 125_000),
    "curl-users-1mbit-32-disk": curl_users(32, 125_000, disk=True),
    "waiting-builds": waiting_builds(200),
    "waiting-builds-closed": waiting_builds(200, then="close"),
    "waiting-builds-goaway": waiting_builds(200, then="goaway"),
    "table-waiting-for-room": table_waiting_for_room(),
    "reset-pages": reset_pages(64),
    "reset-pages-later": reset_pages(64, delay=0.005),
    "head-pages": head_pages(8),
    "head-pages-held-writer": head_pages_held_writer(40),
    "asking-is-no-progress": asking_is_no_progress(),
    # The floods judged beside a normal client must have run as floods while
    # it ran. Measured on two cores (a second a row): the HEADs (each the
    # page built) 19 alone, 10 beside nice 19 builds, 2 beside two busy
    # loops at nice 0; the GETs 640, 350 and 35.
    "head-flood": judged(head_pages(8, end=True, settle=3.0, per_try=1)),
    # One host answering for 32 IPv4 addresses of its LAN (each a client of
    # its own), two HEADs at a time from each; the normal client asks for
    # the same page.
    "head-flood-32-addresses": judged(head_pages(32, streams=2, end=True, settle=3.0, per_try=1,
                                                 sources=[f"127.0.1.{i}" for i in range(1, 33)]), page=TOPOLOGY),
    "resets-across-connections": judged(reset_pages(30, heads=2, period=0.3, delay=0.3, path=TOPOLOGY, calm=True)),
    "get-and-close": judged(get_and_close(per_try=5)),
    "slow-readers-from-64s": slow_readers_from_64s(),
    "users-40kbs-24-and-one": users_at_once(24, 40_000, late=1),
    "spill-descriptors": trickled_spills(25, 95),
    "spill-on-tmpfs": trickled_spills(10, 50, beside=(4 << 20, 2.0)),
    "stall-lines": stall_lines(),
    "empty-beside-stalls": empty_beside_stalls(),
    "hello-replay": hello_replay(),
    "empty-connects-in-64": empty_connects_in_64(),
    "hellos-from-many-64s": hellos_from_many_64s(),
    "handshake-cost": handshake_cost(),
    "hellos-churned-2": hellos_churned(2),
    "hellos-churned-32": hellos_churned(32),
    "hellos-from-fresh-48s": hellos_from_fresh_48s(),
    "bare-connections-in-64": bare_connections_in_64(),
    "idle-sites": idle_sites(),
    "slow-and-idle-nets": slow_and_idle_nets(),
    "cancels-in-users-48": cancels_in_users_48(),
}

normal = Normal()
started = threading.Event()


def ready(client=None, gate=None):
    """Starts the normal client: the one given (a Share), or Normal; given
    `gate` (flood_gate), the client's tries wait on it."""
    global normal
    if not started.is_set():
        started.set()
        normal = client or normal
        if gate:
            normal.gate = gate
        normal.start()


if FLOODING:
    kind, connections = sys.argv[3], int(sys.argv[4])
    if kind == "get-and-close":
        print(get_and_close_flood(connections, sys.argv[5]), flush=True)
        sys.exit(0)
    if kind in ("hello-replay", "hello-replay-fresh", "handshakes", "empty-connects"):
        print(handshake_flood(kind, connections, sys.argv[5].split(",") if len(sys.argv) > 5 else None),
              flush=True)
        sys.exit(0)
    if kind == "one-byte-hellos":
        print(one_byte_hellos_flood(connections, sys.argv[5].split(","), int(sys.argv[6])), flush=True)
        sys.exit(0)
    if kind == "headers":
        flood = header_flood(connections, 100, FLOOD_FROM)
    else:
        flood = stall(connections, 100, sys.argv[5] if len(sys.argv) > 5 else "/healthz",
                      [("x-filler", "a" * 3800)] * 4 if kind == "stall" else [], FLOOD_FROM)
    beside = [Share(source=address) for address in BESIDE]

    def hold():
        """The flood in place: its connections held, unread, while the
        normal clients try."""
        for client in beside:
            client.start()
        for client in beside:
            client.join()

    print(f"flood: {flood(hold)}", flush=True)
    if beside:
        print("normal: " + "; ".join(f"{c.report()} from {c.source}" for c in beside), flush=True)
    sys.exit(0)

outcome = CASES[sys.argv[2]](ready)
ready()
normal.join()
print(f"hostile: {outcome}", flush=True)
print(f"normal: {normal.report()}", flush=True)
