// Holds N idle connections to the MCP server on https://127.0.0.1:PORT, for
// the memory figure of bench/http2_load.sh. Each connection makes one
// tools/call of "ping" on the given session (so the server counts it as
// admitted and keeps it for its full idle timeout), reads the answer and
// then sends nothing more. Prints "ready OK" once all have answered (OK is
// how many answered 200) and keeps them open until SIGTERM, when it closes
// them and exits.
//
// Usage: node idle_conns.mjs h2|h1 PORT CA_FILE N SESSION_ID TOKEN
// h2: one HTTP/2 session per connection (ALPN "h2" only); h1: one TLS
// connection per connection speaking HTTP/1.1 (ALPN "http/1.1").
import fs from 'node:fs';
import http2 from 'node:http2';
import tls from 'node:tls';

const [proto, port, caFile, count, sid, token] = process.argv.slice(2);
const n = Number(count);
const ca = fs.readFileSync(caFile);
const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'ping', arguments: {} } });
const fields = {
  'content-type': 'application/json',
  accept: 'application/json, text/event-stream',
  authorization: `Bearer ${token}`,
  'mcp-session-id': sid,
  'mcp-protocol-version': '2025-06-18',
};
const held = [];

// Resolves true when the call answered 200; the session stays open.
function openH2() {
  return new Promise((resolve) => {
    const session = http2.connect(`https://127.0.0.1:${port}`, { ca });
    held.push(session);
    session.on('error', () => resolve(false));
    const req = session.request({ ':method': 'POST', ':path': '/mcp', ...fields });
    let status = 0;
    req.on('response', (h) => (status = h[':status']));
    req.on('data', () => {});
    req.on('end', () => resolve(status === 200));
    req.on('error', () => resolve(false));
    req.end(body);
  });
}

// Resolves true when the call answered 200 with its whole body; the
// connection stays open (keep-alive).
function openH1() {
  return new Promise((resolve) => {
    const sock = tls.connect({ host: '127.0.0.1', port: Number(port), ca, ALPNProtocols: ['http/1.1'] });
    held.push(sock);
    let got = Buffer.alloc(0);
    sock.on('error', () => resolve(false));
    sock.on('secureConnect', () => {
      const head = Object.entries({ ...fields, host: `127.0.0.1:${port}`, 'content-length': Buffer.byteLength(body) })
        .map(([k, v]) => `${k}: ${v}\r\n`)
        .join('');
      sock.write(`POST /mcp HTTP/1.1\r\n${head}\r\n${body}`);
    });
    sock.on('data', (chunk) => {
      got = Buffer.concat([got, chunk]);
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = got.subarray(0, end).toString('latin1');
      const len = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
      if (got.length >= end + 4 + len) resolve(/^HTTP\/1\.1 200 /.test(head));
    });
  });
}

const open = proto === 'h2' ? openH2 : openH1;
let ok = 0;
for (let i = 0; i < n; i += 32) {
  const batch = await Promise.all(Array.from({ length: Math.min(32, n - i) }, open));
  ok += batch.filter(Boolean).length;
}
console.log(`ready ${ok}`);
const keep = setInterval(() => {}, 1 << 30);
process.on('SIGTERM', () => {
  clearInterval(keep);
  for (const c of held) c.destroy();
  process.exit(0);
});
