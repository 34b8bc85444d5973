// The console page in Chromium against a server holding 250,000 sessions, then 1,000: what each of
// the page's 4-second refreshes costs it while the shown sessions heartbeat (so every refresh finds
// each shown row changed). The longest task of the page's main thread in each refresh's period (a
// trace of the renderer: its RunTask slices, from the refresh's first request to the next one's),
// the bytes the session table's request brought in (CDP Network.loadingFinished, headers included)
// and the whole refresh's, and the page's JS heap after the refreshes (CDP Runtime.getHeapUsage).
// Then the longest task of paging (steps of 更多) and of a search.
import http from 'node:http';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const COUNTS = [250000, 1000];
const PAGE_ROWS = 200;
const REFRESH_MS = 4000;
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'];

// Creates `count` sessions over kept-alive connections, 64 requests in flight.
const idOf = (i) => `page-${String(i).padStart(6, '0')}`;

// `count` POSTs over kept-alive connections, 64 in flight; path(i) and body(i) make each.
async function post(port, count, path, body) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  let next = 0;
  const send = (i) => new Promise((resolve, reject) => {
    const req = http.request({ method: 'POST', host: '127.0.0.1', port, path: path(i), agent }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${path(i)}: status ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body(i)) : undefined);
  });
  await Promise.all(Array.from({ length: 64 }, async () => {
    while (next < count) await send(next++);
  }));
  agent.destroy();
}

function fill(port, count) {
  return post(port, count, () => '/api/presence/sessions', (i) => ({ id: idOf(i), name: `workstation-${i}`, kind: 'vesk-client' }));
}

// Heartbeats of the first page's sessions every second until stopped (a function it returns).
function heartbeating(port, sleep) {
  let on = true;
  const done = (async () => {
    while (on) {
      await post(port, PAGE_ROWS, (i) => `/api/presence/sessions/${idOf(i)}/heartbeat`);
      await sleep(1000);
    }
  })();
  return () => {
    on = false;
    return done;
  };
}

// The renderer main thread's tasks in a trace: [{ ts, dur }] in ms, and when each request of the
// page was sent ({ url, ts } in ms), on the trace's clock.
function readTrace(buffer) {
  const events = JSON.parse(buffer.toString('utf8')).traceEvents;
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    .map((e) => `${e.pid}:${e.tid}`));
  const tasks = events.filter((e) => e.ph === 'X' && (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask')
    && main.has(`${e.pid}:${e.tid}`)).map((e) => ({ ts: e.ts / 1000, dur: (e.dur ?? 0) / 1000 }));
  const sends = events.filter((e) => e.name === 'ResourceSendRequest' && e.args?.data?.url)
    .map((e) => ({ url: e.args.data.url, ts: e.ts / 1000 }));
  return { tasks, sends };
}

// The longest task from each start until the next one (or `span` ms after the last).
function longestAfter(starts, tasks, span) {
  return starts.map((t0, i) => {
    const t1 = i + 1 < starts.length ? starts[i + 1] : t0 + span;
    return tasks.reduce((m, t) => (t.ts + t.dur > t0 && t.ts < t1 ? Math.max(m, t.dur) : m), 0);
  });
}

const max = (a) => a.reduce((m, v) => Math.max(m, v), 0);

export async function run(ctx) {
  const { record, fmt, say, sleep, startProgram, stop, repo, quick } = ctx;
  const driver = join(repo, 'tests', 'browser', 'node_modules', 'playwright-core', 'index.mjs');
  const executablePath = process.env.VESK_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(driver) || !existsSync(executablePath)) {
    say('console page: skipped, needs playwright-core (npm ci in tests/browser) and chromium');
    return;
  }
  const { chromium } = await import(pathToFileURL(driver).href);
  const refreshes = quick ? 2 : 6;
  const steps = quick ? 3 : 10;
  const browser = await chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  try {
    for (const count of COUNTS) {
      const srv = await startProgram('server');
      try {
        const t0 = Date.now();
        await fill(srv.port, count);
        say(`console page: ${count.toLocaleString('en-US')} sessions made in ${fmt((Date.now() - t0) / 1000)} s`);
        await measure({ browser, port: srv.port, count, refreshes, steps, record, fmt, sleep });
      } finally {
        await stop(srv.proc);
      }
    }
  } finally {
    await browser.close();
  }
}

async function measure({ browser, port, count, refreshes, steps, record, fmt, sleep }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const urls = new Map();
  const bytes = []; // { path, bytes, at } of every finished request
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => {
    const url = urls.get(e.requestId);
    if (url) bytes.push({ url: new URL(url), bytes: e.encodedDataLength });
  });
  await cdp.send('Network.enable');
  const many = count.toLocaleString('en-US');
  const shown = count > PAGE_ROWS ? `${PAGE_ROWS} / ${count}` : String(count);
  try {
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.locator('#splash.hide').waitFor({ state: 'attached', timeout: 20000 });
    await page.waitForFunction((want) => document.getElementById('session-count').textContent === want, shown, { timeout: 20000 });
    await sleep(500);

    // The page's own refreshes, traced, while the shown sessions heartbeat.
    const stopBeats = heartbeating(port, sleep);
    const first = bytes.length;
    await browser.startTracing(page, { categories: TRACE_CATEGORIES });
    await sleep(refreshes * REFRESH_MS + 1000);
    const trace = readTrace(await browser.stopTracing());
    await stopBeats();
    const tableAsks = trace.sends.filter((s) => s.url.includes('/api/presence/sessions?'));
    // A refresh starts with its first request (summary, sessions and logs go out together).
    const starts = tableAsks.map((s) => Math.min(...trace.sends.filter((o) => Math.abs(o.ts - s.ts) < 100).map((o) => o.ts)));
    const longest = longestAfter(starts, trace.tasks, REFRESH_MS);
    const seen = bytes.slice(first);
    const tableBytes = seen.filter((b) => b.url.pathname === '/api/presence/sessions').map((b) => b.bytes);
    const cycleBytes = seen.filter((b) => b.url.pathname !== '/api/server/gpus').reduce((s, b) => s + b.bytes, 0) / Math.max(tableBytes.length, 1);
    const heap = await cdp.send('Runtime.getHeapUsage');
    await cdp.send('HeapProfiler.collectGarbage');
    const kept = await cdp.send('Runtime.getHeapUsage');

    const worst = max(longest);
    record({ group: 'console', name: `console page, ${many} sessions: longest main-thread task per refresh (${longest.length} refreshes: ${longest.map((v) => fmt(v)).join(', ')} ms)`,
      value: worst, unit: 'ms', target: '< 50 ms', ratio: worst / 50, pass: worst < 50 && longest.length >= refreshes - 1 });
    const most = max(tableBytes) / 1024;
    record({ group: 'console', name: `console page, ${many} sessions: bytes of the session table's request per refresh, largest of ${tableBytes.length} (whole refresh with summary and logs ${fmt(cycleBytes / 1024)} KB)`,
      value: most, unit: 'KB', target: '< 100 KB', ratio: most / 100, pass: most < 100 && tableBytes.length > 0 });
    const mb = heap.usedSize / (1024 * 1024);
    record({ group: 'console', name: `console page, ${many} sessions: JS heap used after ${longest.length} refreshes (${fmt(kept.usedSize / (1024 * 1024))} MB after a collection)`,
      value: mb, unit: 'MB', target: '< 30 MB', ratio: mb / 30, pass: mb < 30 });

    // Paging and searching, traced the same way from the requests they send.
    await browser.startTracing(page, { categories: TRACE_CATEGORIES });
    const pages = Math.min(steps, Math.ceil(count / PAGE_ROWS) - 1);
    for (let i = 0; i < pages; i++) {
      const before = await page.textContent('#session-rows td');
      await page.click('#session-more');
      await page.waitForFunction((id) => document.querySelector('#session-rows td').textContent !== id, before);
    }
    await page.fill('#session-search', 'workstation-777');
    await page.waitForFunction(() => document.querySelector('#session-rows td.name')?.textContent.startsWith('workstation-777'));
    await sleep(300);
    const paged = readTrace(await browser.stopTracing());
    const stepAsks = paged.sends.filter((s) => /\/api\/presence\/sessions\?.*after=/.test(s.url)).map((s) => s.ts);
    const searchAsks = paged.sends.filter((s) => /\/api\/presence\/sessions\?.*q=/.test(s.url)).map((s) => s.ts);
    const stepLongest = max(longestAfter(stepAsks, paged.tasks, 1000));
    const searchLongest = max(longestAfter(searchAsks, paged.tasks, 1000));
    const both = Math.max(stepLongest, searchLongest);
    record({ group: 'console', name: `console page, ${many} sessions: longest main-thread task of a 更多 step (${stepAsks.length} steps, ${fmt(stepLongest)} ms) or a search (${fmt(searchLongest)} ms)`,
      value: both, unit: 'ms', target: '< 50 ms', ratio: both / 50, pass: both < 50 && stepAsks.length >= pages && searchAsks.length > 0 });
  } finally {
    await context.close();
  }
}
