// What a client sees when its bearer token is missing or wrong.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, connectStreamable, connectSSE } from './helpers.mjs';

let svc;
before(async () => { svc = await startService(); });
after(async () => { await svc.stop(); });

test('connect fails with 401 without a valid token', { timeout: 10_000 }, async () => {
  const cases = [
    { transport: 'streamable', connect: connectStreamable },
    { transport: 'sse', connect: connectSSE },
  ];
  for (const c of cases) {
    for (const token of [undefined, 'not-a-token', `${svc.tokens.admin}x`]) {
      const label = `${c.transport} with ${token === undefined ? 'no token' : 'a wrong token'}`;
      await assert.rejects(c.connect(svc.base, token), (err) => {
        assert.equal(err.code, 401, `${label}: ${err}`);
        return true;
      }, label);
    }
  }
});
