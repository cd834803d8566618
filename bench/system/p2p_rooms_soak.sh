#!/bin/sh
# Many rooms at once, then room cycles, with the agent's figures.
#   bench/system/p2p_rooms_soak.sh <agent binary> [--rooms N] [--echo N] [--cycles N]
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/in_netns.sh" "$here/p2p_rooms_soak.mjs" "$@"
