#!/usr/bin/env bash
# Cache-hit throughput and latency over HTTP/2 (TLS, ALPN h2) of the proxy
# against nginx with http2 and proxy_cache, both in front of the same
# origin, for 1 KiB and 1 MiB assets, measured with h2load in one run.
#
#   bench/h2/h2_load.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# Runs itself inside the test sandbox, whose origin serves the assets as
# https://assets.quillmere.example/ (and plainly on 127.0.0.1:80). The proxy
# serves TLS with the build's development pair, which the sandbox trusts.
# DURATION (seconds, default 10), CLIENTS (16), STREAMS (10 per client) and
# THREADS (2) tune h2load.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
duration="${DURATION:-10}"
clients="${CLIENTS:-16}"
streams="${STREAMS:-10}"
threads="${THREADS:-2}"
sizes=(1k:1024 1m:1048576)

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(realpath "${1:-$root/build/release/bin/assets-proxy}")"
  [[ -x "$binary" ]] || { echo "no proxy binary at $binary (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
  command -v h2load >/dev/null && command -v nginx >/dev/null || { echo "needs h2load (nghttp2-client) and nginx (scripts/install)" >&2; exit 1; }
  ca="$(dirname "$binary")/../devcert/ca.crt"
  assets="$(mktemp -d)"
  trap 'rm -rf "$assets"' EXIT
  for entry in "${sizes[@]}"; do
    head -c "${entry#*:}" /dev/urandom > "$assets/asset-${entry%%:*}.bin"
  done
  # The proxy's start-up probe fetches the test asset.
  cp "$root/tests/origin/www/healthcheck.png" "$assets/"
  "$root/tests/sandbox/run-in-sandbox" --ca "$([[ -f "$ca" ]] && echo "$ca")" --origin "$assets" -- \
    env DURATION="$duration" CLIENTS="$clients" STREAMS="$streams" THREADS="$threads" "$0" "$binary"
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

proxy_base="https://localhost:41214/_proxy/https://assets.quillmere.example"
nginx_base="https://localhost:8443"

"$binary" -l 127.0.0.1:41214 -w "$work/proxy" > "$work/proxy.out" 2> "$work/proxy.err" &
proxy_pid=$!

# nginx gets a throwaway pair of its own; h2load does not verify either.
mkdir -p "$work/nginx/cache" "$work/nginx/temp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -days 1 -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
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
  keepalive_requests 1000000;
  http2_max_concurrent_streams 250;
  proxy_cache_path $work/nginx/cache levels=1:2 keys_zone=assets:10m max_size=2g inactive=72h use_temp_path=off;
  server {
    listen 127.0.0.1:8443 ssl http2;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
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

for _ in $(seq 300); do
  grep -q "listening at" "$work/proxy.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening at" "$work/proxy.out" || { echo "proxy did not start:" >&2; cat "$work/proxy.err" >&2; exit 1; }

# Fills both caches, and checks that both answer over h2 with the origin's bytes.
for entry in "${sizes[@]}"; do
  name="asset-${entry%%:*}.bin"
  want="$(curl -sSf "http://127.0.0.1/$name" | sha256sum)"
  for url in "$proxy_base/$name" "$nginx_base/$name"; do
    curl -sSkf --http2 -o /dev/null "$url" || { cat "$work/nginx/error.log" "$work/proxy.err" >&2; exit 1; }
    [[ "$(curl -sSkf --http2 -w '%{http_version}' -o /dev/null "$url")" == "2" ]] ||
      { echo "no HTTP/2 from $url" >&2; exit 1; }
    [[ "$(curl -sSkf --http2 "$url" | sha256sum)" == "$want" ]] ||
      { echo "wrong bytes from $url" >&2; exit 1; }
  done
done

# h2load's run as "requests/s p50 p99 failed", latencies from its per-request log.
measure() {
  local log="$work/h2load.log"
  rm -f "$log"
  local summary
  summary="$(h2load -t"$threads" -c"$clients" -m"$streams" -D"$duration" --warm-up-time=1 \
    --log-file="$log" "$1")"
  local rps failed
  rps="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$summary")"
  failed="$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^failed/) print $i}' <<<"$summary")"
  # Log lines: start time, status, duration in microseconds.
  read -r p50 p99 < <(cut -f3 "$log" | sort -n | awk '{d[NR] = $1}
    END {printf "%.2fms %.2fms\n", d[int(NR * 0.50) + 1] / 1000, d[int(NR * 0.99) + 1] / 1000}')
  echo "$rps $p50 $p99 $failed"
}

printf "%-6s | %-34s | %-34s | %s\n" "asset" "assets-proxy req/s  p50  p99" "nginx req/s  p50  p99" "req/s ratio"
for entry in "${sizes[@]}"; do
  name="asset-${entry%%:*}.bin"
  read -r prps pp50 pp99 pfail < <(measure "$proxy_base/$name")
  read -r nrps np50 np99 nfail < <(measure "$nginx_base/$name")
  [[ "$pfail" == "0" && "$nfail" == "0" ]] || echo "failed requests: proxy $pfail, nginx $nfail" >&2
  ratio="$(awk -v a="$prps" -v b="$nrps" 'BEGIN {printf "%.2f", a / b}')"
  printf "%-6s | %12s %10s %10s | %12s %10s %10s | %s\n" "${entry%%:*}" "$prps" "$pp50" "$pp99" "$nrps" "$np50" "$np99" "$ratio"
done
echo "(h2load: $threads threads, $clients connections, $streams streams each, ${duration}s after 1s warm-up)"
