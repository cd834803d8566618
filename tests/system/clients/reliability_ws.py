#!/usr/bin/python3
"""WebSocket and raw-HTTP clients for the agent's reliability tests.

Uses Debian's python3-websockets, which shares no code with the agent. Every
scenario is bounded in time and prints one JSON object on its last stdout line;
progress lines ("ev") come before it so the test can sample the agent meanwhile.

  digest URL FILE [--victim rst|stall] [--stall-seconds S] [--seconds LIMIT]
      Two clients that keep up ("a" and "b") and an optional victim attach to
      one shell; "a" asks the shell to print FILE between two markers. Each
      keeping-up client reports the SHA-256 of what arrived between the
      markers (pty line ends turned back into "\\n"). The rst victim resets
      its connection after its first 64 KiB; the stall victim stops reading
      for S seconds and then drains what is left.
  cycles URL N
      N connect/disconnect cycles, one after the other; each waits for the
      upgrade, sends a ping message and waits for its pong.
  malformed HOST PORT PATH
      Hostile HTTP requests over raw sockets; reports for each whether it was
      answered (status line) or cut off, and how long that took.
"""

import asyncio
import hashlib
import json
import socket
import struct
import sys
import threading
import time

import websockets
import websockets.exceptions

BEGIN = "<<REL-BEGIN>>"
END = "<<REL-END>>"


def emit(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def texts_of(raw):
    msg = json.loads(raw)
    if msg.get("type") != "output":
        return ""
    return msg.get("text", "")


class Reader:
    """A client that keeps up: it reads every message and counts end markers."""

    def __init__(self, name, ws):
        self.name, self.ws = name, ws
        self.parts, self.size, self.ends, self.tail = [], 0, 0, ""
        self.changed = asyncio.Event()
        self.error = None

    async def run(self):
        try:
            async for raw in self.ws:
                text = texts_of(raw)
                self.parts.append(text)
                self.size += len(text)
                window = self.tail + text
                self.ends += window.count(END)
                self.tail = window[-(len(END) - 1):]
                self.changed.set()
        except websockets.exceptions.ConnectionClosed as exc:
            self.error = repr(exc)
        self.changed.set()

    async def wait_ends(self, n, deadline):
        while self.ends < n:
            if self.error is not None:
                raise RuntimeError("%s closed: %s" % (self.name, self.error))
            self.changed.clear()
            await asyncio.wait_for(self.changed.wait(), timeout=max(0.01, deadline - time.monotonic()))

    def result(self, blocks):
        text = "".join(self.parts).replace("\r\n", "\n")
        body, pos = [], 0
        for _ in range(blocks):
            b = text.find(BEGIN + "\n", pos)
            e = text.find("\n" + END, b)
            if b < 0 or e < 0:
                break
            body.append(text[b + len(BEGIN) + 1:e])
            pos = e + len(END) + 1
        data = "".join(body)
        return {"bytes": len(data), "received": self.size, "blocks": len(body),
                "sha256": hashlib.sha256(data.encode()).hexdigest()}


async def rst_victim(url, deadline):
    ws = await websockets.connect(url, max_size=None, ping_interval=None)
    got = 0
    try:
        while got < 64 * 1024 and time.monotonic() < deadline:
            got += len(texts_of(await asyncio.wait_for(ws.recv(), timeout=deadline - time.monotonic())))
    finally:
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()
    emit(ev="victim_reset", bytes=got)
    return {"bytes_before_reset": got}


class RawWS:
    """A bare WebSocket client on a plain socket, so that not reading really
    means that nothing is read: no library buffers behind the test's back."""

    def __init__(self, url):
        rest = url[len("ws://"):]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.rpartition(":")
        # The default receive buffer: a tiny one would leave the window below
        # one segment after the stall, and the sender's zero-window probes
        # back off for minutes (a kernel matter, not the agent's).
        self.sock = socket.create_connection((host, int(port)), timeout=20)
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, hostport, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            part = self.sock.recv(4096)
            if not part:
                raise ConnectionError("closed during the upgrade")
            self.buf += part
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("upgrade refused: %r" % head[:40])

    def _need(self, n, timeout):
        self.sock.settimeout(timeout)
        while len(self.buf) < n:
            part = self.sock.recv(65536)
            if not part:
                raise ConnectionError("closed")
            self.buf += part

    def recv_text(self, timeout):
        """The next data frame's payload (text frames only are expected)."""
        while True:
            self._need(2, timeout)
            op, ln = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            hdr = 2
            if ln == 126:
                self._need(4, timeout)
                ln, hdr = struct.unpack(">H", self.buf[2:4])[0], 4
            elif ln == 127:
                self._need(10, timeout)
                ln, hdr = struct.unpack(">Q", self.buf[2:10])[0], 10
            self._need(hdr + ln, timeout)
            payload, self.buf = self.buf[hdr:hdr + ln], self.buf[hdr + ln:]
            if op == 8:
                raise ConnectionError("close frame")
            if op in (1, 2, 0):
                return payload.decode("utf-8", "replace")

    def close(self):
        self.sock.close()


async def stall_victim(url, seconds, deadline, finished):
    loop = asyncio.get_running_loop()
    ws = await loop.run_in_executor(None, RawWS, url)
    emit(ev="victim_stalled")
    await asyncio.sleep(seconds)  # reads nothing while the shell floods
    emit(ev="victim_resumed")

    def drain():
        after, ends, tail, closed = 0, 0, "", False
        try:
            while time.monotonic() < deadline:
                try:
                    text = texts_of(ws.recv_text(1))
                except (socket.timeout, TimeoutError):
                    if finished.is_set():
                        break
                    continue
                after += len(text)
                window = tail + text
                ends += window.count(END)
                tail = window[-(len(END) - 1):]
        except (ConnectionError, OSError):
            closed = True
        ws.close()
        return {"bytes_after_resume": after, "end_markers_after_resume": ends, "cut_off": closed}

    return await loop.run_in_executor(None, drain)


async def digest(url, path, victim, stall_seconds, seconds):
    """Prints FILE in blocks; the next block is asked for once both readers
    have the previous one, so a reader that keeps up never falls a whole
    queue behind however slow this machine is."""
    deadline = time.monotonic() + seconds
    block = 128 * 1024
    with open(path, "rb") as f:
        want = f.read()
    blocks = (len(want) + block - 1) // block
    readers = []
    for name in ("a", "b"):
        ws = await websockets.connect(url, max_size=None, max_queue=None, ping_interval=None, open_timeout=20)
        readers.append(Reader(name, ws))
    tasks = [asyncio.create_task(r.run()) for r in readers]
    victim_task = None
    finished = threading.Event()
    if victim == "rst":
        victim_task = asyncio.create_task(rst_victim(url, deadline))
    elif victim == "stall":
        victim_task = asyncio.create_task(stall_victim(url, stall_seconds, deadline, finished))
    await asyncio.sleep(0.5)  # let the shell settle its prompt
    result = {"blocks": blocks, "block_bytes": block}
    try:
        for i in range(blocks):
            # The markers are printed from pieces so that the echoed command
            # line does not hold them.
            cmd = ("printf '%%s%%s\\n' '<<REL-' 'BEGIN>>'; dd if='%s' bs=%d skip=%d count=1 2>/dev/null; "
                   "printf '\\n%%s%%s\\n' '<<REL-' 'END>>'\n" % (path, block, i))
            await readers[0].ws.send(json.dumps({"type": "input", "data": cmd}))
            for r in readers:
                await r.wait_ends(i + 1, deadline)
            if i % 10 == 0:
                emit(ev="block", i=i)
    except (asyncio.TimeoutError, RuntimeError) as exc:
        result["error"] = repr(exc)
    finished.set()
    for r in readers:
        await r.ws.close()
    await asyncio.gather(*tasks)
    if victim_task is not None:
        result["victim"] = await victim_task
    for r in readers:
        result[r.name] = r.result(blocks)
    result["want"] = {"bytes": len(want), "sha256": hashlib.sha256(want).hexdigest()}
    result["ok"] = "error" not in result and all(
        result[n]["sha256"] == result["want"]["sha256"] for n in ("a", "b"))
    return result


async def cycles(url, n):
    failures = 0
    started = time.monotonic()
    for i in range(n):
        try:
            async with websockets.connect(url, ping_interval=None, open_timeout=10, close_timeout=5) as ws:
                await ws.send(json.dumps({"type": "ping"}))
                deadline = time.monotonic() + 10
                while True:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), timeout=deadline - time.monotonic()))
                    if msg.get("type") == "pong":
                        break
        except Exception as exc:  # counted, reported by the test
            failures += 1
            emit(ev="cycle_failed", i=i, error=repr(exc))
        if (i + 1) % 50 == 0:
            emit(ev="cycles", done=i + 1)
    return {"cycles": n, "failures": failures, "seconds": round(time.monotonic() - started, 2), "ok": failures == 0}


def raw_request(host, port, chunks, wait=15.0, pause=0.0):
    """Sends `chunks`; returns ("answered", status) or ("cut", None) and the time taken."""
    s = socket.create_connection((host, port), timeout=wait)
    started = time.monotonic()
    outcome = ("cut", None)
    try:
        for c in chunks:
            try:
                s.sendall(c)
            except OSError:
                break
            if pause:
                time.sleep(pause)
        data = b""
        while b"\r\n" not in data:
            part = s.recv(4096)
            if not part:
                break
            data += part
        if data.startswith(b"HTTP/1.1 ") or data.startswith(b"HTTP/1.0 "):
            outcome = ("answered", int(data[9:12]))
    except (socket.timeout, TimeoutError):
        outcome = ("hung", None)
    except OSError:
        outcome = ("cut", None)
    finally:
        s.close()
    return outcome, round(time.monotonic() - started, 2)


def malformed(host, port, path):
    h = "Host: 127.0.0.1:%d\r\n" % port
    up = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    cases = [
        ("huge_head", [("GET %s HTTP/1.1\r\n%sX-Pad: %s\r\n\r\n" % (path, h, "a" * (1 << 20))).encode()]),
        ("many_headers", [("GET %s HTTP/1.1\r\n%s%s\r\n" % (path, h, "X-A: b\r\n" * 20000)).encode()]),
        ("endless_head", [("GET %s HTTP/1.1\r\n%s" % (path, h)).encode()]),
        ("bad_method", [("BREW %s HTTP/1.1\r\n%s\r\n" % (path, h)).encode()]),
        ("post", [("POST %s HTTP/1.1\r\n%sContent-Length: 3\r\n\r\nabc" % (path, h)).encode()]),
        ("bad_path", [("GET /../../etc/passwd HTTP/1.1\r\n%s\r\n" % h).encode()]),
        ("percent_junk", [("GET %s?slot=%%zz%%00 HTTP/1.1\r\n%s%s%s\r\n" % (path, h, up, key)).encode()]),
        ("no_key", [("GET %s HTTP/1.1\r\n%s%s\r\n" % (path, h, up)).encode()]),
        ("bad_version", [("GET %s HTTP/1.1\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 7\r\n%s\r\n" % (path, h, key)).encode()]),
        ("not_http", [b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256))]),
        ("binary_garbage", [bytes((i * 37) & 0xFF for i in range(4096)) + b"\r\n\r\n"]),
        ("http09", [("GET %s\r\n\r\n" % path).encode()]),
        ("nul_in_head", [("GET %s HTTP/1.1\r\n%sX-N: a\x00b\r\n\r\n" % (path, h)).encode()]),
        ("slow_drip", [c.encode() for c in "GET %s HTTP/1.1\r\n%s\r\n" % (path, h)]),
    ]
    results = {}
    for name, chunks in cases:
        pause = 0.01 if name == "slow_drip" else 0.0
        outcome, took = raw_request(host, port, chunks, wait=20.0, pause=pause)
        results[name] = {"outcome": outcome[0], "status": outcome[1], "seconds": took}
        emit(ev="case", name=name, **results[name])
    hung = [n for n, r in results.items() if r["outcome"] == "hung"]
    return {"cases": results, "hung": hung, "ok": not hung}


def main(argv):
    mode = argv[1]
    if mode == "digest":
        victim, stall, seconds = None, 10.0, 120.0
        rest = argv[4:]
        while rest:
            if rest[0] == "--victim":
                victim, rest = rest[1], rest[2:]
            elif rest[0] == "--seconds":
                seconds, rest = float(rest[1]), rest[2:]
            elif rest[0] == "--stall-seconds":
                stall, rest = float(rest[1]), rest[2:]
            else:
                raise SystemExit("unknown option " + rest[0])
        result = asyncio.run(digest(argv[2], argv[3], victim, stall, seconds))
    elif mode == "cycles":
        result = asyncio.run(cycles(argv[2], int(argv[3])))
    elif mode == "malformed":
        result = malformed(argv[2], int(argv[3]), argv[4])
    else:
        raise SystemExit("unknown mode " + mode)
    emit(result=result)


if __name__ == "__main__":
    main(sys.argv)
