"""A stand-in daemon for the control client tests.

usage: fake_server.py SOCKET MODE [CONNECTIONS]

Listens on SOCKET, prints "ready", then serves CONNECTIONS connections (one
by default) the way MODE says, and prints how many request bytes each one
carried before its answer.
"""
import os
import select
import socket
import sys
import time

OK = b'{"version":1,"status":"ok","data":{"kind":"mutation","value":{"operation":"o","message":"m"}}}'


def read_request(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def serve(conn, mode):
    if mode == "record":
        # Everything the client writes, up to its close.
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return len(data)
            data += chunk
    data = read_request(conn)
    if mode == "oversize":
        conn.sendall(b"x" * 4194305)
    elif mode == "nolf":
        conn.sendall(OK)
    elif mode == "v2":
        conn.sendall(b'{"version":2,"status":"error","error":{"code":"unsupported_version","message":"m"}}\n')
    elif mode == "silent":
        # Until the client gives up and closes its end.
        poller = select.poll()
        poller.register(conn, select.POLLHUP)
        poller.poll(30000)
    elif mode == "late":
        time.sleep(0.5)
        try:
            conn.sendall(OK + b"\n")
        except OSError:
            pass
    elif mode == "close":
        pass
    return len(data)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    print("ready", flush=True)
    for _ in range(count):
        conn, _ = listener.accept()
        with conn:
            print("received", serve(conn, mode), flush=True)
    listener.close()
    os.unlink(path)


main()
