#!/usr/bin/env bash
# Streams from the Windows program under Wine (and Xvfb) to the TLS development relay on 127.0.0.1 for a number
# of seconds, and reports the packet rate the relay saw, the program's CPU time per packet and peak memory
# (as Linux sees the Wine process: indicative, not Windows figures), and the size of the .exe.
# Run scripts/windows.sh first; it builds what this uses.
#   bench/windows_stream.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
exe=build-windows/src/corvane-sender.exe
source scripts/lib.sh

corvane_start_wine_prefix
corvane_start_xvfb 800x600x24
corvane_start_dev_relay build-windows-host/tools/corvane-dev-relay
"$CORVANE_WINE" build-windows/tools/corvane-trust-ca.exe "Z:${SSL_CERT_FILE//\//\\}"
unset SSL_CERT_FILE
log=$corvane_work/relay.log

ROOM=bench "$CORVANE_WINE" "$exe" &
app=$!
corvane_pids+=($app)
wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
xdotool windowfocus --sync "$wid"
sleep 0.5
xdotool key Tab space  # from the room entry to Connect
for _ in $(seq 150); do grep -q '^room bench: ' "$log" && break; sleep 0.1; done
grep -q '^room bench: ' "$log" || { echo "nothing reached the relay"; exit 1; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$app/stat"; }
sleep 1
from=$(wc -l <"$log")
cpu_before=$(cpu_ticks)
sleep "$seconds"
cpu_after=$(cpu_ticks)
to=$(wc -l <"$log")
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$app/status")
xdotool key Tab space  # Close App
wait "$app"

packets=$(sed -n "$((from + 1)),${to}p" "$log" | sed -nE 's/^room bench: ([0-9]+) packets.*/\1/p' | awk "{ s += \$1 } END { print s + 0 }")
lines=$(sed -n "$((from + 1)),${to}p" "$log" | grep -c '^room bench: ')
hz=$(getconf CLK_TCK)
awk -v p="$packets" -v l="$lines" -v c=$((cpu_after - cpu_before)) -v hz="$hz" -v s="$seconds" -v m="$peak_kib" \
    -v size="$(stat -c %s "$exe")" 'BEGIN {
  printf "under Wine, wss, %d s\n", s
  printf "packets received: %d in %d relay seconds (%.1f per second)\n", p, l, p / l
  printf "program CPU while streaming: %.0f ms, %.0f us per packet\n", c * 1000 / hz, c * 1e6 / hz / p
  printf "program peak memory (VmHWM of the Wine process): %.1f MiB\n", m / 1024
  printf "corvane-sender.exe: %.1f MiB (%d bytes)\n", size / 1048576, size
}'
