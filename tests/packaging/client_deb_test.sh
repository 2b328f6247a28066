#!/usr/bin/env bash
# client_deb_test.sh DEB WORK: checks the client's Debian package, unpacked into a scratch root
# under WORK (nothing is installed on this machine): its files, that the binary runs, that the
# configuration shipped changes nothing and allows nothing, the unit and the wrapper it runs.
# zudere-test itself runs only in the lab tests, inside namespaces of their own.
set -euo pipefail

deb=$1
work=$2

fail() {
  echo "FAIL: client package: $*" >&2
  exit 1
}

[ "$(dpkg-deb -f "$deb" Package)" = zudere ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for package in nftables iptables libnetfilter-queue1 libbpf1 libuv1 libsodium23; do
  [[ $depends == *"$package"* ]] || fail "Depends lacks $package: $depends"
done

root=$work/client-root
dpkg-deb -x "$deb" "$root"
expected='./etc/default/zudere
./etc/zudere/locations
./usr/bin/zudere-test
./usr/lib/systemd/system/zudere@.service
./usr/libexec/zudere/zudere-remove-rules
./usr/libexec/zudere/zudere-service
./usr/share/doc/zudere/README.locations'
files=$(cd "$root" && find . ! -type d | sort)
[ "$files" = "$expected" ] || fail "package files differ: $files"

# The binary and its libraries load: without arguments it prints its usage and stops there. In
# a network namespace of its own where it can be made, as every run of it.
isolate=()
if ((EUID == 0)) && unshare --net true 2>/dev/null; then isolate=(unshare --net); fi
usage=$("${isolate[@]}" "$root/usr/bin/zudere-test" 2>&1) || fail "zudere-test exited with $?"
[ "$usage" = "FATAL: Usage: zudere-test.exe preset_id location_id" ] || fail "zudere-test: $usage"
"$root/usr/libexec/zudere/zudere-remove-rules" extra >/dev/null 2>&1 && fail "zudere-remove-rules took an argument"

dpkg-deb -e "$deb" "$work/client-control"
[ "$(sort "$work/client-control/conffiles")" = $'/etc/default/zudere\n/etc/zudere/locations' ] ||
  fail "conffiles: $(cat "$work/client-control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/client-control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/client-control/$script" || fail "$script: syntax"
done

# As shipped, the configuration changes nothing: no location line, and neither the machine's own
# namespace nor lockdown is switched on.
grep -qvE '^[[:space:]]*(#|$)' "$root/etc/zudere/locations" && fail "the locations file has a location"
(
  set +u
  # shellcheck disable=SC1091
  . "$root/etc/default/zudere"
  [ -z "${ZUDERE_ALLOW_ROOT_NAMESPACE+set}${ZUDERE_LOCKDOWN+set}${ZUDERE_CONFIG_DIR+set}" ]
) || fail "the environment file sets something"

unit=$root/usr/lib/systemd/system/zudere@.service
for line in 'EnvironmentFile=-/etc/default/zudere' \
  'ExecStart=/usr/libexec/zudere/zudere-service start %i' \
  'ExecStopPost=/usr/libexec/zudere/zudere-service stopped'; do
  grep -qxF "$line" "$unit" || fail "unit lacks: $line"
done

# The wrapper, with its two programs replaced by probes that tell what they were given: the
# arguments, and whether standard input delivered anything or ended within half a second.
wrapper=$work/zudere-service
probe=$work/probe
cat >"$probe" <<'PROBE'
#!/bin/sh
if timeout 0.5 head -c 1 >/dev/null; then input=ended-or-read; else input=open; fi
echo "$(basename "$0") $* input=$input"
PROBE
chmod +x "$probe"
ln -s probe "$work/zudere-test"
ln -s probe "$work/zudere-remove-rules"
sed -e "s|^zudere_test=.*|zudere_test=$work/zudere-test|" \
  -e "s|^remove_rules=.*|remove_rules=$work/zudere-remove-rules|" \
  "$root/usr/libexec/zudere/zudere-service" >"$wrapper"
sh -n "$wrapper" || fail "zudere-service: syntax"

# The instance: ARGUMENTS, then the exit code and output expected (a prefix of the output).
cases=(
  "start 3-7|0|zudere-test 3 7 input=open"
  "start 1019-1020|0|zudere-test 1019 1020 input=open"
  "start 3|2|zudere-service: the instance must be PRESET-LOCATION"
  "start 3-|2|zudere-service: the instance must be PRESET-LOCATION"
  "start -7|2|zudere-service: the instance must be PRESET-LOCATION"
  "start 3-7-1|2|zudere-service: the instance must be PRESET-LOCATION"
  "start a-7|2|zudere-service: the instance must be PRESET-LOCATION"
  "start|2|zudere-service: usage"
  "restart 3-7|2|zudere-service: usage"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r arguments code output <<<"$entry"
  # shellcheck disable=SC2086 # the arguments are split on purpose
  got=$(sh "$wrapper" $arguments </dev/null 2>&1) && status=0 || status=$?
  if [ "$status" != "$code" ] || [[ $got != "$output"* ]]; then
    fail "zudere-service $arguments: exit $status, '$got'; expected $code, '$output'"
  fi
done

# After a stop: LOCKDOWN and SERVICE_RESULT as systemd sets them, then whether the rules go.
cases=(
  "||removes"
  "|signal|removes"
  "1|success|removes"
  "1|signal|keeps"
  "1|timeout|keeps"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r lockdown result expected <<<"$entry"
  got=$(env ${lockdown:+ZUDERE_LOCKDOWN=$lockdown} ${result:+SERVICE_RESULT=$result} \
    sh "$wrapper" stopped </dev/null 2>&1) || fail "zudere-service stopped exited with $?"
  case $expected in
  removes) [[ $got == "zudere-remove-rules "* ]] ;;
  keeps) [[ $got == *"lockdown: the run ended with '$result'; the rules it left stay"* ]] ;;
  esac || fail "stopped with lockdown '$lockdown' after '$result': '$got', expected it $expected"
done

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: client unit not verified"
  exit 0
fi
# Verify checks that the commands exist on this machine: the copy names the unpacked ones. An
# instance is verified, as systemd would load it.
mkdir "$work/client-verify"
sed "s|/usr/libexec/|$root/usr/libexec/|" "$unit" >"$work/client-verify/zudere@3-7.service"
report=$(systemd-analyze verify "$work/client-verify/zudere@3-7.service" 2>&1) || fail "verify: $report"
[ -z "$report" ] || fail "verify: $report"
# A root daemon that intercepts traffic cannot go as far as the server; 2.7 is what it has.
systemd-analyze security --offline=yes --threshold=27 "$work/client-verify/zudere@3-7.service" \
  >"$work/client-security" 2>&1 || {
  tail -n 20 "$work/client-security" >&2
  fail "security exposure above 2.7"
}
echo "client unit verified; $(grep -o 'Overall exposure level.*' "$work/client-security")"
