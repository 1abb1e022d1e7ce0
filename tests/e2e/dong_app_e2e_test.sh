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

fail() {
  echo "FAIL: $*" >&2
  [[ -s "${log:-}" ]] && { echo "--- vo.log" >&2; cat "$log" >&2; }
  [[ -s "${work:-}/requests.txt" ]] && { echo "--- engine requests" >&2; cat "$work/requests.txt" >&2; }
  [[ -s "${work:-}/program.err" ]] && { echo "--- program stderr" >&2; cat "$work/program.err" >&2; }
  exit 1
}

work=$(mktemp -d)
pid=""
engine=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  [[ -n "$engine" ]] && kill -9 "$engine" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
app="$work/app"
vo_app_folder "$app" "$program" "$stand_in"

vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"
printf '{"nut":"nut-e2e","token":"tk-e2e","khay":false}' >"$data/cau-hinh.json"
printf '{"tep_yeu_cau":"%s","song":{"mo":0,"chay":0}}' "$work/requests.txt" >"$data/thu-may-chay.json"

"$app/mirovanta" >"$work/program.out" 2>"$work/program.err" &
pid=$!

wait_for() {  # seconds, description, test...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for $what"
    sleep 0.1
  done
  fail "no $what after ${limit}s"
}

# 1. The engine launched and listening (its port file written), window main up.
wait_for 30 "engine launch" grep -qs 'bat may chay pid ' "$log"
engine=$(grep -o 'bat may chay pid [0-9]*' "$log" | head -n 1 | awk '{print $5}')
wait_for 10 "engine port file" test -s "$data/config.json"
kill -0 "$engine" 2>/dev/null || fail "engine $engine is not running"
window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Mirovanta$' 2>/dev/null | head -n 1); [[ -n "$window" ]]; }
wait_for 30 "visible window titled Mirovanta" find_window

# 2. Window main closed as a window manager's close button does, or the
#    program asked to end by a signal.
asked_before=$(cat "$work/requests.txt" 2>/dev/null | wc -l)
case "$how" in
  wm) "$wm_delete" "$window" || fail "cannot send WM_DELETE_WINDOW to $window" ;;
  TERM | HUP | INT) kill -s "$how" "$pid" || fail "cannot send SIG$how to $pid" ;;
  *) fail "unknown way to end: $how" ;;
esac
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program still runs 20 s after the end was asked ($how)"
wait "$pid"
rc=$?
pid=""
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
