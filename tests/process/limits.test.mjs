// What one request may cost, against the real binaries: floods through framing (header lines,
// chunk extensions, trailers), the body size each route accepts, bodies read for their string
// members only, and requests that other web sites make through the user's browser.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { startProgram, request, rawExchange, listen } from '../lib/programs.mjs';

const S = '/api/presence/sessions';
const FLOOD_BYTES = 64 << 20;

// Resident and peak resident memory of a process, in kB.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

// Sends `head`, then `filler` in 64 KiB blocks until FLOOD_BYTES went out, the server answered
// or it closed. Resolves with what the server answered and how much was sent.
function flood(port, head, filler) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const block = Buffer.alloc(64 * 1024, filler);
    let text = '';
    let sent = 0;
    let closed = false;
    const finish = () => {
      if (closed) return;
      closed = true;
      sock.destroy();
      resolve({ text, sent });
    };
    const pump = () => {
      while (!closed && sent < FLOOD_BYTES) {
        sent += block.length;
        if (!sock.write(block)) return sock.once('drain', pump);
      }
      // Everything went out and the server still holds the connection: report what it said.
      setTimeout(finish, 2000);
    };
    sock.on('data', (d) => {
      text += d.toString('latin1');
      if (text.includes('\r\n\r\n')) finish();
    });
    sock.on('close', finish);
    sock.on('error', finish);
    sock.on('connect', () => {
      sock.write(head);
      pump();
    });
  });
}

describe('floods through the framing', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('refuses each at its limit and closes, with memory near idle', async () => {
    const idle = memory(srv.proc.pid).rss;
    const post = `POST ${S} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n`;
    const cases = [
      { what: 'endless header line', head: 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Flood: ', filler: 'a', status: 431 },
      { what: 'endless chunk extension', head: `${post}1;`, filler: 'a', status: 413 },
      { what: 'endless trailer line', head: `${post}1\r\nx\r\n0\r\nX-Trailer: `, filler: 'a', status: 413 },
      { what: 'many trailer lines', head: `${post}1\r\nx\r\n0\r\n`, filler: 'X:1\r\n', status: 413 },
      { what: 'many extended chunk lines', head: post, filler: `1;${'e'.repeat(1000)}\r\nx\r\n`, status: 413 },
      // A chunk size may carry any number of leading zeros: the line is framing all the same.
      { what: 'zero-padded chunk sizes', head: post, filler: `${'0'.repeat(20000)}1\r\nx\r\n`, status: 413 },
    ];
    for (const c of cases) {
      const r = await flood(srv.port, c.head, c.filler);
      assert.match(r.text, new RegExp(`^HTTP/1\\.1 ${c.status} `), `${c.what}: ${r.text.slice(0, 80)}`);
      assert.ok(r.sent < FLOOD_BYTES, `${c.what}: the server read all ${r.sent} bytes before refusing`);
    }
    const after = memory(srv.proc.pid);
    assert.ok(after.peak - idle < 12 * 1024, `peak ${after.peak} kB against ${idle} kB idle`);
    assert.equal((await request('GET', `${srv.base}/health`)).status, 200);
  });

  it('answers 431 past the header limit and serves a large header below it', async () => {
    const big = (n) => `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${'b'.repeat(n)}\r\n\r\n`;
    const below = await rawExchange(srv.port, big(60 * 1024), 3000);
    assert.match(below.text, /^HTTP\/1\.1 200 /);
    const above = await rawExchange(srv.port, big(70 * 1024), 3000);
    assert.match(above.text, /^HTTP\/1\.1 431 /);
    assert.ok(above.closed);
  });
});

describe('request bodies', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  // An action body of exactly `size` bytes that names the action "probe".
  const actionBody = (size) => {
    const base = '{"action":"probe","pad":""}';
    return `{"action":"probe","pad":"${'p'.repeat(size - base.length)}"}`;
  };

  it('accepts 64 KiB and refuses one byte more, by length and chunked', async () => {
    const limit = 64 * 1024;
    const ok = await request('POST', `${srv.base}/api/server/action`, { body: actionBody(limit) });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.action, 'probe');
    const over = await request('POST', `${srv.base}/api/server/action`, { body: actionBody(limit + 1) });
    assert.equal(over.status, 413);
    const body = actionBody(limit + 1);
    const chunked = await rawExchange(
      srv.port,
      `POST /api/server/action HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n` +
        `8000\r\n${body.slice(0, 0x8000)}\r\n${(body.length - 0x8000).toString(16)}\r\n${body.slice(0x8000)}\r\n0\r\n\r\n`,
      3000,
    );
    assert.match(chunked.text, /^HTTP\/1\.1 413 /);
  });

  it('leaves memory near idle under oversized creates and heavy bodies', async () => {
    const idle = memory(srv.proc.pid).rss;
    for (let i = 0; i < 40; i++) {
      const r = await request('POST', srv.base + S, { body: { id: `big-${i}`, name: 'n'.repeat(1000 * 1024), kind: 'k' } });
      assert.equal(r.status, 413);
    }
    // The array is what a tree-building reader pays most for; the route reads only "action".
    const heavy = `{"x":[${Array(32000).fill('0').join(',')}],"action":"heavy"}`;
    for (let i = 0; i < 20; i++) {
      const r = await request('POST', `${srv.base}/api/server/action`, { body: heavy });
      assert.equal(r.json.action, 'heavy');
    }
    const list = await request('GET', srv.base + S);
    assert.ok(!list.json.sessions.some((s) => s.id.startsWith('big-')));
    const after = memory(srv.proc.pid);
    assert.ok(after.peak - idle < 12 * 1024, `peak ${after.peak} kB against ${idle} kB idle`);
  });

  it('keeps the members of valid JSON: lone surrogates and deep nesting elsewhere', async () => {
    const deep = '['.repeat(5000) + ']'.repeat(5000);
    const a = await request('POST', `${srv.base}/api/server/action`, { body: `{"nested":${deep},"action":"start_all"}` });
    assert.equal(a.json.action, 'start_all');
    const c = await request('POST', srv.base + S, { body: '{"id":"lone","name":"n-\\udc00","kind":"k"}' });
    assert.equal(c.json.ok, true, c.body);
    assert.equal(c.json.session.id, 'lone');
    assert.equal(c.json.session.name, 'n-\ufffd');
  });
});

describe('requests from other web sites', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('refuses a DELETE with a foreign Origin and keeps the session', async () => {
    await request('POST', srv.base + S, { body: { id: 'kept', name: 'n', kind: 'k' } });
    const r = await request('DELETE', `${srv.base}${S}/kept`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(r.status, 403);
    const list = await request('GET', srv.base + S);
    assert.ok(list.json.sessions.some((s) => s.id === 'kept'));
  });

  it('lets other sites open the page at top level but not frame it, and reach no API route', async () => {
    const cases = [
      { path: '/api/server/gpus', site: 'cross-site', mode: 'no-cors', dest: 'empty', status: 403 },
      { path: '/api/server/gpus', site: 'cross-site', mode: 'navigate', dest: 'document', status: 403 },
      { path: `${S}/kept/heartbeat`, site: 'same-site', mode: 'no-cors', dest: 'image', status: 403 },
      { path: '/', site: 'cross-site', mode: 'navigate', dest: 'document', status: 200 },
      { path: '/', site: 'cross-site', mode: 'navigate', dest: 'iframe', status: 403 },
      { path: '/api/server/logs', site: 'same-origin', mode: 'cors', dest: 'empty', status: 200 },
      { path: '/api/server/logs', site: 'none', mode: 'navigate', dest: 'document', status: 200 },
    ];
    for (const c of cases) {
      const r = await request('GET', srv.base + c.path, {
        headers: { 'Sec-Fetch-Site': c.site, 'Sec-Fetch-Mode': c.mode, 'Sec-Fetch-Dest': c.dest },
      });
      assert.equal(r.status, c.status, `${c.path} ${c.site} ${c.mode} ${c.dest}`);
      if (c.path === '/' && r.status === 200) {
        assert.equal(r.headers['x-frame-options'], 'DENY');
        assert.equal(r.headers['content-security-policy'], "frame-ancestors 'none'");
      }
    }
  });
});

describe('the client against a hostile server', () => {
  it('fails a connect whose health answer never ends its chunk extension, with memory near idle', async () => {
    const client = await startProgram('client');
    const block = Buffer.alloc(64 * 1024, 'a');
    const hostile = await listen(0, (sock) => {
      sock.on('error', () => {});
      sock.once('data', () => {
        sock.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;');
        let sent = 0;
        const pump = () => {
          while (!sock.destroyed && sent < FLOOD_BYTES) {
            sent += block.length;
            if (!sock.write(block)) return sock.once('drain', pump);
          }
        };
        pump();
      });
    });
    try {
      const idle = memory(client.proc.pid).rss;
      const r = await request('POST', `${client.base}/api/client/connect`, {
        body: { server: `127.0.0.1:${hostile.address().port}` },
      });
      assert.equal(r.json.ok, false);
      assert.match(r.json.error, /^服务器不可达: /);
      assert.doesNotMatch(r.json.error, /timeout/);
      const after = memory(client.proc.pid);
      assert.ok(after.peak - idle < 12 * 1024, `peak ${after.peak} kB against ${idle} kB idle`);
    } finally {
      hostile.close();
      await client.stop();
    }
  });
});
