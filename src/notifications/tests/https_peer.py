"""HTTPS stand-in for the Bot API and a webhook endpoint on loopback.

Each request is appended to the log as one JSON line (path, headers, body);
the first path segment picks the answer, unless --answer fixes one for every
request (the Bot API's own paths carry the token).
"""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS = {
    "ok": (200, b'{"ok":true,"result":{"message_id":1}}'),
    "rejected": (200, b'{"ok":false,"error_code":400,"description":"Bad Request: chat not found"}'),
    "rejected-bare": (200, b'{"ok":false}'),
    "not-json": (200, b"<html>gateway</html>"),
    "no-ok": (200, b'{"result":true}'),
    "bad-utf8": (200, b'{"ok":true,"x":"\xff"}'),
    "big": (200, b'{"ok":true,"pad":"' + "\u00e9".encode() * (35 * 1024) + b'"}'),
    "status400": (400, b'{"ok":false,"description":"Bad Request"}'),
    "hook-ok": (204, b""),
    "hook-302": (302, b""),
    "hook-404": (404, b"not here"),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # After the handshake the server writes two session tickets; with Nagle
    # on, the answer then waits for the client's delayed ACK, 40 ms a request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        entry = {
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            with open(ARGS.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        scenario = ARGS.answer or self.path.strip("/").split("/")[0]
        if scenario == "stall":
            time.sleep(30)
            return
        status, payload = ANSWERS.get(scenario, (500, b"unknown scenario"))
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "https://127.0.0.1:1/elsewhere")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


LOCK = threading.Lock()
parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--answer", choices=sorted(ANSWERS))
ARGS = parser.parse_args()

server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(ARGS.cert, ARGS.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ARGS.port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(ARGS.port_file + ".tmp", ARGS.port_file)
server.serve_forever()
