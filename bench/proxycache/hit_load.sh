#!/usr/bin/env bash
# Cache hits of the proxy against nginx's proxy_cache in front of the same
# origin, in one run: 1 KiB, 64 KiB and 1 MiB assets over HTTP/1.1 with 32
# and 128 connections, HTTP/1.1 over TLS and HTTP/2 over TLS (wrk, h2load),
# then the peak memory of four clients hitting a 256 MiB asset at once.
#
#   bench/proxycache/hit_load.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# Each server runs pinned to CPU 0 (the proxy with one I/O thread, nginx with
# one worker), the load generator to CPU 1. Rounds are interleaved: every
# round measures every row for both servers, alternating which goes first.
# CPU per request is the server's user and system time (all its processes,
# from /proc/<pid>/stat) divided by the requests served. The table shows,
# per row, the median over the rounds of each figure and of the per-round
# ratio ours/nginx. Every body is checked against the origin before timing.
# The machine's load average is printed: on a shared machine CPU per request
# is the figure to trust, requests per second less so.
#
# ROUNDS (default 3; 0 runs only the memory check), DURATION (seconds per
# run, default 5), MEMORY_MIB (the large asset, default 256; 0 skips the
# memory check). ROWS=REGEX keeps only the rows whose "size label" matches
# (e.g. ROWS='^1k|HTTP/2'). PROFILE=DIR
# first runs every row once against the proxy under `perf record` (not
# counted in the table) and leaves each row's top functions in DIR.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

rounds="${ROUNDS:-3}"
duration="${DURATION:-5}"
memory_mib="${MEMORY_MIB:-256}"
profile="${PROFILE:-}"
only_rows="${ROWS:-}"
sizes=(1k:1024 64k:65536 1m:1048576)

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(bench_binary "${1:-}")"
  [[ -z "$profile" ]] || { mkdir -p "$profile" && profile="$(realpath "$profile")"; }
  bench_require wrk h2load nginx taskset $([[ -n "$profile" ]] && echo perf)
  assets="$(mktemp -d)"
  bench_clean_up_on_exit "$assets"
  bench_random_assets "$assets" "${sizes[@]}"
  ((memory_mib > 0)) && head -c "$((memory_mib << 20))" /dev/urandom > "$assets/asset-large.bin"
  bench_reenter_sandbox "$assets" "$binary" \
    ROUNDS="$rounds" DURATION="$duration" MEMORY_MIB="$memory_mib" PROFILE="$profile" ROWS="$only_rows"
fi

bench_sandbox_start "$1"

server_cpu="$bench_server_cpu"
load_cpu="$bench_load_cpu"
asset_path="_proxy/https://assets.quillmere.example"

# One proxy per mode, each with a cache of its own.
start_proxy() {  # name, switches...
  local name="$1"
  shift
  taskset -c "$server_cpu" "$binary" "$@" -w "$work/$name" > "$work/$name.out" 2> "$work/$name.err" &
  bench_pids+=($!)
  eval "${name}_pid=$!"
}
start_proxy plain -s=false -l 127.0.0.1:41214
start_proxy tls -l 127.0.0.1:41215

bench_nginx_tls_pair "$work/nginx" "$binary"
# tcp_nopush (the socket corked around sendfile) is off: with it, nginx's
# 64 KiB answers waited on the client's delayed acknowledgements in some
# rounds (p50 of 24 to 44 ms, a few hundred answers a second), which made
# its figures for those rows meaningless; without it nginx never stalled and
# spent no more CPU per hit. nginx 1.22 offers TLS 1.3 only when told to
# (its default list ends at 1.2), and the proxy and the load generators speak
# 1.3: without it the TLS rows compared two protocols.
bench_nginx_conf "$work/nginx" 1 "    listen 127.0.0.1:8081;
    listen 127.0.0.1:8443 ssl http2;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;" "  tcp_nopush off;
  keepalive_requests 1000000;
  http2_max_concurrent_streams 250;"
taskset -c "$server_cpu" nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"

for name in plain tls; do
  bench_wait_listening "$work/$name.out" "$work/$name.err" "proxy ($name)"
done

# Base URL of each server in each mode.
base() {  # server, mode
  case "$1/$2" in
    ours/plain) echo "http://127.0.0.1:41214/$asset_path" ;;
    ours/tls) echo "https://127.0.0.1:41215/$asset_path" ;;
    nginx/plain) echo "http://127.0.0.1:8081" ;;
    nginx/tls) echo "https://127.0.0.1:8443" ;;
  esac
}

# Fills every cache and checks that each answers with the origin's bytes,
# over HTTP/2 where the row asks for it.
for entry in "${sizes[@]}"; do
  name="asset-${entry%%:*}.bin"
  want="$(curl -sSf "http://127.0.0.1/$name" | sha256sum)"
  for server in ours nginx; do
    for mode in plain tls; do
      url="$(base "$server" "$mode")/$name"
      curl -sSkf -o /dev/null "$url" || { cat "$work/nginx/error.log" "$work"/*.err >&2; exit 1; }
      [[ "$(curl -sSkf --http1.1 "$url" | sha256sum)" == "$want" ]] || { echo "wrong bytes from $url" >&2; exit 1; }
      if [[ "$mode" == tls ]]; then
        [[ "$(curl -sSkf --http2 -w '%{http_version}' -o "$work/body" "$url")" == "2" ]] ||
          { echo "no HTTP/2 from $url" >&2; exit 1; }
        [[ "$(sha256sum < "$work/body")" == "$want" ]] || { echo "wrong bytes over HTTP/2 from $url" >&2; exit 1; }
      fi
    done
  done
done
# The same TLS version and cipher from both, or the TLS rows compare protocols.
tls_of() {  # port
  openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | sed -n 's/^New, //p'
}
[[ "$(tls_of 41215)" == "$(tls_of 8443)" ]] ||
  { echo "TLS differs: proxy $(tls_of 41215), nginx $(tls_of 8443)" >&2; exit 1; }

server_ticks() {  # server, mode
  case "$1" in
    ours) bench_cpu_ticks "$([[ "$2" == plain ]] && echo "$plain_pid" || echo "$tls_pid")" ;;
    nginx)
      local sum=0 pid
      for pid in $(cat "$work/nginx/nginx.pid") $(pgrep -P "$(cat "$work/nginx/nginx.pid")"); do
        sum=$((sum + $(bench_cpu_ticks "$pid")))
      done
      echo "$sum" ;;
  esac
}
hz="$(getconf CLK_TCK)"

# One timed run as "requests requests/s p50_ms p99_ms errors".
run_load() {  # tool, connections, url
  local tool="$1" conns="$2" url="$3"
  if [[ "$tool" == wrk ]]; then
    taskset -c "$load_cpu" wrk -t1 -c"$conns" -d"${duration}s" --latency "$url" |
      awk 'function ms(v) {if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000}
           /requests in/ {n = $1} /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)} /^Requests\/sec:/ {rps = $2}
           /Non-2xx|Socket errors/ {bad = bad $0 ";"}
           END {printf "%d %s %.3f %.3f %s\n", n, rps, p50, p99, bad == "" ? "-" : "\"" bad "\""}'
  else
    local log="$work/h2load.log"
    rm -f "$log"
    local summary
    summary="$(taskset -c "$load_cpu" h2load -t1 -c8 -m16 -D"$duration" --log-file="$log" "$url")"
    local succeeded rps failed p50 p99
    read -r succeeded rps failed p50 p99 < <(bench_h2load_figures "$summary" "$log")
    awk -v n="$succeeded" -v r="$rps" -v a="$p50" -v b="$p99" -v f="$failed" \
      'BEGIN {printf "%s %s %.3f %.3f %s\n", n, r, a / 1000, b / 1000, f == 0 ? "-" : "failed=" f}'
  fi
}

# Rows: label, tool, connections, mode.
rows=()
for entry in "${sizes[@]}"; do
  size="${entry%%:*}"
  for row in "$size|HTTP/1.1, 32 conn|wrk|32|plain" \
             "$size|HTTP/1.1, 128 conn|wrk|128|plain" \
             "$size|HTTP/1.1 TLS, 32 conn|wrk|32|tls" \
             "$size|HTTP/2 TLS, 8 conn x 16 streams|h2load|8|tls"; do
    IFS='|' read -r _ label _ <<<"$row"
    [[ -z "$only_rows" || "$size $label" =~ $only_rows ]] && rows+=("$row")
  done
done

if [[ -n "$profile" ]]; then
  for row in "${rows[@]}"; do
    IFS='|' read -r size label tool conns mode <<<"$row"
    slug="$(tr -c 'A-Za-z0-9\n' '_' <<<"$size $label")"
    pid="$([[ "$mode" == plain ]] && echo "$plain_pid" || echo "$tls_pid")"
    perf record -F 1999 -g -p "$pid" -o "$profile/$slug.data" -- sleep "$duration" 2>/dev/null &
    perf_pid=$!
    run_load "$tool" "$conns" "$(base ours "$mode")/asset-$size.bin" > /dev/null
    wait "$perf_pid"
    perf report -i "$profile/$slug.data" --stdio --no-children --percent-limit 1 2>/dev/null |
      { grep -E '^ +[0-9.]+%' || true; } | head -40 > "$profile/$slug.txt"
  done
  echo "profiles in $profile" >&2
fi

results="$work/results"
: > "$results"
for round in $(seq "$rounds"); do
  order=(ours nginx)
  ((round % 2 == 0)) && order=(nginx ours)
  for row in "${rows[@]}"; do
    IFS='|' read -r size label tool conns mode <<<"$row"
    for server in "${order[@]}"; do
      before="$(server_ticks "$server" "$mode")"
      read -r n rps p50 p99 errors < <(run_load "$tool" "$conns" "$(base "$server" "$mode")/asset-$size.bin")
      after="$(server_ticks "$server" "$mode")"
      [[ "$errors" == - ]] || echo "round $round, $size $label, $server: $errors" >&2
      cpu_us="$(awk -v t=$((after - before)) -v hz="$hz" -v n="$n" 'BEGIN {printf "%.1f", n ? t * 1e6 / hz / n : 0}')"
      echo "$round|$size $label|$server|$rps|$cpu_us|$p50|$p99" >> "$results"
    done
  done
  echo "round $round of $rounds done (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

((rounds > 0)) && echo
((rounds > 0)) && echo "Medians over $rounds interleaved rounds of ${duration}s; server on CPU $server_cpu, load generator on CPU $load_cpu."
((rounds > 0)) && python3 - "$results" <<'PY'
import statistics, sys
runs = {}
order = []
for line in open(sys.argv[1]):
    rnd, row, server, rps, cpu, p50, p99 = line.strip().split("|")
    if row not in order: order.append(row)
    runs.setdefault((row, rnd), {})[server] = tuple(map(float, (rps, cpu, p50, p99)))
med = statistics.median
print(f"| case | req/s ours | req/s nginx | req/s ratio | CPU/req ours (µs) | CPU/req nginx (µs) | CPU ratio | p50 ours/nginx (ms) | p99 ours/nginx (ms) |")
print("|---|---|---|---|---|---|---|---|---|")
for row in order:
    pairs = [v for (r, _), v in runs.items() if r == row and "ours" in v and "nginx" in v]
    o = [p["ours"] for p in pairs]; g = [p["nginx"] for p in pairs]
    rr = med([a[0] / b[0] for a, b in zip(o, g) if b[0]])
    cr = med([a[1] / b[1] for a, b in zip(o, g) if b[1]])
    print(f"| {row} | {med(x[0] for x in o):.0f} | {med(x[0] for x in g):.0f} | {rr:.2f} | "
          f"{med(x[1] for x in o):.1f} | {med(x[1] for x in g):.1f} | {cr:.2f} | "
          f"{med(x[2] for x in o):.2f} / {med(x[2] for x in g):.2f} | {med(x[3] for x in o):.2f} / {med(x[3] for x in g):.2f} |")
PY

if ((memory_mib > 0)); then
  url="$(base ours plain)/asset-large.bin"
  want="$(curl -sSf "http://127.0.0.1/asset-large.bin" | sha256sum)"
  [[ "$(curl -sSf "$url" | sha256sum)" == "$want" ]] || { echo "wrong bytes from $url" >&2; exit 1; }
  idle="$(bench_status_kib "$plain_pid" VmRSS)"
  echo 5 > "/proc/$plain_pid/clear_refs"  # restarts the peak (VmHWM) from now
  clients=()
  for _ in 1 2 3 4; do
    curl -sSf -o /dev/null "$url" &
    clients+=($!)
  done
  wait "${clients[@]}"
  peak="$(bench_status_kib "$plain_pid" VmHWM)"
  echo
  echo "Four clients at once on a ${memory_mib} MiB asset (a hit): resident $((idle / 1024)) MiB before," \
       "peak $((peak / 1024)) MiB, $(((peak - idle) / 1024)) MiB above."
fi
