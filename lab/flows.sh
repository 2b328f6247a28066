#!/usr/bin/env bash
# Runs the demo's requests from the lab's client namespace with ordinary programs (curl, the same
# curl copied as chrome.exe, dig, a UDP exchange) and prints one line per flow: the program, the
# destination, the path the flow took and the evidence for it.
#
# The evidence is first the peer address the destination saw: the client's own address means
# the flow went direct; a location address (or any other address of the world) means it came
# through the location server, whose log then names the relay; without a log line, a TCP
# connection to a location that the client's kernel saw open during the flow names the location.
# A flow with no answer was blocked.
# Environment: ZD_LAB_CLIENT, ZD_LAB_WORLD as for up.sh.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/env.sh"
lab_require_root
lab_ns_exists "$ZD_LAB_CLIENT" || lab_die "the lab is not up: run lab/up.sh"

SERVER_LOG=$LAB_RUN/location-server.log
DNS_LOG=$LAB_RUN/dnsmasq.log
CHROME=$LAB_RUN/bin/chrome.exe
FORMAT="%-11s %-38s %-24s %s\n"

in_client() {
  ip netns exec "$ZD_LAB_CLIENT" "$@"
}

log_size() {
  stat -c %s "$1" 2>/dev/null || echo 0
}

# The lines a log gained since it had `size` bytes.
log_since() {
  tail -c "+$(($2 + 1))" "$1" 2>/dev/null
}

# The client's TCP connections to location servers that the kernel tracks, "dst=ADDRESS sport=PORT"
# one a line: a flow that adds one went through the tunnel client to that location.
location_connections() {
  in_client conntrack -L -p tcp 2>/dev/null |
    grep -oE "dst=203\.0\.113\.[0-9]+ sport=[0-9]+ dport=$LOCATION_PORT" | sort -u
}

# The catalogue id of a location address, or nothing.
location_of() {
  case $1 in
  203.0.113.119) echo 1019 ;;
  203.0.113.120) echo 1020 ;;
  203.0.113.*) echo "${1##*.}" ;;
  esac
}

# Prints "outcome|evidence" from the peer the destination saw (empty: no answer), the relay log
# lines about the flow and the program's own error text.
judge() {
  local peer=$1 relay=$2 error=$3 location address
  if [[ -z $peer ]]; then
    if [[ -n $relay ]]; then
      echo "failed in the tunnel|${relay}"
    else
      echo "blocked|${error:-no answer}"
    fi
    return
  fi
  if [[ $peer == "$CLIENT4" || $peer == "$CLIENT6" ]]; then
    echo "direct|destination saw $peer (the client)"
    return
  fi
  location=$(location_of "$peer")
  if [[ -z $location ]]; then
    # The server's own connection may carry another address; its log names the location.
    while read -r address; do
      location=$(location_of "$address")
      [[ -n $location ]] && break
    done < <(grep -oE '203\.0\.113\.[0-9]+' <<<"$relay")
  fi
  echo "tunnel${location:+ via location $location}|destination saw $peer${relay:+; $relay}"
}

# flow PROGRAM DESTINATION TARGET KIND COMMAND...: runs the command in the client namespace and
# prints its line. KIND says where the peer shows: "reply" (the "peer" line of a web or echo
# answer; TARGET is the destination's addresses, blank-separated, to find its relay) or "dns"
# (the DNS server's query log; TARGET is the name asked).
flow() {
  local program=$1 destination=$2 target=$3 kind=$4
  shift 4
  local server_at dns_at output status peer relay result patterns=() address tunnels opened
  for address in $target; do patterns+=(-e "$address"); done
  server_at=$(log_size "$SERVER_LOG")
  dns_at=$(log_size "$DNS_LOG")
  tunnels=$(location_connections)
  output=$(in_client "$@" 2>&1)
  status=$?
  sleep 0.2 # lets the servers write their lines
  opened=$(comm -13 <(echo "$tunnels") <(location_connections) | grep -m 1 -oE '203\.0\.113\.[0-9]+')
  if [[ $kind == dns ]]; then
    peer=$(log_since "$DNS_LOG" "$dns_at" | grep -oE "query\[[A-Z]+\] $target from [0-9a-f.:]+" |
      tail -n 1 | awk '{print $4}')
    ((status == 0)) && [[ -n $output ]] || peer=""
    relay=$(log_since "$SERVER_LOG" "$server_at" | grep -E 'relay dns' | tail -n 1)
  else
    peer=$(grep -m 1 -oE '^peer [0-9a-f.:]+' <<<"$output" | awk '{print $2}')
    relay=$(log_since "$SERVER_LOG" "$server_at" | grep -E 'relay (tcp|udp)' |
      grep -F "${patterns[@]}" | tail -n 1)
  fi
  relay=${relay#*relay } relay=${relay:+relay $relay}
  if [[ -z $relay && -n $opened ]]; then
    relay="the client's tunnel connected to $opened:$LOCATION_PORT"
  fi
  result=$(judge "$peer" "$relay" "$(tail -n 1 <<<"$output")")
  # shellcheck disable=SC2059
  printf "$FORMAT" "$program" "$destination" "${result%%|*}" "${result#*|}"
  LAST_OUTPUT=$output
}

mkdir -p "$(dirname "$CHROME")"
cp "$(command -v curl)" "$CHROME"
CURL=(curl -sS --max-time 5)
DIG=(dig +short +time=2 +tries=1)

# shellcheck disable=SC2059
printf "$FORMAT" program destination path evidence
WEB="198.51.100.10 2001:db8:1::10"
flow curl "http://web.lab/" "$WEB" reply "${CURL[@]}" http://web.lab/
flow chrome.exe "http://web.lab/" "$WEB" reply "$CHROME" -sS --max-time 5 http://web.lab/
flow curl "http://[2001:db8:1::10]/" 2001:db8:1::10 reply "${CURL[@]}" "http://[2001:db8:1::10]/"

flow dig "www.bbc.co.uk (name)" www.bbc.co.uk dns "${DIG[@]}" www.bbc.co.uk A
answer=$(grep -m 1 -E '^[0-9.]+$' <<<"$LAST_OUTPUT")
if [[ -n $answer ]]; then
  flow curl "http://www.bbc.co.uk/ ($answer)" "$answer" reply \
    "${CURL[@]}" -H "Host: www.bbc.co.uk" "http://$answer/"
fi
flow dig "news.lab (name)" news.lab dns "${DIG[@]}" news.lab A

flow python3 "udp echo 198.51.100.10:7" 198.51.100.10 reply \
  /usr/bin/python3 "$LAB_DIR/probe.py" udp 198.51.100.10 7
flow python3 "tcp 198.51.100.10:25 (mail)" 198.51.100.10 reply \
  /usr/bin/python3 "$LAB_DIR/probe.py" tcp 198.51.100.10 25
flow curl "http://printer.lab/ (192.168.7.7)" 192.168.7.7 reply \
  "${CURL[@]}" http://192.168.7.7/
