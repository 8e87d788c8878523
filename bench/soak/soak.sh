#!/usr/bin/env bash
# A correctness soak: the proxy (TLS mode, one process) in the test sandbox
# with the test origin on loopback, under well-behaved load from wrk for
# DURATION seconds while hostile clients (hostile.py) run beside it: a
# chunk-extension line without end, slow readers that never read, resets in
# the middle of a request, HTTP/2 bodies left unfinished on many streams, and
# a stream of distinct URLs the origin answers 404. The proxy's resident set
# is sampled every 10 s.
#
#   bench/soak/soak.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# DURATION (seconds, default 600), CONNECTIONS (wrk's, default 32).
# Prints wrk's summary, each hostile kind's attempts, the RSS samples and
# first/max/last, then stops the proxy with SIGTERM. Fails when a
# well-behaved request failed (non-2xx, socket errors, time-outs), when the
# proxy died, or when its stop did not exit 0. Not a benchmark: on a shared
# machine the request rate says little; errors and memory are the result.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

duration="${DURATION:-600}"
connections="${CONNECTIONS:-32}"

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(bench_binary "${1:-}")"
  bench_require wrk python3 curl
  assets="$(mktemp -d)"
  bench_clean_up_on_exit "$assets"
  bench_random_assets "$assets" 64k:65536 1m:1048576
  bench_reenter_sandbox "$assets" "$binary" \
    DURATION="$duration" CONNECTIONS="$connections" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"}
fi

bench_sandbox_start "$1"

port=41215
NO_COLOR=1 "$binary" -l "127.0.0.1:$port" -w "$work/proxy" > "$work/proxy.out" 2> "$work/proxy.err" &
proxy_pid=$!
bench_pids+=("$proxy_pid")
bench_wait_listening "$work/proxy.out" "$work/proxy.err" "the proxy"
base="https://127.0.0.1:$port"
asset="/_proxy/https://assets.quillmere.example/asset-64k.bin"
large="/_proxy/https://assets.quillmere.example/asset-1m.bin"
for path in "$asset" "$large"; do
  want="$(curl -sSf "http://127.0.0.1/${path##*/}" | sha256sum)"
  [[ "$(curl -sSkf "$base$path" | sha256sum)" == "$want" ]] || { echo "wrong bytes from $base$path" >&2; exit 1; }
done

rss_kib() { bench_status_kib "$proxy_pid" VmRSS; }
: > "$work/rss"
sample_rss() {
  local end=$((SECONDS + duration))
  while ((SECONDS < end)) && kill -0 "$proxy_pid" 2>/dev/null; do
    echo "$SECONDS $(rss_kib)" >> "$work/rss"
    sleep 10
  done
}

echo "soak of ${duration}s: wrk with $connections connections on a 64 KiB hit, hostile clients beside it" \
     "(load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
SECONDS=0
sample_rss &
sampler=$!
wrk -t1 -c"$connections" -d"${duration}s" --timeout 10s "$base$asset" > "$work/wrk.out" 2>&1 &
wrk_pid=$!
hostile=()
for client in chunk-ext:2 slow-reader:4 reset:2 h2-bodies:2 not-found:1; do
  python3 "$bench_root/bench/soak/hostile.py" "${client%%:*}" 127.0.0.1 "$port" "$duration" "${client#*:}" "$large" \
    > "$work/hostile-${client%%:*}.out" 2>&1 &
  hostile+=($!)
done
wait "$wrk_pid" || true
for pid in "${hostile[@]}"; do wait "$pid" || true; done
wait "$sampler" || true

status=0
echo
cat "$work/wrk.out"
echo
cat "$work"/hostile-*.out
kill -0 "$proxy_pid" 2>/dev/null || { echo "the proxy died during the soak:" >&2; tail -20 "$work/proxy.err" >&2; exit 1; }
echo "$SECONDS $(rss_kib)" >> "$work/rss"
echo
echo "RSS every 10 s (KiB): $(awk '{printf "%s ", $2}' "$work/rss")"
awk 'NR == 1 {first = $2} {if ($2 > max) max = $2; last = $2}
     END {printf "RSS first %.1f MiB, max %.1f MiB, last %.1f MiB\n", first / 1024, max / 1024, last / 1024}' "$work/rss"

requests="$(awk '/requests in/ {print $1}' "$work/wrk.out")"
bad="$(grep -E 'Non-2xx|Socket errors' "$work/wrk.out" || true)"
if [[ -z "$requests" || "$requests" == 0 ]]; then
  echo "wrk made no request" >&2
  status=1
elif [[ -n "$bad" ]]; then
  echo "well-behaved clients saw errors: $bad" >&2
  status=1
else
  echo "well-behaved clients: $requests requests, 0 errors"
fi

kill -TERM "$proxy_pid"
stop=0
wait "$proxy_pid" || stop=$?
bench_pids=()
if ((stop != 0)); then
  echo "the proxy's stop exited $stop:" >&2
  tail -20 "$work/proxy.err" >&2
  status=1
else
  echo "stopped with SIGTERM: exit 0"
fi
echo "proxy's standard error: $(wc -l < "$work/proxy.err") lines; the most frequent:"
sed -E 's/^[0-9\/]+ [0-9:]+ //; s/[0-9]+/N/g' "$work/proxy.err" | sort | uniq -c | sort -rn | head -8
exit "$status"
