#!/usr/bin/env bash
# Installs what is missing, builds (Release) and starts the program. Without WS_URL it first starts
# corvane-relay on 127.0.0.1 (TLS with a throwaway certificate that only this run trusts), points the program at
# it and prints the address of the live page. Without a display the window runs under Xvfb and Connect is
# pressed for you; the relay's per-room lines then show the stream arriving.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

corvane_build corvane-sender corvane-relay corvane-dev-certs

if [ -z "${WS_URL+set}" ]; then
  # The run's sessions and laps live in the run's folder and go with it.
  corvane_start_relay build/src/relay/corvane-relay build/tools/corvane-dev-certs --stats-interval 5 \
    --data-dir "$corvane_work/sessions"
  room=${ROOM:-$(sed -n 's/^CORVANE_DEFAULT_ROOM:STRING=//p' build/CMakeCache.txt)}
  echo "Relay: $WS_URL (set WS_URL to use another relay)"
  echo "Watch live: http://127.0.0.1:$RELAY_PORT/room/$room"
  echo "Sessions kept: http://127.0.0.1:$RELAY_PORT/api/rooms/$room/sessions"
  tail -n +2 -f "$corvane_work/relay.log" &
  corvane_pids+=($!)
fi

headless=0
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running under Xvfb, and pressing Connect for you."
  corvane_start_xvfb 640x400x24
  headless=1
fi
# In the background and waited for, so that a signal to this script still runs the clean-up.
build/src/corvane-sender &
app=$!
corvane_pids+=($app)
if [ "$headless" = 1 ]; then
  wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
  xdotool windowfocus --sync "$wid"
  xdotool key Tab space  # from the room field to the toggle, and press it
fi
wait $app
