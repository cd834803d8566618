#!/usr/bin/env bash
# The main job in one command: installs what is needed, builds the agent, starts
# the development control server on loopback and runs the agent against it with
# the local browser terminal and the peer-to-peer terminal switched on.
# Ctrl-C stops both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step() { echo "run.sh: $*" >&2; }

step "installing Debian packages and npm tools (skipped when present)"
bash scripts/install-deps.sh
step "configuring the build (build-run/)"
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
step "building the agent (a few minutes on a fresh clone)"
build_log=$(mktemp)
if ! cmake --build build-run -j"$(nproc)" --target agent >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "run.sh: the build failed" >&2
  exit 1
fi
rm -f "$build_log"

control_port=${DEVSERVER_PORT:-18080}
terminal_addr=${TERMINAL_LISTEN_ADDR:-127.0.0.1:18081}
account=${AGENT_ACCOUNT:-dev@example.invalid}
# A fresh password per run: the development server has no built-in one. It
# travels in the environment, never on a command line that `ps` shows.
password=${AGENT_PASSWORD:-$(openssl rand -hex 16)}
# The local page's key: whoever holds it gets a shell, so it is made per run too.
local_key=${TERMINAL_LOCAL_KEY:-$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')}
# The development server's /_dev/ endpoints hand out LAN tokens and the login
# body, and its app page gets app tokens without a password: they answer only
# this per-run secret, given to the server in the environment like the password.
dev_secret=${DEVSERVER_SECRET:-$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')}
unset DEVSERVER_SECRET

step "starting the development control server on 127.0.0.1:$control_port"
log=$(mktemp)
DEVSERVER_PASSWORD="$password" DEVSERVER_SECRET="$dev_secret" /usr/bin/python3 tools/devserver/devserver.py \
  --listen "127.0.0.1:$control_port" --app-page --secret-env DEVSERVER_SECRET \
  --account "$account" --password-env DEVSERVER_PASSWORD >"$log" 2>&1 &
devserver=$!
cleanup() {
  kill "$devserver" 2>/dev/null || true
  wait "$devserver" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

for _ in $(seq 1 100); do
  grep -q 'listening on' "$log" && break
  if ! kill -0 "$devserver" 2>/dev/null; then
    cat "$log" >&2
    echo "development control server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
server_url=$(grep -o 'http[s]*://[^ ]*' "$log" | head -n 1)

step "starting the agent"
echo
echo "control server:         $server_url"
echo "local browser terminal: http://$terminal_addr/terminal?key=$local_key"
echo "   a shell on this machine, in a browser on this machine (keep the key to yourself)"
echo "companion app page:     $server_url/app?secret=$dev_secret"
echo "   the same shells reached the way the app reaches them: peer to peer over WebRTC (keep this URL to yourself too)"
echo

export SERVER_URL="$server_url"
export AGENT_ACCOUNT="$account"
export AGENT_PASSWORD="$password"
export TERMINAL_LOCAL_KEY="$local_key"
export AGENT_ENABLE_LOCAL_BROWSER_TERMINAL=${AGENT_ENABLE_LOCAL_BROWSER_TERMINAL:-1}
export AGENT_ENABLE_REMOTE_TERMINAL_P2P=${AGENT_ENABLE_REMOTE_TERMINAL_P2P:-1}
export TERMINAL_LISTEN_ADDR="$terminal_addr"
build-run/cmd/agent/agent &
agent=$!
trap 'kill -TERM "$agent" 2>/dev/null || true' INT TERM
wait "$agent" || true
wait "$agent" 2>/dev/null || true
