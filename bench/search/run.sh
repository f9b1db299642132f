#!/bin/sh
# Search streaming against find(1): builds (or reuses) a Release server, generates a tree of about
# 200,000 entries and times a search whose term matches about 1% of the paths, from the websocket
# handshake to the server closing the connection, against `find TREE -path '*term*'`.
#
#   bench/search/run.sh [--entries N] [--repeat R] [--keep]
#
# VELDRUN_BIN may name an already built executable; otherwise build-bench-ws (Release) is used.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${BENCH_BUILD_DIR:-$root/build-bench-ws}"
if [ -z "${VELDRUN_BIN:-}" ]; then
  if [ ! -x "$build/cmd/veldrun/veldrun" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUN_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 veldrun
  fi
  VELDRUN_BIN="$build/cmd/veldrun/veldrun"
fi
export VELDRUN_BIN
exec node "$here/search_bench.mjs" "$@"
