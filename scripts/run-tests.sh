#!/usr/bin/env bash
# Installs what is needed, builds the test configuration and runs every test;
# then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, every fuzz target for about 20 s, and the Windows
# programs' tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset test
cmake --build --preset test
ctest --preset test
# README's first command itself, once, on a private X server and home: it must
# build the release program and start it (start line logged, window main up).
tests/e2e/with_xvfb.sh 1280x1024 tests/e2e/readme_start_test.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The Windows programs: cross-built with MinGW-w64 (libsodium and brotli
# cross-built once into build/windows/deps), their tests run under wine64.
# They build while the fuzz targets run: those runs are bounded by time, not
# by work, so the build costs them inputs, not minutes.
(cmake --preset windows && cmake --build --preset windows) >build/windows-build.log 2>&1 &
windows_build=$!
scripts/fuzz.sh 20
windows_status=0
wait "$windows_build" || windows_status=$?
cat build/windows-build.log
[[ $windows_status -eq 0 ]] || { echo "the Windows build failed" >&2; exit 1; }
ctest --preset windows
