// Hostile and crowded callers against the real binaries, loopback only, bounded in count and
// time: byte-at-a-time headers, oversized and lying bodies, ten thousand idle keep-alive
// connections, two hundred protocol clients for a minute, and clients whose server is killed
// and restarted under them. Runs with a raised descriptor limit (see tests/CMakeLists.txt).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startProgram, request, sleep, rawExchange, waitFor } from '../lib/programs.mjs';

const S = '/api/presence/sessions';
// Durations are read from the monotonic clock: the wall clock of a busy virtual machine can step.

// GET /health on a fresh connection; resolves with the status, rejects after `ms`.
function health(port, ms = 10000) {
  return request('GET', `http://127.0.0.1:${port}/health`, { timeoutMs: ms }).then((r) => r.status);
}

// Opens a connection and resolves once it is connected.
function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// Sends one keep-alive GET /health on an open socket and resolves with the answer's text.
function askHealth(sock) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (d) => {
      text += d.toString('latin1');
      const head = text.indexOf('\r\n\r\n');
      const len = /content-length: (\d+)/i.exec(text);
      if (head >= 0 && len && text.length >= head + 4 + Number(len[1])) {
        sock.off('data', onData);
        resolve(text);
      }
    };
    sock.on('data', onData);
    sock.once('error', reject);
    sock.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  });
}

async function ringMessages(srv) {
  const r = await request('GET', `${srv.base}/api/server/logs`);
  return r.json.lines.map((l) => l.slice(9));
}

async function sessionIds(srv) {
  const r = await request('GET', srv.base + S, { timeoutMs: 30000 });
  return r.json.sessions.map((s) => s.id);
}

describe('slow and lying requests', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('closes each of 1,000 byte-at-a-time connections at the header limit while /health answers', async () => {
    const head = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-writer\r\nAccept: */*\r\n\r\n';
    const closedAfter = [];
    const sockets = [];
    const timers = [];
    await Promise.all(
      Array.from({ length: 1000 }, async () => {
        const s = await connect(srv.port);
        const t0 = performance.now();
        let i = 0;
        let answered = '';
        s.on('data', (d) => (answered += d));
        s.on('error', () => {});
        const timer = setInterval(() => i < head.length && s.write(head[i++]), 150);
        timers.push(timer);
        s.on('close', () => {
          clearInterval(timer);
          closedAfter.push({ ms: performance.now() - t0, answered });
        });
        sockets.push(s);
      }),
    );
    // The whole header would take ~11 s at this pace; the server must give up on each at 5 s.
    const probes = [];
    const until = performance.now() + 9000;
    while (performance.now() < until && closedAfter.length < sockets.length) {
      probes.push(await health(srv.port, 3000));
      await sleep(100);
    }
    for (const t of timers) clearInterval(t);
    for (const s of sockets) s.destroy();
    assert.ok(probes.length > 10);
    assert.ok(probes.every((st) => st === 200), `probes: ${probes.join(',')}`);
    assert.equal(closedAfter.length, 1000, 'every slow connection was closed by the server');
    const times = closedAfter.map((c) => c.ms).sort((a, b) => a - b);
    assert.ok(times[0] >= 4500, `first closed after ${times[0]} ms`);
    assert.ok(times[times.length - 1] <= 8500, `last closed after ${times[times.length - 1]} ms`);
    assert.ok(closedAfter.every((c) => c.answered === ''), 'no answer to a half-sent header');
  });

  it('refuses a 2 MiB body with 413 and stores nothing', async () => {
    const body = JSON.stringify({ id: 'huge', name: 'x'.repeat(2 * 1024 * 1024), kind: 'k' });
    const head = `POST ${S} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`;
    const r = await rawExchange(srv.port, head + body, 5000);
    assert.match(r.text, /^HTTP\/1\.1 413 /);
    assert.ok(r.closed, 'the connection is closed after the 413');
    // A chunked body that grows past the limit is refused the same way.
    const chunk = 'y'.repeat(256 * 1024);
    const chunked =
      `POST ${S} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n` +
      Array.from({ length: 8 }, () => `${chunk.length.toString(16)}\r\n${chunk}\r\n`).join('') +
      '0\r\n\r\n';
    const c = await rawExchange(srv.port, chunked, 5000);
    assert.match(c.text, /^HTTP\/1\.1 413 /);
    assert.ok(!(await sessionIds(srv)).includes('huge'));
    assert.equal((await health(srv.port)), 200);
  });

  it('lets a client still sending its body read the 413 and a clean end, not a reset', async () => {
    // Like an uploading client, this one goes on writing after the server's FIN.
    const sock = net.connect({ port: srv.port, host: '127.0.0.1', allowHalfOpen: true });
    await new Promise((resolve) => sock.once('connect', resolve));
    let text = '';
    let error = null;
    let ended = false;
    sock.on('data', (d) => (text += d.toString('latin1')));
    sock.on('error', (e) => (error = e));
    sock.on('end', () => (ended = true));
    sock.write(`POST ${S} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${2 * 1024 * 1024}\r\n\r\n${'x'.repeat(1024)}`);
    for (let i = 0; i < 100 && !text.includes('\r\n\r\n'); i++) await sleep(20);
    await sleep(100);
    sock.write('x'.repeat(512 * 1024)); // the body goes on after the refusal
    await sleep(500);
    sock.destroy();
    assert.match(text, /^HTTP\/1\.1 413 /);
    assert.equal(error?.code, undefined, 'the refusal is followed by FIN, not a reset');
    assert.ok(ended);
  });

  it('waits on a body shorter than its length without holding up others, and stores nothing', async () => {
    const sock = await connect(srv.port);
    let answer = '';
    sock.on('data', (d) => (answer += d));
    sock.on('error', () => {});
    sock.write(`POST ${S} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"id":"liar"}`);
    await sleep(1500);
    assert.equal(await health(srv.port), 200);
    assert.equal(answer, '', 'nothing is answered before the body is whole');
    sock.destroy();
    await sleep(200);
    assert.ok(!(await sessionIds(srv)).includes('liar'));
  });

  it('reads only the declared length of a longer body and refuses the rest as a request', async () => {
    const r = await rawExchange(
      srv.port,
      `POST ${S} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n{"id":"overrun"}`,
      3000,
    );
    const statuses = [...r.text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => m[1]);
    assert.deepEqual(statuses, ['200', '400']);
    assert.ok(r.closed);
    assert.ok(!(await sessionIds(srv)).includes('overrun'), 'the cut body is malformed: a generated id');
  });
});

describe('crowds', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('keeps 10,000 idle keep-alive connections open and still answers', async () => {
    const sockets = [];
    let closed = 0;
    try {
      for (let batch = 0; batch < 20; batch++) {
        const opened = await Promise.all(Array.from({ length: 500 }, () => connect(srv.port)));
        await Promise.all(opened.map(askHealth));
        for (const s of opened) {
          s.on('close', () => closed++);
          s.on('error', () => {});
        }
        sockets.push(...opened);
      }
      assert.equal(sockets.length, 10000);
      assert.equal(await health(srv.port), 200);
      // Past the header limit: idle keep-alive connections have no limit of their own.
      await sleep(6000);
      assert.equal(closed, 0, 'no idle connection was closed');
      const sample = sockets.filter((_, i) => i % 100 === 0);
      const answers = await Promise.all(sample.map(askHealth));
      assert.ok(answers.every((a) => a.startsWith('HTTP/1.1 200 ')));
      assert.equal(await health(srv.port), 200);
    } finally {
      for (const s of sockets) s.destroy();
    }
  });

  it('serves 200 protocol clients for a minute without losing or keeping a session', async () => {
    const clients = 200;
    const seconds = 60;
    const ids = Array.from({ length: clients }, (_, i) => `crowd-${String(i).padStart(3, '0')}`);
    const failures = [];
    const t0 = performance.now();
    let listedMidway;
    const midway = (async () => {
      await sleep((seconds / 2) * 1000);
      listedMidway = await sessionIds(srv);
    })();
    await Promise.all(
      ids.map(async (id, i) => {
        await sleep(i * 20); // spread over the first 4 s, as clients start at different times
        const c = await request('POST', srv.base + S, { body: { id, name: `host-${i}`, kind: 'vesk-client' } });
        if (!c.json?.ok || c.json.session.id !== id) failures.push(`${id}: create ${c.body}`);
        while (performance.now() - t0 < seconds * 1000 - 5000) {
          await sleep(5000);
          const h = await request('POST', `${srv.base}${S}/${id}/heartbeat`);
          if (h.status !== 200 || h.body !== '{"ok":true}\n') failures.push(`${id}: heartbeat ${h.status} ${h.body}`);
        }
        // Half of them leave; the rest stay, as clients that end without a disconnect do.
        if (i % 2 === 0) {
          const d = await request('DELETE', `${srv.base}${S}/${id}`);
          if (d.body !== '{"ok":true}\n') failures.push(`${id}: delete ${d.body}`);
        }
      }),
    );
    await midway;
    assert.deepEqual(failures, []);
    assert.deepEqual([...listedMidway].sort(), ids);
    const left = ids.filter((_, i) => i % 2 === 1);
    assert.deepEqual((await sessionIds(srv)).sort(), left);
    const ring = await ringMessages(srv);
    assert.equal(ring.length, 300);
    for (const id of ids) assert.ok(ring.includes(`[PRESENCE] session ${id} accepted`), id);
    for (const id of ids.filter((_, i) => i % 2 === 0)) assert.ok(ring.includes(`[PRESENCE] session ${id} closed`), id);
  });
});

describe('a program short of descriptors', () => {
  // Started under a descriptor limit of its own that it cannot raise.
  const startLimited = (role, limit) =>
    startProgram(role, { launcher: ['/bin/sh', '-c', `ulimit -n ${limit} && exec "$0" "$@"`] });
  const within = (ms, p, what) =>
    Promise.race([p, sleep(ms).then(() => Promise.reject(new Error(`${what}: no answer within ${ms} ms`)))]);

  for (const role of ['server', 'client']) {
    it(`${role}: idle connections past its descriptors make room for new ones, oldest first`, async () => {
      const prog = await startLimited(role, 256);
      const sockets = [];
      try {
        for (let i = 0; i < 400; i++) {
          const s = await connect(prog.port);
          s.on('error', () => {});
          s.closedAt = null;
          s.on('close', () => (s.closedAt = i));
          await within(10000, askHealth(s), `connection ${i}`);
          sockets.push(s);
        }
        assert.equal(await health(prog.port), 200);
        await sleep(200);
        const closed = sockets.map((s, i) => (s.destroyed || s.closedAt !== null ? i : -1)).filter((i) => i >= 0);
        assert.ok(closed.length >= 400 - 256, `only ${closed.length} of 400 closed`);
        // Each connection went idle after its one request, so the longest idle are the first opened.
        assert.ok(closed.every((i, j) => i === j), `closed: ${closed.slice(0, 20)}…`);
        const answers = await within(10000, Promise.all(sockets.slice(-50).map(askHealth)), 'the newest connections');
        assert.ok(answers.every((a) => a.startsWith('HTTP/1.1 200 ')));
      } finally {
        for (const s of sockets) s.destroy();
        await prog.stop();
      }
    });
  }
});

describe('clients whose server restarts', () => {
  let srv;
  const clients = [];
  let port;
  before(async () => {
    srv = await startProgram('server');
    port = srv.port;
    for (let i = 0; i < 3; i++) clients.push(await startProgram('client'));
  });
  after(async () => {
    await Promise.all(clients.map((c) => c.stop()));
    await srv.stop();
  });

  const status = async (c) => (await request('GET', `${c.base}/api/client/status`)).json;
  const restartServer = async () => {
    srv = await startProgram('server', { port, args: ['--no-browser', `--port=${port}`], cacheDir: srv.cacheDir });
    assert.equal(srv.port, port, 'the restarted server gets its port back');
  };
  const connectAll = async () => {
    const sessions = [];
    for (const c of clients) {
      const r = await request('POST', `${c.base}/api/client/connect`, { body: { server: `127.0.0.1:${port}` } });
      assert.equal(r.json.ok, true, r.body);
      sessions.push(r.json.session);
    }
    return sessions;
  };

  it('each client keeps its session through a restart and an outage, and comes back by itself', async () => {
    const first = await connectAll();
    assert.deepEqual((await sessionIds(srv)).sort(), [...first].sort());
    const allBack = async (what) => {
      // Listed on the server that runs now, and connected to it.
      await waitFor(what, async () => {
        const listed = await sessionIds(srv);
        const states = await Promise.all(clients.map(status));
        return first.every((id) => listed.includes(id)) &&
          states.every((st, i) => st.state === 'connected' && st.session === first[i]);
      }, 40000);
      assert.deepEqual((await sessionIds(srv)).sort(), [...first].sort());
    };

    // A quick restart: a heartbeat that lands on the new server learns that it does not know the
    // session, and the client creates it there again; one that lands in the gap is tried again.
    await srv.stop();
    await restartServer();
    await allBack('every client back after a quick restart');
    for (const c of clients) assert.equal((await status(c)).error, '');

    // A longer outage: every client's next tick finds nothing, and it keeps trying.
    await srv.stop();
    await sleep(6000);
    for (const [i, c] of clients.entries()) {
      const st = await status(c);
      assert.equal(st.state, 'reconnecting', JSON.stringify(st));
      assert.equal(st.session, first[i]);
      assert.match(st.error, /^心跳失败: /);
      assert.ok(st.events.some((e) => e.endsWith(' heartbeat lost')));
    }
    await restartServer();
    await allBack('every client back after an outage');
    for (const c of clients) assert.ok((await status(c)).events.some((e) => e.endsWith(' reconnected')));

    // A connect from the page still starts a new session, which replaces the old one.
    const second = await connectAll();
    await waitFor('the replaced sessions gone', async () => (await sessionIds(srv)).length === second.length, 20000);
    assert.deepEqual((await sessionIds(srv)).sort(), [...second].sort());
    for (const [i, c] of clients.entries()) {
      const st = await status(c);
      assert.equal(st.state, 'connected');
      assert.equal(st.session, second[i]);
      assert.equal(st.error, '');
    }
  });
});
