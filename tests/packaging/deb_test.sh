#!/usr/bin/env bash
# deb_test.sh PACKAGES: checks the server's and the client's Debian packages in PACKAGES (built
# by build_debs.sh), unpacked into scratch roots (nothing is installed on this machine): what an
# operator gets. The binary runs, the unit is where systemd looks and verifies, the options file
# is there and kept across upgrades. The client's checks are in client_deb_test.sh.
set -euo pipefail

packages=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

debs=("$packages"/*.deb)
[ ${#debs[@]} -eq 2 ] || fail "expected the server's and the client's package, got: ${debs[*]}"
bash "$(dirname "$0")/client_deb_test.sh" "$packages"/zudere_*.deb "$work"
deb=$(echo "$packages"/location-server_*.deb)

[ "$(dpkg-deb -f "$deb" Package)" = location-server ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libuv1 libsodium23 libhiredis0.14; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
expected=$'./etc/default/location-server\n./usr/bin/location-server\n./usr/lib/systemd/system/location-server.service'
files=$(cd "$root" && find . ! -type d | sort)
[ "$files" = "$expected" ] || fail "package files differ: $files"

# The unit hands the service the credential files kept here; without the folder it would not start.
[ "$(stat -c %a "$root/etc/location-server")" = 700 ] || fail "/etc/location-server missing or not 0700"

binary=$root/usr/bin/location-server
"$binary" --help >"$work/help" || fail "location-server --help exited with $?"
grep -qi usage "$work/help" || fail "location-server --help printed no usage"

unit=$root/usr/lib/systemd/system/location-server.service
grep -qx 'ExecStart=/usr/bin/location-server $OPTIONS' "$unit" || fail "unit's ExecStart"
grep -qx 'EnvironmentFile=-/etc/default/location-server' "$unit" || fail "unit's EnvironmentFile"
(
  set +u
  # shellcheck disable=SC1091
  . "$root/etc/default/location-server"
  [ "${OPTIONS+set}" = set ]
) || fail "the options file sets no OPTIONS"

dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/default/location-server "$work/control/conffiles" || fail "options file is no conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script: syntax"
done

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: unit not verified"
  exit 0
fi
# Verify checks that the command exists on this machine, where nothing is installed: the copy it
# reads names the unpacked binary instead.
mkdir "$work/verify"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/verify/location-server.service"
# It warns about unknown keys and still succeeds: any output is a failure.
report=$(systemd-analyze verify "$work/verify/location-server.service" 2>&1) || fail "verify: $report"
[ -z "$report" ] || fail "verify: $report"
# The sandbox stays tight: an exposure of 2.0 at most (10 is none).
systemd-analyze security --offline=yes --threshold=20 "$work/verify/location-server.service" \
  >"$work/security" 2>&1 || {
  tail -n 20 "$work/security" >&2
  fail "security exposure above 2.0"
}
echo "unit verified; $(grep -o 'Overall exposure level.*' "$work/security")"
