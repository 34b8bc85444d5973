// The frame both programs share: command line, log file, port search, shared routes,
// request limits and the local-request guard, against the real binaries.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import {
  binDir, repoDir, startProgram, request, rawExchange, listen, freePort, logMessages, readLog, tempDir, sleep,
} from '../lib/programs.mjs';

const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;

for (const role of ['server', 'client']) {
  describe(`${role} frame`, () => {
    let prog;
    before(async () => {
      prog = await startProgram(role);
    });
    after(async () => prog.stop());

    test('health answers every method alike, keys in order', async () => {
      for (const method of ['GET', 'POST', 'PUT']) {
        const r = await request(method, `${prog.base}/health`);
        assert.equal(r.status, 200);
        assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
        assert.match(r.body, /^\{"mode":"[a-z]+","ok":true,"real":false,"shell":true,"time":"[^"]+"\}\n$/);
        assert.equal(r.json.mode, role);
        assert.match(r.json.time, rfc3339);
      }
    });

    test('embedded assets carry their headers and the page does not', async () => {
      const cases = [
        ['/icon.png', 'image/png', 'no-store', 'web/icon.png'],
        ['/shared.css', 'text/css; charset=utf-8', 'no-store', 'web/shared.css'],
        ['/', 'text/html; charset=utf-8', undefined, `web/${role}/index.html`],
      ];
      for (const [path, type, cache, file] of cases) {
        const r = await request('GET', `${prog.base}${path}`);
        assert.equal(r.status, 200, path);
        assert.equal(r.headers['content-type'], type, path);
        assert.equal(r.headers['cache-control'], cache, path);
        assert.equal(r.headers['last-modified'], undefined, path);
        assert.ok(r.raw.equals(readFileSync(join(repoDir, file))), `${path} bytes`);
      }
      const ranged = await request('GET', `${prog.base}/`, { headers: { Range: 'bytes=0-4' } });
      assert.equal(ranged.status, 206);
      assert.equal(ranged.body, readFileSync(join(repoDir, `web/${role}/index.html`), 'utf8').slice(0, 5));
    });

    test('index redirect, unknown paths and unclean paths', async () => {
      const idx = await request('GET', `${prog.base}/index.html`);
      assert.equal(idx.status, 301);
      assert.equal(idx.headers.location, './');
      for (const path of ['/nope', '/web/icon.png', '/client/index.htm']) {
        const r = await request('GET', `${prog.base}${path}`);
        assert.equal(r.status, 404, path);
        assert.equal(r.body, '404 page not found\n');
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
        assert.equal(r.headers['x-content-type-options'], 'nosniff');
      }
      for (const [path, location] of [['/a/../health', '/health'], ['//health', '/health'], ['/./x/./y?q=1', '/x/y?q=1']]) {
        const r = await rawExchange(prog.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
        assert.match(r.text, /^HTTP\/1\.1 301 /, path);
        assert.match(r.text, new RegExp(`\\r\\nLocation: ${location.replace('?', '\\?')}\\r\\n`), path);
      }
    });

    test('the guard refuses foreign hosts and origins', async () => {
      const cases = [
        [{ Host: 'evil.example' }, 403],
        [{ Host: 'evil.example:80' }, 403],
        [{ Origin: 'http://evil.example' }, 403],
        [{ Origin: 'null' }, 403],
        [{ Host: 'localhost' }, 200],
        [{ Origin: `http://127.0.0.1:${prog.port}` }, 200],
      ];
      for (const [headers, status] of cases) {
        const r = await request('GET', `${prog.base}/health`, { headers });
        assert.equal(r.status, status, JSON.stringify(headers));
      }
      const noHost = await rawExchange(prog.port, 'GET /health HTTP/1.0\r\n\r\n');
      assert.match(noHost.text, /^HTTP\/1\.[01] 403 /);
    });

    test('an oversized body is refused and serving goes on', async () => {
      const big = Buffer.alloc(2 << 20, 0x61);
      const r = await request('POST', `${prog.base}/health`, { body: big });
      assert.equal(r.status, 413);
      const liar = await rawExchange(
        prog.port,
        'POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\n\r\nshort',
      );
      assert.match(liar.text, /^HTTP\/1\.1 413 /);
      const ok = await request('GET', `${prog.base}/health`);
      assert.equal(ok.status, 200);
    });

    test('a connection stalled in its headers is closed at the limit while others are served', async () => {
      const started = performance.now();
      const sock = net.connect(prog.port, '127.0.0.1');
      const closed = new Promise((r) => sock.on('close', r));
      sock.on('error', () => {});
      sock.write('GET /health HTTP/1.1\r\nHost: 127.0');
      await sleep(1000);
      const other = await request('GET', `${prog.base}/health`);
      assert.equal(other.status, 200);
      await closed;
      const elapsed = performance.now() - started;
      assert.ok(elapsed >= 4500 && elapsed < 9000, `closed after ${elapsed} ms`);
    });

    test('keep-alive serves several requests on one connection', async () => {
      const one = `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
      const r = await rawExchange(prog.port, one + one + one.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
      assert.equal((r.text.match(/HTTP\/1\.1 200 OK/g) || []).length, 3);
    });
  });
}

describe('command line and log file', () => {
  const messagesOf = {
    server: (cache, port) => ['VESK server shell starting', `server shell ui: http://127.0.0.1:${port}/`],
    client: (cache, port) => [
      'VESK-Ставра1 client starting',
      `cache=${cache} exe-mode=true`,
      `VESK-Ставра1 client ui: http://127.0.0.1:${port}/`,
    ],
  };

  for (const role of ['server', 'client']) {
    test(`${role}: start lines, appended across runs`, async () => {
      const cacheDir = tempDir();
      const first = await startProgram(role, { cacheDir });
      await first.stop();
      const second = await startProgram(role, { cacheDir });
      await second.stop();
      const want = [...messagesOf[role](cacheDir, first.port), ...messagesOf[role](cacheDir, second.port)];
      assert.deepEqual(logMessages(cacheDir, role), want);
      for (const line of readLog(cacheDir, role).split('\n').filter(Boolean))
        assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S/);
    });

    test(`${role}: bad command lines exit 2 with usage, help exits 0`, () => {
      const cases = [
        [['-port'], 2, 'flag needs an argument: -port'],
        [['--port=abc'], 2, 'invalid value "abc" for flag -port: parse error'],
        [['-bogus'], 2, 'flag provided but not defined: -bogus'],
        [['-h'], 0, `Usage of ${join(binDir, role)}:`],
        [['--help'], 0, '  -port int'],
      ];
      for (const [args, code, text] of cases) {
        const cache = tempDir();
        const r = spawnSync(join(binDir, role), args, { env: { ...process.env, XDG_CACHE_HOME: cache }, encoding: 'utf8' });
        assert.equal(r.status, code, args.join(' '));
        assert.ok(r.stderr.includes(text), `${args.join(' ')}: ${r.stderr}`);
        assert.equal(r.stdout, '');
        assert.equal(readLog(cache, role), '', 'nothing logged');
      }
    });
  }

  const usage = {
    server: ['do not open browser', 8765, ''],
    client: [
      'headless mode for tests', 8766,
      '  -server string\n    \tthe server to connect to (it wins over the one remembered); no password\n' +
        '  -tray\n    \tstart with the tray icon and no window shown\n',
    ],
  };
  for (const [role, [noBrowser, port, tray]] of Object.entries(usage)) {
    test(`${role}: -h prints the whole usage with the defaults and exits 0`, () => {
      const exe = join(binDir, role);
      const r = spawnSync(exe, ['-h'], { encoding: 'utf8' });
      assert.equal(r.status, 0);
      assert.equal(r.stdout, '');
      assert.equal(
        r.stderr,
        `Usage of ${exe}:\n  -no-browser\n    \t${noBrowser}\n  -port int\n    \tlocal port (default ${port})\n${tray}`,
      );
    });
  }

  test('port search moves past taken ports and gives up after twenty', async () => {
    const base = await freePort(21);
    const held = [await listen(base)];
    const srv = await startProgram('server', { args: ['--no-browser', '--port', String(base)], port: base });
    assert.equal(srv.port, base + 1);
    await srv.stop();
    for (let i = 1; i < 20; i++) held.push(await listen(base + i));
    const cacheDir = tempDir();
    for (const role of ['server', 'client']) {
      const p = await startProgram(role, { cacheDir, args: ['-no-browser', `-port=${base}`], waitForUi: false });
      const timer = setTimeout(() => p.stop(), 15000);  // a port freed by someone else must not hang the run
      const { code } = await p.exit;
      clearTimeout(timer);
      assert.equal(code, 0, role);
      assert.equal(logMessages(cacheDir, role).at(-1), 'no free port');
    }
    await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
  });

  test('ports past 65535 count as taken', async () => {
    const p = await startProgram('server', { args: ['--no-browser', '--port=65530'] });
    assert.ok(p.port >= 65530 && p.port <= 65535, String(p.port));
    await p.stop();
  });
});

// A desktop opener that records what it was given (its arguments, its standard handles, its pid)
// in `out`, then stays a while as a plain program.
async function recordingOpener() {
  const dir = tempDir('vesk-opener-');
  const out = join(dir, 'opened.txt');
  const script = join(dir, 'xdg-open');
  const { writeFileSync, chmodSync } = await import('node:fs');
  writeFileSync(
    script,
    `#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n{ printf '%s\\n' "$@"; echo "$fds"; echo $$; } > "${out}.tmp"\nmv "${out}.tmp" "${out}"\nexec sleep 30\n`,
  );
  chmodSync(script, 0o755);
  return { dir, out, script };
}

test('the server hands its address to the desktop opener and does not wait for it', async () => {
  const { dir, out, script } = await recordingOpener();
  const { existsSync } = await import('node:fs');
  const port = await freePort();
  const srv = await startProgram('server', {
    port,
    args: [`--port=${port}`],
    env: { PATH: `${dir}:/usr/bin:/bin` },
  });
  try {
    for (let i = 0; i < 100 && !existsSync(out); i++) await sleep(50);
    const lines = readFileSync(out, 'utf8').trim().split('\n');
    const pid = lines.pop();
    assert.deepEqual(lines, [`http://127.0.0.1:${srv.port}/`, '/dev/null', '/dev/null', '/dev/null']);
    // Once the opener has become a plain program, it holds nothing but its three standard handles.
    const { readdirSync } = await import('node:fs');
    let fds = [];
    for (let i = 0; i < 50; i++) {
      await sleep(20);
      try {
        if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'sleep') continue;
        fds = readdirSync(`/proc/${pid}/fd`).map(Number).sort((a, b) => a - b);
        // The ThreadSanitizer runtime keeps a pipe of its own (fd 251) open across exec.
        if (process.env.VESK_SANITIZER === 'thread') fds = fds.filter((fd) => fd !== 251);
        break;
      } catch {}
    }
    assert.deepEqual(fds, [0, 1, 2], 'inherited descriptors');
    const r = await request('GET', `${srv.base}/health`);
    assert.equal(r.status, 200);
    assert.deepEqual(logMessages(srv.cacheDir, 'server'), ['VESK server shell starting', `server shell ui: ${srv.base}/`]);
  } finally {
    await srv.stop();
    spawnSync('pkill', ['-f', script]);
  }
});

// Without a display the client opens its page in the browser. Started in the tray it opens
// nothing until asked, unless the icon cannot come up: then the page opens after all.
test('the client in the tray opens the browser only when asked, or when the icon fails', async () => {
  const { existsSync } = await import('node:fs');
  const noDesktop = { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, DBUS_SESSION_BUS_ADDRESS: undefined };
  const cases = [
    { name: 'an ordinary start', args: [], openedAtOnce: true },
    { name: '-tray, shown through the route', args: ['-tray'], show: true },
    { name: '-tray, the icon failing', args: ['-tray'], show: false },
  ];
  for (const k of cases) {
    const { dir, out, script } = await recordingOpener();
    const port = await freePort(8);
    const client = await startProgram('client', {
      port,
      args: [...k.args, `--port=${port}`],
      env: { ...noDesktop, XDG_RUNTIME_DIR: tempDir('vesk-runtime-'), PATH: `${dir}:/usr/bin:/bin` },
    });
    try {
      const opened = async (ms) => {
        for (let i = 0; i < ms / 50 && !existsSync(out); i++) await sleep(50);
        return existsSync(out) ? readFileSync(out, 'utf8').split('\n')[0] : null;
      };
      if (k.openedAtOnce) {
        assert.equal(await opened(5000), `${client.base}/`, k.name);
        continue;
      }
      assert.equal(await opened(1000), null, `${k.name}: nothing opened at the start`);
      if (k.show) assert.equal((await request('POST', `${client.base}/api/tray/show`)).body, '{"ok":true}\n');
      // The icon's six tries take 4.2 s.
      assert.equal(await opened(k.show ? 5000 : 10000), `${client.base}/`, k.name);
      if (!k.show) assert.ok(logMessages(client.cacheDir, 'client').some((l) => l.startsWith('shell notify icon: ')));
    } finally {
      await client.stop();
      spawnSync('pkill', ['-f', script]);
    }
  }
});

test('https server addresses are reached over TLS and their certificates are checked', async () => {
  const https = await import('node:https');
  const dir = tempDir('vesk-tls-');
  // A self-signed certificate for `name`: { key, cert } file paths.
  const makeCert = (name) => {
    const key = join(dir, `${name}.key`);
    const cert = join(dir, `${name}.pem`);
    const gen = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${name}`,
      '-addext', `subjectAltName=DNS:${name}`, '-days', '1', '-keyout', key, '-out', cert], { encoding: 'utf8' });
    assert.equal(gen.status, 0, gen.stderr);
    return { key, cert };
  };
  const { key, cert } = makeCert('localhost');
  let hits = 0;
  const srv = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    hits++;
    res.setHeader('Content-Type', 'application/json');
    res.end('{"mode":"server","ok":true}');
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  // A second server whose certificate is trusted too, but made for a name the address does not carry.
  const other = makeCert('elsewhere.test');
  let otherHits = 0;
  const elsewhere = https.createServer({ key: readFileSync(other.key), cert: readFileSync(other.cert) }, (req, res) => {
    otherHits++;
    res.end('{"mode":"server","ok":true}');
  });
  await new Promise((r) => elsewhere.listen(0, '127.0.0.1', r));
  const bundle = join(dir, 'trusted.pem');
  writeFileSync(bundle, readFileSync(cert, 'utf8') + readFileSync(other.cert, 'utf8'));
  const client = await startProgram('client');
  try {
    const r = await request('POST', `${client.base}/api/client/connect`, {
      body: { server: `https://127.0.0.1:${srv.address().port}` },
    });
    assert.equal(r.json.ok, false);
    // A self-signed certificate is refused during the handshake: no request reaches the server.
    assert.match(r.json.error, /^服务器不可达: Get "https:\/\/127\.0\.0\.1:\d+\/health": tls: /);
    assert.equal(hits, 0);
  } finally {
    await client.stop();
  }
  // Trusting that certificate (and naming the host it was made for) lets the connect through.
  const trusting = await startProgram('client', { env: { SSL_CERT_FILE: bundle } });
  try {
    const r = await request('POST', `${trusting.base}/api/client/connect`, {
      body: { server: `https://localhost:${srv.address().port}` },
    });
    assert.equal(r.json.ok, true, r.body);
    assert.equal(hits, 2);  // health, then the session create
    // A trusted certificate reached by a name it does not carry is refused all the same.
    const wrongName = await request('POST', `${trusting.base}/api/client/connect`, {
      body: { server: `https://localhost:${elsewhere.address().port}` },
    });
    assert.equal(wrongName.json.ok, false);
    assert.match(wrongName.json.error, /^服务器不可达: Get "https:\/\/localhost:\d+\/health": tls: /);
    assert.equal(otherHits, 0);
  } finally {
    await trusting.stop();
    srv.close();
    elsewhere.close();
  }
});

test('a quick request never queues behind a slow one, even with one idle worker', async () => {
  const { writeFileSync, chmodSync } = await import('node:fs');
  const dir = tempDir('vesk-slow-');
  writeFileSync(join(dir, 'nvidia-smi'), '#!/bin/sh\nsleep 3\necho "0, GPU A, 1, 1, 1, 1"\n');
  chmodSync(join(dir, 'nvidia-smi'), 0o755);
  const srv = await startProgram('server', { env: { PATH: `${dir}:/usr/bin:/bin`, VESK_GPU_SOURCE: 'nvidia-smi' } });
  try {
    // One worker finishes a quick blocking request and sits idle.
    assert.equal((await request('GET', `${srv.base}/api/server/summary`)).status, 200);
    const order = [];
    const slow = request('GET', `${srv.base}/api/server/gpus`).then(() => order.push('gpus'));
    const quick = request('GET', `${srv.base}/api/server/summary`).then(() => order.push('summary'));
    await Promise.all([slow, quick]);
    assert.deepEqual(order, ['summary', 'gpus']);
  } finally {
    await srv.stop();
  }
});
