// The client console page, served by a real headless `client`, connecting to a real `server`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startClient, startServer, launchBrowser, openPage, eventually, api, freePort, removeTempDirs,
} from './lib/harness.mjs';

let browser;
let server;
const programs = [];

before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  programs.push(server);
});

after(async () => {
  await browser?.close();
  await Promise.all(programs.map((p) => p.stop()));
  removeTempDirs();
});

// Every test gets a freshly started client, so that no state leaks between them.
async function freshClient() {
  const c = await startClient();
  programs.push(c);
  return c;
}

// Everything the page shows that comes from the status poll.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      pill: $('client-status').textContent,
      dot: $('client-status').querySelector('i').className,
      state: $('k-state').textContent,
      server: $('k-server').textContent,
      session: $('k-session').textContent,
      seen: $('k-seen').textContent,
      tray: $('k-tray').textContent,
      error: $('k-error').textContent,
      events: $('events').textContent,
      eventsEmpty: $('events').classList.contains('empty'),
      disconnectDisabled: $('disconnect').disabled,
    };
  });
}

// Opens the page and waits until the splash has let go of the pointer.
async function load(page, c) {
  await page.goto(`${c.base}/`);
  await page.locator('#splash.hide').waitFor({ state: 'attached' });
}

const toast = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  return { text: t.textContent, shown: t.classList.contains('show') };
});

const LOAD_VIEW = {
  pill: ' 未连接',
  dot: '',
  state: 'DISCONNECTED',
  server: '—',
  session: 'NONE',
  seen: '—',
  tray: '—',
  error: '',
  events: '还没有事件。',
  eventsEmpty: true,
  disconnectDisabled: true,
};

test('before the first poll answers, the page shows its load state', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  const held = [];
  await page.route('**/api/client/status', (route) => held.push(route)); // never answered
  await page.goto(`${c.base}/`);
  await eventually(() => assert.ok(held.length >= 1, 'the page polls at once'));

  assert.deepEqual(await view(page), LOAD_VIEW);
  const meta = await page.$$eval('.client-meta .row', (rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
  assert.deepEqual(meta, [
    ['内核状态', 'DISCONNECTED'],
    ['服务器', '—'],
    ['会话', 'NONE'],
    ['最后心跳', '—'],
    ['托盘', '—'],
    ['本地模型 / 记忆', 'NONE'],
    ['临时数据', 'CLEAN'],
  ]);
  const fixed = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    bodyClass: document.body.className,
    splashHidden: document.getElementById('splash').classList.contains('hide'),
    splash: [...document.querySelectorAll('#splash .splash-name, #splash .splash-sub, #splash .splash-note')].map((e) => e.textContent),
    brand: document.querySelector('.client-brand').textContent.trim(),
    heading: document.querySelector('.client-card h1').textContent,
    field: document.getElementById('server-url').value,
    fieldLabel: document.getElementById('server-url').getAttribute('aria-label'),
    buttons: [...document.querySelectorAll('.client-card button')].map((b) => `${b.id}:${b.textContent}`),
    eventsHead: document.querySelector('.client-events h2').textContent,
    foot: [...document.querySelectorAll('.client-foot > *')].map((e) => e.textContent),
    toast: document.getElementById('toast').textContent,
  }));
  assert.deepEqual(fixed, {
    title: 'VESK-Ставра1 · CLIENT',
    lang: 'zh-CN',
    bodyClass: 'client-body',
    splashHidden: false,
    splash: ['VESK', 'VESK-Ставра1 / CLIENT KERNEL', 'INITIALIZING CLIENT KERNEL'],
    brand: 'VESK-Ставра1 / CLIENT',
    heading: 'VESK-Ставра1',
    field: 'http://127.0.0.1:8765',
    fieldLabel: '服务器地址',
    buttons: ['connect:连接', 'disconnect:断开', 'clean:清理', 'minimize:最小化到托盘', 'settings:设置'],
    eventsHead: 'KERNEL EVENTS / 内核事件',
    foot: ['VESK-Ставра1 · CLIENT KERNEL 0.4.0', 'STATE · SESSION · HEARTBEAT · TRAY'],
    toast: '',
  });
  assert.ok(await page.locator('#splash').isVisible());
  await page.context().close();
});

test('the first poll of a fresh client shows its initial address and loads only its own routes', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  await page.goto(`${c.base}/`);
  await eventually(async () => assert.deepEqual(await view(page), {
    ...LOAD_VIEW,
    server: 'http://127.0.0.1:8765',
    tray: 'NOT READY',
  }));
  const allowed = new Set(['/', '/shared.css', '/icon.png', '/api/client/status']);
  for (const url of page.requests) {
    const u = new URL(url);
    assert.equal(u.origin, c.base, `request to another origin: ${url}`);
    assert.ok(allowed.has(u.pathname), `unexpected request: ${url}`);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('shown again by the client window after a hide (#resumed), the page comes back without its splash', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  await page.goto(`${c.base}/#resumed`);
  assert.equal(await page.locator('#splash').count(), 0);
  await eventually(async () => assert.equal((await view(page)).tray, 'NOT READY'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('connect, disconnect and clean against a real server', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  await load(page, c);

  await page.fill('#server-url', server.base);
  await page.click('#connect');
  await eventually(async () => {
    const t = await toast(page);
    assert.match(t.text, /^连接成功；会话 client-\d{8}-\d{6}-[0-9a-hjkmnp-tv-z]{13}$/);
    assert.ok(t.shown);
  });
  const id = (await toast(page)).text.replace('连接成功；会话 ', '');
  await eventually(async () => {
    const v = await view(page);
    assert.equal(v.pill, ' 已连接');
    assert.equal(v.dot, 'ok');
    assert.equal(v.state, 'CONNECTED');
    assert.equal(v.server, server.base);
    assert.equal(v.session, id);
    assert.match(v.seen, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    assert.equal(v.error, '');
    assert.equal(v.eventsEmpty, false);
    assert.match(v.events, new RegExp(`^\\d\\d:\\d\\d:\\d\\d connecting to ${server.base}\\n\\d\\d:\\d\\d:\\d\\d session accepted: ${id}$`));
    assert.equal(v.disconnectDisabled, false);
  });
  const listed = (await api(server.base, 'GET', '/api/presence/sessions')).json.sessions;
  assert.ok(listed.some((s) => s.id === id && s.kind === 'vesk-client'), 'the server holds the session');

  await page.click('#disconnect');
  await eventually(async () => assert.deepEqual(await toast(page), { text: '会话已断开。', shown: true }));
  await eventually(async () => {
    const v = await view(page);
    assert.deepEqual([v.pill, v.dot, v.state, v.session, v.disconnectDisabled], [' 未连接', '', 'DISCONNECTED', 'NONE', true]);
    assert.match(v.events.split('\n').at(-1), /^\d\d:\d\d:\d\d disconnected$/);
  });
  const after = (await api(server.base, 'GET', '/api/presence/sessions')).json.sessions;
  assert.ok(!after.some((s) => s.id === id), 'the disconnect closed the session on the server');

  await page.click('#clean');
  await eventually(async () => assert.deepEqual(await toast(page), { text: '本地状态已清理。', shown: true }));
  await eventually(async () => {
    const v = await view(page);
    assert.deepEqual([v.events, v.eventsEmpty, v.error, v.session], ['还没有事件。', true, '', 'NONE']);
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a connect shows the typed address while it runs and sends it untrimmed', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  let pending;
  await page.route('**/api/client/connect', (route) => { pending = route; });
  await load(page, c);
  const typed = `  ${server.base}/  `;
  await page.fill('#server-url', typed);
  await page.click('#connect');
  await eventually(() => assert.ok(pending, 'the connect request went out'));
  assert.deepEqual(await toast(page), { text: `正在连接 ${typed}…`, shown: true });
  assert.equal(pending.request().method(), 'POST');
  assert.equal(pending.request().headers()['content-type'], 'application/json');
  assert.deepEqual(pending.request().postDataJSON(), { server: typed });

  await pending.continue(); // on to the real client, which trims and completes the address
  await eventually(async () => assert.match((await toast(page)).text, /^连接成功；会话 client-/));
  await eventually(async () => assert.equal((await view(page)).server, server.base));
  await page.context().close();
});

test('a connect to an address where nothing listens shows the kernel error', async () => {
  const c = await freshClient();
  const dead = `http://127.0.0.1:${await freePort()}`;
  const page = await openPage(browser);
  await load(page, c);
  await page.fill('#server-url', dead);
  await page.click('#connect');
  await eventually(async () => assert.match((await toast(page)).text, /^服务器不可达: \S/));
  const message = (await toast(page)).text;
  await eventually(async () => {
    const v = await view(page);
    assert.deepEqual(
      [v.pill, v.dot, v.state, v.server, v.error, v.disconnectDisabled],
      [' 连接异常', 'err', 'ERROR', dead, message, true],
    );
  });
  await page.context().close();
});

test('the minimise and settings buttons answer with their toasts', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  await load(page, c);
  const cases = [
    ['#minimize', '托盘未就绪，窗口没有隐藏。'], // a headless client without a tray host
    ['#settings', '设置页还没有接内容。'],
  ];
  for (const [button, message] of cases) {
    await page.click(button);
    await eventually(async () => assert.deepEqual(await toast(page), { text: message, shown: true }));
  }
  await page.context().close();
});

test('the events box shows the newest 8 lines, oldest first', async () => {
  const c = await freshClient();
  const dead = `127.0.0.1:${await freePort()}`;
  for (let n = 1; n <= 6; n++) {
    // each failed connect records two lines: "connecting to ..." and "connect failed"
    const r = await api(c.base, 'POST', '/api/client/connect', { server: `${dead}/p${n}` });
    assert.equal(r.json.ok, false);
  }
  const events = (await api(c.base, 'GET', '/api/client/status')).json.events;
  assert.equal(events.length, 12);

  const page = await openPage(browser);
  await page.goto(`${c.base}/`);
  await eventually(async () => assert.equal((await view(page)).events, events.slice(-8).join('\n')));
  const shown = (await view(page)).events.split('\n');
  assert.equal(shown.length, 8);
  assert.match(shown[0], new RegExp(`connecting to http://${dead}/p3$`));
  assert.match(shown[7], / connect failed$/);
  await page.context().close();
});

test('a poll that fails shows 连接异常 and keeps everything else; an answer without ok changes nothing', async () => {
  const c = await freshClient();
  assert.equal((await api(c.base, 'POST', '/api/client/connect', { server: server.base })).json.ok, true);
  const page = await openPage(browser);
  await page.goto(`${c.base}/`);
  await eventually(async () => assert.equal((await view(page)).pill, ' 已连接'));
  // nothing changes on the client from here on but the last heartbeat: compare without it
  const steady = async () => ({ ...(await view(page)), seen: undefined });
  const before = await steady();

  const cases = [
    { name: 'network failure', answer: (route) => route.abort(), failed: true },
    { name: 'not JSON', answer: (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<h1>gateway</h1>' }), failed: true },
    { name: 'ok false', answer: (route) => route.fulfill({ json: { ok: false, state: 'disconnected', server: 'x', session: '', error: 'boom', events: [], tray_ready: true } }), failed: false },
  ];
  for (const { name, answer, failed } of cases) {
    let polls = 0;
    await page.route('**/api/client/status', (route) => { polls++; return answer(route); });
    await eventually(() => assert.ok(polls >= 2, `${name}: two polls answered`));
    const expected = failed ? { ...before, pill: ' 连接异常', dot: 'err', disconnectDisabled: true } : before;
    assert.deepEqual(await steady(), expected, name);
    await page.unroute('**/api/client/status');
    await eventually(async () => assert.deepEqual(await steady(), before, `${name}: the next good poll restores the view`));
  }
  await page.context().close();
});

test('a state word outside the four known ones is its own label', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  await page.route('**/api/client/status', (route) => route.fulfill({
    json: {
      ok: true, state: 'paused', server: 'http://10.0.0.5:8765', session: '', error: '',
      events: [], created_at: '', last_seen: '', tray_ready: true,
    },
  }));
  await page.goto(`${c.base}/`);
  await eventually(async () => {
    const v = await view(page);
    assert.deepEqual(
      [v.pill, v.dot, v.state, v.server, v.tray, v.disconnectDisabled],
      [' paused', '', 'PAUSED', 'http://10.0.0.5:8765', 'READY', true],
    );
  });
  await page.context().close();
});

// A session being got back: its own label and a ring for a dot, the last error, when the next
// try is due, a way to give it up; a notice from the kernel beside the error.
test('reconnecting shows its label, the error, the next try and keeps the disconnect button', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  const base = {
    ok: true, server: 'https://fleet.example', session: 'client-20260104-090000-0123456789abc', events: [],
    created_at: '', last_seen: '', tray_ready: true,
  };
  let st = {
    ...base, state: 'reconnecting', error: '心跳失败: EOF', next_try: '2026-01-04T09:05:07+08:00',
    notice: '系统密钥环不可用: 密码没有保存，下次启动后需要重新输入带密码的服务器地址。',
  };
  await page.route('**/api/client/status', (route) => route.fulfill({ json: st }));
  await page.goto(`${c.base}/`);
  const lines = () => page.evaluate(() => ({
    retry: document.getElementById('k-retry').hidden ? null : document.getElementById('k-retry').textContent,
    notice: document.getElementById('k-notice').hidden ? null : document.getElementById('k-notice').textContent,
  }));
  await eventually(async () => {
    const v = await view(page);
    assert.deepEqual([v.pill, v.dot, v.state, v.error, v.disconnectDisabled], [' 重连中', 'wait', 'RECONNECTING', '心跳失败: EOF', false]);
    assert.deepEqual(await lines(), { retry: '下次重试: 09:05:07', notice: st.notice });
  });
  st = { ...base, state: 'connected', error: '', next_try: '', notice: '' };
  await eventually(async () => {
    assert.equal((await view(page)).pill, ' 已连接');
    assert.deepEqual(await lines(), { retry: null, notice: null });
  });
  await page.context().close();
});

test('a second toast replaces the first and stays its full time', async () => {
  const c = await freshClient();
  const page = await openPage(browser);
  await page.clock.install({ time: new Date(2025, 0, 2, 9, 0, 0) });
  await page.clock.pauseAt(new Date(2025, 0, 2, 9, 0, 1)); // from here on time moves only when told
  await page.route('**/api/client/connect', () => {}); // keep the connect pending: one toast only
  await page.goto(`${c.base}/`);
  await page.clock.runFor(1700); // the splash lets go
  await page.click('#settings');
  assert.deepEqual(await toast(page), { text: '设置页还没有接内容。', shown: true });
  await page.clock.runFor(2000);
  await page.click('#connect');
  assert.deepEqual(await toast(page), { text: '正在连接 http://127.0.0.1:8765…', shown: true });
  await page.clock.runFor(2000); // past the first toast's end: the timer was restarted
  assert.deepEqual(await toast(page), { text: '正在连接 http://127.0.0.1:8765…', shown: true });
  await page.clock.runFor(600);
  assert.equal((await toast(page)).shown, false);
  await page.context().close();
});
