#!/bin/bash
# Runs a Windows test program under wine64, headless, in the build tree's own
# wine prefix (made once, under a lock, by the first test that needs it).
# Usage: wine_run.sh PREFIX program.exe [args...]
set -u
prefix="$1"
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No web engine or .NET runtime installer prompts for a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f "$prefix/.ready" ]]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    touch "$prefix/.ready"
  fi
) 9>"$prefix.lock"
"$wine" "$@"
