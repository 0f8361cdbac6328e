"""tessel_daemon and app_visicam on the simulated board, for the measuring and soak scripts.

Each program runs in its own session in a private working directory; App copies the reference
model directory of the build next to it and takes a free WebSocket port.
"""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import time
import urllib.request


def free_port():
    """A TCP port nobody listens on now, at random below the kernel's range for outgoing
    connections, so that no client started meanwhile takes it before the program binds it."""
    for _ in range(1000):
        port = random.randint(20000, 32767)
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def cpu_seconds(stat_path):
    """User and system CPU seconds in a /proc stat file (/proc/PID/stat or .../task/TID/stat)."""
    with open(stat_path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime (fields 14, 15)


def stats(port, timeout=5):
    """The application's /api/stats document."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stats", timeout=timeout) as response:
        return json.loads(response.read())


def pictures_published(port):
    return stats(port)["counters"]["pictures_published"]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def missing(build):
    """The first program or model directory of BUILD that is not there, or None."""
    for needed in (os.path.join(build, "bin", "app_visicam"), os.path.join(build, "bin", "tessel_daemon"),
                   os.path.join(build, "models", "visicam")):
        if not os.path.exists(needed):
            return needed
    return None


def board_environment(work, cameras="scene", **extra):
    """The environment of the simulated board with its daemon socket in WORK."""
    return dict(os.environ, VISICAM_SIM="1", VISICAM_SIM_CAMERAS=cameras,
                TESSEL_SOCKET=os.path.join(work, "tessel.sock"), **extra)


class Daemon:
    def __init__(self, build, work, env):
        self.binary, self.work, self.env = os.path.join(build, "bin", "tessel_daemon"), work, env
        self.socket = env["TESSEL_SOCKET"]
        self.process = None
        self.starts = 0
        self.statuses = []          # exit statuses of the instances stop() ended

    def start(self):
        self.starts += 1
        with open(os.path.join(self.work, f"daemon.{self.starts}.log"), "w") as log:
            self.process = subprocess.Popen([self.binary], cwd=self.work, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_for(lambda: os.path.exists(self.socket), 10, "the daemon's socket")

    def crash(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def restart(self):
        os.unlink(self.socket)   # what the service manager does for a crashed daemon
        self.start()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.statuses.append(self.process.wait(10))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.statuses.append(f"hung ({self.process.wait()})")


class App:
    """app_visicam on camera INDEX; with TRUTH, the camera writes each delivered frame's truth."""

    def __init__(self, index, build, work, env, truth=False):
        self.index = index
        self.dir = os.path.join(work, f"app{index}")
        os.makedirs(self.dir)
        shutil.copytree(os.path.join(build, "models", "visicam"), os.path.join(self.dir, "visicam"))
        self.port = free_port()
        self.truth = os.path.join(self.dir, "truth.jsonl")
        self.out = os.path.join(self.dir, "app.out")
        env = dict(env, USE_CAM_INDEX=str(index), YOLOX_WS_PORT=str(self.port))
        if truth:
            env["VISICAM_SIM_SCENE_TRUTH"] = self.truth
        with open(self.out, "w") as out:
            self.process = subprocess.Popen([os.path.join(build, "bin", "app_visicam")], cwd=self.dir, env=env,
                                            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        self.status = None

    def ready(self):
        return "[INFO] Saved 4915200 bytes" in read(self.out)

    def log(self):
        """The path of the application's log file (the first of its run)."""
        logs = os.path.join(self.dir, "logs")
        return os.path.join(logs, sorted(os.listdir(logs))[0])

    def enter(self):
        self.process.stdin.write(b"\n")
        self.process.stdin.flush()

    def wait(self, seconds):
        try:
            self.status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.status = f"hung ({self.process.wait()})"
