#!/usr/bin/python3
"""Drives headless chromium through its DevTools protocol for the viewer tests.

  browser_probe.py CHROMIUM PROFILE_DIR URL [--step JS_CONDITION]... [--ready PREFIX]
                  [--value JS_EXPRESSION]... [--screenshot PNG]

Opens URL, then for each step waits (real time, up to --seconds each) until the JavaScript
condition is true in the page; after step i it creates the file PREFIX.i so the test can act.
After the steps it evaluates each --value expression and, with --screenshot, saves a picture of
the whole page. Prints {"steps": [true/false...], "values": [...], "html": final document} as
JSON.
"""
import argparse
import asyncio
import base64
import itertools
import json
import os
import subprocess
import sys
import time

import websockets

# The tests' servers present certificates of their own making.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--ignore-certificate-errors",
         "--remote-debugging-port=0", "--window-size=1280,1100"]


def devtools_url(profile, browser, seconds):
    """The browser's DevTools endpoint, from the file chromium writes once it listens."""
    active = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if browser.poll() is not None:
            raise RuntimeError(f"chromium exited with status {browser.returncode}")
        try:
            with open(active) as f:
                port, path = f.read().split("\n")[:2]
                return f"ws://127.0.0.1:{port}{path}"
        except (FileNotFoundError, ValueError):
            time.sleep(0.05)
    raise RuntimeError("chromium did not open its DevTools port")


class DevTools:
    def __init__(self, ws):
        self.ws, self.ids = ws, itertools.count(1)

    async def call(self, method, session=None, **params):
        ident = next(self.ids)
        message = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        await self.ws.send(json.dumps(message))
        while True:  # events and other replies are not needed here
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == ident:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]


async def evaluate(tools, session, expression):
    result = await tools.call("Runtime.evaluate", session, expression=expression,
                              returnByValue=True)
    return result.get("result", {}).get("value")


async def evaluate_settled(tools, session, expression, seconds=10.0):
    """evaluate, waiting while the page is between documents (no execution context yet)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return await evaluate(tools, session, expression)
        except RuntimeError:
            if time.monotonic() >= deadline:
                raise
            await asyncio.sleep(0.1)


async def drive(url, endpoint, args):
    async with websockets.connect(endpoint, max_size=None, ping_interval=None) as ws:
        tools = DevTools(ws)
        target = await tools.call("Target.createTarget", url=url)
        attached = await tools.call("Target.attachToTarget", targetId=target["targetId"],
                                    flatten=True)
        session = attached["sessionId"]
        steps = []
        for index, condition in enumerate(args.step):
            deadline = time.monotonic() + args.seconds
            met = False
            while time.monotonic() < deadline:
                try:
                    met = bool(await evaluate(tools, session, f"!!({condition})"))
                except RuntimeError:
                    met = False  # the page is between documents
                if met:
                    break
                await asyncio.sleep(0.1)
            steps.append(met)
            if args.ready:
                with open(f"{args.ready}.{index}", "w"):
                    pass
            if not met:
                break
        values = [await evaluate_settled(tools, session, expression) for expression in args.value]
        if args.screenshot:
            shot = await tools.call("Page.captureScreenshot", session, format="png",
                                    captureBeyondViewport=True)
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        html = await evaluate_settled(tools, session, "document.documentElement.outerHTML")
        return {"steps": steps, "values": values, "html": html}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("chromium")
    parser.add_argument("profile")
    parser.add_argument("url")
    parser.add_argument("--step", action="append", default=[])
    parser.add_argument("--ready")
    parser.add_argument("--value", action="append", default=[])
    parser.add_argument("--screenshot")
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    browser = subprocess.Popen([args.chromium, *FLAGS, f"--user-data-dir={args.profile}",
                                "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        endpoint = devtools_url(args.profile, browser, 60)
        result = asyncio.run(drive(args.url, endpoint, args))
    except Exception as error:
        result = {"steps": [], "html": "", "error": f"{type(error).__name__}: {error}"}
    finally:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
