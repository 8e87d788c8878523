#!/usr/bin/env bash
# Makes the Debian package from a build tree with CPack and checks it:
# lintian reports no error and no warning, and the listing holds what the
# package must hold, with a stripped binary and dependencies computed from
# its shared libraries.
# Usage: package_test.sh BUILD-DIR VERSION [DEB]   (DEB: check that file instead)
set -euo pipefail
build=${1:?usage: package_test.sh BUILD-DIR VERSION [DEB]}
version=${2:?usage: package_test.sh BUILD-DIR VERSION [DEB]}
deb=${3:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [ -z "$deb" ]; then
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
  deb="$scratch/out/assets-proxy_${version}_amd64.deb"
fi

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
[ -f "$deb" ] || { echo "FAILED: no $deb"; ls "$scratch/out" 2>/dev/null; exit 1; }

lintian_clean() {
  # Pedantic and experimental findings are shown but do not fail the check.
  lintian --display-info --fail-on error,warning "$deb" | tee "$scratch/lintian.txt"
}
check "lintian reports no error and no warning" lintian_clean

dpkg-deb --contents "$deb" | awk '{ print $1, $2, $NF }' > "$scratch/contents"
has() {  # has MODE PATH
  grep -qxF -- "$1 root/root ./$2" "$scratch/contents" || { echo "  missing $1 ./$2"; return 1; }
}
check "the binary in /usr/bin" has -rwxr-xr-x usr/bin/assets-proxy
check "the man page assets-proxy(1)" has -rw-r--r-- usr/share/man/man1/assets-proxy.1.gz
check "the copyright" has -rw-r--r-- usr/share/doc/assets-proxy/copyright
check "the changelog" has -rw-r--r-- usr/share/doc/assets-proxy/changelog.gz
check "the systemd user unit" has -rw-r--r-- usr/lib/systemd/user/assets-proxy.service
if [ -n "${ASSETS_PROXY_DEV_CA:-}" ]; then
  check "the development CA" has -rw-r--r-- usr/share/assets-proxy/ca.crt
  check "trust-ca beside it" has -rwxr-xr-x usr/share/assets-proxy/trust-ca
fi
check "nothing outside /usr" bash -c "! grep -v ' \./usr/\| \./$' '$scratch/contents'"

dpkg-deb -x "$deb" "$scratch/root"
check "the binary is stripped" bash -c "file -b '$scratch/root/usr/bin/assets-proxy' | grep -q ', stripped'"
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Depends: $depends"
depends_on() { [[ ", $depends," == *", $1 "* || ", $depends," == *", $1,"* ]]; }
for library in libc6 libssl3 libcurl4 libnghttp2-14 libstdc++6; do
  check "depends on $library, from the binary's shared libraries" depends_on "$library"
done
unit="$scratch/root/usr/lib/systemd/user/assets-proxy.service"
check "the unit keeps the cache under the user's cache directory" \
  grep -qx 'ExecStart=/usr/bin/assets-proxy -w %C/quillmere' "$unit"
check "the man page names the switches, build settings and files" bash -c \
  "zcat '$scratch/root/usr/share/man/man1/assets-proxy.1.gz' | grep -c '^\.SH \(OPTIONS\|BUILD SETTINGS\|FILES\)$' | grep -qx 3"

[ "$failures" -eq 0 ]
