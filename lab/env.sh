# shellcheck shell=bash disable=SC2034
# The lab's names, addresses and helpers, shared by its scripts. Sourced, not run.
#
# Two network namespaces joined by one veth pair: the client runs the system and the
# applications, the world holds every server they talk to. Other pairs can run beside a user's
# lab by setting ZD_LAB_CLIENT and ZD_LAB_WORLD.

ZD_LAB_CLIENT=${ZD_LAB_CLIENT:-zd-client}
ZD_LAB_WORLD=${ZD_LAB_WORLD:-zd-world}

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB_RUN=/run/zudere-lab/$ZD_LAB_WORLD

# The veth pair; both ends are made inside their namespaces, so no name clashes between pairs.
CLIENT_IF=c0
WORLD_IF=w0
CLIENT4=192.0.2.2
WORLD4=192.0.2.1
CLIENT6=2001:db8:ff::2
WORLD6=2001:db8:ff::1

# The catalogue's location ids and their server addresses, in the same order: location n (1-22)
# is 203.0.113.n, 1019 and 1020 are .119 and .120. Each location also has an IPv6 address with the
# same last number, from which a location server may reach IPv6 destinations.
LOCATION_IDS=({1..22} 1019 1020)
LOCATIONS=(203.0.113.{1..22} 203.0.113.119 203.0.113.120)
LOCATIONS6=(2001:db8:113::{1..22} 2001:db8:113::119 2001:db8:113::120)
LOCATION_PORT=1080
# Location ids whose address is up but has no server, blank-separated: what a client meets when
# its location is down.
ZD_LAB_LOCATIONS_DOWN=${ZD_LAB_LOCATIONS_DOWN:-}

DNS4=198.51.100.53
DNS6=2001:db8:1::53
# The ranges of the world's public destination hosts and its DNS server: the lab's internet.
INTERNET4=198.51.100.0/24
INTERNET6=2001:db8:1::/64

# Names the lab DNS answers, each with its IPv4 and IPv6 address ("-" for none). A name with both
# also covers its sub-domains; one with a single family, or that an alias points at, is a host
# record of that name alone.
LAB_NAMES=(
  "web.lab 198.51.100.10 2001:db8:1::10"                       # the plain web and echo host
  "bbc.co.uk 198.51.100.20 2001:db8:1::20"                     # the streaming preset's domains
  "bbci.co.uk 198.51.100.21 2001:db8:1::21"
  "vod-dash-uk-live.akamaized.net 198.51.100.22 2001:db8:1::22"
  "mapped.bbc.co.uk 198.51.100.24 ::ffff:198.51.100.24"        # an IPv4-mapped IPv6 answer
  "edge.cdn.lab 198.51.100.25 2001:db8:1::25"                  # where cdn.bbc.co.uk points
  "akamaized.net 198.51.100.23 2001:db8:1::23"                 # its neighbours, not selected
  "news.lab 198.51.100.30 2001:db8:1::30"                      # selected by no preset
  "tracker.lab 198.51.100.40 2001:db8:1::40"                   # where torrent programs go
  "nas.lab 10.1.2.3 -"                                         # private ranges, only in the lab
  "intranet.lab 172.16.5.5 -"
  "printer.lab 192.168.7.7 -"
)

# Names the lab DNS answers with a CNAME record to a name above (exactly that name).
LAB_ALIASES=(
  "cdn.bbc.co.uk edge.cdn.lab"
)

# Every destination address runs every service.
WEB_PORTS=80
TCP_ECHO_PORTS=7,25,465,587
UDP_ECHO_PORTS=7
# Answers the discovery group and broadcasts that reach the world's end of the link.
GROUP_ECHO_PORT=1900

# The server address of location id $1, or nothing for an id the catalogue does not have.
lab_location_address() {
  local i
  for i in "${!LOCATION_IDS[@]}"; do
    if [[ ${LOCATION_IDS[i]} == "$1" ]]; then echo "${LOCATIONS[i]}"; fi
  done
}

# The id of the location that address $1 (IPv4 or IPv6) belongs to, or nothing.
lab_location_id() {
  local i
  for i in "${!LOCATION_IDS[@]}"; do
    if [[ ${LOCATIONS[i]} == "$1" || ${LOCATIONS6[i]} == "$1" ]]; then echo "${LOCATION_IDS[i]}"; fi
  done
}

# The location addresses that the client's kernel has seen it connect to (TCP) or send to (UDP,
# protocol $1) on the location port, one "ADDRESS PORT" (the client's source port) a line.
lab_tunnel_connections() {
  # The original direction of an entry: from the client to a location's port.
  local original="src=${CLIENT4//./\\.} dst=(203\.0\.113\.[0-9]+) sport=([0-9]+)"
  original+=" dport=$LOCATION_PORT "
  ip netns exec "$ZD_LAB_CLIENT" conntrack -L -p "$1" 2>/dev/null |
    sed -nE "s/^.*$original.*$/\1 \2/p" | sort -u
}

lab_die() {
  echo "lab: $*" >&2
  exit 1
}

lab_require_root() {
  ((EUID == 0)) || lab_die "run as root: network namespaces need it"
  ip netns list >/dev/null 2>&1 || lab_die "'ip netns' does not work here"
}

lab_ns_exists() {
  ip netns list | grep -qE "^$1( |$)"
}

# The destination addresses of one family (4 or 6), one a line.
lab_hosts() {
  local entry name v4 v6
  for entry in "${LAB_NAMES[@]}"; do
    read -r name v4 v6 <<<"$entry"
    if [[ $1 == 4 && $v4 != - ]]; then echo "$v4"; fi
    # An IPv4-mapped address is its IPv4 host's.
    if [[ $1 == 6 && $v6 != - && $v6 != ::ffff:* ]]; then echo "$v6"; fi
  done
}

# Field N (3 or more, numbered as in proc(5)) of a process's stat line; fails when it is gone.
lab_proc_field() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the command name, which may hold blanks.
  read -ra fields <<<"${stat##*) }"
  echo "${fields[$2 - 3]}"
}

# The process's start time since boot, which tells it apart from a later process with its pid.
lab_start_time() {
  lab_proc_field "$1" 22
}

# Those of the pids still running; a zombie waits only for its parent.
lab_alive() {
  local pid state
  for pid in "$@"; do
    state=$(lab_proc_field "$pid" 3) || continue
    if [[ $state != Z ]]; then echo "$pid"; fi
  done
}

# SIGTERM first; whatever is still there after 3 s gets SIGKILL.
lab_end_processes() {
  local pids=("$@") i
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  for ((i = 0; i < 30; i++)); do
    mapfile -t pids < <(lab_alive "${pids[@]}")
    ((${#pids[@]})) || return 0
    sleep 0.1
  done
  echo "lab: killing ${pids[*]}" >&2
  kill -KILL "${pids[@]}" 2>/dev/null
  for ((i = 0; i < 10; i++)); do
    mapfile -t pids < <(lab_alive "${pids[@]}")
    ((${#pids[@]})) || return 0
    sleep 0.1
  done
  echo "lab: still running: ${pids[*]}" >&2
  return 1
}
