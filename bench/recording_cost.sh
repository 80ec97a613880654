#!/usr/bin/env bash
# What recording costs the relay: relay_load against corvane-relay started without --data-dir and with one, in
# turn, on the same machine in the same run. Default load: 1,000 senders at 60 packets a second, each watched by
# one viewer (1000x1000), so that there is a CPU figure per delivered packet and a latency to compare. The load
# average is printed beside each row: other programs on the machine move the figures.
# Usage: bench/recording_cost.sh [ROUNDS] [SECONDS] [SCENARIO]   (default 2 rounds, 10 s windows, 1000x1000)
# Each round runs both ways, the order swapped every round. DATA_DIR=PATH puts the stores there (default a
# temporary folder on the same disk as /tmp); they are removed at the end. RELAY_ARGS="--threads 1" passes more
# arguments to the relay, both ways; LOAD_ARGS="--rate 20" to relay_load.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

rounds=${1:-2}
seconds=${2:-10}
scenario=${3:-1000x1000}
relay=build/src/relay/corvane-relay
load=build/bench/relay_load
data_root=${DATA_DIR:-$corvane_work}
mkdir -p "$data_root"

# The build is not what is measured: it yields to everything else.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
nice -n 19 cmake --build build -j2 --target corvane-relay relay_load >/dev/null

load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr)"
echo "load average before: $(load_avg)"
echo
echo "| round | recording | delivered/s | of expected | p50 | p99 | relay CPU/packet | relay CPU | relay peak RSS | store after | load average after |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"

declare -A cpu_sum=([off]=0 [on]=0) p99_sum=([off]=0 [on]=0)
run_one() {  # round, off|on
  local args=() dir="" a
  for a in ${RELAY_ARGS:-}; do args+=(--relay-arg "$a"); done
  if [ "$2" = on ]; then
    dir="$data_root/recording-cost-$1"
    rm -rf "$dir"
    mkdir -p "$dir"
    args+=(--relay-arg --data-dir --relay-arg "$dir")
  fi
  local out line store="-"
  # shellcheck disable=SC2086
  out=$("$load" --relay "$relay" "${args[@]}" ${LOAD_ARGS:-} --scenario "$scenario" --seconds "$seconds" 2>&1) ||
    { echo "$out" >&2; exit 1; }
  line=$(grep '^| [0-9]' <<<"$out" | tail -1)
  if [ -n "$dir" ]; then
    store=$(du -sh "$dir" | cut -f1)
    rm -rf "$dir"
  fi
  # relay_load's columns: scenario, delivered/s, of expected, p50, p99, CPU/packet, CPU, peak RSS, ...
  awk -F'|' -v r="$1" -v m="$2" -v s="$store" -v l="$(load_avg)" \
    '{printf "| %s | %s |%s|%s|%s|%s|%s|%s|%s| %s | %s |\n", r, m, $3, $4, $5, $6, $7, $8, $9, s, l}' <<<"$line"
  local cpu p99
  cpu=$(awk -F'|' '{gsub(/[^0-9.]/, "", $7); print $7}' <<<"$line")
  p99=$(awk -F'|' '{gsub(/[^0-9.]/, "", $6); print $6}' <<<"$line")
  cpu_sum[$2]=$(awk -v a="${cpu_sum[$2]}" -v b="$cpu" 'BEGIN { print a + b }')
  p99_sum[$2]=$(awk -v a="${p99_sum[$2]}" -v b="$p99" 'BEGIN { print a + b }')
}

for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(off on); else order=(on off); fi
  for mode in "${order[@]}"; do run_one "$round" "$mode"; done
done

echo
awk -v off="${cpu_sum[off]}" -v on="${cpu_sum[on]}" -v poff="${p99_sum[off]}" -v pon="${p99_sum[on]}" -v n="$rounds" \
  'BEGIN { printf "mean relay CPU per packet: %.2f µs without recording, %.2f µs with: +%.2f µs; mean p99 %.2f ms / %.2f ms\n",
           off / n, on / n, (on - off) / n, poff / n, pon / n }'
