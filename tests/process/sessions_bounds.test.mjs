// What the server's heavy answers and its session table may cost against the real binary: readers
// that ask for the logs, the list or the report and never read share one answer; ids that no path
// can name are refused; a heartbeat tells an unknown session from one the console disconnected.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { startProgram, request, sleep } from '../lib/programs.mjs';

const S = '/api/presence/sessions';
// A sanitizer's allocator keeps freed memory in quarantine: memory figures only mean something without one.
const sanitized = process.env.ASAN_OPTIONS !== undefined || process.env.VESK_SANITIZER !== undefined;

const rssKiB = (pid) => Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// Opens `count` connections that each send one request for `path` and never read the answer.
async function stalledReaders(port, path, count) {
  const socks = [];
  for (let i = 0; i < count; i++) {
    const sock = net.connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => {
      sock.once('connect', resolve);
      sock.once('error', reject);
    });
    sock.pause();
    sock.on('error', () => {});
    sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    socks.push(sock);
  }
  return socks;
}

// The resident memory once the server has stopped growing: the stalled answers are all made.
async function settledRss(pid) {
  let last = rssKiB(pid);
  for (let i = 0; i < 40; i++) {
    await sleep(250);
    const now = rssKiB(pid);
    if (Math.abs(now - last) < 256 && i >= 3) return now;
    last = now;
  }
  return last;
}

// Many requests at once over a few kept-alive connections.
async function inParallel(items, fn, width = 16) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: width });
  let next = 0;
  const worker = async () => {
    while (next < items.length) await fn(items[next++], agent);
  };
  await Promise.all(Array.from({ length: width }, worker));
  agent.destroy();
}

function post(base, path, body, agent) {
  return new Promise((resolve, reject) => {
    const u = new URL(base + path);
    const req = http.request({ method: 'POST', host: u.hostname, port: u.port, path: u.pathname, agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

describe('readers that never read share one answer', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
    // Sessions with their fields full of the same: the list and the report are megabytes.
    const name = '<'.repeat(256);
    const kind = '<'.repeat(64);
    await inParallel(Array.from({ length: 3000 }, (_, i) => i), async (i, agent) => {
      assert.equal(await post(srv.base, S, { id: `reader-${i}`, name, kind }, agent), 200);
    });
    // Then a ring of the largest actions a body can carry, of characters the answer writes as six
    // bytes each: stored whole, one answer would be over 100 MB.
    await inParallel(Array.from({ length: 300 }, (_, i) => i), (i, agent) =>
      post(srv.base, '/api/server/action', { action: `${i}`.padEnd(60000, '<') }, agent));
  });
  after(() => srv.stop());

  // least, most: the answer's size, so that unshared copies would show and the ring stays capped.
  const cases = [
    { path: '/api/server/logs', readers: 30, least: 400 * 1024, most: 1 << 20 },
    { path: S, readers: 30, least: 4 << 20, most: 8 << 20 },
    { path: '/api/server/report', readers: 30, least: 4 << 20, most: 8 << 20 },
  ];
  for (const c of cases) {
    it(`${c.readers} stalled readers of ${c.path} hold about one copy`, async (t) => {
      const size = (await request('GET', srv.base + c.path)).raw.length;
      assert.ok(size >= c.least && size <= c.most, `the answer is ${size} bytes`);
      const idle = await settledRss(srv.proc.pid);
      const socks = await stalledReaders(srv.port, c.path, c.readers);
      try {
        const held = await settledRss(srv.proc.pid);
        // Each connection still answers: the server is not stuck behind them.
        assert.equal((await request('GET', `${srv.base}/health`)).status, 200);
        const grewMiB = (held - idle) / 1024;
        const copies = (c.readers * size) / (1 << 20);
        t.diagnostic(`grew ${grewMiB.toFixed(2)} MiB; ${copies.toFixed(0)} MiB if unshared`);
        if (!sanitized)
          assert.ok(grewMiB < 2 + (2 * size) / (1 << 20),
            `resident memory grew by ${grewMiB.toFixed(1)} MiB for ${c.readers} readers of a ${size}-byte answer (${copies.toFixed(0)} MiB unshared)`);
      } finally {
        for (const s of socks) s.destroy();
      }
    });
  }
});

describe('session ids and heartbeats', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('refuses ids that no session path can name, and stores nothing', async () => {
    for (const id of ['a/b', 'x/heartbeat', '.', '..', 'a//b', '/abc', 'abc/', 'a b']) {
      const r = await request('POST', srv.base + S, { body: { id, name: 'n', kind: 'k' } });
      assert.equal(r.status, 400, id);
      assert.equal(r.json.ok, false, id);
      assert.equal(typeof r.json.error, 'string', id);
      assert.deepEqual(Object.keys(r.json), ['error', 'ok'], id);
    }
    assert.deepEqual((await request('GET', srv.base + S)).json.sessions, []);
    // What the client sends, and an id the server makes, are taken.
    for (const body of [{ id: 'client-20250301-140509', name: 'host', kind: 'vesk-client' }, {}]) {
      const r = await request('POST', srv.base + S, { body });
      assert.equal(r.status, 200);
      assert.equal(r.json.ok, true);
    }
  });

  it('answers "unknown" to a heartbeat of a session it does not hold, "closed" after a disconnect', async () => {
    const beat = async (id) => (await request('POST', `${srv.base}${S}/${id}/heartbeat`)).body;
    assert.equal(await beat('never-made'), '{"ok":false,"reason":"unknown"}\n');
    assert.equal((await request('POST', srv.base + S, { body: { id: 'kicked' } })).status, 200);
    assert.equal(await beat('kicked'), '{"ok":true}\n');
    assert.equal((await request('DELETE', `${srv.base}${S}/kicked`)).body, '{"ok":true}\n');
    assert.equal(await beat('kicked'), '{"ok":false,"reason":"closed"}\n');
    // Created again (the user connects anew), it lives as before.
    assert.equal((await request('POST', srv.base + S, { body: { id: 'kicked' } })).status, 200);
    assert.equal(await beat('kicked'), '{"ok":true}\n');
  });
});
