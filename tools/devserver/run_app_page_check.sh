#!/bin/sh
# Runs app_page_check.mjs in a fresh network namespace that has only loopback,
# so nothing the browser does can reach another address. Exit status 77: skipped.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null || { echo "skipped: no node"; exit 77; }
command -v ip >/dev/null || { echo "skipped: no ip (iproute2)"; exit 77; }
unshare --net true 2>/dev/null || { echo "skipped: cannot create a network namespace"; exit 77; }
exec unshare --net sh -c 'ip link set lo up && exec node "$1"' sh "$here/app_page_check.mjs"
