// client.exe behind the shipped nginx site (packaging/nginx/vesk-server.conf) under Wine: TLS from
// a test authority that the prefix's root store trusts only for this run, and nginx's Basic login
// in front of a real server.exe. Every request of the client (health, create, heartbeat, delete)
// has to carry the login from the address, or nginx answers 401 and the server never sees it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { removeTempDirs, request, waitFor } from '../lib/programs.mjs';
import { makeAuthority, startAuthProxy } from '../lib/auth_proxy.mjs';
import { ensurePrefix, stopWine, startWin, certStore } from './lib.mjs';

const USER = 'alice';
// A raw "@" (the last one before the host ends the login), a ":" and Cyrillic letters, which go
// percent-encoded in the address and as UTF-8 in the Basic credentials.
const PASSWORD = `k7Qz@Ставра:${process.pid}`;
const WRONG = `k7Qz-wrong-${process.pid}`;

// The address as typed: everything percent-encoded except the "@", left raw.
const address = (proxy, password) =>
  `https://${USER}:${encodeURIComponent(password).replaceAll('%40', '@')}@localhost:${proxy.httpsPort}`;
const shown = (proxy) => `https://${USER}:***@localhost:${proxy.httpsPort}`;

// Every form a password could leak in: as given, percent-encoded, as typed, inside the Basic header.
const leaks = (proxy, password) => [
  password,
  encodeURIComponent(password),
  address(proxy, password),
  Buffer.from(`${USER}:${password}`, 'utf8').toString('base64'),
  'k7Qz',
];

let authority, server, proxy, trusted = false;

before(async () => {
  ensurePrefix();
  authority = makeAuthority();
  server = await startWin('server');
  proxy = await startAuthProxy({ backendPort: server.port, users: { [USER]: PASSWORD }, authority });
  trusted = true;
  assert.equal(certStore('add', authority.caDer), 0);
  assert.equal(certStore('has', authority.caDer), 0);
});

after(async () => {
  await proxy?.stop();
  await server?.stop();
  try {
    if (trusted) {
      assert.equal(certStore('remove', authority.caDer), 0);
      assert.equal(certStore('has', authority.caDer), 1, 'the authority is gone from the prefix again');
    }
  } finally {
    removeTempDirs();
    stopWine();
  }
});

const connect = async (client, serverAddress) =>
  (await request('POST', `${client.base}/api/client/connect`, { body: { server: serverAddress } })).json;
const clientStatus = async (client) => {
  const r = await request('GET', `${client.base}/api/client/status`);
  return { json: r.json, text: r.body };
};
const sessions = async () => (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;

// The status answer and the client's log show the address masked and no trace of the password.
async function assertMasked(client, password) {
  const { json, text } = await clientStatus(client);
  assert.equal(json.server, shown(proxy));
  assert.ok(json.events.some((e) => e.endsWith(`connecting to ${shown(proxy)}`)), json.events.join('\n'));
  for (const [where, body] of [['status answer', text], ['status answer, decoded', JSON.stringify(json)], ['client log', client.log.text()]])
    for (const leak of leaks(proxy, password)) assert.ok(!body.includes(leak), `${where} holds ${leak}:\n${body}`);
  return json;
}

test("a wrong password gets nginx's 401 as the connect error, and no session is made", async () => {
  const client = await startWin('client');
  try {
    const reply = await connect(client, address(proxy, WRONG));
    assert.deepEqual(reply, { ok: false, error: '服务器不可达: 401 Unauthorized' });
    const st = await assertMasked(client, WRONG);
    assert.deepEqual([st.state, st.error, st.session], ['error', reply.error, '']);
    assert.deepEqual(await sessions(), []);
  } finally {
    await client.stop();
  }
});

test('the right login opens a session through nginx; heartbeats, a reconnect to the masked address and the disconnect all get through', async () => {
  const client = await startWin('client');
  try {
    const reply = await connect(client, address(proxy, PASSWORD));
    assert.equal(reply.ok, true, `${reply.error}\nnginx: ${proxy.errors()}`);
    const first = reply.session;
    assert.deepEqual((await sessions()).map((s) => s.id), [first]);
    assert.deepEqual(await assertMasked(client, PASSWORD).then((st) => [st.state, st.error, st.session]), ['connected', '', first]);

    // Refused by nginx, a heartbeat would leave the server's record as it was made.
    await waitFor('a heartbeat through nginx', async () => {
      const rec = (await sessions()).find((s) => s.id === first);
      return rec && rec.last_seen !== rec.created_at;
    });
    assert.equal((await clientStatus(client)).json.state, 'connected');

    // The page knows only the masked form: connecting to it again uses the password held.
    const again = await connect(client, shown(proxy));
    assert.equal(again.ok, true, again.error);
    assert.notEqual(again.session, first);
    await waitFor('the replaced session deleted through nginx', async () =>
      JSON.stringify((await sessions()).map((s) => s.id)) === JSON.stringify([again.session]));
    // The background delete logs the address it went to.
    await waitFor('the log line of the replaced session', () => client.log.text().includes(shown(proxy)));
    await assertMasked(client, PASSWORD);

    const off = (await request('POST', `${client.base}/api/client/disconnect`)).json;
    assert.equal(off.ok, true);
    assert.deepEqual(await sessions(), []);
    assert.equal((await clientStatus(client)).json.state, 'disconnected');
  } finally {
    await client.stop();
  }
});
