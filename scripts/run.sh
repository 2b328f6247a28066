#!/usr/bin/env bash
# Shows the split tunnel at work: installs what is missing, builds the release preset, brings the
# lab up (lab/README.md), runs zudere-test with the given preset and location ids (default:
# preset 3, location 7) in the lab's client namespace, names the location in use (a preset may
# choose its own), and while zudere-test runs makes the demo's requests with ordinary programs
# and prints the path each one took. Enter stops zudere-test; the lab comes down on exit, on
# Ctrl-C, SIGTERM and SIGHUP, and when zudere-test fails, which is then told with zudere-test's
# own message and exit code 1.
#
#   bash scripts/run.sh [--keep] [preset_id [location_id]]
#
# --keep: after the table, a shell in the client namespace (its prompt begins "(zudere lab
# client)") while zudere-test runs, for trying programs of your own; when it ends zudere-test
# stops and the lab stays up (lab/down.sh takes it down). Root is needed: the lab is two network
# namespaces.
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
READY="Press enter key to stop..."
SYSTEM_PID=""
SYSTEM_STATUS=""
VIEW_PID=""
# A step that runs in the background so that a signal is acted on at once; ended on exit.
STEP_PID=""
# Set once everything went well with --keep: the lab is left up.
LEAVE_LAB_UP=0

# Asks zudere-test to stop as a user would (Enter), and waits for it; kills it if it hangs.
stop_system() {
  [[ -n $SYSTEM_PID ]] || return 0
  # zudere-test may be gone, and a write to a pipe nobody reads ends the writer with SIGPIPE:
  # a subshell writes, so that only it ends.
  (echo >&3) 2>/dev/null || true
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
  local status=$?
  # Taking down is bounded (zudere-test gets 10 s to stop): a second Ctrl-C must not cut it short.
  trap - EXIT
  trap '' INT TERM HUP PIPE
  if [[ -n $STEP_PID ]]; then
    # HUP ends an interactive shell too, which ignores TERM.
    kill -HUP "$STEP_PID" 2>/dev/null || true
    wait "$STEP_PID" 2>/dev/null || true
  fi
  stop_system
  if ((LEAVE_LAB_UP)); then
    local names=""
    if [[ $ZD_LAB_CLIENT != zd-client || $ZD_LAB_WORLD != zd-world ]]; then
      names="ZD_LAB_CLIENT=$ZD_LAB_CLIENT ZD_LAB_WORLD=$ZD_LAB_WORLD "
    fi
    echo "The lab stays up: 'ip netns exec $ZD_LAB_CLIENT bash' for a shell in the client," \
      "'${names}bash lab/down.sh' to take it down."
  else
    bash lab/down.sh || status=1
  fi
  rm -rf "$WORK"
  exit "$status"
}

interrupted() {
  echo >&2
  echo "run.sh: $1; taking the lab down" >&2
  exit "$2"
}

trap cleanup EXIT
trap 'interrupted "interrupted (Ctrl-C)" 130' INT
trap 'interrupted "terminated" 143' TERM
trap 'interrupted "hung up" 129' HUP
# Output into a pipe that was closed (run.sh | head) would end the script without its clean-up.
trap 'interrupted "its output was closed" 141' PIPE

# Runs a step in the background and waits for it, so that a signal ends it and the run at once.
# Its standard input is empty, or with --input this script's own.
step() {
  if [[ $1 == --input ]]; then
    shift
    "$@" <&4 &
  else
    "$@" </dev/null &
  fi
  STEP_PID=$!
  local status=0
  wait "$STEP_PID" || status=$?
  STEP_PID=""
  return "$status"
}
exec 4<&0

# fail WHAT: says that zudere-test WHAT, how it ended and, in its own words, why (its last fatal
# or error lines), and ends the run with the lab taken down.
fail() {
  local how="exit code $SYSTEM_STATUS"
  if ((SYSTEM_STATUS > 128)); then how="killed by signal $((SYSTEM_STATUS - 128))"; fi
  echo "run.sh: zudere-test $1 ($how)" >&2
  grep -E '^(FATAL|ERROR|\[ERROR\]|Assertion failed)' "$LOG" | tail -n 5 | sed 's/^/run.sh:   /' >&2
  exit 1
}

# The location that zudere-test uses, told by the one datagram it has sent at this point: its
# ping to the location's server. Prints "ID ADDRESS", or nothing while it has not been sent.
pinged_location() {
  local address
  read -r address _ < <(lab_tunnel_connections udp) || return 0
  echo "$(lab_location_id "$address") $address"
}

# Which location zudere-test uses; a preset may choose its own over the one given.
tell_location() {
  local id="" address i
  for ((i = 0; i < 30; i++)); do
    read -r id address < <(pinged_location) && break
    sleep 0.1
  done
  if [[ -z $id ]]; then
    echo "zudere-test has not pinged a location yet."
  elif [[ $id == "$LOCATION" ]]; then
    echo "Location in use: $id ($address), the one zudere-test pings."
  else
    echo "Location in use: $id ($address), the one zudere-test pings: preset $PRESET chooses" \
      "its own location over $LOCATION."
  fi
}

step bash lab/up.sh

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
  grep -q "$READY" "$LOG" && break
  kill -0 "$SYSTEM_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "$READY" "$LOG"; then
  stop_system
  fail "failed before it was ready"
fi

echo
echo "The demo's requests from the client namespace, with preset $PRESET and location $LOCATION."
tell_location
step bash lab/flows.sh
echo
if ((KEEP)); then
  echo "A shell in the client namespace with the split tunnel on;" \
    "leave it (exit) to stop zudere-test."
  # The prompt tells that the shell is inside the lab; the user's own start file still runs.
  printf '%s\n' '[[ -f ~/.bashrc ]] && source ~/.bashrc' \
    "PS1=\"(zudere lab client) \${PS1-\\\$ }\"" >"$WORK/bashrc"
  step --input ip netns exec "$ZD_LAB_CLIENT" bash --rcfile "$WORK/bashrc" -i || true
else
  echo "Press Enter to stop zudere-test."
  # Enter, the end of input, or zudere-test ending by itself.
  while kill -0 "$SYSTEM_PID" 2>/dev/null; do
    status=0
    read -r -t 1 _ || status=$?
    ((status > 128)) || break
  done
fi
if ! kill -0 "$SYSTEM_PID" 2>/dev/null; then
  stop_system
  fail "ended by itself"
fi
stop_system
if ((SYSTEM_STATUS != 0)) || ! grep -q "^Stopping...$" "$LOG"; then
  fail "did not stop cleanly"
fi
echo "zudere-test ended with exit code $SYSTEM_STATUS"
LEAVE_LAB_UP=$KEEP
