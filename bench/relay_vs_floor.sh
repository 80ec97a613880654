#!/usr/bin/env bash
# corvane-relay beside the floor relay (the least a relay can do per packet on this machine, from
# ../shared/floor_relay when it is there), scenario by scenario in one run: CPU per delivered packet and the
# ratio, how old delivered packets are, and how evenly a room's viewers are served.
# Usage: bench/relay_vs_floor.sh [SECONDS] [SCENARIO...]   (default 10 s; 1x1000 1000x1000 1x5000 2000x2000)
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
  floor_args=(--floor "$corvane_work/floor_relay")
else
  echo "no floor relay at $floor_src: measuring corvane-relay alone" >&2
fi

args=()
for s in "${scenarios[@]}"; do args+=(--scenario "$s"); done
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) before the run"
build/bench/relay_load --relay build/src/relay/corvane-relay "${floor_args[@]}" --seconds "$seconds" "${args[@]}"
