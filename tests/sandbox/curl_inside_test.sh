#!/usr/bin/env bash
# Inside the sandbox: curl reaches the origin over verified TLS with the
# system trust store, and trusts the build's development pair for localhost.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
www="$here/../origin/www"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
same_bytes() { cmp -s <(curl -sS --fail "$1") "$2"; }
fails_with() {  # fails_with CODE URL: curl must end with that exit code
  local rc=0
  curl -sS -o /dev/null "$2" 2>/dev/null || rc=$?
  [ "$rc" -eq "$1" ]
}

check "https asset from assets.quillmere.example" same_bytes https://assets.quillmere.example/healthcheck.png "$www/healthcheck.png"
check "https asset from cdn.quillmere.example" same_bytes https://cdn.quillmere.example/hello.txt "$www/hello.txt"
check "plain http on port 80" same_bytes http://assets.quillmere.example/textures/checker.png "$www/textures/checker.png"
check "a name outside the origin certificate is refused (60)" fails_with 60 https://localhost/healthcheck.png
check "no DNS beyond the hosts file (6)" fails_with 6 https://deb.debian.org/

if [ -n "${ASSETS_PROXY_DEV_CA:-}" ]; then
  devcert=$(dirname "$ASSETS_PROXY_DEV_CA")
  ready="$SANDBOX_DIR/dev-origin.ready"
  python3 "$here/../origin/origin.py" --root "$www" --cert "$devcert/localhost-chain.pem" \
    --key "$devcert/localhost.key" --https-port 8443 --http-port 0 --ready-file "$ready" >/dev/null 2>&1 &
  dev_origin=$!
  for _ in $(seq 600); do [ -e "$ready" ] && break; sleep 0.05; done
  check "the development pair is trusted for localhost" same_bytes https://localhost:8443/hello.txt "$www/hello.txt"
  check "the development pair is trusted for 127.0.0.1" same_bytes https://127.0.0.1:8443/hello.txt "$www/hello.txt"
  kill "$dev_origin"
else
  echo "skipped: the build was given its TLS pair, there is no development CA"
fi

[ "$failures" -eq 0 ]
