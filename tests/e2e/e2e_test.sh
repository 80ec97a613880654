#!/usr/bin/env bash
# The real program under Xvfb, driven as a user would: type a room, press Connect, check what reaches a TLS
# relay, then leave, alternately by Close App and by the window manager's close, while it is still streaming.
# Every exit must be prompt with status 0.
#   e2e_test.sh SENDER DEV_RELAY WM_CLOSE [ROUNDS]
set -euo pipefail
sender=$1 relay=$2 wm_close=$3 rounds=${4:-8}

source "$(dirname "$0")/../../scripts/lib.sh"
work=$corvane_work
fail() { echo "FAIL: $*"; echo "--- relay output (tail)"; tail -n 20 "$work/relay.log" || true; exit 1; }

corvane_start_xvfb 800x600x24
corvane_start_dev_relay "$relay" || fail "the relay did not start"
export TOKEN="e2e-token"
unset ROOM QT_QPA_PLATFORM

for round in $(seq "$rounds"); do
  room="e2e-$round"
  "$sender" &
  app=$!
  corvane_pids+=($app)
  wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
  [ -n "$wid" ] || fail "no window"
  xdotool windowfocus --sync "$wid"
  # Replace the default room with ours, then Tab to the toggle and press it.
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 5 "$room"
  xdotool key Tab space

  # The best full second (the first line may cover part of one) within 10 s: a busy machine may slow a second or
  # two, while a sender that cannot keep its pace never reaches 45 in any of them.
  rate=0
  for _ in $(seq 100); do
    rate=$(grep -E "^room $room: " "$work/relay.log" | sed -n '2,$p' | sed -E 's/.*: ([0-9]+) packets.*/\1/' |
      sort -n | tail -n 1) || true
    [ "${rate:-0}" -ge 45 ] && break
    sleep 0.1
  done
  grep -qE "^room $room: " "$work/relay.log" || fail "round $round: nothing reached the relay for room $room"
  [ "${rate:-0}" -ge 45 ] || fail "round $round: only ${rate:-0} packets/s in the best second"

  how=wm
  [ $((round % 2)) -eq 0 ] || how=button
  corvane_close_and_time_exit "$app" "$wid" "$how" "$wm_close" 5 || fail "round $round: still running 5 s after the close"
  [ "$corvane_exit_status" -eq 0 ] || fail "round $round: exit status $corvane_exit_status"
  echo "round $round: $rate packets/s in room $room, exited 0 after ${corvane_exit_ms} ms ($([ "$how" = button ] && echo 'Close App' || echo 'window manager close'))"
done
! grep -q "e2e-token" "$work/relay.log" || fail "the token was printed"
echo "1 passed, 0 failed"
