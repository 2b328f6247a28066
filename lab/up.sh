#!/usr/bin/env bash
# Brings the lab up: the client and world namespaces, their link and routes, and the world's
# servers (location-server, dnsmasq, web and echo services). Whatever an earlier run left is
# removed first, so running it again, after a crash too, gives a fresh lab.
#
# Environment: ZD_LAB_CLIENT, ZD_LAB_WORLD (namespace names, default zd-client and zd-world);
# ZD_LAB_SERVER (the location-server binary, default the newest one under build/);
# ZD_LAB_LOCATIONS_DOWN (location ids to leave without a server, blank-separated).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/env.sh"

find_server() {
  if [[ -n ${ZD_LAB_SERVER:-} ]]; then
    echo "$ZD_LAB_SERVER"
    return
  fi
  # shellcheck disable=SC2012 # build paths have no blanks
  ls -t "$LAB_DIR"/../build/*/server/location-server 2>/dev/null | head -n 1
}

check_tools() {
  lab_require_root
  [[ $ZD_LAB_CLIENT != "$ZD_LAB_WORLD" ]] || lab_die "the client and world need two names"
  local tool
  for tool in dnsmasq /usr/bin/python3 dig ss; do
    command -v "$tool" >/dev/null || lab_die "$tool is missing: run scripts/install-deps.sh"
  done
  local id
  for id in $ZD_LAB_LOCATIONS_DOWN; do
    [[ -n $(lab_location_address "$id") ]] || lab_die "no location $id to leave down"
  done
  SERVER=$(find_server)
  [[ -n $SERVER && -x $SERVER ]] ||
    lab_die "no location-server: build it (cmake --build build/dev --target location-server)" \
      "or set ZD_LAB_SERVER"
}

make_namespaces() {
  ip netns add "$ZD_LAB_CLIENT"
  ip netns add "$ZD_LAB_WORLD"
  # Both ends are created in place: the link never appears in the machine's own namespace.
  ip link add "$CLIENT_IF" netns "$ZD_LAB_CLIENT" type veth peer name "$WORLD_IF" \
    netns "$ZD_LAB_WORLD"
}

set_up_client() {
  local c=(ip -n "$ZD_LAB_CLIENT")
  "${c[@]}" link set lo up
  "${c[@]}" addr add "$CLIENT4/24" dev "$CLIENT_IF"
  "${c[@]}" addr add "$CLIENT6/64" dev "$CLIENT_IF" nodad
  "${c[@]}" link set "$CLIENT_IF" up
  # The world is the client's whole internet; the world itself has no way further.
  "${c[@]}" route add default via "$WORLD4" dev "$CLIENT_IF"
  "${c[@]}" -6 route add default via "$WORLD6" dev "$CLIENT_IF"

  mkdir -p "/etc/netns/$ZD_LAB_CLIENT"
  echo "nameserver $DNS4" >"/etc/netns/$ZD_LAB_CLIENT/resolv.conf"
}

set_up_world() {
  local w=(ip -n "$ZD_LAB_WORLD") address hosts
  "${w[@]}" link set lo up
  "${w[@]}" addr add "$WORLD4/24" dev "$WORLD_IF"
  "${w[@]}" addr add "$WORLD6/64" dev "$WORLD_IF" nodad
  "${w[@]}" link set "$WORLD_IF" up
  mapfile -t hosts < <(lab_hosts 4)
  for address in "${LOCATIONS[@]}" "$DNS4" "${hosts[@]}"; do
    "${w[@]}" addr add "$address/32" dev lo
  done
  mapfile -t hosts < <(lab_hosts 6)
  for address in "${LOCATIONS6[@]}" "$DNS6" "${hosts[@]}"; do
    "${w[@]}" addr add "$address/128" dev lo nodad
  done
}

# Starts a world process in the background with its output in <name>.log and its pid and start
# time in <name>.pid, which down.sh reads.
start_in_world() {
  local name=$1
  shift
  ip netns exec "$ZD_LAB_WORLD" "$@" </dev/null >>"$LAB_RUN/$name.log" 2>&1 &
  echo "$! $(lab_start_time $!)" >"$LAB_RUN/$name.pid"
}

# Whether a CNAME of the lab points at name $1.
lab_alias_target() {
  local entry alias target
  for entry in "${LAB_ALIASES[@]}"; do
    read -r alias target <<<"$entry"
    if [[ $target == "$1" ]]; then return 0; fi
  done
  return 1
}

write_dnsmasq_conf() {
  local entry name v4 v6 target
  {
    echo "no-resolv"
    echo "no-hosts"
    echo "no-poll"
    echo "bind-interfaces"
    echo "listen-address=$DNS4"
    echo "listen-address=$DNS6"
    echo "user=root"
    echo "pid-file="
    echo "log-queries"
    echo "log-facility=$LAB_RUN/dnsmasq.log"
    # Unknown .lab names get a clear "no such name"; the rest of the world gets refused.
    echo "local=/lab/"
    for entry in "${LAB_NAMES[@]}"; do
      read -r name v4 v6 <<<"$entry"
      if lab_alias_target "$name"; then
        # A CNAME can only point at a host record.
        echo "host-record=$name,$v4,$v6"
      elif [[ $v4 != - && $v6 != - ]]; then
        echo "address=/$name/$v4"
        echo "address=/$name/$v6"
      else
        # address= would deny the other family with "no such name"; a host record says "no
        # data", as a real one-family host does.
        if [[ $v4 == - ]]; then echo "host-record=$name,$v6"; else echo "host-record=$name,$v4"; fi
      fi
    done
    for entry in "${LAB_ALIASES[@]}"; do
      read -r name target <<<"$entry"
      echo "cname=$name,$target"
    done
  } >"$LAB_RUN/dnsmasq.conf"
}

# The location addresses that get a server: all but those left down.
serving_locations() {
  local address id down
  for address in "${LOCATIONS[@]}"; do
    down=no
    for id in $ZD_LAB_LOCATIONS_DOWN; do
      if [[ $(lab_location_address "$id") == "$address" ]]; then down=yes; fi
    done
    if [[ $down == no ]]; then echo "$address"; fi
  done
}

start_servers() {
  local listen=() policy=() address hosts
  for address in $(serving_locations); do listen+=(--listen "$address:$LOCATION_PORT"); done
  # A location server with an egress policy takes the world's hosts for its own addresses and
  # refuses private ranges: the lab's internet and its private hosts, which stand for hosts on
  # the location's side, are allowed; the locations' own addresses stay refused.
  if "$SERVER" --help 2>/dev/null | grep -q -- --allow; then
    policy=(--allow "$INTERNET4" --allow "$INTERNET6")
    for address in $(lab_hosts 4); do policy+=(--allow "$address"); done
  fi
  start_in_world location-server "$SERVER" "${listen[@]}" "${policy[@]}" --dns "$DNS4"

  write_dnsmasq_conf
  start_in_world dnsmasq dnsmasq --keep-in-foreground --conf-file="$LAB_RUN/dnsmasq.conf"

  mapfile -t hosts < <(lab_hosts 4; lab_hosts 6)
  start_in_world services /usr/bin/python3 "$LAB_DIR/services.py" --web "$WEB_PORTS" \
    --tcp-echo "$TCP_ECHO_PORTS" --udp-echo "$UDP_ECHO_PORTS" \
    --udp-group-echo "$WORLD4:$GROUP_ECHO_PORT" --ready "$LAB_RUN/services.ready" \
    "${hosts[@]}"
}

# Waits up to 10 s for a check to pass; shows the log of what did not start.
wait_for() {
  local what=$1 log=$2
  shift 2
  local i
  for ((i = 0; i < 100; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "lab: $what did not start; the end of $log:" >&2
  tail -n 20 "$LAB_RUN/$log" >&2 || true
  return 1
}

locations_listen() {
  (($(ip netns exec "$ZD_LAB_WORLD" ss -Hltn "sport = :$LOCATION_PORT" | wc -l) ==
    $(serving_locations | wc -l)))
}

dns_answers() {
  local first
  read -r first _ <<<"${LAB_NAMES[0]}"
  ip netns exec "$ZD_LAB_WORLD" dig +short +time=1 +tries=1 "@$DNS4" "$first" | grep -q .
}

# A lab that did not come up whole, interrupted included, is taken down again.
undo_unless_up() {
  if [[ ${lab_up:-} != yes ]]; then
    echo "lab: bringing up failed; tearing down" >&2
    bash "$LAB_DIR/down.sh" >/dev/null
  fi
}

check_tools
bash "$LAB_DIR/down.sh" >/dev/null
trap undo_unless_up EXIT
mkdir -p "$LAB_RUN"
make_namespaces
set_up_client
set_up_world
start_servers
wait_for location-server location-server.log locations_listen
wait_for dnsmasq dnsmasq.log dns_answers
wait_for services services.log test -s "$LAB_RUN/services.ready"
lab_up=yes

echo "lab up: client namespace $ZD_LAB_CLIENT ($CLIENT4, $CLIENT6)," \
  "world namespace $ZD_LAB_WORLD; logs in $LAB_RUN"
if [[ -n $ZD_LAB_LOCATIONS_DOWN ]]; then echo "lab: no server for location $ZD_LAB_LOCATIONS_DOWN"; fi
