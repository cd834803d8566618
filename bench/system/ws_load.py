#!/usr/bin/python3
"""Bounded WebSocket load on a running agent's local connect route.

  ws_load.py PORT AGENT_PID [CLIENTS] [SLOTS] [SECONDS]

CLIENTS clients (default 50) spread over SLOTS shells (default 10) for SECONDS
(default 20). Each client in turn sends a shell comment line holding a token
of its own and waits for the shell's echo of it (the echo latency), and now
and then a resize or a ping message. Prints one JSON line: echo p50/p99,
counts, and the agent's RSS and CPU time over the run (from /proc).
Loopback only; every loop is bounded by SECONDS. The local route's key comes
from LOCAL_KEY (ws_load.sh takes it from the agent's URL line).

A connection refused with 503 (too many requests in flight from one address,
as when all clients connect at once) is tried again after a short pause, as a
real client would; the retries are counted.
"""

import asyncio
import json
import os
import sys
import time

import websockets
import websockets.exceptions


def proc_sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return rss, ticks / os.sysconf("SC_CLK_TCK")


async def connect(url, until, counts):
    while True:
        try:
            return await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=30)
        except websockets.exceptions.InvalidStatusCode as exc:
            if exc.status_code != 503 or time.monotonic() > until:
                raise
            counts["busy_retries"] += 1
            await asyncio.sleep(0.05)


async def client(port, cid, slot, until, lat, counts):
    url = "ws://127.0.0.1:%d/terminal/local/connect?key=%s&slot=%d" % (port, os.environ.get("LOCAL_KEY", ""), slot)
    ws = await connect(url, until, counts)
    try:
        counts["served"] += 1
        seen = ""
        n = 0
        while time.monotonic() < until:
            n += 1
            token = "#c%ds%d" % (cid, n)
            sent = time.monotonic()
            await ws.send(json.dumps({"type": "input", "data": token + "\n"}))
            try:
                while token not in seen:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), timeout=max(0.1, until + 5 - time.monotonic())))
                    if msg.get("type") == "output":
                        seen = (seen + msg.get("text", ""))[-8192:]
            except asyncio.TimeoutError:
                counts["lost_echo"] += 1
                break
            lat.append(time.monotonic() - sent)
            seen = ""
            if n % 10 == 0:
                await ws.send(json.dumps({"type": "resize", "cols": 80 + n % 40, "rows": 24}))
            if n % 7 == 0:
                await ws.send(json.dumps({"type": "ping"}))
            await asyncio.sleep(0.05)
    finally:
        await ws.close()


async def main(port, pid, clients, slots, seconds):
    lat, counts = [], {"served": 0, "lost_echo": 0, "failed": 0, "busy_retries": 0}
    rss0, cpu0 = proc_sample(pid)
    peak = [rss0]
    start = time.monotonic()
    until = start + seconds

    async def sampler():
        while time.monotonic() < until + 5:
            peak[0] = max(peak[0], proc_sample(pid)[0])
            await asyncio.sleep(0.2)

    async def guarded(i):
        try:
            await client(port, i, i % slots + 1, until, lat, counts)
        except Exception as exc:  # counted and reported
            counts["failed"] += 1
            print(json.dumps({"client": i, "error": repr(exc)}), file=sys.stderr)

    s = asyncio.create_task(sampler())
    await asyncio.gather(*(guarded(i) for i in range(clients)))
    s.cancel()
    wall = time.monotonic() - start
    rss1, cpu1 = proc_sample(pid)
    lat.sort()
    pick = lambda q: round(lat[min(len(lat) - 1, int(q * len(lat)))] * 1000, 1) if lat else None
    print(json.dumps({"clients": clients, "slots": slots, "seconds": round(wall, 1), "echoes": len(lat),
                      "echo_p50_ms": pick(0.50), "echo_p99_ms": pick(0.99), **counts,
                      "rss_kib_before": rss0, "rss_kib_peak": peak[0], "rss_kib_after": rss1,
                      "agent_cpu_s": round(cpu1 - cpu0, 2), "agent_cpu_pct": round(100 * (cpu1 - cpu0) / wall, 1)}))


if __name__ == "__main__":
    a = sys.argv
    asyncio.run(main(int(a[1]), int(a[2]), int(a[3]) if len(a) > 3 else 50, int(a[4]) if len(a) > 4 else 10,
                     float(a[5]) if len(a) > 5 else 20))
