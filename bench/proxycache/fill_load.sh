#!/usr/bin/env bash
# Cold fill: the proxy and nginx's proxy_cache (lock off), both in front of
# the same origin, each fetching 2,000 distinct 64 KiB assets and then 200
# distinct 1 MiB assets into an empty cache, 64 requests at a time, with the
# work directory on disk and on tmpfs. Reports wall time, CPU per miss (the
# server's user+system time from /proc/<pid>/stat over the misses), the
# user part of it (the server's own code and its libraries', apart from the
# kernel's work for it; the clock ticks are sampled, so it is a rough split),
# peak memory (VmHWM), and the context switches of all the server's threads
# per miss (each hand-off between threads costs one or two). The proxy
# flushes every file to stable storage before it records it; nginx does not,
# which is what the disk rows cost.
#
# Each server then fills as many other assets of the same size (the "warm"
# rows): the same misses in a process whose heap has already grown to its
# working size, as a proxy that has run for a while is. The cold rows pay
# for first touching that memory, in page faults.
#
#   bench/proxycache/fill_load.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# Servers run on CPU 0, the load generator (one curl --parallel) on CPU 1;
# ROUNDS (default 3) interleaved rounds, each on fresh directories.
# SETS (default "64k 1m") and PLACES (default "disk tmpfs") pick the fills.
# Each fill also reports the server's instructions per miss (perf stat),
# which a busy machine disturbs less than CPU time ("n/a" on a machine whose
# processor counters perf cannot read, such as many VMs), and each round the
# load average (uptime) it ran under.
# PROFILE=DIR first runs each fill once against the proxy under
# `perf record` (not counted in the table) and leaves its top functions in DIR.
# TLS=1 serves the fills over HTTPS (HTTP/1.1, TLS 1.3 from both servers, the
# proxy's own development pair for both), the proxy's default: its answers
# then pass through memory to be sealed, where plain HTTP sends a file from
# the file.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

rounds="${ROUNDS:-3}"
profile="${PROFILE:-}"
all_sets=(64k:65536:2000 1m:1048576:200)
sets=()
for entry in "${all_sets[@]}"; do
  [[ " ${SETS:-64k 1m} " == *" ${entry%%:*} "* ]] && sets+=("$entry")
done
places="${PLACES:-disk tmpfs}"

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(bench_binary "${1:-}")"
  [[ -z "$profile" ]] || { mkdir -p "$profile" && profile="$(realpath "$profile")"; }
  bench_require nginx curl taskset openssl $([[ -n "$profile" ]] && echo perf)
  assets="$(mktemp -d)"
  bench_clean_up_on_exit "$assets"
  for entry in "${sets[@]}"; do
    IFS=: read -r name size count <<<"$entry"
    mkdir -p "$assets/$name"
    head -c "$size" /dev/urandom > "$assets/$name/0.bin"
    for i in $(seq 1 $((count - 1))); do ln "$assets/$name/0.bin" "$assets/$name/$i.bin"; done
    cp -al "$assets/$name" "$assets/$name-warm"
  done
  bench_reenter_sandbox "$assets" "$binary" ROUNDS="$rounds" PROFILE="$profile" SETS="${SETS:-64k 1m}" PLACES="$places" \
    TLS="${TLS:-}"
fi

binary="$1"
disk="$(mktemp -d /var/tmp/fill.XXXXXX)"
shm="$(mktemp -d /dev/shm/fill.XXXXXX)"
bench_clean_up_on_exit "$disk" "$shm"
ticks="$(getconf CLK_TCK)"

# Minor page faults of one process: fresh memory touched, a cost CPU time
# alone does not explain.
minor_faults() { awk '{print $10}' "/proc/$1/stat"; }
# Clock ticks of a process spent in its own code and its libraries' (user
# time), the part of its CPU time that is not the kernel's work for it.
user_ticks() { awk '{print $14}' "/proc/$1/stat"; }
# Context switches of all of a process's threads, voluntary or not.
context_switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }

if [[ "${TLS:-}" == 1 ]]; then
  proxy_base=https://127.0.0.1:41215
  nginx_base=https://127.0.0.1:8443
else
  proxy_base=http://127.0.0.1:41215
  nginx_base=http://127.0.0.1:8082
fi

start_proxy() {  # work dir
  taskset -c "$bench_server_cpu" "$binary" $([[ "${TLS:-}" == 1 ]] || echo -s=false) -l 127.0.0.1:41215 -w "$1" \
    > "$1.out" 2> "$1.err" &
  server_pid=$!
  bench_pids=("$server_pid")
  bench_wait_listening "$1.out" "$1.err" proxy
}

start_nginx() {  # work dir
  if [[ "${TLS:-}" == 1 ]]; then
    bench_nginx_tls_pair "$1/pair" "$binary"
    bench_nginx_conf "$1" 1 "    listen 127.0.0.1:8443 ssl;
    ssl_certificate $1/pair/cert.pem;
    ssl_certificate_key $1/pair/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;" "" "      proxy_cache_lock off;"
  else
    bench_nginx_conf "$1" 1 "    listen 127.0.0.1:8082;" "" "      proxy_cache_lock off;"
  fi
  taskset -c "$bench_server_cpu" nginx -e "$1/error.log" -c "$1/nginx.conf"
  for _ in $(seq 50); do [[ -s "$1/nginx.pid" ]] && break; sleep 0.1; done
  server_pid="$(pgrep -P "$(cat "$1/nginx.pid")" | head -1)"  # the one worker
}

stop_server() {  # work dir
  if [[ -f "$1/nginx.pid" ]]; then bench_stop_nginx "$1"; else kill "$server_pid"; fi
  wait 2>/dev/null || true
  server_pid=""
  bench_pids=()
}

# One fill of assets the server has not seen: prints "seconds cpu_us_per_miss
# user_us_per_miss peak_MiB instructions_per_miss faults_per_miss switches_per_miss".
fill() {  # kind base set count
  local kind="$1" base="$2" set="$3" count="$4" list before after user faults switches began ended counted stat_pid
  list="$(mktemp)"
  for i in $(seq 0 $((count - 1))); do
    if [[ "$kind" == proxy ]]; then
      echo "url = \"$base/_proxy/http://assets.quillmere.example/$set/$i.bin\""
    else
      echo "url = \"$base/$set/$i.bin\""
    fi
    echo "output = \"/dev/null\""
  done > "$list"
  counted="$(mktemp)"
  perf stat -x, -e instructions -p "$server_pid" -o "$counted" 2>/dev/null &
  stat_pid=$!
  sleep 0.2  # perf attaches before the first request
  before="$(bench_cpu_ticks "$server_pid")"
  user="$(user_ticks "$server_pid")"
  faults="$(minor_faults "$server_pid")"
  switches="$(context_switches "$server_pid")"
  began="$(date +%s.%N)"
  taskset -c "$bench_load_cpu" curl -sSfk --http1.1 --no-progress-meter --parallel --parallel-max 64 -K "$list" || { echo "fill through $kind failed" >&2; exit 1; }
  ended="$(date +%s.%N)"
  after="$(bench_cpu_ticks "$server_pid")"
  user=$(($(user_ticks "$server_pid") - user))
  faults=$(($(minor_faults "$server_pid") - faults))
  switches=$(($(context_switches "$server_pid") - switches))
  kill -INT "$stat_pid"; wait "$stat_pid" || true
  rm -f "$list"
  awk -v b="$began" -v e="$ended" -v c=$((after - before)) -v u="$user" -v t="$ticks" -v n="$count" -v m="$(bench_status_kib "$server_pid" VmHWM)" \
    -v i="$(awk -F, '/instructions/ {print $1}' "$counted")" -v f="$faults" -v s="$switches" \
    'BEGIN {printf "%.2f %.0f %.0f %.1f %s %.0f %.1f\n", e - b, c / t * 1e6 / n, u / t * 1e6 / n, m / 1024, i ~ /^[0-9]+$/ ? sprintf("%.0f", i / n / 1000) : "n/a", f / n, s / n}'
  rm -f "$counted"
}

if [[ -n "$profile" ]]; then
  for where in $places; do
    dir="$disk"; [[ "$where" == tmpfs ]] && dir="$shm"
    for entry in "${sets[@]}"; do
      IFS=: read -r set size count <<<"$entry"
      work="$dir/proxy-$set-profile"
      start_proxy "$work"
      perf record -F 999 --call-graph dwarf,16384 -p "$server_pid" -o "$profile/$where-$set.data" 2>/dev/null &
      perf_pid=$!
      fill proxy "$proxy_base" "$set" "$count" > /dev/null
      kill -INT "$perf_pid"; wait "$perf_pid" || true
      stop_server "$work"
      rm -rf "$work"
      # sed reads to the end where head would stop early and break perf's
      # pipe, which ends the script.
      perf report -i "$profile/$where-$set.data" --stdio --no-children --percent-limit 1 2>/dev/null |
        { grep -E '^ +[0-9.]+%' || true; } | sed -n '1,40p' > "$profile/$where-$set.txt"
      perf report -i "$profile/$where-$set.data" --stdio --children --no-call-graph --percent-limit 2 2>/dev/null |
        { grep -E '^ +[0-9.]+%' || true; } | sed -n '1,80p' > "$profile/$where-$set-inclusive.txt"
    done
  done
  echo "profiles in $profile" >&2
fi

columns="s  CPU us/miss  user us  peak MiB  kinstr/miss  faults/miss  switches/miss"
printf "%-5s %-4s %-5s %-4s | %-75s | %-75s | %s\n" "where" "set" "round" "fill" "proxy $columns" "nginx $columns" "load average"
row() {  # where set round fill fields-of-proxy(7) fields-of-nginx(7)
  printf "%-5s %-4s %-5s %-4s |" "$1" "$2" "$3" "$4"
  shift 4
  printf " %7s %12s %8s %9s %12s %12s %14s |" "${@:1:7}"
  printf " %7s %12s %8s %9s %12s %12s %14s |" "${@:8:7}"
  printf " %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
# The TLS version and cipher a server's answers go with; the same from both
# servers, or the TLS rows compare protocols.
tls_of() {  # base
  [[ "${TLS:-}" == 1 ]] || return 0
  openssl s_client -connect "${1#https://}" </dev/null 2>/dev/null | sed -n 's/^New, //p'
}
for where in $places; do
  dir="$disk"; [[ "$where" == tmpfs ]] && dir="$shm"
  for entry in "${sets[@]}"; do
    IFS=: read -r set size count <<<"$entry"
    for round in $(seq "$rounds"); do
      work="$dir/proxy-$set-$round"
      start_proxy "$work"
      proxy_tls="$(tls_of "$proxy_base")"
      read -ra proxy_cold < <(fill proxy "$proxy_base" "$set" "$count")
      read -ra proxy_warm < <(fill proxy "$proxy_base" "$set-warm" "$count")
      stop_server "$work"
      work="$dir/nginx-$set-$round"
      start_nginx "$work"
      [[ "${TLS:-}" != 1 || ( -n "$proxy_tls" && "$(tls_of "$nginx_base")" == "$proxy_tls" ) ]] ||
        { echo "TLS differs: proxy $proxy_tls, nginx $(tls_of "$nginx_base")" >&2; exit 1; }
      read -ra nginx_cold < <(fill nginx "$nginx_base" "$set" "$count")
      read -ra nginx_warm < <(fill nginx "$nginx_base" "$set-warm" "$count")
      stop_server "$work"
      row "$where" "$set" "$round" cold "${proxy_cold[@]}" "${nginx_cold[@]}"
      row "$where" "$set" "$round" warm "${proxy_warm[@]}" "${nginx_warm[@]}"
      rm -rf "$dir"/proxy-* "$dir"/nginx-*
    done
  done
done
