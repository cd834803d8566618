#!/usr/bin/env bash
# Cross-compiles the shell-session library (the platform-neutral sources and the
# Windows pseudo-console backend) and the base library it needs with mingw-w64
# at the Windows 10 1809 API level, and links a small program against them so
# that every Windows function it calls is known to the import libraries.
# Fails on the first compile or link error. Nothing is run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "cross-windows: $cxx not found (Debian package g++-mingw-w64-x86-64)" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# localtime_r is declared by mingw-w64 only on request.
flags=(-std=c++20 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS -I"$top")

sources=(
  "$top"/internal/base/*.cpp
  "$top"/internal/pty/ansi_window_resize_filter.cpp
  "$top"/internal/pty/look_path.cpp
  "$top"/internal/pty/session.cpp
  "$top"/internal/pty/session_windows.cpp
  "$top"/internal/pty/shell_command_line.cpp
  "$top"/internal/pty/utf8_chunk_decoder.cpp
  "$top"/internal/pty/windows_input.cpp
)

objects=()
for src in "${sources[@]}"; do
  rel=${src#"$top"/}
  obj="$out/${rel//\//_}.o"
  echo "cross-windows: $rel" >&2
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  objects+=("$obj")
done

cat >"$out/link_check.cpp" <<'CPP'
#include "internal/pty/session.hpp"
int main() {
  pty::Config cfg;
  auto s = pty::Start(cfg);
  if (!s.ok()) return 1;
  (void)(*s)->Write("exit\r");
  (void)(*s)->Resize(80, 24);
  (void)(*s)->Close();
  return (*s)->Wait() ? 1 : 0;
}
CPP
"$cxx" "${flags[@]}" -c "$out/link_check.cpp" -o "$out/link_check.o"
"$cxx" -static -o "$out/link_check.exe" "$out/link_check.o" "${objects[@]}"
echo "cross-windows: ok" >&2
