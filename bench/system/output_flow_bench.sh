#!/usr/bin/env bash
# Output flow of the agent's shared shells over its local WebSocket route:
#  - a lone viewer reading at full speed (and one reading 4 KiB per 2 ms) of
#    4, 20 and 64 MiB printed by the shell: time, and whether the SHA-256 of
#    what arrived equals the file's;
#  - the same full-speed viewer while a second one reads nothing until it is
#    done: the ratio of its throughput to the lone figure;
#  - a new viewer of a shell whose replay is full (10 MiB printed, and 2,200
#    short lines printed one by one): time to its first message and the bytes
#    before its live output;
#  - a new viewer of a 1000 x 500 screen of alternating colours and
#    attributes: time to its first message and its size, and the agent's
#    resident memory with 8 viewers that read nothing.
# Starts the development control server and the agent (local terminal only,
# ephemeral loopback port) and stops both.
# Usage: bench/system/output_flow_bench.sh AGENT_BINARY [SIZES_MIB...|huge]
# ("huge" alone runs the last case only).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
agent=${1:?agent binary}
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4 20 64)
client="$top/tests/system/clients/output_flow_ws.py"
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
key=bench-$(head -c 9 /dev/urandom | base64 | tr '+/' '-_')
env -i PATH=/usr/bin:/bin SERVER_URL="$url" AGENT_ACCOUNT=dev@example.invalid AGENT_PASSWORD="$pw" \
  AGENT_ENABLE_LOCAL_BROWSER_TERMINAL=1 TERMINAL_LISTEN_ADDR="127.0.0.1:$port" TERMINAL_SHELL=/bin/sh \
  TERMINAL_LOCAL_KEY="$key" "$agent" 2>"$work/agent.err" &
apid=$!
for _ in $(seq 1 300); do grep -q "terminal bridge listening" "$work/agent.err" 2>/dev/null && break; sleep 0.1; done

# A fresh shell (slot) for every run, so that no run sees another's output.
slot=0
next_ws() { slot=$((slot + 1)); url="ws://127.0.0.1:$port/terminal/local/connect?slot=$slot&key=$key"; }
# Numbered lines of random letters and digits, $1 MiB.
pattern() {
  /usr/bin/python3 - "$1" "$work/p$1.txt" <<'PY'
import random, string, sys
mib, path = int(sys.argv[1]), sys.argv[2]
rng, alphabet, n, i = random.Random(mib), string.ascii_lowercase + string.digits, 0, 0
with open(path, "w") as f:
    while n < mib << 20:
        line = "%08d %s\n" % (i, "".join(rng.choice(alphabet) for _ in range(70)))
        f.write(line)
        n, i = n + len(line), i + 1
PY
  echo "$work/p$1.txt"
}
result() { sed -n 's/^{"result":\(.*\)}$/\1/p' | tail -n 1; }
field() { /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, {"r": r}))' "$1" "$2"; }

huge_only=false
[ "${sizes[*]}" = huge ] && { huge_only=true; sizes=(); }
for mib in "${sizes[@]}"; do
  file=$(pattern "$mib")
  next_ws
  lone=$(/usr/bin/python3 "$client" lone "$url" "$file" --seconds 600 | result)
  echo "lone viewer, full speed, $mib MiB: $(field "$lone" '"%.2f s, %.1f MB/s, sha256 equal: %s" % (r["seconds"], r["want"]["bytes"] / r["seconds"] / 1e6, r["ok"])')"
  if [ "$mib" -le 20 ]; then
    next_ws
    slow=$(/usr/bin/python3 "$client" lone "$url" "$file" --slow --seconds 600 | result)
    echo "lone viewer, slow reader, $mib MiB: $(field "$slow" '"%.2f s, sha256 equal: %s" % (r["seconds"], r["ok"])')"
  fi
  next_ws
  stalled=$(/usr/bin/python3 "$client" stalled "$url" "$file" --seconds 600 | result)
  echo "beside a stalled viewer, $mib MiB: $(field "$stalled" '"%.2f s, sha256 equal: %s; stalled viewer: %d bytes before its picture of %d bytes, %d more pictures, tail whole: %s" % (r["fast"]["seconds"], r["fast"]["got"] == r["want"], r["stalled"]["received_before_picture"], r["stalled"]["picture_bytes"], r["stalled"]["pictures_after_first"], r["stalled"]["tail"] == r["tail_want"])')"
  lone_s=$(field "$lone" 'r["seconds"]')
  stalled_s=$(field "$stalled" 'r["fast"]["seconds"]')
  echo "throughput beside a stalled viewer / alone, $mib MiB: $(/usr/bin/python3 -c "print('%.2f' % ($lone_s / $stalled_s))")"
done

if ! $huge_only; then
file=$(pattern 10)
next_ws
attach=$(/usr/bin/python3 "$client" attach "$url" "$file" --seconds 600 | result)
echo "new viewer after 10 MiB (replay full of 4 KiB chunks): $(field "$attach" '"first message after %.1f ms, %d bytes before live output, a picture: %s" % (r["first_message_ms"], r["first_message_bytes"], r["first_is_picture"])')"
next_ws
attach=$(/usr/bin/python3 "$client" attach "$url" lines:2200 --seconds 600 | result)
echo "new viewer after 2,200 lines printed one by one: $(field "$attach" '"first message after %.1f ms, %d bytes before live output, a picture: %s" % (r["first_message_ms"], r["first_message_bytes"], r["first_is_picture"])')"
fi

next_ws
huge=$(/usr/bin/python3 "$client" huge "$url" "$apid" --seconds 300 | result)
echo "new viewer of a 1000 x 500 screen of alternating looks: $(field "$huge" '"first message after %.1f ms, %d bytes, a picture: %s; RSS %d KiB before 8 viewers that read nothing, %d KiB with them (peak %d KiB)" % (r["first_message_ms"], r["first_message_bytes"], r["first_is_picture"], r["before"]["rss_kib"], r["with_8_stalled"]["rss_kib"], r["with_8_stalled"]["peak_kib"])')"
