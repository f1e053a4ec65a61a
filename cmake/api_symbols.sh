#!/bin/sh
# api_symbols.sh HEADER: the names of the calls the public header declares, one a line, sorted.
# A declaration starts at the beginning of a line; comments and struct members do not.
set -eu
sed -nE '/^(typedef|#)/d; s/^[A-Za-z_].*[^A-Za-z0-9_](zeltu_rtc_[a-z0-9_]+)[[:space:]]*\(.*/\1/p; s/^(zeltu_rtc_[a-z0-9_]+)[[:space:]]*\(.*/\1/p' "$1" | LC_ALL=C sort -u
