#!/usr/bin/python3
"""Measures a generated YOLOv6 network on this machine:

  measure.py BUILD_DIR NETWORK.onnx [--runs N] [--seconds S]

1. OpenCV DNN (what the simulated board's operator library runs): load time and inference time
   of the model directory's network (visicam_model's rewrite), medians of N.
2. The application on the simulated board with that model directory and the daemon: the pictures
   a second each of two viewers receive (tests/app/stream_client.py) over S seconds, the decodes a
   second from /api/stats, the per-frame inference time from its log and its resident memory at
   the start and the end (and every --rss-every seconds in between, to show that it stays
   bounded over a long run); medians of N runs.
"""
import argparse
import glob
import json
import os
import re
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

import cv2
import numpy as np


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def measure_dnn(params, runs):
    loads, infers = [], []
    picture = np.random.default_rng(0).random((1, 3, 640, 640), dtype=np.float32)
    for _ in range(runs):
        start = time.perf_counter()
        net = cv2.dnn.readNetFromONNX(params)
        loads.append(time.perf_counter() - start)
        net.setInput(picture)
        net.forward(net.getUnconnectedOutLayersNames())  # the first run sets up the layers
        start = time.perf_counter()
        net.forward(net.getUnconnectedOutLayersNames())
        infers.append(time.perf_counter() - start)
    return statistics.median(loads), statistics.median(infers)


def sample_rss(pid, every, stop, samples):
    """Appends (seconds since start, RSS in KiB) every `every` seconds until `stop` is set."""
    start = time.monotonic()
    while not stop.wait(every):
        samples.append((time.monotonic() - start, rss_kib(pid)))


def measure_app(build, work, seconds, rss_every):
    port = free_port()
    env = dict(os.environ, VISICAM_SIM="1", TESSEL_SOCKET=f"{work}/tessel.sock", YOLOX_WS_PORT=str(port))
    daemon = subprocess.Popen([f"{build}/bin/tessel_daemon"], cwd=work, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(f"{work}/tessel.sock"):
        time.sleep(0.05)
    app = subprocess.Popen([f"{build}/bin/app_visicam"], cwd=work, env=env, stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(f"{work}/preprocess_output.bin"):
        time.sleep(0.05)
    time.sleep(1)
    rss_start = rss_kib(app.pid)
    samples, stop = [], threading.Event()
    sampler = threading.Thread(target=sample_rss, args=(app.pid, rss_every, stop, samples)) if rss_every else None
    if sampler:
        sampler.start()
    before = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stats"))
    report = json.loads(subprocess.run(
        ["/usr/bin/python3", f"{os.path.dirname(__file__)}/../../tests/app/stream_client.py", str(port),
         str(seconds), "2"], capture_output=True, text=True, check=True).stdout)
    if sampler:
        stop.set()
        sampler.join()
        print("RSS over the run: " + ", ".join(f"{t:.0f} s {kib // 1024} MiB" for t, kib in samples))
    after = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stats"))
    rss_end = rss_kib(app.pid)
    app.communicate(b"\n", timeout=60)
    daemon.terminate()
    daemon.wait()
    pictures = [len(r["pictures"]) / seconds for r in report if r["protocol"] == "mjpeg"]
    decodes = (after["counters"]["decodes"] - before["counters"]["decodes"]) / seconds
    log = open(glob.glob(f"{work}/logs/*.log")[0]).read()
    inference = [float(v) for v in re.findall(r"Inference      : ([0-9.]+) \[ms\]", log)]
    return pictures, decodes, statistics.median(inference), rss_start, rss_end, app.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("network")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rss-every", type=float, default=0, help="also sample the RSS every so many seconds")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([f"{args.build}/bin/visicam_model", "--onnx", args.network, "--out", f"{work}/visicam"],
                       check=True)
        load, infer = measure_dnn(f"{work}/visicam/deploy.params", args.runs)
        print(f"OpenCV DNN: load {load * 1000:.0f} ms, inference {infer * 1000:.0f} ms (medians of {args.runs})")
        runs = []
        for k in range(args.runs):
            with tempfile.TemporaryDirectory() as run_dir:
                os.symlink(f"{work}/visicam", f"{run_dir}/visicam")
                runs.append(measure_app(args.build, run_dir, args.seconds, args.rss_every))
                pictures, decodes, inference, rss0, rss1, status = runs[-1]
                print(f"run {k + 1}: pictures/s per viewer {pictures[0]:.1f} {pictures[1]:.1f}, decodes/s "
                      f"{decodes:.2f}, inference {inference:.0f} ms, RSS {rss0 // 1024} -> {rss1 // 1024} MiB, "
                      f"exit {status}")
        print(f"application: pictures/s per viewer {statistics.median(p for r in runs for p in r[0]):.1f}, "
              f"decodes/s {statistics.median(r[1] for r in runs):.2f}, inference "
              f"{statistics.median(r[2] for r in runs):.0f} ms (medians of {args.runs} runs of {args.seconds} s)")


if __name__ == "__main__":
    main()
