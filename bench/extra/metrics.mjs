// What a Prometheus scrape every second costs the server: /health throughput (wrk, keep-alive, 50
// connections) with and without a scraper reading /metrics once a second, interleaved, best round
// of each (three rounds). Also the scrape's own time, so that a slow one shows even where throughput hides it;
// and a scrape with the largest output the GPU tool may give.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';

// The scraper is a process of its own: wrk runs synchronously and holds up this one's event loop.
// It fetches /metrics on a fresh connection every second, as Prometheus would without keep-alive,
// until its standard input closes, then prints { scrapes, maxMs, bytes, failures }.
const SCRAPER = `
const http = require('node:http');
const port = Number(process.argv[1]);
const stats = { scrapes: 0, maxMs: 0, bytes: 0, failures: 0 };
let running = true;
process.stdin.on('end', () => (running = false));
process.stdin.resume();
const once = () => new Promise((done) => {
  const t0 = process.hrtime.bigint();
  const req = http.get({ host: '127.0.0.1', port, path: '/metrics', agent: false }, (r) => {
    let bytes = 0;
    let body = '';
    r.on('data', (c) => { bytes += c.length; body += c; });
    r.on('end', () => {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (r.statusCode !== 200 || !body.includes('vesk_build_info')) stats.failures++;
      stats.scrapes++;
      stats.maxMs = Math.max(stats.maxMs, ms);
      stats.bytes = bytes;
      done();
    });
  });
  req.setTimeout(15000, () => req.destroy(new Error('timeout')));
  req.on('error', () => { stats.failures++; done(); });
});
(async () => {
  for (let first = true; running; first = false) {
    const next = Date.now() + 1000;
    await once();
    if (first) process.stderr.write('ready\\n');
    while (running && Date.now() < next) await new Promise((r) => setTimeout(r, Math.min(50, next - Date.now())));
  }
  process.stdout.write(JSON.stringify(stats));
})();
`;

// Resolves once the first scrape is done, so that the scraper's own start is not in the figure.
async function startScraper(port) {
  const proc = spawn(process.execPath, ['-e', SCRAPER, String(port)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const gone = new Promise((r) => proc.on('exit', r));
  await new Promise((ready) => {
    proc.stderr.on('data', (d) => String(d).includes('ready') && ready());
    gone.then(ready);
  });
  return async () => {
    proc.stdin.end();
    await gone;
    return JSON.parse(out);
  };
}

// A /metrics scrape when the tool prints the most it may: distinct rows up to just under the 1 MiB
// output cap (a scrape once took 127 s of CPU over them). Median and slowest of fresh-connection
// scrapes, the tool's own run included.
async function largestToolOutput(ctx) {
  const { record, fmt, say, startProgram, stop, get, work, quick } = ctx;
  const dir = join(work, 'metrics', 'largest');
  mkdirSync(dir, { recursive: true });
  let out = '';
  let rows = 0;
  for (;;) {
    const line = `${rows}, Bench GPU ${rows}, 40960, 1024, 37, 61\n`;
    if (out.length + line.length >= 1024 * 1024) break;
    out += line;
    rows++;
  }
  writeFileSync(join(dir, 'out.txt'), out);
  writeFileSync(join(dir, 'nvidia-smi'), `#!/bin/sh\nexec /bin/cat "${dir}/out.txt"\n`);
  chmodSync(join(dir, 'nvidia-smi'), 0o755);
  const srv = await startProgram('server', { PATH: `${dir}:${process.env.PATH}`, VESK_GPU_SOURCE: 'nvidia-smi' });
  try {
    const first = await get(srv.port, '/metrics', { timeoutMs: 300000 });
    const gpus = first.body.split('\n').filter((l) => l.startsWith('vesk_gpu_temperature_celsius{')).length;
    if (first.status !== 200 || gpus === 0) {
      say(`metrics: no GPU figures with the largest tool output, skipped (${first.status}, ${fmt(first.ms)} ms)`);
      return;
    }
    const n = quick ? 10 : 50;
    const times = [];
    for (let i = 0; i < n; i++) times.push((await get(srv.port, '/metrics', { timeoutMs: 300000 })).ms);
    times.sort((a, b) => a - b);
    const median = times[Math.floor(n / 2)];
    record({ group: 'metrics', name: `/metrics with the largest tool output (${fmt(rows)} rows, ${fmt(out.length)} bytes; ${gpus} GPUs taken), median of ${n} scrapes (slowest ${fmt(times[n - 1])} ms, the first ${fmt(first.ms)} ms)`,
      value: median, unit: 'ms', target: '< 50 ms', ratio: median / 50, pass: median < 50 && times[n - 1] < 50 });
  } finally {
    await stop(srv.proc);
  }
}

export async function run(ctx) {
  await largestToolOutput(ctx);
  await scrapeCost(ctx);
}

async function scrapeCost(ctx) {
  const { record, fmt, say, startProgram, stop, get, wrk, work, quick, rounds } = ctx;
  // A GPU tool that answers at once, so the scrape reads GPU figures as on a GPU machine.
  const toolDir = join(work, 'metrics', 'fake-bin');
  mkdirSync(toolDir, { recursive: true });
  writeFileSync(join(toolDir, 'nvidia-smi'), '#!/bin/sh\necho "0, Bench GPU, 40960, 1024, 37, 61"\n');
  chmodSync(join(toolDir, 'nvidia-smi'), 0o755);
  const srv = await startProgram('server', { PATH: `${toolDir}:${process.env.PATH}`, VESK_GPU_SOURCE: 'nvidia-smi' });
  try {
    const first = await get(srv.port, '/metrics');
    if (first.status !== 200 || !first.body.includes('vesk_gpu_temperature_celsius')) {
      say(`metrics: no GPU figures in /metrics, skipped:\n${first.body}`);
      return;
    }
    const url = `http://127.0.0.1:${srv.port}/health`;
    const seconds = quick ? 2 : 6;
    wrk(url, 'get.lua', { seconds: 1 });
    const best = { without: null, with: null };
    let scraped = { scrapes: 0, maxMs: 0, bytes: 0, failures: 0 };
    for (let r = 0; r < (quick ? 2 : 3); r++) {
      for (const mode of r % 2 ? ['with', 'without'] : ['without', 'with']) {
        const stopScraper = mode === 'with' ? await startScraper(srv.port) : null;
        const w = wrk(url, 'get.lua', { seconds });
        if (stopScraper) {
          const s = await stopScraper();
          scraped = { scrapes: scraped.scrapes + s.scrapes, maxMs: Math.max(scraped.maxMs, s.maxMs), bytes: s.bytes,
            failures: scraped.failures + s.failures };
        }
        if (w.errors) say(`note: metrics ${mode} scraper: ${w.errors} errors`);
        if (!best[mode] || w.rps > best[mode].rps) best[mode] = w;
      }
    }
    for (const mode of ['without', 'with'])
      record({ group: 'metrics', name: `/health ${mode} a /metrics scrape every second (p50 ${fmt(best[mode].p50_us / 1000)} / p99 ${fmt(best[mode].p99_us / 1000)} / max ${fmt(best[mode].max_us / 1000)} ms)`,
        value: best[mode].rps, unit: 'req/s', target: '' });
    const ratio = best.with.rps / best.without.rps;
    record({ group: 'metrics', name: `/health with ÷ without the scraper (${scraped.scrapes} scrapes of ${fmt(scraped.bytes)} bytes, slowest ${fmt(scraped.maxMs)} ms${scraped.failures ? `, ${scraped.failures} failed` : ''})`,
      value: ratio, unit: '×', target: '≥ 0.95', ratio: ratio / 0.95, pass: ratio >= 0.95 && scraped.failures === 0 });
  } finally {
    await stop(srv.proc);
  }
}
