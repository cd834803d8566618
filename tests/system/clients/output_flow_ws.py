#!/usr/bin/python3
"""WebSocket clients for the output-flow checks of the agent's shared shells.

Uses Debian's python3-websockets, which shares no code with the agent. Every
scenario is bounded in time and prints one JSON object ({"result": ...}) on its
last stdout line.

  lone URL FILE [--slow] [--seconds LIMIT]
      One viewer asks the shell to print FILE between two markers and reports
      the SHA-256 and size of what arrived between them (pty line ends turned
      back into "\\n") and how long it took. --slow reads the socket itself,
      4 KiB at a time with a pause after each, far slower than the shell.
  stalled URL FILE [--seconds LIMIT]
      A viewer reading at full speed and one that reads nothing until the
      first has all of FILE. Then the stalled one reads again while the first
      prints a short tail block; the stalled one reports how many screen
      pictures it got and the digest of the tail block after its last one.
  attach URL FILE|lines:N [--seconds LIMIT]
      A first viewer has the shell print FILE (enough to fill the replay), or
      N short lines one at a time;
      then a new viewer attaches and reports the time to its first message,
      that message's size and whether it is a screen picture, and the bytes
      it got before its own live output.
  huge URL AGENT_PID [--seconds LIMIT]
      A first viewer resizes the shell to 1000 x 500 and has it fill the
      screen with cells of alternating colours and attributes. A new viewer
      then reports the time to its first message and that message's size;
      then 8 viewers attach and read nothing, and the agent's resident memory
      is reported before them and with them (peak and current).
"""

import asyncio
import hashlib
import json
import os
import socket
import struct
import sys
import time

import websockets
import websockets.exceptions

BEGIN = "<<FLOW-BEGIN>>"
END = "<<FLOW-END>>"
RESET = "\x1bc"


def emit(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def text_of(raw):
    msg = json.loads(raw)
    if msg.get("type") != "output":
        return ""
    return msg.get("text", "")


def print_command(path, tag=""):
    # The markers are printed from pieces so that the echoed command line
    # does not hold them.
    return ("printf '%%s%%s\\n' '<<FLOW-' 'BEGIN>>%s'; cat '%s'; printf '\\n%%s%%s\\n' '<<FLOW-' 'END>>%s'\n"
            % (tag, path, tag))


def between(text, tag=""):
    """What arrived between the markers, or None when they are not both there."""
    text = text.replace("\r\n", "\n")
    b = text.find(BEGIN + tag + "\n")
    if b < 0:
        return None
    e = text.find("\n" + END + tag, b)
    if e < 0:
        return None
    return text[b + len(BEGIN + tag) + 1:e]


def digest(data):
    return {"bytes": len(data), "sha256": hashlib.sha256(data.encode()).hexdigest()}


class RawWS:
    """A bare WebSocket client on a plain socket, so that reading slowly (or
    not at all) really holds the bytes back: no library reads ahead."""

    def __init__(self, url, rcvbuf=0):
        rest = url[len("ws://"):]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.rpartition(":")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Set before connecting so that the window is sized from the start.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(20)
        self.sock.connect((host, int(port)))
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, hostport)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            part = self.sock.recv(4096)
            if not part:
                raise ConnectionError("closed during the upgrade")
            self.buf += part
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        # Appended to in place: a message of megabytes arrives in many reads.
        self.buf = bytearray(self.buf)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("upgrade refused: %r" % head[:40])
        self.pause = 0.0  # seconds after each read of the socket
        self.read_size = 65536

    def _need(self, n, timeout):
        self.sock.settimeout(timeout)
        while len(self.buf) < n:
            part = self.sock.recv(self.read_size)
            if not part:
                raise ConnectionError("closed")
            self.buf += part
            if self.pause:
                time.sleep(self.pause)

    def recv_text(self, timeout):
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
            if op in (0, 1, 2):
                return payload.decode("utf-8", "replace")

    def send_text(self, text):
        data = text.encode()
        mask = b"\x01\x02\x03\x04"
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def close(self):
        self.sock.close()


def read_until(ws, marker, deadline):
    """Reads a RawWS until `marker` shows up; returns the texts in order."""
    parts, tail = [], ""
    while time.monotonic() < deadline:
        try:
            text = text_of(ws.recv_text(1))
        except (socket.timeout, TimeoutError):
            continue
        parts.append(text)
        if marker in tail + text:
            return parts
        tail = (tail + text)[-len(marker):]
    raise TimeoutError("no %r in time" % marker)


async def read_ws_until(ws, marker, deadline, parts):
    tail = ""
    while True:
        text = text_of(await asyncio.wait_for(ws.recv(), timeout=max(0.01, deadline - time.monotonic())))
        parts.append(text)
        if marker in tail + text:
            return
        tail = (tail + text)[-len(marker):]


def lone_slow(url, path, seconds):
    deadline = time.monotonic() + seconds
    ws = RawWS(url)
    ws.read_size, ws.pause = 4096, 0.002
    started = time.monotonic()
    ws.send_text(json.dumps({"type": "input", "data": print_command(path)}))
    parts = read_until(ws, END, deadline)
    took = time.monotonic() - started
    ws.close()
    return {"seconds": round(took, 3), "received": sum(len(p) for p in parts)}, "".join(parts)


async def lone_fast(url, path, seconds):
    deadline = time.monotonic() + seconds
    ws = await websockets.connect(url, max_size=None, max_queue=None, ping_interval=None, open_timeout=20)
    await asyncio.sleep(0.3)  # the shell's first prompt
    parts = []
    started = time.monotonic()
    await ws.send(json.dumps({"type": "input", "data": print_command(path)}))
    await read_ws_until(ws, END, deadline, parts)
    took = time.monotonic() - started
    await ws.close()
    return {"seconds": round(took, 3), "received": sum(len(p) for p in parts)}, "".join(parts)


async def lone(url, path, slow, seconds):
    with open(path, "rb") as f:
        want = f.read().decode()
    if slow:
        result, text = await asyncio.get_running_loop().run_in_executor(None, lone_slow, url, path, seconds)
    else:
        result, text = await lone_fast(url, path, seconds)
    got = between(text)
    result["got"] = digest(got) if got is not None else None
    result["want"] = digest(want)
    result["ok"] = result["got"] == result["want"]
    return result


async def stalled(url, path, seconds):
    deadline = time.monotonic() + seconds
    loop = asyncio.get_running_loop()
    with open(path, "rb") as f:
        want = f.read().decode()
    fast = await websockets.connect(url, max_size=None, max_queue=None, ping_interval=None, open_timeout=20)
    # A modest receive buffer, so that what the kernel holds for the stalled
    # viewer is small beside FILE and the agent sees it stall.
    slow = await loop.run_in_executor(None, RawWS, url, 256 * 1024)
    await asyncio.sleep(0.3)
    parts = []
    started = time.monotonic()
    await fast.send(json.dumps({"type": "input", "data": print_command(path)}))
    await read_ws_until(fast, END, deadline, parts)
    took = time.monotonic() - started
    got = between("".join(parts))
    result = {"fast": {"seconds": round(took, 3), "got": digest(got) if got is not None else None},
              "want": digest(want)}
    emit(ev="fast_done", seconds=took)

    # The stalled viewer reads again: what it had from before it fell behind,
    # then a picture of the screen. Only then does the fast one print a short
    # tail block, which must reach the stalled one whole after the picture.
    def until_picture():
        parts = []
        while time.monotonic() < deadline:
            try:
                text = text_of(slow.recv_text(1))
            except (socket.timeout, TimeoutError):
                continue
            parts.append(text)
            # A picture as the very first message is the screen it was shown
            # when it attached (the shell's prompt may already have been
            # there), not the one that brings it back.
            if text.startswith(RESET) and len(parts) > 1:
                return parts, True
            if END in text:
                return parts, False
        raise TimeoutError("no picture in time")

    before, lagged = await loop.run_in_executor(None, until_picture)
    tail_lines = "".join("tail line %05d %s\n" % (i, "t" * 40) for i in range(1, 2001))
    tail_cmd = "for i in $(seq 1 2000); do printf 'tail line %%05d %%s\\n' $i '%s'; done" % ("t" * 40)
    cmd = ("printf '%%s%%s\\n' '<<FLOW-' 'BEGIN>>T'; %s; printf '\\n%%s%%s\\n' '<<FLOW-' 'END>>T'\n" % tail_cmd)
    resumed = loop.run_in_executor(None, read_until, slow, END + "T", deadline)
    await fast.send(json.dumps({"type": "input", "data": cmd}))
    slow_parts = await resumed
    pictures_after = sum(1 for p in slow_parts if p.startswith(RESET))
    tail_got = between("".join(slow_parts), "T")
    result["stalled"] = {
        "received_before_picture": sum(len(p) for p in before) - (len(before[-1]) if lagged else 0),
        "picture_bytes": len(before[-1]) if lagged else 0,
        "lagged": lagged,
        "pictures_after_first": pictures_after,
        "tail": digest(tail_got) if tail_got is not None else None,
    }
    result["tail_want"] = digest(tail_lines)
    slow.close()
    await fast.close()
    result["ok"] = (result["fast"]["got"] == result["want"] and lagged and pictures_after == 0
                    and result["stalled"]["tail"] == result["tail_want"])
    return result


async def attach(url, path, seconds):
    deadline = time.monotonic() + seconds
    first = await websockets.connect(url, max_size=None, max_queue=None, ping_interval=None, open_timeout=20)
    await asyncio.sleep(0.3)
    parts = []
    if path.startswith("lines:"):
        # Short lines one at a time, each its own chunk of the shell's output.
        cmd = ("printf '%%s%%s\\n' '<<FLOW-' 'BEGIN>>'; i=0; while [ $i -lt %d ]; do i=$((i+1)); "
               "echo \"short line $i\"; sleep 0.002; done; printf '\\n%%s%%s\\n' '<<FLOW-' 'END>>'\n"
               % int(path[len("lines:"):]))
    else:
        cmd = print_command(path)
    await first.send(json.dumps({"type": "input", "data": cmd}))
    await read_ws_until(first, END, deadline, parts)
    await asyncio.sleep(0.5)  # the prompt after the output
    await first.close()

    started = time.monotonic()
    ws = await websockets.connect(url, max_size=None, max_queue=None, ping_interval=None, open_timeout=20)
    opened = time.monotonic()
    first_text = text_of(await asyncio.wait_for(ws.recv(), timeout=max(0.01, deadline - time.monotonic())))
    first_at = time.monotonic()
    live = []
    await ws.send(json.dumps({"type": "input", "data": "printf '%s%s\\n' '<<FLOW-' 'LIVE>>'\n"}))
    await read_ws_until(ws, "<<FLOW-LIVE>>", deadline, live)
    # The app's own request for the screen is answered too.
    await ws.send(json.dumps({"type": "snapshot"}))
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), timeout=max(0.01, deadline - time.monotonic())))
        if msg.get("snapshot"):
            break
    await ws.close()
    return {
        "connect_ms": round((opened - started) * 1000, 2),
        "first_message_ms": round((first_at - opened) * 1000, 2),
        "first_message_bytes": len(first_text.encode()),
        "first_is_picture": first_text.startswith(RESET),
        "picture_has_end": END in first_text,
        "history_received": sum(len(p) for p in parts),
        "snapshot_reply_is_picture": msg.get("text", "").startswith(RESET),
        "snapshot_reply_has_live": "<<FLOW-LIVE>>" in msg.get("text", ""),
        "ok": first_text.startswith(RESET) and END in first_text,
    }


def resident_kib(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return {"rss_kib": fields.get("VmRSS", 0), "peak_kib": fields.get("VmHWM", 0)}


def huge(url, pid, seconds):
    deadline = time.monotonic() + seconds
    cols, rows = 1000, 500
    cells = ["\x1b[1;31mA", "\x1b[0;44mb"]
    screen = "\n".join("".join(cells[(r + c) % 2] for c in range(cols)) for r in range(rows - 2)) + "\x1b[m\n"
    path = "/tmp/huge-screen-%d.txt" % pid
    with open(path, "w") as f:
        f.write(screen)
    first = RawWS(url)
    first.send_text(json.dumps({"type": "resize", "cols": cols, "rows": rows}))
    # The shell then sleeps, so that no prompt scrolls the screen.
    first.send_text(json.dumps({"type": "input", "data": "clear; cat '%s'; printf '%%s%%s' '<<FLOW-' 'END>>'; sleep 600\n"
                                % path}))
    read_until(first, END, deadline)
    time.sleep(1.0)  # the screen model reads the output while the shell is quiet
    before = resident_kib(pid)

    started = time.monotonic()
    ws = RawWS(url)
    opened = time.monotonic()
    raw = ws.recv_text(max(0.01, deadline - time.monotonic()))
    first_at = time.monotonic()
    msg = json.loads(raw)
    ws.close()

    stalled = [RawWS(url, rcvbuf=4096) for _ in range(8)]
    time.sleep(3.0)
    with_them = resident_kib(pid)
    for v in stalled:
        v.close()
    first.send_text(json.dumps({"type": "input", "data": "\x03"}))
    first.close()
    os.unlink(path)
    return {
        "connect_ms": round((opened - started) * 1000, 2),
        "first_message_ms": round((first_at - opened) * 1000, 2),
        "first_message_bytes": len(raw.encode()),
        "first_is_picture": msg.get("text", "").startswith(RESET),
        "before": before,
        "with_8_stalled": with_them,
    }


def main(argv):
    mode, url = argv[1], argv[2]
    rest = argv[3:]
    seconds = 300.0
    if "--seconds" in rest:
        seconds = float(rest[rest.index("--seconds") + 1])
    if mode == "lone":
        result = asyncio.run(lone(url, rest[0], "--slow" in rest, seconds))
    elif mode == "stalled":
        result = asyncio.run(stalled(url, rest[0], seconds))
    elif mode == "attach":
        result = asyncio.run(attach(url, rest[0], seconds))
    elif mode == "huge":
        result = huge(url, int(rest[0]), seconds)
    else:
        raise SystemExit("unknown mode " + mode)
    emit(result=result)


if __name__ == "__main__":
    main(sys.argv)
