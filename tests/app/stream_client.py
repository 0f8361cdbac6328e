#!/usr/bin/python3
"""Watches a running app_visicam like a viewer does.

  stream_client.py PORT SECONDS [CLIENTS [PROTOCOLS [SAVE_DIR]]]

Connects CLIENTS (default 1) clients to each of PROTOCOLS (comma-separated, default
"json,mjpeg") for SECONDS and prints one JSON document: the texts each text client (json,
tracks) received, and for each mjpeg client the number of pictures with their sizes and whether
each was a whole JPEG image. With SAVE_DIR, the first mjpeg client's pictures are also written
there as picture-<n>.jpg (n from 0).
"""
import os
import asyncio
import json
import struct
import sys

import websockets


def jpeg_geometry(data):
    """(width, height) from the frame header of a whole JPEG image, or None."""
    if len(data) < 4 or data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    return None


async def watch(port, protocol, seconds, save_dir=None):
    record = {"protocol": protocol, "texts": [], "pictures": [], "error": None}
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[protocol],
                                      max_size=None, open_timeout=10, ping_interval=None) as ws:
            loop = asyncio.get_running_loop()
            deadline = loop.time() + seconds
            while True:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    break
                try:
                    message = await asyncio.wait_for(ws.recv(), remaining)
                except asyncio.TimeoutError:
                    break
                if isinstance(message, str):
                    record["texts"].append(message)
                else:
                    if save_dir:
                        name = f"picture-{len(record['pictures'])}.jpg"
                        with open(os.path.join(save_dir, name), "wb") as picture:
                            picture.write(message)
                    geometry = jpeg_geometry(bytes(message))
                    record["pictures"].append(list(geometry) if geometry else None)
    except Exception as error:
        record["error"] = f"{type(error).__name__}: {error}"
    return record


async def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    protocols = sys.argv[4].split(",") if len(sys.argv) > 4 else ["json", "mjpeg"]
    save_dir = sys.argv[5] if len(sys.argv) > 5 else None
    jobs = [watch(port, p, seconds, save_dir if p == "mjpeg" and i == 0 else None)
            for p in protocols for i in range(clients)]
    print(json.dumps(await asyncio.gather(*jobs)))


asyncio.run(main())
