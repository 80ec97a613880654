#!/usr/bin/env bash
# OpenSSL 3 for the Windows build: a static mingw-w64 build of the upstream tarball of Debian 12's current
# openssl source package, made once and cached outside the tree (keyed by version and options). Prints the
# prefix it installed to (include/, lib/, LICENSE.txt). scripts/windows.sh runs it.
#   openssl_windows.sh CACHE_DIR
# Exits non-zero on any failure; everything but the prefix goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

cache=$1
triplet=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$cache"

# The library reads its configuration file, which can load code, from OPENSSLDIR as compiled in, and loads
# modules from MODULESDIR. On Windows these must be folders only administrators can write (OpenSSL's own
# defaults there), never this build machine's paths, which Windows would read as C:\tmp\... or C:\root\...
# that any user may create. Configure takes them relative to the prefix, so they are given to make instead.
# No engines: nothing here uses them.
openssl_options=(no-shared no-tests no-engine)
openssl_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL" "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
              "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")

# OpenSSL: the upstream tarball of Debian 12's current openssl source package, fetched through a private sources
# list and private package lists so the machine's apt configuration and state stay untouched. apt checks the
# tarball against the signed index; Debian's patches are not needed for a static mingw build.
openssl_prefix() {
  local apt_dir="$corvane_work/apt" line version tarball
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
  local apt=(apt-get -q -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o "APT::Sandbox::User=$(id -un)")
  if ! "${apt[@]}" update >"$apt_dir/update.log" 2>&1; then
    # Offline: the newest build already cached will do.
    local cached
    cached=$(ls -d "$cache"/openssl-3.*-mingw64-* 2>/dev/null | sort -V | tail -n 1)
    [ -n "$cached" ] || { cat "$apt_dir/update.log" >&2; return 1; }
    echo "Debian's package index is out of reach; using $cached" >&2
    echo "$cached"
    return 0
  fi
  line=$("${apt[@]}" source --print-uris openssl 2>/dev/null | grep -E "\.orig\.tar\.gz' " | head -n 1)
  tarball=$(awk '{print $2}' <<<"$line")
  version=${tarball#openssl_}
  version=${version%.orig.tar.gz}
  [[ "$version" =~ ^3\.[0-9]+\.[0-9]+$ ]] || { echo "no OpenSSL 3 source package found" >&2; return 1; }
  # The options are part of the key: a build made with others is never reused.
  local prefix
  prefix="$cache/openssl-$version-mingw64-$(printf '%s\n' "${openssl_options[@]}" "${openssl_dirs[@]}" |
    sha256sum | cut -c1-8)"
  if [ ! -f "$prefix/lib64/libssl.a" ] && [ ! -f "$prefix/lib/libssl.a" ]; then
    echo "Building OpenSSL $version for mingw-w64 (once; cached in $prefix)" >&2
    # Only the tarball matters; the Debian files may be missing from the mirror and are not used.
    (cd "$apt_dir/src" && "${apt[@]}" source --download-only openssl >"$apt_dir/source.log" 2>&1) || true
    [ -f "$apt_dir/src/$tarball" ] || { cat "$apt_dir/source.log" >&2; return 1; }
    local sha
    sha=$(awk '{print $4}' <<<"$line")
    echo "${sha#SHA256:}  $apt_dir/src/$tarball" | sha256sum -c --quiet - >&2
    tar -xzf "$apt_dir/src/$tarball" -C "$apt_dir/src"
    (
      cd "$apt_dir/src/openssl-$version"
      ./Configure mingw64 "${openssl_options[@]}" --cross-compile-prefix="$triplet-" CC=gcc-posix \
        --prefix="$prefix.part" --libdir=lib >"$apt_dir/configure.log" 2>&1
      make -j"$jobs" build_libs "${openssl_dirs[@]}" >"$apt_dir/make.log" 2>&1 || { tail -n 40 "$apt_dir/make.log"; exit 1; }
      rm -rf "$prefix.part"
      make install_dev "${openssl_dirs[@]}" >"$apt_dir/install.log" 2>&1
    ) >&2
    grep -aq 'OPENSSLDIR: "C:/Program Files/Common Files/SSL"' "$prefix.part/lib/libcrypto.a" ||
      { echo "OpenSSL was built with a host path as its configuration folder" >&2; return 1; }
    cp "$apt_dir/src/openssl-$version/LICENSE.txt" "$prefix.part/LICENSE.txt"
    rm -rf "$prefix"
    mv "$prefix.part" "$prefix"
  fi
  echo "$prefix"
}

openssl_prefix
