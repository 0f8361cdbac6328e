#!/usr/bin/python3
"""Application CPU per picture with the RTSP re-stream off and on (one client), on the simulated board.

  scripts/measure_rtsp_cpu.py [BUILD_DIR] [FRAMES] [RUNS]

For each of RUNS runs (default 3) of each case, starts app_visicam on a scene camera at the
1920 x 1080 picture in a temporary directory (without the daemon); with the re-stream on, sets
VISICAM_RTSP_PORT and starts one client (ffmpeg over TCP, decoding and dropping every picture)
once the application is ready. After one second more it reads the process's CPU time (utime +
stime of /proc/PID/stat), the CPU time of the encoder's threads (those named after the source's
pad, "pictures:src": the encoder, parser and payloader run there), the pictures_published counter
of /api/stats and the client's decoded pictures, lets FRAMES (default 300) more pictures through
and reads all again. Prints per case the median CPU milliseconds per picture of the whole process
and of the encoder threads, the JPEG encode's p50 (encode, from /api/stats) beside them, and the
pictures a second the client decoded over the same time. Last, where GStreamer's Python bindings
are installed (python3-gi), one more run measures capture -> picture received: a GStreamer client
takes each H.264 picture (before decoding) with the sender's wall-clock time of its capture (the
stream's timestamps are the capture times, the server's RTCP sender reports map them to wall
time) and compares it with its own clock when the picture arrives; median and 95th percentile.
The machine's load average is printed first and last: the figures are only comparable on an
otherwise quiet machine.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from simboard import App, board_environment, cpu_seconds, free_port, missing, pictures_published, stats, wait_for

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(top, "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 300
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
ENCODER_THREAD = "pictures:src"


def encoder_seconds(pid):
    """CPU time of the threads named after the encoder's source pad (threads inherit the name)."""
    total = 0.0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                if comm.read().strip() == ENCODER_THREAD:
                    total += cpu_seconds(f"/proc/{pid}/task/{task}/stat")
        except FileNotFoundError:
            pass
    return total


def client_frames(progress):
    try:
        with open(progress) as f:
            reports = [line for line in f.read().splitlines() if line.startswith("frame=")]
        return int(reports[-1].split("=")[1]) if reports else 0
    except FileNotFoundError:
        return 0


def one_run(rtsp):
    with tempfile.TemporaryDirectory() as work:
        extra = {"VISICAM_PICTURE": "1920x1080"}
        rtsp_port = free_port()
        if rtsp:
            extra["VISICAM_RTSP_PORT"] = str(rtsp_port)
        app = App(0, build, work, board_environment(work, **extra))
        client = None
        progress = os.path.join(work, "client.progress")
        try:
            wait_for(app.ready, 60, "the first picture")
            if rtsp:
                client = subprocess.Popen(
                    ["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                     f"rtsp://127.0.0.1:{rtsp_port}/cam0", "-progress", progress, "-stats_period", "0.5",
                     "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_for(lambda: client_frames(progress) > 0, 60, "the client's first picture")
            time.sleep(1.0)
            pid = app.process.pid
            cpu0, enc0, pictures0 = cpu_seconds(f"/proc/{pid}/stat"), encoder_seconds(pid), pictures_published(app.port)
            seen0, wall0 = client_frames(progress), time.monotonic()
            wait_for(lambda: pictures_published(app.port) >= pictures0 + frames, 120, f"{frames} pictures")
            cpu1, enc1, pictures1 = cpu_seconds(f"/proc/{pid}/stat"), encoder_seconds(pid), pictures_published(app.port)
            seen1, wall1 = client_frames(progress), time.monotonic()
            published = pictures1 - pictures0
            return {"cpu": 1000 * (cpu1 - cpu0) / published, "encoder": 1000 * (enc1 - enc0) / published,
                    "jpeg": stats(app.port)["times"]["encode"]["p50"] * 1000,
                    "client_fps": (seen1 - seen0) / (wall1 - wall0), "camera_fps": published / (wall1 - wall0)}
        finally:
            if client:
                client.terminate()
                client.wait(10)
            app.enter()
            app.wait(30)


LATENCY_CLIENT = """
import statistics, sys, time, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
pipeline = Gst.parse_launch(f"rtspsrc location={sys.argv[1]} protocols=tcp latency=0 "
                            "add-reference-timestamp-meta=true ! rtph264depay ! appsink name=sink "
                            "emit-signals=true sync=false")
ntp = Gst.Caps.from_string("timestamp/x-ntp")
delays = []
def on_sample(sink):
    meta = sink.emit("pull-sample").get_buffer().get_reference_timestamp_meta(ntp)
    if meta:  # NTP nanoseconds since 1900
        delays.append((time.time_ns() - (meta.timestamp - 2208988800 * 10**9)) / 1e6)
    return Gst.FlowReturn.OK
pipeline.get_by_name("sink").connect("new-sample", on_sample)
pipeline.set_state(Gst.State.PLAYING)
loop = GLib.MainLoop()
GLib.timeout_add(int(float(sys.argv[2]) * 1000), loop.quit)
loop.run()
pipeline.set_state(Gst.State.NULL)
print(len(delays), statistics.median(delays), statistics.quantiles(delays, n=20)[18])
"""


def latency_run(seconds=10):
    """Capture -> H.264 picture received: (pictures, median ms, 95th percentile ms), or None."""
    with tempfile.TemporaryDirectory() as work:
        rtsp_port = free_port()
        app = App(0, build, work, board_environment(work, VISICAM_RTSP_PORT=str(rtsp_port)))
        try:
            wait_for(app.ready, 60, "the first picture")
            result = subprocess.run(["/usr/bin/python3", "-c", LATENCY_CLIENT, f"rtsp://127.0.0.1:{rtsp_port}/cam0",
                                     str(seconds)], capture_output=True, text=True, timeout=seconds + 60)
            words = result.stdout.split()
            return (int(words[0]), float(words[1]), float(words[2])) if len(words) == 3 else None
        finally:
            app.enter()
            app.wait(30)


def median(results, key):
    return statistics.median(r[key] for r in results)


if missing(build):
    sys.exit(f"{missing(build)} is missing: build first")
print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
for rtsp in (False, True):
    results = [one_run(rtsp) for _ in range(runs)]
    each = ", ".join(f"{r['cpu']:.2f}" for r in results)
    line = (f"RTSP {'on, 1 client' if rtsp else 'off         '}: CPU per picture {median(results, 'cpu'):.2f} ms "
            f"(median of {each}; {frames} pictures a run), "
            f"JPEG encode p50 {median(results, 'jpeg'):.2f} ms, pictures published {median(results, 'camera_fps'):.1f}/s")
    if rtsp:
        line += (f"; encoder threads {median(results, 'encoder'):.2f} ms per picture, "
                 f"client decoded {median(results, 'client_fps'):.1f} pictures/s")
    print(line, flush=True)
latency = latency_run()
if latency:
    print(f"capture -> H.264 picture received by one client: median {latency[1]:.1f} ms, p95 {latency[2]:.1f} ms "
          f"({latency[0]} pictures)")
else:
    print("capture -> picture latency not measured (GStreamer's Python bindings, python3-gi, are needed)")
print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
