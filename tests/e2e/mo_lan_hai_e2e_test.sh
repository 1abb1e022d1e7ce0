#!/bin/bash
# The real program's single instance where its guard meets what other
# accounts, cleaners and odd set-ups leave: one instance runs whatever
# happens, and a second launch either hands over, waits to become the next
# instance, or ends with code 0 saying why; it never runs beside the first.
#  - thu_muc: the socket's path is taken by a folder. The running instance
#    keeps the guard's lock and says that later launches cannot reach it; a
#    second launch waits for it, ends with code 0 and says why; the folder is
#    left where it was.
#  - tmp_nguoi_khac: no runtime folder, and the /tmp fallback folder made
#    first by another account. The program says on standard error why it
#    passes that folder over and listens in its data folder instead; a second
#    launch hands over.
#  - xoa_khoa: the lock file is removed while the instance runs (a cleaner);
#    a second launch hands over to the running instance.
#  - dang_tat: a launch with a deep link during the shutdown's 8 s engine
#    stop. It is not taken by the ending instance: it waits, and once the
#    first has ended it runs as the next instance.
#
# Usage (under with_xvfb.sh):
#   mo_lan_hai_e2e_test.sh PROGRAM IDENTIFIER STAND_IN_INDEX_JS START_LINE MODE
set -u
program="$1"
identifier="$2"
stand_in="$3"
start_line="$4"
mode="$5"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
vo_report_on_fail "second launch stderr" "$work/second.err"

vo_engine_home "$work" "$identifier" "$program" "$stand_in"
engines() { pgrep -f -- "$app/may-chay/src/index.js" | wc -l; }
starts() { grep -cF "$start_line" "$log"; }
launches() { grep -c 'bat may chay pid ' "$log"; }
starts_are() { [[ $(starts) == "$1" ]]; }
launches_are() { [[ $(launches) == "$1" ]]; }

# The second launch, to its end; sets second_rc.
second_launch() {
  timeout 60 "$app/mirovanta" "$@" >"$work/second.out" 2>"$work/second.err"
  second_rc=$?
  [[ $second_rc == 0 ]] || fail "the second launch exited with $second_rc (124: it ran as an instance of its own)"
}
# A second launch that handed over: no word of a failed hand-over, and no
# second instance (one start line, one engine).
handed_over() {
  grep -qs 'cannot hand this launch over' "$work/second.err" && fail "the second launch was not handed over"
  # Time for a second engine to appear, had the second launch started one.
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "the running instance ended"
  [[ $(starts) == 1 ]] || fail "more than one start line"
  [[ $(launches) == 1 ]] || fail "more than one engine launch"
  (($(engines) <= 1)) || fail "$(engines) engines run"
}

case "$mode" in
thu_muc)
  socket="$XDG_RUNTIME_DIR/$identifier.sock"
  mkdir "$socket"
  touch "$socket/kept"
  vo_start "$app/mirovanta"
  vo_wait_for 60 "start line" grep -qsF "$start_line" "$log"
  vo_wait_engine
  vo_wait_for 10 "the running instance's word on the guard" \
    grep -qs 'later launches cannot reach this instance: bind the instance socket' "$work/program.err"
  second_launch
  grep -qs 'cannot hand this launch over to the running instance: the running instance neither took' \
    "$work/second.err" || fail "the second launch did not say why it ended"
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "the running instance ended"
  [[ $(starts) == 1 ]] || fail "more than one start line"
  [[ $(launches) == 1 ]] || fail "more than one engine launch"
  (($(engines) <= 1)) || fail "$(engines) engines run"
  [[ -d "$socket" && -e "$socket/kept" ]] || fail "the folder at the socket path was touched"
  kill -TERM "$pid"
  vo_wait_exit 30 "SIGTERM"
  [[ $rc == 0 ]] || fail "the running instance exited with $rc"
  [[ -d "$socket" && -e "$socket/kept" ]] || fail "the folder at the socket path went at exit"
  echo "a folder at the instance socket: the second launch ended (code 0) and said why; one start line, one engine"
  ;;

tmp_nguoi_khac)
  # The fallback's name is fixed by the identifier and the uid: test runs of
  # other worktrees on this machine take turns at it. One found there (a real
  # program's) is put back at the end.
  [[ $(id -u) == 0 ]] || { echo "skipped: needs root, to make a folder as another account"; exit 77; }
  fallback="/tmp/$identifier-$(id -u)"
  exec 8>"$fallback.e2e-turn"
  flock 8
  vo_cleanup_more() {
    rm -rf "$fallback"
    [[ -e "$work/fallback-aside" ]] && mv "$work/fallback-aside" "$fallback"
  }
  if [[ -e "$fallback" ]]; then
    # One of the other account's is what a run of this test cut short left.
    if [[ $(stat -c %u "$fallback") == 65534 ]]; then rm -rf "$fallback"; else mv "$fallback" "$work/fallback-aside"; fi
  fi
  mkdir -m 777 "$fallback"
  chown 65534:65534 "$fallback"
  unset XDG_RUNTIME_DIR
  vo_start "$app/mirovanta"
  vo_wait_for 60 "start line" grep -qsF "$start_line" "$log"
  vo_wait_engine
  grep -qsF "the instance socket is not put in $fallback: another account's folder" "$work/program.err" ||
    fail "the program did not say why it passed the fallback over"
  [[ -S "$data/instance/$identifier.sock" ]] || fail "no instance socket in the data folder"
  grep -qs 'later launches cannot reach' "$work/program.err" && fail "the running instance cannot be reached"
  second_launch "mirovanta://mo"
  handed_over
  grep -qsF "the instance socket is not put in $fallback" "$work/second.err" ||
    fail "the second launch did not say why it passed the fallback over"
  [[ -z "$(ls -A "$fallback")" ]] || fail "something was put in the other account's folder"
  echo "the /tmp fallback another account's: the guard listens in the data folder, said why; the second launch handed over"
  ;;

xoa_khoa)
  vo_start "$app/mirovanta"
  vo_wait_for 60 "start line" grep -qsF "$start_line" "$log"
  vo_wait_engine
  [[ -f "$data/instance.lock" ]] || fail "no lock file in the data folder"
  rm "$data/instance.lock"
  second_launch "mirovanta://sau-khi-don"
  handed_over
  echo "the lock file removed under the running instance: the second launch handed over; one start line, one engine"
  ;;

dang_tat)
  vo_report_on_fail "engine requests" "$work/requests.txt"
  printf '{"tep_yeu_cau":"%s","song":{"mo":0,"chay":0},"tat":"o_lai","theo_cha":false}' "$work/requests.txt" \
    >"$data/thu-may-chay.json"
  vo_start "$app/mirovanta"
  vo_wait_for 60 "start line" grep -qsF "$start_line" "$log"
  vo_wait_engine
  first=$pid
  kill -TERM "$first"
  vo_wait_for 30 "the engine asked to stop" grep -qsx 'POST /vo/tat 200' "$work/requests.txt"
  # The shutdown now waits out its 8 s for the engine.
  "$app/mirovanta" "mirovanta://trong-luc-tat" >"$work/second.out" 2>"$work/second.err" &
  second=$!
  vo_cleanup_more() { vo_end "$second"; }
  # While the first runs, the second neither runs beside it nor ends.
  while kill -0 "$first" 2>/dev/null; do
    [[ $(starts) == 1 ]] || fail "a second start line while the first instance still runs"
    kill -0 "$second" 2>/dev/null || {
      wait "$second"
      fail "the launch made during the stop ended (code $?) while the first instance still ran"
    }
    sleep 0.1
  done
  wait "$first"
  first_rc=$?
  [[ $first_rc == 0 ]] || fail "the first instance exited with $first_rc"
  stop=$(grep -oE 'tat may chay em qua cong \([0-9]+ ms\)' "$log" | grep -oE '[0-9]+' | head -n 1)
  [[ -n "$stop" ]] || fail "no engine stop line in the log"
  ((stop >= 8000)) || fail "the stop waited $stop ms, not its 8 s"
  # The launch becomes the next instance, with its own window and engine.
  pid=$second
  vo_wait_for 60 "the next instance's start line" starts_are 2
  vo_wait_for 30 "the next instance's engine" launches_are 2
  vo_wait_for 30 "visible window titled Mirovanta" vo_find_window
  grep -qs 'cannot hand this launch over' "$work/second.err" && fail "the launch said it was not handed over"
  tr '\0' '\n' <"/proc/$second/cmdline" | grep -qx 'mirovanta://trong-luc-tat' ||
    fail "the next instance does not carry the launch's deep link"
  echo "a launch during the 8 s stop ($stop ms): not taken by the ending instance; it became the next instance"
  ;;

*) fail "unknown mode: $mode" ;;
esac
exit 0
