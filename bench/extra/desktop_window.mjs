// The client's own window on Linux (GTK + WebKitGTK) next to a Chromium app window on the same
// page and the same virtual display: proportional memory over each process tree, the client's CPU
// with the window open, and a screenshot of each (build-release/bench/desktop-*.png).
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;

// A display number with neither a lock file nor a socket.
function freeDisplay() {
  for (let n = 91; n < 200; n++)
    if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  throw new Error('no free X display number');
}

function children(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const t of tasks) {
    try {
      for (const c of readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean)) out.push(Number(c));
    } catch {}
  }
  return out;
}

// The process and all its descendants.
function tree(pid) {
  const all = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    all.push(p);
    todo.push(...children(p));
  }
  return all;
}

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// Pss and Pss_Anon + Pss_Shmem (what cannot be dropped and read back from disk) in KiB, summed
// over the tree, with each process's share.
function treeMemory(pid) {
  const sum = { pss: 0, anon: 0, procs: [] };
  for (const p of tree(pid)) {
    let text;
    try {
      text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
    } catch {
      continue;
    }
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    const pss = field('Pss');
    const anon = field('Pss_Anon') + field('Pss_Shmem');
    sum.pss += pss;
    sum.anon += anon;
    sum.procs.push({ pid: p, name: processName(p), pss, anon });
  }
  return sum;
}

// User + system CPU of every process in the tree, in ms (ended threads included, exited
// processes not).
function treeCpu(pid) {
  const per = new Map();
  for (const p of tree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      per.set(p, ((Number(f[11]) + Number(f[12])) * 1000) / 100);
    } catch {}
  }
  return per;
}

function cpuSpent(before, after) {
  let ms = 0;
  for (const [p, v] of after) ms += v - (before.get(p) ?? 0);
  return ms;
}

async function waitUntil(what, fn, timeoutMs, sleep) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// Mapped top-level windows of one process (xdotool), as ids.
function windowsOf(pids, display) {
  const ids = [];
  for (const pid of pids) {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', ''],
      { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
    ids.push(...(r.stdout || '').split('\n').filter(Boolean));
  }
  return ids;
}

// Width x height of a window.
function windowSize(id, display) {
  const r = spawnSync('xdotool', ['getwindowgeometry', id], { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
  return /Geometry: (\d+x\d+)/.exec(r.stdout || '')?.[1] ?? '';
}

// How many distinct colours a window shows: a blank (not yet painted) view has one or two.
function colours(id, display) {
  const r = spawnSync('import', ['-window', id, '-format', '%k', 'info:'], { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
  return Number((r.stdout || '').trim()) || 0;
}

function screenshot(id, file, display) {
  spawnSync('import', ['-window', id, file], { env: { ...process.env, DISPLAY: display } });
}

// The share of pixels that differ by more than a tenth between two pictures of the same size
// (null when they cannot be compared).
function pixelsApart(a, b) {
  const r = spawnSync('compare', ['-metric', 'AE', '-fuzz', '10%', a, b, 'null:'], { encoding: 'utf8' });
  const differing = Number((r.stderr || '').trim().split(' ')[0]);
  const size = spawnSync('identify', ['-format', '%w %h', a], { encoding: 'utf8' }).stdout.split(' ').map(Number);
  return Number.isFinite(differing) && r.status !== 2 ? differing / (size[0] * size[1]) : null;
}

export async function run(ctx) {
  const { record, say, sleep, start, stop, freePort, fmt, binDir, work, quick } = ctx;
  const missing = ['Xvfb', 'chromium', 'xdotool', 'import'].filter((t) => !has(t));
  if (missing.length) {
    say(`desktop window: skipped, missing ${missing.join(', ')}`);
    return;
  }
  const settleMs = quick ? 4000 : 10000;
  const cpuSeconds = quick ? 10 : 60;
  const dir = join(work, 'desktop');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });

  const n = freeDisplay();
  const display = `:${n}`;
  const xvfb = start('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp']);
  try {
    await waitUntil('the Xvfb display', () => existsSync(`/tmp/.X11-unix/X${n}`), 10000, sleep);
    await sleep(300);

    // Software rendering and no accessibility bus as on a plain X server; an empty PATH so that no
    // browser opens should the window fail. No session bus: the tray may fail, the window not.
    const emptyBin = mkdtempSync(join(dir, 'nobin-'));
    const desktopEnv = {
      DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', LIBGL_ALWAYS_SOFTWARE: '1', PATH: emptyBin,
      XDG_CACHE_HOME: join(dir, 'cache'), DBUS_SESSION_BUS_ADDRESS: undefined, WAYLAND_DISPLAY: undefined,
      WEBKIT_DISABLE_COMPOSITING_MODE: undefined,
    };
    // The client from a copy in a folder of its own, its web engine's data folder beside it.
    const home = join(dir, 'client');
    mkdirSync(home, { recursive: true });
    copyFileSync(join(binDir, 'client'), join(home, 'client'));
    const port = await freePort();
    const client = start(join(home, 'client'), [`--port=${port}`], desktopEnv);
    let clientMem;
    let clientCpu;
    try {
      await ctx.waitHealth(port, 10000);
      // The page painted (more than a flat view), then a few of its 2 s polls and the settling.
      const clientWindow = await waitUntil('the client window with its page', () => {
        const ids = windowsOf(tree(client.pid), display);
        return ids.find((id) => windowSize(id, display) === '1180x840' && colours(id, display) > 8);
      }, 60000, sleep);
      await sleep(3 * 2000 + settleMs);
      clientMem = treeMemory(client.pid);
      screenshot(clientWindow, join(work, 'desktop-client.png'), display);
      const c0 = treeCpu(client.pid);
      const t0 = Date.now();
      await sleep(cpuSeconds * 1000);
      clientCpu = { ms: cpuSpent(c0, treeCpu(client.pid)), s: (Date.now() - t0) / 1000 };
      if (client.exitCode !== null) throw new Error(`the client ended: ${client.errText()}`);
    } finally {
      for (const p of tree(client.pid).reverse()) if (p !== client.pid) try { process.kill(p, 'SIGKILL'); } catch {}
      await stop(client);
    }

    // The same page in a Chromium app window on the same display (the client serving it again,
    // without a window of its own).
    const served = await ctx.startProgram('client');
    const profile = mkdtempSync(join(dir, 'chromium-'));
    const chromium = start('chromium', [
      `--app=http://127.0.0.1:${served.port}/`, '--disable-gpu', `--user-data-dir=${profile}`, '--no-first-run',
      '--no-default-browser-check', '--password-store=basic', '--window-size=1180,840', '--window-position=370,120',
      '--disable-features=Translate', '--lang=zh-CN', '--test-type', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ], { ...desktopEnv, PATH: process.env.PATH, XDG_CACHE_HOME: join(dir, 'chromium-cache') });
    let chromiumMem;
    let chromiumCpu;
    try {
      const chromiumWindow = await waitUntil('the Chromium app window with its page', () => {
        const ids = windowsOf(tree(chromium.pid), display);
        return ids.find((id) => windowSize(id, display) === '1180x840' && colours(id, display) > 8);
      }, 60000, sleep);
      await sleep(3 * 2000 + settleMs);
      chromiumMem = treeMemory(chromium.pid);
      screenshot(chromiumWindow, join(work, 'desktop-chromium.png'), display);
      const c0 = treeCpu(chromium.pid);
      const t0 = Date.now();
      await sleep(cpuSeconds * 1000);
      chromiumCpu = { ms: cpuSpent(c0, treeCpu(chromium.pid)), s: (Date.now() - t0) / 1000 };
    } finally {
      for (const p of tree(chromium.pid).reverse()) if (p !== chromium.pid) try { process.kill(p, 'SIGKILL'); } catch {}
      await stop(chromium);
      await stop(served.proc);
    }

    const mb = (k) => k / 1024;
    const parts = (m) => m.procs.filter((p) => p.pss > 0).map((p) => `${p.name} ${fmt(mb(p.pss))}/${fmt(mb(p.anon))}`).join(', ');
    say(`desktop client tree (total/anon+shared MB): ${parts(clientMem)}`);
    say(`Chromium app tree (total/anon+shared MB): ${parts(chromiumMem)}`);
    const procs = (m) => `${m.procs.length} processes`;
    record({ group: 'desktop', name: `desktop client window: total PSS over its process tree (${procs(clientMem)})`,
      value: mb(clientMem.pss), unit: 'MB', target: 'reference' });
    record({ group: 'desktop', name: 'desktop client window: anonymous + shared PSS', value: mb(clientMem.anon), unit: 'MB', target: 'reference' });
    record({ group: 'desktop', name: `Chromium app window (--app, --disable-gpu): total PSS (${procs(chromiumMem)})`,
      value: mb(chromiumMem.pss), unit: 'MB', target: 'reference' });
    record({ group: 'desktop', name: 'Chromium app window: anonymous + shared PSS', value: mb(chromiumMem.anon), unit: 'MB', target: 'reference' });
    const total = clientMem.pss / chromiumMem.pss;
    const anon = clientMem.anon / chromiumMem.anon;
    record({ group: 'desktop', name: 'desktop client ÷ Chromium app window, total PSS', value: total, unit: '×', target: '≤ 0.6',
      ratio: total / 0.6, pass: total <= 0.6 });
    record({ group: 'desktop', name: 'desktop client ÷ Chromium app window, anonymous + shared PSS', value: anon, unit: '×', target: '≤ 0.5',
      ratio: anon / 0.5, pass: anon <= 0.5 });
    record({ group: 'desktop', name: `desktop client CPU with its window open over ${fmt(clientCpu.s)} s (process tree)`,
      value: clientCpu.ms, unit: 'ms', target: `< ${cpuSeconds * 1000 / 60} ms`, ratio: clientCpu.ms / ((cpuSeconds * 1000) / 60),
      pass: clientCpu.ms < (cpuSeconds * 1000) / 60 });
    record({ group: 'desktop', name: `Chromium app window CPU over ${fmt(chromiumCpu.s)} s (process tree)`, value: chromiumCpu.ms, unit: 'ms',
      target: 'reference' });
    const apart = pixelsApart(join(work, 'desktop-client.png'), join(work, 'desktop-chromium.png'));
    if (apart !== null)
      record({ group: 'desktop', name: 'screenshots of the two windows: share of pixels more than 10 % apart (text drawn by two engines)',
        value: apart * 100, unit: '%', target: 'reference' });
    say(`desktop window screenshots: ${join(work, 'desktop-client.png')} and ${join(work, 'desktop-chromium.png')}`);

    await hiddenRows(ctx, { display, dir, desktopEnv });
  } finally {
    await stop(xvfb);
  }
}

// POSTs to the client's own API.
async function post(port, path) {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, { method: 'POST' });
  return r.text();
}

// The window hidden to the tray and started in the tray, next to the same client shown: a
// session bus of its own with Debian's status-notifier-watcher, so that the tray icon comes up
// (the client hides only while there is an icon to bring it back). After the hidden figures,
// the time from "show" to the window mapped with its page painted (more than a flat view).
async function hiddenRows(ctx, { display, dir, desktopEnv }) {
  const { record, say, sleep, start, stop, freePort, fmt, binDir, quick } = ctx;
  if (!has('dbus-daemon') || !has('status-notifier-watcher') || !existsSync(join(binDir, 'paint_probe'))) {
    say('desktop window hidden: skipped, missing dbus-daemon, status-notifier-watcher or the paint probe (X11 headers)');
    return;
  }
  const hiddenMs = quick ? 5000 : 30000;
  const bus = join(dir, 'bus');
  const daemon = start('dbus-daemon', ['--session', `--address=unix:path=${bus}`, '--nofork', '--nopidfile']);
  const env = { ...desktopEnv, DBUS_SESSION_BUS_ADDRESS: `unix:path=${bus}` };
  let watcher;
  const home = join(dir, 'client-tray');
  mkdirSync(home, { recursive: true });
  copyFileSync(join(binDir, 'client'), join(home, 'client'));
  const mb = (k) => k / 1024;
  // One client: started with `args`, its tray up, then `steps` on it.
  const withClient = async (args, steps) => {
    const port = await freePort();
    const client = start(join(home, 'client'), [`--port=${port}`, ...args], env);
    try {
      await ctx.waitHealth(port, 10000);
      const status = async () => (await fetch(`http://127.0.0.1:${port}/api/tray/status`)).json();
      await waitUntil('the tray icon', async () => (await status()).ready, 20000, sleep);
      return await steps(client, port, status);
    } finally {
      for (const p of tree(client.pid).reverse()) if (p !== client.pid) try { process.kill(p, 'SIGKILL'); } catch {}
      await stop(client);
    }
  };
  const painted = (client) => {
    const ids = windowsOf(tree(client.pid), display);
    return ids.find((id) => windowSize(id, display) === '1180x840' && colours(id, display) > 8);
  };
  // From `act` to the client window painted, by a probe that grabs the window every few
  // milliseconds (polling with xdotool and ImageMagick here would add a tenth of a second).
  const timePaint = async (act) => {
    const probe = spawn(join(binDir, 'paint_probe'), ['VESK-Ставра1 · CLIENT', '1180', '840', '8', '20000'],
      { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    probe.stdout.on('data', (d) => { out += d; });
    const ended = new Promise((resolve) => probe.on('exit', resolve));
    await waitUntil('the paint probe', () => out.startsWith('watching\n'), 10000, sleep);
    probe.stdin.write('go\n');
    await act();
    if (await ended !== 0) throw new Error('the page was not painted again within 20 s');
    return Number(out.split('\n')[1]);
  };
  try {
    await waitUntil('the session bus', () => existsSync(bus), 10000, sleep);
    watcher = start('status-notifier-watcher', [], { ...env, PATH: process.env.PATH });
    await sleep(500);
    const figures = await withClient([], async (client, port, status) => {
      await waitUntil('the client window with its page', () => painted(client), 60000, sleep);
      await sleep(3 * 2000 + (quick ? 4000 : 10000));
      const shown = treeMemory(client.pid);
      await post(port, '/api/tray/minimize');
      await waitUntil('the window hidden', async () => !(await status()).visible, 10000, sleep);
      await sleep(hiddenMs);
      const hidden = treeMemory(client.pid);
      const paintMs = await timePaint(() => post(port, '/api/tray/show'));
      const id = await waitUntil('the page painted again', () => painted(client), 20000, sleep);
      screenshot(id, join(ctx.work, 'desktop-client-again.png'), display);
      return { shown, hidden, paintMs };
    });
    const inTray = await withClient(['-tray'], async (client) => {
      await sleep(quick ? 4000 : 10000);
      return treeMemory(client.pid);
    });
    const { shown, hidden, paintMs } = figures;
    const parts = (m) => m.procs.filter((p) => p.pss > 0).map((p) => `${p.name} ${fmt(mb(p.pss))}/${fmt(mb(p.anon))}`).join(', ');
    say(`desktop client with its tray, shown: ${parts(shown)}; hidden: ${parts(hidden)}; -tray: ${parts(inTray)}`);
    const rows = [
      ['shown, with its tray icon', shown],
      [`hidden to the tray for ${hiddenMs / 1000} s`, hidden],
      ['started with -tray, before the first show', inTray],
    ];
    for (const [what, m] of rows) {
      const ratioTotal = m.pss / shown.pss;
      const ratioAnon = m.anon / shown.anon;
      const goal = m !== shown;
      record({ group: 'desktop', name: `desktop client ${what}: total PSS (${m.procs.length} processes)`, value: mb(m.pss), unit: 'MB',
        ...(goal ? { target: '≤ 0.3 × shown', ratio: ratioTotal / 0.3, pass: ratioTotal <= 0.3 } : { target: 'reference' }) });
      record({ group: 'desktop', name: `desktop client ${what}: anonymous + shared PSS`, value: mb(m.anon), unit: 'MB',
        ...(goal ? { target: '≤ 0.3 × shown', ratio: ratioAnon / 0.3, pass: ratioAnon <= 0.3 } : { target: 'reference' }) });
    }
    record({ group: 'desktop', name: 'desktop client shown again after hiding: "show" to the page painted', value: paintMs, unit: 'ms',
      target: '< 1000 ms', ratio: paintMs / 1000, pass: paintMs < 1000 });
  } finally {
    if (watcher) await stop(watcher);
    await stop(daemon);
  }
}
