#!/usr/bin/env node
// A loopback HTTPS server for the updater's transfer tests.
//
//   node https_transfer_server.js DIR
//
// Makes two throwaway certificates for 127.0.0.1 with openssl in DIR: the
// server's (cert.pem, which the tests trust) and a stranger's (other.pem,
// served on a second port that the tests must refuse). Serves HTTPS on
// 127.0.0.1 and plain HTTP on another port, then writes DIR/ready.json:
//   {"https": port, "stranger": port, "http": port}
// Paths:
//   /ok/N           N bytes, Content-Length stated
//   /chunked/N      N bytes, no stated length
//   /claim/N        states Content-Length N, sends 16 bytes and closes
//   /status/N       that status, a short body
//   /redirect?to=U  302 to U
//   /loop           302 to itself
//   /hops/N         302 to /hops/N-1; /hops/0 is 10 bytes (N redirects in all)
//   /trickle        one byte every 200 ms, never ends
//   /slow-head/N    a reply head that trickles in, one byte every 200 ms, for
//                   N bytes of one header's value, then a 10-byte body
//   /stall          takes the request and never answers
//   /file/NAME      DIR/NAME, Content-Length stated
//   /reply/...?status=S&b64=B   status S, body the base64 B; the path is
//                   appended to DIR/requests.txt
"use strict";

const fs = require("fs");
const path = require("path");
const https = require("https");
const http = require("http");
const { execFileSync } = require("child_process");

const dir = process.argv[2];
fs.mkdirSync(dir, { recursive: true });
function makeCert(name) {
  const key = path.join(dir, name + "-key.pem");
  const cert = path.join(dir, name + ".pem");
  // A root that is also the server: key usage and server use stated, and the
  // address as a DNS name too, since wine's name check reads only DNS names.
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1",
    "-addext", "keyUsage=critical,digitalSignature,keyCertSign", "-addext", "extendedKeyUsage=serverAuth",
  ], { stdio: ["ignore", "ignore", "pipe"] });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

const pattern = (n) => Buffer.alloc(n, "abcdefghij");
const timers = new Set();

function handle(req, res) {
  const url = new URL(req.url, "https://127.0.0.1");
  const parts = url.pathname.split("/").filter(Boolean);
  const n = Number(parts[1] || 0);
  switch (parts[0]) {
    case "ok":
      res.writeHead(200, { "Content-Length": n });
      return res.end(pattern(n));
    case "chunked":
      res.writeHead(200, { "Transfer-Encoding": "chunked" });
      const bytes = pattern(n);
      for (let sent = 0; sent < n; sent += 4096) res.write(bytes.subarray(sent, Math.min(n, sent + 4096)));
      return res.end();
    case "claim":
      res.writeHead(200, { "Content-Length": n });
      res.write(pattern(16));
      return setTimeout(() => req.socket.destroy(), 50);
    case "status":
      res.writeHead(n, { "Content-Type": "text/plain" });
      return res.end("status " + n);
    case "redirect":
      res.writeHead(302, { Location: url.searchParams.get("to") });
      return res.end();
    case "hops":
      if (n > 0) {
        res.writeHead(302, { Location: "/hops/" + (n - 1) });
        return res.end();
      }
      res.writeHead(200, { "Content-Length": 10 });
      return res.end(pattern(10));
    case "loop":
      res.writeHead(302, { Location: "/loop" });
      return res.end();
    case "trickle": {
      res.writeHead(200, { "Transfer-Encoding": "chunked" });
      const timer = setInterval(() => res.write("x"), 200);
      timers.add(timer);
      res.on("close", () => { clearInterval(timer); timers.delete(timer); });
      return;
    }
    case "slow-head": {
      // Written on the connection itself: the server's own writer sends a
      // head whole.
      const socket = req.socket;
      socket.write("HTTP/1.1 200 OK\r\nX-Slow: ");
      let sent = 0;
      const timer = setInterval(() => {
        if (++sent < n) return socket.write("a");
        clearInterval(timer);
        timers.delete(timer);
        socket.end("\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcdefghij");
      }, 200);
      timers.add(timer);
      socket.on("close", () => { clearInterval(timer); timers.delete(timer); });
      return;
    }
    case "stall":
      return;
    case "file": {
      const bytes = fs.readFileSync(path.join(dir, path.basename(decodeURIComponent(parts[1] || ""))));
      res.writeHead(200, { "Content-Length": bytes.length });
      return res.end(bytes);
    }
    case "reply":
      fs.appendFileSync(path.join(dir, "requests.txt"), url.pathname + "\n");
      res.writeHead(Number(url.searchParams.get("status")), { "Content-Type": "application/json" });
      return res.end(Buffer.from(url.searchParams.get("b64") || "", "base64"));
    default:
      res.writeHead(404);
      return res.end();
  }
}

const main = https.createServer(makeCert("cert"), handle);
const stranger = https.createServer(makeCert("other"), handle);
const plain = http.createServer(handle);
let listening = 0;
function ready() {
  if (++listening < 3) return;
  const info = { https: main.address().port, stranger: stranger.address().port, http: plain.address().port };
  fs.writeFileSync(path.join(dir, "ready.json.tmp"), JSON.stringify(info));
  fs.renameSync(path.join(dir, "ready.json.tmp"), path.join(dir, "ready.json"));
}
for (const server of [main, stranger, plain]) server.listen(0, "127.0.0.1", ready);
process.on("SIGTERM", () => process.exit(0));
