// A stand-in for the engine, for the shell's tests. Plain Node.js, no packages.
// Under wine, where no Node.js runs, tests/windows/engine_standin.cpp does the
// same: a change here belongs there too.
//
// It is steered by "thu-may-chay.json" in QL_HOME, read again at every request
// so a test can change its answers while it runs:
//   ghi_moi_truong  path: the environment, as [name, value] pairs in order, written at start
//   tep_cong        path of the port file to write (default QL_HOME/config.json)
//   cong_ghi        port to write instead of the real one
//   che_do          "binh_thuong" | "sap" (exit 3 at start) | "im" (never listens)
//                   | "treo" (accepts, never answers) | "rac" (answers garbage)
//                   | "ngat" (stalls in the middle of a reply)
//                   | "khong_json" (GET /vo/song answers a body that is not JSON)
//   song            {"mo": N, "chay": M}: the answer of GET /vo/song
//   tat             "thoat" (default: exit after answering POST /vo/tat) | "o_lai"
//   tep_yeu_cau     path: one line per request, "<METHOD> <path> <status>"
//   theo_cha        false: keeps running when the shell that started it has gone
//                   (read at start), so a test sees an engine the shell left behind
'use strict';

const fs = require('fs');
const net = require('net');
const path = require('path');

const home = process.env.QL_HOME || '.';
const controlFile = path.join(home, 'thu-may-chay.json');

function control() {
  try {
    return JSON.parse(fs.readFileSync(controlFile, 'utf8'));
  } catch (e) {
    return {};
  }
}

function writeAtomic(file, text) {
  const tmp = file + '.' + process.pid + '.tmp';
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

const start = control();
console.log(`may chay thu bat dau pid ${process.pid}`);
if (start.ghi_moi_truong) {
  writeAtomic(start.ghi_moi_truong, JSON.stringify(Object.entries(process.env)));
}
if (start.che_do === 'sap') process.exit(3);

// Ends with the shell that started it, so a failed test leaves no engine behind.
if (process.env.QL_THEO_CHA === '1' && start.theo_cha !== false) {
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 200);
}

function reply(socket, status, body) {
  const reason = { 200: 'OK', 403: 'Forbidden', 404: 'Not Found' }[status] || 'Status';
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\n` +
             `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
}

function record(c, line) {
  if (c.tep_yeu_cau) fs.appendFileSync(c.tep_yeu_cau, line + '\n');
}

function handle(socket, head) {
  const c = control();
  const lines = head.split('\r\n');
  const [method, target] = lines[0].split(' ');
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const mode = c.che_do || 'binh_thuong';
  if (mode === 'treo') return record(c, `${method} ${target} treo`);
  if (mode === 'rac') {
    record(c, `${method} ${target} rac`);
    return socket.end(Buffer.from([0x48, 0x54, 0x54, 0x50, 0xff, 0xfe, 0x0d, 0x0a, 0x0d, 0x0a, 0x7b, 0x7d]));
  }
  if (mode === 'ngat') {
    record(c, `${method} ${target} ngat`);
    return socket.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"mo":');
  }
  if (headers['x-ql-vo'] !== process.env.QL_KHOA_VO) {
    record(c, `${method} ${target} 403`);
    return reply(socket, 403, '{"loi":"khoa"}');
  }
  record(c, `${method} ${target} 200`);
  if (method === 'GET' && target === '/vo/song' && mode === 'khong_json') return reply(socket, 200, 'con song');
  if (method === 'GET' && target === '/vo/song') {
    const song = c.song || { mo: 0, chay: 0 };
    return reply(socket, 200, JSON.stringify({ mo: song.mo, chay: song.chay }));
  }
  if (method === 'GET' && target === '/may-nay') return reply(socket, 200, '{"may":"thu"}');
  if (method === 'POST' && target === '/vo/tat') {
    socket.on('close', () => {
      if ((c.tat || 'thoat') === 'thoat') process.exit(0);
    });
    return reply(socket, 200, '{"tat":true}');
  }
  return reply(socket, 404, '{}');
}

if (start.che_do === 'im') {
  // Running, but never reachable.
  setInterval(() => {}, 1 << 30);
} else {
  const server = net.createServer((socket) => {
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      if (data.includes('\r\n\r\n')) return;
      data += chunk;
      if (data.includes('\r\n\r\n')) handle(socket, data.slice(0, data.indexOf('\r\n\r\n')));
    });
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => {
    const port = start.cong_ghi !== undefined ? start.cong_ghi : server.address().port;
    writeAtomic(start.tep_cong || path.join(home, 'config.json'), JSON.stringify({ cong: port, pid: process.pid }));
  });
}
