// The server console reached as other machines reach it: through the shipped nginx site (TLS from
// a test authority, a Basic login) at https://vesk.example.com, the name mapped to loopback by a
// host-resolver rule. Chromium trusts the authority through the NSS database of a HOME made for
// this run; the clients trust it through SSL_CERT_FILE.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage, eventually, api, removeTempDirs } from './lib/harness.mjs';
import { startQuietClient } from '../lib/programs.mjs';
import { PUBLIC_NAME, makeAuthority, startAuthProxy, trustInChromium } from '../lib/auth_proxy.mjs';

const PASSWORD = 'p@ss:wörd%';
let authority;
let trust;
let server;
let proxy;
let browser;
let console_;
const programs = [];

before(async () => {
  authority = makeAuthority();
  trust = trustInChromium(authority.caPem);
  server = await startProgram('server', { env: { VESK_ALLOWED_HOSTS: PUBLIC_NAME } });
  programs.push(server);
  proxy = await startAuthProxy({ backendPort: server.port, users: { alice: PASSWORD }, authority });
  browser = await launchBrowser([`--host-resolver-rules=MAP ${PUBLIC_NAME} 127.0.0.1`], { env: { HOME: trust.home } });
  console_ = `https://${PUBLIC_NAME}:${proxy.httpsPort}/`;
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await Promise.all(programs.map((p) => p.stop()));
  trust?.remove();
  removeTempDirs();
});

async function client() {
  const c = await startQuietClient({ env: { SSL_CERT_FILE: authority.caPem } });
  programs.push(c);
  return c;
}

// A page in a context of its own, with the given login for the browser to answer the proxy with.
async function pageWith(httpCredentials) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, httpCredentials });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err));
  return page;
}

const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);
const sessionIds = async () => (await api(server.base, 'GET', '/api/presence/sessions')).json.sessions.map((s) => s.id);

test('with the login, the console shows a client that came through the proxy and closes its session', async () => {
  const c = await client();
  const reply = await api(c.base, 'POST', '/api/client/connect', { server: proxy.url('alice', PASSWORD) });
  assert.equal(reply.json.ok, true, reply.text);
  const id = reply.json.session;

  const page = await pageWith({ username: 'alice', password: PASSWORD });
  const res = await page.goto(console_);
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'VESK Server Console');
  await page.locator('#splash.hide').waitFor({ state: 'attached' });
  const row = page.locator('#session-rows tr', { hasText: id });
  await row.waitFor({ timeout: 15000 });
  // The client goes without a word, so that no heartbeat of its own brings the session back.
  await c.stop();
  // The DELETE goes out from the page with the login and an https Origin of the public name.
  await row.getByRole('button', { name: '断开' }).click();
  await eventually(async () => assert.equal(await toastText(page), '会话已断开'));
  assert.ok(!(await sessionIds()).includes(id), 'the server no longer holds the session');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('without the right login the proxy answers 401 and no console is shown', async () => {
  for (const [name, login] of [['no login', undefined], ['a wrong password', { username: 'alice', password: 'guess' }]]) {
    const page = await pageWith(login);
    const answers = [];
    page.on('response', (r) => answers.push([r.url(), r.status()]));
    // With no login to offer, Chromium ends the navigation with ERR_INVALID_AUTH_CREDENTIALS
    // instead of showing the 401 body; the answer itself is still seen.
    await page.goto(console_).catch((err) => assert.match(err.message, /ERR_INVALID_AUTH_CREDENTIALS/, name));
    assert.ok(answers.length > 0, name);
    assert.ok(answers.every(([, status]) => status === 401), `${name}: ${JSON.stringify(answers)}`);
    await page.waitForLoadState();
    assert.equal(await page.locator('#nav, #splash, #session-rows').count(), 0, name);
    await page.context().close();
  }
});

test('the client page connects with a typed login and then shows the password nowhere', async () => {
  const c = await client();
  const page = await openPage(browser);
  await page.goto(`${c.base}/`);
  await page.locator('#splash.hide').waitFor({ state: 'attached' });
  const masked = `https://alice:***@localhost:${proxy.httpsPort}`;
  const secrets = [PASSWORD, encodeURIComponent(PASSWORD)];
  const shownText = () => page.evaluate(() => [
    document.documentElement.outerHTML,
    document.body.innerText,
    document.getElementById('server-url').value,
  ].join('\n'));

  await page.fill('#server-url', proxy.url('alice', PASSWORD));
  await page.click('#connect');
  await eventually(async () => assert.match(await toastText(page), /^连接成功；会话 client-/));
  const first = (await toastText(page)).replace('连接成功；会话 ', '');
  assert.ok((await sessionIds()).includes(first));
  await eventually(async () => {
    assert.equal(await page.textContent('#k-server'), masked);
    assert.equal(await page.inputValue('#server-url'), masked);
  });
  const text = await shownText();
  for (const secret of secrets) assert.ok(!text.includes(secret), `the page holds ${secret}`);

  // Connecting again with the address as shown uses the password the client holds.
  await page.click('#disconnect');
  await eventually(async () => assert.ok(!(await sessionIds()).includes(first)));
  await eventually(async () => assert.equal(await toastText(page), '会话已断开。'));
  await page.click('#connect');
  await eventually(async () => assert.match(await toastText(page), /^连接成功；会话 client-/));
  const again = (await toastText(page)).replace('连接成功；会话 ', '');
  assert.ok((await sessionIds()).includes(again));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
