#!/bin/bash
# The real program quits through its close protocol: with the stand-in engine
# running and no profile open, closing window main (khay off), or the system
# asking the program to end (SIGTERM, SIGHUP, SIGINT), asks the engine, logs
# the close line, stops the engine through its port and exits with code 0,
# leaving no engine process behind.
#
# Usage (under with_xvfb.sh and private_bus.sh):
#   dong_app_e2e_test.sh PROGRAM IDENTIFIER STAND_IN_INDEX_JS WM_DELETE [wm|TERM|HUP|INT]
set -u
program="$1"
identifier="$2"
stand_in="$3"
wm_delete="$4"
how="${5:-wm}"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
vo_report_on_fail "engine requests" "$work/requests.txt"
vo_engine_home "$work" "$identifier" "$program" "$stand_in"
printf '{"tep_yeu_cau":"%s","song":{"mo":0,"chay":0}}' "$work/requests.txt" >"$data/thu-may-chay.json"

vo_start "$app/mirovanta"

# 1. The engine launched and listening (its port file written), window main up.
vo_wait_engine

# 2. Window main closed as a window manager's close button does, or the
#    program asked to end by a signal.
asked_before=$(cat "$work/requests.txt" 2>/dev/null | wc -l)
case "$how" in
  wm) "$wm_delete" "$window" || fail "cannot send WM_DELETE_WINDOW to $window" ;;
  TERM | HUP | INT) kill -s "$how" "$pid" || fail "cannot send SIG$how to $pid" ;;
  *) fail "unknown way to end: $how" ;;
esac
vo_wait_exit 20 "the end was asked ($how)"
# The shell waits for its engine before it exits: the engine is gone (and
# reaped) the moment the program is, not some time later on its own.
engine_left=no
kill -0 "$engine" 2>/dev/null && engine_left=yes
[[ $rc == 0 ]] || fail "the program exited with $rc"
[[ $engine_left == no ]] || fail "engine $engine still runs after the program exited"
left=$(pgrep -f -- "$app/may-chay/src/index.js")
[[ -z "$left" ]] || fail "engine processes left behind: $left"

# 3. The close went through the protocol: the engine was asked for its open
#    profiles, then stopped through its port, and both log lines say so, in order.
grep -qE '^\[[0-9]+\] bam dong: khong con ho so mo \(hoi may chay [0-9]+ ms\) - thoat$' "$log" ||
  fail "no close line in the log"
grep -qE '^\[[0-9]+\] tat may chay em qua cong \([0-9]+ ms\)$' "$log" || fail "no engine stop line in the log"
close_at=$(grep -nE 'bam dong: khong con ho so mo' "$log" | head -n 1 | cut -d: -f1)
stop_at=$(grep -nE 'tat may chay em qua cong' "$log" | head -n 1 | cut -d: -f1)
((close_at < stop_at)) || fail "the engine was stopped before the close line"
grep -qx 'POST /vo/tat 200' "$work/requests.txt" || fail "the engine was never asked to stop"
awk -v after="$asked_before" 'NR > after && $0 == "GET /vo/song 200" && !song { song = NR }
  $0 == "POST /vo/tat 200" && !tat { tat = NR }
  END { exit !(song && tat && song < tat) }' "$work/requests.txt" ||
  fail "the close did not ask the engine for its profiles before stopping it"
[[ $(grep -c 'bat may chay pid ' "$log") == 1 ]] || fail "the engine was launched more than once"

echo "closed ($how) through the protocol: $(grep -o 'bam dong: .*' "$log"); engine $engine stopped, exit code 0"
exit 0
