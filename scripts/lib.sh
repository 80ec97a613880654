# Shared by the run, screenshot and end-to-end scripts. Source it; it defines functions only.

# Installs what is missing and builds the given targets (Release) in build/.
corvane_build() {
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target "$@"
}

# Background processes to end, and a folder to remove, when the script exits.
corvane_pids=()
corvane_work=$(mktemp -d)
corvane_wine_prefix=""
corvane_cleanup() {
  # Wine's processes first, while the display they hold is still there.
  [ -z "$corvane_wine_prefix" ] || WINEPREFIX="$corvane_wine_prefix" wineserver -k >/dev/null 2>&1 || true
  for p in "${corvane_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$corvane_work"
}
trap corvane_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts an Xvfb of the given size on a free display and exports DISPLAY.
corvane_start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$corvane_work/display" 2>/dev/null &
  corvane_pids+=($!)
  for _ in $(seq 100); do [ -s "$corvane_work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$corvane_work/display")" XDG_RUNTIME_DIR="$corvane_work"
}

# Starts the development relay (TLS, throwaway certificate) and exports WS_URL and the SSL_CERT_FILE that
# trusts it. Its output goes to $corvane_work/relay.log.
corvane_start_dev_relay() {
  "$1" --tls "$corvane_work/ca.pem" >"$corvane_work/relay.log" &
  corvane_pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on' "$corvane_work/relay.log" 2>/dev/null && break; sleep 0.1; done
  WS_URL=$(sed -n 's/^listening on //p' "$corvane_work/relay.log")
  [ -n "$WS_URL" ] || { echo "the development relay did not start"; return 1; }
  export WS_URL SSL_CERT_FILE="$corvane_work/ca.pem"
}

# Starts corvane-relay ($1) on 127.0.0.1 with TLS (a throwaway certificate made by corvane-dev-certs, $2) and
# plain on the same port; exports WS_URL (wss://), the SSL_CERT_FILE that trusts it, and RELAY_PORT. Extra
# arguments go to the relay. Its output goes to $corvane_work/relay.log.
corvane_start_relay() {
  local relay=$1 certs=$2
  shift 2
  "$certs" "$corvane_work" || { echo "could not make the throwaway certificate"; return 1; }
  "$relay" --listen 127.0.0.1:0 --cert "$corvane_work/cert.pem" --key "$corvane_work/key.pem" "$@" \
    >"$corvane_work/relay.log" &
  corvane_pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on' "$corvane_work/relay.log" 2>/dev/null && break; sleep 0.1; done
  RELAY_PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$corvane_work/relay.log")
  [ -n "$RELAY_PORT" ] || { echo "the relay did not start"; return 1; }
  export RELAY_PORT WS_URL="wss://127.0.0.1:$RELAY_PORT/ws" SSL_CERT_FILE="$corvane_work/ca.pem"
}

# Makes a throwaway Wine prefix under $corvane_work and exports what runs Windows programs in it: WINEPREFIX,
# CORVANE_WINE (the wine64 loader, in /usr/lib/wine when Debian's wine wrapper is absent) and
# CORVANE_THROWAWAY_CERT_STORES, which lets tests write the prefix's certificate stores. Mono and Gecko are
# switched off so that no installer asks; the prefix is ready, its registry written, when wineserver -w returns.
# Its wineserver then stays until the script ends it. Start Xvfb first: Wine's desktop starts here, on DISPLAY.
corvane_start_wine_prefix() {
  export PATH="$PATH:/usr/lib/wine"
  CORVANE_WINE=$(command -v wine64 || command -v wine)
  export CORVANE_WINE WINEPREFIX="$corvane_work/wine" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  export WINEARCH=win64 CORVANE_THROWAWAY_CERT_STORES=1
  corvane_wine_prefix=$WINEPREFIX
  "$CORVANE_WINE" wineboot --init >/dev/null 2>&1
  # Xvfb has no window manager, and Wine would wait 2 s for one to acknowledge each window it destroys.
  "$CORVANE_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wineserver -w
  # One server for the rest of the script. Left to itself it exits 3 s after its last program, and a program
  # starting just then (tests run side by side) fails with "wine client error: recvmsg: Connection reset by peer".
  # Wine's own background programs (services, the desktop) live as long as the server: started here, with
  # nothing of ours as their output, rather than by the first test, whose output they would hold open.
  wineserver -p </dev/null >/dev/null 2>&1
  "$CORVANE_WINE" wineboot </dev/null >/dev/null 2>&1
}

# Closes the program's window as a user would, while it streams, and times its exit: "button" presses Close App
# (a Tab from the toggle, which has the focus, then space), "wm" closes window $2 as a window manager does with
# the wm-close tool $4. Waits at most $5 seconds for process $1 to end; sets corvane_exit_status and
# corvane_exit_ms. Returns 1, after killing it, if it is still running then.
corvane_close_and_time_exit() {
  local app=$1 wid=$2 how=$3 wm_close=$4 limit=$5 started
  started=$(date +%s%N)
  if [ "$how" = "button" ]; then
    xdotool key Tab space
  else
    "$wm_close" "$wid"
  fi
  for _ in $(seq $((limit * 10))); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app" 2>/dev/null; then
    kill -9 "$app"
    return 1
  fi
  corvane_exit_status=0
  wait "$app" || corvane_exit_status=$?
  corvane_exit_ms=$(( ($(date +%s%N) - started) / 1000000 ))
}
