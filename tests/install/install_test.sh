#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, builds a small C program against it with
# pkg-config and with find_package, and runs both against testnet on loopback (inside a
# private network namespace when one can be made).
# install_test.sh BUILD_DIR TESTNET_BIN
set -euo pipefail
build=$1 testnet=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${ZELTU_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec env ZELTU_IN_NETNS=1 unshare -rn "$0" "$@"
fi
if [ -n "${ZELTU_IN_NETNS:-}" ]; then
  ip link set lo up
  ip route add default dev lo 2>/dev/null || true
fi
work=$(mktemp -d)
tn_pid=
cleanup() { [ -n "$tn_pid" ] && kill "$tn_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
cc -std=c11 -Wall -Werror -o "$work/hello_pc" "$here/hello_installed.c" $(pkg-config --cflags --libs zeltu_rtc)
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null

"$testnet" --bind 127.0.0.1 --time-limit 60 >"$work/testnet.log" 2>&1 &
tn_pid=$!
for _ in $(seq 100); do grep -q "testnet ready" "$work/testnet.log" && break; sleep 0.1; done
grep -q "testnet ready" "$work/testnet.log" || { cat "$work/testnet.log"; exit 1; }

for prog in "$work/hello_pc" "$work/consumer/hello_installed"; do
  (cd "$work" && LD_LIBRARY_PATH=$work/prefix/lib timeout 30 "$prog") >"$work/out" 2>&1 || { cat "$work/out"; echo "$prog failed" >&2; exit 1; }
  grep -q "joined as 1003" "$work/out" || { cat "$work/out"; exit 1; }
  echo "$(basename "$prog"): $(grep 'joined as' "$work/out")"
done
