#!/usr/bin/env bash
# Cold fill: the proxy and nginx's proxy_cache (lock off), both in front of
# the same origin, each fetching 2,000 distinct 64 KiB assets and then 200
# distinct 1 MiB assets into an empty cache, 64 requests at a time, with the
# work directory on disk and on tmpfs. Reports wall time, CPU per miss (the
# server's user+system time from /proc/<pid>/stat over the misses) and peak
# memory (VmHWM). The proxy flushes every file to stable storage before it
# records it; nginx does not, which is what the disk rows cost.
#
#   bench/proxycache/fill_load.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# Servers run on CPU 0, the load generator (one curl --parallel) on CPU 1;
# ROUNDS (default 3) interleaved rounds, each on fresh directories.
# PROFILE=DIR first runs each fill once against the proxy under
# `perf record` (not counted in the table) and leaves its top functions in DIR.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds="${ROUNDS:-3}"
profile="${PROFILE:-}"
sets=(64k:65536:2000 1m:1048576:200)

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(realpath "${1:-$root/build/release/bin/assets-proxy}")"
  [[ -x "$binary" ]] || { echo "no proxy binary at $binary (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
  [[ -z "$profile" ]] || { mkdir -p "$profile" && profile="$(realpath "$profile")"; }
  command -v nginx >/dev/null && command -v curl >/dev/null || { echo "needs nginx and curl (scripts/install)" >&2; exit 1; }
  assets="$(mktemp -d)"
  trap 'rm -rf "$assets"' EXIT
  for entry in "${sets[@]}"; do
    IFS=: read -r name size count <<<"$entry"
    mkdir -p "$assets/$name"
    head -c "$size" /dev/urandom > "$assets/$name/0.bin"
    for i in $(seq 1 $((count - 1))); do ln "$assets/$name/0.bin" "$assets/$name/$i.bin"; done
  done
  cp "$root/tests/origin/www/healthcheck.png" "$assets/"
  "$root/tests/sandbox/run-in-sandbox" --origin "$assets" -- env ROUNDS="$rounds" PROFILE="$profile" "$0" "$binary"
  exit
fi

binary="$1"
disk="$(mktemp -d /var/tmp/fill.XXXXXX)"
shm="$(mktemp -d /dev/shm/fill.XXXXXX)"
cleanup() {
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null || true
  for pidfile in "$disk"/*/nginx.pid "$shm"/*/nginx.pid; do
    [[ -f "$pidfile" ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$disk" "$shm"
}
trap cleanup EXIT
ticks="$(getconf CLK_TCK)"

# utime + stime of one process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

start_proxy() {  # work dir
  taskset -c 0 "$binary" -s=false -l 127.0.0.1:41215 -w "$1" > "$1.out" 2> "$1.err" &
  server_pid=$!
  for _ in $(seq 100); do grep -q "listening at" "$1.out" 2>/dev/null && return; sleep 0.1; done
  echo "proxy did not start:" >&2; cat "$1.err" >&2; exit 1
}

start_nginx() {  # work dir
  mkdir -p "$1/cache" "$1/temp"
  cat > "$1/nginx.conf" <<CONF
user $(id -un);
worker_processes 1;
worker_cpu_affinity 01;
daemon on;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/temp/body;
  proxy_temp_path $1/temp/proxy;
  fastcgi_temp_path $1/temp/fastcgi;
  uwsgi_temp_path $1/temp/uwsgi;
  scgi_temp_path $1/temp/scgi;
  sendfile on;
  proxy_cache_path $1/cache levels=1:2 keys_zone=assets:10m max_size=2g inactive=72h use_temp_path=off;
  server {
    listen 127.0.0.1:8082;
    location / {
      proxy_pass http://127.0.0.1:80;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host assets.quillmere.example;
      proxy_cache assets;
      proxy_cache_lock off;
      proxy_cache_valid 200 72h;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
  }
}
CONF
  taskset -c 0 nginx -e "$1/error.log" -c "$1/nginx.conf"
  for _ in $(seq 50); do [[ -s "$1/nginx.pid" ]] && break; sleep 0.1; done
  server_pid="$(pgrep -P "$(cat "$1/nginx.pid")" | head -1)"  # the one worker
}

stop_server() {  # work dir
  if [[ -f "$1/nginx.pid" ]]; then kill "$(cat "$1/nginx.pid")"; rm -f "$1/nginx.pid"; else kill "$server_pid"; fi
  wait 2>/dev/null || true
  server_pid=""
}

# One cold fill: prints "seconds cpu_us_per_miss peak_MiB".
fill() {  # kind base set count
  local kind="$1" base="$2" set="$3" count="$4" list before after began ended
  list="$(mktemp)"
  for i in $(seq 0 $((count - 1))); do
    if [[ "$kind" == proxy ]]; then
      echo "url = \"$base/_proxy/http://assets.quillmere.example/$set/$i.bin\""
    else
      echo "url = \"$base/$set/$i.bin\""
    fi
    echo "output = \"/dev/null\""
  done > "$list"
  before="$(cpu_ticks "$server_pid")"
  began="$(date +%s.%N)"
  taskset -c 1 curl -sSf --no-progress-meter --parallel --parallel-max 64 -K "$list" || { echo "fill through $kind failed" >&2; exit 1; }
  ended="$(date +%s.%N)"
  after="$(cpu_ticks "$server_pid")"
  rm -f "$list"
  awk -v b="$began" -v e="$ended" -v c=$((after - before)) -v t="$ticks" -v n="$count" -v m="$(peak_kib "$server_pid")" \
    'BEGIN {printf "%.2f %.0f %.1f\n", e - b, c / t * 1e6 / n, m / 1024}'
}

if [[ -n "$profile" ]]; then
  for where in disk tmpfs; do
    dir="$disk"; [[ "$where" == tmpfs ]] && dir="$shm"
    for entry in "${sets[@]}"; do
      IFS=: read -r set size count <<<"$entry"
      work="$dir/proxy-$set-profile"
      start_proxy "$work"
      perf record -F 1999 -g -p "$server_pid" -o "$profile/$where-$set.data" 2>/dev/null &
      perf_pid=$!
      fill proxy http://127.0.0.1:41215 "$set" "$count" > /dev/null
      kill -INT "$perf_pid"; wait "$perf_pid" || true
      stop_server "$work"
      rm -rf "$work"
      perf report -i "$profile/$where-$set.data" --stdio --no-children --percent-limit 1 2>/dev/null |
        { grep -E '^ +[0-9.]+%' || true; } | head -40 > "$profile/$where-$set.txt"
    done
  done
  echo "profiles in $profile" >&2
fi

printf "%-5s %-4s %-5s | %-28s | %-28s\n" "where" "set" "round" "proxy s  CPU us/miss  peak MiB" "nginx s  CPU us/miss  peak MiB"
for where in disk tmpfs; do
  dir="$disk"; [[ "$where" == tmpfs ]] && dir="$shm"
  for entry in "${sets[@]}"; do
    IFS=: read -r set size count <<<"$entry"
    for round in $(seq "$rounds"); do
      work="$dir/proxy-$set-$round"
      start_proxy "$work"
      read -r ps pc pm < <(fill proxy http://127.0.0.1:41215 "$set" "$count")
      stop_server "$work"
      work="$dir/nginx-$set-$round"
      start_nginx "$work"
      read -r ns nc nm < <(fill nginx http://127.0.0.1:8082 "$set" "$count")
      stop_server "$work"
      printf "%-5s %-4s %-5s | %7s %12s %9s | %7s %12s %9s\n" "$where" "$set" "$round" "$ps" "$pc" "$pm" "$ns" "$nc" "$nm"
      rm -rf "$dir"/proxy-* "$dir"/nginx-*
    done
  done
done
