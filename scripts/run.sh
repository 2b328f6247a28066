#!/usr/bin/env bash
# Installs what is needed, builds the release preset and runs zudere-test with the given preset
# and location ids (default: preset 3, location 7).
#
# zudere-test pings its location's server (203.0.113.x) and intercepts traffic, so it runs in a
# network namespace of its own (root needed), never in the machine's own. That namespace holds
# only loopback, so pings are lost and print -1; the lab (lab/README.md) is where servers answer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zudere-test
exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' \
  build/release/main/zudere-test "${1:-3}" "${2:-7}"
