#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: asks apt only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libuv1-dev libsodium-dev uthash-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 dnsmasq-base
  nftables iptables conntrack libnetfilter-queue-dev libmnl-dev
  # the ruleset as nft lists it in JSON
  nlohmann-json3-dev
  # the kernel's half of process attribution: its loader library and skeleton generator
  libbpf-dev bpftool
  bind9-dnsutils curl python3
  # the server's package: its library dependencies, and the check of its systemd unit
  dpkg-dev file systemd
  # the replay store a fleet of servers shares (client library, and the store its tests run),
  # and promtool, which checks the server's metrics
  libhiredis-dev redis-server prometheus
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
