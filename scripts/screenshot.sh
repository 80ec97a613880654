#!/usr/bin/env bash
# Makes docs/screenshot.png: the window under Xvfb, streaming to the development relay; and docs/viewer.png: the
# viewer page in headless Chromium, watching the stand-in car through corvane-relay.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

corvane_build corvane-sender corvane-dev-relay corvane-relay corvane-stand-in
corvane_start_xvfb 640x400x24
corvane_start_dev_relay build/tools/corvane-dev-relay

ROOM=246810 build/src/corvane-sender &
corvane_pids+=($!)
wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
xdotool windowfocus --sync "$wid"
xdotool key Tab space
sleep 2
mkdir -p docs
import -window "$wid" docs/screenshot.png
tail -n 2 "$corvane_work/relay.log"
echo "wrote docs/screenshot.png"

CORVANE_VIEWER_SCREENSHOT=docs/viewer.png node web/test/browser.mjs build/src/relay/corvane-relay \
  build/tools/corvane-stand-in >/dev/null
echo "wrote docs/viewer.png"
