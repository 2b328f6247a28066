#!/usr/bin/env bash
# Takes the lab down: ends every process inside its two namespaces and every one its pid files
# still name, then removes the namespaces, the client's resolver file and the run directory.
# Safe on a lab that is partly up, or not up at all. ZD_LAB_KEEP_LOGS=1 keeps the logs.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/env.sh"
lab_require_root

# The pids our lab owns: whatever runs in its namespaces, and the servers it started, should a
# namespace already be gone under them. A pid counts only with the start time recorded for it.
lab_pids() {
  local ns file pid start
  for ns in "$ZD_LAB_CLIENT" "$ZD_LAB_WORLD"; do
    if lab_ns_exists "$ns"; then ip netns pids "$ns"; fi
  done
  for file in "$LAB_RUN"/*.pid; do
    [[ -f $file ]] || continue
    read -r pid start <"$file" || continue
    if [[ -n $start && $(lab_start_time "$pid") == "$start" ]]; then echo "$pid"; fi
  done
}

mapfile -t pids < <(lab_pids | sort -un)
lab_end_processes "${pids[@]}"
status=$?

for ns in "$ZD_LAB_CLIENT" "$ZD_LAB_WORLD"; do
  if lab_ns_exists "$ns"; then ip netns del "$ns" || status=1; fi
done
rm -rf "/etc/netns/$ZD_LAB_CLIENT"
rmdir /etc/netns 2>/dev/null

if [[ ${ZD_LAB_KEEP_LOGS:-} == 1 ]]; then
  rm -f "$LAB_RUN"/*.pid "$LAB_RUN"/*.ready "$LAB_RUN"/*.conf
else
  rm -rf "$LAB_RUN"
  rmdir /run/zudere-lab 2>/dev/null
fi

echo "lab down: $ZD_LAB_CLIENT, $ZD_LAB_WORLD"
exit $status
