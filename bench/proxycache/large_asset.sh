#!/usr/bin/env bash
# One very large asset (1 GiB by default) fetched through the proxy into an
# empty cache and then served again from its file, over plain HTTP, beside
# nginx's proxy_cache doing the same in the same run: the memory each server
# holds for it. Reports, per server, its resident memory once idle (VmRSS
# after start-up, and the high-water mark VmHWM then), the high-water mark
# after the miss and after the hit, how far it rose above idle, the wall
# time of each transfer and whether the bytes that came back were the
# asset's (SHA-256).
#
#   bench/proxycache/large_asset.sh [path/to/assets-proxy]   (default: build/release/bin/assets-proxy)
#
# SIZE (bytes, default 1073741824) and PLACE (disk or tmpfs, default disk:
# the work directories under /var/tmp or /dev/shm). The proxy flushes the
# file to stable storage before it records it; nginx does not.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

size="${SIZE:-1073741824}"
place="${PLACE:-disk}"

if [[ "${SANDBOX:-}" != "1" ]]; then
  binary="$(bench_binary "${1:-}")"
  bench_require nginx curl sha256sum
  assets="$(mktemp -d)"
  bench_clean_up_on_exit "$assets"
  bench_random_assets "$assets" "large:$size"
  sha256sum < "$assets/asset-large.bin" | cut -d' ' -f1 > "$assets/large.sha256"
  bench_reenter_sandbox "$assets" "$binary" SIZE="$size" PLACE="$place" ASSETS="$assets"
fi

binary="$1"
case "$place" in
  disk) root="$(mktemp -d /var/tmp/large.XXXXXX)" ;;
  tmpfs) root="$(mktemp -d /dev/shm/large.XXXXXX)" ;;
  *) echo "PLACE is disk or tmpfs" >&2; exit 1 ;;
esac
work="$root"
bench_clean_up_on_exit "$root"
expected="$(cat "$ASSETS/large.sha256")"

status_mib() {  # pid field
  awk -v f="$2:" '$1 == f {printf "%.1f", $2 / 1024}' "/proc/$1/status"
}

# Fetches URL whole; prints "seconds matched" (matched: the SHA-256 of the
# bytes received is the asset's).
transfer() {  # url
  local began ended digest
  began="$(date +%s.%N)"
  digest="$(taskset -c "$bench_load_cpu" curl -sSf --no-progress-meter "$1" | sha256sum | cut -d' ' -f1)"
  ended="$(date +%s.%N)"
  awk -v b="$began" -v e="$ended" -v m="$([[ "$digest" == "$expected" ]] && echo yes || echo NO)" \
    'BEGIN {printf "%.2f %s\n", e - b, m}'
}

# One server: idle figures, then the miss and the hit.
measure() {  # name pid url
  local name="$1" pid="$2" url="$3" idle_rss idle_hwm miss hit miss_hwm hit_hwm
  sleep 0.5
  idle_rss="$(status_mib "$pid" VmRSS)"
  idle_hwm="$(status_mib "$pid" VmHWM)"
  read -r -a miss < <(transfer "$url")
  miss_hwm="$(status_mib "$pid" VmHWM)"
  read -r -a hit < <(transfer "$url")
  hit_hwm="$(status_mib "$pid" VmHWM)"
  printf "%-6s | %8s %8s | %8s %8s %6s | %8s %8s %6s | %8s\n" "$name" "$idle_rss" "$idle_hwm" \
    "$miss_hwm" "${miss[0]}" "${miss[1]}" "$hit_hwm" "${hit[0]}" "${hit[1]}" \
    "$(awk -v h="$hit_hwm" -v i="$idle_rss" 'BEGIN {printf "%.1f", h - i}')"
}

echo "$((size / 1048576)) MiB asset, work directory on $place; memory in MiB (VmRSS idle, VmHWM after each transfer)"
printf "%-6s | %8s %8s | %8s %8s %6s | %8s %8s %6s | %8s\n" server "idle rss" "idle hwm" \
  "miss hwm" "miss s" bytes "hit hwm" "hit s" bytes "peak over idle rss"

taskset -c "$bench_server_cpu" "$binary" -s=false -l 127.0.0.1:41215 -w "$root/proxy" \
  > "$root/proxy.out" 2> "$root/proxy.err" &
proxy_pid=$!
bench_pids=("$proxy_pid")
bench_wait_listening "$root/proxy.out" "$root/proxy.err" proxy
measure proxy "$proxy_pid" "http://127.0.0.1:41215/_proxy/http://assets.quillmere.example/asset-large.bin"
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null || true
bench_pids=()

bench_nginx_conf "$root/nginx" 1 "    listen 127.0.0.1:8082;" "" "      proxy_cache_lock off;"
taskset -c "$bench_server_cpu" nginx -e "$root/nginx/error.log" -c "$root/nginx/nginx.conf"
for _ in $(seq 50); do [[ -s "$root/nginx/nginx.pid" ]] && break; sleep 0.1; done
nginx_worker="$(pgrep -P "$(cat "$root/nginx/nginx.pid")" | head -1)"
measure nginx "$nginx_worker" "http://127.0.0.1:8082/asset-large.bin"
bench_stop_nginx "$root/nginx"
