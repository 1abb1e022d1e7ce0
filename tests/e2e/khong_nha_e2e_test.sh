#!/bin/bash
# The real program for a user without a home: HOME, XDG_CONFIG_HOME and
# XDG_CACHE_HOME (and the data homes) unset, a display and a runtime folder
# given. It starts, with the working folder as its data folder: the start line
# is in ./logs/vo.log and window main shows. Only turning start at log-on on
# or off would need a configuration folder.
#
# Usage (under with_xvfb.sh and private_bus.sh): khong_nha_e2e_test.sh PROGRAM START_LINE
set -u
program=$(readlink -f "$1")
start_line="$2"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_work
mkdir -m 700 "$work/run"
mkdir "$work/chay"
log="$work/chay/logs/vo.log"

# Libraries of the desktop fall back to the account's home from the password
# database when HOME is unset; their caches are kept out of it here (the bus
# is the private one this script runs on). The program itself is given no home.
cd "$work/chay" || fail "cannot enter $work/chay"
vo_start env -u HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
  XDG_RUNTIME_DIR="$work/run" QL_THU_KHONG_CAP_NHAT=1 MESA_SHADER_CACHE_DISABLE=true "$program"

vo_wait_for 60 "start line '$start_line' in $log" grep -qsF "$start_line" "$log"
vo_wait_for 30 "visible window titled Mirovanta" vo_find_window
kill -0 "$pid" 2>/dev/null || fail "the program ended"
echo "started without a home: $(grep -F "$start_line" "$log")"
exit 0
