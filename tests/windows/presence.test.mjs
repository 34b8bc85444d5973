// client.exe staying present by itself under Wine: through a restart of its server (reconnecting
// while it is down, then back with the same session), -server at start and refused with a
// password, the server remembered in %AppData% across starts, the password of a login kept in the
// Credential Manager only, and one kept connection to the server, over http and over WinHTTP.
// The servers are Linux builds (build/bin/server); the https server is a Node TLS front that asks
// for a Basic login as the nginx site does, with a test authority trusted only for the run.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { startProgram, request, freePort, waitFor, removeTempDirs, LogWatch } from '../lib/programs.mjs';
import { makeAuthority } from '../lib/auth_proxy.mjs';
import { ensurePrefix, stopWine, startWin, runWine, winBin, roleLog, clientSettings, certStore } from './lib.mjs';

const eventLine = /^\d\d:\d\d:\d\d /;
const messages = (st) => st.events.map((e) => e.replace(eventLine, ''));
const status = async (client) => (await request('GET', `${client.base}/api/client/status`)).json;
const listed = async (server) => (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions.map((s) => s.id);
const connectTo = async (client, server) =>
  (await request('POST', `${client.base}/api/client/connect`, { body: { server } })).json;
const sessionId = /^client-\d{8}-\d{6}-[0-9a-hjkmnp-tv-z]{13}$/;

// Wine starts slowly: a start, a reconnect after a restart, each gets its own generous bound.
const inState = (client, state, timeoutMs = 30000) =>
  waitFor(`the client ${state}`, async () => {
    const s = await status(client);
    return s.state === state && s;
  }, timeoutMs);

const running = [];
async function startServer(port) {
  const server = await startProgram('server', { port, args: ['-no-browser', `-port=${port}`] });
  running.push(server);
  return server;
}
async function startClient(opts = {}) {
  const port = await freePort(1);
  const client = await startWin('client', { ...opts, args: ['-no-browser', `-port=${port}`, ...(opts.args || [])] });
  running.push(client);
  return client;
}

before(() => ensurePrefix());
after(async () => {
  await Promise.all(running.map((p) => p.stop()));
  stopWine();
  removeTempDirs();
});

test('-server connects at start; the server restarted: reconnecting with its next try, then listed again with the same session, one loss and one return', async () => {
  const port = await freePort(1);
  let server = await startServer(port);
  const client = await startClient({ args: ['-server', server.base] });
  const first = await inState(client, 'connected');
  assert.match(first.session, sessionId);
  assert.equal(first.server, server.base);
  assert.deepEqual(await listed(server), [first.session]);

  await server.stop();
  const waiting = await waitFor('reconnecting with a next try', async () => {
    const s = await status(client);
    return s.state === 'reconnecting' && s.next_try && s;
  }, 20000);
  assert.equal(waiting.session, first.session);
  assert.match(waiting.error, /^心跳失败: /);
  // The next try is an RFC 3339 stamp within the first retry's bound (2 s), give or take a beat.
  assert.ok(Math.abs(Date.parse(waiting.next_try) - Date.now()) < 10000, waiting.next_try);

  server = await startServer(port);
  const back = await inState(client, 'connected', 60000);
  assert.deepEqual([back.session, back.error, back.next_try], [first.session, '', '']);
  assert.deepEqual(await listed(server), [first.session]);
  const ev = messages(back);
  assert.equal(ev.filter((m) => m === 'heartbeat lost').length, 1, ev.join('\n'));
  assert.equal(ev.filter((m) => m === 'reconnected').length, 1, ev.join('\n'));
});

test('-server with a password exits 2 before anything starts, naming no password', () => {
  const log = new LogWatch(roleLog('client'));
  const r = runWine([join(winBin, 'client.exe'), '-no-browser', '-server', 'https://alice:s3cret@fleet.example']);
  assert.equal(r.status, 2, r.stderr);
  assert.match(r.stderr, /a password is never taken on the command line/);
  assert.ok(!r.stderr.includes('s3cret'), r.stderr);
  assert.equal(log.text(), '', 'nothing logged');
});

test('the server is remembered in %AppData%: started again with the file kept, the client connects there by itself', async () => {
  const server = await startServer(await freePort(1));
  const first = await startClient();
  const made = await connectTo(first, server.base);
  assert.equal(made.ok, true, made.error);
  const remembered = `{"connected":true,"server":"${server.base}"}\n`;
  await waitFor('the settings written', () => existsSync(clientSettings) && readFileSync(clientSettings, 'utf8') === remembered);
  await first.stop();

  const second = await startClient({ keepSettings: true });
  const st = await inState(second, 'connected');
  assert.notEqual(st.session, made.session);
  assert.equal(st.server, server.base);
  assert.ok((await listed(server)).includes(st.session));
  // A disconnect is remembered too.
  assert.equal((await request('POST', `${second.base}/api/client/disconnect`)).json.ok, true);
  await waitFor('remembered as left', () => readFileSync(clientSettings, 'utf8') === `{"connected":false,"server":"${server.base}"}\n`);
});

// A TCP relay in front of a port: it counts the connections it accepts and keeps what the client
// sent, so that the requests can be counted too.
async function countingRelay(port) {
  let connections = 0;
  let sent = '';
  const sockets = new Set();
  const relay = net.createServer((inbound) => {
    connections++;
    const outbound = net.connect(port, '127.0.0.1');
    for (const s of [inbound, outbound]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    inbound.on('data', (d) => (sent += d.toString('latin1')));
    inbound.pipe(outbound).pipe(inbound);
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${relay.address().port}`,
    connections: () => connections,
    heartbeats: () => sent.match(/^POST \S+\/heartbeat /gm)?.length ?? 0,
    close: () => new Promise((r) => (sockets.forEach((s) => s.destroy()), relay.close(r))),
  };
}

test('over http, health, create and two heartbeats travel on one kept connection', async () => {
  const server = await startServer(await freePort(1));
  const relay = await countingRelay(server.port);
  try {
    const client = await startClient();
    const made = await connectTo(client, relay.base);
    assert.equal(made.ok, true, made.error);
    await waitFor('two heartbeats', () => relay.heartbeats() >= 2, 30000);
    assert.equal((await status(client)).state, 'connected');
    assert.equal(relay.connections(), 1);
  } finally {
    await relay.close();
  }
});

// A TLS front on 127.0.0.1 asking for one Basic login, as the nginx site does: a request without
// it gets 401, one with it goes on to the backend. It records each request's Authorization and
// counts the connections it accepts.
async function loginFront(authority, backendPort, user, password) {
  const login = `Basic ${Buffer.from(`${user}:${password}`, 'utf8').toString('base64')}`;
  const seen = [];
  let connections = 0;
  const credentials = { key: readFileSync(authority.key), cert: readFileSync(authority.cert) };
  const srv = https.createServer(credentials, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization });
      if (req.headers.authorization !== login) return res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="vesk"' }).end();
      const up = http.request(
        { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers: req.headers, agent: false },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        },
      );
      up.on('error', () => res.writeHead(502).end());
      up.end(Buffer.concat(chunks));
    });
  });
  // Node's own 5 s would close an idle connection just as the next heartbeat is due.
  srv.keepAliveTimeout = 60000;
  srv.on('connection', () => connections++);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    login,
    seen,
    connections: () => connections,
    close: () => new Promise((r) => (srv.closeAllConnections(), srv.close(r))),
  };
}

describe('an https server with a login, the test authority in the machine root store', () => {
  const USER = 'alice';
  // A ':' and Cyrillic letters: percent-encoded in the address, UTF-8 in the Basic credentials.
  const PASSWORD = `q8Wv:Ставра-${process.pid}`;
  let authority, server, front, trusted = false;
  const address = () => `https://${USER}:${encodeURIComponent(PASSWORD)}@localhost:${front.port}`;
  const kept = () => `https://${USER}@localhost:${front.port}`;

  before(async () => {
    authority = makeAuthority();
    server = await startServer(await freePort(1));
    front = await loginFront(authority, server.port, USER, PASSWORD);
    assert.equal(certStore('add', authority.caDer), 0);
    trusted = true;
  });
  after(async () => {
    await front?.close();
    if (trusted) assert.equal(certStore('remove', authority.caDer), 0);
  });

  test('the password goes to the Credential Manager only: started again with the file kept, the client logs in with it by itself', async () => {
    const first = await startClient();
    const made = await connectTo(first, address());
    assert.equal(made.ok, true, made.error);
    const remembered = `{"connected":true,"server":"${kept()}"}\n`;
    await waitFor('the settings written', () => existsSync(clientSettings) && readFileSync(clientSettings, 'utf8') === remembered);
    await first.stop();

    const before = front.seen.length;
    const second = await startClient({ keepSettings: true });
    const st = await inState(second, 'connected');
    assert.deepEqual([st.server, st.notice], [`https://${USER}:***@localhost:${front.port}`, '']);
    assert.ok((await listed(server)).includes(st.session));
    const since = front.seen.slice(before);
    assert.deepEqual(since.slice(0, 2).map((r) => `${r.method} ${r.url}`), ['GET /health', 'POST /api/presence/sessions']);
    for (const r of since) assert.equal(r.authorization, front.login, `${r.method} ${r.url}`);
    assert.equal(readFileSync(clientSettings, 'utf8'), remembered, 'no password in the file');
  });

  test('over WinHTTP too, health, create and two heartbeats travel on one kept connection', async () => {
    const client = await startClient();
    const before = front.connections();
    const made = await connectTo(client, address());
    assert.equal(made.ok, true, made.error);
    await waitFor('two heartbeats', () => front.seen.filter((r) => r.url === `/api/presence/sessions/${made.session}/heartbeat`).length >= 2, 30000);
    assert.equal((await status(client)).state, 'connected');
    assert.equal(front.connections() - before, 1);
  });
});
