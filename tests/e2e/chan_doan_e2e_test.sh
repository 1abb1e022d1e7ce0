#!/bin/bash
# The real program with no server that answers: the start page falls into its
# waiting state, its diagnostics button is pressed from the keyboard, and the
# file lands in the private home's Downloads folder with the right header, the
# token masked and the shell's log in its tail.
#
# Usage (under with_xvfb.sh): chan_doan_e2e_test.sh PROGRAM IDENTIFIER VERSION
set -u
program="$1"; identifier="$2"; version="$3"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work

vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"
downloads="$HOME/Tải về"
mkdir -p "$downloads"
printf 'XDG_DOWNLOAD_DIR="$HOME/Tải về"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"

# Every address fails: the centre and the built-in origin are loopback names
# where nothing listens. A stored token (an old file's plain form) must be
# masked; with no engine beside the program its launch fails and is logged.
cat > "$data/cau-hinh.json" <<'JSON'
{"nut":"nut-e2e","token":"bi-mat-e2e-123","trung_tam":"https://tt.vo-test.localhost:1"}
JSON

vo_start "$program"
vo_wait_for 30 "visible window titled Mirovanta" vo_find_window
eval "$(xdotool getwindowgeometry --shell "$window")"

# The diagnostics button exists only in the waiting state, so keyboard focus
# reaches it only there: a click on the page's empty corner puts the focus on
# the document, the first Tab on "thu-lai", the second on "chan-doan".
file=""
for _ in $(seq 1 60); do
  xdotool mousemove --sync $((X + 5)) $((Y + 5)) click 1 key --clearmodifiers Tab Tab space 2>/dev/null
  sleep 0.5
  file=$(find "$downloads" -maxdepth 1 -name 'mirovanta-chan-doan-*.txt' | head -n 1)
  [[ -n "$file" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
done
[[ -n "$file" ]] || fail "no diagnostics file in $downloads"
[[ "$(basename "$file")" =~ ^mirovanta-chan-doan-[0-9]+\.txt$ ]] || fail "file name $(basename "$file")"
# Nothing went to the data folder.
[[ -z "$(find "$data" -maxdepth 1 -name 'mirovanta-chan-doan-*')" ]] || fail "a file in the data folder too"

header=$(head -n 6 "$file")
want=$(printf '%s\n' "Mirovanta - goi chan doan" "vo: $version" "he: linux x86_64" "thu muc: $data" "may chay tra loi: None" \
  'cau hinh: {"nut":"nut-e2e","token":"(an)","trung_tam":"https://tt.vo-test.localhost:1","ten_mien_du_phong":[],"khay":false,"giu_thuc":true,"thong_bao":true,"cua_so":null}')
[[ "$header" == "$want" ]] || fail "header:
$header
--- wanted
$want"
grep -q "bi-mat-e2e-123" "$file" && fail "the token is in the file"
grep -qx "===== vo.log =====" "$file" || fail "no vo.log section"
grep -qE "^\[[0-9]+\] mo vo $version \(linux x86_64\)$" "$file" || fail "the start line is not in the vo.log tail"
[[ $(grep -c '^===== .* =====$' "$file") == 3 ]] || fail "not three sections"
echo "ok: the start page's diagnostics button wrote $(basename "$file") into the Downloads folder"
