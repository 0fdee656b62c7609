// The official SDK client, node:http2 and curl over HTTPS, where the
// listener offers HTTP/2 by ALPN ("h2", then "http/1.1"). The SDK's requests
// go through undici with HTTP/2 allowed, and every connection it opened must
// have negotiated h2.
import { test as baseTest, before, after } from 'node:test';
const test = (name, fn) => baseTest(name, { timeout: 15_000 }, fn);
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { connect as h2connect } from 'node:http2';
import { once } from 'node:events';
import { promisify } from 'node:util';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { startService, connectStreamable, connectSSE, recordingFetch, rawRequest, rpcAnswer, tlsFetch, toolJSON } from './helpers.mjs';

const run = promisify(execFile);

let svc;
before(async () => { svc = await startService({ tls: true }); });
after(async () => { await svc?.stop(); });

// Runs fn with an h2-capable fetch and closes its connections afterwards;
// returns the ALPN protocol of every connection opened on the way.
async function withH2(fn) {
  const h2 = tlsFetch(svc.ca);
  try {
    await fn(h2.fetch);
  } finally {
    await h2.close();
  }
  return h2.sockets.map((s) => s.alpnProtocol);
}

function assertAllH2(protocols) {
  assert.ok(protocols.length > 0, 'no connection was opened');
  assert.deepEqual(protocols, protocols.map(() => 'h2'), `negotiated: ${JSON.stringify(protocols)}`);
}

test('streamable transport over h2: initialize, tools/list, a tool call, DELETE ends the session', async () => {
  const protocols = await withH2(async (h2fetch) => {
    const rec = recordingFetch(h2fetch);
    const { client, transport } = await connectStreamable(svc.base, svc.tokens.read, rec.fetch);
    try {
      assert.equal(client.getServerVersion()?.name, 'zone-warden');
      assert.ok(transport.sessionId, 'no Mcp-Session-Id issued');
      const names = (await client.listTools()).tools.map((t) => t.name);
      for (const n of ['ping', 'get_playbook', 'setup.status']) assert.ok(names.includes(n), n);
      const ping = await client.callTool({ name: 'ping', arguments: {} });
      assert.ok(!ping.isError, JSON.stringify(ping));
      assert.deepEqual(toolJSON(ping), { ok: true });
      const playbook = await client.callTool({ name: 'get_playbook', arguments: {} });
      assert.ok(!playbook.isError, JSON.stringify(playbook));

      const { sessionId, protocolVersion } = transport;
      await transport.terminateSession();
      const del = rec.log.find((e) => e.method === 'DELETE');
      assert.equal(del?.status, 204);
      const gone = await rawRequest(svc.base, svc.tokens.read, sessionId, protocolVersion,
        { jsonrpc: '2.0', id: 7, method: 'tools/list' }, h2fetch);
      assert.equal(gone.status, 404, JSON.stringify(gone));
    } finally {
      await client.close();
    }
    for (const e of rec.log.filter((x) => x.method === 'POST')) {
      assert.ok(e.status >= 200 && e.status < 300, `POST -> ${e.status}`);
    }
  });
  assertAllH2(protocols);
});

test('legacy SSE transport over h2: the event stream and the message posts', async () => {
  const protocols = await withH2(async (h2fetch) => {
    const { client } = await connectSSE(svc.base, svc.tokens.write, h2fetch);
    try {
      assert.equal(client.getServerVersion()?.name, 'zone-warden');
      const names = (await client.listTools()).tools.map((t) => t.name);
      assert.ok(names.includes('ping'), names.join(','));
      // Several calls in flight at once: each answer comes back on the one
      // event stream while the posts travel beside it.
      const results = await Promise.all([1, 2, 3].map(() => client.callTool({ name: 'ping', arguments: {} })));
      for (const r of results) assert.deepEqual(toolJSON(r), { ok: true });
    } finally {
      await client.close();
    }
  });
  assertAllH2(protocols);
});

test('ALPN: h2 when the client offers it, HTTP/1.1 when it offers only that', async () => {
  const cases = [
    { allowH2: true, protocol: 'h2' },
    { allowH2: false, protocol: 'http/1.1' },
  ];
  for (const c of cases) {
    const client = tlsFetch(svc.ca, { allowH2: c.allowH2 });
    try {
      const res = await client.fetch(new URL('/healthz', svc.base));
      assert.equal(res.status, 200);
      assert.equal(await res.text(), '{"status":"ok"}');
    } finally {
      await client.close();
    }
    assert.equal(client.sockets.length, 1);
    assert.equal(client.sockets[0].alpnProtocol, c.protocol);
  }
});

// undici runs one POST at a time per connection, so the SDK tests above open
// a connection per request in flight. Here node:http2 puts a legacy event
// stream and concurrent posts on one connection, whose answers come back
// both in the posts and interleaved on the open stream.
test('one h2 connection multiplexes an open event stream and concurrent posts', async () => {
  const session = h2connect(svc.base, { ca: svc.ca });
  try {
    await once(session, 'connect');
    assert.equal(session.alpnProtocol, 'h2');
    const auth = { authorization: `Bearer ${svc.tokens.read}` };

    const stream = session.request({ ':method': 'GET', ':path': '/mcp/sse', ...auth });
    const [headers] = await once(stream, 'response');
    assert.equal(headers[':status'], 200);
    assert.equal(headers['content-type'], 'text/event-stream');
    // Everything the stream carries is kept; seen(p) resolves with it once
    // p holds for it.
    stream.setEncoding('utf8');
    let events = '';
    const waiters = new Set();
    const wake = (err) => {
      for (const w of waiters) {
        if (err) w.reject(err);
        else if (w.predicate(events)) w.resolve(events);
        else continue;
        waiters.delete(w);
      }
    };
    stream.on('data', (chunk) => { events += chunk; wake(); });
    stream.on('error', wake);
    stream.on('end', () => wake(new Error(`event stream ended early:\n${events}`)));
    const seen = (predicate) => new Promise((resolve, reject) => {
      waiters.add({ predicate, resolve, reject });
      wake();
    });
    const endpoint = /event: endpoint\ndata: (\S+)\n\n/.exec(await seen((t) => /event: endpoint\ndata: \S+\n\n/.test(t)))[1];

    const post = async (message) => {
      const req = session.request({ ':method': 'POST', ':path': endpoint, 'content-type': 'application/json', ...auth });
      req.setEncoding('utf8');
      req.end(JSON.stringify(message));
      const [h] = await once(req, 'response');
      let body = '';
      for await (const chunk of req) body += chunk;
      assert.equal(h[':status'], 200, body);
      return JSON.parse(body);
    };
    const init = await post({
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'h2', version: '1' } },
    });
    assert.equal(init.result?.serverInfo?.name, 'zone-warden');
    const ids = [1, 2, 3, 4, 5, 6, 7, 8];
    const answers = await Promise.all(ids.map((id) =>
      post({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'ping', arguments: {} } })));
    assert.deepEqual(answers.map((a) => a.id), ids);
    for (const a of answers) assert.deepEqual(toolJSON(a.result), { ok: true });

    const onStream = (text) => new Set([...text.matchAll(/event: message\ndata: (.+)\n\n/g)]
      .map((m) => JSON.parse(m[1]).id));
    const all = await seen((t) => ids.every((id) => onStream(t).has(id)));
    assert.ok(onStream(all).has(0), 'initialize answer missing on the stream');
    stream.close();
  } finally {
    session.destroy();
  }
});

// curl's own HTTP/2 stack (nghttp2) against the listener: the version it
// reports, the status, and the body.
async function curl(version, path, { token, body } = {}) {
  const args = [version, '-sS', '--cacert', svc.caFile, '-w', '\n%{http_version} %{http_code}'];
  if (token !== undefined) args.push('-H', `Authorization: Bearer ${token}`);
  if (body !== undefined) {
    args.push('-H', 'Content-Type: application/json', '-H', 'Accept: application/json, text/event-stream',
      '--data-binary', JSON.stringify(body));
  }
  args.push(new URL(path, svc.base).href);
  const { stdout } = await run('curl', args);
  const cut = stdout.lastIndexOf('\n');
  const [httpVersion, status] = stdout.slice(cut + 1).split(' ');
  return { httpVersion, status: Number(status), body: stdout.slice(0, cut) };
}

test('curl --http2 and --http1.1: health, initialize with a token, 401 without', async () => {
  const initialize = {
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: LATEST_PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: 'curl', version: '1' } },
  };
  const cases = [
    { version: '--http2', want: '2', path: '/healthz', status: 200, body: '{"status":"ok"}' },
    { version: '--http2', want: '2', path: '/mcp', token: svc.tokens.admin, request: initialize, status: 200 },
    { version: '--http2', want: '2', path: '/mcp', request: initialize, status: 401 },
    { version: '--http1.1', want: '1.1', path: '/healthz', status: 200, body: '{"status":"ok"}' },
    { version: '--http1.1', want: '1.1', path: '/mcp', token: svc.tokens.admin, request: initialize, status: 200 },
  ];
  for (const c of cases) {
    const label = `${c.version} ${c.path}${c.request ? ` initialize ${c.token ? 'with' : 'without'} a token` : ''}`;
    const res = await curl(c.version, c.path, { token: c.token, body: c.request });
    assert.equal(res.httpVersion, c.want, label);
    assert.equal(res.status, c.status, `${label}: ${res.body}`);
    if (c.body !== undefined) assert.equal(res.body, c.body, label);
    if (c.request && c.status === 200) {
      const answer = rpcAnswer(res.body);
      assert.equal(answer.id, 1, label);
      assert.equal(answer.result?.serverInfo?.name, 'zone-warden', `${label}: ${res.body}`);
    }
  }
});
