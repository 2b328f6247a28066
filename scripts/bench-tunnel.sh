#!/usr/bin/env bash
# Runs the tunnel benchmarks ROUNDS times (default 3), interleaved so that a busy spell of the
# shared machine falls on every program alike, and prints per figure the median, lowest and
# highest ratio tunnel/direct, and the median resident memory of the client with idle channels.
#
#   bash scripts/bench-tunnel.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-3}
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: bash scripts/bench-tunnel.sh [ROUNDS]" >&2
  exit 2
}
BENCHES=(udp_channel_bench tunnel_tcp_bench udp_channels_memory_bench)

[[ -d build/release ]] || cmake --preset release >&2
cmake --build build/release -j 2 --target "${BENCHES[@]}" >&2

LINES=$(mktemp)
trap 'rm -f "$LINES"' EXIT
for ((round = 1; round <= ROUNDS; round++)); do
  for bench in "${BENCHES[@]}"; do
    echo "round $round/$ROUNDS: $bench" >&2
    # Each benchmark bounds itself; the time-out only guards against a hang.
    timeout 300 "build/release/bench/tunnel/$bench" 2>/dev/null | grep '^{' >>"$LINES" ||
      echo "  $bench failed or printed no figure" >&2
  done
done

python3 - "$LINES" <<'PY'
import json, statistics, sys

figures = {}
for line in open(sys.argv[1]):
    try:
        row = json.loads(line)
    except ValueError:
        continue
    figures.setdefault(row.get("figure", "?"), []).append(row)

def median(rows, key, fmt):
    values = [r[key] for r in rows if key in r]
    return fmt % statistics.median(values) if values else "-"

print("%-42s %4s %8s %8s %8s %10s" % ("figure", "runs", "median", "min", "max", "rss_kb"))
for name, rows in figures.items():
    ratios = [r["ratio"] for r in rows if "ratio" in r]
    low, high = ("%.3f" % min(ratios), "%.3f" % max(ratios)) if ratios else ("-", "-")
    print("%-42s %4d %8s %8s %8s %10s" % (name, len(rows), median(rows, "ratio", "%.3f"),
          low, high, median(rows, "rss_idle_channels_kb", "%.0f")))
PY
