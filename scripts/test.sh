#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole test suite.
#   SANITIZE=address  build and run under AddressSanitizer + UndefinedBehaviorSanitizer
#   SANITIZE=thread   build and run under ThreadSanitizer
#   CTEST_ARGS="-R name"  pass extra arguments to ctest
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

sanitize=${SANITIZE:-}
build=build${sanitize:+-$sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# GLib locks with raw futexes, which ThreadSanitizer cannot see.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/webrtc/tsan.supp}
mkdir -p test-artifacts
# Many tests wait on real processes and sockets rather than the CPU, so run more
# of them than there are cores.
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j4 --timeout 600 ${CTEST_ARGS:-}
