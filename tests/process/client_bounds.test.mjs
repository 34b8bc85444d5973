// What other users and hostile load cannot do to the client: end it by exhausting its
// descriptors, drive it from another account, make it store or log an endless address; and how
// it keeps its session when the server forgets it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import net from 'node:net';
import {
  binDir, startProgram, startQuietClient as startClient, fakeServer, request, freePort, logMessages, sleep, waitFor,
  runAsNobody,
} from '../lib/programs.mjs';

const eventLine = /^\d\d:\d\d:\d\d /;
const events = (st) => st.events.map((e) => e.replace(eventLine, ''));

async function status(client) {
  const r = await request('GET', `${client.base}/api/client/status`);
  assert.equal(r.status, 200);
  return r.json;
}
const connect = async (client, server) =>
  (await request('POST', `${client.base}/api/client/connect`, { body: { server } })).json;

// A sanitizer's runtime needs descriptors of its own at any moment (its checks open pipes, its
// reports open files): with none left it fails by itself, whatever the program does.
const sanitized = process.env.ASAN_OPTIONS !== undefined || process.env.VESK_SANITIZER !== undefined;

describe('descriptors exhausted', () => {
  const skip = sanitized && 'a sanitizer runtime cannot run without descriptors';
  test('a client under a low descriptor limit survives a heartbeat with every descriptor taken', { skip }, async () => {
    const server = await startProgram('server');
    const port = await freePort(1);
    // The limit is set by the shell the client is started from (Node cannot set one for a child);
    // so low that the descriptors the server part keeps in reserve run out too, and the heartbeat's
    // own request finds none (its loss, "心跳失败: …Too many open files", is allowed; ending is not).
    const client = await startClient({
      exe: '/bin/sh',
      args: ['-c', 'ulimit -n 20 && exec "$0" "$@"', join(binDir, 'client'), '--no-browser', `--port=${port}`],
      port,
    });
    const held = [];
    try {
      const reply = await connect(client, server.base);
      assert.equal(reply.ok, true, reply.error);
      // Far more connections than the client has descriptors, held across a heartbeat tick.
      for (let i = 0; i < 120; i++) {
        const sock = net.connect(client.port, '127.0.0.1');
        sock.on('error', () => {});
        held.push(sock);
      }
      await sleep(7000);
      assert.equal(client.proc.exitCode, null, `the client ended: ${client.stderr}`);
      assert.equal(client.proc.signalCode, null, `the client was killed: ${client.stderr}`);
      for (const s of held.splice(0)) s.destroy();

      await waitFor('the client to answer again', async () => {
        try {
          return (await request('GET', `${client.base}/health`, { timeoutMs: 2000 })).status === 200;
        } catch {
          return false;
        }
      });
      // Its heartbeat task still runs: a new session gets its heartbeats.
      const again = await connect(client, server.base);
      assert.equal(again.ok, true, again.error);
      const first = (await status(client)).last_seen;
      await waitFor('a heartbeat after the flood', async () => {
        const st = await status(client);
        return st.state === 'connected' && st.last_seen !== first;
      });
    } finally {
      for (const s of held) s.destroy();
      await client.stop();
      await server.stop();
    }
  });
});

describe('other users', () => {
  let client;
  before(async () => {
    client = await startClient();
  });
  after(async () => client?.stop());

  // Runs requests as nobody through setpriv; gives "METHOD path status" lines.
  function requestsAsNobody(requests) {
    const script = `
      const http = require('http');
      (async () => {
        for (const [method, path] of ${JSON.stringify(requests)}) {
          const status = await new Promise((resolve) => {
            const req = http.request({ host: '127.0.0.1', port: ${client.port}, method, path, headers: { 'Content-Length': 0 } },
              (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
            req.on('error', (e) => resolve(e.code));
            req.end();
          });
          process.stdout.write(method + ' ' + path + ' ' + status + '\\n');
        }
      })();`;
    return runAsNobody(script).then((out) => out.split('\n').filter(Boolean));
  }

  const routes = [
    ['GET', '/api/client/status'],
    ['POST', '/api/client/connect'],
    ['POST', '/api/client/disconnect'],
    ['POST', '/api/tray/show'],
    ['GET', '/health'],
    ['GET', '/'],
    ['GET', '/metrics'],
  ];

  test('another user gets 403 on every route while we get our answers', {
    skip: process.getuid() !== 0 && 'needs root to run a request as another user',
  }, async () => {
    const lines = await requestsAsNobody(routes);
    assert.deepEqual(lines, routes.map(([m, p]) => `${m} ${p} 403`));
    assert.deepEqual((await status(client)).events, [], 'the refused requests did nothing');
    for (const [method, path] of routes) {
      if (path === '/api/client/connect') continue;  // would try the default server
      const r = await request(method, `${client.base}${path}`);
      assert.equal(r.status, 200, `${method} ${path}`);
    }
  });
});

describe('caller text', () => {
  let client;
  before(async () => {
    client = await startClient();
  });
  after(async () => client?.stop());

  test('an address past 2 KiB is refused at once and stored nowhere', async () => {
    const huge = `127.0.0.1:1/${'a'.repeat(60000)}`;
    const reply = await connect(client, huge);
    assert.deepEqual(reply, { ok: false, error: '服务器地址过长: 最多 2048 字节' });
    const st = await status(client);
    assert.equal(st.server, 'http://127.0.0.1:8765');
    assert.deepEqual(st.events, []);
  });

  test('an address at the limit is logged and recorded capped, its line feeds escaped', async () => {
    const typed = `127.0.0.1:1/x\nforged${'b'.repeat(2048 - 20)}`;
    assert.equal(Buffer.byteLength(typed), 2048);
    const reply = await connect(client, typed);
    assert.equal(reply.ok, false);
    const st = await status(client);
    const line = events(st).find((e) => e.startsWith('connecting to '));
    assert.ok(line.startsWith('connecting to http://127.0.0.1:1/x\\x0aforged'), line);
    assert.ok(Buffer.byteLength(line) <= 'connecting to '.length + 256, `${Buffer.byteLength(line)} bytes`);
    assert.ok(!logMessages(client.cacheDir, 'client').some((l) => l.startsWith('forged')));
  });
});

describe('a server that no longer holds the session', () => {
  test('"reason":"unknown" makes the client create it again and stay connected', async () => {
    let forgotten = false;
    const server = await fakeServer((req) => {
      if (req.url === '/health') return { status: 200, body: '{"mode":"server","ok":true}' };
      if (req.url.endsWith('/heartbeat'))
        return { status: 200, body: forgotten ? '{"ok":false,"reason":"unknown"}' : '{"ok":true}' };
      if (req.url === '/api/presence/sessions') {
        forgotten = false;
        return { status: 200, body: '{"ok":true}' };
      }
      return { status: 200, body: '{"ok":true}' };
    });
    const client = await startClient();
    try {
      const reply = await connect(client, server.base);
      assert.equal(reply.ok, true, reply.error);
      forgotten = true;
      const st = await waitFor('the re-create', async () => {
        const s = await status(client);
        return events(s).includes(`session re-created: ${reply.session}`) && s;
      });
      assert.equal(st.state, 'connected');
      assert.equal(st.session, reply.session);
      const creates = server.requests.filter((r) => r.url === '/api/presence/sessions');
      assert.equal(creates.length, 2);
      assert.equal(creates[1].body, creates[0].body, 'the same id, name and kind');
    } finally {
      await client.stop();
      await server.close();
    }
  });

  test('after a real server restart the session is back on the new server', async (t) => {
    let server = await startProgram('server');
    const client = await startClient();
    try {
      // The server says "unknown" for an id it does not hold only from the version that expires sessions.
      const probe = await request('POST', `${server.base}/api/presence/sessions/client-00000000-000000/heartbeat`);
      if (probe.json?.reason !== 'unknown') return t.skip('this server does not answer "reason":"unknown" yet');
      const reply = await connect(client, server.base);
      assert.equal(reply.ok, true, reply.error);
      const port = server.port;
      await server.stop();
      server = await startProgram('server', { port });
      await waitFor('the session on the new server', async () => {
        const r = await request('GET', `${server.base}/api/presence/sessions`);
        return r.json.sessions.some((s) => s.id === reply.session);
      });
      const st = await status(client);
      assert.equal(st.state, 'connected');
      assert.ok(events(st).includes(`session re-created: ${reply.session}`), events(st).join('\n'));
    } finally {
      await client.stop();
      await server.stop();
    }
  });
});
