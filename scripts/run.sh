#!/usr/bin/env bash
# Shows the split tunnel at work: installs what is missing, builds the release preset, brings the
# lab up (lab/README.md), runs zudere-test with the given preset and location ids (default:
# preset 3, location 7) in the lab's client namespace, and while it runs makes the demo's
# requests with ordinary programs and prints the path each one took. Enter stops zudere-test;
# the lab comes down on exit, Ctrl-C included.
#
#   bash scripts/run.sh [--keep] [preset_id [location_id]]
#
# --keep: after the table, a shell in the client namespace while zudere-test runs, for trying
# programs of your own; when it ends zudere-test stops and the lab stays up (lab/down.sh takes it
# down). Root is needed: the lab is two network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/run.sh [--keep] [preset_id [location_id]]" >&2
  exit 2
}

KEEP=0
if [[ ${1:-} == --keep ]]; then
  KEEP=1
  shift
fi
(($# <= 2)) || usage
PRESET=${1:-3}
LOCATION=${2:-7}
((EUID == 0)) || {
  echo "run.sh: run as root: the lab is made of network namespaces" >&2
  exit 1
}

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target zudere-test location-server

BUILD=$PWD/build/release
export ZD_LAB_SERVER=$BUILD/server/location-server
# shellcheck source-path=SCRIPTDIR/..
source lab/env.sh

WORK=$(mktemp -d /tmp/zudere-run.XXXXXX)
LOG=$WORK/zudere-test.log
SYSTEM_PID=""
VIEW_PID=""

# Asks zudere-test to stop as a user would (Enter), and waits for it; kills it if it hangs.
stop_system() {
  [[ -n $SYSTEM_PID ]] || return 0
  echo >&3 || true
  exec 3>&-
  local waited=0
  while kill -0 "$SYSTEM_PID" 2>/dev/null && ((waited < 100)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$SYSTEM_PID" 2>/dev/null; then
    echo "run.sh: zudere-test did not stop; killing it" >&2
    kill -KILL "$SYSTEM_PID" 2>/dev/null || true
  fi
  SYSTEM_STATUS=0
  wait "$SYSTEM_PID" || SYSTEM_STATUS=$?
  SYSTEM_PID=""
  # The log's viewer ends within a second of zudere-test, after its last lines.
  if [[ -n $VIEW_PID ]]; then wait "$VIEW_PID" || true; fi
  VIEW_PID=""
}

cleanup() {
  trap - EXIT INT TERM
  stop_system
  if ((KEEP)); then
    local names=""
    if [[ $ZD_LAB_CLIENT != zd-client || $ZD_LAB_WORLD != zd-world ]]; then
      names="ZD_LAB_CLIENT=$ZD_LAB_CLIENT ZD_LAB_WORLD=$ZD_LAB_WORLD "
    fi
    echo "The lab stays up: 'ip netns exec $ZD_LAB_CLIENT bash' for a shell in the client," \
      "'${names}bash lab/down.sh' to take it down."
  else
    bash lab/down.sh || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash lab/up.sh

# zudere-test reads Enter from a pipe that this script holds, so that the script decides when it
# stops; its messages go to a log that is shown as they come.
mkfifo "$WORK/enter"
ip netns exec "$ZD_LAB_CLIENT" "$BUILD/main/zudere-test" "$PRESET" "$LOCATION" \
  <"$WORK/enter" 2>"$LOG" &
SYSTEM_PID=$!
exec 3>"$WORK/enter"
tail -n +1 -f --pid="$SYSTEM_PID" "$LOG" 2>/dev/null | sed -u 's/^/zudere-test: /' &
VIEW_PID=$!

for _ in $(seq 100); do
  grep -q "Press enter key to stop..." "$LOG" && break
  kill -0 "$SYSTEM_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Press enter key to stop..." "$LOG"; then
  stop_system
  echo "run.sh: zudere-test did not start (exit code $SYSTEM_STATUS)" >&2
  exit 1
fi

echo
echo "The demo's requests from the client namespace, with preset $PRESET and location $LOCATION:"
bash lab/flows.sh </dev/null
echo
if ((KEEP)); then
  echo "A shell in the client namespace with the split tunnel on; leave it (exit) to stop zudere-test."
  ip netns exec "$ZD_LAB_CLIENT" bash -i || true
else
  echo "Press Enter to stop zudere-test."
  read -r _ || true
fi
stop_system
echo "zudere-test ended with exit code $SYSTEM_STATUS"
