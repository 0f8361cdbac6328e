#!/usr/bin/python3
"""CPU time app_visicam spends per frame with viewers over WSS against plain WS.

  bench/stream/stream_cpu.py BUILD_DIR [--rounds 5] [--viewers 4] [--seconds 8]

Each round starts app_visicam on the simulated board (the scene camera, no daemon) in a fresh
directory, once with VISICAM_TLS_CERT/KEY (a certificate made with openssl) and once without,
connects --viewers mjpeg clients, and measures over --seconds the process's user+system CPU
time (/proc/PID/stat) divided by the pictures it published (/api/stats). Prints each round and
the medians in milliseconds per frame.
"""
import argparse
import asyncio
import json
import os
import shutil
import ssl
import statistics
import subprocess
import tempfile
import time
import urllib.request

import websockets

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def pictures_published(port, tls):
    url = f"{'https' if tls else 'http'}://127.0.0.1:{port}/api/stats"
    context = ssl._create_unverified_context() if tls else None
    with urllib.request.urlopen(url, context=context, timeout=5) as reply:
        return json.load(reply)["counters"]["pictures_published"]


async def viewer(port, tls, until):
    context = ssl._create_unverified_context() if tls else None
    received = 0
    async with websockets.connect(f"{'wss' if tls else 'ws'}://127.0.0.1:{port}/", subprotocols=["mjpeg"],
                                  max_size=None, ping_interval=None, ssl=context) as ws:
        while time.monotonic() < until:
            try:
                await asyncio.wait_for(ws.recv(), max(0.01, until - time.monotonic()))
                received += 1
            except asyncio.TimeoutError:
                break
    return received


async def measure(pid, port, tls, viewers, seconds):
    settle = time.monotonic() + 2  # viewers connected and receiving before the window opens
    end = settle + seconds
    tasks = [asyncio.create_task(viewer(port, tls, end)) for _ in range(viewers)]
    await asyncio.sleep(max(0, settle - time.monotonic()))
    cpu0, frames0 = cpu_seconds(pid), pictures_published(port, tls)
    await asyncio.sleep(max(0, end - time.monotonic()))
    cpu1, frames1 = cpu_seconds(pid), pictures_published(port, tls)
    received = await asyncio.gather(*tasks)
    return (cpu1 - cpu0) / max(1, frames1 - frames0), frames1 - frames0, received


def one_round(build, port, tls, certificate, args):
    work = tempfile.mkdtemp(prefix="stream-cpu-")
    try:
        shutil.copytree(os.path.join(build, "models", "visicam"), os.path.join(work, "visicam"))
        env = dict(os.environ, VISICAM_SIM="1", TESSEL_SOCKET=os.path.join(work, "none.sock"),
                   YOLOX_WS_PORT=str(port))
        if tls:
            env.update(VISICAM_TLS_CERT=certificate[0], VISICAM_TLS_KEY=certificate[1])
        out = open(os.path.join(work, "out.txt"), "w+")
        app = subprocess.Popen([os.path.join(build, "bin", "app_visicam")], cwd=work, env=env,
                               stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while "WebSocket ready" not in open(out.name).read():
                if time.monotonic() > deadline or app.poll() is not None:
                    raise RuntimeError("app_visicam did not become ready")
                time.sleep(0.1)
            time.sleep(2)  # past the model's warm-up
            return asyncio.run(measure(app.pid, port, tls, args.viewers, args.seconds))
        finally:
            app.communicate(b"\n", timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--viewers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--port", type=int, default=28931)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    keys = tempfile.mkdtemp(prefix="stream-cpu-tls-")
    certificate = (os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=stream-cpu", "-keyout", certificate[1], "-out", certificate[0]],
                   check=True, capture_output=True)
    results = {"ws": [], "wss": []}
    for number in range(args.rounds):
        for tls in (False, True):
            per_frame, frames, received = one_round(args.build, args.port, tls, certificate, args)
            kind = "wss" if tls else "ws"
            results[kind].append(per_frame)
            print(f"round {number + 1} {kind}: {per_frame * 1000:.2f} ms CPU per frame "
                  f"({frames} frames, viewers received {received})", flush=True)
    shutil.rmtree(keys, ignore_errors=True)
    for kind, values in results.items():
        print(f"median {kind}: {statistics.median(values) * 1000:.2f} ms CPU per frame "
              f"over {len(values)} rounds, {args.viewers} viewers")


if __name__ == "__main__":
    main()
