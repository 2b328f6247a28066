#!/usr/bin/env bash
# The whole system against what users would pick instead, measured end to end in a lab of its own
# (lab/README.md): the same load program runs
#   direct    nothing intercepts it;
#   zudere    zudere-test in the client namespace: preset 3 with location 7 selects the program
#             (named chrome.exe), preset 2 with location 12 (everything) for the DNS figure;
#   ss-redir  the kernel-redirect split tunnel: nat REDIRECT (TCP) and mangle TPROXY (UDP) hand
#             the program's flows to ss-redir, which relays them to ss-server in the world with
#             chacha20-ietf-poly1305 (Debian's shadowsocks-libev, installed if missing).
# The same program also runs where no filter selects it (named load, as a user the peer's rules
# do not take), with each system running as above: what a split tunnel costs everything else.
# The systems take turns within each round, in an order that rotates, so that a busy spell of the
# shared machine falls on each alike. Prints a Markdown table (median and min-max over the rounds,
# ratios of the medians), the CPU time per operation of each system's client and server programs,
# and one JSON line per figure.
#
#   bash bench/system/compare.sh [--rounds N] [--seconds S]
#
# Root is needed. Every load stops after S seconds (default 5) or its count; the peer runs only in
# the lab's namespaces; the namespaces, their rules and every process started here go away on
# exit, Ctrl-C included. ZD_LAB_CLIENT and ZD_LAB_WORLD name the namespaces (default
# zd-bench-client and zd-bench-world).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

usage() {
  echo "usage: bash bench/system/compare.sh [--rounds N] [--seconds S]" >&2
  exit 2
}

ROUNDS=5
FIGURE_SECONDS=5
while (($#)); do
  case $1 in
  --rounds) ROUNDS=${2:-} ;;
  --seconds) FIGURE_SECONDS=${2:-} ;;
  *) usage ;;
  esac
  (($# >= 2)) || usage
  shift 2
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ && $FIGURE_SECONDS =~ ^[1-9][0-9]*$ ]] || usage
((EUID == 0)) || {
  echo "compare.sh: run as root: the lab is made of network namespaces" >&2
  exit 1
}

export ZD_LAB_CLIENT=${ZD_LAB_CLIENT:-zd-bench-client}
export ZD_LAB_WORLD=${ZD_LAB_WORLD:-zd-bench-world}
BUILD=$ROOT/build/release
export ZD_LAB_SERVER=$BUILD/server/location-server
# shellcheck source-path=SCRIPTDIR/../..
source lab/env.sh

# The destination: the lab's web host, served by our own echo on ports of its own.
ECHO_HOST=198.51.100.10
ECHO_PORT=7007
SINK_PORT=7009
DNS_NAME=web.lab
# ss-server listens on the world's end of the link; ss-redir on the client's loopback.
PEER_SERVER=$WORLD4:8388
PEER_CIPHER=chacha20-ietf-poly1305
REDIR_PORT=1081
# The load runs as a user of its own, which is how the kernel redirect picks its flows and not
# ss-redir's own; the other systems run it the same way. The program no system selects runs as
# another.
LOAD_UID=64123
UNSELECTED_UID=64124
# Which of the two the next load is: chrome.exe as LOAD_UID, or load as UNSELECTED_UID.
LOAD_SELECTED=yes
PEER_MARK=0x2a
PEER_TABLE=100

WORK=""
SYSTEM_PID=""
PEER_RULES=no
POLICY=/usr/sbin/policy-rc.d
MADE_POLICY=no

say() { echo "compare.sh: $*" >&2; }

# Debian's package starts and enables a server of its own in the machine's namespace: neither may
# happen here, so starting is denied while it installs and the unit is disabled after.
install_peer() {
  command -v ss-redir >/dev/null && command -v ss-server >/dev/null && return
  say "installing shadowsocks-libev (apt-get), the split tunnel compared against"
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

remove_policy() {
  if [[ $MADE_POLICY == yes ]]; then rm -f "$POLICY"; fi
  MADE_POLICY=no
}

build() {
  [[ -d $BUILD ]] || cmake --preset release >&2
  cmake --build --preset release -j 2 --target zudere-test location-server >&2
  WORK=$(mktemp -d /tmp/zudere-bench.XXXXXX)
  chmod 755 "$WORK"
  local program
  for program in load echo; do
    cc -std=c11 -O2 -Wall -Wextra -Werror -o "$WORK/$program" "bench/system/$program.c"
  done
  # The name preset 3 selects.
  cp "$WORK/load" "$WORK/chrome.exe"
}

in_client() { ip netns exec "$ZD_LAB_CLIENT" "$@"; }

# Many short connections in a row: ports in TIME_WAIT are reused, as on a busy client.
tune_namespaces() {
  local ns
  for ns in "$ZD_LAB_CLIENT" "$ZD_LAB_WORLD"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1 \
      net.ipv4.ip_local_port_range="10000 65000"
  done
}

wait_until() {
  local what=$1 i
  shift
  for ((i = 0; i < 100; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  say "$what did not start"
  exit 1
}

listens() { ip netns exec "$1" ss -Hltn "src $2" | grep -q .; }

# The programs that run throughout are started in the background, each in a session of its own,
# so that Ctrl-C reaches the script and the load, and the script stops the rest in order.
# Neither 'ip netns exec' nor setsid (in a process that leads no group) forks: $! is the
# program's pid.
start_servers() {
  local password
  password=$(head -c 24 /dev/urandom | base64)
  ip netns exec "$ZD_LAB_WORLD" setsid "$WORK/echo" --tcp "$ECHO_HOST:$ECHO_PORT" \
    --udp "$ECHO_HOST:$ECHO_PORT" --sink "$ECHO_HOST:$SINK_PORT" >"$WORK/echo.log" 2>&1 </dev/null &
  start_peer "$ZD_LAB_WORLD" ss-server -s "${PEER_SERVER%:*}" -p "${PEER_SERVER#*:}"
  WORLD_PEER_PID=$!
  start_peer "$ZD_LAB_CLIENT" ss-redir -s "${PEER_SERVER%:*}" -p "${PEER_SERVER#*:}" \
    -b 127.0.0.1 -l "$REDIR_PORT"
  CLIENT_PEER_PID=$!
  wait_until "the echo" listens "$ZD_LAB_WORLD" "$ECHO_HOST:$ECHO_PORT"
  wait_until ss-server listens "$ZD_LAB_WORLD" "$PEER_SERVER"
  wait_until ss-redir listens "$ZD_LAB_CLIENT" "127.0.0.1:$REDIR_PORT"
}

# Starts ss-server or ss-redir in the background in a namespace, with UDP on and the password
# given to both.
start_peer() {
  local ns=$1 program=$2
  shift 2
  ip netns exec "$ns" setsid "$program" "$@" -k "$password" -m "$PEER_CIPHER" -u --no-delay \
    -n 65536 >"$WORK/$program.log" 2>&1 </dev/null &
}

# The kernel redirect of the load's flows: TCP to ss-redir's port, UDP marked on its way out,
# routed back in through the loopback and handed to ss-redir by TPROXY.
add_peer_rules() {
  in_client nft -f - <<EOF
table ip zd_bench_peer {
  chain output_nat {
    type nat hook output priority -100; policy accept;
    meta skuid $LOAD_UID meta l4proto tcp redirect to :$REDIR_PORT
  }
  chain output_mark {
    type route hook output priority -150; policy accept;
    meta skuid $LOAD_UID meta l4proto udp meta mark set $PEER_MARK
  }
  chain prerouting_tproxy {
    type filter hook prerouting priority -150; policy accept;
    meta mark $PEER_MARK meta l4proto udp tproxy to 127.0.0.1:$REDIR_PORT
  }
}
EOF
  in_client ip rule add fwmark "$PEER_MARK" lookup "$PEER_TABLE"
  in_client ip route add local 0.0.0.0/0 dev lo table "$PEER_TABLE"
  PEER_RULES=yes
}

remove_peer_rules() {
  [[ $PEER_RULES == yes ]] || return 0
  in_client nft delete table ip zd_bench_peer || true
  in_client ip rule del fwmark "$PEER_MARK" lookup "$PEER_TABLE" || true
  in_client ip route flush table "$PEER_TABLE" || true
  PEER_RULES=no
}

# zudere-test reads Enter from a pipe that this script holds, to stop as a user stops it.
start_zudere() {
  local log=$WORK/zudere-test.log
  rm -f "$WORK/enter"
  mkfifo "$WORK/enter"
  ip netns exec "$ZD_LAB_CLIENT" setsid "$BUILD/main/zudere-test" "$@" <"$WORK/enter" \
    >>"$log" 2>&1 &
  SYSTEM_PID=$!
  exec 3>"$WORK/enter"
  local i
  for ((i = 0; i < 100; i++)); do
    if tail -n 5 "$log" | grep -q "Press enter key to stop..."; then return 0; fi
    kill -0 "$SYSTEM_PID" 2>/dev/null || break
    sleep 0.1
  done
  say "zudere-test $* did not start; the end of its log:"
  tail -n 20 "$log" >&2
  exit 1
}

stop_zudere() {
  [[ -n $SYSTEM_PID ]] || return 0
  # Should it have died, the pipe has no reader: that is no reason for this script to die too.
  trap '' PIPE
  echo >&3 || true
  trap - PIPE
  exec 3>&-
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$SYSTEM_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SYSTEM_PID" 2>/dev/null; then
    say "zudere-test did not stop; killing it"
    kill -KILL "$SYSTEM_PID" 2>/dev/null || true
  fi
  wait "$SYSTEM_PID" 2>/dev/null || true
  SYSTEM_PID=""
  echo "--- stopped" >>"$WORK/zudere-test.log"
}

cleanup() {
  trap - EXIT INT TERM
  remove_policy
  stop_zudere
  remove_peer_rules
  bash lab/down.sh >/dev/null || say "taking the lab down failed"
  if [[ -n $WORK ]]; then rm -rf "$WORK"; fi
}

# The load program as chrome.exe, run by its own user in the client, bounded in time; its line
# goes to LOAD_OUTPUT. It stays in the foreground, so that Ctrl-C ends it at once; since time-out
# reports that as an ordinary exit, on which the shell does not act, the script ends here.
load() {
  local status=0 uid=$LOAD_UID program=$WORK/chrome.exe
  if [[ $LOAD_SELECTED == no ]]; then
    uid=$UNSELECTED_UID
    program=$WORK/load
  fi
  in_client timeout --foreground -k 5 $((FIGURE_SECONDS + 30)) setpriv --reuid="$uid" \
    --regid="$uid" --clear-groups "$program" "$@" >"$WORK/load.out" || status=$?
  if ((status == 130 || status == 143)); then exit "$status"; fi
  LOAD_OUTPUT=$(<"$WORK/load.out")
  return "$status"
}

# User and system time of a process in clock ticks; 0 when there is none.
cpu_ticks() {
  local pid=$1
  [[ -n $pid ]] || {
    echo 0
    return
  }
  echo $(($(lab_proc_field "$pid" 14 || echo 0) + $(lab_proc_field "$pid" 15 || echo 0)))
}

# The path check, by what the destination saw: the client's own address means direct.
check_path() {
  local system=$1 answer tcp udp
  load peer "$ECHO_HOST" "$ECHO_PORT" || true
  answer=$LOAD_OUTPUT
  tcp=$(sed -n 's/.*"tcp": "peer \([^ ]*\) .*/\1/p' <<<"$answer")
  udp=$(sed -n 's/.*"udp": "peer \([^ ]*\) .*/\1/p' <<<"$answer")
  if [[ -z $tcp || -z $udp ]]; then
    say "round $ROUND, $system: no echo ($answer); its figures are left out"
    return 1
  fi
  local direct=no
  if [[ $system == direct || $LOAD_SELECTED == no ]]; then direct=yes; fi
  if [[ $direct == yes && ($tcp != "$CLIENT4" || $udp != "$CLIENT4") ||
    $direct == no && ($tcp == "$CLIENT4" || $udp == "$CLIENT4") ]]; then
    say "round $ROUND, $system: the destination saw TCP from $tcp, UDP from $udp;" \
      "its figures are left out"
    return 1
  fi
}

# Runs one figure and appends "system figure round client_ticks server_ticks json" to RESULTS.
measure() {
  local system=$1 figure=$2
  shift 2
  local client_before server_before
  client_before=$(cpu_ticks "$CLIENT_PID")
  server_before=$(cpu_ticks "$SERVER_PID")
  if ! load "$@"; then
    say "round $ROUND, $system, $figure: the load failed"
    return 0
  fi
  echo "$system $figure $ROUND $(($(cpu_ticks "$CLIENT_PID") - client_before))" \
    "$(($(cpu_ticks "$SERVER_PID") - server_before)) $LOAD_OUTPUT" >>"$RESULTS"
  echo "  $system $figure: $LOAD_OUTPUT" >&2
}

# The figures that go through preset 3 (or the peer's redirect, or nothing).
measure_program_figures() {
  local system=$1 s=(--seconds "$FIGURE_SECONDS")
  check_path "$system" || return 0
  measure "$system" tcp_rate tcp-rate "$ECHO_HOST" "$ECHO_PORT" --workers 4 "${s[@]}" \
    --count 400000
  measure "$system" tcp_p50 tcp-latency "$ECHO_HOST" "$ECHO_PORT" --hold 7 "${s[@]}" \
    --count 100000
  measure "$system" tcp_p50_1000 tcp-latency "$ECHO_HOST" "$ECHO_PORT" --hold 1000 "${s[@]}" \
    --count 100000
  measure "$system" udp_rate udp-rate "$ECHO_HOST" "$ECHO_PORT" --size 64 "${s[@]}" \
    --count 1000000
  measure "$system" stream stream "$ECHO_HOST" "$SINK_PORT" "${s[@]}" --count 1073741824
}

# The program that no filter selects, while the system runs as for the figures above.
measure_unselected_figures() {
  local system=$1 s=(--seconds "$FIGURE_SECONDS")
  LOAD_SELECTED=no
  if check_path "$system"; then
    measure "$system" unselected_tcp_rate tcp-rate "$ECHO_HOST" "$ECHO_PORT" --workers 4 \
      "${s[@]}" --count 400000
    measure "$system" unselected_tcp_latency tcp-latency "$ECHO_HOST" "$ECHO_PORT" --hold 7 \
      "${s[@]}" --count 100000
    measure "$system" unselected_udp_rate udp-rate "$ECHO_HOST" "$ECHO_PORT" --size 64 \
      "${s[@]}" --count 1000000
  fi
  LOAD_SELECTED=yes
}

# DNS queries, each from a socket of its own as a stub resolver sends them, then all from one;
# and whether the lab DNS saw any come from the client itself.
measure_dns() {
  local system=$1 log=$LAB_RUN/dnsmasq.log s=(--name "$DNS_NAME" --seconds "$FIGURE_SECONDS")
  local before direct_queries
  before=$(wc -l <"$log")
  measure "$system" dns_rate dns-rate "$DNS4" 53 "${s[@]}" --count 1000000
  measure "$system" dns_rate_one_socket dns-rate "$DNS4" 53 "${s[@]}" --count 1000000 --one-socket
  direct_queries=$(tail -n +$((before + 1)) "$log" |
    grep -c "query\[A\] $DNS_NAME from $CLIENT4$") || true
  if [[ $system != direct && $direct_queries != 0 ||
    $system == direct && $direct_queries == 0 ]]; then
    say "round $ROUND, $system: the lab DNS saw $direct_queries queries from the client itself;" \
      "these DNS figures are left out"
    sed -i "/^$system dns_rate[a-z_]* $ROUND /d" "$RESULTS"
  fi
}

run_direct() {
  CLIENT_PID="" SERVER_PID=""
  measure_program_figures direct
  measure_unselected_figures direct
  measure_dns direct
}

run_zudere() {
  read -r SERVER_PID _ <"$LAB_RUN/location-server.pid"
  start_zudere 3 7
  CLIENT_PID=$SYSTEM_PID
  measure_program_figures zudere
  measure_unselected_figures zudere
  stop_zudere
  start_zudere 2 12
  CLIENT_PID=$SYSTEM_PID
  measure_dns zudere
  stop_zudere
}

run_peer() {
  CLIENT_PID=$CLIENT_PEER_PID SERVER_PID=$WORLD_PEER_PID
  add_peer_rules
  measure_program_figures ss-redir
  measure_unselected_figures ss-redir
  measure_dns ss-redir
  remove_peer_rules
}

trap cleanup EXIT
trap 'exit 130' INT TERM
install_peer
build
bash lab/up.sh >&2
tune_namespaces
start_servers
RESULTS=$WORK/results
touch "$RESULTS"

SYSTEMS=(direct zudere peer)
for ((ROUND = 1; ROUND <= ROUNDS; ROUND++)); do
  for ((i = 0; i < ${#SYSTEMS[@]}; i++)); do
    system=${SYSTEMS[(i + ROUND - 1) % ${#SYSTEMS[@]}]}
    say "round $ROUND/$ROUNDS: $system"
    "run_$system"
  done
done

python3 bench/system/report.py --clock-ticks "$(getconf CLK_TCK)" --rounds "$ROUNDS" \
  --seconds "$FIGURE_SECONDS" <"$RESULTS"
