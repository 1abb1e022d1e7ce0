#!/bin/bash
# The real program's second launch and its tray notice, on a real X server and
# a private session bus:
#  - a second start exits with code 0, opens no window of its own and logs
#    nothing, while the running instance shows its window again, both after the
#    window was unmapped behind the program's back and after the program hid it
#    into the tray itself;
#  - closing window main while "khay" is on hides it and sends the one-time
#    notice, which reaches the notification server with its exact texts; a
#    second close to the tray sends nothing more.
#
# Usage (under with_xvfb.sh and private_bus.sh):
#   khay_e2e_test.sh PROGRAM IDENTIFIER START_LINE NOTIFICATION_SERVER WM_DELETE
set -u
program="$1"
identifier="$2"
start_line="$3"
notification_server="$4"
wm_delete="$5"

title='Mirovanta vẫn đang chạy'
body='Ứng dụng đã thu xuống khay hệ thống. Hồ sơ và lịch chạy vẫn hoạt động. Bấm biểu tượng Mirovanta để mở lại.'

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || fail "no session bus: run this under private_bus.sh"

vo_work
server_pid=""
vo_cleanup_more() { vo_end "$server_pid"; }
vo_report_on_fail "notices" "$work/notices"
vo_report_on_fail "notification server stderr" "$work/server.err"

vo_private_home "$work" "$identifier"
log="$data/logs/vo.log"
printf '{"nut":"n","token":"","khay":true}' >"$data/cau-hinh.json"

visible() { xdotool search --onlyvisible --name '^Mirovanta$' 2>/dev/null | grep -qx "$window"; }
hidden() { ! visible; }
windows() { xdotool search --name '^Mirovanta$' 2>/dev/null | sort; }
notices() { [[ -f "$work/notices" ]] && wc -l <"$work/notices" || echo 0; }

# The server advertises body markup, so the body arrives escaped for it.
"$notification_server" "$work/notices" "$work/server.ready" --body-markup 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  [[ -s "$work/server.ready" ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the notification server ended"
  sleep 0.1
done
[[ -s "$work/server.ready" ]] || fail "the notification server did not take its name"

vo_start "$program"
vo_wait_for 60 "start line" grep -qsF "$start_line" "$log"
vo_wait_for 30 "visible window titled Mirovanta" vo_find_window
[[ $(grep -cF "$start_line" "$log") == 1 ]] || fail "more than one start line"

# A second start with the same user's folders: hands over and exits 0 without
# a window or a log line of its own; the running window is shown again.
second_start() {  # phase
  local before_log="$work/vo.log.$1" before_windows rc
  cp "$log" "$before_log"
  before_windows=$(windows)
  timeout 30 "$program" >"$work/second.out" 2>"$work/second.err"
  rc=$?
  [[ $rc == 0 ]] || fail "$1: the second start exited with $rc: $(cat "$work/second.err")"
  vo_wait_for 10 "window shown again ($1)" visible
  kill -0 "$pid" 2>/dev/null || fail "$1: the running instance ended"
  [[ "$(windows)" == "$before_windows" ]] ||
    fail "$1: the windows changed from [$before_windows] to [$(windows)]"
  # Give a late log line the time to appear before the log is compared.
  sleep 0.5
  cmp -s "$before_log" "$log" || fail "$1: the log changed: $(diff "$before_log" "$log")"
}

# 1. The window unmapped behind the program's back (as a minimise would).
xdotool windowunmap --sync "$window" || fail "cannot unmap window $window"
hidden || fail "window $window is still visible after the unmap"
second_start unmapped

# 2. Window main closed while "khay" is on: hidden, not ended, and the notice
#    reaches the server exactly once.
[[ $(notices) == 0 ]] || fail "a notice before the first close"
"$wm_delete" "$window" || fail "cannot send WM_DELETE_WINDOW to $window"
vo_wait_for 10 "window hidden into the tray" hidden
vo_wait_for 10 "tray notice" test -s "$work/notices"
noticed_at=$(date +%s%N)
escaped_body=$(printf '%s' "$body" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
expected=$(printf '%s\t%s' "$title" "$escaped_body")
[[ "$(cat "$work/notices")" == "$expected" ]] ||
  fail "the notice is not the tray notice: got [$(cat "$work/notices")], want [$expected]"

# 3. Back from the tray through a second start.
second_start tray

# 4. Closed to the tray again once the five-second notification gate has passed:
#    hidden again, but the notice belongs to the first close of the run only.
while (($(date +%s%N) - noticed_at < 5500000000)); do sleep 0.1; done
"$wm_delete" "$window" || fail "cannot send WM_DELETE_WINDOW to $window again"
vo_wait_for 10 "window hidden into the tray again" hidden
sleep 1
[[ $(notices) == 1 ]] || fail "a second tray close sent another notice: $(cat "$work/notices")"
kill -0 "$pid" 2>/dev/null || fail "the program ended on a tray close"

echo "second starts handed over twice (window $window shown again, log unchanged); tray notice received once: $title"
exit 0
