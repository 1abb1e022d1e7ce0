#!/bin/bash
# The start-up self-update in the real program, against the stand-in update
# server (the stand-in origin), with packages signed by the minisign tool with
# the test build's key and a stand-in installer that records its arguments.
#   0. Nothing offered (204, or the running version itself): one check, no
#      update window, window main stays, the engine is launched.
#   1. A good package: window main hidden while it installs, the marker
#      "vua-cap-nhat.txt" holds the offered version, the installer starts with
#      --quiet and --relaunch=<the program>, the program ends with code 0 and
#      the engine is never launched.
#   2. A tampered package: the update window shows the failure state (the
#      orange bar), closes 3 s later, window main comes back and the engine is
#      launched; no marker, and the installer is neither written nor run.
#
# Usage (under with_xvfb.sh), one case a run:
#   cap_nhat_luc_mo_e2e_test.sh PROGRAM IDENTIFIER SERVER_JS TRUSTED_CERT DOMAIN SECRET_KEY ENGINE_JS CASE
# CASE: nothing-204, nothing-same-version, good or tampered.
# The program must be a test build that trusts TRUSTED_CERT for the maker's
# host and checks updates against the public half of SECRET_KEY.
set -u
program="$1"; identifier="$2"; server_js="$3"; trusted_cert="$4"; domain="$5"; secret_key="$6"; stand_in="$7"
which_case="$8"

work=$(mktemp -d)
pids=()
pid=""
case_dir=""
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/nguon/ghi.jsonl" ]] && { echo "--- requests" >&2; cat "$work/nguon/ghi.jsonl" >&2; }
  [[ -s "$case_dir/program.err" ]] && { echo "--- program stderr" >&2; tail -20 "$case_dir/program.err" >&2; }
  [[ -s "${log:-}" ]] && { echo "--- vo.log" >&2; cat "$log" >&2; }
  exit 1
}
# The engines the cases launched, by the pids their launch lines logged.
kill_engines() {
  local e
  for e in $(cat "$work"/*/home/.local/share/"$identifier"/logs/vo.log 2>/dev/null |
    grep -o 'bat may chay pid [0-9]*' | awk '{print $5}'); do
    kill -9 "$e" 2>/dev/null
  done
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  kill_engines
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
app="$work/app"
vo_app_folder "$app" "$program" "$stand_in"

mkdir -p "$work/nguon"
node "$server_js" --thu-muc "$work/nguon" --mien "$domain" >"$work/nguon.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -f "$work/nguon/san-sang.json" ]] && break; sleep 0.1; done
[[ -f "$work/nguon/san-sang.json" ]] || fail "the stand-in origin did not start"
proxy=$(node -e 'console.log(require(process.argv[1]).proxy)' "$work/nguon/san-sang.json")
mkdir -p "$(dirname "$trusted_cert")"
cp "$work/nguon/chung-chi.pem" "$trusted_cert"

# The packages: a stand-in installer, signed; the tampered one differs by a line.
record="$work/installer-ran.txt"
cat >"$work/nguon/goi-tot" <<SH
#!/bin/sh
printf '%s\n' "\$@" >'$record.tmp' && mv '$record.tmp' '$record'
SH
cp "$work/nguon/goi-tot" "$work/nguon/goi-xau"
echo "# changed after signing" >>"$work/nguon/goi-xau"
minisign -S -s "$secret_key" -m "$work/nguon/goi-tot" -x "$work/goi-tot.minisig" -t "mirovanta 9.9.9 e2e" \
  </dev/null >/dev/null || fail "cannot sign the package with the test key"
signature=$(base64 -w0 "$work/goi-tot.minisig")
offer() {  # PACKAGE [GATE]: the package the endpoint offers as 9.9.9, its second half held until the file GATE exists
  printf '{"cap_nhat":{"ma":200,"than":{"version":"9.9.9","url":"https://app.%s/goi/%s","signature":"%s","notes":"e2e"}},"goi_cho":"%s"}' \
    "$domain" "$1" "$signature" "${2:-}" >"$work/nguon/cau-hinh.json"
}

run_program() {  # a fresh home under DIR, the switch off, the program started
  case_dir="$1"
  mkdir -p "$case_dir"
  vo_private_home "$case_dir" "$identifier"
  unset QL_THU_KHONG_CAP_NHAT
  log="$data/logs/vo.log"
  printf '{"nut":"nut-e2e","token":"tk-e2e","khay":false}' >"$data/cau-hinh.json"
  printf '{"tep_yeu_cau":"%s","song":{"mo":0,"chay":0}}' "$case_dir/requests.txt" >"$data/thu-may-chay.json"
  https_proxy="http://127.0.0.1:$proxy" "$app/mirovanta" >"$case_dir/program.out" 2>"$case_dir/program.err" &
  pid=$!
  pids+=($pid)
}

alive() { kill -0 "$pid" 2>/dev/null; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Bounded by the clock, not by a count of looks: on a busy machine one look
# (a screenshot of a window that has gone waits out its 5 s) can take long.
wait_for() {  # seconds, description, test...
  local limit=$1 what=$2
  shift 2
  local end=$(($(now_ms) + limit * 1000))
  until "$@"; do
    (($(now_ms) < end)) || fail "no $what after ${limit}s"
    sleep 0.1
  done
}

# Both windows are titled "Mirovanta"; the update window is the 460 pixels wide one.
visible_windows() { xdotool search --onlyvisible --name '^Mirovanta$' 2>/dev/null; }
width_of() { xdotool getwindowgeometry --shell "$1" 2>/dev/null | sed -n 's/^WIDTH=//p'; }
update_window() {
  local w
  for w in $(visible_windows); do [[ $(width_of "$w") == 460 ]] && { echo "$w"; return 0; }; done
  return 1
}
main_visible() {
  local w width
  for w in $(visible_windows); do
    width=$(width_of "$w")
    [[ -n "$width" && "$width" != 460 ]] && return 0
  done
  return 1
}
# Pixels of exactly one colour (RRGGBB) in a window: the failure bar's
# (d9822b), or the update page's background (f5f6fb), which a blank web view
# does not have. import waits for a click when the window has gone
# meanwhile: bounded.
pixels_of() {
  timeout 5 import -window "$1" -depth 8 "rgb:$work/shot.rgb" </dev/null 2>/dev/null || { echo 0; return; }
  node -e 'const b = require("fs").readFileSync(process.argv[1]), c = Buffer.from(process.argv[2], "hex"); let n = 0;
    for (let i = 0; i + 2 < b.length; i += 3) if (b[i] === c[0] && b[i + 1] === c[1] && b[i + 2] === c[2]) n++;
    console.log(n);' "$work/shot.rgb" "$2"
}
asked() { grep -c "\"duong\":\"$1\"" "$work/nguon/ghi.jsonl" 2>/dev/null; }

# ---- 0. nothing offered
case_nothing() {
  local nothing=$1
  if [[ $nothing == 204 ]]; then
    echo '{}' >"$work/nguon/cau-hinh.json"
  else
    printf '{"cap_nhat":{"ma":200,"than":{"version":"0.1.43","url":"https://app.%s/goi/goi-tot","signature":"%s"}}}' \
      "$domain" "$signature" >"$work/nguon/cau-hinh.json"
  fi
  : >"$work/nguon/ghi.jsonl"
  run_program "$work/khong-$nothing"
  wait_for 40 "engine launch" grep -qs 'bat may chay pid ' "$log"
  update_window >/dev/null && fail "$nothing: an update window although nothing is offered"
  wait_for 10 "window main" main_visible
  [[ $(asked /update/linux/x86_64/0.1.43) == 1 && $(asked /goi/goi-tot) == 0 ]] ||
    fail "$nothing: expected the quick check alone"
  [[ -e "$data/vua-cap-nhat.txt" ]] && fail "$nothing: a marker"
  kill "$pid"
  wait "$pid" 2>/dev/null
  kill_engines
  echo "ok: nothing offered ($nothing): one check, no update window, main shown, engine launched"
}

# ---- 1. a good package
case_good() {
  offer goi-tot
  : >"$work/nguon/ghi.jsonl"
  run_program "$work/tot"
  marker="$data/vua-cap-nhat.txt"
  wait_for 60 "marker before the install" test -e "$marker"
  # The marker is written 1.5 s before the install step: main is hidden by now.
  main_visible && fail "window main is visible while the update installs"
  for _ in $(seq 1 150); do alive || break; sleep 0.1; done
  alive && fail "the program still runs 15 s after the marker was written"
  wait "$pid"
  rc=$?
  [[ $rc == 0 ]] || fail "the program ended with $rc after the install"
  wait_for 10 "record of the installer" test -s "$record"
  expected_relaunch="--relaunch=$(realpath "$app/mirovanta")"
  [[ "$(sed -n 1p "$record")" == "--quiet" && "$(sed -n 2p "$record")" == "$expected_relaunch" &&
     $(wc -l <"$record") == 2 ]] || fail "the installer's arguments: $(cat "$record")"
  [[ "$(cat "$marker")" == "9.9.9" && $(stat -c %s "$marker") == 5 ]] || fail "the marker holds: $(od -c "$marker")"
  installer="$HOME/.cache/$identifier/update/installer"
  [[ $(stat -c %a "$installer") == 700 && $(stat -c %a "$(dirname "$installer")") == 700 ]] ||
    fail "the installer or its folder is not private"
  cmp -s "$installer" "$work/nguon/goi-tot" || fail "the installer written is not the package"
  grep -qs 'bat may chay pid ' "$log" && fail "the engine was launched although the update installed"
  [[ $(asked /update/linux/x86_64/0.1.43) == 2 && $(asked /goi/goi-tot) == 1 ]] ||
    fail "expected two checks and one download"
  echo "ok: a good package: installer started with its quiet arguments, marker 9.9.9, exit code 0"
}

# ---- 2. a tampered package
# Hook calls made before the update page has loaded are lost, so the
# package's second half is held until the page is seen in its window.
case_tampered() {
  rm -f "$record"
  offer goi-xau goi-mo
  : >"$work/nguon/ghi.jsonl"
  run_program "$work/xau"
  marker="$data/vua-cap-nhat.txt"
  window=""
  found_update_window() { window=$(update_window) || return 1; }
  wait_for 60 "update window" found_update_window
  main_visible && fail "window main is visible beside the update window"
  page_shown() { (($(pixels_of "$window" f5f6fb) >= 20000)); }
  wait_for 60 "the update page in its window" page_shown
  released_at=$(now_ms)
  touch "$work/nguon/goi-mo"
  failure_shown() { (($(pixels_of "$window" d9822b) >= 200)); }
  wait_for 30 "failure state in the update window" failure_shown
  grep -qs 'bat may chay pid ' "$log" && fail "the engine was launched before the failure report ended"
  gone() { ! xdotool search --onlyvisible --name '^Mirovanta$' 2>/dev/null | grep -qx "$window"; }
  wait_for 15 "update window closed" gone
  closed_at=$(now_ms)
  # The download cannot end before the server sends its second half, after
  # the release; the failure report waits 3 s more before it closes the window
  # (less a few milliseconds of timer rounding).
  ((closed_at - released_at >= 2990)) ||
    fail "the update window closed $((closed_at - released_at)) ms after the package's second half was let go (3000 ms wait)"
  wait_for 10 "window main shown again" main_visible
  wait_for 40 "engine launch" grep -qs 'bat may chay pid ' "$log"
  alive || fail "the program ended after the failed update"
  [[ -e "$marker" ]] && fail "a marker was left: $(cat "$marker")"
  [[ -e "$HOME/.cache/$identifier/update/installer" ]] && fail "the tampered package was written"
  [[ -e "$record" ]] && fail "the tampered package was run"
  [[ $(asked /goi/goi-xau) == 1 ]] || fail "the tampered package was not downloaded once"
  echo "ok: a tampered package: failure state, update window closed, main shown, engine launched, nothing installed"
}

case "$which_case" in
  nothing-204) case_nothing 204 ;;
  nothing-same-version) case_nothing same-version ;;
  good) case_good ;;
  tampered) case_tampered ;;
  *) fail "no case $which_case" ;;
esac
