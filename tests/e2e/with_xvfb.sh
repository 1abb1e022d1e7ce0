#!/bin/bash
# Runs a command on a private Xvfb display of its own.
# Usage: with_xvfb.sh WIDTHxHEIGHT command [args...]
# Xvfb picks a free display itself (-displayfd), so parallel tests never race
# for one; the server ends with the command.
set -u
screen="$1"
shift
fifo_dir=$(mktemp -d)
xvfb_pid=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
display=""
read -r -t 30 display <"$fifo_dir/display" || true
if [[ -z "$display" ]]; then
  echo "Xvfb did not start:" >&2
  cat "$fifo_dir/xvfb.log" >&2
  kill "$xvfb_pid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
"$@"
exit $?
