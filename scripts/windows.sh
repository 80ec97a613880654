#!/usr/bin/env bash
# The Windows build, made and tested on Debian 12: cross-compiles corvane-sender.exe with mingw-w64 (static,
# stripped: nothing to ship beside it), runs the Windows tests under Wine in a throwaway prefix, and packs the
# zip and the installer. Installs what is missing. OpenSSL 3 comes from Debian's own source package
# (scripts/openssl_windows.sh) and GoogleTest from Debian's /usr/src/googletest, both built for mingw once and
# cached outside the tree (keyed by version).
#   CORVANE_SKIP_WINE_TESTS=1   build and pack only
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/deps.sh windows

cache=${CORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
build=build-windows
jobs=$(nproc)
mkdir -p "$cache"

# GoogleTest from Debian's sources, for mingw.
googletest_prefix() {
  local version prefix
  version=$(dpkg-query -W -f='${Version}' googletest)
  prefix="$cache/googletest-$version-mingw64"
  if [ ! -f "$prefix/lib/libgtest.a" ]; then
    echo "Building GoogleTest $version for mingw-w64 (once; cached in $prefix)" >&2
    cmake -S /usr/src/googletest -B "$corvane_work/googletest" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix.part" \
      -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$corvane_work/googletest" -j"$jobs" >/dev/null
    rm -rf "$prefix.part"
    cmake --install "$corvane_work/googletest" >/dev/null
    rm -rf "$prefix"
    mv "$prefix.part" "$prefix"
  fi
  echo "$prefix"
}

# Boost is header-only here; a folder holding just Debian's boost/ keeps the host's other headers out of sight.
# Its licence text for the package comes from Debian's copyright file.
boost_include() {
  mkdir -p "$cache/boost-include"
  ln -sfn /usr/include/boost "$cache/boost-include/boost"
  awk 'BEGIN { RS = "" } /^License: BSL-1.0\n Boost Software License/ { print; exit }' \
    /usr/share/doc/libboost1.81-dev/copyright | sed -e 1d -e 's/^ //' -e 's/^\.$//' >"$cache/boost-include/LICENSE_1_0.txt"
  grep -q "Boost Software License" "$cache/boost-include/LICENSE_1_0.txt"
  echo "$cache/boost-include"
}

ssl=$(bash scripts/openssl_windows.sh "$cache")
gtest=$(googletest_prefix)
boost=$(boost_include)

# The relay and the close tool that the end-to-end test runs on the host.
host=build-windows-host
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_UI=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$host" -j"$jobs" --target corvane-dev-relay wm-close

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON -DCORVANE_BUILD_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$ssl;$gtest" -DOPENSSL_ROOT_DIR="$ssl" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DBoost_INCLUDE_DIR="$boost" -DCORVANE_OPENSSL_LICENSE="$ssl/LICENSE.txt" \
  -DCORVANE_BOOST_LICENSE="$boost/LICENSE_1_0.txt" \
  -DCORVANE_HOST_TOOLS="$PWD/$host/tools" >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && cpack -G ZIP >/dev/null)
cmake --build "$build" --target installer >/dev/null
exe="$build/src/corvane-sender.exe"
setup=$(ls "$build"/corvane-sender-*-setup.exe)
echo "built $exe ($(stat -c %s "$exe") bytes), $(ls "$build"/corvane-sender-*.zip) and $setup ($(stat -c %s "$setup") bytes)"

[ "${CORVANE_SKIP_WINE_TESTS:-0}" = "1" ] && exit 0

corvane_start_xvfb 800x600x24  # the window tests make real windows; first, for Wine's desktop
corvane_start_wine_prefix
ctest --test-dir "$build" --output-on-failure -j"$jobs"
# The installer, in a prefix of its own (CORVANE_INSTALLER_SCREENSHOT=docs/windows-installer.png saves its page).
bash tests/e2e/windows_installer_test.sh "$PWD/$setup" "$PWD/$host/tools/corvane-dev-relay" \
  "$PWD/$build/tools/corvane-trust-ca.exe" "$PWD/$host/tools/wm-close"
