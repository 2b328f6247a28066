#!/usr/bin/env bash
# Runs the demo's requests from the lab's client namespace with ordinary programs (curl, copies of
# curl named as other programs, dig, one TCP or UDP exchange) and prints one line per flow: the
# program, the destination, the path the flow took and the evidence for it.
#
# The evidence is the address the destination saw. The client's own address means the flow went
# direct; a location's address names the location whose server carried it. A location server
# that reaches the destination from another address of the world (the destination's own, for
# one in its namespace) still shows that the flow did not come from the client; the location is
# then the one the client's kernel saw the tunnel connect or send to during the flow. A flow with
# no answer was blocked, or failed in the tunnel when the tunnel was used.
# Environment: ZD_LAB_CLIENT, ZD_LAB_WORLD as for up.sh.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/env.sh"
lab_require_root
lab_ns_exists "$ZD_LAB_CLIENT" || lab_die "the lab is not up: run lab/up.sh"

DNS_LOG=$LAB_RUN/dnsmasq.log
FORMAT="%-16s %-38s %-25s %s\n"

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

# Its arguments joined with " and ".
join_and() {
  local text=$1
  shift
  for item; do text+=" and $item"; done
  echo "$text"
}

# Prints "path|evidence". peer: the address the destination saw (empty: no answer); seer: who saw
# it ("destination", "DNS server"); targets: the destination's own addresses; opened: the tunnel
# connections the client made during the flow ("ADDRESS PORT" lines); error: the program's text.
judge() {
  local peer=$1 seer=$2 targets=$3 opened=$4 error=$5 location saw address
  local ids=() names=() tunnel="" via=""
  while read -r address _; do
    [[ -n $address ]] || continue
    ids+=("$(lab_location_id "$address")")
    names+=("$address (location ${ids[-1]})")
  done <<<"$opened"
  if ((${#ids[@]})); then
    tunnel="the client's tunnel went to $(join_and "${names[@]}")"
    via=" via location $(join_and "${ids[@]}")"
  fi
  if [[ -z $peer ]]; then
    if [[ -n $tunnel ]]; then
      echo "failed${via:- in the tunnel}|no answer (${error:-none}); $tunnel"
    else
      echo "blocked|no answer (${error:-none})"
    fi
  elif [[ $peer == "$CLIENT4" || $peer == "$CLIENT6" ]]; then
    echo "direct|$seer saw $peer (the client)"
  elif location=$(lab_location_id "$peer") && [[ -n $location ]]; then
    echo "tunnel via location $location|$seer saw $peer (location $location)"
  else
    if grep -qxF "$peer" <<<"${targets// /$'\n'}"; then
      saw="$seer saw its own address $peer, not the client"
    else
      saw="$seer saw $peer, an address of the world, not the client"
    fi
    echo "tunnel$via|$saw${tunnel:+; $tunnel}"
  fi
}

# flow PROGRAM DESTINATION TARGETS KIND COMMAND...: runs the command in the client namespace and
# prints its line. TARGETS are the destination's addresses, blank-separated. KIND says how the
# flow travels and where its peer shows: "tcp" or "udp" (the "peer" line of a web or echo
# answer) or "dns" (UDP, in the DNS server's query log; the destination is "NAME (name)").
flow() {
  local program=$1 destination=$2 targets=$3 kind=$4
  shift 4
  local proto=tcp seer=destination dns_at tunnels output status peer opened result
  if [[ $kind != tcp ]]; then proto=udp; fi
  dns_at=$(log_size "$DNS_LOG")
  tunnels=$(lab_tunnel_connections "$proto")
  output=$(in_client "$@" 2>&1)
  status=$?
  opened=$(comm -13 <(echo "$tunnels") <(lab_tunnel_connections "$proto") | sort -uk1,1)
  if [[ $kind == dns ]]; then
    seer="DNS server"
    sleep 0.2 # lets the DNS server write its line
    peer=$(log_since "$DNS_LOG" "$dns_at" |
      grep -oE "query\[[A-Z]+\] ${destination% (name)} from [0-9a-f.:]+" |
      tail -n 1 | awk '{print $4}')
    ((status == 0)) && [[ -n $output ]] || peer=""
  else
    peer=$(grep -m 1 -oE '^peer [0-9a-f.:]+' <<<"$output" | awk '{print $2}')
  fi
  result=$(judge "$peer" "$seer" "$targets" "$opened" "$(tail -n 1 <<<"$output")")
  # shellcheck disable=SC2059
  printf "$FORMAT" "$program" "$destination" "${result%%|*}" "${result#*|}"
  LAST_OUTPUT=$output
}

# Copies of curl under the names presets select by: a browser and a torrent program.
mkdir -p "$LAB_RUN/bin"
for name in chrome.exe qbittorrent.exe; do cp "$(command -v curl)" "$LAB_RUN/bin/$name"; done
CHROME=$LAB_RUN/bin/chrome.exe
TORRENT=$LAB_RUN/bin/qbittorrent.exe
# Each row names its address family, so that the table is the same from run to run.
CURL_OPTIONS=(-sS --max-time 5)
DIG=(dig +short +time=2 +tries=1)
PROBE=(/usr/bin/python3 "$LAB_DIR/probe.py")
WEB="198.51.100.10 2001:db8:1::10"
TRACKER="198.51.100.40 2001:db8:1::40"
BBC="198.51.100.20 2001:db8:1::20"

# shellcheck disable=SC2059
printf "$FORMAT" program destination path evidence
flow curl "http://web.lab/ (IPv4)" "$WEB" tcp curl -4 "${CURL_OPTIONS[@]}" http://web.lab/
flow chrome.exe "http://web.lab/ (IPv4)" "$WEB" tcp \
  "$CHROME" -4 "${CURL_OPTIONS[@]}" http://web.lab/
flow curl "http://web.lab/ (IPv6)" "$WEB" tcp curl -6 "${CURL_OPTIONS[@]}" http://web.lab/
flow chrome.exe "http://web.lab/ (IPv6)" "$WEB" tcp \
  "$CHROME" -6 "${CURL_OPTIONS[@]}" http://web.lab/
flow qbittorrent.exe "http://tracker.lab/ (IPv4)" "$TRACKER" tcp \
  "$TORRENT" -4 "${CURL_OPTIONS[@]}" http://tracker.lab/

flow dig "www.bbc.co.uk (name)" "$DNS4 $DNS6" dns "${DIG[@]}" www.bbc.co.uk A
# The connection that follows the look-up goes to the address it answered.
answer=$(grep -m 1 -E '^[0-9.]+$' <<<"$LAST_OUTPUT")
answer=${answer:-198.51.100.20}
flow curl "http://www.bbc.co.uk/ ($answer)" "$BBC" tcp \
  curl "${CURL_OPTIONS[@]}" -H "Host: www.bbc.co.uk" "http://$answer/"
flow dig "news.lab (name)" "$DNS4 $DNS6" dns "${DIG[@]}" news.lab A

flow python3 "udp echo 198.51.100.10:7" "$WEB" udp "${PROBE[@]}" udp 198.51.100.10 7
flow python3 "tcp 198.51.100.10:25 (mail)" "$WEB" tcp "${PROBE[@]}" tcp 198.51.100.10 25
flow python3 "tcp 198.51.100.10:587 (submission)" "$WEB" tcp "${PROBE[@]}" tcp 198.51.100.10 587
flow curl "http://printer.lab/ (192.168.7.7)" 192.168.7.7 tcp \
  curl "${CURL_OPTIONS[@]}" http://192.168.7.7/
