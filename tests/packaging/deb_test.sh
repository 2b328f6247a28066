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
expected=$'./etc/default/location-server\n./usr/bin/location-server\n./usr/lib/systemd/system/location-server.service\n./usr/libexec/location-server/copy-files'
files=$(cd "$root" && find . ! -type d | sort)
[ "$files" = "$expected" ] || fail "package files differ: $files"

# The unit hands the service the files kept here; without the folder it would not start.
[ "$(stat -c %a "$root/etc/location-server")" = 700 ] || fail "/etc/location-server missing or not 0700"

binary=$root/usr/bin/location-server
"$binary" --help >"$work/help" || fail "location-server --help exited with $?"
grep -qi usage "$work/help" || fail "location-server --help printed no usage"

unit=$root/usr/lib/systemd/system/location-server.service
grep -qx 'ExecStart=/usr/bin/location-server $OPTIONS' "$unit" || fail "unit's ExecStart"
grep -qx 'EnvironmentFile=-/etc/default/location-server' "$unit" || fail "unit's EnvironmentFile"
grep -qx 'ExecReload=+/usr/libexec/location-server/copy-files' "$unit" || fail "unit's ExecReload"

# copy-files, as the unit runs it before the start and on a reload: the operator's files reach the
# folder mounted for the service, readable there, in a folder only root may enter; a changed file
# is replaced whole and a removed one goes.
copy=$root/usr/libexec/location-server/copy-files
mkdir -m 0700 "$work/etc" && printf 'old' >"$work/etc/server.cred" && printf 'allow 10.1.0.0/16\n' >"$work/etc/egress"
chmod 0600 "$work/etc/server.cred"
"$copy" "$work/etc" "$work/run" || fail "copy-files exited with $?"
[ "$(stat -c %a "$work/run")" = 700 ] || fail "copy-files: its folder is not 0700"
[ "$(stat -c %a "$work/run/files/server.cred")" = 444 ] || fail "copy-files: the copy is not readable"
[ "$(cat "$work/run/files/server.cred")" = old ] || fail "copy-files: the copy differs"
printf 'new' >"$work/etc/server.cred" && rm "$work/etc/egress"
"$copy" "$work/etc" "$work/run" || fail "copy-files exited with $? on a reload"
[ "$(cat "$work/run/files/server.cred")" = new ] || fail "copy-files: the changed file was not copied"
[ ! -e "$work/run/files/egress" ] || fail "copy-files: a removed file stayed"
[ -z "$(find "$work/run/files" -name '.*' -type f)" ] || fail "copy-files: a half copy stayed"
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
sed -e "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" \
  -e "s|=+/usr/libexec/|=+$root/usr/libexec/|" "$unit" >"$work/verify/location-server.service"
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
