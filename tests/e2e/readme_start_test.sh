#!/bin/bash
# README's first command, run as a new user would run it: scripts/start.sh
# installs, builds the release configuration and starts the program. Passes
# once the start line is in vo.log and window main is up; the program is then
# asked to end as a session ending asks it (SIGTERM) and must exit with 0.
#
# Usage (under with_xvfb.sh, from anywhere): readme_start_test.sh [IDENTIFIER]
# The home is a private one; the build goes to the repository's build/release.
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
identifier="${1:-vn.mirovanta.desktop}"

fail() {
  echo "FAIL: $*" >&2
  [[ -s "${log:-}" ]] && { echo "--- vo.log" >&2; cat "$log" >&2; }
  [[ -s "${work:-}/start.err" ]] && { echo "--- start.sh stderr (last lines)" >&2; tail -n 40 "$work/start.err" >&2; }
  exit 1
}

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/tests/e2e/lib.sh"
vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"

# The command exactly as README gives it; start.sh ends by exec'ing the
# program, so this pid becomes the program's.
(cd "$root" && exec scripts/start.sh) >"$work/start.out" 2>"$work/start.err" &
pid=$!

# The install and the build come first: allow them their time.
for _ in $(seq 1 36000); do
  grep -qE '^\[[0-9]+\] mo vo .+ \(linux x86_64\)$' "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "scripts/start.sh ended with $? before the start line"; }
  sleep 0.1
done
grep -qE '^\[[0-9]+\] mo vo .+ \(linux x86_64\)$' "$log" 2>/dev/null || fail "no start line in $log"

window=""
for _ in $(seq 1 600); do
  window=$(xdotool search --onlyvisible --name '^Mirovanta$' 2>/dev/null | head -n 1)
  [[ -n "$window" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before window main was up"
  sleep 0.1
done
[[ -n "$window" ]] || fail "no visible window titled Mirovanta"

kill -TERM "$pid"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program still runs 30 s after SIGTERM"
wait "$pid"
rc=$?
pid=""
[[ $rc == 0 ]] || fail "the program exited with $rc after SIGTERM"
echo "README's start command: $(grep -oE 'mo vo .+' "$log" | head -n 1), window main up, ended by SIGTERM with 0"
exit 0
