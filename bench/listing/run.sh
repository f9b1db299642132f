#!/usr/bin/env bash
# Listing throughput: requests per second for one folder of 10,000 entries (folders and small
# non-text files), veldrun's listing API against nginx's JSON autoindex of the same folder, both
# measured with wrk at 16 connections in the same run. Prints our rate / nginx's rate and the peak
# resident memory of our server.
#
# Environment: ENTRIES (10000), DURATION (10s), CONNECTIONS (16), THREADS (2), ROUNDS (1),
# BUILD_DIR (build-bench-listing beside the sources; a Release build of veldrun is made there),
# VELDRUN_BIN (skip the build and use this executable).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
entries=${ENTRIES:-10000}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}
rounds=${ROUNDS:-1}
build=${BUILD_DIR:-$repo/build-bench-listing}

# The two benchmark-only tools come from Debian; install them when missing.
missing=()
command -v wrk >/dev/null || missing+=(wrk)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null || missing+=(nginx)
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

work=$(mktemp -d /tmp/veldrun-bench-listing-XXXXXX)
chmod 755 "$work"
veldrun_pid=
nginx_started=
# Runs under `set -e`: every step tolerates failure, so that one cannot keep the others from
# running (a killed server's wait reports its signal).
cleanup() {
  if [ -n "$nginx_started" ]; then
    "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
      -s stop 2>/dev/null || true
  fi
  if [ -n "$veldrun_pid" ]; then
    kill "$veldrun_pid" 2>/dev/null || true
    wait "$veldrun_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The folder: every fifth entry a folder, the rest small files whose extensions name non-text
# types, so that neither server reads file contents.
data=$work/data
list=$data/list
mkdir -p "$list"
payload=$(printf 'x%.0s' {1..64})
exts=(png jpg bin zip)
for ((i = 0; i < entries; i++)); do
  name=$(printf 'entry-%05d' "$i")
  if ((i % 5 == 0)); then
    mkdir "$list/$name"
  else
    printf '%s' "$payload" >"$list/$name.${exts[i % 4]}"
  fi
done
chmod -R a+rX "$data"

free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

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
veldrun_url="http://$veldrun_addr/api/resource/list/"

# nginx, on its own loopback port with its own configuration, logs and temporary folders.
nginx_port=$(free_port)
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $data;
    location / { autoindex on; autoindex_format json; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
nginx_started=1
nginx_url="http://127.0.0.1:$nginx_port/list/"

# Both must answer the whole folder before anything is timed.
count_veldrun=$(curl -sf "$veldrun_url" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const j=JSON.parse(s);console.log(j.items.length)})')
count_nginx=$(curl -sf "$nginx_url" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).length))')
if [ "$count_veldrun" != "$entries" ] || [ "$count_nginx" != "$entries" ]; then
  echo "entry counts differ: veldrun $count_veldrun, nginx $count_nginx, expected $entries" >&2
  exit 1
fi
size_veldrun=$(curl -s -o /dev/null -w '%{size_download}' "$veldrun_url")
size_nginx=$(curl -s -o /dev/null -w '%{size_download}' "$nginx_url")

rate() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$out" >&2
    echo "error answers while measuring $1" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

echo "listing of $entries entries, wrk $threads threads, $connections connections, $duration per run"
echo "answer sizes: veldrun $size_veldrun bytes, nginx $size_nginx bytes"
for ((round = 1; round <= rounds; round++)); do
  ours=$(rate "$veldrun_url")
  theirs=$(rate "$nginx_url")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
  echo "round $round: veldrun $ours req/s, nginx $theirs req/s, ratio veldrun/nginx $ratio (target >= 1.0)"
done
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$veldrun_pid/status")
echo "veldrun peak RSS (VmHWM): $((peak_kib / 1024)) MiB ($peak_kib kB)"
