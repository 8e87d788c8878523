#!/usr/bin/env bash
# Cache-hit throughput and latency of the proxy against nginx's proxy_cache,
# both in front of the same origin, for 1 KiB, 64 KiB and 1 MiB assets over
# HTTP/1.1 keep-alive, measured with wrk.
#
#   bench/proxycache/hit_load.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# Runs itself inside the test sandbox, whose origin serves the assets as
# https://assets.quillmere.example/ (and plainly on 127.0.0.1:80).
# DURATION (default 10s), CONNECTIONS (32) and THREADS (2) tune wrk.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"
sizes=(1k:1024 64k:65536 1m:1048576)

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(realpath "${1:-$root/build/release/bin/assets-proxy}")"
  [[ -x "$binary" ]] || { echo "no proxy binary at $binary (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
  command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/install)" >&2; exit 1; }
  assets="$(mktemp -d)"
  trap 'rm -rf "$assets"' EXIT
  for entry in "${sizes[@]}"; do
    head -c "${entry#*:}" /dev/urandom > "$assets/asset-${entry%%:*}.bin"
  done
  # The proxy's start-up probe fetches the test asset.
  cp "$root/tests/origin/www/healthcheck.png" "$assets/"
  "$root/tests/sandbox/run-in-sandbox" --origin "$assets" -- env DURATION="$duration" \
    CONNECTIONS="$connections" THREADS="$threads" "$0" "$binary"
  exit
fi

binary="$1"
work="$(mktemp -d)"
cleanup() {
  [[ -n "${proxy_pid:-}" ]] && kill "$proxy_pid" 2>/dev/null || true
  [[ -f "$work/nginx/nginx.pid" ]] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

proxy_url="http://127.0.0.1:41214"
nginx_url="http://127.0.0.1:8081"

"$binary" -s=false -l 127.0.0.1:41214 -w "$work/proxy" > "$work/proxy.out" 2> "$work/proxy.err" &
proxy_pid=$!

mkdir -p "$work/nginx/cache" "$work/nginx/temp"
cat > "$work/nginx/nginx.conf" <<CONF
# Workers of a master started as root would otherwise switch to nobody,
# who cannot use this private directory.
user $(id -un);
worker_processes 2;
daemon on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  proxy_cache_path $work/nginx/cache levels=1:2 keys_zone=assets:10m max_size=2g inactive=72h use_temp_path=off;
  server {
    listen 127.0.0.1:8081;
    location / {
      proxy_pass http://127.0.0.1:80;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host assets.quillmere.example;
      proxy_cache assets;
      proxy_cache_valid 200 72h;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
  }
}
CONF
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"

for _ in $(seq 100); do
  grep -q "listening at" "$work/proxy.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening at" "$work/proxy.out" || { echo "proxy did not start:" >&2; cat "$work/proxy.err" >&2; exit 1; }

# Fills both caches, and checks that the bytes served are the origin's.
for entry in "${sizes[@]}"; do
  name="asset-${entry%%:*}.bin"
  for url in "$proxy_url/_proxy/https://assets.quillmere.example/$name" "$nginx_url/$name"; do
    curl -sSf -o /dev/null "$url" || { cat "$work/nginx/error.log" "$work/proxy.err" >&2; exit 1; }
    [[ "$(curl -sSf "$url" | sha256sum)" == "$(curl -sSf "http://127.0.0.1/$name" | sha256sum)" ]] ||
      { echo "wrong bytes from $url" >&2; exit 1; }
  done
done

# wrk's summary as "requests/s p50 p99".
measure() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" |
    awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /^Requests\/sec:/ {rps=$2} /Non-2xx|Socket errors/ {bad=$0}
         END {if (bad != "") print "ERROR " bad > "/dev/stderr"; printf "%s %s %s\n", rps, p50, p99}'
}

printf "%-6s | %-30s | %-30s | %s\n" "asset" "assets-proxy req/s  p50  p99" "nginx req/s  p50  p99" "req/s ratio"
for entry in "${sizes[@]}"; do
  name="asset-${entry%%:*}.bin"
  read -r prps pp50 pp99 < <(measure "$proxy_url/_proxy/https://assets.quillmere.example/$name")
  read -r nrps np50 np99 < <(measure "$nginx_url/$name")
  ratio="$(awk -v a="$prps" -v b="$nrps" 'BEGIN {printf "%.2f", a / b}')"
  printf "%-6s | %10s %9s %9s | %10s %9s %9s | %s\n" "${entry%%:*}" "$prps" "$pp50" "$pp99" "$nrps" "$np50" "$np99" "$ratio"
done
