#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, and only those that are missing,
# so a second run costs a second or two. `deps.sh windows` adds what the Windows build and its tests under
# Wine need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache clang-format git
  libboost1.81-dev libssl-dev libnats-dev nats-server libsqlite3-dev
  qt6-base-dev libgl-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick
  chromium
)
if [ "${1:-}" = "windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
             googletest perl make wine64 nsis)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The viewer page's packages (pinned in web/package-lock.json): uPlot, which the relay build embeds, and
# puppeteer-core for the browser test. Only the machine's own node and npm; reinstalled when the lockfile is
# newer than what is installed. No install scripts run, and puppeteer-core fetches no browser.
web="$(dirname "$0")/../web"
if [ -f "$web/package-lock.json" ] &&
  { [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; }; then
  command -v npm >/dev/null || { echo "npm is missing: install Node.js 20 with its npm"; exit 1; }
  (cd "$web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
fi
