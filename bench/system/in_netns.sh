#!/bin/sh
# Runs a node benchmark in a fresh network namespace holding only loopback
# and a veth pair with 198.19.1.1 and 198.19.1.2, so Chromium and the agent
# find real host candidates and nothing beyond them is reachable. The
# namespace ends with the run.
#   bench/system/in_netns.sh <script.mjs> <agent binary> [script options]
set -eu
script=${1:?usage: $0 <script.mjs> <agent binary> [options]}
agent=${2:?usage: $0 <script.mjs> <agent binary> [options]}
shift 2
exec unshare --net sh -c '
  set -e
  ip link set lo up
  ip link add veth-a type veth peer name veth-b
  ip addr add 198.19.1.1/24 dev veth-a
  ip addr add 198.19.1.2/24 dev veth-b
  ip link set veth-a up
  ip link set veth-b up
  exec node "$0" --agent "$@"
' "$script" "$agent" "$@"
