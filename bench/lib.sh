# Steps the load scripts of bench/ share; sourced, never run:
#
#   source "$(dirname "$0")/../lib.sh"
#
# A script runs twice: first outside the test sandbox, where it checks its
# tools, writes the assets and starts itself again inside the sandbox
# (bench_reenter_sandbox); then inside (SANDBOX=1), where it starts the
# servers and measures them.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# A server under test runs on this CPU and its load generator on the other,
# so that neither takes the other's time.
bench_server_cpu=0
bench_load_cpu=1

# The proxy binary: the script's argument, by default the release build's.
bench_binary() {  # [path]
  local binary
  binary="$(realpath "${1:-$bench_root/build/release/bin/assets-proxy}")"
  [[ -x "$binary" ]] || {
    echo "no proxy binary at $binary (cmake --preset release && cmake --build --preset release)" >&2
    return 1
  }
  echo "$binary"
}

bench_require() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install)" >&2; exit 1; }
  done
}

# What a script started and made, undone when it exits however it exits:
# the processes in bench_pids and every nginx whose pid file lies under one
# of the folders, which are then removed.
bench_pids=()
bench_dirs=()
bench_clean_up_on_exit() {  # dir...
  bench_dirs+=("$@")
  trap bench_clean_up EXIT
}
bench_clean_up() {
  local status=$? pid pidfile
  # A run that failed (a server that died, say) shows what the servers said.
  if ((status != 0)) && [[ -n "${work:-}" ]]; then
    tail -n 20 "$work"/*.err >&2 2>/dev/null || true
  fi
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  while read -r pidfile; do
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done < <(find "${bench_dirs[@]}" -name nginx.pid 2>/dev/null)
  wait 2>/dev/null || true
  rm -rf "${bench_dirs[@]}"
}

# Random assets in DIR, one asset-<name>.bin of the given size per entry.
bench_random_assets() {  # dir name:bytes...
  local dir="$1" entry
  shift
  for entry in "$@"; do
    head -c "${entry#*:}" /dev/urandom > "$dir/asset-${entry%%:*}.bin"
  done
}

# Runs this script again inside the test sandbox, whose origin serves
# `assets` as https://assets.quillmere.example/ (and plainly on
# 127.0.0.1:80) and which trusts the build's development CA, then exits with
# its status. The proxy's start-up probe fetches the test asset, so it is
# added to `assets`.
bench_reenter_sandbox() {  # assets binary [NAME=value...]
  local assets="$1" binary="$2"
  shift 2
  cp "$bench_root/tests/origin/www/healthcheck.png" "$assets/"
  local ca
  ca="$(dirname "$binary")/../devcert/ca.crt"
  local status=0
  "$bench_root/tests/sandbox/run-in-sandbox" --ca "$([[ -f "$ca" ]] && echo "$ca")" --origin "$assets" -- \
    env "$@" "$0" "$binary" || status=$?
  exit "$status"
}

# Inside the sandbox: the binary given as the argument, and a scratch
# folder $work removed at the end.
bench_sandbox_start() {  # binary
  binary="$1"
  work="$(mktemp -d)"
  bench_clean_up_on_exit "$work"
}

# Waits up to 30 s for the proxy's start-up line; exits with its standard
# error when it does not come.
bench_wait_listening() {  # stdout-file stderr-file name
  for _ in $(seq 300); do
    grep -q "listening at" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$3 did not start:" >&2
  cat "$2" >&2
  exit 1
}

# nginx's pair in DIR (key.pem, cert.pem): the proxy's own development
# certificate chain and key, from beside BINARY's build, so that both servers
# do the same work per handshake. With a P-256 key of its own, nginx signed
# each handshake in 0.02 ms against the proxy's 0.7 ms (RSA 2048), and the
# 32 handshakes that open a TLS row weighed on the proxy's p99 alone.
bench_nginx_tls_pair() {  # dir binary
  local devcert
  devcert="$(dirname "$2")/../devcert"
  [[ -f "$devcert/localhost-chain.pem" && -f "$devcert/localhost.key" ]] || {
    echo "no development certificate beside $2 (expected $devcert/localhost-chain.pem and localhost.key)" >&2
    exit 1
  }
  mkdir -p "$1"
  cp "$devcert/localhost-chain.pem" "$1/cert.pem"
  cp "$devcert/localhost.key" "$1/key.pem"
}

# Writes DIR/nginx.conf: nginx as a caching proxy of the sandbox's origin,
# the way the proxy caches it (every 200 kept, the origin's cache fields
# ignored), with its cache, temporary files, pid and error log in DIR.
# SERVER is the server block's listen (and ssl) lines; HTTP and LOCATION are
# lines added to the http and location blocks.
bench_nginx_conf() {  # dir workers server [http] [location]
  local dir="$1" workers="$2" server="$3" http="${4:-}" location="${5:-}"
  mkdir -p "$dir/cache" "$dir/temp"
  cat > "$dir/nginx.conf" <<CONF
# Workers of a master started as root would otherwise switch to nobody,
# who cannot use this private directory.
user $(id -un);
worker_processes $workers;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  sendfile on;
$http
  proxy_cache_path $dir/cache levels=1:2 keys_zone=assets:10m max_size=2g inactive=72h use_temp_path=off;
  server {
$server
    location / {
      proxy_pass http://127.0.0.1:80;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host assets.quillmere.example;
      proxy_cache assets;
$location
      proxy_cache_valid 200 72h;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
  }
}
CONF
}

# Stops the nginx whose pid file is in DIR, if it runs.
bench_stop_nginx() {  # dir
  [[ -f "$1/nginx.pid" ]] && kill "$(cat "$1/nginx.pid")" 2>/dev/null
  rm -f "$1/nginx.pid"
}

# User plus system clock ticks of a process and its threads.
bench_cpu_ticks() {  # pid
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# A size field of /proc/<pid>/status in KiB: VmRSS, VmHWM.
bench_status_kib() {  # pid field
  awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"
}

# h2load's figures as "succeeded requests/s failed p50_us p99_us", the
# percentiles from its per-request log (start time, status, duration in µs).
bench_h2load_figures() {  # summary log-file
  local succeeded rps failed p50 p99
  succeeded="$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^succeeded/) print $i}' <<<"$1")"
  failed="$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^failed/) print $i}' <<<"$1")"
  rps="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$1")"
  read -r p50 p99 < <(cut -f3 "$2" | sort -n | awk '{d[NR] = $1} END {print d[int(NR * 0.50) + 1], d[int(NR * 0.99) + 1]}')
  echo "$succeeded $rps $failed $p50 $p99"
}
