#!/usr/bin/python3
"""Measures app_visicam's outputs on the simulated board, paced against prompt sending.

  scripts/measure_outputs.py [BUILD_DIR] [SECONDS]

For each phase a fresh app_visicam (scene camera, no daemon) runs in a temporary directory, so
that the one-minute window of /api/stats holds that phase alone; each phase watches for SECONDS
(default 20). It prints:
  - VISICAM_SEND=paced and =prompt, 1 and 8 WebSocket viewers (json + mjpeg each): pictures per
    second per viewer, and capture -> detections published / capture -> picture sent, p50/p95,
    as the program reports them;
  - /stream.mjpeg with 1 and 16 clients: parts per second per client, and capture -> part
    received p50/p95 (the parts carry their capture time; client and program share the clock);
  - a 10-fps video camera, one viewer: bytes it is sent per minute (mjpeg + json), paced and
    prompt.
Also the machine's load average before and after, since the machine may be shared.
"""
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from simboard import App, board_environment, stats, wait_for

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(top, "build")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
client_script = os.path.join(top, "tests", "app", "stream_client.py")


def started(cameras="scene", **settings):
    """A running app_visicam of its own directory, pictures flowing."""
    work = tempfile.mkdtemp(prefix="measure_outputs.")
    env = board_environment(work, cameras, **settings)
    app = App(0, build, work, env)
    app.work = work
    wait_for(lambda: ready(app.port), 60, "the first pictures")
    return app


def ready(port):
    try:
        return stats(port, timeout=10)["counters"]["pictures_published"] > 5
    except OSError:
        return False


def stopped(app):
    app.enter()
    app.wait(60)
    shutil.rmtree(app.work, ignore_errors=True)


def watch(port, viewers, protocols="json,mjpeg"):
    """{protocol: [record per viewer]} of tests/app/stream_client.py."""
    out = subprocess.run(["/usr/bin/python3", client_script, str(port), str(seconds), str(viewers), protocols],
                         capture_output=True, text=True, check=True).stdout
    records = {}
    for record in json.loads(out):
        records.setdefault(record["protocol"], []).append(record)
    return records


def milliseconds(times, name):
    t = times[name]
    return (t["p50"] or 0) * 1000, (t["p95"] or 0) * 1000


async def read_stream(port, deadline, latencies):
    """Parts of /stream.mjpeg until `deadline` (monotonic): their count; each part's capture ->
    received latency in ms is added to `latencies`."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET /stream.mjpeg HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    await writer.drain()
    await reader.readuntil(b"\r\n\r\n")  # the response's headers
    await reader.readuntil(b"\r\n")  # the opening boundary
    parts = 0
    while time.monotonic() < deadline:
        head = await reader.readuntil(b"\r\n\r\n")
        headers = dict(line.split(": ", 1) for line in head.decode().strip().split("\r\n"))
        await reader.readexactly(int(headers["Content-Length"]))
        received = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        await reader.readuntil(b"\r\n--visicamframe\r\n")
        parts += 1
        if "X-Capture-Monotonic-Ns" in headers:
            latencies.append((received - int(headers["X-Capture-Monotonic-Ns"])) / 1e6)
    writer.close()
    return parts


async def stream_clients(port, clients):
    latencies = []
    deadline = time.monotonic() + seconds
    counts = await asyncio.gather(*(read_stream(port, deadline, latencies) for _ in range(clients)))
    return [n / seconds for n in counts], latencies


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def make_clip(folder):
    clip = os.path.join(folder, "ball.avi")
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "num-buffers=300", "!",
                    "video/x-raw,width=640,height=480,framerate=10/1", "!", "jpegenc", "!", "avimux", "!",
                    "filesink", f"location={clip}"], check=True)
    return clip


def main():
    print(f"load average before: {os.getloadavg()}; {os.cpu_count()} CPUs; {seconds:.0f} s per phase")
    for mode in ("paced", "prompt"):
        for viewers in (1, 8):
            app = started(VISICAM_SEND=mode)
            try:
                records = watch(app.port, viewers)
                times = stats(app.port, timeout=10)["times"]
            finally:
                stopped(app)
            rates = [len(r["pictures"]) / seconds for r in records["mjpeg"]]
            detections = milliseconds(times, "capture_to_detections")
            sent = milliseconds(times, "capture_to_sent")
            print(f"{mode:6s} {viewers} viewer(s): pictures/s per viewer median {statistics.median(rates):5.1f}"
                  f" (min {min(rates):5.1f});"
                  f" capture->detections p50 {detections[0]:5.1f} ms p95 {detections[1]:5.1f} ms;"
                  f" capture->picture sent p50 {sent[0]:5.1f} ms p95 {sent[1]:5.1f} ms")

    app = started()
    try:
        for clients in (1, 16):
            rates, latencies = asyncio.run(stream_clients(app.port, clients))
            print(f"/stream.mjpeg {clients:2d} client(s): parts/s per client median {statistics.median(rates):5.1f}"
                  f" (min {min(rates):5.1f}); capture->part received p50 {percentile(latencies, 0.5):5.1f} ms"
                  f" p95 {percentile(latencies, 0.95):5.1f} ms")
    finally:
        stopped(app)

    with tempfile.TemporaryDirectory() as folder:
        clip = make_clip(folder)
        for mode in ("paced", "prompt"):
            # A network camera plays the file at its own rate (the simulated cameras run at 30).
            app = started(USE_CAM_URL=f"file://{clip}", VISICAM_SEND=mode)
            try:
                before = stats(app.port, timeout=10)["counters"]
                watch(app.port, 1)
                after = stats(app.port, timeout=10)["counters"]
            finally:
                stopped(app)
            sent = sum(after[k] - before[k] for k in ("picture_bytes_sent", "json_bytes_sent"))
            pictures = after["pictures_sent"] - before["pictures_sent"]
            print(f"10-fps camera, {mode:6s}: {sent * 60 / seconds / 1e6:6.1f} MB per viewer per minute"
                  f" ({pictures * 60 / seconds:5.0f} pictures per minute)")
    print(f"load average after: {os.getloadavg()}")


main()
