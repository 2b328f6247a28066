#!/usr/bin/env bash
# Installs what is needed, builds the release preset and runs zudere-test with the given preset
# and location ids (default: preset 3, location 7).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zudere-test
exec build/release/main/zudere-test "${1:-3}" "${2:-7}"
