"""What the Python system tests share: the development control server on
loopback, a process's log lines waited for with deadlines, a free port, and
the local connect route's ping."""
import asyncio
import json
import os
import re
import secrets
import socket
import subprocess
import threading
import time

import websockets

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVSERVER = os.path.join(TOP, "tools", "devserver", "devserver.py")
ACCOUNT = "dev@example.invalid"
STEP_DEADLINE = 60


class Failure(Exception):
    pass


class LineLog:
    """Collects a stream's lines on a thread; waits for a pattern with a deadline."""

    def __init__(self, stream, name):
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.name = name
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, pattern, deadline_s=STEP_DEADLINE, since=0):
        """The first line from `since` on that matches, once there is one."""
        rx = re.compile(pattern)
        end = time.monotonic() + deadline_s
        with self.cond:
            while True:
                for line in self.lines[since:]:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise Failure("no line matching %r from %s; got:\n  %s" % (pattern, self.name, "\n  ".join(self.lines[-30:])))
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def count(self, pattern, since=0):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for line in self.lines[since:] if rx.search(line))

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DevServer:
    """The development control server with a fresh password and development
    secret; `wrap` runs it inside something (a network namespace)."""

    def __init__(self, extra_args=(), wrap=()):
        self.password = secrets.token_urlsafe(18)
        self.secret = secrets.token_urlsafe(24)
        env = dict(os.environ, DEV_PASSWORD=self.password, DEV_SECRET=self.secret)
        self.proc = subprocess.Popen(
            [*wrap, "/usr/bin/python3", DEVSERVER, "--account", ACCOUNT, "--password-env", "DEV_PASSWORD",
             "--secret-env", "DEV_SECRET", "--exit-on-stdin-eof", *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        # The first line names the address; a server that hangs before it is killed.
        timer = threading.Timer(STEP_DEADLINE, self.proc.kill)
        timer.start()
        try:
            line = self.proc.stdout.readline().decode().strip()
        finally:
            timer.cancel()
        m = re.search(r"(https?://127\.0\.0\.1:\d+)", line)
        if not m:
            self.stop()
            raise Failure("devserver did not start: %r" % line)
        self.url = m.group(1)

    def app_url(self, query=""):
        """The app page's address, with the secret the page requires."""
        return self.url + "/app?secret=" + self.secret + ("&" + query if query else "")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


async def ping_pong(url):
    """The pong the local connect route at `url` answers a ping with."""
    async with websockets.connect(url, ping_interval=None, open_timeout=STEP_DEADLINE, close_timeout=5) as ws:
        await ws.send(json.dumps({"type": "ping", "timestamp": 4242}))
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), STEP_DEADLINE))
            if msg.get("type") == "pong":
                return msg


async def refused(url):
    """True when the route answers `url` with a 4xx instead of a connection."""
    try:
        async with websockets.connect(url, ping_interval=None, open_timeout=STEP_DEADLINE):
            return False
    except websockets.exceptions.InvalidStatusCode as e:
        return 400 <= e.status_code < 500


def check_local_route(port, key):
    """The local connect route on `port` serves a connection with `key`
    (a ping gets its pong) and refuses one with a wrong key."""
    base = "ws://127.0.0.1:%d/terminal/local/connect?slot=1" % port
    pong = asyncio.run(ping_pong(base + "&key=" + key))
    if pong.get("timestamp") != 4242:
        raise Failure("pong does not echo the timestamp: %r" % pong)
    if not asyncio.run(refused(base + "&key=" + "0" * len(key))):
        raise Failure("a connection with a wrong local key was served")
