#!/usr/bin/env bash
# Builds build-windows/agent.exe: the agent for 64-bit Windows 10 (1809 and
# later), cross-compiled with mingw-w64 and linked statically, so that the one
# file runs with no DLL beside it.
#
# Debian ships no Windows build of the libraries, so they are cross-built from
# Debian's own source packages at pinned versions (apt-get source, with
# Debian's patches) into a prefix outside the clone, keyed by those versions:
# a second run builds nothing. zlib comes prebuilt (libz-mingw-w64-dev); Boost
# and nlohmann/json are header-only and taken from the Linux packages.
# Nothing is downloaded from anywhere but the configured Debian archive.
#
#   WINDOWS_TESTS=1       also build the test programs (run them with
#                         ctest --test-dir build-windows; they run under Wine)
#   AGENT_WINDOWS_CACHE   where prefixes live (default ~/.cache/agent-windows)
#   JOBS                  parallel jobs (default 2)
#   WINDOWS_SKIP_DEPS=1   do not install Debian packages
#
# Prints the path of agent.exe on success.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
triple=x86_64-w64-mingw32
jobs=${JOBS:-2}
out=${WINDOWS_BUILD_DIR:-$top/build-windows}

# Source package and Debian version, in build order. The newest security
# versions of some sources are not always fetchable from the archive; these are.
sources=(
  "libffi=3.4.4-1"
  "pcre2=10.42-1"
  "openssl=3.0.17-1~deb12u2"
  "curl=7.88.1-10+deb12u15"
  "glib2.0=2.74.6-2+deb12u9"
  "libnice=0.1.21-1"
  "libusrsctp=0.9.5.0-2"
  "libvterm=0.1.4-1"
)
# Raised whenever a library's recipe below changes, so that the prefix key changes.
recipe=2

log() { echo "build-windows: $*" >&2; }

# Everything install-deps.sh installs: the browser page embeds the terminal
# emulator from the npm packages it puts in tools/.
if [ "${WINDOWS_SKIP_DEPS:-0}" != 1 ]; then
  bash "$top/scripts/install-deps.sh"
fi

gcc_version=$($triple-gcc-posix -dumpfullversion)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
key=$(printf '%s\n' "recipe=$recipe" "gcc=$gcc_version" "googletest=$gtest_version" "${sources[@]}" |
  sha256sum | cut -c1-16)
cache=${AGENT_WINDOWS_CACHE:-$HOME/.cache/agent-windows}
prefix=$cache/prefix-$key
work=$cache/work-$key
stamps=$prefix/.built
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$stamps" "$work"
log "library prefix $prefix"

built() { [ -f "$stamps/$1" ]; }
mark() { printf 'seconds=%s\n' "$2" >"$stamps/$1"; log "$1 built in $2 s"; }

# Source lines for the configured Debian archive: the machine's own entry,
# copied with Types: deb-src (the host name stays in the machine's file).
srcEnabled=0
enableSources() {
  [ "$srcEnabled" = 1 ] && return 0
  srcEnabled=1
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  local entry=/etc/apt/sources.list.d/debian.sources
  if [ -f "$entry" ]; then
    sed 's/^Types:.*/Types: deb-src/' "$entry" >/etc/apt/sources.list.d/agent-windows-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/agent-windows-src.list
  else
    log "no apt source entry to copy for source packages"
    exit 1
  fi
  log "enabled Debian source packages"
  apt-get update -qq
}

# Fetches and unpacks one source package (Debian patches applied) and prints its folder.
fetch() {
  local spec=$1 name=${1%%=*}
  local dir=$work/$name
  if [ ! -f "$dir/.unpacked" ]; then
    enableSources
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$spec" >&2)
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

versionOf() {
  local s
  for s in "${sources[@]}"; do
    if [ "${s%%=*}" = "$1" ]; then
      echo "$s"
      return
    fi
  done
}

# Second meson cross file: where this prefix is.
meson_paths=$prefix/meson-paths.ini
cat >"$meson_paths" <<EOF
[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig', '/usr/$triple/lib/pkgconfig']

[built-in options]
c_args = ['-I$prefix/include']
cpp_args = ['-I$prefix/include']
c_link_args = ['-L$prefix/lib']
cpp_link_args = ['-L$prefix/lib']
EOF

export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$triple/lib/pkgconfig"
export PKG_CONFIG_PATH=
autotoolsEnv=(CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
  CPPFLAGS=-I$prefix/include LDFLAGS=-L$prefix/lib)
cmakeCross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DAGENT_WINDOWS_PREFIX="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release)
mesonCross=(--cross-file "$top/cmake/mingw-w64.meson" --cross-file "$meson_paths" --prefix "$prefix"
  --libdir lib --buildtype release --wrap-mode nodownload -Ddefault_library=static)

buildLibffi() {
  local src
  src=$(fetch "$(versionOf libffi)")
  (cd "$src" && ./configure --quiet --host=$triple --prefix="$prefix" --disable-shared --enable-static \
    --disable-docs "${autotoolsEnv[@]}" && make -j"$jobs" >/dev/null && make install >/dev/null)
}

buildPcre2() {
  local src
  src=$(fetch "$(versionOf pcre2)")
  (cd "$src" && ./configure --quiet --host=$triple --prefix="$prefix" --disable-shared --enable-static \
    --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 "${autotoolsEnv[@]}" \
    CPPFLAGS="-I$prefix/include -DPCRE2_STATIC" &&
    make -j"$jobs" libpcre2-8.la >/dev/null &&
    make install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS install-pkgconfigDATA >/dev/null)
}

buildOpenssl() {
  local src
  src=$(fetch "$(versionOf openssl)")
  (cd "$src" && CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)
}

# HTTP only: the agent speaks HTTPS to its control server and nothing else.
buildCurl() {
  local src
  src=$(fetch "$(versionOf curl)")
  cmake -S "$src" -B "$src/_build" "${cmakeCross[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DHTTP_ONLY=ON >/dev/null
  cmake --build "$src/_build" -j"$jobs" >/dev/null
  cmake --install "$src/_build" >/dev/null
  # A static libcurl needs CURL_STATICLIB in every user's compile flags.
  sed -i 's/^Cflags: .*/& -DCURL_STATICLIB/' "$prefix/lib/pkgconfig/libcurl.pc"
}

buildLibintl() {
  local dir=$work/libintl
  mkdir -p "$dir"
  $triple-gcc-posix -O2 -c "$top/scripts/windows/libintl.c" -o "$dir/libintl.o"
  rm -f "$prefix/lib/libintl.a"
  $triple-ar rcs "$prefix/lib/libintl.a" "$dir/libintl.o"
  cp "$top/scripts/windows/libintl.h" "$prefix/include/libintl.h"
}

buildGlib() {
  local src
  src=$(fetch "$(versionOf glib2.0)")
  rm -rf "$src/_build"
  meson setup "$src/_build" "$src" "${mesonCross[@]}" -Dtests=false -Dinstalled_tests=false -Dnls=disabled \
    -Dman=false -Dgtk_doc=false -Dlibelf=disabled -Dsysprof=disabled -Dxattr=false -Dselinux=disabled >/dev/null
  # The libraries only: nothing here runs GLib's own programs (gio, gdbus, the
  # schema and resource compilers...), each a static link of the whole of GIO.
  meson compile -C "$src/_build" -j "$jobs" glib-2.0 gobject-2.0 gmodule-2.0 gthread-2.0 gio-2.0 >/dev/null
  meson install -C "$src/_build" --no-rebuild --tags devel >/dev/null
}

buildLibnice() {
  local src
  src=$(fetch "$(versionOf libnice)")
  rm -rf "$src/_build"
  meson setup "$src/_build" "$src" "${mesonCross[@]}" -Dgstreamer=disabled -Dtests=disabled \
    -Dexamples=disabled -Dintrospection=disabled -Dgupnp=disabled -Dgtk_doc=disabled -Dcrypto-library=openssl \
    -Dprefer_static=true >/dev/null
  meson compile -C "$src/_build" -j "$jobs" >/dev/null
  meson install -C "$src/_build" >/dev/null
}

buildUsrsctp() {
  local src
  src=$(fetch "$(versionOf libusrsctp)")
  cmake -S "$src" -B "$src/_build" "${cmakeCross[@]}" -Dsctp_build_shared_lib=OFF -Dsctp_build_programs=OFF \
    -Dsctp_werror=OFF -Dsctp_build_fuzzer=OFF >/dev/null
  cmake --build "$src/_build" -j"$jobs" >/dev/null
  cmake --install "$src/_build" >/dev/null
  # Its own .pc names the wrong include folder and no Windows libraries.
  cat >"$prefix/lib/pkgconfig/usrsctp.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: usrsctp
Description: SCTP user-land stack
Version: ${1:-0.9.5.0}
Libs: -L\${libdir} -lusrsctp -lws2_32 -liphlpapi
Cflags: -I\${includedir}
EOF
}

# A handful of C files with no configure step: compiled directly.
buildLibvterm() {
  local src spec
  spec=$(versionOf libvterm)
  src=$(fetch "$spec")
  local objs=()
  for c in "$src"/src/*.c; do
    $triple-gcc-posix -O2 -std=c99 -I"$src/include" -c "$c" -o "${c%.c}.o"
    objs+=("${c%.c}.o")
  done
  rm -f "$prefix/lib/libvterm.a"
  $triple-ar rcs "$prefix/lib/libvterm.a" "${objs[@]}"
  cp "$src"/include/vterm.h "$src"/include/vterm_keycodes.h "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/vterm.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: vterm
Description: Abstract VT220/Xterm/ECMA-48 emulation library
Version: ${spec#*=}
Libs: -L\${libdir} -lvterm
Cflags: -I\${includedir}
EOF
}

buildGoogletest() {
  local dir=$work/googletest
  rm -rf "$dir"
  cmake -S /usr/src/googletest -B "$dir" "${cmakeCross[@]}" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF \
    >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  cmake --install "$dir" >/dev/null
}

# Header-only libraries from the Linux packages, seen through the prefix so
# that no Linux include folder enters the Windows build.
linkHeaders() {
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  mkdir -p "$prefix/share/cmake"
  rm -rf "$prefix/share/cmake/nlohmann_json"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
}

step() {
  local name=$1 fn=$2
  built "$name" && return 0
  log "building $name"
  local t0=$SECONDS
  "$fn"
  mark "$name" $((SECONDS - t0))
  rm -rf "${work:?}/${name%%=*}"
}

step headers linkHeaders
step libintl buildLibintl
step "$(versionOf libffi)" buildLibffi
step "$(versionOf pcre2)" buildPcre2
step "$(versionOf openssl)" buildOpenssl
step "$(versionOf curl)" buildCurl
step "$(versionOf glib2.0)" buildGlib
step "$(versionOf libnice)" buildLibnice
step "$(versionOf libusrsctp)" buildUsrsctp
step "$(versionOf libvterm)" buildLibvterm
if [ "${WINDOWS_TESTS:-0}" = 1 ]; then
  step "googletest=$gtest_version" buildGoogletest
fi
[ "${WINDOWS_LIBS_ONLY:-0}" = 1 ] && exit 0

log "building the agent in $out"
# The version the installer carries: the agent's own default version.
agent_version=$(sed -n 's/.*kDefaultAgentVersion = "\([0-9.]*\)".*/\1/p' "$top/cmd/agent/settings.hpp")
cmake -S "$top" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DAGENT_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DAGENT_BUILD_TESTS="$([ "${WINDOWS_TESTS:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
targets=(agent)
if [ "${WINDOWS_TESTS:-0}" = 1 ]; then
  targets=(all)
fi
# Progress and compiler messages to stderr: stdout carries only the path.
cmake --build "$out" -j"$jobs" --target "${targets[@]}" >&2
cp "$out/cmd/agent/agent.exe" "$out/agent.exe"
$triple-strip "$out/agent.exe"

# The installer: wixl (Debian's msitools) builds it from the WiX source.
# msibuild then sets what wixl cannot say: the custom action's hide-target
# flag (its command line carries the password, which must stay out of the
# installer's log).
log "building the installer"
(
  cd "$out"
  wixl -a x64 -D Version="$agent_version" -D AgentExe=agent.exe -o talvek-agent.msi \
    "$top/packaging/windows/talvek-agent.wxs" 2>wixl.log || { cat wixl.log >&2; exit 1; }
  msibuild talvek-agent.msi -q "UPDATE CustomAction SET Type = 11282 WHERE Action = 'WriteSettings'"
)
echo "$out/agent.exe"
