#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang-16, libc++, libFuzzer) and runs
# each for the given number of seconds, starting from its seeds in
# tests/fuzz/corpus/<target>. What a run finds is written to
# build/fuzz/artifacts/; the inputs it grew stay in build/fuzz/corpus/ for the
# next run. Exit status 1 when any target failed.
#
#   scripts/fuzz.sh [seconds per target, default 300] [target...]
#
# FUZZ_JOBS sets how many targets run at once (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
jobs=${FUZZ_JOBS:-2}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j3

bin=build/fuzz/tests/fuzz
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$bin"/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi

mkdir -p build/fuzz/artifacts build/fuzz/logs
run_one() {
  local t=$1 seeds=tests/fuzz/corpus/$1 grown=build/fuzz/corpus/$1
  mkdir -p "$grown"
  [ -d "$seeds" ] || { echo "$t: no seed corpus in $seeds" >&2; return 1; }
  # UBSan stops at its first report; leaks count as failures.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$t-" "$grown" "$seeds" >"build/fuzz/logs/$t.log" 2>&1
}

declare -A pid_of=()
failed=()
wait_for() {  # waits for one target's run and records its result
  local t=$1
  if wait "${pid_of[$t]}"; then
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "build/fuzz/logs/$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $t: FAILED, log build/fuzz/logs/$t.log:" >&2
    tail -n 40 "build/fuzz/logs/$t.log" >&2
    failed+=("$t")
  fi
  unset "pid_of[$t]"
}

running=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pid_of[$t]=$!
  running+=("$t")
  if [ "${#running[@]}" -ge "$jobs" ]; then
    wait_for "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for t in "${running[@]}"; do wait_for "$t"; done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
