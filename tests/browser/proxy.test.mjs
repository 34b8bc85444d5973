// The server console behind a real reverse proxy (Debian's nginx) that passes its public host
// name, as Caddy and Traefik do by default: with the name in VESK_ALLOWED_HOSTS the page, its
// action POST and session DELETE work through the proxy and a client connects through it;
// without it, the same requests are refused. The browser reaches the public name on loopback
// through a host-resolver rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileText } from '../lib/programs.mjs';
import {
  startProgram, startServer, startClient, launchBrowser, openPage, eventually, api, freePort, removeTempDirs,
} from './lib/harness.mjs';
import { nginxPrefix, startNginx as startNginxOn } from '../lib/auth_proxy.mjs';

const PUBLIC = 'vesk.example.com';
let browser;
let nginx;
const programs = [];
const ports = {};

// One nginx with a front port per server; each passes Host as the public name.
async function startNginx(backends) {
  const fronts = {};
  let servers = '';
  for (const [name, port] of Object.entries(backends)) {
    fronts[name] = await freePort();
    servers += `
server {
  listen 127.0.0.1:${fronts[name]};
  location / {
    proxy_pass http://127.0.0.1:${port};
    proxy_http_version 1.1;
    proxy_set_header Host ${PUBLIC};
    proxy_set_header Connection "";
  }
}`;
  }
  const prefix = nginxPrefix(servers);
  const nginx = startNginxOn(prefix);
  for (const port of Object.values(fronts))
    await eventually(() => fetch(`http://127.0.0.1:${port}/health`), { timeout: 10000 });
  return {
    fronts,
    errors: () => fileText(prefix.errorLog),
    stop: nginx.stop,
  };
}

before(async () => {
  assert.equal(spawnSync('nginx', ['-v']).status, 0, 'nginx is installed (scripts/setup.sh)');
  const allowing = await startProgram('server', { env: { VESK_ALLOWED_HOSTS: PUBLIC } });
  const plain = await startServer();
  programs.push(allowing, plain);
  ports.allowing = allowing;
  ports.plain = plain;
  nginx = await startNginx({ allowing: allowing.port, plain: plain.port });
  browser = await launchBrowser([`--host-resolver-rules=MAP ${PUBLIC} 127.0.0.1`]);
});

after(async () => {
  await browser?.close();
  await nginx?.stop();
  await Promise.all(programs.map((p) => p.stop()));
  removeTempDirs();
});

const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

test('with the public name allowed, the console works through the proxy', async () => {
  const front = `http://${PUBLIC}:${nginx.fronts.allowing}`;
  const page = await openPage(browser);
  const res = await page.goto(`${front}/`);
  assert.equal(res.status(), 200);
  await page.locator('#splash.hide').waitFor({ state: 'attached' });

  // The action POST carries Origin: http://vesk.example.com:<port>.
  await page.click('#btn-start-all');
  await eventually(async () => assert.equal(await toastText(page), '核心未接入，动作未执行。'));

  // A session listed on the page is closed with its DELETE through the proxy.
  await api(ports.allowing.base, 'POST', '/api/presence/sessions', { id: 'behind-proxy', name: 'n', kind: 'vesk-client' });
  await page.locator('button[data-id="behind-proxy"]').click({ timeout: 15000 });
  await eventually(async () => {
    const list = await api(ports.allowing.base, 'GET', '/api/presence/sessions');
    assert.ok(!list.json.sessions.some((s) => s.id === 'behind-proxy'));
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('without it, the page, its API and a client are refused through the proxy', async () => {
  const front = `http://${PUBLIC}:${nginx.fronts.plain}`;
  const page = await openPage(browser);
  const res = await page.goto(`${front}/`);
  assert.equal(res.status(), 403);
  await page.context().close();
  const direct = await fetch(`http://127.0.0.1:${nginx.fronts.plain}/api/server/logs`);
  assert.equal(direct.status, 403);
});

test('a client connects through the proxy only where the name is allowed', async () => {
  const client = await startClient();
  programs.push(client);
  const through = (front) => api(client.base, 'POST', '/api/client/connect', { server: `127.0.0.1:${front}` });
  const refused = await through(nginx.fronts.plain);
  assert.equal(refused.json.ok, false);
  assert.match(refused.json.error, /^服务器不可达: /);
  const ok = await through(nginx.fronts.allowing);
  assert.equal(ok.json.ok, true, ok.text);
  const list = await api(ports.allowing.base, 'GET', '/api/presence/sessions');
  assert.ok(list.json.sessions.some((s) => s.id === ok.json.session), JSON.stringify(list.json));
});
