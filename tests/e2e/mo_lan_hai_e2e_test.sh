#!/bin/bash
# The real program when its single-instance socket cannot be listened on (its
# path taken by a folder): the running instance keeps the guard's lock and
# says on standard error that later launches cannot reach it; a second launch
# ends with code 0 as a launch that cannot reach the running one, says why,
# and never runs as a second instance: one start line, at most one engine,
# and the folder is left where it was.
#
# Usage (under with_xvfb.sh):
#   mo_lan_hai_e2e_test.sh PROGRAM IDENTIFIER STAND_IN_INDEX_JS START_LINE
set -u
program="$1"
identifier="$2"
stand_in="$3"
start_line="$4"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
vo_report_on_fail "second launch stderr" "$work/second.err"

vo_engine_home "$work" "$identifier" "$program" "$stand_in"
socket="$XDG_RUNTIME_DIR/$identifier.sock"
mkdir "$socket"
touch "$socket/kept"

engines() { pgrep -f -- "$app/may-chay/src/index.js" | wc -l; }

vo_start "$app/mirovanta"
vo_wait_for 60 "start line" grep -qsF "$start_line" "$log"
vo_wait_engine
vo_wait_for 10 "the running instance's word on the guard" \
  grep -qs 'later launches cannot reach this instance: bind the instance socket' "$work/program.err"

timeout 30 "$app/mirovanta" >"$work/second.out" 2>"$work/second.err"
second_rc=$?
[[ $second_rc == 0 ]] || fail "the second launch exited with $second_rc (124: it ran as an instance of its own)"
grep -qs 'cannot hand this launch over to the running instance' "$work/second.err" ||
  fail "the second launch did not say why it ended"
# Time for a second engine to appear, had the second launch started one.
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the running instance ended"
[[ $(grep -cF "$start_line" "$log") == 1 ]] || fail "more than one start line"
[[ $(grep -c 'bat may chay pid ' "$log") == 1 ]] || fail "more than one engine launch"
(($(engines) <= 1)) || fail "$(engines) engines run"
[[ -d "$socket" && -e "$socket/kept" ]] || fail "the folder at the socket path was touched"

kill -TERM "$pid"
vo_wait_exit 30 "SIGTERM"
[[ $rc == 0 ]] || fail "the running instance exited with $rc"
[[ -d "$socket" && -e "$socket/kept" ]] || fail "the folder at the socket path went at exit"
echo "a folder at the instance socket: the second launch ended (code 0) and said why; one start line, one engine"
exit 0
