# Shared set-up of the end-to-end scripts that run the real program. Source it.

# vo_private_home WORK IDENTIFIER
# A home and a runtime folder of its own under WORK: nothing of the real user's
# desktop is read or written, and a program of another test running at the
# same time never looks like this one's first instance (the single-instance
# guard lives in the runtime folder). The configuration and cache folders
# exist, since GTK stalls for seconds on ones that do not. Sets `data` to the
# program's data folder, created. The start-up self-update is switched off
# (QL_THU_KHONG_CAP_NHAT): a script that tests it unsets the switch.
vo_private_home() {
  export QL_THU_KHONG_CAP_NHAT=1
  export HOME="$1/home"
  unset XDG_DATA_HOME XDG_STATE_HOME XDG_DATA_DIRS
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  export XDG_RUNTIME_DIR="$1/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  data="$HOME/.local/share/$2"
  mkdir -p "$data"
}

# vo_app_folder DIR PROGRAM ENGINE_SCRIPT
# The program's folder is its resource folder: a copy of the program with the
# engine script and the shell's own Node.js runtime beside it.
vo_app_folder() {
  mkdir -p "$1/may-chay/src"
  cp "$2" "$1/mirovanta"
  ln -s "$3" "$1/may-chay/src/index.js"
  ln -s "$(command -v node)" "$1/node"
}

# vo_engine_home WORK IDENTIFIER PROGRAM ENGINE_SCRIPT
# The program in `app` (WORK/app) beside the stand-in engine, a private home
# (vo_private_home) whose configuration holds a token, so the engine is
# launched, and "khay" off. Sets `app`, `data` and `log` (vo.log); the engine
# that vo_wait_engine finds is killed at the end.
vo_engine_home() {
  app="$1/app"
  vo_app_folder "$app" "$3" "$4"
  vo_private_home "$1" "$2"
  log="$data/logs/vo.log"
  printf '{"nut":"nut-e2e","token":"tk-e2e","khay":false}' >"$data/cau-hinh.json"
}

# vo_wait_engine
# Waits for the program's engine launch, its port file and window main; sets
# `engine` to the engine's pid and `window`.
vo_wait_engine() {
  vo_wait_for 30 "engine launch" grep -qs 'bat may chay pid ' "$log"
  engine=$(grep -o 'bat may chay pid [0-9]*' "$log" | head -n 1 | awk '{print $5}')
  vo_wait_for 10 "engine port file" test -s "$data/config.json"
  vo_wait_for 30 "visible window titled Mirovanta" vo_find_window
  kill -0 "$engine" 2>/dev/null || fail "engine $engine is not running"
}

# vo_work
# Makes `work`, a temporary folder, and sets the exit trap that ends the
# program started by vo_start (`pid`, with SIGTERM, or `vo_end_signal`) and
# the engine vo_wait_engine found, calls `vo_cleanup_more` when the script
# defines one, and removes the folder.
vo_work() {
  work=$(mktemp -d)
  pid=""
  trap vo_cleanup EXIT
}
vo_cleanup() {
  vo_end "${pid:-}" "${vo_end_signal:-TERM}"
  [[ -n "${engine:-}" ]] && kill -9 "$engine" 2>/dev/null
  if declare -F vo_cleanup_more >/dev/null; then vo_cleanup_more; fi
  rm -rf "$work"
}

# vo_end PID [SIGNAL]
# Ends a child of this script that still runs (SIGTERM unless told) and reaps it.
vo_end() {
  if [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; then
    kill -s "${2:-TERM}" "$1" 2>/dev/null
    wait "$1" 2>/dev/null
  fi
}

# vo_report_on_fail LABEL FILE [LINES]
# Names a file that `fail` shows (its last LINES lines when given) when it is
# not empty at the time. vo.log (`log`) and the program's standard error are
# shown without being named.
vo_reports=()
vo_report_on_fail() {
  vo_reports+=("$1" "$2" "${3:-}")
}

# fail MESSAGE...
# The failure on standard error with what explains it, then exit 1. A script
# may define `vo_before_fail` to keep evidence of its own first. A script that
# defined its own `fail` before sourcing this file keeps it.
if ! declare -F fail >/dev/null; then
  fail() {
    echo "FAIL: $*" >&2
    if declare -F vo_before_fail >/dev/null; then vo_before_fail; fi
    local all=("vo.log" "${log:-}" "" "program stderr" "${work:-}/program.err" "" "${vo_reports[@]}") i
    for ((i = 0; i < ${#all[@]}; i += 3)); do
      [[ -n "${all[i + 1]}" && -s "${all[i + 1]}" ]] || continue
      echo "--- ${all[i]}" >&2
      if [[ -n "${all[i + 2]}" ]]; then tail -n "${all[i + 2]}" "${all[i + 1]}" >&2; else cat "${all[i + 1]}" >&2; fi
    done
    exit 1
  }
fi

# vo_start COMMAND...
# Starts the program in the background, its output in $work/program.out and
# $work/program.err; sets `pid`.
vo_start() {
  "$@" >"$work/program.out" 2>"$work/program.err" &
  pid=$!
}

# vo_wait_for SECONDS WHAT TEST...
# Runs TEST every 0.1 s until it passes; fails when SECONDS have passed or
# when the program (`pid`) ended first.
vo_wait_for() {
  local limit=$1 what=$2
  shift 2
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      fail "the program ended (exit code $?) while waiting for $what"
    fi
    sleep 0.1
  done
  fail "no $what after ${limit}s"
}

# vo_find_window
# Sets `window` to the first visible window titled Mirovanta (window main);
# whether there is one.
vo_find_window() {
  window=$(xdotool search --onlyvisible --name '^Mirovanta$' 2>/dev/null | head -n 1)
  [[ -n "$window" ]]
}

# vo_wait_exit SECONDS WHAT
# Waits for the program (`pid`) to end after WHAT asked it to; fails when it
# still runs after SECONDS. Sets `rc` to its exit code and clears `pid`.
vo_wait_exit() {
  for _ in $(seq 1 $(($1 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the program still runs $1 s after $2"
  wait "$pid"
  rc=$?
  pid=""
}
