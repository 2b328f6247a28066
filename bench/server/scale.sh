#!/usr/bin/env bash
# The location server at scale, by hand (not in CI):
#   server_accept_bench   what an accept costs at the session cap, 4,000 to 100,000 sessions
#                         held: the fair choice against the scan over every session;
#   server_memory_bench   resident memory per relayed TCP session and per UDP channel, the
#                         location server against ss-server (Debian's shadowsocks-libev, installed
#                         if missing) holding the same number, and a greeting's cost at the cap
#                         with few and with many sessions held.
#
#   bash bench/server/scale.sh [SESSIONS]     (default 4000, at most 6000: two descriptors each)
#
# Everything runs on loopback and stops by itself; the programs are killed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
SESSIONS=${1:-4000}
POLICY=/usr/sbin/policy-rc.d
MADE_POLICY=no

say() { echo "scale.sh: $*" >&2; }

remove_policy() {
  if [[ $MADE_POLICY == yes ]]; then rm -f "$POLICY"; fi
  MADE_POLICY=no
}
trap remove_policy EXIT

# Debian's package would start a server of its own: starting is denied while it installs, and
# the unit is disabled after.
install_peer() {
  command -v ss-server >/dev/null && command -v ss-local >/dev/null && return
  ((EUID == 0)) || {
    say "ss-server is missing; run as root to install shadowsocks-libev"
    exit 1
  }
  say "installing shadowsocks-libev (apt-get), the relay compared against"
  if [[ ! -e $POLICY ]]; then
    MADE_POLICY=yes
    printf '#!/bin/sh\nexit 101\n' >"$POLICY"
    chmod 755 "$POLICY"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends shadowsocks-libev >&2
  remove_policy
  DPKG_MAINTSCRIPT_PACKAGE=shadowsocks-libev deb-systemd-helper disable \
    shadowsocks-libev.service >/dev/null 2>&1 || true
}

install_peer
[[ -d build/release ]] || cmake --preset release >&2
cmake --build --preset release -j 2 --target location-server server_accept_bench \
  server_memory_bench >&2
build/release/bench/server/server_accept_bench
build/release/bench/server/server_memory_bench build/release/server/location-server \
  "$(command -v ss-server)" "$(command -v ss-local)" "$SESSIONS"
