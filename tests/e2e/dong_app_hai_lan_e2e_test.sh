#!/bin/bash
# A second SIGTERM while the real program's shutdown still waits for its
# engine: the program ends with code 0 only once the engine is gone. The
# stand-in engine does not follow its parent here, so an engine the program
# left behind is still there to be seen.
#  - o_lai: the engine answers the stop and stays; the shutdown gives it its
#    8 s, then ends it, and the second signal's exit waits for that;
#  - dung: the engine is stopped with SIGSTOP, so the close probe and the stop
#    get no answer; the second signal comes while the stop waits for its reply.
#
# Usage (under with_xvfb.sh and private_bus.sh):
#   dong_app_hai_lan_e2e_test.sh PROGRAM IDENTIFIER STAND_IN_INDEX_JS o_lai|dung
set -u
program="$1"
identifier="$2"
stand_in="$3"
mode="$4"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
vo_report_on_fail "engine requests" "$work/requests.txt"
vo_engine_home "$work" "$identifier" "$program" "$stand_in"
printf '{"tep_yeu_cau":"%s","song":{"mo":0,"chay":0},"tat":"o_lai","theo_cha":false}' "$work/requests.txt" \
  >"$data/thu-may-chay.json"

vo_start "$app/mirovanta"
vo_wait_engine

case "$mode" in
  o_lai) ;;
  dung) kill -STOP "$engine" || fail "cannot stop engine $engine" ;;
  *) fail "unknown mode: $mode" ;;
esac

kill -TERM "$pid" || fail "cannot send the first SIGTERM to $pid"
# The shutdown has begun and waits: for the engine to end after its stop was
# answered, or for an answer to the stop that a stopped engine never gives.
case "$mode" in
  o_lai) vo_wait_for 30 "the engine asked to stop" grep -qsx 'POST /vo/tat 200' "$work/requests.txt" ;;
  dung) vo_wait_for 30 "the close line" grep -qs 'bam dong: khong con ho so mo' "$log" ;;
esac
kill -TERM "$pid" || fail "the program ended before the second SIGTERM"
vo_wait_exit 40 "the second SIGTERM"

engine_left=no
kill -0 "$engine" 2>/dev/null && engine_left=yes
[[ $rc == 0 ]] || fail "the program exited with $rc"
[[ $engine_left == no ]] || fail "engine $engine ($mode) still there after the program exited"
left=$(pgrep -f -- "$app/may-chay/src/index.js")
[[ -z "$left" ]] || fail "engine processes left behind: $left"

case "$mode" in
  o_lai)
    # The stop that was under way ran to its end: the engine had its whole time.
    stop=$(grep -oE 'tat may chay em qua cong \([0-9]+ ms\)' "$log" | grep -oE '[0-9]+' | head -n 1)
    [[ -n "$stop" ]] || fail "no engine stop line in the log"
    ((stop >= 8000)) || fail "the stop waited $stop ms, not its 8 s"
    ;;
  dung)
    grep -q 'tat may chay em qua cong' "$log" && fail "a stop line although the engine never answered"
    ;;
esac
[[ $(grep -c 'bat may chay pid ' "$log") == 1 ]] || fail "the engine was launched more than once"

echo "second SIGTERM during the stop ($mode): exit code 0, engine $engine gone"
exit 0
