// The official SDK client over the legacy SSE transport (revision 2024-11-05).
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startService, connectSSE, toolJSON } from './helpers.mjs';

let svc;
beforeEach(async () => { svc = await startService(); });
afterEach(async () => { await svc.stop(); });

test('legacy SSE: connect with the token on stream and posts, list tools, call ping', { timeout: 10_000 }, async () => {
  const { client } = await connectSSE(svc.base, svc.tokens.write);
  try {
    assert.equal(client.getServerVersion()?.name, 'zone-warden');
    const names = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(names.includes('ping'), names.join(','));
    const ping = await client.callTool({ name: 'ping', arguments: {} });
    assert.ok(!ping.isError);
    assert.deepEqual(toolJSON(ping), { ok: true });
  } finally {
    await client.close();
  }
});
