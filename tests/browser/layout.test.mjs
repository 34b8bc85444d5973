// The shared look: overlays that must not catch the pointer, the narrow-window layouts, and
// screenshots of both pages for a human look (written to build/screenshots/).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startClient, startServer, launchBrowser, openPage, eventually, api, removeTempDirs, screenshot, screenshotDir,
} from './lib/harness.mjs';

let browser;
let server;
let client;

before(async () => {
  browser = await launchBrowser();
  [server, client] = await Promise.all([startServer(), startClient()]);
});

after(async () => {
  await browser?.close();
  await Promise.all([server?.stop(), client?.stop()]);
  removeTempDirs();
});

// For each page: a button to click through the overlays and what the click visibly does.
const PAGES = [
  {
    name: 'server',
    base: () => server.base,
    button: '#nav [data-page="core"]',
    clicked: (page) => page.textContent('#crumb-page').then((t) => t === 'CORE'),
  },
  {
    name: 'client',
    base: () => client.base,
    button: '#settings',
    clicked: (page) => page.textContent('#toast').then((t) => t === '设置页还没有接内容。'),
  },
];

test('the toast never takes a click, shown or not, even over a button', async () => {
  for (const p of PAGES) {
    const page = await openPage(browser);
    await page.goto(`${p.base()}/`);
    await page.locator('#splash.hide').waitFor({ state: 'attached' });
    // a probe button right under the toast's corner
    await page.evaluate(() => {
      const probe = document.createElement('button');
      probe.id = 'probe';
      probe.style.cssText = 'position:fixed;right:0;bottom:0;width:400px;height:120px;z-index:40';
      probe.addEventListener('click', () => { probe.dataset.clicks = String(Number(probe.dataset.clicks || 0) + 1); });
      document.body.appendChild(probe);
      document.getElementById('toast').textContent = 'a toast over the probe';
    });
    for (const shown of [false, true]) {
      await page.evaluate((s) => document.getElementById('toast').classList.toggle('show', s), shown);
      const box = await page.locator('#toast').boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      const top = await page.evaluate(([px, py]) => document.elementFromPoint(px, py).id, [x, y]);
      assert.equal(top, 'probe', `${p.name}, show=${shown}: the toast is skipped by hit testing`);
      await page.mouse.click(x, y);
    }
    assert.equal(await page.getAttribute('#probe', 'data-clicks'), '2', p.name);
    await page.context().close();
  }
});

test('the splash blocks the page until 1700 ms, then lets clicks through at once, during its fade', async () => {
  for (const p of PAGES) {
    const page = await openPage(browser);
    await page.clock.install({ time: new Date(2025, 0, 2, 9, 0, 0) });
    await page.clock.pauseAt(new Date(2025, 0, 2, 9, 0, 1));
    await page.goto(`${p.base()}/`);
    const target = await page.locator(p.button).boundingBox();
    const x = target.x + target.width / 2;
    const y = target.y + target.height / 2;
    const hit = () => page.evaluate(([px, py]) => !!document.elementFromPoint(px, py).closest('#splash'), [x, y]);

    await page.clock.runFor(1699);
    assert.equal(await page.locator('#splash.hide').count(), 0, `${p.name}: still up at 1699 ms`);
    assert.equal(await hit(), true, `${p.name}: the splash covers the page`);

    await page.clock.runFor(1);
    assert.equal(await page.locator('#splash.hide').count(), 1, `${p.name}: hidden at 1700 ms`);
    // checked right as the class lands, while the 0.45 s fade has just begun
    assert.equal(await hit(), false, `${p.name}: the fading splash is skipped by hit testing`);
    await page.mouse.click(x, y);
    await eventually(async () => assert.ok(await p.clicked(page), `${p.name}: the click reached the page`));
    await page.context().close();
  }
});

test('the console layout at wide, medium and narrow window widths', async () => {
  const cases = [
    { width: 1280, sidebar: 218, navRow: false, footer: true, statsPerRow: 4, panelsPerRow: 2 },
    { width: 900, sidebar: 190, navRow: false, footer: true, statsPerRow: 2, panelsPerRow: 1 },
    { width: 700, sidebar: 700, navRow: true, footer: false, statsPerRow: 2, panelsPerRow: 1 },
  ];
  for (const c of cases) {
    const page = await openPage(browser, { width: c.width, height: 900 });
    await page.goto(`${server.base}/`);
    const got = await page.evaluate(() => {
      const rect = (el) => el.getBoundingClientRect();
      const items = [...document.querySelectorAll('#nav [data-page]')].map(rect);
      const stats = [...document.querySelectorAll('section[data-page="overview"] .stat')].map(rect);
      const panels = [...document.querySelector('section[data-page="overview"] .cols').children].map(rect);
      const sidebar = document.querySelector('.sidebar');
      const perRow = (rs) => rs.filter((r) => Math.abs(r.top - rs[0].top) < 1).length;
      return {
        sidebar: Math.round(rect(sidebar).width),
        navRow: Math.abs(items[1].top - items[0].top) < 1,
        navWraps: getComputedStyle(document.getElementById('nav')).flexWrap === 'wrap',
        navAboveContent: rect(document.getElementById('nav')).bottom <= rect(document.querySelector('.topbar')).top,
        footer: getComputedStyle(document.querySelector('.side-foot')).display !== 'none',
        sideLabel: getComputedStyle(document.querySelector('.side-label')).display !== 'none',
        sticky: getComputedStyle(sidebar).position === 'sticky',
        statsPerRow: perRow(stats),
        panelsPerRow: perRow(panels),
      };
    });
    assert.deepEqual(got, {
      sidebar: c.sidebar,
      navRow: c.navRow,
      navWraps: c.navRow,
      navAboveContent: c.navRow,
      footer: c.footer,
      sideLabel: c.footer,
      sticky: !c.navRow,
      statsPerRow: c.statsPerRow,
      panelsPerRow: c.panelsPerRow,
    }, `width ${c.width}`);
    await page.context().close();
  }
});

test('screenshots of both pages at desktop and narrow widths', async () => {
  // some live content first: a connected client holds a session, the ring has lines
  assert.equal((await api(client.base, 'POST', '/api/client/connect', { server: server.base })).json.ok, true);
  await api(server.base, 'POST', '/api/server/action', { action: 'start_all' });

  const shots = [
    { name: 'server-1280', base: server.base, width: 1280 },
    { name: 'server-1280-full', base: server.base, width: 1280, fullPage: true },
    { name: 'server-1280-logs', base: server.base, width: 1280, nav: 'logs' },
    { name: 'server-1280-dialog', base: server.base, width: 1280, row: 'V100-0' },
    { name: 'server-700', base: server.base, width: 700, fullPage: true },
    { name: 'client-1280', base: client.base, width: 1280 },
    { name: 'client-700', base: client.base, width: 700, fullPage: true },
  ];
  for (const s of shots) {
    const page = await openPage(browser, { width: s.width, height: 900 });
    await page.goto(`${s.base}/`);
    await page.locator('#splash.hide').waitFor({ state: 'attached' });
    await eventually(async () => {
      const live = s.base === server.base
        ? await page.$$eval('#session-rows tr td.mono', (c) => c.length)
        : await page.$$eval('#k-session', (c) => (c[0].textContent.startsWith('client-') ? 1 : 0));
      assert.ok(live > 0, 'live content has arrived');
    });
    if (s.nav) await page.click(`#nav [data-page="${s.nav}"]`);
    if (s.row) await page.locator('tr', { hasText: s.row }).first().click();
    await page.waitForTimeout(500); // let the splash fade and the toast settle before the picture
    await screenshot(page, s.name, { fullPage: !!s.fullPage });
    await page.context().close();
  }
  console.log(`# screenshots in ${screenshotDir}`);
});
