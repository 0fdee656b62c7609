// Starts the built service in a throwaway directory laid out the way an
// operator would: 0700 directories, 0600 token, key and config files,
// loopback only; optionally with HTTPS on its listener.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { Agent, buildConnector, fetch as undiciFetch } from 'undici';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.ZW_BINARY
  ? resolve(process.env.ZW_BINARY)
  : resolve(here, '..', 'build', 'lead', 'zonewarden');

// A test that fails before stop() must not leave a service behind.
const running = new Set();
process.on('exit', () => { for (const c of running) c.kill('SIGKILL'); });

const listenLine = /mcp: listening on 127\.0\.0\.1:(\d+) /;

function newSecret() {
  return randomBytes(32).toString('base64url');
}

function writePrivate(path, text) {
  writeFileSync(path, text, { mode: 0o600 });
  chmodSync(path, 0o600); // the umask may have narrowed or widened the mode
}

// A throwaway authority and a server certificate it signed for the loopback
// names, made with the openssl command line in dir/tls.
const opensslConf = `
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
`;

function makeCertificates(dir) {
  const tls = join(dir, 'tls');
  mkdirSync(tls, { mode: 0o700 });
  const f = (name) => join(tls, name);
  writePrivate(f('openssl.cnf'), opensslConf);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', '-config', f('openssl.cnf'), '-extensions', 'ca', ...newKey,
    '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=zonewarden interop CA');
  openssl('req', '-new', '-config', f('openssl.cnf'), ...newKey,
    '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost');
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-set_serial', `0x${randomBytes(16).toString('hex')}`, '-days', '2',
    '-extfile', f('openssl.cnf'), '-extensions', 'server', '-out', f('server.pem'));
  for (const key of ['ca.key', 'server.key']) chmodSync(f(key), 0o600);
  return { caFile: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

function layout({ tls }) {
  const dir = mkdtempSync(join(tmpdir(), 'zw-interop-'));
  chmodSync(dir, 0o700);
  const certs = tls ? makeCertificates(dir) : undefined;
  for (const d of ['tokens', 'tokens/write', 'tokens/read', 'state']) {
    mkdirSync(join(dir, d), { mode: 0o700 });
  }
  execFileSync(binary, ['bootstrap-admin', '-admin-dir', join(dir, 'tokens/admin'),
    '-name', 'alice', '-out', join(dir, 'alice.secret')], { stdio: 'pipe' });
  const tokens = {
    admin: readFileSync(join(dir, 'alice.secret'), 'utf8').trim(),
    write: newSecret(),
    read: newSecret(),
  };
  writePrivate(join(dir, 'tokens/write/bob.token'), tokens.write);
  writePrivate(join(dir, 'tokens/read/carol.token'), tokens.read);
  const config = join(dir, 'config.json');
  writePrivate(config, JSON.stringify({
    listen: { mcp_http: '127.0.0.1:0', ...(certs ? { tls_cert: certs.cert, tls_key: certs.key } : {}) },
    tokens: {
      admin_dir: join(dir, 'tokens/admin'),
      write_dir: join(dir, 'tokens/write'),
      read_dir: join(dir, 'tokens/read'),
    },
    state_dir: join(dir, 'state'),
  }, null, 2));
  return { dir, config, tokens, certs };
}

// Resolves once the service logs its bound port; rejects if it exits first
// or stays silent for too long, carrying the log for the failure message.
function waitForPort(child, timeoutMs) {
  return new Promise((resolvePort, reject) => {
    let log = '';
    const timer = setTimeout(() => fail(new Error(`no listening line within ${timeoutMs} ms`)), timeoutMs);
    function fail(err) {
      clearTimeout(timer);
      reject(new Error(`${err.message}\nservice log:\n${log}`));
    }
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = listenLine.exec(log);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.once('exit', (code, signal) => fail(new Error(`service exited early (code ${code}, signal ${signal})`)));
    child.once('error', fail);
  });
}

// With { tls: true } the listener serves HTTPS with a certificate for
// 127.0.0.1 signed by a fresh authority, whose PEM file is caFile and whose
// text is ca; base is then an https URL.
export async function startService({ tls = false } = {}) {
  const { dir, config, tokens, certs } = layout({ tls });
  const child = spawn(binary, ['-config', config], { stdio: ['ignore', 'ignore', 'pipe'] });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let port;
  try {
    port = await waitForPort(child, 10_000);
  } catch (err) {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  const base = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  return {
    base,
    tokens,
    ...(certs ? { caFile: certs.caFile, ca: readFileSync(certs.caFile, 'utf8') } : {}),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3_000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function bearer(token) {
  return token === undefined ? {} : { Authorization: `Bearer ${token}` };
}

function newClient() {
  return new Client({ name: 'zonewarden-interop', version: '1.0.0' });
}

export async function connectStreamable(base, token, fetchImpl) {
  const client = newClient();
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', base), {
    requestInit: { headers: bearer(token) },
    ...(fetchImpl ? { fetch: fetchImpl } : {}),
  });
  await client.connect(transport);
  return { client, transport };
}

export async function connectSSE(base, token, fetchImpl) {
  const client = newClient();
  // requestInit headers go on both the event stream and the message posts.
  const transport = new SSEClientTransport(new URL('/mcp/sse', base), {
    requestInit: { headers: bearer(token) },
    ...(fetchImpl ? { fetch: fetchImpl } : {}),
  });
  await client.connect(transport);
  return { client, transport };
}

// The structured answer of a tool call: the service puts JSON in the first
// text block.
export function toolJSON(result) {
  const text = result.content?.find((c) => c.type === 'text')?.text;
  if (text === undefined) throw new Error(`no text content in ${JSON.stringify(result)}`);
  return JSON.parse(text);
}

// A fetch that remembers what the SDK sent and what came back, so tests can
// check the transport's own headers (session id, protocol version, GET stream).
export function recordingFetch(inner = fetch) {
  const log = [];
  async function recorded(url, init = {}) {
    const headers = new Headers(init.headers);
    const entry = { method: init.method ?? 'GET', url: String(url), headers, status: undefined };
    log.push(entry);
    const res = await inner(url, init);
    entry.status = res.status;
    return res;
  }
  return { fetch: recorded, log };
}

// One raw JSON-RPC request on an existing streamable session; the answer may
// come back as JSON or as a single-event SSE stream.
export async function rawRequest(base, token, sessionId, protocolVersion, message, fetchImpl = fetch) {
  const res = await fetchImpl(new URL('/mcp', base), {
    method: 'POST',
    headers: {
      ...bearer(token),
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'Mcp-Session-Id': sessionId,
      'MCP-Protocol-Version': protocolVersion,
    },
    body: JSON.stringify(message),
  });
  const body = await res.text();
  if (!res.ok) return { status: res.status, body };
  return { status: res.status, json: rpcAnswer(body) };
}

// The JSON-RPC message in an answer body that is plain JSON or one SSE event.
export function rpcAnswer(body) {
  const data = body.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trim());
  return JSON.parse(data.length ? data.join('\n') : body);
}

// A fetch over undici that trusts only the given authority and offers h2
// (when allowH2) and http/1.1 by ALPN. Every TLS socket it opens is kept, so
// a test can read what each connection negotiated (socket.alpnProtocol).
export function tlsFetch(ca, { allowH2 = true } = {}) {
  const sockets = [];
  const connector = buildConnector({ ca, allowH2 });
  const agent = new Agent({
    allowH2,
    connect(opts, callback) {
      connector(opts, (err, socket) => {
        if (socket) sockets.push(socket);
        callback(err, socket);
      });
    },
  });
  return {
    agent,
    sockets,
    fetch: (url, init = {}) => undiciFetch(url, { ...init, dispatcher: agent }),
    close: () => agent.close(),
  };
}
