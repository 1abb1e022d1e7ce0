#!/usr/bin/env bash
# Installs what is needed, builds the program with the maker's settings and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
exec build/release/mirovanta "$@"
