#!/bin/bash
# The real program with the stand-in engine in its resource folder: the first
# launch starts the engine once, the engine gets the shell's key (its first
# probe is answered, which the stand-in does only for the right key), and an
# engine killed afterwards is started again by the watchdog.
#
# The watchdog runs on real time here (30 s cycles), so this takes about 95 s.
# Usage (under with_xvfb.sh): may_chay_e2e_test.sh PROGRAM IDENTIFIER STAND_IN_INDEX_JS
set -u
program="$1"
identifier="$2"
stand_in="$3"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
vo_cleanup_more() {
  for p in $(grep -o 'bat may chay pid [0-9]*' "${log:-/dev/null}" 2>/dev/null | awk '{print $5}'); do
    kill -9 "$p" 2>/dev/null
  done
}

app="$work/app"
vo_app_folder "$app" "$program" "$stand_in"

vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"
printf '{"nut":"nut-e2e","token":"tk-e2e"}' >"$data/cau-hinh.json"
printf '{"ghi_moi_truong":"%s","tep_yeu_cau":"%s"}' "$work/env.json" "$work/requests.txt" >"$data/thu-may-chay.json"

vo_start "$app/mirovanta"

launches() { grep -c 'bat may chay pid ' "$log" 2>/dev/null; }

# 1. The first launch, once.
vo_wait_for 30 "first launch" grep -q 'bat may chay pid ' "$log"
first=$(grep -o 'bat may chay pid [0-9]*' "$log" | head -n 1 | awk '{print $5}')
vo_wait_for 10 "engine environment" test -s "$work/env.json"
node -e '
  const env = new Map(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")));
  const want = { QL_NUT: "nut-e2e", QL_TOKEN: "tk-e2e", QL_HOME: process.argv[2], QL_THEO_CHA: "1" };
  for (const [k, v] of Object.entries(want)) if (env.get(k) !== v) { console.error(k, env.get(k)); process.exit(1); }
  if (!/^[0-9a-f]{64}$/.test(env.get("QL_KHOA_VO") || "")) { console.error("key", env.get("QL_KHOA_VO")); process.exit(1); }
' "$work/env.json" "$data" || fail "engine environment is not the shell's: $(cat "$work/env.json")"

# 2. The watchdog's first probe (30 s after start) carries the key the engine got.
vo_wait_for 45 "answered watchdog probe" grep -qs '^GET /vo/song 200$' "$work/requests.txt"
grep -q ' 403$' "$work/requests.txt" && fail "the engine refused a request's key: $(cat "$work/requests.txt")"
[[ $(launches) == 1 ]] || fail "more than one launch while the engine ran"

# 3. Killed, the engine is started again after two missed probes.
kill -9 "$first"
vo_wait_for 75 "relaunch line" grep -q 'may chay khong tra loi 60 giay - bat lai lan 1' "$log"
vo_wait_for 10 "second launch" test "$(launches)" == 2
second=$(grep -o 'bat may chay pid [0-9]*' "$log" | tail -n 1 | awk '{print $5}')
[[ "$second" != "$first" ]] || fail "the relaunch reused pid $first"
kill -0 "$second" 2>/dev/null || fail "the relaunched engine is not running"
echo "engine $first launched once, answered the key, killed, relaunched as $second"
exit 0
