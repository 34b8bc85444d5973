#!/usr/bin/env node
// `make bench`: measures the release binaries (build-release/bin) against their figures and writes
// build-release/bench-results.md (and .json). All load goes to 127.0.0.1 only; every step is
// bounded in time. BENCH_QUICK=1 shortens every step (for trying the driver, not for figures);
// BENCH_EXTRA=console_page[,gpu…] runs only those modules of bench/extra/ and writes their rows to
// build-release/bench-results-extra.md. BENCH_FLEET=200 sets the fleet's size in
// bench/extra/fleet_restart.mjs.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, chmodSync, rmSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import net from 'node:net';
import http from 'node:http';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..');
// BENCH_BUILD_DIR: another release tree to measure (and write the results into).
const buildDir = process.env.BENCH_BUILD_DIR ? resolve(process.env.BENCH_BUILD_DIR) : join(repo, 'build-release');
const binDir = join(buildDir, 'bin');
const work = join(buildDir, 'bench');
const quick = process.env.BENCH_QUICK === '1';
const wrkSeconds = quick ? 1 : 4;
const rounds = quick ? 1 : 2;
const idleSeconds = quick ? 10 : 60;
const onlyExtras = process.env.BENCH_EXTRA ? process.env.BENCH_EXTRA.split(',').map((n) => n.trim()) : null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];

process.on('exit', () => {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill(c.quitSignal || 'SIGKILL');
    // A group's last members (nginx's worker) go with it.
    else if (c.group && groupAlive(c)) process.kill(-c.pid, 'SIGKILL');
  }
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

function say(text) {
  process.stdout.write(`bench: ${text}\n`);
}

// ---- processes -------------------------------------------------------------------------------

function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// detached: the program and what it starts form a process group of their own, which stop() waits
// out (nginx's worker outlives its master by a moment).
function start(exe, args, env = {}, { detached = false } = {}) {
  const proc = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached });
  proc.group = detached;
  proc.stdout.on('data', () => {});
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  proc.errText = () => err;
  children.push(proc);
  return proc;
}

function groupAlive(proc) {
  try {
    process.kill(-proc.pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function stop(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    const gone = new Promise((r) => proc.once('exit', r));
    proc.kill(proc.quitSignal || 'SIGKILL');
    await gone;
  }
  if (!proc.group) return;
  const deadline = Date.now() + 10000;
  while (groupAlive(proc) && Date.now() < deadline) await sleep(20);
  if (groupAlive(proc)) process.kill(-proc.pid, 'SIGKILL');
}

// One GET on a fresh connection; resolves with { status, body, ms } or rejects.
function get(port, path, { method = 'GET', body, timeoutMs = 10000 } = {}) {
  return new Promise((res, rej) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port, path, method, agent: false }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () =>
        res({ status: r.statusCode, body: Buffer.concat(chunks).toString(), ms: Number(process.hrtime.bigint() - t0) / 1e6 }),
      );
      r.on('error', rej);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`timeout ${path}`)));
    req.on('error', rej);
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

async function waitHealth(port, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      if ((await get(port, '/health')).status === 200) return;
    } catch {}
    await sleep(5);
  }
  throw new Error(`no /health on ${port}`);
}

function cacheEnv() {
  const dir = join(work, 'cache');
  mkdirSync(dir, { recursive: true });
  return { XDG_CACHE_HOME: dir };
}

async function startProgram(role, env = {}) {
  const port = await freePort();
  const proc = start(join(binDir, role), ['--no-browser', `--port=${port}`], { ...cacheEnv(), ...env });
  await waitHealth(port);
  return { proc, port };
}

// ---- /proc figures ---------------------------------------------------------------------------

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Number(m[1]);
}

// CPU time of every thread of the process, in nanoseconds (/proc/<pid>/task/*/schedstat).
function cpuNs(pid) {
  const per = new Map();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      per.set(t, Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]));
    } catch {}
  }
  return per;
}

// CPU used between two cpuNs samples; a thread that ended in between makes the figure a lower
// bound, so that is reported as well.
function cpuDelta(a, b) {
  let ns = 0;
  let lost = 0;
  for (const [t, v] of b) ns += v - (a.get(t) ?? 0);
  for (const t of a.keys()) if (!b.has(t)) lost++;
  return { ms: ns / 1e6, lostThreads: lost };
}

// ---- wrk -------------------------------------------------------------------------------------

function wrk(url, script, { seconds = wrkSeconds, connections = 50, threads = 2, args = [] } = {}) {
  const r = spawnSync(
    'wrk',
    [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, '--timeout', '5s', '-s', join(here, 'wrk', script), url,
      ...(args.length ? ['--', ...args] : [])],
    { encoding: 'utf8', timeout: (seconds + 30) * 1000 },
  );
  const line = (r.stdout || '').split('\n').find((l) => l.startsWith('WRKJSON '));
  if (!line) throw new Error(`wrk gave no figures for ${url}:\n${r.stdout}\n${r.stderr}`);
  const j = JSON.parse(line.slice(8));
  j.rps = j.requests / (j.duration_us / 1e6);
  return j;
}

// ---- the side-by-side servers -----------------------------------------------------------------

function buildGo() {
  const out = join(work, 'goserver');
  const env = {
    ...process.env,
    GOCACHE: join(buildDir, 'go', 'cache'),
    GOPATH: join(buildDir, 'go', 'path'),
    GOPROXY: 'off',
    GOFLAGS: '',
    CGO_ENABLED: '0',
  };
  execFileSync('go', ['build', '-o', out, '.'], { cwd: join(here, 'goserver'), env, stdio: 'inherit' });
  return out;
}

async function startGo(exe) {
  const port = await freePort();
  const proc = start(exe, ['-port', String(port), '-sessions', '100']);
  await waitHealth(port);
  return { proc, port };
}

async function startNginx(files) {
  const port = await freePort();
  const dir = join(work, 'nginx');
  rmSync(dir, { recursive: true, force: true });
  const root = join(dir, 'root');
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), bytes);
  }
  for (const t of ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(join(dir, 'tmp', t), { recursive: true });
  const user = os.userInfo();
  const conf = `# Generated by bench/run.mjs: static copies of the two answers, loopback only.
${user.uid === 0 ? `user ${user.username};` : ''}
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nodelay on;
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  client_body_temp_path ${dir}/tmp/client_body;
  proxy_temp_path ${dir}/tmp/proxy;
  fastcgi_temp_path ${dir}/tmp/fastcgi;
  uwsgi_temp_path ${dir}/tmp/uwsgi;
  scgi_temp_path ${dir}/tmp/scgi;
  types { }
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location / { }
  }
}
`;
  writeFileSync(join(dir, 'nginx.conf'), conf);
  const proc = start('nginx', ['-p', dir, '-e', join(dir, 'error.log'), '-c', join(dir, 'nginx.conf')], {}, { detached: true });
  // Its own stop signal: the master then ends its worker, which SIGKILL would leave listening;
  // stop() waits for the whole group.
  proc.quitSignal = 'SIGTERM';
  await waitHealth(port);
  return { proc, port };
}

// ---- measurements ----------------------------------------------------------------------------

const figures = []; // { group, name, value, unit, target, ratio, pass, note }

function record(f) {
  figures.push(f);
  const r = f.ratio === undefined ? '' : ` ratio ${f.ratio.toFixed(2)}`;
  say(`${f.name}: ${fmt(f.value)} ${f.unit} (target ${f.target})${r}${f.pass === undefined ? '' : f.pass ? ' ok' : ' MISSED'}`);
}

function fmt(v) {
  if (typeof v !== 'number') return String(v);
  if (Math.abs(v) >= 1000) return Math.round(v).toLocaleString('en-US');
  if (Math.abs(v) >= 10) return v.toFixed(1);
  return v.toFixed(2);
}

// Starting to the first /health answer, from just before the spawn (bench/startup_probe.cpp
// spawns and polls, so no scripting runtime's own start-up is in the figure).
async function startupTime(role, runs = 7) {
  const port = await freePort();
  const out = execFileSync(join(binDir, 'startup_probe'), [String(runs), String(port), join(binDir, role), '--no-browser', `--port=${port}`],
    { encoding: 'utf8', env: { ...process.env, ...cacheEnv() }, timeout: 60000 });
  const times = out.trim().split('\n').map(Number).sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], max: times[times.length - 1], times };
}

// n requests over `conns` keep-alive connections, round robin over the given makers.
async function load(port, n, conns, makers) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: conns });
  let next = 0;
  async function worker() {
    while (next < n) {
      const i = next++;
      const m = makers[i % makers.length](i);
      await new Promise((res, rej) => {
        const req = http.request({ host: '127.0.0.1', port, path: m.path, method: m.method || 'GET', agent }, (r) => {
          r.resume();
          r.on('end', res);
          r.on('error', rej);
        });
        req.on('error', rej);
        if (m.body !== undefined) req.write(JSON.stringify(m.body));
        req.end();
      });
    }
  }
  await Promise.all(Array.from({ length: conns }, worker));
  agent.destroy();
}

// /health latency on fresh connections every `everyMs` while `during` runs.
async function probeWhile(port, during, everyMs = 20) {
  const lat = [];
  let running = true;
  const prober = (async () => {
    while (running) {
      try {
        lat.push((await get(port, '/health', { timeoutMs: 10000 })).ms);
      } catch {
        lat.push(Infinity);
      }
      await sleep(everyMs);
    }
  })();
  const value = await during();
  running = false;
  await prober;
  lat.sort((a, b) => a - b);
  return { value, count: lat.length, p50: lat[Math.floor(lat.length / 2)], max: lat[lat.length - 1] };
}

async function main() {
  mkdirSync(work, { recursive: true });
  for (const exe of ['server', 'client']) if (!existsSync(join(binDir, exe))) throw new Error(`missing ${binDir}/${exe}: build the release preset first`);
  const started = Date.now();
  say(`machine: ${os.cpus().length} cores, ${os.cpus()[0]?.model ?? '?'}, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  if (onlyExtras) {
    await runExtras(onlyExtras);
    writeResults((Date.now() - started) / 1000, 'bench-results-extra');
    return;
  }

  // Idle CPU: two quiet processes started first and read again at the end (≥ idleSeconds later).
  const idleServer = await startProgram('server');
  const idleClient = await startProgram('client');
  await sleep(1000);
  const idleStart = { t: Date.now(), server: cpuNs(idleServer.proc.pid), client: cpuNs(idleClient.proc.pid) };

  // Start-up.
  for (const role of ['server', 'client']) {
    const s = await startupTime(role);
    record({ group: 'start', name: `${role}: start to first /health (median of 7; max ${fmt(s.max)})`, value: s.median, unit: 'ms',
      target: '< 20 ms', ratio: s.median / 20, pass: s.median < 20 });
  }

  // Throughput: our server, Go net/http and nginx, interleaved, best of the rounds.
  say('building the Go server');
  const goExe = buildGo();
  const ours = await startProgram('server');
  for (let i = 0; i < 100; i++)
    await get(ours.port, '/api/presence/sessions', {
      method: 'POST',
      body: { id: `client-20250301-${100000 + i}`, name: `workstation-${i}`, kind: 'vesk-client' },
    });
  const listBody = (await get(ours.port, '/api/presence/sessions')).body;
  const healthBody = (await get(ours.port, '/health')).body;
  if (JSON.parse(listBody).sessions.length !== 100) throw new Error('expected 100 sessions');
  const go = await startGo(goExe);
  const goList = (await get(go.port, '/api/presence/sessions')).body;
  if (goList.length !== listBody.length) say(`note: Go list answer is ${goList.length} bytes, ours ${listBody.length}`);
  const ngx = await startNginx({ 'health': healthBody, 'api/presence/sessions': listBody });
  const targets = { ours, go, nginx: ngx };
  const paths = ['/health', '/api/presence/sessions'];
  const best = {};
  for (const path of paths) for (const t of Object.keys(targets)) wrk(`http://127.0.0.1:${targets[t].port}${path}`, 'get.lua', { seconds: 1 });
  for (let r = 0; r < rounds; r++)
    for (const path of paths)
      for (const t of Object.keys(targets)) {
        const w = wrk(`http://127.0.0.1:${targets[t].port}${path}`, 'get.lua');
        if (w.errors) say(`note: ${t} ${path}: ${w.errors} errors`);
        const key = `${t} ${path}`;
        if (!best[key] || w.rps > best[key].rps) best[key] = w;
      }
  for (const path of paths) {
    for (const t of Object.keys(targets)) {
      const w = best[`${t} ${path}`];
      record({ group: 'throughput', name: `${path}: ${t} (p50 ${fmt(w.p50_us / 1000)} / p99 ${fmt(w.p99_us / 1000)} / max ${fmt(w.max_us / 1000)} ms)`,
        value: w.rps, unit: 'req/s', target: t === 'ours' ? 'reference' : '', w });
    }
    const o = best[`ours ${path}`].rps;
    const g = best[`go ${path}`].rps;
    const n = best[`nginx ${path}`].rps;
    record({ group: 'ratio', name: `${path}: ours ÷ Go`, value: o / g, unit: '×', target: '≥ 1.2', ratio: o / g / 1.2, pass: o / g >= 1.2 });
    record({ group: 'ratio', name: `${path}: ours ÷ nginx`, value: o / n, unit: '×', target: '≥ 0.95', ratio: o / n / 0.95, pass: o / n >= 0.95 });
  }
  await stop(go.proc);
  await stop(ngx.proc);
  await stop(ours.proc);

  // Resident memory after start and after 10,000 requests.
  {
    const srv = await startProgram('server');
    const cli = await startProgram('client');
    await sleep(300);
    const s0 = rssKiB(srv.proc.pid);
    const c0 = rssKiB(cli.proc.pid);
    await load(srv.port, 10000, 10, [
      () => ({ path: '/health' }),
      (i) => ({ path: '/api/presence/sessions', method: 'POST', body: { id: `rss-${i % 50}`, name: 'host', kind: 'vesk-client' } }),
      (i) => ({ path: `/api/presence/sessions/rss-${i % 50}/heartbeat`, method: 'POST' }),
      () => ({ path: '/api/presence/sessions' }),
      () => ({ path: '/api/server/logs' }),
      () => ({ path: '/' }),
    ]);
    // The client's page polls; one connect/disconnect exercises its outbound side as well.
    await get(cli.port, '/api/client/connect', { method: 'POST', body: { server: `127.0.0.1:${srv.port}` } });
    await load(cli.port, 9998, 10, [
      () => ({ path: '/health' }),
      () => ({ path: '/api/client/status' }),
      () => ({ path: '/api/tray/status' }),
      () => ({ path: '/' }),
    ]);
    await get(cli.port, '/api/client/disconnect', { method: 'POST' });
    await sleep(500);
    const s1 = rssKiB(srv.proc.pid);
    const c1 = rssKiB(cli.proc.pid);
    const mb = (k) => k / 1024;
    for (const [name, v, lim] of [
      ['server RSS after start', s0, 5], ['server RSS after 10,000 requests', s1, 5],
      ['client (headless) RSS after start', c0, 6], ['client (headless) RSS after 10,000 requests', c1, 6],
    ])
      record({ group: 'memory', name, value: mb(v), unit: 'MB', target: `≤ ${lim} MB`, ratio: mb(v) / lim, pass: mb(v) <= lim });
    await stop(srv.proc);
    await stop(cli.proc);
  }

  // Registry over HTTP: 100,000 creates, the list of 100,000, heartbeats.
  {
    const srv = await startProgram('server');
    const base = `http://127.0.0.1:${srv.port}`;
    const c = wrk(`${base}/api/presence/sessions`, 'create.lua', { seconds: wrkSeconds, args: ['2'] });
    record({ group: 'registry', name: `create over HTTP (p99 ${fmt(c.p99_us / 1000)} ms)`, value: c.rps, unit: 'req/s', target: '' });
    // Fill the slots the timed run did not reach, so the table holds exactly 100,000.
    const have = new Set(JSON.parse((await get(srv.port, '/api/presence/sessions', { timeoutMs: 20000 })).body).sessions.map((s) => s.id));
    const missing = [];
    for (let i = 0; i < 100000; i++) {
      const id = `bench-${String(i).padStart(6, '0')}`;
      if (!have.has(id)) missing.push(id);
    }
    if (missing.length) {
      say(`filling ${missing.length} more sessions`);
      await load(srv.port, missing.length, 20, [(i) => ({ path: '/api/presence/sessions', method: 'POST', body: { id: missing[i], name: 'workstation', kind: 'vesk-client' } })]);
    }
    const times = [];
    let count = 0;
    count = JSON.parse((await get(srv.port, '/api/presence/sessions', { timeoutMs: 20000 })).body).sessions.length;
    for (let i = 0; i < 5; i++) {
      // A heartbeat first, so that every list is encoded afresh (the server keeps the answer
      // only until the table changes); curl reads the answer to the end, and its own start-up
      // is not in time_total.
      await get(srv.port, `/api/presence/sessions/bench-${String(i * 7919).padStart(6, '0')}/heartbeat`, { method: 'POST' });
      const t = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total}', `${base}/api/presence/sessions`], { encoding: 'utf8' });
      times.push(Number(t) * 1000);
    }
    times.sort((a, b) => a - b);
    const med = times[2];
    record({ group: 'registry', name: `list of ${count.toLocaleString('en-US')} sessions over HTTP right after a heartbeat (curl, median of 5, whole answer read)`, value: med, unit: 'ms',
      target: '< 100 ms', ratio: med / 100, pass: med < 100 && count === 100000 });
    const h = wrk(`${base}/api/presence/sessions/x/heartbeat`, 'heartbeat.lua', { seconds: wrkSeconds });
    record({ group: 'registry', name: `heartbeat over HTTP, 100,000 sessions (p99 ${fmt(h.p99_us / 1000)} ms)`, value: h.rps, unit: 'req/s', target: '' });
    await stop(srv.proc);
  }
  {
    const exe = join(binDir, 'registry_bench');
    if (existsSync(exe)) {
      say('registry_bench (in process)');
      const jsonOut = join(work, 'registry_bench.json');
      const r = spawnSync(exe, [`--benchmark_min_time=${quick ? 0.05 : 0.3}`, `--benchmark_out=${jsonOut}`, '--benchmark_out_format=json'],
        { encoding: 'utf8', timeout: 180000 });
      if (r.status !== 0) throw new Error(`registry_bench failed:\n${r.stderr}`);
      for (const b of JSON.parse(readFileSync(jsonOut, 'utf8')).benchmarks) {
        const ms = b.real_time * ({ ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[b.time_unit]);
        if (b.name === 'BM_List100k') {
          record({ group: 'registry', name: 'list of 100,000 sessions in process, right after a heartbeat (registry_bench)', value: ms, unit: 'ms', target: '< 100 ms', ratio: ms / 100, pass: ms < 100 });
        } else if (b.name === 'BM_List100kUnchanged') {
          record({ group: 'registry', name: 'list of 100,000 sessions in process, table unchanged (kept answer)', value: ms * 1000, unit: 'µs', target: '' });
        } else if (b.items_per_second) {
          record({ group: 'registry', name: `${b.name.replace(/^BM_/, '').replace('/real_time', '')} in process`, value: b.items_per_second, unit: 'ops/s', target: '' });
        }
      }
    }
  }

  // Slow work never holds up other requests.
  {
    const fake = join(work, 'fake-bin');
    mkdirSync(fake, { recursive: true });
    writeFileSync(join(fake, 'nvidia-smi'), '#!/bin/sh\nsleep 5\necho "0, Slow GPU, 1024, 1, 2, 3"\n');
    chmodSync(join(fake, 'nvidia-smi'), 0o755);
    const srv = await startProgram('server', { PATH: `${fake}:${process.env.PATH}`, VESK_GPU_SOURCE: 'nvidia-smi' });
    const base = await probeWhile(srv.port, () => sleep(1000));
    const slow = await probeWhile(srv.port, () =>
      Promise.all(Array.from({ length: 4 }, () => get(srv.port, '/api/server/gpus', { timeoutMs: 15000 }))));
    record({ group: 'slow', name: `server /health while 4 nvidia-smi runs sleep 5 s (p50 ${fmt(slow.p50)}, idle max ${fmt(base.max)}; ${slow.count} probes)`,
      value: slow.max, unit: 'ms max', target: '< 50 ms', ratio: slow.max / 50, pass: slow.max < 50 });

    const hang = net.createServer(() => {}); // accepts and never answers
    await new Promise((r) => hang.listen(0, '127.0.0.1', r));
    const refused = await freePort();
    const cli = await startProgram('client');
    const during = await probeWhile(cli.port, () =>
      Promise.all([
        get(cli.port, '/api/client/connect', { method: 'POST', body: { server: `127.0.0.1:${hang.address().port}` }, timeoutMs: 15000 }),
        get(cli.port, '/api/client/connect', { method: 'POST', body: { server: `127.0.0.1:${refused}` }, timeoutMs: 15000 }),
        get(cli.port, '/api/client/status'),
      ]));
    const waited = during.value[0].ms;
    record({ group: 'slow', name: `client /health while a connect waits ${fmt(waited / 1000)} s on a silent server (${during.count} probes)`,
      value: during.max, unit: 'ms max', target: '< 50 ms', ratio: during.max / 50, pass: during.max < 50 });
    hang.close();
    await stop(cli.proc);

    // 1,000 connections sending their headers a byte at a time.
    const slowConns = [];
    const opened = Date.now();
    const closedAfter = [];
    const head = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-writer/1.0\r\nAccept: */*\r\n\r\n';
    await Promise.all(Array.from({ length: 1000 }, () => new Promise((res) => {
      const s = net.connect(srv.port, '127.0.0.1');
      const t0 = Date.now();
      let i = 0;
      let timer;
      s.on('connect', () => {
        res();
        timer = setInterval(() => {
          if (i < head.length) s.write(head[i++]);
        }, 150);
      });
      s.on('error', () => {});
      s.on('close', () => {
        clearInterval(timer);
        closedAfter.push(Date.now() - t0);
      });
      s.resume();
      slowConns.push(s);
    })));
    const loris = await probeWhile(srv.port, () => sleep(quick ? 3000 : 6500), 50);
    for (const s of slowConns) s.destroy();
    closedAfter.sort((a, b) => a - b);
    record({ group: 'slow', name: `server /health with 1,000 byte-at-a-time connections (${loris.count} probes)`, value: loris.max, unit: 'ms max',
      target: '< 50 ms', ratio: loris.max / 50, pass: loris.max < 50 });
    if (!quick) {
      const med = closedAfter[Math.floor(closedAfter.length / 2)] / 1000;
      const last = closedAfter[closedAfter.length - 1] / 1000;
      record({ group: 'slow', name: `slow connections closed by the server after (median; last ${fmt(last)} s)`, value: med, unit: 's',
        target: '5 s', ratio: med / 5, pass: med >= 4.9 && last < 6.5 });
    }
    await stop(srv.proc);
  }

  // Heavy bodies and floods: what a hostile local caller can make one request cost.
  {
    const srv = await startProgram('server');
    // The largest body a route accepts, made of what costs a tree reader most: a long array.
    const head = '{"action":"probe","x":[';
    const tail = ']}';
    const items = Math.floor((64 * 1024 - head.length - tail.length + 1) / 2);
    const heavy = head + Array(items).fill('0').join(',') + tail;
    if (heavy.length > 64 * 1024) throw new Error(`heavy body is ${heavy.length} bytes`);
    const poster = async (until) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      let n = 0;
      while (Date.now() < until) {
        await new Promise((res, rej) => {
          const req = http.request({ host: '127.0.0.1', port: srv.port, path: '/api/server/action', method: 'POST', agent,
            headers: { 'Content-Type': 'application/json', 'Content-Length': heavy.length } }, (r) => {
            r.resume();
            r.on('end', res);
          });
          req.on('error', rej);
          req.end(heavy);
        });
        n++;
      }
      agent.destroy();
      return n;
    };
    const until = Date.now() + (quick ? 2000 : 5000);
    const posting = await probeWhile(srv.port, () => Promise.all([poster(until), poster(until)]), 10);
    const posted = posting.value[0] + posting.value[1];
    record({ group: 'limits', name: `server /health while two connections post 64 KiB bodies in a loop (${posted} bodies, p50 ${fmt(posting.p50)} ms; ${posting.count} probes)`,
      value: posting.max, unit: 'ms max', target: '< 50 ms', ratio: posting.max / 50, pass: posting.max < 50 });

    // One connection at a time floods 64 MiB through a chunk extension, a trailer and a header line.
    const idle = rssKiB(srv.proc.pid);
    const floods = [
      `POST /api/server/action HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;`,
      `POST /api/server/action HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: `,
      `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Flood: `,
    ];
    const block = Buffer.alloc(64 * 1024, 'a');
    for (const start of floods)
      await new Promise((res) => {
        const sock = net.connect(srv.port, '127.0.0.1');
        let sent = 0;
        const done = () => {
          sock.destroy();
          res();
        };
        const pump = () => {
          while (!sock.destroyed && sent < 64 << 20) {
            sent += block.length;
            if (!sock.write(block)) return sock.once('drain', pump);
          }
          setTimeout(done, 1000);
        };
        sock.on('close', done);
        sock.on('error', done);
        sock.on('connect', () => {
          sock.write(start);
          pump();
        });
      });
    const status = readFileSync(`/proc/${srv.proc.pid}/status`, 'utf8');
    const peak = Number(/^VmHWM:\s+(\d+)/m.exec(status)[1]);
    const grew = (peak - idle) / 1024;
    record({ group: 'limits', name: `server peak resident memory above idle after 64 MiB floods through a chunk extension, a trailer and a header line (idle ${fmt(idle / 1024)} MB)`,
      value: grew, unit: 'MB', target: '≤ 4 MB', ratio: grew / 4, pass: grew <= 4 });
    await stop(srv.proc);
  }

  await runExtras(null);

  // Idle CPU, read at the end.
  const left = idleStart.t + idleSeconds * 1000 - Date.now();
  if (left > 0) {
    say(`waiting ${Math.ceil(left / 1000)} s more for the idle figures`);
    await sleep(left);
  }
  const span = (Date.now() - idleStart.t) / 1000;
  for (const [role, p] of [['server', idleServer], ['client', idleClient]]) {
    const d = cpuDelta(idleStart[role], cpuNs(p.proc.pid));
    const per60 = (d.ms * 60) / span;
    record({ group: 'idle', name: `${role} idle CPU over ${fmt(span)} s, scaled to 60 s${d.lostThreads ? ` (${d.lostThreads} threads ended: lower bound)` : ''}`,
      value: per60, unit: 'ms', target: '< 10 ms', ratio: per60 / 10, pass: per60 < 10 });
  }
  await stop(idleServer.proc);
  await stop(idleClient.proc);

  writeResults((Date.now() - started) / 1000);
}

// Further figures, each in a module of its own under bench/extra/ exporting `run(ctx)`: all of
// them, or those named (file names without .mjs).
async function runExtras(names) {
  const extraDir = join(here, 'extra');
  const ctx = { record, fmt, say, sleep, start, stop, get, wrk, waitHealth, startProgram, freePort, probeWhile,
    rssKiB, cpuNs, cpuDelta, cacheEnv, binDir, buildDir, work, repo, quick, wrkSeconds, rounds };
  const files = existsSync(extraDir) ? readdirSync(extraDir).filter((f) => f.endsWith('.mjs')).sort() : [];
  for (const name of names ?? []) if (!files.includes(`${name}.mjs`)) throw new Error(`no bench/extra/${name}.mjs`);
  for (const file of files.filter((f) => !names || names.includes(f.slice(0, -'.mjs'.length)))) {
    say(`bench/extra/${file}`);
    await (await import(join(extraDir, file))).run(ctx);
  }
}

function writeResults(seconds, stem = 'bench-results') {
  const lines = [];
  lines.push('# Benchmark results');
  lines.push('');
  lines.push(`${new Date().toISOString()} · ${os.cpus().length} cores (${os.cpus()[0]?.model ?? '?'}) · load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} · ${fmt(seconds)} s`);
  lines.push('');
  lines.push('| figure | measured | target | ratio | |');
  lines.push('|---|---:|---|---:|---|');
  for (const f of figures) {
    const ratio = f.ratio === undefined ? '' : f.ratio.toFixed(2);
    const verdict = f.pass === undefined ? '' : f.pass ? 'ok' : '**missed**';
    lines.push(`| ${f.name} | ${fmt(f.value)} ${f.unit} | ${f.target} | ${ratio} | ${verdict} |`);
  }
  lines.push('');
  lines.push('ratio: measured ÷ target for limits (≤ 1 meets it), (ours ÷ other) ÷ wanted factor for comparisons (≥ 1 meets it).');
  const md = lines.join('\n') + '\n';
  writeFileSync(join(buildDir, `${stem}.md`), md);
  writeFileSync(join(buildDir, `${stem}.json`), JSON.stringify(figures, null, 1));
  process.stdout.write('\n' + md);
  say(`written to ${join(buildDir, `${stem}.md`)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
