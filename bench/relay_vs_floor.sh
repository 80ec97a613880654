#!/usr/bin/env bash
# corvane-relay beside the floor relay (the least a relay can do per packet on this machine, from
# ../shared/floor_relay when it is there), scenario by scenario in one run: CPU per delivered packet and the
# ratio, how old delivered packets are, and how evenly a room's viewers are served.
# Usage: bench/relay_vs_floor.sh [SECONDS] [SCENARIO...]   (default 10 s; 1x1000 1000x1000 1x5000 2000x2000)
# CORES=N runs the relays and the generator on the machine's last N cores only, as on an N-core machine (the
# relay then starts one worker per core it was given).
# PAIRS=N runs each scenario N times, the floor then ours each time, and compares by the pair whose ratio is the
# median (one window's ratio moves by 10-20 % between runs on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
corvane_build corvane-relay relay_load >/dev/null

seconds=${1:-10}
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(1x1000 1000x1000 1x5000 2000x2000)

floor_src=../shared/floor_relay/floor_relay.c
floor_args=()
if [ -f "$floor_src" ]; then
  gcc -O2 -Wall -Wextra -pthread -o "$corvane_work/floor_relay" "$floor_src" -lcrypto
  floor_args=(--floor "$corvane_work/floor_relay" --pairs "${PAIRS:-1}")
else
  echo "no floor relay at $floor_src: measuring corvane-relay alone" >&2
fi

args=()
for s in "${scenarios[@]}"; do args+=(--scenario "$s"); done
pin=()
if [ -n "${CORES:-}" ]; then
  all=$(nproc --all)
  [ "$CORES" -ge 1 ] && [ "$CORES" -le "$all" ] || { echo "CORES must be from 1 to $all" >&2; exit 2; }
  pin=(taskset -c "$(seq -s, $((all - CORES)) $((all - 1)))")
  echo "on cores ${pin[2]} of $all"
fi
echo "machine: $(nproc --all) cores, load $(cut -d' ' -f1-3 /proc/loadavg) before the run"
"${pin[@]}" build/bench/relay_load --relay build/src/relay/corvane-relay "${floor_args[@]}" --seconds "$seconds" "${args[@]}"
