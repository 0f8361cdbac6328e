#!/usr/bin/python3
"""Test client for the streaming server.

  ws_probe.py ws PORT PROTOCOL [options]   several WebSocket clients on one protocol
  ws_probe.py http PORT METHOD PATH        one plain HTTP request

Prints one JSON document on standard output. For the WebSocket clients it lists, per client,
the negotiated protocol and every received message as {"type", "size", "match"}, where "match"
is the index of the --expect file whose bytes equal the message, or -1.
"""
import argparse
import asyncio
import http.client
import json
import sys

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


async def one_client(url, protocol, expected, args, readiness):
    record = {"subprotocol": None, "messages": [], "error": None}
    try:
        async with websockets.connect(url, subprotocols=[protocol], max_size=None,
                                      open_timeout=5, ping_interval=None) as ws:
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
    except Exception as error:  # reported to the test, which decides
        record["error"] = f"{type(error).__name__}: {error}"
    return record


async def run_ws(args):
    expected = []
    for path in args.expect:
        with open(path, "rb") as f:
            expected.append(f.read())
    url = f"ws://127.0.0.1:{args.port}/"
    readiness = Readiness(args.ready_file, args.clients)
    clients = await asyncio.gather(
        *(one_client(url, args.protocol, expected, args, readiness) for _ in range(args.clients)))
    return {"clients": clients}


def run_http(args):
    connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
    connection.request(args.method, args.path)
    response = connection.getresponse()
    body = response.read()
    return {"status": response.status, "content_type": response.getheader("Content-Type", ""),
            "body": body.decode("utf-8", errors="replace")}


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
    args = parser.parse_args()
    result = asyncio.run(run_ws(args)) if args.mode == "ws" else run_http(args)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
