// The console's session table with 150,000 sessions in a real server: one page of 200 rows at a
// time, the server-side search, paging through the whole table to its last id, a count that
// never falls to "0" while sessions exist, and a failed refresh that keeps the rows it had.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer, launchBrowser, openPage, eventually, removeTempDirs, screenshot } from './lib/harness.mjs';

const SESSIONS = 150000;
const PAGE = 200;
const NEEDLE = 77777; // the one client whose name is searched for
const idOf = (i) => `bulk-${String(i).padStart(6, '0')}`;
const nameOf = (i) => (i === NEEDLE ? 'Needle-Workstation <lab>' : `host-${String(i).padStart(6, '0')}`);

let browser;
let srv;

// Creates sessions 1..count over kept-alive connections, `width` requests in flight.
async function fill(base, count, width = 64) {
  const { hostname, port } = new URL(base);
  const agent = new http.Agent({ keepAlive: true, maxSockets: width });
  let next = 1;
  const create = (i) => new Promise((resolve, reject) => {
    const req = http.request({ method: 'POST', host: hostname, port, path: '/api/presence/sessions', agent }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`create ${idOf(i)}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ id: idOf(i), name: nameOf(i), kind: 'vesk-client' }));
  });
  const worker = async () => {
    while (next <= count) await create(next++);
  };
  await Promise.all(Array.from({ length: width }, worker));
  agent.destroy();
}

before(async () => {
  browser = await launchBrowser();
  srv = await startServer();
  await fill(srv.base, SESSIONS);
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  removeTempDirs();
});

// What the panel shows: the count, the failure note, the rows' ids (or the empty row's text) and
// the two paging buttons, each as 'on' (shown and enabled) or 'off' (hidden or disabled).
const panel = (page) => page.evaluate(() => {
  const usable = (id) => {
    const b = document.getElementById(id);
    return b.offsetParent !== null && !b.disabled ? 'on' : 'off';
  };
  return {
    count: document.getElementById('session-count').textContent,
    failed: getComputedStyle(document.getElementById('session-note')).display !== 'none',
    ids: [...document.querySelectorAll('#session-rows tr')].map((r) => r.cells[0].textContent),
    first: usable('session-first'),
    more: usable('session-more'),
  };
});

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, k) => idOf(from + k));

async function open() {
  const page = await openPage(browser);
  await page.goto(`${srv.base}/`);
  await page.locator('#splash.hide').waitFor({ state: 'attached' });
  await eventually(async () => assert.deepEqual(await panel(page),
    { count: `${PAGE} / ${SESSIONS}`, failed: false, ids: range(1, PAGE), first: 'off', more: 'on' }), { timeout: 30000 });
  return page;
}

test('150,000 sessions: one page of 200, a search by name, paging to the last id, never "0"', async () => {
  const page = await open();
  await page.locator('#session-rows').scrollIntoViewIfNeeded();
  await screenshot(page, 'server-sessions-150000');

  // the server filters: a name in other letter case, a part of the ids, nothing at all
  const searches = [
    ['needle-WORKSTATION', { count: '1 / 1', ids: [idOf(NEEDLE)], first: 'off', more: 'off' }],
    ['bulk-1499', { count: '100 / 100', ids: range(149900, 149999), first: 'off', more: 'off' }],
    ['no-such-client', { count: '0 / 0', ids: ['没有匹配的会话。'], first: 'off', more: 'off' }],
    ['host-00', { count: `${PAGE} / 9999`, ids: range(1, PAGE), first: 'off', more: 'on' }],
  ];
  for (const [q, shown] of searches) {
    await page.fill('#session-search', q);
    await eventually(async () => assert.deepEqual(await panel(page), { failed: false, ...shown }, q), { timeout: 30000 });
  }
  assert.equal(await page.locator('#session-rows tr', { hasText: idOf(NEEDLE) }).count(), 0);
  await page.fill('#session-search', 'needle');
  await eventually(async () => assert.equal(await page.textContent('#session-count'), '1 / 1'));
  assert.equal(await page.textContent('#session-rows td.name'), nameOf(NEEDLE), 'the name is text, not markup');
  await page.locator('#session-rows').scrollIntoViewIfNeeded();
  await screenshot(page, 'server-sessions-search');

  // the next page under a filter keeps the filter
  await page.fill('#session-search', 'host-00');
  await eventually(async () => assert.equal(await page.textContent('#session-count'), `${PAGE} / 9999`));
  await page.click('#session-more');
  await eventually(async () => assert.deepEqual(await panel(page),
    { count: `${PAGE} / 9999`, failed: false, ids: range(PAGE + 1, 2 * PAGE), first: 'on', more: 'on' }));
  await page.fill('#session-search', '');
  await eventually(async () => assert.deepEqual(await panel(page),
    { count: `${PAGE} / ${SESSIONS}`, failed: false, ids: range(1, PAGE), first: 'off', more: 'on' }), { timeout: 30000 });

  // every count the page writes from here on, refreshes included
  await page.evaluate(() => {
    window.counts = [];
    new MutationObserver(() => window.counts.push(document.getElementById('session-count').textContent))
      .observe(document.getElementById('session-count'), { childList: true, characterData: true, subtree: true });
  });
  const refreshesBefore = page.requests.length;

  // 更多 from the first page to the last, in the page itself: each step waits for the next first id
  const pages = await page.evaluate(async () => {
    const more = document.getElementById('session-more');
    const ids = () => [...document.querySelectorAll('#session-rows tr')].map((r) => r.cells[0].textContent);
    const seen = [ids()];
    while (!more.disabled) {
      const before = seen[seen.length - 1][0];
      more.click();
      for (let waited = 0; ids()[0] === before; waited++) {
        if (waited > 3000) throw new Error(`no page after ${before}`);
        await new Promise((r) => setTimeout(r, 5));
      }
      seen.push(ids());
    }
    return seen;
  });
  assert.equal(pages.length, SESSIONS / PAGE);
  assert.ok(pages.every((p) => p.length === PAGE));
  assert.deepEqual(pages.flat(), range(1, SESSIONS), 'every id once, in order, none skipped');
  assert.deepEqual(await panel(page),
    { count: `${PAGE} / ${SESSIONS}`, failed: false, ids: range(SESSIONS - PAGE + 1, SESSIONS), first: 'on', more: 'off' });

  // the last page is refreshed in place, then 回到开头
  const lastPageRefresh = page.waitForRequest((r) => r.url().includes(`after=${idOf(SESSIONS - PAGE)}`));
  await page.click('#btn-refresh');
  await lastPageRefresh;
  await page.click('#session-first');
  await eventually(async () => assert.deepEqual(await panel(page),
    { count: `${PAGE} / ${SESSIONS}`, failed: false, ids: range(1, PAGE), first: 'off', more: 'on' }));
  // a few of the page's own 4-second refreshes on top of the paging
  const sessionAsks = () => page.requests.slice(refreshesBefore).filter((u) => new URL(u).pathname === '/api/presence/sessions').length;
  const stepsSoFar = sessionAsks();
  await eventually(() => assert.ok(sessionAsks() >= stepsSoFar + 3), { timeout: 20000 });

  const counts = await page.evaluate(() => window.counts);
  assert.ok(counts.length >= pages.length + 3);
  assert.deepEqual([...new Set(counts)], [`${PAGE} / ${SESSIONS}`], 'no other count while paging and refreshing');

  // every table request is one page, never the whole list
  const asks = page.requests.map((u) => new URL(u)).filter((u) => u.pathname === '/api/presence/sessions');
  assert.ok(asks.length > pages.length);
  assert.ok(asks.every((u) => u.searchParams.get('limit') === String(PAGE)), 'limit=200 on every request');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a refresh that fails keeps the rows it had and says so, until one succeeds', async () => {
  const page = await open();
  const failures = {
    'status 500': (route) => route.fulfill({ status: 500, json: { ok: false } }),
    'network failure': (route) => route.abort(),
    'not JSON': (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'oops' }),
    'ok false': (route) => route.fulfill({ json: { ok: false, sessions: [], matched: 0, total: 0 } }),
    'no counts': (route) => route.fulfill({ json: { ok: true, sessions: [] } }),
    'sessions not a list': (route) => route.fulfill({ json: { ok: true, sessions: null, matched: 0, total: 0 } }),
  };
  const kept = { count: `${PAGE} / ${SESSIONS}`, ids: range(1, PAGE), first: 'off', more: 'on' };
  for (const [name, failure] of Object.entries(failures)) {
    let handled = 0;
    await page.route((url) => url.pathname === '/api/presence/sessions', async (route) => {
      await failure(route);
      handled++;
    });
    await page.click('#btn-refresh');
    await eventually(() => assert.ok(handled > 0));
    await eventually(async () => assert.deepEqual(await panel(page), { ...kept, failed: true }, name));
    if (name === 'status 500') {
      for (const width of [1280, 700]) {
        await page.setViewportSize({ width, height: 900 });
        await page.locator('#session-rows').scrollIntoViewIfNeeded();
        await screenshot(page, `server-sessions-failed-${width}`);
      }
    }
    await page.unrouteAll({ behavior: 'wait' });
    await page.click('#btn-refresh');
    await eventually(async () => assert.deepEqual(await panel(page), { ...kept, failed: false }, `${name}, then a good answer`));
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
