#!/bin/sh
# Echo latency and throughput over the data channel and the WebSocket.
#   bench/system/p2p_terminal_bench.sh <agent binary> [--echo N] [--mb N]
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/in_netns.sh" "$here/p2p_terminal_bench.mjs" "$@"
