#!/usr/bin/env bash
# Runs a Windows program under Debian's 64-bit Wine with a private prefix and
# no Wine debug chatter. Used by ctest for the cross-compiled tests and by the
# Wine system test.
#   WINEPREFIX  default ~/.cache/agent-windows/wineprefix
set -euo pipefail
wine=${WINE:-/usr/lib/wine/wine64}
if [ ! -x "$wine" ]; then
  echo "wine-run: $wine not found (Debian package wine64)" >&2
  exit 1
fi
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/agent-windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration or first-run dialogs in a prefix nobody looks at.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
exec "$wine" "$@"
