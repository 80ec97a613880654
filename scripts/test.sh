#!/usr/bin/env bash
# Checks the formatting, installs what is missing, builds everything with warnings as errors and runs every test; then builds the
# core tests under ThreadSanitizer and under AddressSanitizer + UndefinedBehaviorSanitizer and runs them.
# Exits non-zero on any failure. Set CORVANE_SKIP_SANITIZERS=1 to run the main build only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

# Formatting first: it takes a second and a build takes minutes.
git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${CORVANE_SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in thread address; do
    cmake -S . -B "build-$san" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON \
      -DCORVANE_SANITIZE="$san" -DCORVANE_BUILD_UI=OFF -DCORVANE_BUILD_BENCH=OFF
    cmake --build "build-$san" -j"$jobs"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
      ctest --test-dir "build-$san" --output-on-failure -j"$jobs"
  done
fi
