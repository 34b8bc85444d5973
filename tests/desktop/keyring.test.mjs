// The client keeps a server's password in the user's keyring: a real gnome-keyring-daemon on this
// run's session bus (in a home folder of its own), a server that asks for a login, and the client
// started again with what it remembered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, mkdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import { requireDesktop, tempDir, request, sleep, waitFor } from './lib.mjs';
import { startProgram } from '../lib/programs.mjs';

const eventLine = /^\d\d:\d\d:\d\d /;
let keyring;
let server;
const seen = [];  // the Authorization of each create
const login = 'Basic ' + Buffer.from('alice:s3 cret/pw').toString('base64');

before(async () => {
  requireDesktop();
  const home = tempDir('vesk-keyring-home-');
  for (const d of ['data', 'config', 'run']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  // --unlock makes the login keyring with the password on standard input, unlocked, so storing
  // asks nobody.
  keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: join(home, 'run'), DISPLAY: '' },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end('vesk-test');
  await waitFor('the keyring on the bus', async () => {
    const r = spawn('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets']);
    let out = '';
    r.stdout.on('data', (d) => (out += d));
    await new Promise((res) => r.on('exit', res));
    return out.includes('boolean true');
  }, 20000);

  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      if (req.headers.authorization !== login) {
        res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="vesk"' });
        return res.end();
      }
      if (req.method === 'POST' && req.url === '/api/presence/sessions') seen.push(req.headers.authorization);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(req.url === '/health' ? '{"mode":"server","ok":true}' : '{"ok":true}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
});

after(async () => {
  keyring?.kill();
  await new Promise((r) => server?.close(r));
});

const status = async (c) => (await request('GET', `${c.base}/api/client/status`)).json;
// A headless client in `dir`: only the keyring and the settings matter here.
const client = (dir) => startProgram('client', { cacheDir: dir, env: { PATH: tempDir('vesk-nobin-') } });

test('the password goes to the keyring, never to the settings file, and comes back at the next start', async () => {
  const port = server.address().port;
  const dir = tempDir('vesk-keyring-client-');
  const first = await client(dir);
  try {
    const reply = await request('POST', `${first.base}/api/client/connect`, {
      body: { server: `http://alice:s3%20cret%2Fpw@127.0.0.1:${port}` },
    });
    assert.equal(reply.json.ok, true, reply.json.error);
    const file = join(dir, 'config', 'VESK-Shell', 'client.json');
    await waitFor('the settings written', () => existsSync(file));
    const text = readFileSync(file, 'utf8');
    assert.deepEqual(JSON.parse(text), { connected: true, server: `http://alice@127.0.0.1:${port}` });
    assert.ok(!text.includes('cret'), text);
    assert.equal((await status(first)).notice, '');
  } finally {
    await first.stop();
  }
  const creates = seen.length;
  const second = await client(dir);
  try {
    const st = await waitFor('connected at start with the kept password', async () => {
      const s = await status(second);
      return s.state === 'connected' && s;
    });
    assert.equal(st.server, `http://alice:***@127.0.0.1:${port}`);
    assert.equal(seen.length, creates + 1);
    assert.equal(seen.at(-1), login);
    assert.ok(!JSON.stringify(st).includes('cret'), JSON.stringify(st));
    // Nor in the log of either start, nor in the metrics.
    const metrics = await request('GET', `${second.base}/metrics`);
    assert.ok(!metrics.body.includes('cret'));
    assert.ok(!readFileSync(join(dir, 'VESK-Shell', 'client.log'), 'utf8').includes('cret'));
  } finally {
    await second.stop();
  }
});

test('without a keyring the address is remembered without the password and the page asks for it', async () => {
  const port = server.address().port;
  const dir = tempDir('vesk-nokeyring-');
  const noBus = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}` };
  const first = await startProgram('client', { cacheDir: dir, env: { PATH: tempDir('vesk-nobin-'), ...noBus } });
  try {
    const reply = await request('POST', `${first.base}/api/client/connect`, {
      body: { server: `http://alice:s3%20cret%2Fpw@127.0.0.1:${port}` },
    });
    assert.equal(reply.json.ok, true, reply.json.error);
    const st = await waitFor('the notice', async () => {
      const s = await status(first);
      return s.notice && s;
    });
    assert.equal(st.notice, '系统密钥环不可用: 密码没有保存，下次启动后需要重新输入带密码的服务器地址。');
    // The address is written after the store has been tried.
    const file = join(dir, 'config', 'VESK-Shell', 'client.json');
    await waitFor('the settings written', () => existsSync(file));
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), { connected: true, server: `http://alice@127.0.0.1:${port}` });
  } finally {
    await first.stop();
  }
  const second = await startProgram('client', { cacheDir: dir, env: { PATH: tempDir('vesk-nobin-'), ...noBus } });
  try {
    await sleep(1500);
    const st = await status(second);
    assert.equal(st.state, 'disconnected');
    assert.equal(st.server, `http://alice@127.0.0.1:${port}`);
    assert.equal(st.notice, '没有取回已保存的密码: 请重新输入带密码的服务器地址后连接。');
    assert.deepEqual(st.events.map((e) => e.replace(eventLine, '')), []);
  } finally {
    await second.stop();
  }
});
