#!/usr/bin/env python3
"""agent.exe under Wine against the development control server.

    /usr/bin/python3 tests/windows/wine_agent_test.py build-windows/agent.exe

Case "bootstrap": the agent logs in, registers and confirms its session with
the development server (plain HTTP on loopback), serves the local connect
route, answers a ping message with a pong, refuses a connection without the
local key, and ends cleanly on Ctrl-C (SIGINT to the Wine process, which Wine
turns into a CTRL_C_EVENT for the console handler): the shutdown line, exit 0.

Case "tls": the development server serves HTTPS with a certificate from a
throw-away CA. With SSL_CERT_FILE naming that CA the bootstrap completes; with
SSL_CERT_FILE unset the agent checks against the Windows root store, where
that CA is not, and every attempt fails on the certificate.

Everything stays on 127.0.0.1. Every wait has a deadline; the first Wine start
in a fresh prefix takes a while, hence the long ones. Exit status 0 when every
case passed.
"""
import asyncio
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(TOP, "scripts", "windows", "wine-run.sh")
DEVSERVER = os.path.join(TOP, "tools", "devserver", "devserver.py")
ACCOUNT = "dev@example.invalid"
START_DEADLINE = 180  # a fresh Wine prefix is made on the first start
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

    def wait_for(self, pattern, deadline_s):
        rx = re.compile(pattern)
        end = time.monotonic() + deadline_s
        with self.cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise Failure("no line matching %r from %s; got:\n  %s" % (pattern, self.name, "\n  ".join(self.lines[-30:])))
                self.cond.wait(left)

    def count(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for line in self.lines if rx.search(line))

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    # Wine maps the Linux root to drive Z:.
    return "Z:" + path.replace("/", "\\")


class DevServer:
    def __init__(self, extra_args=()):
        self.password = secrets.token_urlsafe(18)
        env = dict(os.environ, DEV_PASSWORD=self.password)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", DEVSERVER, "--account", ACCOUNT, "--password-env", "DEV_PASSWORD",
             "--exit-on-stdin-eof", *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline().decode().strip()
        m = re.search(r"(https?://127\.0\.0\.1:\d+)", line)
        if not m:
            self.stop()
            raise Failure("devserver did not start: %r" % line)
        self.url = m.group(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Agent:
    def __init__(self, exe, env):
        self.proc = subprocess.Popen([WINE_RUN, exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = LineLog(self.proc.stderr, "agent.exe")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, deadline_s):
        try:
            return self.proc.wait(timeout=deadline_s)
        except subprocess.TimeoutExpired:
            raise Failure("agent.exe still running after %ds" % deadline_s)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def agent_env(server_url, password, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AGENT_", "TERMINAL_", "SSL_CERT"))}
    env.update(SERVER_URL=server_url, AGENT_ACCOUNT=ACCOUNT, AGENT_PASSWORD=password,
               AGENT_BOOTSTRAP_RETRY_INITIAL="200ms", AGENT_BOOTSTRAP_RETRY_MAX="1s")
    env.update(extra)
    return env


async def ping_pong(url):
    async with websockets.connect(url, ping_interval=None, open_timeout=STEP_DEADLINE, close_timeout=5) as ws:
        await ws.send(json.dumps({"type": "ping", "timestamp": 4242}))
        while True:
            raw = await asyncio.wait_for(ws.recv(), STEP_DEADLINE)
            msg = json.loads(raw)
            if msg.get("type") == "pong":
                return msg


async def refused(url):
    try:
        async with websockets.connect(url, ping_interval=None, open_timeout=STEP_DEADLINE):
            return False
    except websockets.exceptions.InvalidStatusCode as e:
        return 400 <= e.status_code < 500


def case_bootstrap(exe):
    dev = DevServer()
    agent = None
    try:
        port = free_port()
        key = secrets.token_hex(16)
        agent = Agent(exe, agent_env(dev.url, dev.password, AGENT_ENABLE_LOCAL_BROWSER_TERMINAL="1",
                                     TERMINAL_LISTEN_ADDR="127.0.0.1:%d" % port, TERMINAL_LOCAL_KEY=key))
        agent.log.wait_for(r"agent bootstrap flow completed .*error_code=0", START_DEADLINE)
        agent.log.wait_for(r"terminal bridge listening addr=127\.0\.0\.1:%d local_browser=true" % port, STEP_DEADLINE)

        base = "ws://127.0.0.1:%d/terminal/local/connect?slot=1" % port
        pong = asyncio.run(ping_pong(base + "&key=" + key))
        if pong.get("timestamp") != 4242:
            raise Failure("pong does not echo the timestamp: %r" % pong)
        if not asyncio.run(refused(base + "&key=" + "0" * len(key))):
            raise Failure("a connection with a wrong local key was served")

        agent.interrupt()
        agent.log.wait_for(r"agent shutdown signal=CTRL_C_EVENT", STEP_DEADLINE)
        rc = agent.wait(STEP_DEADLINE)
        if rc != 0:
            raise Failure("agent.exe exit status %d after Ctrl-C, want 0" % rc)
        if dev.password in agent.log.text():
            raise Failure("the password appears in the agent's log")
    except Exception as e:
        if agent:
            raise Failure("%r; agent.exe log:\n  %s" % (e, "\n  ".join(agent.log.text().splitlines()[-30:])))
        raise
    finally:
        if agent:
            agent.kill()
        dev.stop()


def make_pki(folder):
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = os.path.join(folder, "srv.key"), os.path.join(folder, "srv.csr"), os.path.join(folder, "srv.pem")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
        "-out", ca_pem, "-days", "2", "-subj", "/CN=agent wine test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem, "-days", "2",
        "-extfile", ext)
    return ca_pem, pem, key


def case_tls(exe):
    with tempfile.TemporaryDirectory() as folder:
        ca_pem, cert, key = make_pki(folder)
        dev = DevServer(["--tls-cert", cert, "--tls-key", key])
        try:
            if not dev.url.startswith("https://"):
                raise Failure("devserver is not serving HTTPS: %s" % dev.url)
            # Our CA named: verified against it, bootstrap completes (no service: exit 0).
            agent = Agent(exe, agent_env(dev.url, dev.password, SSL_CERT_FILE=windows_path(ca_pem)))
            try:
                agent.log.wait_for(r"agent bootstrap flow completed .*error_code=0", START_DEADLINE)
                rc = agent.wait(STEP_DEADLINE)
                if rc != 0:
                    raise Failure("agent.exe exit status %d with no service on, want 0" % rc)
            finally:
                agent.kill()
            # No CA file: the Windows root store, which does not hold the throw-away CA.
            agent = Agent(exe, agent_env(dev.url, dev.password))
            try:
                line = agent.log.wait_for(r"agent bootstrap attempt failed attempt=2 ", START_DEADLINE)
                if not re.search(r"(?i)certificate|SSL", line):
                    raise Failure("the failed attempt does not name the certificate: %s" % line)
                if agent.log.count(r"bootstrap flow completed"):
                    raise Failure("bootstrap completed against an untrusted certificate")
            finally:
                agent.kill()
        finally:
            dev.stop()


CASES = {"bootstrap": case_bootstrap, "tls": case_tls}


def main():
    if len(sys.argv) < 2:
        print("usage: wine_agent_test.py <agent.exe> [case...]", file=sys.stderr)
        return 2
    exe = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or list(CASES)
    failed = 0
    for name in names:
        t0 = time.monotonic()
        try:
            CASES[name](exe)
            print("wine_agent_test: %s passed (%.1f s)" % (name, time.monotonic() - t0))
        except Exception as e:  # every way a case can fail is reported, and the next case still runs
            failed += 1
            print("wine_agent_test: %s FAILED: %r" % (name, e))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
