#!/usr/bin/env bash
# Installs what is needed, builds the program with the maker's settings and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
# The program is where the build puts it, under the name the build gave it.
name=$(sed -n 's/^VO_EXECUTABLE_NAME:[A-Z]*=//p' build/release/CMakeCache.txt)
exec "build/release/src/${name:-mirovanta}" "$@"
