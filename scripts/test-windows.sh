#!/usr/bin/env bash
# Builds agent.exe, its installer and the Windows unit tests
# (scripts/build-windows.sh), runs the unit tests under Wine, then the system
# tests of agent.exe and of the installed service under Wine against the
# development control server. Exit status non-zero on any failure.
#   CTEST_ARGS   extra ctest arguments
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${WINDOWS_BUILD_DIR:-$top/build-windows}
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/agent-windows/wineprefix}

t0=$SECONDS
WINDOWS_TESTS=1 bash "$top/scripts/build-windows.sh" >/dev/null
echo "test-windows: built in $((SECONDS - t0)) s" >&2

t1=$SECONDS
# shellcheck disable=SC2086
ctest --test-dir "$out" -L wine --output-on-failure ${CTEST_ARGS:-}
echo "test-windows: unit tests under Wine in $((SECONDS - t1)) s" >&2

t2=$SECONDS
/usr/bin/python3 "$top/tests/windows/wine_agent_test.py" "$out/agent.exe" \
  --launcher "$out/tests/windows/unit/console_launcher.exe"
echo "test-windows: system test under Wine in $((SECONDS - t2)) s" >&2

t3=$SECONDS
/usr/bin/python3 "$top/tests/windows/wine_service_test.py" "$out/talvek-agent.msi"
echo "test-windows: installer and service under Wine in $((SECONDS - t3)) s" >&2
