#!/bin/bash
# The real program on a real X server: it starts, logs its start line, and
# window "main" shows the embedded start page rendered by WebKitGTK.
#
# Usage (under with_xvfb.sh): program_start_test.sh PROGRAM IDENTIFIER START_LINE
# The screen size is read back from the X server, never assumed.
set -u
program="$1"
identifier="$2"
start_line="$3"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
vo_before_fail() {
  [[ -n "${VO_E2E_KEEP_SCREEN:-}" && -f "$work/screen.png" ]] && cp "$work/screen.png" "$VO_E2E_KEEP_SCREEN"
}

vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"

vo_start "$program"

# 1. The start line, written by the start-up hook.
vo_wait_for 60 "start line '$start_line' in $log" grep -qsF "$start_line" "$log"
# The line is "[unix seconds] message" and nothing else.
grep -qE "^\[[0-9]+\] $(printf '%s' "$start_line" | sed 's/[.()]/\\&/g')\$" "$log" ||
  fail "start line not in the log's form: $(cat "$log")"

# 2. Window "main": a visible top-level window titled "Mirovanta".
vo_wait_for 30 "visible window titled Mirovanta" vo_find_window

# Its inner size is 1280 x 820 logical pixels (scale 1 here), centred on the
# screen by the host (no window manager, so no frame).
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
eval "$(xdotool getwindowgeometry --shell "$window")"
[[ "$WIDTH" == 1280 && "$HEIGHT" == 820 ]] || fail "window is ${WIDTH}x${HEIGHT}, not 1280x820"
want_x=$(((screen_w - 1280) / 2))
want_y=$(((screen_h - 820) / 2))
((X >= want_x - 1 && X <= want_x + 1 && Y >= want_y - 1 && Y <= want_y + 1)) ||
  fail "window at $X,$Y, not centred at $want_x,$want_y on ${screen_w}x${screen_h}"

# 3. The start page itself: its shield emblem, a solid shape of the accent
# green #1ABE17 (52 x 56 in the page's drawing, about 44 x 50 of solid pixels),
# centred in the window, on the page background #F5F6FB. Other green things
# on the page (a button) are other shapes; the cannot-connect page has only a
# small gradient square with hardly a pixel of the exact green.
emblem_in() {  # screenshot -> "width height area centre_x" of the emblem-sized green shape, if any
  convert "$1" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -fill black +opaque '#1ABE17' -fill white \
    -opaque '#1ABE17' -define connected-components:verbose=true -define connected-components:area-threshold=50 \
    -connected-components 8 null: |
    awk '$NF == "srgb(255,255,255)" {
      split($2, g, /[x+]/); split($3, c, ",");
      if (g[1] >= 40 && g[1] <= 56 && g[2] >= 44 && g[2] <= 58 && $4 >= 1300 && $4 <= 2200) {
        printf "%d %d %d %d\n", g[1], g[2], $4, c[1] + 0.5; exit
      }
    }'
}
emblem=""
for _ in $(seq 1 150); do
  import -window root "$work/screen.png" 2>/dev/null || fail "cannot take a screenshot"
  emblem=$(emblem_in "$work/screen.png")
  [[ -n "$emblem" ]] && break
  sleep 0.2
done
[[ -n "$emblem" ]] || fail "no shield of #1ABE17 in the window: the start page is not shown"
read -r box_w box_h area centre <<<"$emblem"
((centre >= WIDTH / 2 - 3 && centre <= WIDTH / 2 + 3)) || fail "the emblem is not centred ($centre of $WIDTH)"
background=$(convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -format '%[pixel:p{8,8}]' info:)
[[ "$background" == "srgb(245,246,251)" ]] || fail "page background is $background, not #F5F6FB"

# 4. Still running: the page is up and nothing failed behind it.
kill -0 "$pid" 2>/dev/null || fail "the program ended"
cp "$work/screen.png" "${VO_E2E_KEEP_SCREEN:-/dev/null}" 2>/dev/null
echo "start page shown: emblem ${box_w}x${box_h} ($area pixels of #1ABE17) centred at x=$centre in window ${WIDTH}x${HEIGHT}+$X+$Y"
exit 0
