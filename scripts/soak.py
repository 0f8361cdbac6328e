#!/usr/bin/python3
"""A long run of visicam on the simulated board, the way a board lives for weeks, squeezed.

  soak.py MINUTES [BUILD_DIR]

tessel_daemon and two app_visicam on two scene cameras; eight WebSocket clients connect to a
random application and protocol, stay a random while and leave; one more client opens the picture
stream and never reads; the daemon is killed (SIGKILL, its socket file left behind as a crash
leaves it) and restarted every 2 minutes (twice in runs shorter than 4 minutes, so that a short run
has a restart too). At the end the applications get ENTER and the daemon SIGTERM.

Prints a report and exits 0 when every goal holds, 1 when one does not, 2 when the run could not
be set up. Goals: every exit status 0; every detection one of the scene's frames; descriptors back
to their start; no picture gap outside the daemon's absences; in runs of 3 minutes or more, RSS
growth under 2 MiB after the first minute.
"""
import asyncio
import collections
import json
import os
import random
import re
import shutil
import socket
import sys
import tempfile
import time
import urllib.request

import websockets

from simboard import App, Daemon, board_environment, missing, read, wait_for

APPS = 2
RANDOM_CLIENTS = 8
GAP_SECONDS = 1.0          # a longer pause between two pictures is a gap
REJOIN_SECONDS = 5.0       # after a daemon restart, the applications reload their programs
RSS_GROWTH_LIMIT = 2 << 20
SETTLE_SECONDS = 60.0      # RSS is compared from here on
DESCRIPTOR_SETTLE_SECONDS = 5.0


def descriptors(pid):
    """What each open descriptor of a running process refers to ("socket:[123]", a path, ...)."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:     # closed while listing
            pass
    return targets


def process_figures(pid):
    """(RSS bytes, what its open descriptors refer to) of a running process."""
    rss = 0
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) * 1024
    return rss, descriptors(pid)


def kinds(targets):
    """Descriptor targets by kind ("socket", "anon_inode:[eventfd]", a path), for comparing two moments."""
    return collections.Counter(re.sub(r":\[\d+\]$", "", target) for target in targets)


def socket_names():
    """Socket inode -> what it is ("tcp :8081 <- :41234 ESTABLISHED", "unix /path"), from /proc/net."""
    states = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN"}
    names = {}
    for table in ("tcp", "tcp6"):
        for line in read(f"/proc/net/{table}").splitlines()[1:]:
            fields = line.split()
            local, remote = (int(end.rsplit(":", 1)[1], 16) for end in fields[1:3])
            names[fields[9]] = f"tcp :{local} <- :{remote} {states.get(fields[3], fields[3])}"
    for line in read("/proc/net/unix").splitlines()[1:]:
        fields = line.split()
        names[fields[6]] = "unix " + (fields[7] if len(fields) > 7 else "(no name)")
    return names


def extra_descriptors(before, after):
    """The kinds of descriptor that AFTER holds more of than BEFORE, as "kind x N", each socket
    not open at BEFORE named."""
    extra = [f"{kind} x {count}" for kind, count in sorted((kinds(after) - kinds(before)).items())]
    if any(e.startswith("socket ") for e in extra):
        names = socket_names()
        extra += [names.get(target[len("socket:["):-1], target) for target in sorted(set(after) - set(before))
                  if target.startswith("socket:[")]
    return extra


def box_set(text):
    return frozenset((b["cls"], b["x"], b["y"], b["w"], b["h"]) for b in json.loads(text)["boxes"])


def truth_sets(path):
    sets = set()
    with open(path) as f:
        for line in f:
            sets.add(frozenset((o["class"], o["cx"], o["cy"], o["w"], o["h"])
                               for o in json.loads(line)["objects"]))
    return sets


def tree_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


class Figures:
    """What the clients saw, shared by the asyncio tasks of one thread."""

    def __init__(self):
        self.seen_sets = {}        # box set -> texts that showed it
        self.empty_texts = []      # when texts without boxes came
        self.sessions = []         # the random clients': (app, protocol, seconds, messages)
        self.connect_errors = []
        self.arrivals = [[] for _ in range(APPS)]   # the steady viewers' picture times

    def text(self, text):
        boxes = box_set(text)
        if boxes:
            self.seen_sets[boxes] = self.seen_sets.get(boxes, 0) + 1
        else:
            self.empty_texts.append(time.monotonic())


async def session(figures, client, app, protocol, seconds, stop, arrivals=None):
    """One connection for SECONDS at most, or until STOP is set: (seconds connected, messages received)."""
    started = time.monotonic()
    messages = 0
    try:
        async with websockets.connect(f"ws://127.0.0.1:{app.port}/", subprotocols=[protocol], max_size=None,
                                      open_timeout=10, ping_interval=None, close_timeout=2) as ws:
            deadline = asyncio.get_running_loop().time() + seconds
            while not stop.is_set() and (remaining := deadline - asyncio.get_running_loop().time()) > 0:
                try:
                    # Short waits, so that the end of the run is seen without cancelling the task:
                    # Python 3.11's wait_for can swallow a cancellation that arrives with a message,
                    # which left a viewer of the whole run receiving for ever.
                    message = await asyncio.wait_for(ws.recv(), min(remaining, 0.5))
                except asyncio.TimeoutError:
                    continue
                messages += 1
                if isinstance(message, str):
                    figures.text(message)
                elif arrivals is not None:
                    arrivals.append(time.monotonic())
    except Exception as error:  # a refused or broken connection is a finding, not the end of the run
        figures.connect_errors.append(f"client {client} on :{app.port} {protocol}: {type(error).__name__}: {error}")
    return time.monotonic() - started, messages


async def random_client(figures, client, apps, stop):
    rng = random.Random(client)
    while not stop.is_set():
        app, protocol = rng.choice(apps), rng.choice(["mjpeg", "json"])
        figures.sessions.append((app.index, protocol) +
                                await session(figures, client, app, protocol, rng.uniform(0.5, 15.0), stop))
        try:
            await asyncio.wait_for(stop.wait(), rng.uniform(0.0, 2.0))
        except asyncio.TimeoutError:
            pass


async def steady_viewer(figures, app, stop):
    """Watches the pictures of one application for the whole run, for gaps."""
    while not stop.is_set():
        await session(figures, f"viewer{app.index}", app, "mjpeg", 3600.0 * 24, stop, figures.arrivals[app.index])


def open_non_reader(app):
    """A viewer that asks for pictures and then never reads one."""
    s = socket.create_connection(("127.0.0.1", app.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Protocol: mjpeg\r\n\r\n")
    return s


def stats_of(app):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{app.port}/api/stats", timeout=5) as response:
            return json.loads(response.read())
    except Exception as error:
        return {"error": str(error)}


def sample(apps, daemon):
    figures = {f"app_visicam {a.index}": process_figures(a.process.pid) for a in apps}
    figures["tessel_daemon"] = process_figures(daemon.process.pid)
    return figures


def fmt_ms(seconds):
    return f"{seconds * 1000:.1f} ms" if isinstance(seconds, (int, float)) else "?"


def during_absence(t, absences):
    """Whether t falls into a daemon absence or the rejoin after it."""
    return any(killed <= t <= restarted + REJOIN_SECONDS for killed, restarted in absences)


def gaps(arrivals, absences, end):
    """(gaps that overlap a daemon absence, [(start, seconds)] of the others)."""
    excused, others = [], []
    for before, after in zip(arrivals, arrivals[1:] + [end]):
        if after - before <= GAP_SECONDS:
            continue
        if any(before <= restarted + REJOIN_SECONDS and after >= killed for killed, restarted in absences):
            excused.append(after - before)
        else:
            others.append((before, after - before))
    return excused, others


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    minutes = float(sys.argv[1])
    build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build")
    seconds = minutes * 60.0
    restart_every = 120.0 if seconds >= 240.0 else seconds / 3.0
    if missing(build):
        print(f"soak: {missing(build)} is missing (build first)", file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="visicam-soak-")
    env = board_environment(work, ",".join(["scene"] * APPS), VISICAM_SIM_RUN_LOG=os.path.join(work, "runs.log"))
    daemon = Daemon(build, work, env)
    daemon.start()
    apps = [App(i, build, work, env, truth=True) for i in range(APPS)]
    try:
        wait_for(lambda: all(a.ready() for a in apps), 60, "both applications' first frame")
    except RuntimeError as error:
        print(f"soak: {error}; output in {work}", file=sys.stderr)
        return 2
    time.sleep(2.0)    # past the start-up's passing files and connections
    start_figures = sample(apps, daemon)
    figures = Figures()
    non_readers = [open_non_reader(a) for a in apps]
    absences = []      # (killed, restarted) monotonic seconds
    stuck = []         # client tasks that did not end when the run did
    settled = None

    begun = time.monotonic()

    async def run():
        nonlocal settled
        stop = asyncio.Event()
        tasks = [asyncio.create_task(random_client(figures, c, apps, stop)) for c in range(RANDOM_CLIENTS)]
        tasks += [asyncio.create_task(steady_viewer(figures, a, stop)) for a in apps]
        next_crash = begun + restart_every
        while (now := time.monotonic()) < begun + seconds:
            if settled is None and now >= begun + min(SETTLE_SECONDS, seconds / 2):
                settled = sample(apps, daemon)
            if now >= next_crash and now + 10 < begun + seconds:
                killed = time.monotonic()
                await asyncio.to_thread(daemon.crash)
                await asyncio.sleep(3.0)
                await asyncio.to_thread(daemon.restart)
                absences.append((killed, time.monotonic()))
                next_crash += restart_every
            await asyncio.sleep(0.5)
        stopped = time.monotonic()
        stop.set()
        # Every client ends within half a second of the stop; cancelling is only the fallback.
        _, pending = await asyncio.wait(tasks, timeout=10)
        for task in pending:
            task.cancel()
        if pending:
            await asyncio.wait(pending, timeout=5)
        stuck.extend(t for t in tasks if not t.done())
        return stopped

    end = asyncio.run(run())
    for s in non_readers:
        s.close()
    stats = [stats_of(a) for a in apps]
    # Closed connections (the non-readers', the statistics request's) leave the servers' descriptor
    # tables once their service loops notice; a leaked descriptor stays.
    deadline = time.monotonic() + DESCRIPTOR_SETTLE_SECONDS
    while True:
        end_figures = sample(apps, daemon)
        settled_fds = all(not extra_descriptors(start_figures[n][1], end_figures[n][1])
                          for n in end_figures if n.startswith("app"))
        if settled_fds or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    for a in apps:
        a.enter()
    for a in apps:
        a.wait(10)
    daemon.stop()

    # Detections against the truth of the frames the cameras delivered.
    truth = set()
    for a in apps:
        truth |= truth_sets(a.truth)
    wrong = {s: n for s, n in figures.seen_sets.items() if s not in truth}
    runs_away = 0
    for line in read(env["VISICAM_SIM_RUN_LOG"]).splitlines():
        t = int(line.split()[1]) / 1e9
        runs_away += any(killed + 0.1 < t < restarted for killed, restarted in absences)

    report = []
    ok = True

    def goal(holds, text):
        nonlocal ok
        ok &= bool(holds)
        report.append(f"  [{'ok' if holds else 'FAILED'}] {text}")

    report.append(f"visicam soak: {minutes:g} min, {APPS} applications, {RANDOM_CLIENTS} random clients + 1 steady "
                  f"viewer per application + 1 client that never reads; daemon crashed {len(absences)} times")
    report.append("Received per client per second (random clients, over their connected time):")
    for protocol in ("mjpeg", "json"):
        for a in apps:
            rows = [s for s in figures.sessions if s[:2] == (a.index, protocol)]
            connected = sum(s[2] for s in rows)
            received = sum(s[3] for s in rows)
            rate = received / connected if connected else 0.0
            report.append(f"  app {a.index} {protocol:5}: {rate:5.1f}/s  ({len(rows)} sessions, {connected:.0f} s)")
    for a in apps:
        arrivals = figures.arrivals[a.index]
        excused, others = gaps(arrivals, absences, end)
        rate = (len(arrivals) - 1) / (arrivals[-1] - arrivals[0]) if len(arrivals) > 1 else 0.0
        report.append(f"  app {a.index} steady viewer: {len(arrivals)} pictures, {rate:.1f}/s; gaps around "
                      f"daemon restarts: {', '.join(f'{g:.1f} s' for g in excused) or 'none'}")
        goal(not others, f"app {a.index}: gaps in the pictures elsewhere: " +
             (", ".join(f"{g:.1f} s at +{t - begun:.0f} s" for t, g in others) or "none"))
        dropped = stats[a.index].get("counters", {}).get("pictures_dropped", "?")
        latency = stats[a.index].get("times", {}).get("capture_to_sent", {})
        report.append(f"  app {a.index}: pictures dropped for slow clients {json.dumps(dropped)}; capture to picture "
                      f"sent, last minute: p50 {fmt_ms(latency.get('p50'))}, p95 {fmt_ms(latency.get('p95'))}")
    report.append("Processes (RSS MiB, descriptors): start / after the first minute / end")
    for name, (rss0, fds0) in start_figures.items():
        rss1, _ = settled.get(name, (rss0, fds0)) if settled else (rss0, fds0)
        rss2, fds2 = end_figures[name]
        report.append(f"  {name:16}: {rss0 / 2**20:6.1f} / {rss1 / 2**20:6.1f} / {rss2 / 2**20:6.1f} MiB, "
                      f"{len(fds0)} / {len(fds2)} fds")
        if name.startswith("app"):
            # By kind, so that a file open for a moment when the start was taken does not hide a socket.
            extra = extra_descriptors(fds0, fds2)
            goal(not extra, f"{name}: descriptors back to their start" +
                 (f" (more than at the start: {', '.join(extra)})" if extra else ""))
            if seconds >= 180:
                goal(rss2 - rss1 < RSS_GROWTH_LIMIT, f"{name}: RSS growth after the first minute "
                     f"{(rss2 - rss1) / 2**20:+.2f} MiB (limit 2)")
    if absences:
        report.append("  (the daemon's figures are of its first and its last instance; it was crashed at " +
                      ", ".join(f"+{k - begun:.0f} s" for k, _ in absences) + ")")
    logs = sum(tree_bytes(os.path.join(a.dir, "logs")) for a in apps)
    outs = sum(os.path.getsize(a.out) for a in apps)
    report.append(f"Log bytes on disk: {logs / 2**20:.1f} MiB in logs/ of both applications; standard output "
                  f"{outs / 2**20:.1f} MiB (the journal's, under systemd)")
    checked = sum(figures.seen_sets.values())
    goal(not wrong, f"detections: {checked} texts with boxes, {sum(wrong.values())} not one of the scene's frames")
    empty_elsewhere = sum(not during_absence(t, absences) for t in figures.empty_texts)
    goal(empty_elsewhere == 0, f"texts without boxes (the scene always shows objects): "
         f"{len(figures.empty_texts) - empty_elsewhere} around daemon restarts, {empty_elsewhere} elsewhere")
    goal(runs_away == 0, f"accelerator runs while the daemon was away: {runs_away}")
    goal(not figures.connect_errors, f"client connections that failed: {len(figures.connect_errors)}")
    goal(not stuck, f"clients that did not stop at the end of the run: {len(stuck)}")
    for error in figures.connect_errors[:5]:
        report.append(f"    {error}")
    for a in apps:
        goal(a.status == 0, f"app_visicam {a.index} exit status {a.status}")
    goal(daemon.statuses == [0], f"tessel_daemon exit status {daemon.statuses[-1]} "
         f"({len(absences)} earlier instances killed by the soak)")
    print("\n".join(report))
    if ok:
        shutil.rmtree(work)
    else:
        print(f"Output kept in {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
