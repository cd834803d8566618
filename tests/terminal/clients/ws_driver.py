#!/usr/bin/python3
"""A WebSocket client driven line by line, for the terminal server tests.

It uses Debian's python3-websockets, a client that shares no code with the
server under test. Commands arrive on stdin, one JSON object per line; events
go to stdout, one compact JSON object per line, so a test can wait for them.

Commands (every one names a connection with "id"):
  {"cmd":"open","id":"a","url":"ws://...","origin":"http://...","headers":{...}}
  {"cmd":"send","id":"a","text":"..."}          one text frame
  {"cmd":"send_binary","id":"a","hex":"00ff"}    one binary frame (opcode 2)
  {"cmd":"ping","id":"a","hex":"616263"}         a ping; "pong" event when answered
  {"cmd":"pong","id":"a","hex":"01"}             an unsolicited pong (opcode 10)
  {"cmd":"close","id":"a"}                       the close handshake
  {"cmd":"quit"}
Events:
  {"ev":"open","id":"a"}  {"ev":"open_failed","id":"a","status":401,"error":"..."}
  {"ev":"text","id":"a","data":"..."}  {"ev":"binary","id":"a","hex":"..."}
  {"ev":"pong","id":"a","hex":"..."}  {"ev":"closed","id":"a","code":1011,"reason":"too many shells","clean":false}
  {"ev":"error","id":"a","error":"..."}
"""

import asyncio
import json
import sys

import websockets
import websockets.exceptions

conns = {}


def emit(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


async def reader(cid, ws):
    try:
        async for msg in ws:
            if isinstance(msg, str):
                emit(ev="text", id=cid, data=msg)
            else:
                emit(ev="binary", id=cid, hex=msg.hex())
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        emit(ev="closed", id=cid, code=ws.close_code, reason=ws.close_reason or "",
             clean=ws.close_code == 1000 or ws.close_code == 1005)


async def wait_pong(cid, waiter, payload):
    try:
        await asyncio.wait_for(waiter, timeout=30)
        emit(ev="pong", id=cid, hex=payload.hex())
    except Exception as exc:  # closed or timed out
        emit(ev="error", id=cid, error="ping not answered: %r" % exc)


async def handle(cmd):
    cid = cmd.get("id", "")
    op = cmd.get("cmd")
    if op == "open":
        try:
            ws = await websockets.connect(
                cmd["url"],
                origin=cmd.get("origin"),
                extra_headers=cmd.get("headers") or {},
                compression=None,
                ping_interval=None,
                max_size=None,
                open_timeout=30,
                close_timeout=10,
            )
        except websockets.exceptions.InvalidStatusCode as exc:
            emit(ev="open_failed", id=cid, status=exc.status_code, error=str(exc))
            return
        except Exception as exc:
            emit(ev="open_failed", id=cid, status=0, error=repr(exc))
            return
        conns[cid] = ws
        emit(ev="open", id=cid)
        asyncio.ensure_future(reader(cid, ws))
        return
    ws = conns.get(cid)
    if ws is None:
        emit(ev="error", id=cid, error="no connection")
        return
    try:
        if op == "send":
            await ws.send(cmd["text"])
        elif op == "send_binary":
            await ws.send(bytes.fromhex(cmd["hex"]))
        elif op == "ping":
            payload = bytes.fromhex(cmd["hex"])
            waiter = await ws.ping(payload)
            asyncio.ensure_future(wait_pong(cid, waiter, payload))
        elif op == "pong":
            await ws.pong(bytes.fromhex(cmd["hex"]))
        elif op == "close":
            # Not awaited: a peer that reads nothing would hold every later
            # command up for the whole close time-out. The reader reports
            # the close.
            asyncio.ensure_future(ws.close())
        else:
            emit(ev="error", id=cid, error="unknown command %r" % op)
    except Exception as exc:
        emit(ev="error", id=cid, error=repr(exc))


async def main():
    loop = asyncio.get_running_loop()
    emit(ev="ready")
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd.get("cmd") == "quit":
            break
        await handle(cmd)
    for ws in list(conns.values()):
        try:
            await asyncio.wait_for(ws.close(), timeout=5)
        except Exception:
            pass


if __name__ == "__main__":
    asyncio.run(main())
