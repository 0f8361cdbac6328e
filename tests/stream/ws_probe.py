#!/usr/bin/python3
"""Test client for the streaming server.

  ws_probe.py ws PORT PROTOCOL [options]   several WebSocket clients on one protocol
  ws_probe.py http PORT METHOD PATH        one plain HTTP request
  ws_probe.py stall PORT PROTOCOL [options]  clients that open a WebSocket and never read

Prints one JSON document on standard output. For the WebSocket clients it lists, per client,
the negotiated protocol and every received message as {"type", "size", "match"}, where "match"
is the index of the --expect file whose bytes equal the message, or -1.
"""
import argparse
import asyncio
import base64
import http.client
import json
import os
import socket
import ssl
import sys
import time

import websockets


def as_bytes(message):
    return message.encode("utf-8") if isinstance(message, str) else bytes(message)


class Readiness:
    """Creates the --ready-file once every client has received its first message."""

    def __init__(self, path, clients):
        self.path, self.waiting = path, clients

    def first_message(self):
        self.waiting -= 1
        if self.waiting == 0 and self.path:
            with open(self.path, "w"):
                pass


def extra_headers(args):
    """The --header NAME:VALUE options as (name, value) pairs."""
    pairs = []
    for header in args.header:
        name, _, value = header.partition(":")
        pairs.append((name.strip(), value.strip()))
    return pairs


def tls_context(args):
    """Trusts only the test's own certificate authority; None for plain connections."""
    return ssl.create_default_context(cafile=args.tls_ca) if args.tls_ca else None


async def one_client(url, protocol, expected, args, readiness):
    record = {"subprotocol": None, "messages": [], "error": None, "status": None}
    try:
        options = {"ssl": tls_context(args)} if args.tls_ca else {}
        async with websockets.connect(url, subprotocols=[protocol], max_size=None,
                                      open_timeout=5, ping_interval=None,
                                      extra_headers=extra_headers(args), **options) as ws:
            record["subprotocol"] = ws.subprotocol
            if args.send is not None:
                await ws.send(args.send)
            loop = asyncio.get_running_loop()
            deadline = loop.time() + args.seconds
            while len(record["messages"]) < args.messages:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    break
                try:
                    message = await asyncio.wait_for(ws.recv(), remaining)
                except asyncio.TimeoutError:
                    break
                data = as_bytes(message)
                match = next((i for i, e in enumerate(expected) if e == data), -1)
                if not record["messages"]:
                    readiness.first_message()
                record["messages"].append({
                    "type": "text" if isinstance(message, str) else "binary",
                    "size": len(data), "match": match})
                if args.until is not None and match == args.until:
                    break
    except websockets.exceptions.InvalidStatusCode as refused:
        record["status"] = refused.status_code
        record["error"] = f"{type(refused).__name__}: {refused}"
    except Exception as error:  # reported to the test, which decides
        record["error"] = f"{type(error).__name__}: {error}"
    return record


async def run_ws(args):
    expected = []
    for path in args.expect:
        with open(path, "rb") as f:
            expected.append(f.read())
    url = f"{'wss' if args.tls_ca else 'ws'}://127.0.0.1:{args.port}/"
    readiness = Readiness(args.ready_file, args.clients)
    clients = await asyncio.gather(
        *(one_client(url, args.protocol, expected, args, readiness) for _ in range(args.clients)))
    return {"clients": clients}


def run_http(args):
    if args.tls_ca:
        connection = http.client.HTTPSConnection("127.0.0.1", args.port, timeout=5,
                                                 context=tls_context(args))
    else:
        connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
    connection.request(args.method, args.path, headers=dict(extra_headers(args)))
    response = connection.getresponse()
    body = response.read()
    return {"status": response.status, "content_type": response.getheader("Content-Type", ""),
            "headers": {name.lower(): value for name, value in response.getheaders()},
            "body": body.decode("utf-8", errors="replace")}


def run_stall(args):
    """Opens --clients WebSockets on PROTOCOL with a small receive buffer, reads nothing after
    the handshake, and holds them for --seconds or until --stop-file exists; creates
    --ready-file once all are open."""
    key = base64.b64encode(os.urandom(16)).decode()
    request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Sec-WebSocket-Protocol: {args.protocol}\r\n\r\n").encode()
    sockets, upgraded = [], 0
    for _ in range(args.clients):  # all requests first: the server answers them together
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", args.port))
            s.sendall(request)
        except OSError:
            pass
        sockets.append(s)
    for s in sockets:
        head = b""
        try:
            while b"\r\n\r\n" not in head:  # the handshake's answer only; frames after it stay unread
                byte = s.recv(1)
                if not byte:
                    break
                head += byte
        except OSError:
            pass
        upgraded += head.startswith(b"HTTP/1.1 101")
    if args.ready_file:
        with open(args.ready_file, "w"):
            pass
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline and not (args.stop_file and os.path.exists(args.stop_file)):
        time.sleep(0.1)
    for s in sockets:
        s.close()
    return {"upgraded": upgraded}


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    ws = sub.add_parser("ws")
    ws.add_argument("port", type=int)
    ws.add_argument("protocol")
    ws.add_argument("--clients", type=int, default=1)
    ws.add_argument("--messages", type=int, default=3, help="stop after this many messages")
    ws.add_argument("--seconds", type=float, default=5.0, help="stop after this long")
    ws.add_argument("--expect", action="append", default=[], help="file with a known payload")
    ws.add_argument("--until", type=int, help="stop at the first message matching this index")
    ws.add_argument("--ready-file", help="created when every client has had a message")
    ws.add_argument("--send", help="text the client sends right after connecting")
    web = sub.add_parser("http")
    web.add_argument("port", type=int)
    web.add_argument("method")
    web.add_argument("path")
    stall = sub.add_parser("stall")
    stall.add_argument("port", type=int)
    stall.add_argument("protocol")
    stall.add_argument("--clients", type=int, default=1)
    stall.add_argument("--seconds", type=float, default=5.0, help="how long to hold them")
    stall.add_argument("--ready-file", help="created once every client is open")
    stall.add_argument("--stop-file", help="the clients close once this file exists")
    for mode in (ws, web):
        mode.add_argument("--header", action="append", default=[], help="NAME: VALUE sent along")
        mode.add_argument("--tls-ca", help="connect with TLS, trusting this certificate authority")
    args = parser.parse_args()
    if args.mode == "ws":
        result = asyncio.run(run_ws(args))
    elif args.mode == "http":
        result = run_http(args)
    else:
        result = run_stall(args)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
