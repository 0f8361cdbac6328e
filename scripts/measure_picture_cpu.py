#!/usr/bin/python3
"""Application CPU per picture on the simulated board, for each VISICAM_PICTURE size.

  scripts/measure_picture_cpu.py [BUILD_DIR] [FRAMES] [RUNS]

For each picture size (1920x1080, 640x480) and each of RUNS runs (default 3), starts app_visicam
on a scene camera in a temporary directory (without the daemon), waits for its first picture
and one second more, then reads the process's user and system CPU time (utime + stime of
/proc/PID/stat), the voluntary context switches of all its threads (/proc/PID/task/*/status) and
the pictures_published counter of /api/stats, lets FRAMES (default 300) more pictures through and
reads them again. Prints the CPU milliseconds per picture of every run and their median per size,
the application's own p50 times of the image thread's frame step ("image": drawing, encoding,
handing on) and of the JPEG encode alone ("encode") over the last minute, with their ratio, and
the median thread wakeups per picture (a thread that polls a flag shows up there, one woken by a
hand-over does not).
"""
import glob
import os
import statistics
import sys
import tempfile
import time

from simboard import App, board_environment, cpu_seconds, missing, pictures_published, stats, wait_for

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(top, "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 300
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3


def wakeups(pid):
    """Voluntary context switches of all the process's threads."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as lines:
                total += sum(int(line.split()[1]) for line in lines if line.startswith("voluntary_ctxt_switches"))
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return total


def one_run(size):
    with tempfile.TemporaryDirectory() as work:
        app = App(0, build, work, board_environment(work, VISICAM_PICTURE=size))
        try:
            wait_for(app.ready, 60, "the first picture")
            time.sleep(1.0)
            pid = app.process.pid
            cpu0, wakeups0, pictures0 = cpu_seconds(f"/proc/{pid}/stat"), wakeups(pid), pictures_published(app.port)
            wait_for(lambda: pictures_published(app.port) >= pictures0 + frames, 120, f"{frames} pictures")
            cpu1, wakeups1, pictures1 = cpu_seconds(f"/proc/{pid}/stat"), wakeups(pid), pictures_published(app.port)
            times = stats(app.port)["times"]
            shown = pictures1 - pictures0
            return (1000 * (cpu1 - cpu0) / shown, times["image"]["p50"], times["encode"]["p50"],
                    (wakeups1 - wakeups0) / shown)
        finally:
            app.enter()
            app.wait(30)


if missing(build):
    sys.exit(f"{missing(build)} is missing: build first")
for size in ("1920x1080", "640x480"):
    results = [one_run(size) for _ in range(runs)]
    per_picture = [r[0] for r in results]
    image, encode = statistics.median(r[1] for r in results), statistics.median(r[2] for r in results)
    print(f"VISICAM_PICTURE={size}: CPU per picture {statistics.median(per_picture):.2f} ms (median of "
          + ", ".join(f"{v:.2f}" for v in per_picture) + f"; {frames} pictures a run); image thread p50 "
          + f"{image * 1000:.2f} ms, encode p50 {encode * 1000:.2f} ms, ratio {image / encode:.2f}; "
          + f"{statistics.median(r[3] for r in results):.1f} thread wakeups per picture")
