#!/usr/bin/env bash
# hosts.sh up|down: network namespaces that stand for separate machines joined by a routed
# network, to try zudere with a location server of one's own:
#
#   zd-home    a client host on a home network, 192.0.2.10/24, its router 192.0.2.1
#   zd-vps     the server host, 198.51.100.20/24 (a public address; no location of the
#              built-in catalogue), its router 198.51.100.1
#   zd-net     the router between them, forwarding without NAT, and the internet behind it:
#              a web site at 198.18.0.80 that answers every request with the address it saw
#
# Each host has its own address and a default route through the router, nothing else: what
# crosses from one to another is routed as between machines. `up` removes what an earlier run
# left first; `down` ends every process in the namespaces and removes them, safe to run twice.
#
# Environment: ZD_HOSTS, the names' prefix (default zd); ZD_HOSTS_CLIENTS, how many client hosts
# (default 1): the second is <prefix>-home2 at 192.0.2.11, and so on.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/env.sh"

PREFIX=${ZD_HOSTS:-zd}
CLIENTS=${ZD_HOSTS_CLIENTS:-1}
NET=$PREFIX-net
VPS=$PREFIX-vps
RUN=/run/zudere-lab/$NET

HOME_ROUTER=192.0.2.1
VPS_ADDRESS=198.51.100.20
VPS_ROUTER=198.51.100.1
WEB_ADDRESS=198.18.0.80

# The client hosts' names, one a line.
client_hosts() {
  local i
  echo "$PREFIX-home"
  for ((i = 2; i <= CLIENTS; i++)); do echo "$PREFIX-home$i"; done
}

down() {
  local pids=() ns status=0
  # Client hosts beyond the count given may be left by a run with more.
  mapfile -t pids < <(
    ip netns list | sed -nE "s/^($PREFIX-(home[0-9]*|net|vps))( .*)?$/\1/p" |
      while read -r ns; do ip netns pids "$ns"; done | sort -un
  )
  lab_end_processes "${pids[@]}" || status=1
  ip netns list | sed -nE "s/^($PREFIX-(home[0-9]*|net|vps))( .*)?$/\1/p" |
    while read -r ns; do ip netns del "$ns"; done || status=1
  rm -rf "$RUN"
  rmdir /run/zudere-lab 2>/dev/null || true
  return $status
}

# link HOST HOST_IF ROUTER_IF: a veth pair between a host and the router, both ends made in
# their namespaces, so that it never shows in the machine's own.
link() {
  ip link add "$3" netns "$NET" type veth peer name "$2" netns "$1"
  ip -n "$1" link set lo up
  ip -n "$1" link set "$2" up
}

up() {
  local i=0 host
  ((CLIENTS >= 1 && CLIENTS <= 50)) || lab_die "ZD_HOSTS_CLIENTS must be 1 to 50"
  ip netns add "$NET"
  ip -n "$NET" link set lo up
  ip netns exec "$NET" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$NET" link add lan type bridge
  ip -n "$NET" addr add "$HOME_ROUTER/24" dev lan
  ip -n "$NET" link set lan up

  for host in $(client_hosts); do
    ip netns add "$host"
    link "$host" eth0 "lan$i"
    ip -n "$NET" link set "lan$i" master lan up
    ip -n "$host" addr add "192.0.2.$((10 + i))/24" dev eth0
    ip -n "$host" route add default via "$HOME_ROUTER"
    i=$((i + 1))
  done

  ip netns add "$VPS"
  link "$VPS" eth0 wan
  ip -n "$NET" addr add "$VPS_ROUTER/24" dev wan
  ip -n "$NET" link set wan up
  ip -n "$VPS" addr add "$VPS_ADDRESS/24" dev eth0
  ip -n "$VPS" route add default via "$VPS_ROUTER"

  ip -n "$NET" addr add "$WEB_ADDRESS/32" dev lo
  mkdir -p "$RUN"
  ip netns exec "$NET" /usr/bin/python3 "$LAB_DIR/services.py" --web 80 \
    --ready "$RUN/services.ready" "$WEB_ADDRESS" </dev/null >>"$RUN/services.log" 2>&1 &
  for ((i = 0; i < 100; i++)); do
    if [[ -s $RUN/services.ready ]]; then break; fi
    sleep 0.1
  done
  [[ -s $RUN/services.ready ]] || lab_die "the web site did not start: $(tail -n 5 "$RUN/services.log")"
}

# A run that did not come up whole, interrupted included, is taken down again.
undo_unless_up() {
  if [[ ${hosts_up:-} != yes ]]; then
    echo "hosts: bringing up failed; tearing down" >&2
    down
  fi
}

lab_require_root
case ${1:-} in
up)
  command -v /usr/bin/python3 >/dev/null || lab_die "python3 is missing: run scripts/install-deps.sh"
  down
  trap undo_unless_up EXIT
  up
  hosts_up=yes
  echo "hosts up: $(client_hosts | tr '\n' ' ')($(seq -s ', ' -f '192.0.2.%g' 10 $((9 + CLIENTS)))), $VPS ($VPS_ADDRESS)," \
    "$NET (the router, web site $WEB_ADDRESS); its log: $RUN/services.log"
  ;;
down)
  down
  echo "hosts down: $PREFIX-home*, $VPS, $NET"
  ;;
*) lab_die "usage: hosts.sh up|down" ;;
esac
