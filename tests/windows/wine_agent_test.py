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

Case "shell": a real cmd.exe behind the agent's pseudo console, seen the way
a user sees it over the local connect route. Wine's pseudo console gives a
shell started the way the agent starts it no standard output, so the agent's
shell (TERMINAL_SHELL) is the test-only console launcher
(tests/windows/console_launcher.cpp) under the name cmd.exe: it gets the
arguments the agent gives cmd and starts the real cmd.exe with them and with
the console as its standard handles. Checked: the agent's prompt arrives
before any key; commands
ended by a typed CR, by a CR LF paste, by a lone LF and by a CR LF split
across two messages each run once, with no stray Ctrl+J; UTF-8 both ways; a
resize leaves the session working; a second viewer's first message is a
picture of the screen and both viewers share the shell; Ctrl-C ends a running
ping; "exit 3" ends the shell with that code and the next attachment to the
slot gets a new shell.

Case "page": the agent's local page in headless Chromium (Debian's, driven by
tests/system/clients/page_driver.mjs as in the Linux page tests), opened at
the address the agent logs with the key it made up: the cmd prompt shows
before any key, and a command typed with key events prints its output.

Case "webrtc": Chromium as the companion app (the development server's app
page) against agent.exe with peer-to-peer rooms on, on a test network of
198.19.1.1 and 198.19.1.2. The agent's debug log is read for each step of a
room (room taken, host candidates, ICE, DTLS, SCTP, data channel), and a
room that fails is reported at its first missing step. The app gets the
prompt before any key and a typed command's output over the data channel.
Its size message, sent as its channel opens, is refused by Wine's
ResizePseudoConsole (E_NOTIMPL): the agent logs that and the room goes on.

Case "jobs": a shell that started a ping in the background and a second
cmd.exe on a console of its own (running another ping) leaves none of them
behind when it ends by "exit", when the client ends the slot, and when the
agent is killed. Wine runs every Windows process as a Linux process with its
Windows command line, so the test finds them in /proc. The second cmd.exe
outlives the pseudo console, so only the job ends it.

"page" and "webrtc" run in a network namespace of their own with a Wine
prefix of their own (Isolated below says why); the other cases run on the
host's 127.0.0.1 in the usual prefix. Every wait has a deadline; the first
Wine start in a fresh prefix takes a while, hence the long ones. Exit status
0 when every case passed.
"""
import asyncio
import contextlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agent_processes import (ACCOUNT, DEVSERVER, TOP, Failure, DevServer, LineLog, free_port,  # noqa: E402,F401
                             check_local_route)

WINE_RUN = os.path.join(TOP, "scripts", "windows", "wine-run.sh")
START_DEADLINE = 180  # a fresh Wine prefix is made on the first start
STEP_DEADLINE = 60


def windows_path(path):
    # Wine maps the Linux root to drive Z:.
    return "Z:" + path.replace("/", "\\")


class Agent:
    def __init__(self, exe, env, cwd=None, wrap=()):
        self.proc = subprocess.Popen([*wrap, WINE_RUN, exe], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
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


def case_bootstrap(exe, _launcher):
    dev = DevServer()
    agent = None
    try:
        port = free_port()
        key = secrets.token_hex(16)
        agent = Agent(exe, agent_env(dev.url, dev.password, AGENT_ENABLE_LOCAL_BROWSER_TERMINAL="1",
                                     TERMINAL_LISTEN_ADDR="127.0.0.1:%d" % port, TERMINAL_LOCAL_KEY=key))
        agent.log.wait_for(r"agent bootstrap flow completed .*error_code=0", START_DEADLINE)
        agent.log.wait_for(r"terminal bridge listening addr=127\.0\.0\.1:%d local_browser=true" % port, STEP_DEADLINE)

        check_local_route(port, key)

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


def case_tls(exe, _launcher):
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

# Escape sequences of the pseudo console's output. Cursor placements start a
# new line in the plain text below, so that text placed on another row is not
# read as part of the line before it; a move to the right (the console's way
# of echoing a typed blank) is that many blanks; everything else is dropped.
CURSOR_PLACEMENT = re.compile(r"\x1b\[[0-9;]*[Hf]")
CURSOR_FORWARD = re.compile(r"\x1b\[([0-9]*)C")
ESCAPE = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]")
SHELL_EXITED = r"windows pty process exited exit_code="
# The agent's short prompt, with the two characters cmd's prompt text escapes.
SHELL_PROMPT = "wine $ "


def screen_lines(raw):
    text = CURSOR_FORWARD.sub(lambda m: " " * int(m.group(1) or 1), CURSOR_PLACEMENT.sub("\n", raw))
    text = ESCAPE.sub("", text)
    return [line.rstrip() for line in re.split(r"\r\n|\r|\n", text)]


def line_is(text):
    """A line that holds exactly `text`: a command's output, never the command's echo."""
    return lambda lines: any(line.strip() == text for line in lines)


def line_starts(text):
    return lambda lines: any(line.startswith(text) for line in lines)


class Viewer:
    """One attachment to a slot over the local connect route. Keeps the text of
    every output message; each wait reads messages until its check holds or
    its deadline has passed."""

    def __init__(self, name, ws):
        self.name = name
        self.ws = ws
        self.raw = ""
        self.first = None  # the first output message

    @classmethod
    async def attach(cls, name, url):
        ws = await websockets.connect(url, ping_interval=None, open_timeout=STEP_DEADLINE, close_timeout=5,
                                      max_size=None)
        return cls(name, ws)

    async def send(self, text, kind="input"):
        await self.ws.send(json.dumps({"type": kind, "text": text}))

    async def resize(self, cols, rows):
        await self.ws.send(json.dumps({"type": "resize", "cols": cols, "rows": rows}))

    def mark(self):
        return len(self.raw)

    def screen(self, since=0):
        return "\n  ".join(line for line in screen_lines(self.raw[since:])[-40:] if line)

    async def wait_for(self, what, check, since=0, deadline_s=STEP_DEADLINE):
        end = time.monotonic() + deadline_s
        while not check(screen_lines(self.raw[since:])):
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("%s: no %s within %d s; its screen since then:\n  %s"
                              % (self.name, what, deadline_s, self.screen(since)))
            try:
                # Short reads, so that a check that also looks beyond this
                # connection (the agent's log) is seen to hold soon.
                raw = await asyncio.wait_for(self.ws.recv(), min(left, 0.5))
            except asyncio.TimeoutError:
                continue
            except websockets.exceptions.ConnectionClosed as e:
                raise Failure("%s: connection closed (%s) while waiting for %s; its screen:\n  %s"
                              % (self.name, e, what, self.screen(since)))
            msg = json.loads(raw)
            if msg.get("type") != "output":
                continue
            if self.first is None:
                self.first = msg
            self.raw += msg.get("text", "")

    async def run(self, what, command, output, kind="input"):
        """Sends `command` and waits for a line holding exactly `output`."""
        since = self.mark()
        await self.send(command, kind)
        await self.wait_for("output of %s (%r)" % (what, command), line_is(output), since)

    async def ended_by_agent(self, what, deadline_s=STEP_DEADLINE):
        """Waits until the agent closes this connection. The agent reads the
        next message only after it has handled the last, and ends the
        connection at the first message after the shell's output has ended,
        so a ping every half second shows the end soon after it."""
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            try:
                await self.ws.send(json.dumps({"type": "ping", "timestamp": 1}))
                while True:
                    await asyncio.wait_for(self.ws.recv(), 0.5)
            except asyncio.TimeoutError:
                continue
            except websockets.exceptions.ConnectionClosed:
                return
        raise Failure("%s: connection still open %d s after %s" % (self.name, deadline_s, what))

    async def close(self):
        await self.ws.close()


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


async def shell_steps(agent, url, prompt):
    """`url` without its slot; `prompt` is the shell's prompt."""
    a = await Viewer.attach("viewer 1", url + "&slot=1")
    await a.wait_for("prompt before any key was pressed", line_starts(prompt), deadline_s=START_DEADLINE)

    # Every way a client ends a line runs the command once. Turning "\r" into
    # "\r\n" ran the first command and typed a Ctrl+J into the next.
    await a.run("a typed command", "echo hello-1\r", "hello-1")
    since = a.mark()
    for key in "echo hello-2":
        await a.send(key)
    await a.send("\r")
    await a.wait_for("output of a command typed key by key", line_is("hello-2"), since)
    await a.run("a pasted line ending in CR LF", "echo hello-3\r\n", "hello-3", kind="paste")
    await a.run("a line ending in a lone LF", "echo hello-4\n", "hello-4")
    since = a.mark()
    await a.send("echo hello-5\r")
    await a.send("\necho hello-6\r")
    await a.wait_for("output of the line after a CR LF split across messages", line_is("hello-6"), since)
    if not line_is("hello-5")(screen_lines(a.raw[since:])):
        raise Failure("the line before a split CR LF did not run:\n  %s" % a.screen(since))
    if "^J" in a.raw:
        raise Failure("a Ctrl+J reached the shell:\n  %s" % a.screen())

    # UTF-8 typed in and printed back: three-byte characters and two-byte ones.
    await a.run("a command with Chinese characters", "echo \u4f60\u597d\r", "\u4f60\u597d")
    await a.run("a command with accents", "echo gr\u00fc\u00dfe-\u00e9t\u00e9\r", "gr\u00fc\u00dfe-\u00e9t\u00e9")

    # Wine 8 answers ResizePseudoConsole with E_NOTIMPL: the agent reports it
    # and the session goes on.
    await a.resize(100, 30)
    await a.run("a command after a resize", "echo after-resize\r", "after-resize")

    # A second viewer of the slot first gets a picture of the screen, then
    # shares the shell with the first.
    await a.send("set MARK=first-shell\r")
    await a.run("a variable set in the first shell", "echo [%MARK%]\r", "[first-shell]")
    b = await Viewer.attach("viewer 2", url + "&slot=1")
    await b.wait_for("screen picture", line_is("[first-shell]"))
    if not b.first.get("text", "").startswith("\x1bc"):
        raise Failure("viewer 2's first message is not a screen picture: %r" % b.first.get("text", "")[:80])
    if not (line_is("hello-1")(screen_lines(b.raw)) and line_is("\u4f60\u597d")(screen_lines(b.raw))):
        raise Failure("viewer 2's picture lacks earlier output:\n  %s" % b.screen())
    since_a = a.mark()
    await b.run("viewer 2's command", "echo from-viewer-2\r", "from-viewer-2")
    await a.wait_for("viewer 2's command output on viewer 1", line_is("from-viewer-2"), since_a)

    # Ctrl-C ends a ping that would otherwise run for ten minutes. On Windows
    # the shell then prompts again; Wine 8's pseudo console ends every process
    # of the console at a Ctrl-C (exit code 0, no handler called), so there
    # the slot's shell ends with it. Either way the Ctrl-C got through. Slot 2,
    # so that slot 1 keeps its shell.
    p = await Viewer.attach("viewer of slot 2", url + "&slot=2")
    await p.wait_for("prompt of slot 2", line_starts(prompt), deadline_s=START_DEADLINE)
    since = p.mark()
    await p.send("ping -n 600 127.0.0.1\r")
    await p.wait_for("ping running", line_starts("Pinging 127.0.0.1"), since)
    exits = agent.log.count(SHELL_EXITED)
    since = p.mark()
    await p.send("\x03")
    shell_ended = lambda: agent.log.count(SHELL_EXITED) > exits
    try:
        await p.wait_for("prompt or the shell's end after Ctrl-C",
                         lambda lines: line_starts(prompt)(lines) or shell_ended(), since)
    except Failure:
        if not shell_ended():
            raise
    await p.close()

    # "exit 3" ends the slot's shell with that code; the next attachment gets
    # a new shell, without the old one's variable or screen.
    await a.send("exit 3\r")
    await in_thread(agent.log.wait_for, SHELL_EXITED + "3", STEP_DEADLINE)
    # Once the slot's shell has gone, the agent ends its viewers' connections.
    await a.ended_by_agent("exit")
    await b.ended_by_agent("exit")
    c = await Viewer.attach("viewer 3", url + "&slot=1")
    await c.wait_for("prompt of a new shell", line_starts(prompt), deadline_s=START_DEADLINE)
    await c.run("a variable of the old shell", "echo [%MARK%]\r", "[%MARK%]")
    if line_is("hello-1")(screen_lines(c.raw)):
        raise Failure("the new attachment got the old shell's screen:\n  %s" % c.screen())
    await c.close()


def launcher_as_cmd(folder, launcher):
    """The agent's shell settings for the console launcher copied into
    `folder` as cmd.exe: named so, it gets the arguments the agent gives cmd
    (code page, prompt) and hands them on to the real one."""
    if not os.path.isfile(launcher):
        raise Failure("no console launcher at %s (built by the Windows test build; --launcher names it)" % launcher)
    shell = os.path.join(folder, "bin", "cmd.exe")
    os.makedirs(os.path.dirname(shell), exist_ok=True)
    shutil.copyfile(launcher, shell)
    return dict(TERMINAL_SHELL=windows_path(shell), TERMINAL_SHORT_PROMPT=SHELL_PROMPT)


def with_agent_log(e, agent):
    if agent is None:
        return e if isinstance(e, Exception) else Failure(e)
    return Failure("%s; agent.exe log:\n  %s" % (e, "\n  ".join(agent.log.text().splitlines()[-40:])))


def start_with_local_route(exe, dev, folder, **extra):
    """agent.exe with the local connect route on a free port and a key of its
    own, once it listens: (agent, the route's URL with the key). An agent
    that does not come up is ended, its log in the failure."""
    port = free_port()
    key = secrets.token_hex(16)
    env = agent_env(dev.url, dev.password, AGENT_ENABLE_LOCAL_BROWSER_TERMINAL="1",
                    TERMINAL_LISTEN_ADDR="127.0.0.1:%d" % port, TERMINAL_LOCAL_KEY=key, **extra)
    agent = Agent(exe, env, cwd=folder)
    try:
        agent.log.wait_for(r"terminal bridge listening addr=127\.0\.0\.1:%d" % port, START_DEADLINE)
    except Exception as e:
        agent.kill()
        raise with_agent_log(e, agent)
    return agent, "ws://127.0.0.1:%d/terminal/local/connect?key=%s" % (port, key)


def case_shell(exe, launcher):
    dev = DevServer()
    agent = None
    with tempfile.TemporaryDirectory() as folder:
        try:
            agent, url = start_with_local_route(exe, dev, folder, **launcher_as_cmd(folder, launcher))
            asyncio.run(shell_steps(agent, url, SHELL_PROMPT.rstrip()))
            if dev.password in agent.log.text():
                raise Failure("the password appears in the agent's log")
        except Exception as e:
            raise with_agent_log(e, agent)
        finally:
            if agent:
                agent.kill()
            dev.stop()


PAGE_DRIVER = os.path.join(TOP, "tests", "system", "clients", "page_driver.mjs")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")
IP = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin") or "ip"
# The test network's two addresses (198.19.0.0/16 is the one the agent's
# candidate filter leaves to tests).
TEST_ADDRS = ("198.19.1.1", "198.19.1.2")


class Isolated:
    """A network namespace of the test's own (loopback, and with `veth` a
    veth pair holding TEST_ADDRS; no route beyond) and a Wine prefix of its
    own. Wine creates a program's sockets in its prefix's wineserver and
    lists the interfaces in winedevice.exe, not in the program's process: an
    agent.exe started in a namespace against a wineserver that runs outside
    it (the default prefix's, for another test or another developer) can
    neither reach the namespace's loopback nor see its addresses. A fresh
    prefix gets its wineserver, and winedevice.exe, from the agent's first
    start, in the namespace; making it takes about ten seconds."""

    def __init__(self, veth=False):
        self.veth = veth
        self.name = "wine-agent-test-%d-%s" % (os.getpid(), secrets.token_hex(3))
        self.folder = None
        self.made = False

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="wine-agent-test-")
        try:
            self.ip("netns", "add", self.name)
            self.made = True
            steps = [("link", "set", "lo", "up")]
            if self.veth:
                steps += [("link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b"),
                          ("addr", "add", TEST_ADDRS[0] + "/24", "dev", "veth-a"),
                          ("addr", "add", TEST_ADDRS[1] + "/24", "dev", "veth-b"),
                          ("link", "set", "veth-a", "up"), ("link", "set", "veth-b", "up")]
            for step in steps:
                self.ip("netns", "exec", self.name, IP, *step)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.wrap = [IP, "netns", "exec", self.name]
        self.wine_env = {"WINEPREFIX": os.path.join(self.folder, "prefix")}
        return self

    @staticmethod
    def ip(*args):
        r = subprocess.run([IP, *args], capture_output=True, text=True, timeout=STEP_DEADLINE)
        if r.returncode != 0:
            raise Failure("ip %s: %s (network namespaces need root)" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def __exit__(self, *_):
        # Every Wine process of the prefix goes with its server; whatever
        # else is left in the namespace was started by this case.
        env = dict(os.environ, WINEPREFIX=os.path.join(self.folder, "prefix"))
        for flag in ("-k", "-w"):
            try:
                subprocess.run([WINESERVER, flag], env=env, capture_output=True, timeout=STEP_DEADLINE)
            except subprocess.TimeoutExpired:
                pass
        if self.made:
            try:
                for pid in self.ip("netns", "pids", self.name).split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.ip("netns", "del", self.name)
            except Failure as e:
                print("wine_agent_test: clean-up of %s: %s" % (self.name, e), file=sys.stderr)
        shutil.rmtree(self.folder, ignore_errors=True)


class BrowserDriver:
    """One of the Node drivers of headless Chromium that the Linux system tests
    use: a JSON command a line on stdin, an answer with the command's "seq" a
    line on stdout. They start Chromium with no background traffic and expect
    to run in a network namespace of the caller's."""

    def __init__(self, script, wrap):
        self.name = os.path.basename(script)
        self.proc = subprocess.Popen([*wrap, "node", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.out = LineLog(self.proc.stdout, self.name)
        self.seq = 0
        line = self.out.wait_for(r'^\{"ev":"(ready|skip|error)"', START_DEADLINE)
        if '"ready"' not in line:
            self.stop()
            raise Failure("%s did not start Chromium (scripts/install-deps.sh installs it and playwright-core): %s"
                          % (self.name, line))

    def call(self, cmd, deadline_s=STEP_DEADLINE):
        self.seq += 1
        self.proc.stdin.write((json.dumps(dict(cmd, seq=self.seq)) + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(self.out.wait_for(r'^\{"seq":%d,' % self.seq, deadline_s + 10))

    def events(self, kind):
        return [line for line in self.out.text().splitlines() if line.startswith('{"ev":"%s"' % kind)]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b'{"cmd":"quit"}\n')
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def page_wait(browser, what, js, ms=STEP_DEADLINE * 1000, page="p"):
    r = browser.call({"cmd": "wait", "id": page, "js": js, "ms": ms}, ms // 1000)
    if not r.get("ok"):
        raise Failure("page %s: no %s within %d s; its screen:\n  %s"
                      % (page, what, ms // 1000, "\n  ".join(l for l in r.get("screen", "").splitlines() if l)))


def prompt_before_keys(browser, page):
    """Waits for the shell's prompt on the page, and checks that the page had
    sent no key by then."""
    page_wait(browser, "prompt before any key was pressed",
              "pageTest.rows().some((r) => r.startsWith(%s))" % json.dumps(SHELL_PROMPT.rstrip()), page=page)
    typed = browser.call({"cmd": "eval", "id": page,
                          "js": "pageTest.messages().filter((m) => m && m.type === 'input').length"})
    if typed.get("value") != 0:
        raise Failure("page %s sent input before the prompt showed: %r" % (page, typed))


def type_command(browser, page, command, row):
    # Real key events into the page's emulator; only cmd turns %OS% into
    # Windows_NT, so the row is the command's output and not its echo.
    browser.call({"cmd": "type", "id": page, "text": command})
    browser.call({"cmd": "press", "id": page, "key": "Enter"})
    page_wait(browser, "output of %r" % command, "pageTest.rows().includes(%s)" % json.dumps(row), page=page)


@contextlib.contextmanager
def browser_case(dev):
    """What a browser case starts: the development server given, and the agent
    and the browser driver it sets on the yielded object. A failure carries
    the agent's log; all three are stopped on the way out."""
    case = types.SimpleNamespace(dev=dev, agent=None, browser=None)
    try:
        yield case
    except Exception as e:
        raise with_agent_log(e, case.agent)
    finally:
        if case.browser:
            case.browser.stop()
        if case.agent:
            case.agent.kill()
        dev.stop()


def case_page(exe, launcher):
    with Isolated() as net:
        with browser_case(DevServer(wrap=net.wrap)) as case:
            dev = case.dev
            port = free_port()
            env = agent_env(dev.url, dev.password, AGENT_ENABLE_LOCAL_BROWSER_TERMINAL="1",
                            TERMINAL_LISTEN_ADDR="127.0.0.1:%d" % port, **launcher_as_cmd(net.folder, launcher),
                            **net.wine_env)
            agent = case.agent = Agent(exe, env, cwd=net.folder, wrap=net.wrap)
            # The page's address as the agent shows it to its user, with the
            # key it made up itself.
            line = agent.log.wait_for(r"local browser terminal url=", START_DEADLINE)
            url = re.search(r"url=(http://127\.0\.0\.1:%d/terminal\?key=\S+)" % port, line)
            if not url:
                raise Failure("the page's address is not the listener's: %s" % line)
            agent.log.wait_for(r"terminal bridge listening addr=127\.0\.0\.1:%d" % port, STEP_DEADLINE)

            browser = case.browser = BrowserDriver(PAGE_DRIVER, net.wrap)
            r = browser.call({"cmd": "open", "id": "p", "url": url.group(1), "w": 900, "h": 600})
            if not r.get("ok") or r.get("status") != 200:
                raise Failure("page did not load: %r" % r)
            page_wait(browser, "connection", "document.getElementById('status-dot').dataset.state === 'connected'")
            prompt_before_keys(browser, "p")
            type_command(browser, "p", "echo page-%OS%", "page-Windows_NT")
            complaints = browser.events("pageerror") + [l for l in browser.out.text().splitlines()
                                                        if "Content Security Policy" in l]
            if complaints:
                raise Failure("the page complained:\n  %s" % "\n  ".join(complaints))


# What the agent's debug log shows of a room, in the order it happens. A room
# that does not reach its data channel is reported at the first step missing.
P2P_STEPS = [
    ("room taken from the control server",
     r"remote terminal p2p room discovered room_id=\S+ task_id=\S* slot=%(slot)d$"),
    ("a host candidate on the test network (GetAdaptersAddresses, a UDP socket bound)",
     r"remote terminal p2p local candidate=candidate:\S+ 1 udp \d+ 198\.19\.1\.[12] \d+ typ host"),
    ("ICE connectivity checks answered", r"remote terminal p2p ice state=connected"),
    ("DTLS handshake over the selected pair", r"remote terminal p2p peer state=connected"),
    ("SCTP association over DTLS", r"sctp: association up"),
    ("the app's data channel open", r"remote terminal p2p data channel open label=terminal$"),
]

# Wine 8 answers ResizePseudoConsole with E_NOTIMPL, and the app sends its
# size as soon as its channel opens: the agent must log that and go on.
RESIZE_REFUSED = r"remote terminal p2p resize failed cols=\d+ rows=\d+ err=Not implemented\.$"
ROOM_STOPPED = r"remote terminal p2p bridge stopping"


def p2p_progress(agent, since, slot):
    """Empty when the log from `since` shows every step of P2P_STEPS, else
    the steps reached and the first one missing."""
    done = []
    for what, pattern in P2P_STEPS:
        if not agent.log.count(pattern % {"slot": slot}, since):
            return "reached: %s; missing: %s" % (", ".join(done) or "nothing", what)
        done.append(what)
    return ""


def open_room(browser, agent, dev, page, slot):
    """Opens the app page on `slot`, connects and waits for the agent's
    prompt; no key is pressed before it shows."""
    r = browser.call({"cmd": "open", "id": page, "url": dev.app_url("slot=%d" % slot)})
    if not r.get("ok") or r.get("status") != 200:
        raise Failure("app page did not load: %r" % r)
    since = agent.log.mark()
    browser.call({"cmd": "eval", "id": page, "js": "app.connect(), true"})
    try:
        prompt_before_keys(browser, page)
    except Failure as e:
        raise Failure("%s\n(the room %s)" % (e, p2p_progress(agent, since, slot) or "reached its data channel"))
    missing = p2p_progress(agent, since, slot)
    if missing:
        raise Failure("the prompt showed, but the agent's log lacks a step: " + missing)
    return since


def case_webrtc(exe, launcher):
    with Isolated(veth=True) as net:
        with browser_case(DevServer(["--app-page"], wrap=net.wrap)) as case:
            dev = case.dev
            env = agent_env(dev.url, dev.password, AGENT_ENABLE_REMOTE_TERMINAL_P2P="1", AGENT_WEBRTC_DEBUG_LOGS="1",
                            AGENT_REMOTE_TERMINAL_POLL_INTERVAL="200ms", **launcher_as_cmd(net.folder, launcher),
                            **net.wine_env)
            agent = case.agent = Agent(exe, env, cwd=net.folder, wrap=net.wrap)
            agent.log.wait_for(r"remote terminal p2p polling enabled", START_DEADLINE)
            browser = case.browser = BrowserDriver(PAGE_DRIVER, net.wrap)

            # The app as it is: the shell's prompt before any key, its size
            # message refused by Wine's console and the room going on, and a
            # typed command's output over the data channel.
            since = open_room(browser, agent, dev, "app", 3)
            type_command(browser, "app", "echo p2p-%OS%", "p2p-Windows_NT")
            if not agent.log.count(RESIZE_REFUSED, since):
                raise Failure("the app's size message did not reach the console (no refused resize in the log)")
            r = browser.call({"cmd": "eval", "id": "app", "js": "app.state"})
            if agent.log.count(ROOM_STOPPED, since) or r.get("value") != "connected":
                raise Failure("the room ended: app state %r" % r.get("value"))
            browser.call({"cmd": "eval", "id": "app", "js": "app.disconnect(), true"})

            complaints = browser.events("pageerror")
            if complaints:
                raise Failure("the app page failed:\n  %s" % "\n  ".join(complaints))


def processes(patterns):
    """{pid: command line} of the processes whose command line matches one of
    `patterns`. Wine runs each Windows process as a Linux process whose
    command line is the Windows one."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if any(re.search(p, line) for p in patterns):
            found[int(pid)] = line
    return found


# Ways a slot's shell ends. Each shell leaves a tree of processes behind: a
# ping in the background on the shell's console, and a second cmd.exe on a
# console of its own, itself running a ping. Wine, like Windows, ends the
# processes attached to a console when the console closes, which takes the
# first ping; the second cmd.exe and its ping are ended by the job alone.
#  exit      the shell ends by itself: the agent closes the job's handle,
#            and the job's kill-on-close ends what the shell left
#  terminate the client ends the slot: the agent ends the job
#  killed    the agent is killed and closes nothing: its handles, the job's
#            among them, close with it, and kill-on-close ends the rest
JOB_ENDINGS = ["exit", "terminate", "killed"]


def job_tree(mark, ping, nested):
    """What each process of a shell's tree is, and the pattern of its command
    line. A prompt (`mark`) and ping counts of the run's own: they name the
    processes also in a Wine prefix that others use at the same time."""
    return {
        "the console launcher": r"\\bin\\cmd\.exe .*prompt jobs-%d\$S" % mark,
        "cmd.exe": r"system32\\cmd\.exe .*prompt jobs-%d\$S" % mark,
        "the background ping": r"ping(\.exe)? -n %d 127" % ping,
        "the second cmd.exe": r"cmd(\.exe)? +/c +ping -n %d 127" % nested,
        "its ping": r"^ping(\.exe)? -n %d 127" % nested,
    }


def running(tree):
    """{what: [command line, ...]} of the processes of `tree` that run."""
    found = processes(tree.values())
    out = {}
    for what, pattern in tree.items():
        lines = [line for line in found.values() if re.search(pattern, line)]
        if lines:
            out[what] = lines
    return out


async def job_tree_ends(agent, url, ending, mark, ping, nested):
    tree = job_tree(mark, ping, nested)
    v = await Viewer.attach("viewer of slot 1", url + "&slot=1")
    await v.wait_for("prompt", line_starts("jobs-%d $" % mark), deadline_s=START_DEADLINE)
    await v.send("start /b ping -n %d 127.0.0.1 >NUL\r" % ping)
    await v.send("start \"\" cmd /c ping -n %d 127.0.0.1\r" % nested)
    await v.run("a command after the background ones", "echo tree-started\r", "tree-started")
    end = time.monotonic() + STEP_DEADLINE
    while len(running(tree)) < len(tree):
        if time.monotonic() > end:
            raise Failure("the tree never ran in full; running: %r\nthe shell's screen:\n  %s"
                          % (running(tree), v.screen()))
        await asyncio.sleep(0.2)

    if ending == "exit":
        await v.send("exit\r")
    elif ending == "terminate":
        await v.send("", kind="terminate")
    else:
        agent.kill()
    end = time.monotonic() + STEP_DEADLINE
    while running(tree):
        if time.monotonic() > end:
            raise Failure("%d s after the shell's end these still run:\n  %s"
                          % (STEP_DEADLINE, "\n  ".join("%s: %s" % (what, "; ".join(lines))
                                                        for what, lines in running(tree).items())))
        await asyncio.sleep(0.2)
    if ending != "killed":
        await in_thread(agent.log.wait_for, SHELL_EXITED, STEP_DEADLINE)
    await v.close()


def job_ending(exe, dev, folder, shell, ending):
    agent = None
    mark = 1000 + secrets.randbelow(9000)
    ping, nested = 6000 + secrets.randbelow(1000), 7000 + secrets.randbelow(1000)
    try:
        agent, url = start_with_local_route(exe, dev, folder, **dict(shell, TERMINAL_SHORT_PROMPT="jobs-%d $ " % mark))
        asyncio.run(job_tree_ends(agent, url, ending, mark, ping, nested))
    except Exception as e:
        raise with_agent_log("%s: %s" % (ending, e), agent)
    finally:
        # A failed run leaves no ten-minute pings behind.
        for pid in processes(job_tree(mark, ping, nested).values()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if agent:
            agent.kill()


def case_jobs(exe, launcher):
    dev = DevServer()
    failures = []
    try:
        with tempfile.TemporaryDirectory() as folder:
            shell = launcher_as_cmd(folder, launcher)
            # Every ending is tried: which of them fail tells which part broke.
            for ending in JOB_ENDINGS:
                try:
                    job_ending(exe, dev, folder, shell, ending)
                except Failure as e:
                    failures.append(str(e))
    finally:
        dev.stop()
    if failures:
        raise Failure("\n".join(failures))


CASES = {"bootstrap": case_bootstrap, "tls": case_tls, "shell": case_shell, "page": case_page,
         "webrtc": case_webrtc, "jobs": case_jobs}


def main():
    args = sys.argv[1:]
    launcher = None
    if "--launcher" in args:
        i = args.index("--launcher")
        if i + 1 >= len(args):
            args = []
        else:
            launcher = os.path.abspath(args[i + 1])
            del args[i:i + 2]
    if not args or any(a not in CASES for a in args[1:]):
        print("usage: wine_agent_test.py <agent.exe> [--launcher console_launcher.exe] [case...]\n"
              "cases: %s; the launcher defaults to the one in agent.exe's build folder" % ", ".join(CASES),
              file=sys.stderr)
        return 2
    exe = os.path.abspath(args[0])
    if launcher is None:
        launcher = os.path.join(os.path.dirname(exe), "tests", "windows", "unit", "console_launcher.exe")
    names = args[1:] or list(CASES)
    failed = 0
    for name in names:
        t0 = time.monotonic()
        try:
            CASES[name](exe, launcher)
            print("wine_agent_test: %s passed (%.1f s)" % (name, time.monotonic() - t0))
        except Exception as e:  # every way a case can fail is reported, and the next case still runs
            failed += 1
            print("wine_agent_test: %s FAILED: %r" % (name, e))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
