#!/usr/bin/env bash
# The Windows installer under Wine and Xvfb, in a throwaway prefix of its own, as a team deploys it and a user
# uses it, against the TLS development relay on 127.0.0.1:
#   1. a silent install with the three settings: the program, its Start-menu entry and its Apps & Features entry
#      are there, and WS_URL, TOKEN and ROOM are in the user's environment in the registry;
#   2. the program, started from the Start-menu entry with none of the three in its inherited environment,
#      streams to the relay: the path the relay logs carries the room, and the token as its digest; an
#      install over the running program stops with exit code 2 and changes nothing;
#   3. the interactive install over it (an upgrade in place): the settings page, prefilled, with a new room
#      typed into it; the token and the relay address come through untouched; Finish starts the program
#      with the new values;
#   4. a silent upgrade without settings keeps them;
#   5. the uninstaller removes the program, the Start-menu entry and the Apps & Features entry, and keeps the
#      settings; with /REMOVESETTINGS it removes them too.
# The token never appears on screen or in a log. CORVANE_INSTALLER_SCREENSHOT=FILE saves the settings page.
#   windows_installer_test.sh SETUP_EXE DEV_RELAY TRUST_CA_EXE WM_CLOSE
set -euo pipefail
setup=$1 relay=$2 trust_ca=$3 wm_close=$4

source "$(dirname "$0")/../../scripts/lib.sh"
work=$corvane_work
fail() { echo "FAIL: $*"; echo "--- relay output (tail)"; tail -n 20 "$work/relay.log" || true; exit 1; }
passed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
eventually() {  # eventually SECONDS COMMAND...: polls COMMAND until it succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

corvane_start_xvfb 800x600x24
corvane_start_wine_prefix
corvane_start_dev_relay "$relay" || fail "the relay did not start"
"$CORVANE_WINE" "$trust_ca" "Z:${SSL_CERT_FILE//\//\\}" || fail "could not put the relay's CA into the ROOT store"
url=$WS_URL
# From here on only the registry may give the program its settings.
unset SSL_CERT_FILE SSL_CERT_DIR WS_URL TOKEN ROOM

# A token with a space and characters the URL must escape; the relay logs only the start of its SHA-256.
token="inst $(head -c 12 /dev/urandom | base64 | tr -d '\n')%&"
digest=$(printf '%s' "$token" | sha256sum | cut -c1-16)
room=$((100000 + RANDOM % 800000))
room2=$((room + 1))
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneSender'

# The data of one registry value, or nothing and status 1 when it is absent. Never printed by the callers.
# Only reg's own "Unable to find" means absent: on a loaded machine a query has once come back without the
# value right after the install that wrote it, so any other failure is said on stderr and asked again, and
# status 2 after five, which neither a check for the value nor one for its absence takes as a pass.
reg_value() {
  local out status line
  for _ in 1 2 3 4 5; do
    status=0
    out=$("$CORVANE_WINE" reg query "$1" /v "$2" 2>&1) || status=$?
    out=$(printf '%s\n' "$out" | tr -d '\r')
    if [ "$status" -eq 0 ]; then
      line=$(printf '%s\n' "$out" | sed -n "s/^    $2    REG_[A-Z_]*    /=/p" | head -n 1)
      [ -z "$line" ] || { printf '%s\n' "${line#=}"; return 0; }
      out="no line for it"
    elif grep -q '^reg: Unable to find' <<<"$out"; then  # reg's errors go to its standard output
      return 1
    fi
    echo "note: reg query $1 /v $2 ended with $status ($(head -c 200 <<<"$out" | tr '\n' ' ')); asking again" >&2
    sleep 0.5
  done
  return 2
}
unix_path() { "$CORVANE_WINE" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_path() { "$CORVANE_WINE" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
env_is() { [ "$(reg_value 'HKCU\Environment' "$1")" = "$2" ]; }
reg_absent() {  # reg_absent KEY NAME: reg said the value is not there
  local status=0
  reg_value "$1" "$2" >/dev/null || status=$?
  [ "$status" -eq 1 ]
}
env_absent() { reg_absent 'HKCU\Environment' "$1"; }
settings_are() {  # settings_are ROOM: the three as given, checked without showing the token
  env_is WS_URL "$url" || fail "$2: WS_URL in HKCU\\Environment is not $url"
  env_is TOKEN "$token" || fail "$2: TOKEN in HKCU\\Environment is not the token given"
  env_is ROOM "$1" || fail "$2: ROOM in HKCU\\Environment is not $1"
}

# 1. Silent install with the settings.
"$CORVANE_WINE" "$setup" /S "/WS_URL=$url" "/TOKEN=$token" "/ROOM=$room" || fail "the silent install failed"
location=$(reg_value "$uninstall_key" InstallLocation) || fail "no Apps & Features entry after the install"
dir=$(unix_path "$location")
[ -f "$dir/corvane-sender.exe" ] || fail "no corvane-sender.exe in $location"
[ -f "$dir/uninstall.exe" ] || fail "no uninstall.exe in $location"
ls "$dir/licenses/"*OpenSSL* >/dev/null 2>&1 || fail "no licence notices in $location"
case "$location" in *'\AppData\Local\Programs\Corvane') ;; *) fail "installed to $location" ;; esac
[ "$(reg_value "$uninstall_key" DisplayName)" = "Corvane Sender" ] || fail "the entry has no display name"
[ "$(reg_value "$uninstall_key" Publisher)" = "Corvane" ] || fail "the entry has no publisher"
reg_value "$uninstall_key" DisplayVersion | grep -qE '^[0-9]+\.[0-9]+\.[0-9]+$' || fail "the entry has no version"
[ "$(reg_value "$uninstall_key" UninstallString)" = "\"$location\\uninstall.exe\"" ] ||
  fail "the entry's uninstaller is not $location\\uninstall.exe"
start_menu=$(unix_path 'C:\users')/$(id -un)/AppData/Roaming/Microsoft/Windows/'Start Menu'/Programs
shortcut="$start_menu/Corvane Sender.lnk"
[ -f "$shortcut" ] || fail "no Start-menu entry"
settings_are "$room" "after the silent install"
pass "silent install: program, Start-menu entry, Apps & Features entry, three settings"

# 2. Started from the Start menu, the program connects with what the registry holds once Connect is pressed.
"$CORVANE_WINE" start /wait "$(windows_path "$shortcut")" &
app=$!
corvane_pids+=($app)
wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
[ -n "$wid" ] || fail "the installed program showed no window"
xdotool windowfocus --sync "$wid"
sleep 0.5
xdotool key Tab space  # from the room entry to the toggle
path="sender path /ws?room=$room&token=sha256:$digest"
eventually 30 grep -qxF "$path" "$work/relay.log" ||
  fail "the relay never saw /ws?room=$room with the token given (see its 'sender path' lines)"
eventually 30 grep -qE "^room $room: [0-9]+ packets/s" "$work/relay.log" || fail "no packets for room $room"
# An install over the running program stops before touching it, with exit code 2.
status=0
"$CORVANE_WINE" "$setup" /S "/ROOM=$room2" || status=$?
[ "$status" -eq 2 ] || fail "an install over the running program ended with $status, not 2"
env_is ROOM "$room" || fail "an install over the running program changed ROOM"
"$wm_close" "$wid"
eventually 30 bash -c "! kill -0 $app 2>/dev/null" || fail "the program did not end after its window closed"
wait "$app" || true
pass "started from the Start menu: streams to $url with room $room and the token; an install over it waits"

# 3. The interactive install over it: Welcome, then the settings page, prefilled; a new room typed in; Finish
# with "Start Corvane Sender" ticked, which must hand the program the new values.
shot() { import -window "$1" "$work/shot.png" 2>/dev/null && md5sum <"$work/shot.png"; }
# Waits until the window shows something other than BEFORE, the same in two looks in a row: the next page drawn.
next_page() {
  local before=$2 last="" now
  for _ in $(seq 150); do
    now=$(shot "$1") || now=""
    [ -n "$now" ] && [ "$now" != "$before" ] && [ "$now" = "$last" ] && { echo "$now"; return 0; }
    last=$now
    sleep 0.2
  done
  return 1
}
"$CORVANE_WINE" "$setup" &
installer=$!
corvane_pids+=($installer)
wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender Setup$' | head -n 1)
[ -n "$wid" ] || fail "the installer showed no window"
xdotool windowfocus --sync "$wid"
page=$(next_page "$wid" none) || fail "the installer's first page never settled"
xdotool key Return  # Welcome: Next
page=$(next_page "$wid" "$page") || fail "the settings page never appeared"
if [ -n "${CORVANE_INSTALLER_SCREENSHOT:-}" ]; then
  convert "$work/shot.png" -strip -colors 64 -define png:compression-level=9 "$CORVANE_INSTALLER_SCREENSHOT"
  echo "saved the settings page as $CORVANE_INSTALLER_SCREENSHOT"
fi
xdotool key Tab Tab  # relay address, token, room
xdotool key End
for _ in $(seq 12); do xdotool key BackSpace; done
xdotool type --delay 20 "$room2"
xdotool key Return  # Install
eventually 60 env_is ROOM "$room2" || fail "the settings page did not store the room typed into it"
settings_are "$room2" "after the install through the page"
[ "$(reg_value "$uninstall_key" InstallLocation)" = "$location" ] || fail "the upgrade moved the program"
page=$(next_page "$wid" "$page") || fail "the finish page never appeared"
xdotool key Return  # Finish, "Start Corvane Sender" ticked
eventually 30 bash -c "! kill -0 $installer 2>/dev/null" || fail "the installer did not finish"
wait "$installer" || fail "the interactive install failed"
wid=$(xdotool search --sync --onlyvisible --name '^Corvane Sender$' | head -n 1)
[ -n "$wid" ] || fail "the finish page did not start the program"
app_pid=$(xdotool getwindowpid "$wid") || fail "no process for the program's window"
xdotool windowfocus --sync "$wid"
sleep 0.5
xdotool key Tab space
eventually 30 grep -qxF "sender path /ws?room=$room2&token=sha256:$digest" "$work/relay.log" ||
  fail "the program started by the installer did not stream to room $room2 with the token"
"$wm_close" "$wid"
eventually 30 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the program did not end after its window closed"
pass "interactive upgrade: the page came prefilled, kept the token and address, stored the new room; started from Finish"

# 4. A silent upgrade without settings keeps them.
"$CORVANE_WINE" "$setup" /S || fail "the silent upgrade failed"
[ -f "$dir/corvane-sender.exe" ] || fail "no corvane-sender.exe after the upgrade"
settings_are "$room2" "after the silent upgrade"
pass "silent upgrade in place keeps the settings"

# 5. The uninstaller, which runs on from a copy of itself: without and with /REMOVESETTINGS.
gone() { [ ! -e "$dir" ] && [ ! -e "$shortcut" ] && reg_absent "$uninstall_key" DisplayName; }
"$CORVANE_WINE" "$location\\uninstall.exe" /S || fail "the uninstaller failed"
eventually 60 gone || fail "the uninstaller left the program, its Start-menu entry or its Apps & Features entry"
settings_are "$room2" "after the uninstall without /REMOVESETTINGS"
pass "uninstall removes the program and its entries, keeps the settings"

"$CORVANE_WINE" "$setup" /S || fail "the install after the uninstall failed"
"$CORVANE_WINE" "$location\\uninstall.exe" /S /REMOVESETTINGS || fail "the uninstaller failed"
eventually 60 gone || fail "the uninstaller left the program or its entries"
eventually 30 env_absent TOKEN || fail "/REMOVESETTINGS left TOKEN"
env_absent WS_URL && env_absent ROOM || fail "/REMOVESETTINGS left WS_URL or ROOM"
pass "uninstall with /REMOVESETTINGS removes the settings too"

grep -qF "$token" "$work/relay.log" && fail "the token was printed"
echo "$passed passed, 0 failed"
