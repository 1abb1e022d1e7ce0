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

source "$root/tests/e2e/lib.sh"
vo_work
vo_end_signal=KILL
vo_report_on_fail "start.sh stderr (last lines)" "$work/start.err" 40

vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"

# The command exactly as README gives it; start.sh ends by exec'ing the
# program, so this pid becomes the program's.
(cd "$root" && exec scripts/start.sh) >"$work/start.out" 2>"$work/start.err" &
pid=$!

# The install and the build come first: allow them their time.
vo_wait_for 3600 "start line in $log (scripts/start.sh)" grep -qsE '^\[[0-9]+\] mo vo .+ \(linux x86_64\)$' "$log"
vo_wait_for 60 "visible window titled Mirovanta" vo_find_window

kill -TERM "$pid"
vo_wait_exit 30 "SIGTERM"
[[ $rc == 0 ]] || fail "the program exited with $rc after SIGTERM"
echo "README's start command: $(grep -oE 'mo vo .+' "$log" | head -n 1), window main up, ended by SIGTERM with 0"
exit 0
