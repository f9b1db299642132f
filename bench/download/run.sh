#!/usr/bin/env bash
# Download throughput and archive cost, in one run:
#  1. one file of SIZE_MB (1 GiB) over loopback from veldrun (GET /api/download/<path>) and from
#     nginx serving the same file; prints our throughput / nginx's (target >= 0.9);
#  2. a tree of SIZE_MB of mixed files (compressible text and random binary, many small files
#     and a few large) downloaded from veldrun as zip and as tar.gz, against `zip -r -6` and
#     `tar -czf` of the same tree; prints our time / theirs (target <= 1.1) and veldrun's peak
#     resident memory during each archive (VmHWM; target under 64 MiB).
#
# Environment: SIZE_MB (1024; smaller for quick runs), ROUNDS (5 timed downloads of the single
# file per server, medians compared), BUILD_DIR (build-bench-dl beside the sources; a Release
# build of veldrun is made there), VELDRUN_BIN (skip the build and use this executable),
# KEEP=1 (leave the temporary folder).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
here=$repo/bench/download
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-5}
build=${BUILD_DIR:-$repo/build-bench-dl}

# Benchmark-only tools come from Debian; install the missing ones.
missing=()
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null || missing+=(nginx)
command -v zip >/dev/null || missing+=(zip)
command -v curl >/dev/null || missing+=(curl)
command -v node >/dev/null || missing+=(nodejs)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ -n "${VELDRUN_BIN:-}" ]; then
  bin=$VELDRUN_BIN
else
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUN_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 veldrun >/dev/null
  bin=$build/cmd/veldrun/veldrun
fi

work=$(mktemp -d /tmp/veldrun-bench-download-XXXXXX)
chmod 755 "$work"
veldrun_pid=
nginx_started=
cleanup() {
  if [ -n "$veldrun_pid" ]; then
    kill "$veldrun_pid" 2>/dev/null || true
    wait "$veldrun_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_started" ]; then
    "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
      -s stop 2>/dev/null || true
  fi
  if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mib() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1048576}'; }

# The data: one file of random bytes, and the tree.
data=$work/data
mkdir -p "$data"
echo "generating data in $work ($size_mb MiB file + $size_mb MiB tree)"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$data/single.bin"
echo "tree: $(node "$here/gen_tree.mjs" "$data/tree" "$size_mb")"
chmod -R a+rX "$data"

# veldrun, without authentication, scoped to the data folder.
(cd "$work" && exec "$bin" --no-auth --scope "$data" --address 127.0.0.1 --port 0 \
  --database "$work/veldrun.db" >"$work/veldrun.out" 2>&1) &
veldrun_pid=$!
for _ in $(seq 200); do
  grep -q 'Listening on' "$work/veldrun.out" 2>/dev/null && break
  sleep 0.1
done
veldrun_addr=$(sed -n 's/.*Listening on \([^ ]*\).*/\1/p' "$work/veldrun.out" | head -1)
[ -n "$veldrun_addr" ] || { cat "$work/veldrun.out"; echo "veldrun did not start" >&2; exit 1; }
veldrun_url="http://$veldrun_addr"

# nginx on a free loopback port, with its own configuration, logs and temporary folders. Its
# usual setup sends files with sendfile(2); /copy/ serves the same data with sendfile off (read
# and write through a buffer, as veldrun does), shown for reference only.
nginx_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $data;
    location /copy/ { alias $data/; sendfile off; output_buffers 2 64k; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
nginx_started=1
nginx_url="http://127.0.0.1:$nginx_port"

# Prints bytes/s of one download; fails on an error status or a short body.
fetch_speed() {
  local out code size speed
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$1")
  read -r code size speed <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$2" ]; then
    echo "$1: status $code, $size bytes (expected $2)" >&2
    exit 1
  fi
  echo "$speed"
}

# 1. The single file.
file_size=$(stat -c %s "$data/single.bin")
cat "$data/single.bin" >/dev/null # into the page cache
fetch_speed "$veldrun_url/api/download/single.bin" "$file_size" >/dev/null
fetch_speed "$nginx_url/single.bin" "$file_size" >/dev/null
ours=()
theirs=()
copies=()
for ((i = 0; i < rounds; i++)); do
  ours+=("$(fetch_speed "$veldrun_url/api/download/single.bin" "$file_size")")
  theirs+=("$(fetch_speed "$nginx_url/single.bin" "$file_size")")
  copies+=("$(fetch_speed "$nginx_url/copy/single.bin" "$file_size")")
done
mbs() { printf '%s\n' "$@" | awk '{printf "%s%.0f", (NR > 1 ? " " : ""), $1 / 1048576}'; }
ours_m=$(printf '%s\n' "${ours[@]}" | median)
theirs_m=$(printf '%s\n' "${theirs[@]}" | median)
copies_m=$(printf '%s\n' "${copies[@]}" | median)
ours_b=$(printf '%s\n' "${ours[@]}" | sort -g | tail -1)
theirs_b=$(printf '%s\n' "${theirs[@]}" | sort -g | tail -1)
echo
echo "single file of $(mib "$file_size") MiB, $rounds downloads each (MiB/s, medians compared)"
echo "  veldrun                 $(mbs "${ours[@]}")  median $(mib "$ours_m")"
echo "  nginx (sendfile on)     $(mbs "${theirs[@]}")  median $(mib "$theirs_m")"
echo "  nginx (sendfile off)    $(mbs "${copies[@]}")  median $(mib "$copies_m")  (reference)"
echo "  ratio veldrun / nginx   $(awk -v a="$ours_m" -v b="$theirs_m" 'BEGIN {printf "%.2f", a / b}')  (target >= 0.9; of the best downloads $(awk -v a="$ours_b" -v b="$theirs_b" 'BEGIN {printf "%.2f", a / b}'))"

# 2. The tree as archives. The peak resident memory is reset before each archive (writing 5 to
# clear_refs), so VmHWM afterwards is the peak during that archive alone.
tree_bytes=$(du -sb "$data/tree" | cut -f1)
find "$data/tree" -type f -exec cat {} + >/dev/null # into the page cache
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$veldrun_pid/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$veldrun_pid/status"; }
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$veldrun_pid/stat"; }
archive() { # format -> "seconds bytes peak_kib cpu_seconds"
  local out code size time before
  echo 5 >"/proc/$veldrun_pid/clear_refs"
  before=$(cpu_ticks)
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
    "$veldrun_url/api/download/tree/?format=$1")
  read -r code size time <<<"$out"
  if [ "$code" != 200 ] || [ "$size" -lt 1024 ]; then
    echo "archive $1: status $code, $size bytes" >&2
    exit 1
  fi
  echo "$time $size $(hwm_kib) $(awk -v t="$(($(cpu_ticks) - before))" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}')"
}
timed() { # command... -> "wall_seconds cpu_seconds" (the cpu time of the command and its children)
  local TIMEFORMAT='%R %U %S' out
  out=$( { time "$@"; } 2>&1)
  awk '{printf "%.3f %.2f", $1, $2 + $3}' <<<"$out"
}
zip_cli() { (cd "$data" && zip -q -r -6 - tree >/dev/null); }
tar_cli() { (cd "$data" && tar -czf - tree >/dev/null); }

echo
echo "tree of $(mib "$tree_bytes") MiB, one archive each; veldrun resident at rest $(($(rss_kib) / 1024)) MiB"
read -r zip_ours zip_size zip_peak zip_ours_cpu <<<"$(archive zip)"
read -r zip_theirs zip_theirs_cpu <<<"$(timed zip_cli)"
read -r tgz_ours tgz_size tgz_peak tgz_ours_cpu <<<"$(archive targz)"
read -r tgz_theirs tgz_theirs_cpu <<<"$(timed tar_cli)"
report() { # label tool ours ours_cpu theirs theirs_cpu size peak
  printf '  %-7s veldrun %6.1f s (cpu %6.1f s), %-9s %6.1f s (cpu %6.1f s): ratio %.2f (target <= 1.1), cpu ratio %.2f; archive %s MiB; veldrun peak RSS %s MiB (target < 64)\n' \
    "$1" "$3" "$4" "$2" "$5" "$6" "$(awk -v a="$3" -v b="$5" 'BEGIN {print a / b}')" \
    "$(awk -v a="$4" -v b="$6" 'BEGIN {print a / b}')" "$(mib "$7")" "$(($8 / 1024))"
}
report zip "zip -r -6" "$zip_ours" "$zip_ours_cpu" "$zip_theirs" "$zip_theirs_cpu" "$zip_size" "$zip_peak"
report tar.gz "tar -czf" "$tgz_ours" "$tgz_ours_cpu" "$tgz_theirs" "$tgz_theirs_cpu" "$tgz_size" "$tgz_peak"
