#!/usr/bin/env bash
# The whole road on one machine: builds the test configuration (its maker's
# origin is a loopback stand-in), starts the stand-in of the maker's origin and
# the program with the stand-in engine, signed in with a demo token.
#
#   scripts/demo.sh          on a desktop: the window opens on your display
#   (no DISPLAY)             runs under Xvfb and writes a screenshot, demo.png
#
# Everything it writes lives in a temporary home that is removed at the end;
# your own data folder is never touched. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
cmake --preset test >/dev/null
cmake --build --preset test --target mirovanta

build="$root/build/test"
cert=$(sed -n 's/^VO_TEST_TLS_CERT:FILEPATH=//p' "$build/CMakeCache.txt")
identifier=$(sed -n 's/^VO_APP_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt")
domain=$(sed -n 's/^VO_MAKER_DOMAIN:STRING=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The stand-in origin: "/ip" answers with a fallback list; "/" is a small web
# application that calls a few commands through the bridge.
mkdir -p "$work/nguon"
printf '{"may":{"app.%s":{"ip":{"kieu":"tra","than":{"mien":["https://du-phong.%s"]}}}}}' "$domain" "$domain" \
  >"$work/nguon/cau-hinh.json"
node tests/stand-ins/nguon/server.js --thu-muc "$work/nguon" --mien "$domain" >"$work/nguon.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -f "$work/nguon/san-sang.json" ]] && break; sleep 0.1; done
proxy=$(node -e 'console.log(require(process.argv[1]).proxy)' "$work/nguon/san-sang.json")
mkdir -p "$(dirname "$cert")"
cp "$work/nguon/chung-chi.pem" "$cert"

# The program's folder doubles as its resource folder: the stand-in engine and
# the shell's own Node.js runtime beside it.
source tests/e2e/lib.sh
app="$work/app"
vo_app_folder "$app" "$build/src/mirovanta" "$root/tests/stand-ins/may-chay/src/index.js"
vo_private_home "$work" "$identifier"
printf '{"nut":"nut-demo","token":"token-demo"}' >"$data/cau-hinh.json"

echo "stand-in origin: https://app.$domain (through the proxy on 127.0.0.1:$proxy)"
echo "data folder:     $data (log: $data/logs/vo.log)"
if [[ -n "${DISPLAY:-}" ]]; then
  https_proxy="http://127.0.0.1:$proxy" "$app/mirovanta"
else
  echo "no DISPLAY: running under Xvfb for 20 s and saving demo.png"
  export VO_DEMO_APP="$app/mirovanta" VO_DEMO_PROXY="$proxy" VO_DEMO_OUT="$root/demo.png"
  tests/e2e/with_xvfb.sh 1280x1024 bash -c '
    https_proxy="http://127.0.0.1:$VO_DEMO_PROXY" "$VO_DEMO_APP" & p=$!
    sleep 20; import -window root "$VO_DEMO_OUT"; kill $p; wait $p 2>/dev/null; true'
  echo "--- vo.log"; cat "$data/logs/vo.log"
fi
