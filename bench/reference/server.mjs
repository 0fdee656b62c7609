// Reference MCP server for the load benchmark: the official TypeScript SDK,
// stateful streamable HTTP, one "ping" tool, a fixed bearer token.
// Usage: node server.mjs PORT TOKEN   (listens on 127.0.0.1 only)
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const port = Number(process.argv[2] || 8788);
const token = process.argv[3] || 'bench-token';
const transports = new Map();

function newServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.tool('ping', 'liveness', async () => ({
    content: [{ type: 'text', text: JSON.stringify({ ok: true }) }],
  }));
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const httpServer = http.createServer(async (req, res) => {
  if (req.method === 'GET' && req.url === '/healthz') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"status":"ok"}');
    return;
  }
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401, { 'Content-Type': 'text/plain' });
    res.end('unauthorized\n');
    return;
  }
  if (!req.url.startsWith('/mcp')) {
    res.writeHead(404);
    res.end();
    return;
  }
  const sid = req.headers['mcp-session-id'];
  let body;
  if (req.method === 'POST') {
    try {
      body = JSON.parse(await readBody(req));
    } catch {
      res.writeHead(400);
      res.end();
      return;
    }
  }
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (req.method !== 'POST' || body?.method !== 'initialize') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"unknown or expired session"}\n');
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) transports.delete(transport.sessionId);
    };
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

httpServer.keepAliveTimeout = 120000;
httpServer.listen(port, '127.0.0.1', () => console.error(`reference listening on 127.0.0.1:${port}`));
