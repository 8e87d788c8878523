#!/usr/bin/env bash
# Inside the test sandbox (its own mount namespace): the system store is a
# private one holding only the sandbox's origin CA, its update hooks are
# hidden (they would reach the machine's package state), and HOME is
# private, so trust-ca changes nothing outside. A small store also keeps
# update-ca-certificates quick.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
trust_ca="$here/../../scripts/trust-ca"
[ -n "${ASSETS_PROXY_DEV_CA:-}" ] || { echo "skipped: the build was given its TLS pair, there is no development CA"; exit 0; }
leaf="$(dirname "$ASSETS_PROXY_DEV_CA")/localhost.crt"
nickname="Quillmere assets proxy development CA"

umount /etc/ssl/certs/ca-certificates.crt  # the sandbox's bundle
for dir in /etc/ssl/certs /usr/share/ca-certificates /usr/local/share/ca-certificates \
           /etc/ca-certificates/update.d; do
  mount -t tmpfs trust-ca-test "$dir"
done
cp "$SANDBOX_ORIGIN_CA" /usr/share/ca-certificates/test-origin.crt
echo test-origin.crt > "$SANDBOX_DIR/ca-certificates.conf"
mount --bind "$SANDBOX_DIR/ca-certificates.conf" /etc/ca-certificates.conf
update-ca-certificates >/dev/null 2>&1

export HOME="$SANDBOX_DIR/home"
firefox_profile="$HOME/.mozilla/firefox/q1w2e3.default-release"
mkdir -p "$firefox_profile"
certutil -N -d "sql:$firefox_profile" --empty-password
chromium_db="$HOME/.pki/nssdb"

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
system_trusts() { openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$leaf" >/dev/null 2>&1; }
system_distrusts() { ! system_trusts; }
copies_in() { certutil -L -d "sql:$1" 2>/dev/null | grep -c "^$nickname " || true; }
trusted_once_in() { [ "$(copies_in "$1")" -eq 1 ]; }
absent_from() { [ "$(copies_in "$1")" -eq 0 ]; }

check "before: the system store does not know the CA" system_distrusts
check "install" "$trust_ca" "$ASSETS_PROXY_DEV_CA"
check "install again (a new build's CA replaces the old one)" "$trust_ca" "$ASSETS_PROXY_DEV_CA"
check "the system store trusts the proxy's certificate" system_trusts
check "Chromium's NSS database was made and holds the CA once" trusted_once_in "$chromium_db"
check "the Firefox profile holds the CA once" trusted_once_in "$firefox_profile"
check "NSS trusts the CA for TLS servers" bash -c "certutil -L -d 'sql:$chromium_db' -n '$nickname' | grep -q 'Valid CA'"

check "remove" "$trust_ca" --remove
check "the system store no longer trusts it" system_distrusts
check "gone from Chromium's database" absent_from "$chromium_db"
check "gone from the Firefox profile" absent_from "$firefox_profile"

# A CA without a name constraint could vouch for any site: refused.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -keyout "$SANDBOX_DIR/open.key" -out "$SANDBOX_DIR/open-ca.crt" -subj "/CN=Unconstrained CA" \
  -addext "basicConstraints=critical,CA:true" >/dev/null 2>&1
refused() { ! "$trust_ca" "$SANDBOX_DIR/open-ca.crt" 2>/dev/null && [ ! -e /usr/local/share/ca-certificates/quillmere-assets-proxy-dev-ca.crt ]; }
check "an unconstrained CA is refused" refused

[ "$failures" -eq 0 ]
