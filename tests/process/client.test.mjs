// The client kernel against the real server and small fake servers: start-up and hand-over,
// the status snapshot, connect, heartbeat, disconnect, clean and the window-control routes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import { readdirSync } from 'node:fs';
import {
  startProgram, startQuietClient as startClient, fakeServer, request, rawExchange, listen, freePort, logMessages, tempDir,
  sleep, waitFor, startForeignClient,
} from '../lib/programs.mjs';

const sessionId = /^client-\d{8}-\d{6}-[0-9a-hjkmnp-tv-z]{13}$/;
const eventLine = /^\d\d:\d\d:\d\d /;

const startServer = (opts = {}) => startProgram('server', opts);

async function status(client) {
  const r = await request('GET', `${client.base}/api/client/status`);
  assert.equal(r.status, 200);
  return r.json;
}

async function connect(client, body) {
  const r = await request('POST', `${client.base}/api/client/connect`, { body });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
  return r.json;
}

const post = async (client, path) => (await request('POST', `${client.base}${path}`)).json;

async function sessionsOf(server) {
  return (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;
}

async function serverLog(server) {
  return (await request('GET', `${server.base}/api/server/logs`)).json.lines.map((l) => l.replace(eventLine, ''));
}

const healthy = (req) =>
  req.url === '/health' ? { status: 200, body: '{"mode":"server","ok":true,"real":false,"shell":true}' } : undefined;

// One request with a method exactly as written (node:http upper-cases methods).
async function rawRequest(port, method, path) {
  const r = await rawExchange(
    port,
    `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`,
  );
  const split = r.text.indexOf('\r\n\r\n');
  return { status: Number(r.text.split(' ')[1]), body: split < 0 ? '' : r.text.slice(split + 4) };
}

describe('client with the real server', () => {
  let server;
  let client;
  let id;
  before(async () => {
    server = await startServer();
    client = await startClient();
  });
  after(async () => {
    await client?.stop();
    await server?.stop();
  });

  test('the snapshot right after start', async () => {
    for (const method of ['GET', 'POST', 'PUT']) {
      const r = await request(method, `${client.base}/api/client/status`);
      assert.equal(r.status, 200);
      assert.equal(
        r.body,
        '{"created_at":"","error":"","events":[],"last_seen":"","next_try":"","notice":"","ok":true,' +
          '"server":"http://127.0.0.1:8765","session":"","state":"disconnected","tray_ready":false}\n',
      );
    }
  });

  test('connect opens a session that the server lists', async () => {
    const reply = await connect(client, { server: ` 127.0.0.1:${server.port}/ ` });
    assert.equal(reply.ok, true, reply.error);
    assert.match(reply.session, sessionId);
    assert.equal(reply.health.mode, 'server');
    id = reply.session;

    const st = await status(client);
    assert.equal(st.state, 'connected');
    assert.equal(st.server, server.base);
    assert.equal(st.session, id);
    assert.equal(st.error, '');
    assert.ok(st.created_at);
    assert.equal(st.last_seen, st.created_at);
    assert.deepEqual(
      st.events.map((e) => e.replace(eventLine, '')),
      [`connecting to ${server.base}`, `session accepted: ${id}`],
    );
    st.events.forEach((e) => assert.match(e, eventLine));

    const listed = (await sessionsOf(server)).find((s) => s.id === id);
    assert.deepEqual(listed && { kind: listed.kind, name: listed.name }, { kind: 'vesk-client', name: hostname() });
    assert.ok((await serverLog(server)).includes(`[PRESENCE] session ${id} accepted`));
  });

  test('heartbeats renew last_seen on both sides', async () => {
    await waitFor('a heartbeat', async () => {
      const st = await status(client);
      const rec = (await sessionsOf(server)).find((s) => s.id === id);
      return st.last_seen !== st.created_at && rec && rec.last_seen !== rec.created_at;
    });
    const st = await status(client);
    assert.equal(st.state, 'connected');
    assert.equal(st.events.length, 2, 'a heartbeat records no event');
  });

  test('a restarted server that no longer holds the session gets it again; the client stays connected', async () => {
    // Restart right after a heartbeat so the next one reaches the new server.
    const before = (await status(client)).last_seen;
    await waitFor('a heartbeat', async () => (await status(client)).last_seen !== before);
    const port = server.port;
    await server.stop();
    server = await startServer({ port });
    assert.equal(server.port, port);

    const seen = (await status(client)).last_seen;
    await waitFor('a heartbeat to the new server', async () => (await status(client)).last_seen !== seen);
    const st = await status(client);
    assert.equal(st.state, 'connected');
    assert.equal(st.session, id);
    // A server that says "reason":"unknown" gets the session created again; an older one, which
    // answers a plain {"ok":false}, leaves it at that.
    const probe = await request('POST', `${server.base}/api/presence/sessions/client-00000000-000000/heartbeat`);
    if (probe.json?.reason === 'unknown') {
      assert.deepEqual((await sessionsOf(server)).map((s) => s.id), [id]);
      assert.equal(st.events.at(-1).replace(eventLine, ''), `session re-created: ${id}`);
    } else {
      assert.deepEqual(await sessionsOf(server), [], 'a heartbeat creates no session');
    }
  });

  test('disconnect closes the session on the server', async () => {
    const reconnect = await connect(client, { server: server.base });
    assert.equal(reconnect.ok, true);
    id = reconnect.session;
    const before = await status(client);

    assert.deepEqual(await post(client, '/api/client/disconnect'), { ok: true });
    assert.ok((await serverLog(server)).includes(`[PRESENCE] session ${id} closed`));
    assert.equal((await sessionsOf(server)).length, 0);

    const st = await status(client);
    assert.equal(st.state, 'disconnected');
    assert.equal(st.session, '');
    assert.equal(st.created_at, before.created_at);
    assert.equal(st.last_seen, before.last_seen);
    assert.equal(st.events.at(-1).replace(eventLine, ''), 'disconnected');
  });

  test('disconnect without a session sends nothing', async () => {
    const lines = (await serverLog(server)).length;
    assert.deepEqual(await post(client, '/api/client/disconnect'), { ok: true });
    assert.equal((await serverLog(server)).length, lines);
    const st = await status(client);
    assert.equal(st.state, 'disconnected');
    assert.deepEqual(st.events.slice(-2).map((e) => e.replace(eventLine, '')), ['disconnected', 'disconnected']);
  });

  test('clean empties the ring, keeps the session open on the server and stops heartbeats', async () => {
    const reply = await connect(client, { server: server.base });
    assert.equal(reply.ok, true);
    const lines = (await serverLog(server)).length;

    assert.deepEqual(await post(client, '/api/client/clean'), { ok: true });
    const st = await status(client);
    assert.deepEqual(
      { state: st.state, session: st.session, error: st.error, events: st.events },
      { state: 'disconnected', session: '', error: '', events: [] },
    );
    assert.equal(st.server, server.base);
    assert.ok(st.created_at);

    const rec = (await sessionsOf(server)).find((s) => s.id === reply.session);
    assert.ok(rec, 'the session stays on the server');
    await sleep(6000);
    const later = (await sessionsOf(server)).find((s) => s.id === reply.session);
    assert.equal(later.last_seen, rec.last_seen, 'no heartbeat after clean');
    assert.equal((await serverLog(server)).length, lines, 'clean sends nothing');
    assert.deepEqual((await status(client)).events, []);
  });

  test('a server that goes away loses the heartbeat; the session is kept and tried again', async () => {
    const reply = await connect(client, { server: server.base });
    assert.equal(reply.ok, true);
    await server.stop();
    server = undefined;
    const st = await waitFor('heartbeat loss', async () => {
      const s = await status(client);
      return s.state === 'reconnecting' && s;
    });
    assert.equal(st.session, reply.session);
    assert.match(st.next_try, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/);
    assert.ok(st.error.startsWith('心跳失败: ') && st.error.length > '心跳失败: '.length, st.error);
    assert.equal(st.events.at(-1).replace(eventLine, ''), 'heartbeat lost');
  });
});

describe('reconnecting', () => {
  let server;
  let fake;
  let client;
  before(async () => {
    server = await startServer();
    fake = await fakeServer((req) => ({ status: req.url === '/health' ? 500 : 200, body: '{"ok":true}' }));
    client = await startClient();
  });
  after(async () => {
    await client?.stop();
    await server?.stop();
    await fake?.close();
  });

  test('a reconnect ends the old session on the server; a failed one keeps its id for disconnect', async () => {
    const first = await connect(client, { server: server.base });
    assert.equal(first.ok, true);
    await sleep(1100); // session ids have a resolution of one second
    const second = await connect(client, { server: server.base });
    assert.equal(second.ok, true);
    assert.notEqual(second.session, first.session);
    // The replaced session is deleted in the background.
    await waitFor('the old session to go', async () => (await serverLog(server)).includes(`[PRESENCE] session ${first.session} closed`), 8000);
    assert.deepEqual((await sessionsOf(server)).map((s) => s.id), [second.session]);
    const line = `replaced session: session ${first.session} on ${server.base} deleted`;
    await waitFor('the log line', () => logMessages(client.cacheDir, 'client').includes(line), 5000);

    const failed = await connect(client, { server: fake.base });
    assert.deepEqual(failed, { ok: false, error: '服务器不可达: 500 Internal Server Error' });
    let st = await status(client);
    assert.equal(st.state, 'error');
    assert.equal(st.session, second.session);
    assert.equal(st.server, fake.base);

    assert.deepEqual(await post(client, '/api/client/disconnect'), { ok: true });
    assert.deepEqual(
      fake.requests.map((r) => `${r.method} ${r.url}`),
      ['GET /health', `DELETE /api/presence/sessions/${second.session}`],
    );
    st = await status(client);
    assert.equal(st.state, 'disconnected');
    assert.equal(st.error, '服务器不可达: 500 Internal Server Error', 'disconnect keeps the last error');
  });
});

describe('overtaken connects', () => {
  let client;
  let other;
  before(async () => {
    client = await startClient();
    other = await fakeServer((req) => healthy(req) || { status: 200, body: '{"ok":true}' });
  });
  after(async () => {
    await client?.stop();
    await other?.close();
  });

  // What overtakes a connect whose session request is still held, and the record it leaves.
  const overtakers = [
    [
      'a newer connect',
      async () => {
        const r = await connect(client, { server: other.base });
        assert.equal(r.ok, true, r.error);
        return { state: 'connected', session: r.session, server: other.base };
      },
    ],
    [
      'a disconnect',
      async () => {
        assert.deepEqual(await post(client, '/api/client/disconnect'), { ok: true });
        return { state: 'disconnected', session: '' };
      },
    ],
    [
      'a clean',
      async () => {
        assert.deepEqual(await post(client, '/api/client/clean'), { ok: true });
        return { state: 'disconnected', session: '' };
      },
    ],
  ];
  for (const [name, overtake] of overtakers) {
    test(`a connect overtaken by ${name} keeps the newer record and deletes its own session`, async () => {
      const held = [];
      const slow = await fakeServer(
        (req) =>
          healthy(req) ||
          (req.method === 'POST' ? new Promise((r) => held.push(r)) : { status: 200, body: '{"ok":true}' }),
      );
      try {
        const pending = connect(client, { server: slow.base });
        await waitFor('the held session request', () => held.length === 1, 5000);
        const want = await overtake();
        const eventsBefore = (await status(client)).events;

        held[0]({ status: 200, body: '{"ok":true}' });
        const late = await pending;
        const st = await status(client);
        assert.deepEqual(
          { state: st.state, session: st.session, ...(want.server && { server: st.server }) },
          want,
          'the late outcome changes nothing',
        );
        assert.deepEqual(st.events, eventsBefore, 'and records no event');

        const del = `DELETE /api/presence/sessions/${late.session}`;
        await waitFor('the DELETE of the orphan', () => slow.requests.some((r) => `${r.method} ${r.url}` === del), 8000);
        const line = `overtaken connect: session ${late.session} on ${slow.base} deleted`;
        await waitFor('the log line', () => logMessages(client.cacheDir, 'client').includes(line), 5000);
        assert.ok(!other.requests.some((r) => r.method === 'DELETE'), 'the newer session is left alone');
      } finally {
        await post(client, '/api/client/clean');
        await slow.close();
      }
    });
  }
});

describe('connect failures', () => {
  let client;
  const fakes = [];
  before(async () => {
    client = await startClient();
  });
  after(async () => {
    await client?.stop();
    await Promise.all(fakes.map((f) => f.close()));
  });

  const cases = [
    // A failed health answer is named by its status line; the other requests' stay "EOF".
    ['health 404', () => ({ status: 404, body: '{"ok":true}' }), '服务器不可达: 404 Not Found', 'connect failed'],
    ['health 500', () => ({ status: 500 }), '服务器不可达: 500 Internal Server Error', 'connect failed'],
    ['health with an empty body', () => ({ status: 200, body: '' }), '服务器不可达: EOF', 'connect failed'],
    // The body of a failed status is never waited for: no time-out, at once its status.
    ['health 404 whose body never ends', () => ({ status: 404, body: '{"ok":', open: true }), '服务器不可达: 404 Not Found', 'connect failed'],
    [
      'session create 500',
      (req) => healthy(req) || { status: 500, body: '{"ok":true}' },
      '会话创建失败: EOF',
      'session create failed',
    ],
    [
      'session create 500 whose body never ends',
      (req) => healthy(req) || { status: 500, body: '{', open: true },
      '会话创建失败: EOF',
      'session create failed',
    ],
  ];
  for (const [name, answer, error, event] of cases) {
    test(`${name} fails with "${error}"`, async () => {
      const fake = await fakeServer(answer);
      fakes.push(fake);
      const reply = await connect(client, { server: fake.base });
      assert.deepEqual(reply, { ok: false, error });
      const st = await status(client);
      assert.equal(st.state, 'error');
      assert.equal(st.error, error);
      assert.deepEqual(st.events.slice(-2).map((e) => e.replace(eventLine, '')), [`connecting to ${fake.base}`, event]);
    });
  }

  test('a heartbeat answered outside 200 to 299 is lost with "心跳失败: EOF" and tried again', async () => {
    const fake = await fakeServer(
      (req) => healthy(req) || (req.url.endsWith('/heartbeat') ? { status: 404, body: '{', open: true } : { status: 200, body: '{"ok":true}' }),
    );
    fakes.push(fake);
    const reply = await connect(client, { server: fake.base });
    assert.equal(reply.ok, true, reply.error);
    const st = await waitFor('heartbeat loss', async () => {
      const s = await status(client);
      return s.state === 'reconnecting' && s;
    });
    assert.deepEqual(
      { error: st.error, session: st.session, last: st.events.at(-1).replace(eventLine, '') },
      { error: '心跳失败: EOF', session: reply.session, last: 'heartbeat lost' },
    );
    assert.ok(fake.requests.some((r) => r.method === 'POST' && r.url === `/api/presence/sessions/${reply.session}/heartbeat`));
  });

  test('the session request carries id, kind and name as JSON', async () => {
    const fake = await fakeServer((req) => healthy(req) || { status: 200, body: '{"ok":true}' });
    fakes.push(fake);
    const reply = await connect(client, { server: fake.base });
    assert.equal(reply.ok, true);
    const create = fake.requests.find((r) => r.url === '/api/presence/sessions');
    assert.equal(create.method, 'POST');
    assert.equal(create.headers['content-type'], 'application/json');
    assert.equal(
      create.body,
      `{"id":${JSON.stringify(reply.session)},"kind":"vesk-client","name":${JSON.stringify(hostname())}}`,
    );
    assert.equal(fake.requests[0].method, 'GET');
    assert.equal(fake.requests[0].url, '/health');
    await post(client, '/api/client/clean');
  });

  test('nothing listening fails with the transport error', async () => {
    const port = await freePort(1);
    const reply = await connect(client, { server: `127.0.0.1:${port}` });
    assert.equal(reply.ok, false);
    assert.ok(reply.error.startsWith('服务器不可达: ') && reply.error !== '服务器不可达: EOF', reply.error);
    assert.equal((await status(client)).error, reply.error);
  });

  test('a server that never answers times out while the status route keeps answering', async () => {
    const fake = await fakeServer(() => undefined);
    fakes.push(fake);
    const started = performance.now();
    const pending = connect(client, { server: fake.base });
    await waitFor('the request to reach the fake', () => fake.requests.length === 1, 5000);
    const st = await status(client);
    assert.equal(st.state, 'connecting');
    const reply = await pending;
    assert.equal(reply.ok, false);
    assert.ok(reply.error.startsWith('服务器不可达: ') && reply.error !== '服务器不可达: EOF', reply.error);
    assert.ok(performance.now() - started < 15000);
  });

  test('connect bodies without a usable "server" go to the default address', async () => {
    for (const body of [undefined, 'not json', '[1,2]', '{"server":8765}', '"127.0.0.1:1"']) {
      const r = await request('POST', `${client.base}/api/client/connect`, { body });
      assert.equal(r.status, 200);
      assert.equal(typeof r.json.ok, 'boolean', String(body));
      assert.equal((await status(client)).server, 'http://127.0.0.1:8765', String(body));
    }
    await post(client, '/api/client/disconnect');
  });
});

describe('methods', () => {
  let client;
  before(async () => {
    client = await startClient();
  });
  after(async () => client?.stop());

  test('the three POST routes refuse other methods with 405 {"ok":false}', async () => {
    for (const path of ['/api/client/connect', '/api/client/disconnect', '/api/client/clean']) {
      for (const method of ['GET', 'post', 'PUT']) {
        const r = await rawRequest(client.port, method, path);
        assert.equal(r.status, 405, `${method} ${path}`);
        assert.equal(r.body, '{"ok":false}\n', `${method} ${path}`);
      }
    }
    const st = await status(client);
    assert.deepEqual(st.events, [], 'nothing happened');
  });

  test('tray status answers every method with the five keys', async () => {
    for (const method of ['GET', 'POST', 'DELETE']) {
      const r = await request(method, `${client.base}/api/tray/status`);
      assert.equal(r.status, 200);
      // Without a session bus the tray gives up after its six tries; until then the error is empty.
      assert.match(r.body, /^\{"error":"(|notify result=0 err=[^"]+)","ok":true,"ready":false,"visible":false,"window":false\}\n$/);
    }
  });

  test('show and minimize take only POST and refuse others with an empty 405', async () => {
    for (const path of ['/api/tray/show', '/api/tray/minimize']) {
      for (const method of ['GET', 'post', 'PUT']) {
        const r = await rawRequest(client.port, method, path);
        assert.equal(r.status, 405, `${method} ${path}`);
        assert.equal(r.body, '', `${method} ${path}`);
      }
    }
    assert.deepEqual(await post(client, '/api/tray/minimize'), { ok: false, reason: 'tray_not_ready' });
    assert.deepEqual(await post(client, '/api/tray/show'), { ok: true });
  });
});

describe('start-up', () => {
  test('headless start writes the three start-up lines', async () => {
    const client = await startClient();
    try {
      assert.deepEqual(logMessages(client.cacheDir, 'client'), [
        'VESK-Ставра1 client starting',
        `cache=${client.cacheDir} exe-mode=true`,
        `VESK-Ставра1 client ui: ${client.base}/`,
      ]);
    } finally {
      await client.stop();
    }
  });

  test('a second start hands over to the running client and leaves no trace', async () => {
    const base = await freePort(8);
    const first = await startClient({ port: base });
    try {
      const cacheDir = tempDir('vesk-second-');
      const second = await startClient({ args: [`--port=${base}`], cacheDir, waitForUi: false });
      const exit = await second.exit;
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(readdirSync(cacheDir), [], 'no folder, no log');
      assert.equal(logMessages(first.cacheDir, 'client').length, 3, 'the first client logs nothing for it');
      assert.deepEqual(await post(first, '/api/tray/minimize'), { ok: false, reason: 'tray_not_ready' });
    } finally {
      await first.stop();
    }
  });

  test('a server on the base port is passed over and the browser fallback runs', async () => {
    const base = await freePort(8);
    const server = await startServer({ port: base });
    try {
      const client = await startClient({ args: [`--port=${base}`] });
      try {
        assert.equal(client.port, base + 1);
        const want = [
          'VESK-Ставра1 client starting',
          `cache=${client.cacheDir} exe-mode=false`,
          `VESK-Ставра1 client ui: ${client.base}/`,
          'webview2 runtime not found; browser fallback',
        ];
        await waitFor('the fallback line', () => logMessages(client.cacheDir, 'client').length >= 4, 5000);
        assert.deepEqual(logMessages(client.cacheDir, 'client'), want);
        assert.equal((await status(client)).state, 'disconnected');
      } finally {
        await client.stop();
      }
    } finally {
      await server.stop();
    }
  });

  const impostors = [
    ['whose show answers 500', '{"mode":"client"}', 500, true],
    ['whose mode is "Client"', '{"mode":"Client"}', 200, false],
    ['whose mode is not a string', '{"mode":["client"]}', 200, false],
    ['answering an array', '["client"]', 200, false],
  ];
  for (const [name, health, showStatus, posted] of impostors) {
    test(`a program ${name} is passed over`, async () => {
      const base = await freePort(8);
      const fake = await fakeServer(
        (req) => (req.url === '/health' ? { status: 200, body: health } : { status: showStatus, body: '' }),
        base,
      );
      try {
        const client = await startClient({ args: [`--port=${base}`] });
        await client.stop();
        assert.equal(client.port, base + 1);
        const shows = fake.requests.filter((r) => r.url === '/api/tray/show');
        assert.deepEqual(
          shows.map((r) => `${r.method} ${r.body}`),
          posted ? ['POST '] : [],
        );
      } finally {
        await fake.close();
      }
    });
  }

  test('the probe asks the 8 ports from the base, each bounded at about 350 ms', async () => {
    const base = await freePort(10);
    // Silent listeners on the 8 probed ports and the one after: each records how long a
    // connection stayed open.
    const held = [];
    const open = Array.from({ length: 9 }, () => []);
    for (let i = 0; i < 9; i++) {
      held.push(
        await listen(base + i, (sock) => {
          const t0 = performance.now();
          sock.on('error', () => {});
          sock.resume();
          sock.on('close', () => open[i].push(performance.now() - t0));
        }),
      );
    }
    try {
      const client = await startClient({ args: [`--port=${base}`] });
      await client.stop();
      assert.equal(client.port, base + 9);
      await waitFor('the probes to close', () => open.slice(0, 8).every((o) => o.length === 1), 5000);
      assert.deepEqual(open.map((o) => o.length), [1, 1, 1, 1, 1, 1, 1, 1, 0]);
      // Bounds loose enough for a busy machine; the 4 s of an ordinary call would exceed them.
      for (const [ms] of open.slice(0, 8)) assert.ok(ms >= 200 && ms < 2500, `a silent port held the probe ${ms} ms`);
    } finally {
      await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
    }
  });

  test("another user's program answering as a client is passed over without being asked", {
    skip: process.getuid() !== 0 && 'needs root to run a listener as another user',
  }, async () => {
    const base = await freePort(8);
    const foreign = await startForeignClient(base);
    try {
      const client = await startClient({ args: [`--port=${base}`] });
      await client.stop();
      assert.equal(client.port, base + 1);
      assert.deepEqual(foreign.requests(), []);
    } finally {
      await foreign.stop();
    }
  });

  test('with all 20 ports taken it logs "no free port" and ends with 0', async () => {
    const base = await freePort(20);
    const held = await Promise.all(Array.from({ length: 20 }, (_, i) => listen(base + i)));
    try {
      const client = await startClient({ args: ['--no-browser', `--port=${base}`], waitForUi: false });
      assert.deepEqual(await client.exit, { code: 0, signal: null });
      assert.deepEqual(logMessages(client.cacheDir, 'client'), [
        'VESK-Ставра1 client starting',
        `cache=${client.cacheDir} exe-mode=true`,
        'no free port',
      ]);
    } finally {
      await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
    }
  });

  test('a bad command line ends with 2 and writes nothing', async () => {
    const cacheDir = tempDir('vesk-badflag-');
    const client = await startClient({ args: ['--bogus'], cacheDir, waitForUi: false });
    assert.deepEqual(await client.exit, { code: 2, signal: null });
    assert.deepEqual(readdirSync(cacheDir), []);
  });
});
