// The server console page, served by a real `server` (with a fake nvidia-smi where a test needs one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import {
  startServer, launchBrowser, openPage, eventually, api, fakeNvidiaSmi, removeTempDirs, sleep,
} from './lib/harness.mjs';

let browser;
let shared; // a server whose sessions and log ring the tests below leave alone
const programs = [];

before(async () => {
  browser = await launchBrowser();
  shared = await startServer();
  programs.push(shared);
});

after(async () => {
  await browser?.close();
  await Promise.all(programs.map((p) => p.stop()));
  removeTempDirs();
});

async function freshServer(opts) {
  const s = await startServer(opts);
  programs.push(s);
  return s;
}

// Opens the console and waits until the splash has let go of the pointer.
async function load(page, srv = shared) {
  await page.goto(`${srv.base}/`);
  await page.locator('#splash.hide').waitFor({ state: 'attached' });
}

const toast = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  return { text: t.textContent, shown: t.classList.contains('show') };
});

const NAV = [
  ['overview', '总览', '01', 'OVERVIEW'],
  ['core', '核心', '02', 'CORE'],
  ['hardware', '硬件', '03', 'HARDWARE'],
  ['presence', '在场', '04', 'PRESENCE'],
  ['qq', 'QQ 桥', '05', 'QQ BRIDGE'],
  ['storage', '存储', '06', 'STORAGE'],
  ['network', '网络', '07', 'NETWORK'],
  ['logs', '日志', '08', 'LOGS'],
  ['settings', '设置', '09', 'SETTINGS'],
];

const navState = (page) => page.evaluate(() => ({
  visible: [...document.querySelectorAll('section.page')]
    .filter((s) => getComputedStyle(s).display !== 'none')
    .map((s) => s.dataset.page),
  active: [...document.querySelectorAll('#nav .active')].map((b) => b.dataset.page),
  crumb: document.getElementById('crumb-page').textContent,
}));

test('the page opens on the overview with its fixed frame', async () => {
  const page = await openPage(browser);
  const held = [];
  await page.route('**/api/**', (route) => held.push(route)); // no answers yet: the load state
  await page.goto(`${shared.base}/`);
  const frame = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    splash: [...document.querySelectorAll('#splash .splash-name, #splash .splash-sub, #splash .splash-note')].map((e) => e.textContent),
    brand: [...document.querySelectorAll('.brand b, .brand small')].map((e) => e.textContent),
    sideLabel: document.querySelector('.side-label').textContent,
    nav: [...document.querySelectorAll('#nav [data-page]')].map((b) => [b.dataset.page, b.querySelector('span').textContent, b.querySelector('em').textContent]),
    sections: [...document.querySelectorAll('section.page')].map((s) => [s.dataset.page, s.classList.contains('hidden')]),
    crumb: document.querySelector('.crumb').textContent,
    status: document.querySelector('.top-status').textContent,
    liveButtons: ['btn-start-all', 'btn-refresh', 'btn-export'].map((id) => document.getElementById(id).textContent),
    heading: document.querySelector('[data-page="overview"] h1').textContent,
    gpu: document.getElementById('gpu-live').textContent,
    host: ['host-hostname', 'host-mem', 'host-uptime', 'host-disk'].map((id) => document.getElementById(id).textContent),
    count: document.getElementById('session-count').textContent,
    modal: [document.getElementById('modal').classList.contains('hidden'), document.getElementById('modal-title').textContent,
      document.getElementById('modal-close').textContent, document.getElementById('modal-ok').textContent],
    foot: [...document.querySelectorAll('main > footer > *')].map((e) => e.textContent),
  }));
  assert.deepEqual(frame, {
    title: 'VESK Server Console',
    lang: 'zh-CN',
    splash: ['VESK', 'СТАВРА1 / SERVER SHELL', 'INITIALIZING HARDWARE CONSOLE'],
    brand: ['VESK', 'СТАВРА1 / SERVER'],
    sideLabel: 'CONTROL / 控制台',
    nav: NAV.map(([key, label, number]) => [key, label, number]),
    sections: NAV.map(([key]) => [key, key !== 'overview']),
    crumb: 'SERVER / OVERVIEW / LOCAL SHELL',
    status: 'SHELL ONLY',
    liveButtons: ['启动全部', '刷新', '导出报告'],
    heading: '服务器控制台',
    gpu: 'nvidia-smi 未发现',
    host: ['—', '—', '—', '—'],
    count: '0',
    modal: [true, 'DETAIL', '关闭', '知道了'],
    foot: ['VESK / СТАВРА1 · SERVER SHELL', 'NO CORE · NO PRESENCE · NO NETWORK'],
  });
  assert.match(await page.textContent('#clock'), /^\d\d:\d\d:\d\d$/);
  await eventually(() => assert.deepEqual(held.map((r) => new URL(r.request().url()).pathname).sort(),
    ['/api/presence/sessions', '/api/server/gpus', '/api/server/history', '/api/server/logs', '/api/server/summary']));
  const allowed = new Set(['/', '/shared.css', '/icon.png', '/api/server/summary', '/api/presence/sessions', '/api/server/logs', '/api/server/gpus', '/api/server/history']);
  for (const url of page.requests) {
    const u = new URL(url);
    assert.equal(u.origin, shared.base, `request to another origin: ${url}`);
    assert.ok(allowed.has(u.pathname), `unexpected request: ${url}`);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('choosing a navigation entry shows exactly that section and its name in the breadcrumb', async () => {
  const page = await openPage(browser);
  await load(page);
  assert.deepEqual(await navState(page), { visible: ['overview'], active: ['overview'], crumb: 'OVERVIEW' });
  for (const [key, , , name] of [...NAV.slice(1), NAV[0]]) {
    await page.click(`#nav [data-page="${key}"]`);
    assert.deepEqual(await navState(page), { visible: [key], active: [key], crumb: name }, key);
  }
  await page.context().close();
});

const ENTRY_TOASTS = [
  ['overview', '重启核心', '核心未接入。'],
  ['overview', '开放在场', 'Presence 未接入。'],
  ['overview', '创建快照', '存储未配置。'],
  ['core', '启动核心', '核心启动功能未接入。'],
  ['core', '保存配置', '核心配置尚未接入。'],
  ['hardware', '刷新硬件', '硬件采集器未接入。'],
  ['hardware', '导出报告', '导出硬件报告未接入。'],
  ['presence', '创建邀请', '邀请功能未接入。'],
  ['presence', '刷新', '会话列表为空。'],
  ['qq', '连接 QQ', 'QQ 登录功能未接入。'],
  ['qq', '刷新队列', '队列为空。'],
  ['storage', '创建快照', '存储未配置。'],
  ['storage', '备份', '没有可备份的数据。'],
  ['network', '应用改动', '网络配置未接入。'],
  ['logs', '清空', '日志清空未接入。'],
  ['logs', '导出', '日志导出未接入。'],
  ['settings', '保存', '设置保存未接入。'],
];

test('every entry button shows its toast', async () => {
  const page = await openPage(browser);
  await load(page);
  const present = await page.$$eval('[data-toast]', (buttons) => buttons.map((b) => [b.closest('section.page').dataset.page, b.textContent, b.dataset.toast]));
  assert.deepEqual(present, ENTRY_TOASTS);
  for (const [section, label, message] of ENTRY_TOASTS) {
    await page.click(`#nav [data-page="${section}"]`);
    await page.locator(`section[data-page="${section}"] [data-toast]`, { hasText: label }).first().click();
    assert.deepEqual(await toast(page), { text: message, shown: true }, `${section} / ${label}`);
  }
  await page.context().close();
});

const sessionRows = (page) => page.$$eval('#session-rows tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

test('the session table follows the registry, shows names literally and closes sessions', async () => {
  const srv = await freshServer();
  const page = await openPage(browser);
  await load(page, srv);
  await eventually(async () => assert.deepEqual(await sessionRows(page), [['没有客户端连接。']]));
  assert.equal(await page.getAttribute('#session-rows td', 'colspan'), '4');
  assert.ok(await page.locator('#session-rows td.empty').count());
  assert.equal(await page.textContent('#session-count'), '0');

  const markup = '<b>bold</b> & <img src=x onerror="window.__injected=1">';
  const odd = 'desk:2@lab.example'; // ':' and '@' travel percent-encoded in the DELETE's path
  for (const body of [{ id: 's-markup', name: markup, kind: 'test' }, { id: odd, name: 'plain', kind: 'test' }]) {
    assert.equal((await api(srv.base, 'POST', '/api/presence/sessions', body)).json.ok, true);
  }
  const lastSeen = Object.fromEntries((await api(srv.base, 'GET', '/api/presence/sessions')).json.sessions.map((s) => [s.id, s.last_seen]));
  const sorted = async () => (await sessionRows(page)).sort((a, b) => a[0].localeCompare(b[0]));
  await eventually(async () => {
    assert.deepEqual(await sorted(), [
      [odd, 'plain', lastSeen[odd], '断开'],
      ['s-markup', markup, lastSeen['s-markup'], '断开'],
    ].sort((a, b) => a[0].localeCompare(b[0])));
    assert.equal(await page.textContent('#session-count'), '2');
  });
  const inspect = await page.evaluate(() => ({
    markupElements: document.querySelectorAll('#session-rows b, #session-rows img').length,
    injected: window.__injected === 1,
    monoIdAndSeen: [...document.querySelectorAll('#session-rows tr')].every((r) =>
      [0, 2].every((i) => getComputedStyle(r.cells[i]).fontFamily.includes('monospace'))),
    rowClick: document.querySelectorAll('#session-rows .row-click').length,
  }));
  assert.deepEqual(inspect, { markupElements: 0, injected: false, monoIdAndSeen: true, rowClick: 0 });

  await page.locator('#session-rows tr', { hasText: 'plain' }).getByRole('button', { name: '断开' }).click();
  await eventually(async () => assert.deepEqual(await toast(page), { text: '会话已断开', shown: true }));
  await eventually(async () => {
    assert.deepEqual((await sessionRows(page)).map((r) => r[0]), ['s-markup']);
    assert.equal(await page.textContent('#session-count'), '1');
  });
  assert.deepEqual((await api(srv.base, 'GET', '/api/presence/sessions')).json.sessions.map((s) => s.id), ['s-markup']);
  assert.ok((await api(srv.base, 'GET', '/api/server/logs')).json.lines.some((l) => l.endsWith(`[PRESENCE] session ${odd} closed`)));

  await page.locator('#session-rows').getByRole('button', { name: '断开' }).click();
  await eventually(async () => {
    assert.deepEqual(await sessionRows(page), [['没有客户端连接。']]);
    assert.equal(await page.textContent('#session-count'), '0');
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the GPU line reads what nvidia-smi reports', async () => {
  const cases = [
    { name: 'no tool on PATH', tool: null, line: 'nvidia-smi 未发现' },
    { name: 'tool ends with an error', tool: [['0, GPU A, 32768, 1024, 17, 45'], 9], line: 'nvidia-smi 未发现' },
    { name: 'tool without rows', tool: [[]], line: '未检测到 GPU' },
    { name: 'one GPU', tool: [['0, GPU A, 32768, 1024, 17, 45']], line: 'LIVE · GPU0 GPU A 1024/32768MB 17% 45°C' },
    {
      name: 'two GPUs',
      tool: [['0, GPU A, 32768, 1024, 17, 45', '1, GPU B, 16384, 0, 0, 31']],
      line: 'LIVE · GPU0 GPU A 1024/32768MB 17% 45°C · GPU1 GPU B 0/16384MB 0% 31°C',
    },
  ];
  await Promise.all(cases.map(async ({ name, tool, line }) => {
    const srv = await freshServer({ toolDir: tool ? fakeNvidiaSmi(...tool) : undefined });
    const page = await openPage(browser);
    await page.goto(`${srv.base}/`);
    await eventually(async () => assert.equal(await page.textContent('#gpu-live'), line, name));
    await page.context().close();
  }));
});

test('the host panel shows the live summary of the real server', async () => {
  const page = await openPage(browser);
  await load(page);
  await eventually(async () => {
    const s = (await api(shared.base, 'GET', '/api/server/summary')).json;
    const shown = await page.$$eval('#host-hostname, #host-mem, #host-uptime, #host-disk', (cells) => cells.map((c) => c.textContent));
    assert.equal(shown[0], s.hostname || '—');
    assert.equal(shown[0], hostname());
    assert.equal(shown[1], `${s.memory_used_pct}% / ${s.memory_total_mb} MB`);
    assert.match(shown[2], /^(\d+d )?\d+h \d+m$/);
    assert.equal(shown[3], `${s.disk_free_gb} GB`);
  });
  await page.context().close();
});

test('host figures are written as the console writes them', async () => {
  const cases = [
    [{ uptime_sec: 90061 }, ['host', '0% / 0 MB', '1d 1h 1m', '0 GB']],
    [{ uptime_sec: 3599 }, ['host', '0% / 0 MB', '0h 59m', '0 GB']],
    [{ uptime_sec: 86400 }, ['host', '0% / 0 MB', '1d 0h 0m', '0 GB']],
    [{ uptime_sec: 59, memory_used_pct: 50, memory_total_mb: 16303, disk_free_gb: 1 }, ['host', '50% / 16303 MB', '0h 0m', '1 GB']],
    [{ hostname: '' }, ['—', '0% / 0 MB', '0h 0m', '0 GB']],
    [{ hostname: undefined }, ['—', '0% / 0 MB', '0h 0m', '0 GB']],
  ];
  const page = await openPage(browser);
  let body;
  await page.route('**/api/server/summary', (route) => route.fulfill({ json: body }));
  for (const [fields, expected] of cases) {
    body = { ok: true, hostname: 'host', ...fields };
    await page.goto(`${shared.base}/`);
    await eventually(async () => assert.deepEqual(
      await page.$$eval('#host-hostname, #host-mem, #host-uptime, #host-disk', (cells) => cells.map((c) => c.textContent)),
      expected,
      JSON.stringify(fields),
    ));
  }
  await page.context().close();
});

test('an unusable summary answer leaves the host panel as it was', async () => {
  const page = await openPage(browser);
  let answer = (route) => route.fulfill({ json: { ok: true, hostname: 'kept', memory_used_pct: 7, memory_total_mb: 100, uptime_sec: 60, disk_free_gb: 3 } });
  let handled = 0;
  await page.route('**/api/server/summary', async (route) => { await answer(route); handled++; });
  await load(page);
  const cells = () => page.$$eval('#host-hostname, #host-mem, #host-uptime, #host-disk', (c) => c.map((x) => x.textContent));
  const good = ['kept', '7% / 100 MB', '0h 1m', '3 GB'];
  await eventually(async () => assert.deepEqual(await cells(), good));
  const failures = {
    'network failure': (route) => route.abort(),
    'not JSON': (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'oops' }),
    'ok false': (route) => route.fulfill({ json: { ok: false, hostname: 'other', uptime_sec: 90061 } }),
    'no ok': (route) => route.fulfill({ json: { hostname: 'other', uptime_sec: 90061 } }),
  };
  for (const [name, failure] of Object.entries(failures)) {
    answer = failure;
    const seen = handled;
    await page.click('#btn-refresh');
    await eventually(() => assert.ok(handled > seen));
    await sleep(300); // let the page digest the answer before looking
    assert.deepEqual(await cells(), good, name);
  }
  await page.context().close();
});

test('the log view keeps its placeholder until the ring has lines, then shows the newest 12', async () => {
  const srv = await freshServer();
  const page = await openPage(browser);
  const logs = page.waitForResponse((r) => r.url().endsWith('/api/server/logs'));
  await load(page, srv);
  await logs;
  await sleep(300);
  const view = () => page.$$eval('#boot-log > *', (rows) => rows.map((r) => ({ ln: r.classList.contains('ln'), text: r.textContent })));
  const placeholder = await view();
  assert.equal(placeholder.length, 7);
  assert.ok(placeholder.every((r) => !r.ln && r.text.trim() !== ''));

  const names = Array.from({ length: 20 }, (_, i) => `a${String(i + 1).padStart(2, '0')}`);
  names[19] = '<i>a20</i>';
  for (const action of names) await api(srv.base, 'POST', '/api/server/action', { action });
  const lines = (await api(srv.base, 'GET', '/api/server/logs')).json.lines;
  assert.equal(lines.length, 20);
  await eventually(async () => assert.deepEqual(await view(), lines.slice(-12).map((text) => ({ ln: true, text }))));
  assert.match((await view())[0].text, /^\d\d:\d\d:\d\d \[ACTION\] a09 -> not implemented$/);
  assert.equal(await page.locator('#boot-log i').count(), 0, 'lines are text, not markup');
  await page.context().close();
});

test('the detail dialog opens on table rows and closes by its buttons and its backdrop', async () => {
  const page = await openPage(browser);
  await load(page);
  const modal = () => page.evaluate(() => ({
    open: !document.getElementById('modal').classList.contains('hidden') && getComputedStyle(document.getElementById('modal')).display !== 'none',
    title: document.getElementById('modal-title').textContent,
    body: document.getElementById('modal-body').textContent,
  }));

  // every static body row of a panel table is clickable, except rows with their own dialog,
  // rows with a button and empty rows
  const marking = await page.evaluate(() => [...document.querySelectorAll('.panel table tbody tr')].map((r) => ({
    own: r.hasAttribute('data-title'),
    skip: !!r.querySelector('button, .empty'),
    click: r.classList.contains('row-click'),
  })));
  assert.ok(marking.filter((r) => !r.own && !r.skip).every((r) => r.click));
  assert.ok(marking.filter((r) => r.skip).every((r) => !r.click));

  await page.locator('section[data-page="overview"] tr', { hasText: 'server shell' }).click();
  assert.deepEqual(await modal(), { open: true, title: '行详情 / ROW DETAIL', body: 'server shell · 127.0.0.1:8765 · RUNNING' });
  await page.click('#modal-body');
  assert.equal((await modal()).open, true, 'a click inside the card keeps it open');
  await page.mouse.click(4, 4);
  assert.equal((await modal()).open, false, 'a click on the backdrop closes it');

  for (const closer of ['#modal-close', '#modal-ok']) {
    await page.locator('section[data-page="overview"] tr', { hasText: 'V100-0' }).first().click();
    assert.deepEqual(await modal(), {
      open: true,
      title: 'V100-0 / LLM INFERENCE',
      body: 'Tesla V100 32G · LLM 推理 · /mnt/nvme0 · 未接入采集器',
    });
    await page.click(closer);
    assert.equal((await modal()).open, false, closer);
  }

  // host rows are read at the time of the click
  await eventually(async () => assert.notEqual(await page.textContent('#host-hostname'), '—'));
  await page.locator('tr', { has: page.locator('#host-hostname') }).click();
  assert.deepEqual(await modal(), { open: true, title: '行详情 / ROW DETAIL', body: `主机名 · ${await page.textContent('#host-hostname')}` });
  await page.click('#modal-ok');

  // the empty session row opens nothing
  await page.click('#session-rows td.empty');
  assert.equal((await modal()).open, false);
  await page.context().close();
});

test('the live buttons: start-all, refresh and export', async () => {
  const srv = await freshServer();
  const page = await openPage(browser);
  await load(page, srv);
  for (const [button, message] of [['#btn-start-all', '核心未接入，动作未执行。'], ['#btn-refresh', '已刷新真实主机状态']]) {
    await page.click(button);
    await eventually(async () => assert.deepEqual(await toast(page), { text: message, shown: true }), button);
  }
  const lines = (await api(srv.base, 'GET', '/api/server/logs')).json.lines;
  assert.ok(lines.some((l) => / \[ACTION\] start_all -> not implemented$/.test(l)));

  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#btn-export')]);
  await popup.waitForLoadState();
  assert.equal(popup.url(), `${srv.base}/api/server/report`);
  const report = JSON.parse(await popup.evaluate(() => document.body.innerText));
  assert.deepEqual(Object.keys(report), ['generated_at', 'gpus', 'host', 'ok', 'sessions']);
  assert.equal(report.ok, true);
  await page.context().close();
});

test('a start-all answer without not_implemented is reported as submitted', async () => {
  const page = await openPage(browser);
  await page.route('**/api/server/action', (route) => route.fulfill({ json: { action: 'start_all', ok: true, result: 'started' } }));
  await load(page);
  await page.click('#btn-start-all');
  await eventually(async () => assert.deepEqual(await toast(page), { text: '已提交', shown: true }));
  await page.context().close();
});

test('the clock ticks and the two kinds of toast keep their own timers', async () => {
  const page = await openPage(browser);
  await page.clock.install({ time: new Date(2025, 0, 2, 3, 4, 4) });
  await page.clock.pauseAt(new Date(2025, 0, 2, 3, 4, 5)); // from here on time moves only when told
  await page.goto(`${shared.base}/`);
  assert.equal(await page.textContent('#clock'), '03:04:05');
  await page.clock.runFor(1700);
  assert.equal(await page.textContent('#clock'), '03:04:06');
  assert.ok(await page.locator('#splash.hide').count());

  // an entry toast cancels the pending removal of the previous entry toast
  await page.click('section[data-page="overview"] [data-toast="核心未接入。"]');
  await page.clock.runFor(2000);
  await page.click('section[data-page="overview"] [data-toast="存储未配置。"]');
  await page.clock.runFor(2000);
  assert.deepEqual(await toast(page), { text: '存储未配置。', shown: true });
  await page.clock.runFor(400);
  assert.equal((await toast(page)).shown, false);

  // a live toast cancels nothing: the entry toast's removal still falls due
  await page.click('section[data-page="overview"] [data-toast="核心未接入。"]');
  await page.clock.runFor(1000);
  await page.click('#btn-refresh');
  assert.deepEqual(await toast(page), { text: '已刷新真实主机状态', shown: true });
  await page.clock.runFor(1399);
  assert.equal((await toast(page)).shown, true);
  await page.clock.runFor(1);
  assert.equal((await toast(page)).shown, false);
  await page.context().close();
});
