#!/usr/bin/env bash
# Starts the development control server and the agent (local terminal only,
# ephemeral loopback port), runs ws_load.py against it and stops both.
# Usage: bench/system/ws_load.sh AGENT_BINARY [CLIENTS] [SLOTS] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
agent=${1:?agent binary}
shift
work=$(mktemp -d)
pw=$(head -c 18 /dev/urandom | base64)
cleanup() {
  [ -n "${apid:-}" ] && kill "$apid" 2>/dev/null || true
  [ -n "${dpid:-}" ] && kill "$dpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
DEV_PW="$pw" /usr/bin/python3 "$top/tools/devserver/devserver.py" --password-env DEV_PW >"$work/ds.out" 2>"$work/ds.err" &
dpid=$!
for _ in $(seq 1 200); do grep -q listening "$work/ds.out" 2>/dev/null && break; sleep 0.1; done
url=$(awk '/listening on/ {print $NF}' "$work/ds.out")
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH=/usr/bin:/bin SERVER_URL="$url" AGENT_ACCOUNT=dev@example.invalid AGENT_PASSWORD="$pw" \
  AGENT_ENABLE_LOCAL_BROWSER_TERMINAL=1 TERMINAL_LISTEN_ADDR="127.0.0.1:$port" TERMINAL_SHELL=/bin/sh \
  "$agent" 2>"$work/agent.err" &
apid=$!
for _ in $(seq 1 300); do grep -q "terminal bridge listening" "$work/agent.err" 2>/dev/null && break; sleep 0.1; done
key=$(sed -n 's/.*local browser terminal url=.*[?&]key=\([A-Za-z0-9_-]*\).*/\1/p' "$work/agent.err" | head -n 1)
LOCAL_KEY="$key" /usr/bin/python3 "$top/bench/system/ws_load.py" "$port" "$apid" "$@"
