#!/usr/bin/env bash
# install_test.sh exports|run BUILD_DIR TESTNET_BIN CC
# Installs the build tree into a scratch prefix. exports: the installed archive and shared
# library define exactly the calls of the installed header, the shared one as
# libzeltu_rtc.so -> .so.MAJOR -> .so.MAJOR.MINOR.PATCH. run: builds the first program
# (example/first_program), a small join program and a program using spandsp's G.722 against
# the archive and the shared library, with pkg-config and with CMake, and runs them against
# testnet on loopback (inside a private network namespace when one can be made).
# A cross build (scripts/cross): its toolchain file and sysroot come from the build's cache (or
# ZELTU_TEST_SYSROOT), the SDK is installed into the sysroot, pkg-config reads the sysroot's .pc
# files with PKG_CONFIG_SYSROOT_DIR, and ZELTU_TEST_EMULATOR (qemu-user and its options) runs
# testnet and the programs.
set -euo pipefail
mode=$1 build=$2 testnet=$3 cc=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${ZELTU_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec env ZELTU_IN_NETNS=1 unshare -rn "$0" "$@"
fi
if [ -n "${ZELTU_IN_NETNS:-}" ]; then
  ip link set lo up
  ip route add default dev lo 2>/dev/null || true
fi
work=$(mktemp -d)
tn_pid=
prefix=$work/prefix
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
sysroot=${ZELTU_TEST_SYSROOT:-$(sed -n 's/^ZELTU_SYSROOT:[A-Z]*=//p' "$build/CMakeCache.txt")}
emu=()
[ -n "${ZELTU_TEST_EMULATOR:-}" ] && read -r -a emu <<<"$ZELTU_TEST_EMULATOR"
# Installed where the target's libraries are, as a device team installs it: the paths the .pc
# files give resolve under the sysroot.
[ -n "$sysroot" ] && prefix=$(mktemp -d "$sysroot/zeltu-install-test.XXXXXX")
cleanup() {
  if [ -n "$tn_pid" ]; then kill "$tn_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "$sysroot" ]; then rm -rf "$prefix"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib
version=$(sed -nE 's/^#define ZELTU_RTC_VERSION_STRING "(.*)"$/\1/p' "$prefix/include/zeltu_rtc_api.h")
major=${version%%.*}

if [ "$mode" = exports ]; then
  "$root/cmake/api_symbols.sh" "$prefix/include/zeltu_rtc_api.h" >"$work/api"
  [ "$(wc -l <"$work/api")" -gt 30 ] || fail "the header declares too few calls: $(wc -l <"$work/api")"
  [ "$(readlink "$lib/libzeltu_rtc.so")" = "libzeltu_rtc.so.$major" ] || fail "libzeltu_rtc.so link"
  [ "$(readlink "$lib/libzeltu_rtc.so.$major")" = "libzeltu_rtc.so.$version" ] || fail ".so.$major link"
  readelf -d "$lib/libzeltu_rtc.so.$version" | grep -q "Library soname: \[libzeltu_rtc.so.$major\]" ||
    fail "soname"
  # Every export carries the version node; the archive's globals are the same calls.
  nm -D --defined-only "$lib/libzeltu_rtc.so.$version" | awk '$2 != "A" {print $3}' >"$work/dyn"
  grep -v "@@ZELTU_RTC_$major\$" "$work/dyn" && fail "exports without the version node ZELTU_RTC_$major"
  sed 's/@.*//' "$work/dyn" | LC_ALL=C sort | diff -u "$work/api" - || fail "shared exports differ from the header"
  nm -g --defined-only "$lib/libzeltu_rtc.a" | awk 'NF == 3 {print $3}' | LC_ALL=C sort |
    diff -u "$work/api" - || fail "the archive's globals differ from the header"
  # The parameters' reference lies beside the header that names it.
  grep -q "zeltu_rtc_params.md" "$prefix/include/zeltu_rtc_api.h" || fail "the header names no params.md"
  cmp -s "$root/docs/params.md" "$prefix/include/zeltu_rtc_params.md" ||
    fail "include/zeltu_rtc_params.md is not docs/params.md"
  echo "both libraries define exactly the $(wc -l <"$work/api") calls of the header"
  exit 0
fi

export PKG_CONFIG_PATH=$lib/pkgconfig
if [ -n "$sysroot" ]; then
  # Only the target's .pc files: the SDK's, then the sysroot's (Debian's multiarch folder or
  # usr/lib as Yocto and Buildroot have it).
  triplet=$("$cc" -dumpmachine)
  export PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=$sysroot
  export PKG_CONFIG_LIBDIR=$lib/pkgconfig:$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig
fi
# The archive's libraries that ship a .pc come in through Requires.private, so that
# pkg-config --static gives their folders (a sysroot's, in a cross build).
for m in opus libcjson libprotobuf-c libisal zlib; do
  pkg-config --exists "$m" || continue
  for pc in zeltu_rtc zeltu_rtc_static; do
    pkg-config --print-requires-private "$pc" | grep -qx "$m" || fail "$pc.pc: no $m in Requires.private"
  done
done
ccw() { "$cc" -std=c11 -Wall -Werror "$@"; }
bin=$work/bin
mkdir -p "$bin"
# pkg-config: the shared library (found at run time through the rpath) and the archive; the
# link takes nothing but what pkg-config gives.
ccw -o "$bin/first_pc_shared" "$root/example/first_program/first_program.c" \
  $(pkg-config --cflags --libs zeltu_rtc) -Wl,-rpath,"$lib" -lm
ccw -o "$bin/first_pc_static" "$root/example/first_program/first_program.c" \
  $(pkg-config --static --cflags --libs zeltu_rtc_static) -lm
ccw -o "$bin/hello_pc" "$here/hello_installed.c" $(pkg-config --cflags --libs zeltu_rtc) -Wl,-rpath,"$lib"
# spandsp's own dependencies are no part of the SDK's: that link is the host's only.
g722_pc=()
if [ -z "$sysroot" ]; then
  ccw -o "$bin/g722_pc_static" "$here/g722_beside_sdk.c" $(pkg-config --cflags --libs spandsp) \
    $(pkg-config --static --cflags --libs zeltu_rtc_static) -lm
  g722_pc=("$bin/g722_pc_static")
fi
readelf -d "$bin/first_pc_shared" | grep -q "NEEDED.*\[libzeltu_rtc.so.$major\]" || fail "shared link"
readelf -d "$bin/first_pc_static" | grep -q "libzeltu_rtc" && fail "the static link needs the shared library"
# CMake: the example as a project of its own, both ways, and the consumer project, with the
# build's own toolchain file when it has one (a cross build).
# In a cross build CMAKE_PREFIX_PATH names the prefix as the target sees it, which the
# toolchain's find root puts under the sysroot.
cmake_tc=()
cmake_prefix=$prefix
[ -n "$toolchain" ] && cmake_tc=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
[ -n "$toolchain" ] && [ -n "$sysroot" ] && cmake_tc+=(-DZELTU_SYSROOT="$sysroot")
[ -n "$sysroot" ] && cmake_prefix=${prefix#"$sysroot"}
for kind in ON OFF; do
  cmake -S "$root/example/first_program" -B "$work/fp_$kind" -DCMAKE_C_COMPILER="$cc" \
    "${cmake_tc[@]}" -DCMAKE_PREFIX_PATH="$cmake_prefix" -DBUILD_SHARED_LIBS=$kind >/dev/null
  cmake --build "$work/fp_$kind" >/dev/null
done
readelf -d "$work/fp_ON/first_program" | grep -q "NEEDED.*\[libzeltu_rtc.so.$major\]" || fail "cmake shared"
readelf -d "$work/fp_OFF/first_program" | grep -q "libzeltu_rtc" && fail "cmake static needs the .so"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" "${cmake_tc[@]}" \
  -DCMAKE_PREFIX_PATH="$cmake_prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null

"${emu[@]}" "$testnet" --bind 127.0.0.1 --time-limit 200 >"$work/testnet.log" 2>&1 &
tn_pid=$!
for _ in $(seq 300); do grep -q "testnet ready" "$work/testnet.log" && break; sleep 0.1; done
grep -q "testnet ready" "$work/testnet.log" || { cat "$work/testnet.log"; fail "testnet did not start"; }

# run NAME PROGRAM ARGS...: runs it in a directory of its own (its SDK log lands there).
run() {
  local name=$1
  shift
  mkdir -p "$work/run/$name"
  (cd "$work/run/$name" && exec timeout 60 "${emu[@]}" "$@") >"$work/run/$name/out" 2>&1
}
show() { echo "--- $1:"; cat "$work/run/$1/out"; }
# Two first programs, one on each library, hear each other; their logs hold no error line.
pair() {
  local channel=$1 a=$2 b=$3 sa=0 sb=0
  run "$channel-a" "$a" "$channel" 1001 30 &
  local pa=$!
  run "$channel-b" "$b" "$channel" 1002 30 || sb=$?
  wait "$pa" || sa=$?
  [ $sa -eq 0 ] && [ $sb -eq 0 ] || { show "$channel-a"; show "$channel-b"; fail "first programs in $channel"; }
  for side in a b; do
    if grep -E '\]\[(emg|alt|err)\]' "$work/run/$channel-$side/zeltu_rtc_sdk.log"; then
      fail "error lines in the log of $channel-$side"
    fi
    grep "^done" "$work/run/$channel-$side/out"
  done
}
pair first-pc "$bin/first_pc_shared" "$bin/first_pc_static"
pair first-cmake "$work/fp_ON/first_program" "$work/fp_OFF/first_program"
for prog in "$bin/hello_pc" "$work/consumer/hello_installed"; do
  name=$(basename "$prog")
  run "$name" "$prog" || { show "$name"; fail "$name"; }
  grep -q "joined as 1003" "$work/run/$name/out" || { show "$name"; fail "$name did not join"; }
done
for prog in "${g722_pc[@]}" "$work/consumer/g722_beside_sdk_static" "$work/consumer/g722_beside_sdk_shared"; do
  name=$(basename "$prog")
  run "$name" "$prog" || { show "$name"; fail "$name"; }
  echo "$name: $(tr '\n' ' ' <"$work/run/$name/out")"
done
