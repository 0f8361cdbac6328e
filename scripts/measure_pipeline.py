#!/usr/bin/python3
"""Measures the streaming application on the simulated board.

  scripts/measure_pipeline.py [BUILD_DIR] [FRAMES]

Starts tessel_daemon and app_visicam (scene camera) in a temporary directory, lets FRAMES frames
(default 300) through the pipeline, then prints the medians of the per-frame stage times from the
log, the pictures per second that 1 and 8 WebSocket clients (of each protocol) receive, and the
p50/p95 latencies from capture to detections published and to picture sent that the application
reports in /api/stats for each of those minutes.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from simboard import App, Daemon, board_environment, wait_for

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(top, "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 300


def stage_times(log_path):
    times = {"PreProcess": [], "Inference": [], "PostProcess": [], "Total AI Time": []}
    pattern = re.compile(r"\[info\] (PreProcess|Inference|PostProcess|Total AI Time)\s*: ([0-9.e+-]+) \[ms\]")
    with open(log_path) as log:
        for line in log:
            m = pattern.search(line)
            if m:
                times[m.group(1)].append(float(m.group(2)))
    return times


def latencies():
    """{name: (p50, p95)} in ms over the application's last minute."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stats", timeout=5) as response:
        times = json.loads(response.read())["times"]
    return {name: (times[name]["p50"] * 1000, times[name]["p95"] * 1000)
            for name in ("capture_to_detections", "capture_to_sent")}


def pictures_per_second(clients, seconds=62.0):
    script = os.path.join(top, "tests", "app", "stream_client.py")
    out = subprocess.run(["/usr/bin/python3", script, str(port), str(seconds), str(clients)],
                         capture_output=True, text=True, check=True).stdout
    records = [r for r in json.loads(out) if r["protocol"] == "mjpeg"]
    return [len(r["pictures"]) / seconds for r in records]


with tempfile.TemporaryDirectory() as work:
    env = board_environment(work)
    daemon = Daemon(build, work, env)
    daemon.start()
    app = App(0, build, work, env)
    port = app.port
    try:
        wait_for(lambda: os.path.isdir(os.path.join(app.dir, "logs")) and os.listdir(os.path.join(app.dir, "logs")),
                 60, "the application's log")
        log_path = app.log()
        while len(stage_times(log_path)["PostProcess"]) < 5:  # pictures are flowing
            time.sleep(0.1)
        # Each phase fills the statistics' one-minute window by itself.
        one = pictures_per_second(1)
        one_latency = latencies()
        eight = pictures_per_second(8)
        eight_latency = latencies()
        while len(stage_times(log_path)["PostProcess"]) < frames:
            time.sleep(0.5)
    finally:
        app.enter()
        app.wait(60)
        daemon.stop()
    times = stage_times(log_path)
    print(f"frames decoded: {len(times['PostProcess'])}")
    for name, values in times.items():
        values = values[:frames]
        print(f"{name:14s} median {statistics.median(values):7.1f} ms   max {max(values):7.1f} ms")
    print(f"pictures/s, 1 client: {one[0]:.1f}")
    print(f"pictures/s, 8 clients: min {min(eight):.1f}, median {statistics.median(eight):.1f}")
    for clients, figures in ((1, one_latency), (8, eight_latency)):
        for name, (p50, p95) in figures.items():
            print(f"{clients} client(s): {name:22s} p50 {p50:6.1f} ms   p95 {p95:6.1f} ms")
