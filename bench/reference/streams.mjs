// Opens N initialised MCP sessions on 127.0.0.1:PORT, each holding an open
// GET event stream on its own connection, prints "ready" once every stream
// has answered 200, and keeps them open until SIGTERM, when it deletes the
// sessions (servers cap how many they keep) and exits.
// Usage: node streams.mjs PORT TOKEN N
import http from 'node:http';

const [port, token, count] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4] || 256)];
const base = { host: '127.0.0.1', port, path: '/mcp' };
const held = [];

function request(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ ...base, agent: false, ...options }, (res) => {
      if (options.method === 'GET') return resolve(res); // the stream stays open
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ res, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const headers = (sid) => ({
  'Content-Type': 'application/json',
  Accept: 'application/json, text/event-stream',
  Authorization: `Bearer ${token}`,
  'MCP-Protocol-Version': '2025-06-18',
  ...(sid ? { 'Mcp-Session-Id': sid } : {}),
});

async function open() {
  const init = await request(
    { method: 'POST', headers: headers() },
    JSON.stringify({
      jsonrpc: '2.0',
      id: 0,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'streams', version: '1' } },
    }),
  );
  const sid = init.res.headers['mcp-session-id'];
  if (!sid) throw new Error(`initialize failed: ${init.res.statusCode} ${init.body}`);
  await request({ method: 'POST', headers: headers(sid) }, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  const res = await request({ method: 'GET', headers: { ...headers(sid), Accept: 'text/event-stream' } });
  if (res.statusCode !== 200) throw new Error(`GET stream: ${res.statusCode}`);
  res.on('data', () => {});
  held.push({ sid, res });
}

for (let i = 0; i < count; i += 32) {
  await Promise.all(Array.from({ length: Math.min(32, count - i) }, open));
}
console.log('ready');
const keep = setInterval(() => {}, 1 << 30);
process.on('SIGTERM', async () => {
  clearInterval(keep);
  for (const { res } of held) res.destroy();
  await Promise.all(held.map(({ sid }) => request({ method: 'DELETE', headers: headers(sid) }).catch(() => {})));
  process.exit(0);
});
