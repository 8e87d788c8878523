#!/usr/bin/env bash
# Inside the test sandbox: starts the proxy, gives Chromium a private HOME
# whose NSS database trusts the build's CA and the origin's CA, and runs the
# game page test against the proxy.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
[ -n "${ASSETS_PROXY_DEV_CA:-}" ] || { echo "skipped: the build was given its TLS pair, there is no development CA"; exit 0; }

[ -d "$here/node_modules/puppeteer-core" ] ||
  { echo "puppeteer-core is not installed in $here/node_modules: run scripts/install" >&2; exit 1; }

export HOME="$SANDBOX_DIR/home"
mkdir -p "$HOME/.pki/nssdb"
certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
certutil -A -d "sql:$HOME/.pki/nssdb" -n "assets-proxy development CA" -t "C,," -i "$ASSETS_PROXY_DEV_CA"
certutil -A -d "sql:$HOME/.pki/nssdb" -n "test origin CA" -t "C,," -i "$SANDBOX_ORIGIN_CA"

work="$SANDBOX_DIR/proxy"
mkdir -p "$work"
cd "$work"
"$ASSETS_PROXY_BIN" -l 127.0.0.1:0 >stdout 2>stderr &
proxy_pid=$!
trap 'kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null || true' EXIT
url=""
for _ in $(seq 1200); do
  url=$(sed -n 's/^Quillmere assets proxy listening at //p' stdout)
  [ -z "$url" ] || break
  kill -0 "$proxy_pid" 2>/dev/null || { cat stderr >&2; echo "the proxy ended before it listened" >&2; exit 1; }
  sleep 0.05
done
[ -n "$url" ] || { cat stderr >&2; echo "the proxy did not start" >&2; exit 1; }

status=0
node "$here/game_page_test.mjs" "$url" || status=$?
[ "$status" -eq 0 ] || { echo "--- proxy stderr"; cat stderr; }
exit "$status"
