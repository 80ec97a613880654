#!/usr/bin/env bash
# Two corvane-relay nodes joined over one nats-server on this machine, loaded by relay_load: packets delivered
# a second, latency on the local path and across the bus, and CPU per delivered packet of each process.
# Each scenario runs once per measured process (relay_load sums the CPU of the processes it is given).
# Usage: bench/cluster_bench.sh [SECONDS]   (default 10; everything on 127.0.0.1, stops by itself)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
corvane_build corvane-relay relay_load >/dev/null

seconds=${1:-10}
relay=build/src/relay/corvane-relay
load=build/bench/relay_load

nats-server -a 127.0.0.1 -p -1 --ports_file_dir "$corvane_work" >"$corvane_work/nats.log" 2>&1 &
nats_pid=$!
corvane_pids+=("$nats_pid")
for _ in $(seq 100); do ls "$corvane_work"/*.ports >/dev/null 2>&1 && break; sleep 0.1; done
nats_url=$(grep -o 'nats://[0-9.]*:[0-9]*' "$corvane_work"/*.ports)

start_node() {  # name -> sets node_pid and node_at
  "$relay" --listen 127.0.0.1:0 --threads 1 --nats "$nats_url" --node-name "$1" \
    --client-connections 10000000 --client-rate 1000000 --client-half-open 10000000 --client-failures 1000000 >"$corvane_work/$1.log" &
  node_pid=$!
  corvane_pids+=("$node_pid")
  for _ in $(seq 100); do grep -q '^listening on' "$corvane_work/$1.log" 2>/dev/null && break; sleep 0.1; done
  node_at=$(sed -n 's/^listening on //p' "$corvane_work/$1.log")
}
start_node A; a_pid=$node_pid; a_at=$node_at
start_node B; b_pid=$node_pid; b_at=$node_at

run=0
# name, then relay_load's placement and scenario arguments
scenario() {
  local name=$1; shift
  local row="" cpu=()
  for pid in "$a_pid" "$b_pid" "$nats_pid"; do
    run=$((run + 1))
    out=$("$load" --senders-at "$a_at" "$@" --seconds "$seconds" --warmup 2 --drain 2 --relay-pid "$pid" \
      --room-prefix "run$run-" 2>&1) || { echo "$out" >&2; exit 1; }
    line=$(grep '^| [0-9]' <<<"$out" | tail -1)
    [ -n "$row" ] || row=$line
    cpu+=("$(awk -F'|' '{gsub(/ /, "", $7); print $7}' <<<"$line")")
  done
  awk -F'|' -v name="$name" -v a="${cpu[0]}" -v b="${cpu[1]}" -v n="${cpu[2]}" \
    '{printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", name, $3, $4, $5, $6, a, b, n}' <<<"$row"
}

echo "| scenario | delivered/s | of expected | p50 | p99 | CPU/packet node A | node B | nats-server |"
echo "|---|---|---|---|---|---|---|---|"
scenario "1 sender on A -> 1,000 viewers, half on A, half on B" --viewers-at "$a_at" --viewers-at "$b_at" --scenario 1x1000
scenario "1,000 senders on A, each watched from B" --viewers-at "$b_at" --scenario 1000x1000
scenario "1 -> 500, viewers on A (local path)" --viewers-at "$a_at" --scenario 1x500
scenario "1 -> 500, viewers on B (across the bus)" --viewers-at "$b_at" --scenario 1x500
for node in A B; do
  grep -E 'bus link|replaced' "$corvane_work/$node.log" | sed "s/^/node $node: /" || true
done
