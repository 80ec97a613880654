#!/usr/bin/env bash
# Installs what is missing, builds (Release) and starts the program. Without WS_URL it first starts the
# development relay on 127.0.0.1, which prints once a second what arrives in each room, and stops it after.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

corvane_build corvane-sender corvane-dev-relay

if [ -z "${WS_URL+set}" ]; then
  corvane_start_dev_relay build/tests/corvane-dev-relay
  echo "Development relay: $WS_URL (set WS_URL to use another relay)"
  tail -n +2 -f "$corvane_work/relay.log" &
  corvane_pids+=($!)
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running under Xvfb."
  corvane_start_xvfb 640x400x24
fi
# In the background and waited for, so that a signal to this script still runs the clean-up.
build/src/corvane-sender &
corvane_pids+=($!)
wait $!
