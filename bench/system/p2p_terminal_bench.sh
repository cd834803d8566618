#!/bin/sh
# Runs p2p_terminal_bench.mjs in a fresh network namespace holding only
# loopback and a veth pair with 198.19.1.1 and 198.19.1.2, so the browser and
# the agent find real host candidates and nothing beyond them is reachable.
# The namespace ends with the run.
#   bench/system/p2p_terminal_bench.sh <agent binary> [--echo N] [--mb N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
agent=${1:?usage: $0 <agent binary> [--echo N] [--mb N]}
shift
exec unshare --net sh -c '
  set -e
  ip link set lo up
  ip link add veth-a type veth peer name veth-b
  ip addr add 198.19.1.1/24 dev veth-a
  ip addr add 198.19.1.2/24 dev veth-b
  ip link set veth-a up
  ip link set veth-b up
  exec node "$0" --agent "$@"
' "$here/p2p_terminal_bench.mjs" "$agent" "$@"
