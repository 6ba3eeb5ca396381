"""Four aiosmtpd relays on loopback, one per TLS and AUTH arrangement.

starttls: STARTTLS required, AUTH after TLS (alice / s3cret).
implicit: TLS from the first byte, AUTH offered (aiosmtpd does not see that
          socket as TLS, so AUTH must not require it).
plain:    no TLS at all.
noauth:   TLS from the first byte, AUTH only "under TLS", so never offered.
Each accepted message is appended to the log as one JSON line.
"""
import argparse
import email
import email.header
import email.policy
import json
import os
import signal
import socket
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

LOCK = threading.Lock()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"alice" and auth_data.password == b"s3cret"
    return AuthResult(success=ok, handled=False)


class Handler:
    def __init__(self, name, log):
        self.name = name
        self.log = log

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        entry = {
            "server": self.name,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "authenticated": bool(session.authenticated),
            "headers": {k: str(v) for k, v in message.items()},
            "body": message.get_content().replace("\r\n", "\n"),
            "raw": envelope.content.decode("utf-8", "replace"),
        }
        with LOCK:
            with open(self.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        return "250 OK"


parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--port-file", required=True)
args = parser.parse_args()

tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(args.cert, args.key)

layouts = {
    "starttls": dict(tls_context=tls, require_starttls=True, authenticator=authenticator, auth_require_tls=True),
    "implicit": dict(ssl_context=tls, authenticator=authenticator, auth_require_tls=False),
    "plain": dict(authenticator=authenticator, auth_require_tls=False),
    "noauth": dict(ssl_context=tls, authenticator=authenticator, auth_require_tls=True),
}
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
ports = {}
controllers = []
for name, layout in layouts.items():
    port = free_port()
    controller = Controller(Handler(name, args.log), hostname="127.0.0.1", port=port,
                            server_hostname="localhost", **layout)
    controller.start()
    controllers.append(controller)
    ports[name] = port

with open(args.port_file + ".tmp", "w") as f:
    f.write(json.dumps(ports) + "\n")
os.rename(args.port_file + ".tmp", args.port_file)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
for controller in controllers:
    controller.stop()
