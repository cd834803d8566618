#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run command need.
# Safe to run again: apt-get skips what is already there, and the package lists
# are refreshed only when a package is actually missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libboost-dev libssl-dev
  libnice-dev libglib2.0-dev libusrsctp-dev
  clang libclang-rt-14-dev
  python3 python3-websockets openssl
  iproute2 procps psmisc tmux systemd
  g++-mingw-w64-x86-64
  libvterm-dev
  libz-mingw-w64-dev meson dpkg-dev googletest wine64 wixl msitools
)
if [ "${INSTALL_BROWSER:-1}" = 1 ]; then
  packages+=(chromium nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # Node may come from outside Debian's archive on some images; a working
    # node/npm on PATH is as good as the package.
    if { [ "$p" = nodejs ] && command -v node >/dev/null; } || { [ "$p" = npm ] && command -v npm >/dev/null; }; then
      continue
    fi
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core drives Debian's chromium in the browser tests; it never downloads a browser.
# @xterm/xterm and @xterm/addon-fit are embedded into the agent's browser page by the build.
if [ "${INSTALL_BROWSER:-1}" = 1 ]; then
  top=$(cd "$(dirname "$0")/.." && pwd)
  npm_missing=0
  for m in playwright-core @xterm/xterm @xterm/addon-fit; do
    [ -f "$top/tools/node_modules/$m/package.json" ] || npm_missing=1
  done
  if [ -f "$top/tools/package.json" ] && [ "$npm_missing" = 1 ]; then
    (cd "$top/tools" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
  fi
fi
