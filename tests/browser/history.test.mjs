// The console's last-hour lines (host memory, each GPU's utilisation) drawn from
// /api/server/history: against a real server fed by the stand-in NVML library whose figures change
// between 5 s slots, a real server without any GPU, and crafted answers (a whole hour, gaps in the
// host line, failed and unusable answers) where the server cannot be made to give them on demand.
// The live tests wait on the server's real 5 s slots, a few of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, renameSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import {
  startProgram, startServer, launchBrowser, openPage, api, eventually, sleep, tempDir, removeTempDirs,
  pathWithoutNvidiaSmi, screenshot, binDir, screenshotDir,
} from './lib/harness.mjs';

const fakeNvmlDir = resolve(binDir, '..', 'fake-nvml');
const MiB = 1024 * 1024;
const STEP = 5;
const PAD = 6; // viewBox units the page keeps above the scale's top and below zero

let browser;
const programs = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await Promise.all(programs.map((p) => p.stop()));
  removeTempDirs();
});

// ---- reading the picture ----

// Every trend row as drawn: its texts, the slots it covers and the line's runs of [x, y] points.
const drawn = (page) => page.evaluate(() => {
  const trend = (root) => {
    const svg = root.querySelector('svg');
    return {
      name: root.querySelector('.trend-label b').textContent,
      sub: root.querySelector('.trend-label span').textContent,
      value: root.querySelector('.trend-value').textContent,
      start: Number(svg.getAttribute('data-start')),
      slots: Number(svg.getAttribute('data-slots')),
      viewBox: svg.getAttribute('viewBox'),
      d: root.querySelector('.trend-line').getAttribute('d') || '',
    };
  };
  const gpuList = document.getElementById('gpu-trends');
  return {
    host: [...document.querySelectorAll('#host-trends .trend')].map(trend),
    gpus: [...gpuList.querySelectorAll('.trend')].map(trend),
    gpuListShown: getComputedStyle(gpuList).display !== 'none',
    gpuListHeight: gpuList.getBoundingClientRect().height,
    gpuLive: document.getElementById('gpu-live').textContent,
  };
});

// A path's subpaths as arrays of [x, y]; a lone point is drawn "M x y h0".
function runsOf(d) {
  return d.split('M').filter(Boolean).map((sub) => sub.replace(/h0$/, '').split('L').map((p) => p.split(' ').map(Number)));
}

// What a series should look like: one run per stretch without null, y from 0 (top) to 100 (zero).
function expectedRuns(series, top) {
  const runs = [];
  let run = null;
  series.forEach((v, i) => {
    if (v === null) {
      run = null;
      return;
    }
    if (!run) runs.push((run = []));
    run.push([i, 100 - (Math.min(Math.max(v / top, 0), 1) * 100)]);
  });
  return runs;
}

function assertRuns(got, want, what) {
  assert.equal(got.length, want.length, `${what}: ${got.length} runs, want ${want.length}`);
  got.forEach((run, r) => {
    assert.deepEqual(run.map((p) => p[0]), want[r].map((p) => p[0]), `${what}: slots of run ${r}`);
    run.forEach(([x, y], k) => assert.ok(Math.abs(y - want[r][k][1]) <= 0.01, `${what}: slot ${x} at y ${y}, want ${want[r][k][1]}`));
  });
}

// The inside of a trend's plot (its border excluded) on the screen, and where slot i at height y
// of the viewBox lies in it.
function plotBox(trend) {
  return trend.locator('.trend-plot').evaluate((p) => {
    const r = p.getBoundingClientRect();
    return { x: r.left + p.clientLeft, y: r.top + p.clientTop, width: p.clientWidth, height: p.clientHeight };
  });
}

function pointAt(box, slots, i, y) {
  const width = Math.max(slots - 1, 1);
  return { x: box.x + (i / width) * box.width, y: box.y + ((y + PAD) / (100 + 2 * PAD)) * box.height };
}

// hh:mm:ss of a Unix time in a time zone (undefined: this machine's, which the browser shares).
const clockOf = (seconds, timeZone) => new Date(seconds * 1000).toLocaleTimeString('en-GB', {
  timeZone, hourCycle: 'h23', hour: '2-digit', minute: '2-digit', second: '2-digit',
});

// Hovers slot `aim` of the trend; answers the slot the tip names (by its local time), the tip's
// time and value text, and the dot's centre (null when hidden).
async function hover(page, trend, { start, slots }, aim, timeZone) {
  await trend.scrollIntoViewIfNeeded();
  const box = await plotBox(trend);
  const at = pointAt(box, slots, aim, 50);
  await page.mouse.move(at.x, at.y);
  const shown = await trend.evaluate((root) => {
    const tip = root.querySelector('.trend-tip');
    const dot = root.querySelector('.trend-dot');
    const r = dot.getBoundingClientRect();
    return {
      tip: getComputedStyle(tip).display === 'none' ? null : tip.textContent,
      dot: getComputedStyle(dot).display === 'none' ? null : { x: r.left + r.width / 2, y: r.top + r.height / 2 },
    };
  });
  assert.ok(shown.tip, 'a tip under the pointer');
  const [time, ...rest] = shown.tip.split(' · ');
  const slot = Array.from({ length: slots }, (_, i) => i).find((i) => clockOf(start + i * STEP, timeZone) === time);
  assert.ok(slot !== undefined, `the tip's time ${time} is a slot's`);
  assert.ok(Math.abs(slot - aim) <= 4, `aimed at slot ${aim}, the tip names ${slot}`);
  return { slot, time, value: rest.join(' · '), dot: shown.dot, box };
}

function assertDotOn(dot, box, slots, slot, y) {
  const want = pointAt(box, slots, slot, y);
  assert.ok(dot, 'the dot is shown');
  assert.ok(Math.abs(dot.x - want.x) <= 1.5 && Math.abs(dot.y - want.y) <= 1.5,
    `dot at ${dot.x},${dot.y}, the point at ${want.x},${want.y}`);
}

const utilY = (v) => 100 - v;

// ---- a real server and the stand-in library ----

// Replaced in one step, so that a reading never sees half a file.
function writeAtomically(file, body) {
  writeFileSync(`${file}.tmp`, body);
  renameSync(`${file}.tmp`, file);
}

async function history(base) {
  const r = await api(base, 'GET', '/api/server/history');
  assert.equal(r.status, 200);
  return r.json;
}

// Waits until a slot after `after` that has ended (not the current one) matches; its index.
async function slotWhere(base, after, matches, what) {
  let found;
  await eventually(async () => {
    const h = await history(base);
    const last = h.host.mem_used_mb.length - 1;
    found = undefined;
    for (let i = after + 1; i < last && found === undefined; i++) if (h.gpus[0] && matches(h.gpus[0], i)) found = i;
    assert.ok(found !== undefined, `${what} in an ended slot`);
  }, { timeout: 20000, interval: 250 });
  return found;
}

test('a real server with two GPUs: one line each and one for memory, following the readings, a failed reading a gap', async () => {
  assert.ok(existsSync(join(fakeNvmlDir, 'libnvidia-ml.so.1')), `no stand-in library in ${fakeNvmlDir}`);
  const dir = tempDir('vesk-history-page-');
  const devicesFile = join(dir, 'devices');
  // name|total bytes|used bytes|util|temp, "!" failing that call; GPU B changes beside A.
  const devices = (a, b) => `GPU A|${16 * 1024 * MiB}|${a.used * MiB}|${a.util}|${a.temp};GPU B|${8 * 1024 * MiB}|${b * MiB}|${b}|${30 + b / 10}`;
  const steps = [
    { a: { util: 10, used: 100, temp: 40 }, b: 30, matches: (g, i) => g.util[i] === 10 },
    { a: { util: 80, used: 800, temp: 41 }, b: 30, matches: (g, i) => g.util[i] === 80 },
    // the utilisation cannot be read for a while: a gap in A's line, its other figures still there
    { a: { util: '!', used: 500, temp: 42 }, b: 60, matches: (g, i) => g.util[i] === null && g.used_mb[i] === 500 },
    { a: { util: 45, used: 450, temp: 43 }, b: 20, matches: (g, i) => g.util[i] === 45 },
  ];
  writeAtomically(devicesFile, devices(steps[0].a, steps[0].b));
  const srv = await startProgram('server', {
    env: { PATH: pathWithoutNvidiaSmi(), LD_LIBRARY_PATH: fakeNvmlDir, VESK_GPU_SOURCE: '', FAKE_NVML_DEVICES: `@${devicesFile}` },
  });
  programs.push(srv);

  // The page's own GPU request starts the library; from then on the server samples every slot.
  const page = await openPage(browser, { width: 1280, height: 900 });
  await page.goto(`${srv.base}/`);
  const slotOf = {};
  let after = -1;
  for (const [k, step] of steps.entries()) {
    if (k > 0) writeAtomically(devicesFile, devices(step.a, step.b));
    after = await slotWhere(srv.base, after, step.matches, `step ${k}`);
    slotOf[k] = after;
  }
  // The page has drawn an answer holding every step's ended slot.
  await eventually(async () => {
    const d = await drawn(page);
    assert.equal(d.gpus.length, 2);
    assert.ok(d.gpus[0].slots - 1 > slotOf[3], 'the last step drawn in an ended slot');
  }, { timeout: 15000 });

  // A failed request leaves every line as it was (and holds the picture still for the checks).
  let failed = 0;
  await page.route('**/api/server/history', (route) => {
    failed++;
    return route.abort();
  });
  // (read once a request has failed, so that no answer from before the route is still on its way)
  await eventually(() => assert.ok(failed >= 1), { timeout: 12000 });
  await sleep(300);
  const shown = await drawn(page);
  await eventually(() => assert.ok(failed >= 2), { timeout: 12000 });
  await sleep(300);
  assert.deepEqual(await drawn(page), shown, 'a failed request changed the lines');

  // The drawn slots against the server's own answer; the last drawn slot was current then.
  const h = await history(srv.base);
  const [a, b] = h.gpus;
  assert.equal(shown.gpus[0].start, h.start);
  const ended = (series) => series.slice(0, shown.gpus[0].slots - 1);
  const withoutLast = (runs, slots) => runs.map((r) => r.filter(([x]) => x < slots - 1)).filter((r) => r.length > 0);
  assert.deepEqual(shown.gpus.map((g) => [g.name, g.sub.startsWith('UTIL % · ')]), [['GPU0 GPU A', true], ['GPU1 GPU B', true]]);
  assertRuns(withoutLast(runsOf(shown.gpus[0].d), shown.gpus[0].slots), expectedRuns(ended(a.util), 100), 'GPU A');
  assertRuns(withoutLast(runsOf(shown.gpus[1].d), shown.gpus[1].slots), expectedRuns(ended(b.util), 100), 'GPU B');
  assertRuns(withoutLast(runsOf(shown.host[0].d), shown.host[0].slots), expectedRuns(ended(h.host.mem_used_mb), h.host.mem_total_mb), 'host memory');
  assert.ok(h.host.mem_used_mb.filter((v) => v !== null).length >= 4, 'the host sampled every slot');

  // A's points: 80 above 10 above nothing, the unread slot no point at all but a break.
  const pointsA = runsOf(shown.gpus[0].d).flat();
  const yAt = (slot) => pointsA.find(([x]) => x === slot)?.[1];
  assert.ok(yAt(slotOf[1]) < yAt(slotOf[0]) && yAt(slotOf[0]) < 100, `80 at y ${yAt(slotOf[1])}, 10 at y ${yAt(slotOf[0])}`);
  assert.equal(yAt(slotOf[2]), undefined, 'no point where the utilisation was not read');
  const runOf = (slot) => runsOf(shown.gpus[0].d).findIndex((r) => r.some(([x]) => x === slot));
  assert.ok(runOf(slotOf[3]) > runOf(slotOf[1]), 'the line breaks at the gap');

  // Beside each line its current figures: the last step's.
  assert.equal(shown.gpus[0].value, '45% · 450/16384 MB · 43°C');
  assert.equal(shown.gpus[1].value, '20% · 20/8192 MB · 32°C');
  const memNow = h.host.mem_used_mb.slice(0, shown.host[0].slots).filter((v) => v !== null).at(-1);
  assert.match(shown.host[0].value, /^\d+ \/ \d+ MB$/);
  assert.equal(shown.host[0].value.split(' / ')[1], `${h.host.mem_total_mb} MB`);
  assert.ok(Math.abs(Number(shown.host[0].value.split(' / ')[0]) - memNow) <= memNow * 0.2, `${shown.host[0].value} near ${memNow}`);

  // Hovering: the slot's local time and figures, the dot on the line; in the gap no dot.
  const rowA = page.locator('#gpu-trends .trend').first();
  // (a few slots across the plot: the pointer on a slot's x is on that slot)
  const at80 = await hover(page, rowA, shown.gpus[0], slotOf[1]);
  assert.equal(at80.slot, slotOf[1]);
  assert.equal(at80.value, '80% · 800 MB · 41°C');
  assertDotOn(at80.dot, at80.box, shown.gpus[0].slots, at80.slot, utilY(80));
  const atGap = await hover(page, rowA, shown.gpus[0], slotOf[2]);
  assert.equal(atGap.slot, slotOf[2]);
  assert.equal(atGap.value, '— · 500 MB · 42°C', 'the unread utilisation, the figures that were read');
  assert.equal(atGap.dot, null, 'no dot where there is no point');
  await screenshot(page, 'history-live-1280');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a real server without any GPU: the memory line, no GPU lines, the GPU line keeps its text', async () => {
  const srv = await startServer(); // no nvidia-smi on PATH, the tool forced as the source
  programs.push(srv);
  const page = await openPage(browser, { width: 1280, height: 900 });
  await page.goto(`${srv.base}/`);
  await eventually(async () => {
    const d = await drawn(page);
    assert.equal(d.host.length, 1);
    assert.ok(d.host[0].slots >= 2 && runsOf(d.host[0].d).flat().length >= 1, 'memory drawn');
    assert.equal(d.gpuLive, 'nvidia-smi 未发现');
  }, { timeout: 15000 });
  const d = await drawn(page);
  const h = await history(srv.base);
  assert.deepEqual(h.gpus, []);
  assert.deepEqual({ gpus: d.gpus, shown: d.gpuListShown, height: d.gpuListHeight }, { gpus: [], shown: false, height: 0 });
  assert.equal(d.host[0].name, '内存');
  const ended = h.host.mem_used_mb.slice(0, d.host[0].slots - 1);
  const drawnEnded = runsOf(d.host[0].d).map((r) => r.filter(([x]) => x < d.host[0].slots - 1)).filter((r) => r.length);
  assertRuns(drawnEnded, expectedRuns(ended, h.host.mem_total_mb), 'host memory');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// ---- crafted answers: a whole hour, gaps, failures ----

const ZONE = 'Asia/Shanghai'; // the page's time zone here
const START = Date.UTC(2025, 0, 2, 1, 0, 0) / 1000; // 09:00:00 there
const SLOTS = 720;
const slotsOf = (fn) => Array.from({ length: SLOTS }, (_, i) => fn(i));
const wave = (i, base, amp, period, amp2 = 0, period2 = 1) => Math.round(base + amp * Math.sin(i / period) + amp2 * Math.sin(i / period2));
const within = (lo, hi, v) => Math.min(hi, Math.max(lo, v));
const gapAt = (i, from, to) => i >= from && i <= to;

function hourAnswer() {
  // GPU0's reading failed for 75 s; GPU1's current slot not read yet; the host missed 100 s and
  // has one sample alone between gaps.
  const failed0 = (i) => gapAt(i, 400, 414);
  const gpu0 = {
    index: 0, memory_mb: 32768, name: 'Tesla V100-SXM2-32GB',
    temp: slotsOf((i) => (failed0(i) ? null : wave(i, 62, 9, 45))),
    used_mb: slotsOf((i) => (failed0(i) ? null : within(0, 32768, wave(i, 18000, 9000, 60, 1500, 9)))),
    util: slotsOf((i) => (failed0(i) ? null : within(0, 100, wave(i, 55, 35, 40, 8, 7)))),
  };
  const gpu1 = {
    index: 1, memory_mb: 16384, name: 'Tesla P100-PCIE-16GB',
    temp: slotsOf((i) => (i === SLOTS - 1 ? null : wave(i, 44, 4, 80))),
    used_mb: slotsOf((i) => (i === SLOTS - 1 ? null : wave(i, 4200, 1500, 110))),
    util: slotsOf((i) => (i === SLOTS - 1 ? null : within(0, 100, wave(i, 22, 16, 90, 5, 11)))),
  };
  const hostGap = (i) => gapAt(i, 300, 319) || i === 499 || i === 501;
  return {
    gpus: [gpu0, gpu1],
    host: {
      disk_free_mb: slotsOf(() => 120000),
      mem_total_mb: 24104,
      mem_used_mb: slotsOf((i) => (hostGap(i) ? null : wave(i, 9800, 2600, 120, 300, 13) + i * 4)),
    },
    ok: true, start: START, step: STEP,
  };
}

const gpusAnswer = (h) => ({
  available: true,
  gpus: h.gpus.map((g) => ({
    index: g.index, memory_mb: g.memory_mb, name: g.name,
    temp: g.temp.filter((v) => v !== null).at(-1), used_mb: g.used_mb.filter((v) => v !== null).at(-1), util: g.util.filter((v) => v !== null).at(-1),
  })),
  ok: true,
});

const summaryAnswer = (h) => ({
  disk_free_gb: 117, hostname: 'gpu-node-01', memory_total_mb: h.host.mem_total_mb,
  memory_used_pct: Math.round((h.host.mem_used_mb.at(-1) / h.host.mem_total_mb) * 100), ok: true, uptime_sec: 93784,
});

test('an hour of crafted answers: gaps and a lone sample, the local time on hover, failed answers, the GPUs leaving', async () => {
  const srv = await startServer();
  programs.push(srv);
  const hour = hourAnswer();
  let answer = (route) => route.fulfill({ json: hour });
  let served = 0;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: ZONE });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.route('**/api/server/history', async (route) => {
    await answer(route);
    served++;
  });
  // The GPU line and the host panel tell the same story as the lines, for the pictures.
  await page.route('**/api/server/gpus', (route) => route.fulfill({ json: gpusAnswer(hour) }));
  await page.route('**/api/server/summary', (route) => route.fulfill({ json: summaryAnswer(hour) }));
  await page.clock.install();
  await page.goto(`${srv.base}/`);
  await page.clock.runFor(2000); // the splash goes
  const next = async () => {
    const seen = served;
    await page.clock.runFor(5000);
    await eventually(() => assert.ok(served > seen, 'the page asked again'));
    await sleep(300); // let the page digest the answer before looking
  };

  await eventually(async () => assert.equal((await drawn(page)).gpus.length, 2));
  const d = await drawn(page);
  const [g0, g1] = hour.gpus;
  assert.deepEqual(d.gpus.map((g) => [g.name, g.sub, g.value, g.viewBox, g.start, g.slots]), [
    ['GPU0 Tesla V100-SXM2-32GB', 'UTIL % · 60 MIN', `${g0.util[719]}% · ${g0.used_mb[719]}/32768 MB · ${g0.temp[719]}°C`, '0 -6 719 112', START, SLOTS],
    // the current slot not read yet: the figures of the slot before it
    ['GPU1 Tesla P100-PCIE-16GB', 'UTIL % · 60 MIN', `${g1.util[718]}% · ${g1.used_mb[718]}/16384 MB · ${g1.temp[718]}°C`, '0 -6 719 112', START, SLOTS],
  ]);
  assert.deepEqual([d.host[0].name, d.host[0].sub, d.host[0].value], ['内存', 'MEM · 60 MIN', `${hour.host.mem_used_mb[719]} / 24104 MB`]);
  assertRuns(runsOf(d.gpus[0].d), expectedRuns(g0.util, 100), 'GPU0');
  assertRuns(runsOf(d.gpus[1].d), expectedRuns(g1.util, 100), 'GPU1');
  const hostRuns = runsOf(d.host[0].d);
  assertRuns(hostRuns, expectedRuns(hour.host.mem_used_mb, 24104), 'host memory');
  assert.deepEqual(hostRuns.map((r) => [r[0][0], r.at(-1)[0]]), [[0, 299], [320, 498], [500, 500], [502, 719]]);
  assert.match(d.host[0].d, /M500 [\d.]+h0/, 'the lone sample is a dot');
  assert.equal(runsOf(d.gpus[0].d).flat().filter(([x]) => x >= 400 && x <= 414).length, 0, 'no point in the failed reading');

  // Hover: the slot's local time (UTC+8 here) and figures; in a gap the time and 无数据, no dot.
  const rows = { gpu0: page.locator('#gpu-trends .trend').first(), host: page.locator('#host-trends .trend') };
  const onGpu = await hover(page, rows.gpu0, d.gpus[0], 100, ZONE);
  assert.match(onGpu.time, /^09:0[78]:\d\d$/);
  assert.equal(onGpu.value, `${g0.util[onGpu.slot]}% · ${g0.used_mb[onGpu.slot]} MB · ${g0.temp[onGpu.slot]}°C`);
  assertDotOn(onGpu.dot, onGpu.box, SLOTS, onGpu.slot, utilY(g0.util[onGpu.slot]));
  const inGap = await hover(page, rows.gpu0, d.gpus[0], 407, ZONE);
  assert.deepEqual([inGap.value, inGap.dot], ['无数据', null]);
  const onHost = await hover(page, rows.host, d.host[0], 600, ZONE);
  assert.equal(onHost.value, `${hour.host.mem_used_mb[onHost.slot]} MB`);
  assertDotOn(onHost.dot, onHost.box, SLOTS, onHost.slot, 100 - (hour.host.mem_used_mb[onHost.slot] / 24104) * 100);
  const hostGap = await hover(page, rows.host, d.host[0], 310, ZONE);
  assert.deepEqual([hostGap.value, hostGap.dot], ['无数据', null]);
  await page.mouse.move(2, 2);
  assert.equal(await page.locator('.trend-tip:not(.hidden), .trend-dot:not(.hidden)').count(), 0, 'tip and dot go with the pointer');

  // Pictures with the pointer on GPU0, and the page within the window at each width.
  const panelBottom = (selector) => page.evaluate((s) => document.querySelector(s).closest('.panel').getBoundingClientRect().bottom + window.scrollY, selector);
  // A window tall enough for both panels (a full-page picture would leave the sticky sidebar behind).
  await page.setViewportSize({ width: 1280, height: Math.ceil(await panelBottom('#host-trends')) + 12 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await hover(page, rows.gpu0, d.gpus[0], 560, ZONE);
  await screenshot(page, 'console-history-desktop');
  for (const width of [1280, 900, 700]) {
    await page.setViewportSize({ width, height: 900 });
    const fit = await page.evaluate(() => {
      const panelOf = (n) => n.closest('.panel').getBoundingClientRect();
      return {
        overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        plots: [...document.querySelectorAll('.trend-plot')].map((p) => Math.round(p.getBoundingClientRect().width)),
        valuesInside: [...document.querySelectorAll('.trend-value')].every((v) => v.getBoundingClientRect().right <= panelOf(v).right - 10),
        // values of other widths beside them: the GPU lines still start and end together
        gpuPlotEdges: new Set([...document.querySelectorAll('#gpu-trends .trend-plot')].map((p) => {
          const r = p.getBoundingClientRect();
          return `${Math.round(r.left)}-${Math.round(r.right)}`;
        })).size,
      };
    });
    assert.equal(fit.overflow, 0, `width ${width}: the page fits the window`);
    assert.ok(fit.plots.length === 3 && fit.plots.every((w) => w >= 100), `width ${width}: plots ${fit.plots}`);
    assert.ok(fit.valuesInside, `width ${width}: the values stay inside their panels`);
    assert.equal(fit.gpuPlotEdges, 1, `width ${width}: the GPU lines line up`);
    if (width === 700) {
      await page.evaluate(() => window.scrollTo(0, 0));
      await hover(page, rows.gpu0, d.gpus[0], 560, ZONE);
      await screenshot(page, 'console-history-narrow', { fullPage: true, clip: { x: 0, y: 0, width, height: Math.ceil(await panelBottom('#gpu-trends')) + 12 } });
    }
  }
  await page.mouse.move(2, 2);

  // Failed and unusable answers leave the lines as they are.
  const still = await drawn(page);
  const failures = {
    'status 500': (route) => route.fulfill({ status: 500, json: { ok: false } }),
    'network failure': (route) => route.abort(),
    'not JSON': (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'oops' }),
    'ok false': (route) => route.fulfill({ json: { ...hour, ok: false } }),
    'arrays of other lengths': (route) => route.fulfill({ json: { ...hour, gpus: [{ ...g0, util: g0.util.slice(1) }] } }),
    'a figure not a number': (route) => route.fulfill({ json: { ...hour, host: { ...hour.host, mem_used_mb: ['1', ...hour.host.mem_used_mb.slice(1)] } } }),
  };
  for (const [name, failure] of Object.entries(failures)) {
    answer = failure;
    await next();
    assert.deepEqual(await drawn(page), still, name);
  }

  // An answer without GPUs: their rows go, the list leaves no empty box; memory drawn anew.
  const fresh = { ...hour, gpus: [], host: { ...hour.host, mem_used_mb: [7000, null, 7100] }, start: START + 3595 };
  answer = (route) => route.fulfill({ json: fresh });
  await next();
  const gone = await drawn(page);
  assert.deepEqual({ gpus: gone.gpus, shown: gone.gpuListShown, height: gone.gpuListHeight }, { gpus: [], shown: false, height: 0 });
  assert.deepEqual([gone.host[0].sub, gone.host[0].value, gone.host[0].slots], ['MEM · 10 S', '7100 / 24104 MB', 3]);
  assertRuns(runsOf(gone.host[0].d), expectedRuns(fresh.host.mem_used_mb, 24104), 'host memory after');
  assert.deepEqual(errors, []);
  await context.close();
  console.log(`# screenshots in ${screenshotDir}`);
});
