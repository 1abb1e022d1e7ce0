#!/usr/bin/env node
// A stand-in of the maker's web origin for tests, on loopback only.
//
//   node server.js --thu-muc DIR [--mien DOMAIN] [--cong-https PORT] [--cong-proxy PORT]
//
// In DIR it makes a throwaway certificate for DOMAIN and *.DOMAIN with openssl
// (khoa.pem stays in DIR, which the test removes), then serves HTTPS on
// 127.0.0.1 and an HTTP CONNECT proxy that tunnels DOMAIN and its sub-domains
// on port 443 to that server, so a browser pointed at the proxy reaches
// https://<any>.DOMAIN/ without touching name resolution. When both listen it
// writes DIR/san-sang.json: {"https": port, "proxy": port, "chung_chi": path}.
//
// Each request re-reads DIR/cau-hinh.json, so a test changes what a host
// answers between page loads:
//   {"may": {"<host>": {"ip": MODE}}}
// MODE for "/ip" (every answer carries Access-Control-Allow-Origin: *):
//   {"kieu": "tra", "than": VALUE}           200, VALUE as JSON text (null, 0, false, "", {} ...)
//   {"kieu": "tra", "than_tho": TEXT}        200, TEXT as it stands (not JSON, say)
//   {"kieu": "trang-thai", "ma": 500}        that status
//   {"kieu": "treo"}                         the reply's head never arrives
//   {"kieu": "than-cham", "tre_ms": N, "than": VALUE}
//                                             head at once, half the body, the rest after N ms
// A host that the file does not name answers {"kieu": "tra", "than": {}}.
//
// Every request is appended to DIR/ghi.jsonl as one JSON line:
//   {"t": ms since the epoch, "may": host, "duong": path and query, "phuong_thuc": method,
//    "origin": Origin header or null}
// The update endpoint "/update/<target>/<arch>/<version>" answers what
//   {"cap_nhat": {"ma": STATUS, "than": VALUE}}
// says (VALUE as JSON text; no body when absent), 204 when the file names
// nothing; "/goi/NAME" serves the file DIR/NAME (a package) with its length,
// and with {"goi_cho": "GATE"} in the file its first half at once and the rest
// once a file DIR/GATE exists (so a test can let a page shown during the
// download load first, however slow the machine is).
// Other paths: "/" a small page that calls commands through window.__VO__.invoke
// and writes what each gave into the page, and listens to the shell's deep
// links (it asks "/dang-nghe" once listening, then "/lien-ket?d=" with every
// payload heard so far, as a JSON array, at each one); "/tep/NAME" a file download named
// NAME by its Content-Disposition (filename="" when NAME is empty);
// "/update/bao" 204. Anything else 404.
"use strict";

const fs = require("fs");
const path = require("path");
const https = require("https");
const http = require("http");
const net = require("net");
const { execFileSync } = require("child_process");

function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const dir = argument("--thu-muc");
if (!dir) {
  process.stderr.write("usage: server.js --thu-muc DIR [--mien DOMAIN] [--cong-https PORT] [--cong-proxy PORT]\n");
  process.exit(2);
}
const domain = argument("--mien", "vo-test.localhost").toLowerCase();
const httpsPort = Number(argument("--cong-https", "0"));
const proxyPort = Number(argument("--cong-proxy", "0"));

fs.mkdirSync(dir, { recursive: true });
const keyFile = path.join(dir, "khoa.pem");
const certFile = path.join(dir, "chung-chi.pem");
execFileSync("openssl", [
  "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
  "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj", "/CN=" + domain,
  "-addext", `subjectAltName=DNS:${domain},DNS:*.${domain}`,
], { stdio: ["ignore", "ignore", "pipe"] });

const configFile = path.join(dir, "cau-hinh.json");
const recordFile = path.join(dir, "ghi.jsonl");

function config() {
  try {
    return JSON.parse(fs.readFileSync(configFile, "utf8"));
  } catch (e) {
    return {};
  }
}

function hostOf(req) {
  return String(req.headers.host || "").replace(/:\d+$/, "").toLowerCase();
}

function record(req) {
  const line = {
    t: Date.now(), may: hostOf(req), duong: req.url, phuong_thuc: req.method,
    origin: req.headers.origin === undefined ? null : req.headers.origin,
  };
  fs.appendFileSync(recordFile, JSON.stringify(line) + "\n");
}

// Sockets whose reply never comes; closed when the server stops.
const held = new Set();

function answerIp(req, res, mode) {
  const cors = { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" };
  const body = () => ("than_tho" in mode ? String(mode.than_tho) : JSON.stringify(mode.than === undefined ? {} : mode.than));
  switch (mode.kieu) {
    case "treo":
      held.add(req.socket);
      req.socket.on("close", () => held.delete(req.socket));
      return;
    case "trang-thai":
      res.writeHead(mode.ma || 500, { ...cors, "Content-Type": "text/plain" });
      res.end("loi");
      return;
    case "than-cham": {
      const text = body();
      const half = Math.floor(text.length / 2);
      res.writeHead(200, { ...cors, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
      res.write(text.slice(0, half));
      const timer = setTimeout(() => res.end(text.slice(half)), Number(mode.tre_ms) || 8000);
      res.on("close", () => clearTimeout(timer));
      return;
    }
    default:
      res.writeHead(200, { ...cors, "Content-Type": "application/json" });
      res.end(body());
  }
}

// The web application's stand-in: calls a few commands through the bridge and
// shows, per command, {"ok": answer} or {"loi": error text}.
const APP_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>ung dung</title></head>
<body>
<h1>stand-in web application</h1>
<pre id="ket-qua">...</pre>
<script>
(async function () {
  const ket = {};
  const api = window.__VO__;
  const lienKet = [];
  if (api && typeof api.listen === "function") {
    api.listen("lien-ket-sau", (e) => {
      lienKet.push(e.payload);
      fetch("/lien-ket?d=" + encodeURIComponent(JSON.stringify(lienKet))).catch(() => {});
    }).then(() => fetch("/dang-nghe").catch(() => {}),
            (e) => fetch("/dang-nghe?loi=" + encodeURIComponent(String(e))).catch(() => {}));
  }
  for (const lenh of ["nang_luc_vo", "ten_may", "dau_may", "dau_may_thanh_phan", "ds_ten_mien", "tin_vo"]) {
    if (!api || typeof api.invoke !== "function") { ket[lenh] = { loi: "no bridge" }; continue; }
    try { ket[lenh] = { ok: await api.invoke(lenh, {}) }; } catch (e) { ket[lenh] = { loi: String(e) }; }
  }
  document.getElementById("ket-qua").textContent = JSON.stringify(ket);
  // Also to the server, so a test that only sees the program from outside can read them.
  fetch("/ket-qua?d=" + encodeURIComponent(JSON.stringify(ket))).catch(() => {});
  document.title = "xong";
})();
</script>
</body></html>
`;

function handle(req, res) {
  record(req);
  const url = new URL(req.url, "https://" + (req.headers.host || domain));
  if (url.pathname === "/ip") {
    const host = (config().may || {})[hostOf(req)] || {};
    answerIp(req, res, host.ip || { kieu: "tra", than: {} });
  } else if (url.pathname === "/update/bao") {
    res.writeHead(204);
    res.end();
  } else if (url.pathname.startsWith("/update/")) {
    const answer = config().cap_nhat;
    if (!answer) {
      res.writeHead(204);
      return res.end();
    }
    const text = answer.than === undefined ? "" : JSON.stringify(answer.than);
    res.writeHead(answer.ma || 200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  } else if (url.pathname.startsWith("/goi/")) {
    const file = path.join(dir, path.basename(decodeURIComponent(url.pathname.slice(5))));
    if (!fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    const bytes = fs.readFileSync(file);
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
    const gate = config().goi_cho;
    if (typeof gate !== "string" || !gate) return res.end(bytes);
    const half = Math.floor(bytes.length / 2);
    res.write(bytes.subarray(0, half));
    const gate_file = path.join(dir, path.basename(gate));
    const timer = setInterval(() => {
      if (!fs.existsSync(gate_file)) return;
      clearInterval(timer);
      res.end(bytes.subarray(half));
    }, 50);
    res.on("close", () => clearInterval(timer));
  } else if (url.pathname === "/") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(APP_PAGE);
  } else if (url.pathname.startsWith("/tep/")) {
    const name = decodeURIComponent(url.pathname.slice(5));
    const text = "noi dung " + name + "\n";
    res.writeHead(200, {
      "Content-Type": "application/octet-stream",
      "Content-Disposition": name ? "attachment; filename*=UTF-8''" + encodeURIComponent(name) : 'attachment; filename=""',
      "Content-Length": Buffer.byteLength(text),
    });
    res.end(text);
  } else {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("khong co");
  }
}

const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, handle);

// The proxy tunnels only the test domain on the https port; everything else
// is refused, so nothing a page asks for leaves the machine.
const proxy = http.createServer((req, res) => {
  res.writeHead(403);
  res.end();
});
proxy.on("connect", (req, client, head) => {
  const [host, port] = String(req.url).toLowerCase().split(":");
  if (port !== "443" || !(host === domain || host.endsWith("." + domain))) {
    client.end("HTTP/1.1 403 Forbidden\r\n\r\n");
    return;
  }
  const upstream = net.connect(server.address().port, "127.0.0.1", () => {
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  const close = () => { upstream.destroy(); client.destroy(); };
  upstream.on("error", close);
  client.on("error", close);
});

function ready() {
  if (!server.listening || !proxy.listening) return;
  const info = { https: server.address().port, proxy: proxy.address().port, chung_chi: certFile };
  fs.writeFileSync(path.join(dir, "san-sang.json.tmp"), JSON.stringify(info));
  fs.renameSync(path.join(dir, "san-sang.json.tmp"), path.join(dir, "san-sang.json"));
}

server.listen(httpsPort, "127.0.0.1", ready);
proxy.listen(proxyPort, "127.0.0.1", ready);

function stop() {
  for (const socket of held) socket.destroy();
  server.close();
  proxy.close();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
