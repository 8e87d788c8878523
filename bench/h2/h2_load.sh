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
source "$(dirname "$0")/../lib.sh"

duration="${DURATION:-10}"
clients="${CLIENTS:-16}"
streams="${STREAMS:-10}"
threads="${THREADS:-2}"
sizes=(1k:1024 1m:1048576)

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(bench_binary "${1:-}")"
  bench_require h2load nginx
  assets="$(mktemp -d)"
  bench_clean_up_on_exit "$assets"
  bench_random_assets "$assets" "${sizes[@]}"
  bench_reenter_sandbox "$assets" "$binary" \
    DURATION="$duration" CLIENTS="$clients" STREAMS="$streams" THREADS="$threads"
fi

bench_sandbox_start "$1"

proxy_base="https://localhost:41214/_proxy/https://assets.quillmere.example"
nginx_base="https://localhost:8443"

"$binary" -l 127.0.0.1:41214 -w "$work/proxy" > "$work/proxy.out" 2> "$work/proxy.err" &
bench_pids+=($!)

bench_nginx_tls_pair "$work/nginx" "$binary"
# TLS 1.3, as the proxy speaks it: nginx 1.22 offers it only when told to.
bench_nginx_conf "$work/nginx" 2 "    listen 127.0.0.1:8443 ssl http2;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;" "  keepalive_requests 1000000;
  http2_max_concurrent_streams 250;"
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"

bench_wait_listening "$work/proxy.out" "$work/proxy.err" proxy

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

# h2load's run as "requests/s p50 p99 failed".
measure() {
  local log="$work/h2load.log"
  rm -f "$log"
  local summary
  summary="$(h2load -t"$threads" -c"$clients" -m"$streams" -D"$duration" --warm-up-time=1 \
    --log-file="$log" "$1")"
  local rps failed p50 p99
  read -r _ rps failed p50 p99 < <(bench_h2load_figures "$summary" "$log")
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v f="$failed" 'BEGIN {printf "%s %.2fms %.2fms %s\n", r, a / 1000, b / 1000, f}'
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
