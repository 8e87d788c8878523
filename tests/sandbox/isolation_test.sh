#!/usr/bin/env bash
# Outside the sandbox: while one runs, and after it ends, nothing of it shows
# here: not its hosts file, its trust store, its scratch files, its origin or
# its processes; and its exit status and a TERM reach the command inside.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
sandbox="$here/run-in-sandbox"
www="$here/../origin/www"
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
failures=0
check() {
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
wait_for_file() { for _ in $(seq 1200); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }
not() { ! "$@"; }
same_hash() { [ "$(sha256sum < "$1")" = "$2" ]; }
processes_mention() { ps -eo args= | grep -F -- "$1" | grep -v -e grep -e isolation_test >/dev/null; }
our_origin_answers() { curl -sS --max-time 5 http://127.0.0.1/_origin/stats 2>/dev/null | grep -q '"connections"'; }

hosts_hash=$(sha256sum < /etc/hosts)
bundle_hash=$(sha256sum < /etc/ssl/certs/ca-certificates.crt)
resolv_hash=$(sha256sum < /etc/resolv.conf)

# A sandbox that holds still until told to go.
"$sandbox" --origin "$www" -- bash -c '
  touch "$SANDBOX_DIR/marker" "$TMPDIR/marker"
  echo "$SANDBOX_DIR" > "$1/dir.tmp" && mv "$1/dir.tmp" "$1/dir"
  while [ ! -e "$1/go" ]; do sleep 0.1; done
  exit 7' sandbox "$state" &
sandbox_pid=$!
check "the sandbox started" wait_for_file "$state/dir"
scratch=$(cat "$state/dir")

check "/etc/hosts unchanged outside while it runs" same_hash /etc/hosts "$hosts_hash"
check "CA bundle unchanged outside while it runs" same_hash /etc/ssl/certs/ca-certificates.crt "$bundle_hash"
check "/etc/resolv.conf unchanged outside while it runs" same_hash /etc/resolv.conf "$resolv_hash"
check "scratch files are invisible outside" not test -e "$scratch/marker"
check "its origin is not reachable outside" not our_origin_answers
touch "$state/go"
status=0
wait "$sandbox_pid" || status=$?
check "the command's exit status comes out (7)" test "$status" -eq 7
check "the scratch directory is gone" not test -e "$scratch"
check "no process of it is left" not processes_mention "$scratch"
check "/etc/hosts unchanged after" same_hash /etc/hosts "$hosts_hash"
check "CA bundle unchanged after" same_hash /etc/ssl/certs/ca-certificates.crt "$bundle_hash"

# A TERM to the sandbox ends everything inside it, origin included.
rm -f "$state/dir"
"$sandbox" --origin "$www" -- bash -c 'echo "$SANDBOX_DIR" > "$1/dir.tmp" && mv "$1/dir.tmp" "$1/dir"; exec sleep 600' \
  sandbox "$state" &
sandbox_pid=$!
check "the second sandbox started" wait_for_file "$state/dir"
scratch=$(cat "$state/dir")
check "its origin runs" processes_mention "$scratch/origin.crt"
kill -TERM "$sandbox_pid"
status=0
wait "$sandbox_pid" || status=$?
check "a terminated sandbox does not report success" test "$status" -ne 0
eventually() { for _ in $(seq 600); do "$@" && return 0; sleep 0.05; done; return 1; }
check "its processes end with it" eventually not processes_mention "$scratch"
check "its scratch directory is gone" eventually not test -e "$scratch"

check "a missing CA file is refused" not "$sandbox" --ca /nonexistent/ca.crt -- true 2>/dev/null
check "a bad extra host name is refused" not env SANDBOX_HOSTS='bad name;rm' "$sandbox" -- true 2>/dev/null

[ "$failures" -eq 0 ]
