#!/usr/bin/env bash
# The agent beside the physical limit, in one run: output throughput (one and
# five WebSocket viewers of one shell against a program reading the pty
# master), keystroke echo, threads with 1, 20 and 200 connections, and the
# idle agent's wake-ups and RSS. Prints the per-round figures, then a table.
# Starts the development control server and the agent (local terminal only,
# ephemeral loopback port) and stops both.
# Usage: bench/system/loop_bench.sh AGENT_BINARY [--mib N] [--rounds N] [--echoes N] [--idle-seconds N]
# The measuring program is the one LOOP_BENCH_CLIENT names, else
# system_loop_bench from the agent's build directory (-DAGENT_BUILD_BENCH=ON),
# else it is compiled here.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
agent=${1:?agent binary}
shift
work=$(mktemp -d)
pw=$(head -c 18 /dev/urandom | base64)
secret=$(head -c 24 /dev/urandom | base64)
cleanup() {
  if [ -n "${apid:-}" ]; then kill "$apid" 2>/dev/null || true; fi
  if [ -n "${dpid:-}" ]; then kill "$dpid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
client=${LOOP_BENCH_CLIENT:-$(cd "$(dirname "$agent")/../.." && pwd)/bench/system/system_loop_bench}
if [ ! -x "$client" ]; then
  # It needs nothing but the C++ library.
  client="$work/system_loop_bench"
  c++ -std=c++20 -O2 -o "$client" "$top/bench/system/loop_bench.cpp"
fi
DEV_PW="$pw" DEV_SECRET="$secret" /usr/bin/python3 "$top/tools/devserver/devserver.py" --password-env DEV_PW \
  --secret-env DEV_SECRET >"$work/ds.out" 2>"$work/ds.err" &
dpid=$!
for _ in $(seq 1 200); do grep -q listening "$work/ds.out" 2>/dev/null && break; sleep 0.1; done
url=$(awk '/listening on/ {print $NF}' "$work/ds.out")
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
key=bench-$(head -c 9 /dev/urandom | base64 | tr '+/' '-_')
# Starts the agent with the local route, and with any further VAR=value given.
start_agent() {
  env -i PATH=/usr/bin:/bin SERVER_URL="$url" AGENT_ACCOUNT=dev@example.invalid AGENT_PASSWORD="$pw" \
    AGENT_ENABLE_LOCAL_BROWSER_TERMINAL=1 TERMINAL_LISTEN_ADDR="127.0.0.1:$port" TERMINAL_SHELL=/bin/sh \
    TERMINAL_LOCAL_KEY="$key" "$@" "$agent" 2>"$work/agent.err" &
  apid=$!
  for _ in $(seq 1 300); do grep -q "terminal bridge listening" "$work/agent.err" 2>/dev/null && break; sleep 0.1; done
  grep -q "terminal bridge listening" "$work/agent.err" || { echo "the agent did not start:" >&2; tail -n 20 "$work/agent.err" >&2; exit 1; }
}
# The raw shell runs in the same bare environment as the agent's shells.
measure() {
  env -i PATH=/usr/bin:/bin DEVSERVER_SECRET="$secret" "$client" --port "$port" --key "$key" --pid "$apid" --devserver "$url" "$@" ||
    { status=$?; echo "the agent's last log lines:" >&2; tail -n 20 "$work/agent.err" >&2; exit "$status"; }
}
start_agent
measure --label "local route only" "$@"
kill "$apid"
wait "$apid" || true
apid=
# The same idle with the room poll on, as scripts/run.sh starts the agent.
start_agent AGENT_ENABLE_REMOTE_TERMINAL_P2P=1
measure --label "room poll on" --idle-only "$@"
