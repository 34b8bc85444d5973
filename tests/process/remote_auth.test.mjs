// The documented way to reach the server from other machines, run for real: the shipped nginx
// site (TLS from a test authority, a Basic login) in front of the server, and the Linux client
// connecting to it with the login in the address (https://user:password@host:port). The client
// trusts the test authority through SSL_CERT_FILE, for its own process only.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { networkInterfaces } from 'node:os';
import net from 'node:net';
import {
  startProgram, startQuietClient, fakeServer, request, freePort, waitFor, removeTempDirs,
} from '../lib/programs.mjs';
import {
  PUBLIC_NAME, makeAuthority, checkShippedConfig, startAuthProxy, httpsRequest,
} from '../lib/auth_proxy.mjs';

// Characters that need care in an address: '@' and ':' (delimiters), a non-ASCII letter, '%'.
const PASSWORD = 'p@ss:wörd%';
const WRONG = 'not-the-password';
const eventLine = /^\d\d:\d\d:\d\d /;
// The password as typed in either form, and the Basic header value it makes.
const SECRETS = [PASSWORD, encodeURIComponent(PASSWORD), 'p@ss:w%C3%B6rd%25', Buffer.from(`alice:${PASSWORD}`).toString('base64')];
const PLAIN_HTTP_REFUSED = '拒绝以明文 http 发送密码: 非本机服务器请用 https:// 地址';

let authority;
const running = []; // programs, proxies and listeners to end after the file: each has stop() or close()
const started = (p) => (running.push(p), p);

before(() => {
  authority = makeAuthority();
});

after(async () => {
  await Promise.all(running.map((p) => (p.stop ? p.stop() : p.close())));
  removeTempDirs();
});

const status = async (client) => (await request('GET', `${client.base}/api/client/status`)).json;
const connect = async (client, server) => (await request('POST', `${client.base}/api/client/connect`, { body: { server } })).json;
const disconnect = async (client) => (await request('POST', `${client.base}/api/client/disconnect`)).json;
const sessionsOf = async (server) => (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;
const startClient = () => startQuietClient({ env: { SSL_CERT_FILE: authority.caPem } });

test('the shipped site passes nginx -t, asks a login, passes no password on and sends plain http to https', async () => {
  const check = checkShippedConfig(authority);
  assert.ok(check.ok, check.output);

  const backend = started(await fakeServer(() => ({ status: 200, body: '{"ok":true}' })));
  const proxy = started(await startAuthProxy({ backendPort: backend.port, users: { alice: PASSWORD }, authority }));
  const ca = readFileSync(authority.caPem);
  const front = (login) => `https://${login}${PUBLIC_NAME}:${proxy.httpsPort}/api/presence/sessions`;

  for (const [name, login] of [['no login', ''], ['a wrong password', `alice:${WRONG}@`], ['an unknown user', `bob:${encodeURIComponent(PASSWORD)}@`]]) {
    const r = await httpsRequest(front(login), { ca });
    assert.equal(r.status, 401, name);
    assert.match(r.headers['www-authenticate'], /^Basic realm="[^"]+"$/, name);
  }
  assert.deepEqual(backend.requests, [], 'nothing reaches the server without the login');

  const r = await httpsRequest(front(`alice:${encodeURIComponent(PASSWORD)}@`), { ca, method: 'POST', body: '{"x":1}' });
  assert.equal(r.status, 200);
  assert.equal(backend.requests.length, 1);
  const passed = backend.requests[0];
  assert.deepEqual(
    [passed.method, passed.url, passed.body, passed.headers.host, passed.headers['x-forwarded-proto'], passed.headers['x-forwarded-for']],
    ['POST', '/api/presence/sessions', '{"x":1}', PUBLIC_NAME, 'https', '127.0.0.1'],
  );
  assert.equal(passed.headers.authorization, undefined, 'the password stops at the proxy');

  const plain = await request('GET', `http://127.0.0.1:${proxy.httpPort}/api/presence/sessions?x=1`, {
    headers: { Host: PUBLIC_NAME, Authorization: `Basic ${Buffer.from(`alice:${PASSWORD}`).toString('base64')}` },
  });
  assert.equal(plain.status, 301);
  assert.equal(plain.headers.location, `https://${PUBLIC_NAME}/api/presence/sessions?x=1`);
  assert.equal(backend.requests.length, 1, 'plain http passes nothing on, login or not');
  assert.doesNotMatch(proxy.errors(), /\[(emerg|alert|crit)\]/);
});

describe('the Linux client through the proxy', () => {
  let server;
  let proxy;
  let client;
  let masked;
  before(async () => {
    server = started(await startProgram('server', { env: { VESK_ALLOWED_HOSTS: PUBLIC_NAME } }));
    proxy = started(await startAuthProxy({ backendPort: server.port, users: { alice: PASSWORD }, authority }));
    client = started(await startClient());
    masked = `https://alice:***@localhost:${proxy.httpsPort}`;
  });

  test('with the right login, typed percent-encoded or with raw delimiters, the session, its heartbeats and its close pass', async () => {
    const typed = [
      ['everything encoded', `https://alice:${encodeURIComponent(PASSWORD)}@localhost:${proxy.httpsPort}`],
      ['raw "@" and ":" (the last "@" ends the login)', `https://alice:p@ss:w%C3%B6rd%25@localhost:${proxy.httpsPort}`],
    ];
    for (const [i, [name, address]] of typed.entries()) {
      const reply = await connect(client, address);
      assert.equal(reply.ok, true, `${name}: ${reply.error}`);
      const st = await status(client);
      assert.deepEqual([st.state, st.server, st.error], ['connected', masked, ''], name);
      assert.equal(st.events.at(-2).replace(eventLine, ''), `connecting to ${masked}`, name);
      assert.ok((await sessionsOf(server)).some((s) => s.id === reply.session), `${name}: the server lists the session`);

      if (i === 0) {
        // A heartbeat moves the server's last_seen only when it got through the login.
        await waitFor(`${name}: a heartbeat through the proxy`, async () => {
          const rec = (await sessionsOf(server)).find((s) => s.id === reply.session);
          return rec && rec.last_seen !== rec.created_at;
        });
        assert.equal((await status(client)).state, 'connected');
      }

      assert.deepEqual(await disconnect(client), { ok: true });
      assert.ok(!(await sessionsOf(server)).some((s) => s.id === reply.session), `${name}: the close (DELETE) got through`);
    }
  });

  test('the shown address connects again with the password held, and the password is shown nowhere', async () => {
    const shown = (await status(client)).server;
    assert.equal(shown, masked);
    const reply = await connect(client, shown);
    assert.equal(reply.ok, true, reply.error);
    assert.ok((await sessionsOf(server)).some((s) => s.id === reply.session));

    const st = await status(client);
    const page = await request('GET', `${client.base}/`);
    assert.equal(page.status, 200);
    const logs = readdirSync(join(client.cacheDir, 'VESK-Shell'))
      .map((f) => readFileSync(join(client.cacheDir, 'VESK-Shell', f), 'utf8'))
      .join('\n');
    for (const [where, text] of [['status', JSON.stringify(st)], ['events', st.events.join('\n')], ['log', logs], ['page', page.body]]) {
      for (const secret of SECRETS) assert.ok(!text.includes(secret), `${where} holds ${secret}`);
    }
    assert.deepEqual(await disconnect(client), { ok: true });
  });

  test('a wrong or missing login gets nginx\'s 401 and makes no session; no failure shows the password', async () => {
    const fresh = started(await startClient());
    const before = (await sessionsOf(server)).map((s) => s.id);
    for (const [name, login] of [['wrong password', `alice:${WRONG}@`], ['unknown user', `mallory:${encodeURIComponent(PASSWORD)}@`], ['no login', '']]) {
      const reply = await connect(fresh, `https://${login}localhost:${proxy.httpsPort}`);
      assert.deepEqual(reply, { ok: false, error: '服务器不可达: 401 Unauthorized' }, name);
      const st = await status(fresh);
      assert.deepEqual([st.state, st.error, st.session], ['error', '服务器不可达: 401 Unauthorized', ''], name);
      assert.ok(!JSON.stringify(st).includes(WRONG), `${name}: the wrong password is not shown either`);
    }
    assert.deepEqual((await sessionsOf(server)).map((s) => s.id), before);

    // A failure whose text names the address (nothing listens there) names it masked.
    const dead = await connect(fresh, `https://alice:${encodeURIComponent(PASSWORD)}@localhost:${await freePort()}`);
    assert.equal(dead.ok, false);
    const st = await status(fresh);
    assert.equal(st.state, 'error');
    for (const secret of SECRETS) assert.ok(!JSON.stringify(st).includes(secret), `the failure shows ${secret}: ${st.error}`);
  });
});

// The first IPv4 address of this machine that is not loopback, or undefined.
function outsideAddress() {
  for (const list of Object.values(networkInterfaces()))
    for (const a of list || []) if (a.family === 'IPv4' && !a.internal) return a.address;
  return undefined;
}

test('credentials go over plain http to loopback only, encoded as Basic UTF-8', async () => {
  const recorder = started(await fakeServer((req) =>
    req.url === '/health' ? { status: 200, body: '{"mode":"server","ok":true}' } : { status: 404, body: '{"ok":false}' }));
  const client = started(await startClient());
  const basic = (pair) => `Basic ${Buffer.from(pair, 'utf8').toString('base64')}`;
  const loopback = [
    [`http://alice:${encodeURIComponent(PASSWORD)}@127.0.0.1:${recorder.port}`, basic(`alice:${PASSWORD}`)],
    [`http://alice:p@ss:w%C3%B6rd%25@127.0.0.1:${recorder.port}`, basic(`alice:${PASSWORD}`)],
    [`http://b%C3%B6b@localhost:${recorder.port}`, basic('böb:')],
  ];
  for (const [address, expected] of loopback) {
    recorder.requests.length = 0;
    await connect(client, address);
    assert.ok(recorder.requests.length > 0, address);
    for (const r of recorder.requests) assert.equal(r.headers.authorization, expected, `${address}: ${r.method} ${r.url}`);
  }

  // Elsewhere the login is refused before any connection is made; the same address without a
  // login does reach the listener, so the listener is reachable.
  const ip = outsideAddress();
  if (!ip) {
    // No interface but loopback on this machine: only the refusal text can be checked.
    const reply = await connect(client, 'http://alice:secret@192.0.2.1:80');
    assert.deepEqual(reply, { ok: false, error: PLAIN_HTTP_REFUSED });
    return;
  }
  const seen = [];
  const port = await freePort();
  const listener = net.createServer((sock) => {
    const conn = { data: '' };
    seen.push(conn);
    sock.on('data', (d) => {
      conn.data += d.toString('latin1');
      sock.destroy();
    });
    sock.on('error', () => {});
  });
  await new Promise((r, e) => listener.once('error', e).listen(port, '0.0.0.0', r));
  started({ stop: () => new Promise((r) => listener.close(r)) });

  const refused = await connect(client, `http://alice:${encodeURIComponent(PASSWORD)}@${ip}:${port}`);
  assert.deepEqual(refused, { ok: false, error: PLAIN_HTTP_REFUSED });
  const st = await status(client);
  assert.deepEqual([st.state, st.error], ['error', PLAIN_HTTP_REFUSED]);
  assert.deepEqual(seen, [], 'no connection for the refused address');

  const open = await connect(client, `http://${ip}:${port}`);
  assert.equal(open.ok, false);
  await waitFor('the address without a login reaching the listener', () => seen.some((c) => c.data.startsWith('GET /health ')));
  for (const c of seen) assert.doesNotMatch(c.data, /authorization/i);
});
