// A fleet that stays present by itself, with real processes: headless clients through a server
// restart, connects in the same second, the console's close, a client restarted with what it
// remembers, -server and the administrator's setting, a start while the server is down, and the
// one connection a client keeps, counted at a relay.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { mkdirSync, writeFileSync, readFileSync, statSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import {
  startProgram, startQuietClient, request, freePort, sleep, waitFor, tempDir, binDir, logMessages, privateFolders,
} from '../lib/programs.mjs';

const eventLine = /^\d\d:\d\d:\d\d /;
const messages = (st) => st.events.map((e) => e.replace(eventLine, ''));
const status = async (c) => (await request('GET', `${c.base}/api/client/status`)).json;
const listed = async (server) => (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions.map((s) => s.id);
const closedByServer = '服务器已关闭此会话: 控制台断开了连接，不会自动重连';

const running = [];
const start = async (role, opts) => {
  const p = role === 'server' ? await startProgram('server', opts) : await startQuietClient(opts);
  running.push(p);
  return p;
};
after(async () => {
  await Promise.all(running.map((p) => p.stop()));
});

// A client whose folders (cache, configuration) are `dir`, so that a second start finds what the
// first remembered.
async function clientAt(dir, args = []) {
  const port = await freePort(20);
  return start('client', { cacheDir: dir, port, args: ['-no-browser', `-port=${port}`, ...args] });
}

describe('a fleet through a server restart', () => {
  test('every client is listed again with its own session, one loss and one return in its events', async () => {
    const port = await freePort(20);
    let server = await start('server', { port, args: ['-no-browser', `-port=${port}`] });
    const fleet = [];
    for (let i = 0; i < 8; i++) fleet.push(await clientAt(tempDir('vesk-fleet-'), ['-server', server.base]));
    await waitFor('the fleet listed', async () => (await listed(server)).length === fleet.length, 30000);
    const ids = new Map();
    for (const c of fleet) ids.set(c, (await status(c)).session);
    assert.equal(new Set(ids.values()).size, fleet.length, 'no two clients share an id');

    await server.stop();
    const stopped = performance.now();
    // Down for 8 s, as a crashed server the user unit restarts: every client notices and keeps trying.
    await waitFor('every client reconnecting', async () => {
      const states = await Promise.all(fleet.map(status));
      return states.every((s) => s.state === 'reconnecting' && s.next_try);
    }, 15000);
    await sleep(Math.max(0, 8000 - (performance.now() - stopped)));
    server = await start('server', { port, args: ['-no-browser', `-port=${port}`] });
    assert.equal(server.port, port);
    await waitFor('the fleet listed again', async () => (await listed(server)).length === fleet.length, 60000);
    assert.deepEqual(new Set(await listed(server)), new Set(ids.values()));
    for (const c of fleet) {
      const st = await waitFor('connected', async () => {
        const s = await status(c);
        return s.state === 'connected' && s;
      });
      assert.equal(st.session, ids.get(c));
      assert.equal(st.error, '');
      const ev = messages(st);
      assert.equal(ev.filter((m) => m === 'heartbeat lost').length, 1, ev.join('\n'));
      assert.equal(ev.filter((m) => m === 'reconnected').length, 1, ev.join('\n'));
    }
  });
});

describe('sessions of their own', () => {
  test('two clients connecting in the same second get two sessions; one ending leaves the other', async () => {
    const server = await start('server');
    const a = await startQuietClient();
    const b = await startQuietClient();
    running.push(a, b);
    const [ra, rb] = await Promise.all(
      [a, b].map((c) => request('POST', `${c.base}/api/client/connect`, { body: { server: server.base } })),
    );
    assert.equal(ra.json.ok, true);
    assert.equal(rb.json.ok, true);
    assert.notEqual(ra.json.session, rb.json.session);
    assert.deepEqual(new Set(await listed(server)), new Set([ra.json.session, rb.json.session]));

    await request('POST', `${a.base}/api/client/disconnect`);
    const before = (await status(b)).last_seen;
    await waitFor('a heartbeat of the other', async () => (await status(b)).last_seen !== before, 12000);
    assert.equal((await status(b)).state, 'connected');
    assert.deepEqual(await listed(server), [rb.json.session]);
  });

  test("the console's close sticks: disconnected with the server's word, no retry, not connected at the next start", async () => {
    const server = await start('server');
    const dir = tempDir('vesk-closed-');
    const client = await clientAt(dir, ['-server', server.base]);
    const st = await waitFor('connected', async () => {
      const s = await status(client);
      return s.state === 'connected' && s;
    });
    await request('DELETE', `${server.base}/api/presence/sessions/${st.session}`);
    const closed = await waitFor('the close seen', async () => {
      const s = await status(client);
      return s.state === 'disconnected' && s;
    }, 12000);
    assert.equal(closed.error, closedByServer);
    assert.equal(closed.session, '');
    assert.equal(messages(closed).at(-1), 'session closed by the server');
    await sleep(6000);
    assert.equal((await status(client)).state, 'disconnected');
    assert.deepEqual(await listed(server), [], 'nothing tried again');
    const settings = JSON.parse(readFileSync(join(dir, 'config', 'VESK-Shell', 'client.json'), 'utf8'));
    assert.deepEqual(settings, { connected: false, server: server.base });

    await client.stop();
    const again = await clientAt(dir, ['-server', server.base]);
    await sleep(2000);
    assert.equal((await status(again)).state, 'disconnected');
    assert.equal((await status(again)).server, server.base);
  });
});

describe('remembered across starts', () => {
  test('a client restarted connects by itself to the server it was left connected to', async () => {
    const server = await start('server');
    const dir = tempDir('vesk-remember-');
    const first = await clientAt(dir);
    const reply = await request('POST', `${first.base}/api/client/connect`, { body: { server: server.base } });
    assert.equal(reply.json.ok, true);
    const file = join(dir, 'config', 'VESK-Shell', 'client.json');
    await waitFor('the settings written', () => existsSync(file));
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), { connected: true, server: server.base });
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(statSync(join(dir, 'config', 'VESK-Shell')).mode & 0o777, 0o700);

    await first.stop();
    const second = await clientAt(dir);
    const st = await waitFor('connected at start', async () => {
      const s = await status(second);
      return s.state === 'connected' && s;
    });
    assert.notEqual(st.session, reply.json.session);
    assert.ok((await listed(server)).includes(st.session));

    // A disconnect is remembered too: the next start stays disconnected.
    await request('POST', `${second.base}/api/client/disconnect`);
    await waitFor('remembered as left', () => JSON.parse(readFileSync(file, 'utf8')).connected === false);
  });

  test('-server wins over the remembered server; a start while that server is down keeps trying', async () => {
    const remembered = await start('server');
    const dir = tempDir('vesk-flag-');
    const first = await clientAt(dir);
    const made = await request('POST', `${first.base}/api/client/connect`, { body: { server: remembered.base } });
    await first.stop();

    const port = await freePort(20);
    const named = `http://127.0.0.1:${port}`;
    const client = await clientAt(dir, ['-server', named]);
    const waiting = await waitFor('reconnecting at start', async () => {
      const s = await status(client);
      return s.state === 'reconnecting' && s;
    });
    assert.equal(waiting.server, named);
    assert.match(waiting.error, /^服务器不可达: /);
    assert.deepEqual(messages(waiting).slice(-2), [`connecting to ${named}`, 'connect failed']);
    const server = await start('server', { port, args: ['-no-browser', `-port=${port}`] });
    const st = await waitFor('connected once it is up', async () => {
      const s = await status(client);
      return s.state === 'connected' && s;
    }, 30000);
    assert.deepEqual(await listed(server), [st.session]);
    assert.deepEqual(await listed(remembered), [made.json.session], 'the remembered server got nothing new');
  });

  test('a password on the command line is refused before anything starts', async () => {
    const dir = tempDir('vesk-flagpw-');
    const r = spawnSync(join(binDir, 'client'), ['-no-browser', '-server', 'https://alice:s3cret@fleet.example'], {
      env: { ...process.env, ...privateFolders(dir) },
      encoding: 'utf8',
    });
    assert.equal(r.status, 2);
    assert.match(r.stderr, /a password is never taken on the command line/);
    assert.ok(!r.stderr.includes('s3cret'));
    assert.ok(!existsSync(join(dir, 'VESK-Shell', 'client.log')), 'nothing written');
  });

  test("the administrator's server for every user connects at start", async () => {
    const server = await start('server');
    const dir = tempDir('vesk-admin-');
    mkdirSync(join(dir, 'xdg', 'VESK-Shell'), { recursive: true });
    writeFileSync(join(dir, 'xdg', 'VESK-Shell', 'client.conf'), `# for every user of this machine\nserver=${server.base}\n`);
    const client = await clientAt(dir);
    const st = await waitFor('connected at start', async () => {
      const s = await status(client);
      return s.state === 'connected' && s;
    });
    assert.deepEqual(await listed(server), [st.session]);
    assert.ok(logMessages(dir, 'client').some((l) => l.startsWith(`server ${server.base} set for every user in `)));
  });
});

describe('one connection', () => {
  test('health, create and heartbeats travel on one kept connection, counted at a relay', async () => {
    const server = await start('server');
    let connections = 0;
    const relay = net.createServer((inbound) => {
      connections++;
      const outbound = net.connect(server.port, '127.0.0.1');
      inbound.pipe(outbound).pipe(inbound);
      inbound.on('error', () => outbound.destroy());
      outbound.on('error', () => inbound.destroy());
    });
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${relay.address().port}`;
    try {
      const client = await startQuietClient();
      running.push(client);
      const reply = await request('POST', `${client.base}/api/client/connect`, { body: { server: base } });
      assert.equal(reply.json.ok, true);
      const seen = (await status(client)).last_seen;
      await waitFor('two heartbeats', async () => {
        const [rec] = (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;
        return rec && rec.last_seen !== seen && (await sleep(5500), true);
      }, 20000);
      assert.equal((await status(client)).state, 'connected');
      assert.equal(connections, 1);
    } finally {
      relay.close();
    }
  });
});
