#!/usr/bin/env bash
# The Windows program under Wine and Xvfb, driven as a user would against the TLS development relay running
# natively on 127.0.0.1. The relay's CA is trusted through the prefix's ROOT store only (no SSL_CERT_FILE), so
# the connection also proves the system trust store. Each round types a room, presses Connect, checks 5 s of
# packets (just under sixty a second; 50 accepted, in the best 5 s of 14, on a busy machine), then leaves
# while streaming: round 1 by Close App, round 2 by the window's close box. Every exit must be prompt with
# status 0.
#   windows_e2e_test.sh SENDER_EXE DEV_RELAY TRUST_CA_EXE [WM_CLOSE]
set -euo pipefail
sender=$1 relay=$2 trust_ca=$3 wm_close=${4:-}

source "$(dirname "$0")/../../scripts/lib.sh"
work=$corvane_work
fail() { echo "FAIL: $*"; echo "--- relay output (tail)"; tail -n 20 "$work/relay.log" || true; exit 1; }

# A prefix and a display of our own unless the caller's prefix is throwaway too: then its display, which Wine's
# desktop there runs on.
if [ "${CORVANE_THROWAWAY_CERT_STORES:-}" != "1" ] || [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  corvane_start_xvfb 800x600x24
  corvane_start_wine_prefix
fi
corvane_start_dev_relay "$relay" || fail "the relay did not start"
"$CORVANE_WINE" "$trust_ca" "Z:${SSL_CERT_FILE//\//\\}" || fail "could not put the relay's CA into the ROOT store"
unset SSL_CERT_FILE SSL_CERT_DIR ROOM
export TOKEN="e2e-token"

rounds=1
[ -n "$wm_close" ] && rounds=2
for round in $(seq "$rounds"); do
  room="win-$round"
  "$CORVANE_WINE" "$sender" &
  app=$!
  corvane_pids+=($app)
  wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
  [ -n "$wid" ] || fail "no window"
  xdotool windowfocus --sync "$wid"
  sleep 0.5
  # The room entry has the focus: clear it, type ours, Tab to the toggle and press it.
  xdotool key --clearmodifiers End
  for _ in $(seq 12); do xdotool key BackSpace; done
  xdotool type --delay 20 "$room"
  xdotool key Tab space

  for _ in $(seq 150); do
    grep -qE "^room $room: [0-9]+ packets/s" "$work/relay.log" && break
    sleep 0.1
  done
  grep -qE "^room $room: " "$work/relay.log" || fail "round $round: nothing reached the relay for room $room"
  # The best five consecutive full seconds (the first line may cover part of one) within 14 s: a busy machine
  # may slow a second or two, while a rate cut by a coarse timer tick never reaches 250 in any of them.
  best=0
  for _ in $(seq 14); do
    sleep 1
    best=$(grep -E "^room $room: " "$work/relay.log" | sed -n '2,$p' | sed -E 's/.*: ([0-9]+) packets.*/\1/' |
      awk '{ n[NR] = $1 } END { for (i = 5; i <= NR; ++i) { s = n[i] + n[i-1] + n[i-2] + n[i-3] + n[i-4]; if (s > b) b = s } print b + 0 }')
    [ "$best" -ge 250 ] && break
  done
  echo "round $round: $best packets in the best 5 s"
  [ "$best" -ge 250 ] || fail "round $round: only $best packets in the best 5 s"

  how=wm
  [ "$round" -ne 1 ] || how=button
  corvane_close_and_time_exit "$app" "$wid" "$how" "$wm_close" 10 || fail "round $round: still running 10 s after the close"
  [ "$corvane_exit_status" -eq 0 ] || fail "round $round: exit status $corvane_exit_status"
  echo "round $round: exited 0 after ${corvane_exit_ms} ms ($([ "$how" = button ] && echo 'Close App' || echo 'close box'))"
done
! grep -q "e2e-token" "$work/relay.log" || fail "the token was printed"
echo "1 passed, 0 failed"
