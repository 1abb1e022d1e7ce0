#!/bin/bash
# The whole road in the real program: the start page asks the shell for the
# addresses (through the page bridge), probes them in order, reports the
# opening and lands on the stand-in web application, whose page gets its
# answers to nang_luc_vo and the machine identity and is refused ds_ten_mien
# and tin_vo. Then deep links: a second launch without one and one whose
# arguments carry two among others; the page, listening through the page API,
# hears the second launch's links alone, in their order.
#
# Usage (under with_xvfb.sh): duong_chinh_test.sh PROGRAM IDENTIFIER SERVER_JS TRUSTED_CERT DOMAIN
# The program must be a test build that trusts TRUSTED_CERT for the maker's host.
set -u
program="$1"; identifier="$2"; server_js="$3"; trusted_cert="$4"; domain="$5"

work=$(mktemp -d)
pids=()
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/nguon/ghi.jsonl" ]] && { echo "--- requests" >&2; cat "$work/nguon/ghi.jsonl" >&2; }
  [[ -s "$work/program.err" ]] && { echo "--- program stderr" >&2; tail -20 "$work/program.err" >&2; }
  exit 1
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vo_private_home "$work" "$identifier"

# The configured centre comes first and does not answer (only the maker's host
# is trusted, so its TLS fails); the maker's origin answers and announces
# fallbacks, one of which fails the domain rule.
cat > "$data/cau-hinh.json" <<JSON
{"nut":"","token":"","trung_tam":"https://tt.$domain/"}
JSON
mkdir -p "$work/nguon"
cat > "$work/nguon/cau-hinh.json" <<JSON
{"may": {"tt.$domain": {"ip": {"kieu": "trang-thai", "ma": 500}},
         "app.$domain": {"ip": {"kieu": "tra", "than": {"mien": ["https://du-phong.$domain", "https://ngoai.example"]}}}}}
JSON

node "$server_js" --thu-muc "$work/nguon" --mien "$domain" >"$work/nguon.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -f "$work/nguon/san-sang.json" ]] && break; sleep 0.1; done
[[ -f "$work/nguon/san-sang.json" ]] || fail "the stand-in origin did not start"
proxy=$(node -e 'console.log(require(process.argv[1]).proxy)' "$work/nguon/san-sang.json")
mkdir -p "$(dirname "$trusted_cert")"
cp "$work/nguon/chung-chi.pem" "$trusted_cert"

# The computer name the program must give the web application.
export COMPUTERNAME="may-e2e-$$"

# The stand-in is reached through its own proxy, so no name resolution changes.
https_proxy="http://127.0.0.1:$proxy" "$program" >"$work/program.out" 2>"$work/program.err" &
pids+=($!)

# Whether a request for a path that starts with PREFIX came, waited for up to 30 s.
requested() {  # PREFIX
  for _ in $(seq 1 300); do
    grep -qF "\"duong\":\"$1" "$work/nguon/ghi.jsonl" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
requested "/ket-qua?d=" || fail "the web application never reported its command answers"

COMPUTERNAME_WANT="$COMPUTERNAME" node - "$work/nguon/ghi.jsonl" "$data/cau-hinh.json" "$domain" <<'JS' || fail "the road was not as expected"
const fs = require("fs");
const [, , ghi, cauHinhFile, domain] = process.argv;
const lines = fs.readFileSync(ghi, "utf8").trim().split("\n").map(JSON.parse);
const check = (ok, what) => { if (!ok) { console.error("not so: " + what); process.exit(1); } };
const ip = lines.filter(l => l.duong === "/ip").map(l => l.may);
check(ip.length === 1 && ip[0] === "app." + domain, "one answered probe, of the maker's origin: " + ip);
const bao = lines.find(l => l.duong.startsWith("/update/bao"));
check(bao && bao.may === "app." + domain && bao.duong === "/update/bao?ban=0.1.43&he=linux&kt=x86_64&buoc=mo",
      "the report: " + JSON.stringify(bao));
check(lines.some(l => l.duong === "/" && l.may === "app." + domain), "landed on the web application");
const ket = JSON.parse(decodeURIComponent(lines.find(l => l.duong.startsWith("/ket-qua?d=")).duong.slice(11)));
check(ket.nang_luc_vo.ok && ket.nang_luc_vo.ok.ban === "0.1.43", "nang_luc_vo answered: " + JSON.stringify(ket));
// The machine identity through the bridge: the computer name, the machine-id as
// a GUID (else the name), and the hardware members, all texts.
check(ket.ten_may.ok === process.env.COMPUTERNAME_WANT, "ten_may answered: " + JSON.stringify(ket.ten_may));
let id = "";
for (const f of ["/etc/machine-id", "/var/lib/dbus/machine-id"]) {
  try { id = fs.readFileSync(f, "utf8").replace(/\n$/, ""); } catch (e) { id = ""; }
  if (/^[0-9a-fA-F]{32}$/.test(id)) break;
  id = "";
}
const guid = id ? id.toLowerCase().replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, "$1-$2-$3-$4-$5") : ket.ten_may.ok;
check(ket.dau_may.ok === guid, "dau_may answered: " + JSON.stringify(ket.dau_may) + ", not " + guid);
const tp = ket.dau_may_thanh_phan.ok;
check(tp && typeof tp === "object" && Object.values(tp).every(v => typeof v === "string") &&
      Object.keys(tp).every(k => ["bo_mach", "guid", "mac", "o_dia"].includes(k)) &&
      (tp.guid === undefined ? ket.dau_may.ok === ket.ten_may.ok : tp.guid === ket.dau_may.ok),
      "dau_may_thanh_phan answered: " + JSON.stringify(ket.dau_may_thanh_phan));
check(ket.ds_ten_mien.loi === "ds_ten_mien: not a command this page may call", "ds_ten_mien refused: " + JSON.stringify(ket));
check(ket.tin_vo.loi === "tin_vo: not a command this page may call", "tin_vo refused: " + JSON.stringify(ket));
// The announced fallbacks were saved through luu_ten_mien, the foreign one left out.
const saved = fs.readFileSync(cauHinhFile, "utf8");
check(saved.includes('"https://du-phong.' + domain + '"') && !saved.includes("ngoai.example"), "fallbacks saved: " + saved);
JS

# Deep links, as a click on one starts the program again.
requested "/dang-nghe" && grep -qF '"duong":"/dang-nghe"' "$work/nguon/ghi.jsonl" ||
  fail "the web application does not listen to deep links"
second_launch() {
  timeout 30 "$program" "$@" >"$work/second.out" 2>"$work/second.err" ||
    fail "a second launch ($*) exited with $?: $(cat "$work/second.err")"
  grep -qs 'cannot hand this launch over' "$work/second.err" && fail "a second launch ($*) was not handed over"
  return 0
}
second_launch
second_launch --x "mirovanta://mo/ho-so?id=7&ten=%C3%A1" "https://ngoai.example/" "MIROVANTA:b"
requested "/lien-ket?d=" || fail "the web application heard no deep link"
node - "$work/nguon/ghi.jsonl" <<'JS' || fail "the deep links were not heard as launched"
const fs = require("fs");
const lines = fs.readFileSync(process.argv[2], "utf8").trim().split("\n").map(JSON.parse);
const first = lines.find(l => l.duong.startsWith("/lien-ket?d="));
const heard = JSON.parse(decodeURIComponent(first.duong.slice("/lien-ket?d=".length)));
const want = [["mirovanta://mo/ho-so?id=7&ten=%C3%A1", "MIROVANTA:b"]];
if (JSON.stringify(heard) !== JSON.stringify(want)) {
  console.error("heard " + JSON.stringify(heard) + ", not " + JSON.stringify(want));
  process.exit(1);
}
JS
echo "ok: start page -> $domain web application, grants enforced, deep links heard"
