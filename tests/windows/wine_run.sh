#!/bin/bash
# Runs a Windows test program under wine64, headless, in the build tree's own
# wine prefix (made once, under a lock, by the first test that needs it).
# Usage: wine_run.sh PREFIX program.exe [args...]
#        wine_run.sh PREFIX --end     ends what is left running in the prefix
set -u
prefix="$1"
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No web engine or .NET runtime installer prompts for a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [[ "${1:-}" == "--end" ]]; then
  [[ -d "$prefix" ]] && "$wineserver" -k 2>/dev/null
  exit 0
fi
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f "$prefix/.ready" ]]; then
    # In one language whichever test comes first: the prefix's folder names
    # and settings must not depend on it.
    LC_ALL=C.UTF-8 "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w 2>/dev/null || true
    touch "$prefix/.ready"
  fi
) 9>"$prefix.lock"
# The program's output goes through a file: wine starts a console host for
# each console child, and one whose child was ended keeps the unix standard
# error it was given open for good, which would hold the test runner's pipe.
out=$(mktemp)
"$wine" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
