#!/bin/bash
# Runs a command with the updater's loopback HTTPS stand-in
# (tests/tools/https_transfer_server.js) serving on 127.0.0.1, its folder
# (certificates, ready.json with the ports, served files) named by
# VO_TRANSFER_SERVER_DIR, which wine hands on to the Windows program.
# Usage: with_transfer_server.sh SERVER_SCRIPT command [args...]
set -u
script="$1"
shift
dir=$(mktemp -d)
node "$script" "$dir" >"$dir/server.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 300); do
  [[ -f "$dir/ready.json" ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -f "$dir/ready.json" ]]; then
  echo "the transfer server did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
export VO_TRANSFER_SERVER_DIR="$dir"
"$@"
