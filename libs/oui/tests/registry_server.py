#!/usr/bin/env python3
"""HTTPS stand-in for the IEEE registry host, for the download tests.

Serves the registry files of --root under /good/ and a few misbehaving
variants under other path prefixes. Listens on 127.0.0.1, on a free port that
it prints as the first line of its standard output.
"""
import argparse
import http.server
import socket
import ssl
import struct
import sys
import time

USER_AGENT = "Corvane OUI updater"
FILES = {"/oui/oui.csv": "oui.csv", "/oui28/mam.csv": "mam.csv", "/oui36/oui36.csv": "oui36.csv"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def send_file(self, rest):
        name = FILES.get(rest)
        if name is None:
            return self.fail(404)
        if self.headers.get("User-Agent") != USER_AGENT:
            return self.fail(403)
        with open(f"{self.server.root}/{name}", "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/csv")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fail(self, status):
        body = b"no\n"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        port = self.server.server_address[1]
        scenario, _, rest = self.path[1:].partition("/")
        rest = "/" + rest
        if scenario == "good":
            self.send_file(rest)
        elif scenario == "same-host-redirect":
            self.redirect(f"https://127.0.0.1:{port}/good{rest}")
        elif scenario == "other-host-redirect":
            self.redirect(f"https://localhost:{port}/good{rest}")
        elif scenario == "other-host-missing":
            self.redirect(f"https://localhost:{port}/not-there{rest}")
        elif scenario == "error-declared-too-large":
            # An error status that also declares far more than the limit.
            self.send_response(404)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            self.wfile.write(b"no\n")
            self.wfile.flush()
            self.close_connection = True
        elif scenario == "http-redirect":
            self.redirect(f"http://127.0.0.1:{port}/good{rest}")
        elif scenario == "redirect-loop":
            self.redirect(f"https://127.0.0.1:{port}/redirect-loop{rest}")
        elif scenario == "missing-mam":
            if rest == "/oui28/mam.csv":
                self.fail(404)
            else:
                self.send_file(rest)
        elif scenario == "declared-too-large":
            # Declares far more than the limit and sends a little of it.
            self.send_response(200)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            self.wfile.write(b"Registry,Assignment\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif scenario.startswith("chunked-"):
            # No declared length: as many bytes as the scenario says, in chunks.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * (1 << 20)
            left = int(scenario[len("chunked-"):])
            try:
                while left > 0:
                    part = chunk[: min(left, len(chunk))]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    left -= len(part)
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client stops reading at the limit
            self.close_connection = True
        elif scenario == "reset":
            # Part of the body, then the connection is reset (no TLS close).
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"Registry,Assignment\r\n")
            self.wfile.flush()
            time.sleep(0.2)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        elif scenario == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        else:
            self.fail(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
